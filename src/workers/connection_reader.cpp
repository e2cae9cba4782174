// The readers that take the board's bytes off the live link.
#include "src/workers/connection.hpp"

#include "logging/src/log.hpp"
#include "src/connection/udp.hpp"
#include "src/workers/device_readers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <string_view>
#include <thread>

#include <sys/socket.h>
#include <cerrno>

namespace zederid_or::workers {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zederid_or::workers::connection";

// Room for the largest UDP datagram, so none is ever cut short.
constexpr std::size_t kUdpBufferLen = 64 * 1024;

// At most one ERROR line per second for datagrams the reader skips.
class RateLimit {
 public:
  bool allow() {
    auto now = Clock::now();
    if (last_ && now - *last_ < std::chrono::seconds(1)) return false;
    last_ = now;
    return true;
  }

 private:
  std::optional<Clock::time_point> last_;
};

enum class Step { Next, Stop };

// Acts on one receive result: forwards the payload of a good datagram.
Step handle_datagram(const vlog::Span& span, boost::system::error_code ec, std::size_t n,
                     const std::vector<std::uint8_t>& buffer, const Sender<Bytes>& from_board_tx,
                     const Receiver<std::monostate>& keep_alive, RateLimit& malformed_log,
                     RateLimit& refused_log) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return Step::Stop;
  if (ec == asio::error::connection_refused) {
    // An ICMP "port unreachable" for an earlier send: the board was not
    // listening then. It says nothing about later datagrams.
    if (refused_log.allow())
      vlog::emit(vlog::Level::Error, kTarget, span,
                 fmt::format("Error receiving data from the socket; continuing. Error: {}",
                             ec.message()));
    return Step::Next;
  }
  if (ec) {
    vlog::emit(vlog::Level::Error, kTarget, span,
               fmt::format("Error receiving data from the socket; aborting. Error: {}", ec.message()));
    return Step::Stop;
  }
  if (n <= kUdpHeaderLen) {
    // A stray datagram must not stop all board data: skip it.
    if (malformed_log.allow())
      vlog::emit(vlog::Level::Error, kTarget, span,
                 "Return package is malformed, check IP address and/or firmware.");
    return Step::Next;
  }
  Bytes chunk(buffer.begin() + kUdpHeaderLen, buffer.begin() + static_cast<std::ptrdiff_t>(n));
  if (!from_board_tx.send(std::move(chunk))) {
    vlog::emit(vlog::Level::Debug, kTarget, span, "Output channel dropped; aborting...");
    return Step::Stop;
  }
  if (keep_alive.senders_gone()) {
    vlog::emit(vlog::Level::Debug, kTarget, span, "Received disconnect request; aborting...");
    return Step::Stop;
  }
  return Step::Next;
}

// Datagrams taken without waiting after each awaited one, before the reader
// gives its thread back: at high rates one wake-up serves a burst.
constexpr int kBurst = 64;

asio::awaitable<void> udp_reader_loop(const vlog::Span& span, connection::UdpLink& link,
                                      Sender<Bytes> from_board_tx, Receiver<std::monostate> keep_alive) {
  std::vector<std::uint8_t> buffer(kUdpBufferLen, 0);
  RateLimit malformed_log;
  RateLimit refused_log;
  const int fd = link.socket().native_handle();
  for (;;) {
    auto [ec, n] = co_await link.socket().async_receive(asio::buffer(buffer),
                                                        asio::as_tuple(asio::use_awaitable));
    if (handle_datagram(span, ec, n, buffer, from_board_tx, keep_alive, malformed_log,
                        refused_log) == Step::Stop)
      co_return;
    for (int i = 0; i < kBurst; ++i) {
      const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      boost::system::error_code burst_ec;
      if (got < 0) burst_ec = boost::system::error_code(errno, boost::system::system_category());
      if (handle_datagram(span, burst_ec, got < 0 ? 0 : std::size_t(got), buffer, from_board_tx,
                          keep_alive, malformed_log, refused_log) == Step::Stop)
        co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> run_reader_impl(BoardConnection connection, Sender<Bytes> from_board_tx,
                                      Receiver<std::monostate> keep_alive) {
  vlog::Span span({}, kTarget, "run_reader_impl",
                  {{"connection", connection.debug_text()},
                   {"from_board_tx", "Sender"},
                   {"keep_alive", "Receiver"}});
  vlog::emit(vlog::Level::Debug, kTarget, span, "Running connection reader");
  if (auto* udp = std::get_if<BoardConnection::Udp>(&connection.value)) {
    auto link = udp->socket;
    co_await udp_reader_loop(span, *link, std::move(from_board_tx), std::move(keep_alive));
  } else {
    co_await run_device_reader(std::move(connection), std::move(from_board_tx), std::move(keep_alive));
  }
}

}  // namespace zederid_or::workers
