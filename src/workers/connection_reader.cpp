// The readers that take the board's bytes off the live link.
#include "src/workers/connection.hpp"

#include "logging/src/log.hpp"
#include "src/connection/udp.hpp"
#include "src/workers/device_readers.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

namespace zederid_or::workers {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zederid_or::workers::connection";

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

// Acts on a failed wait or receive.
Step receive_failed(const vlog::Span& span, boost::system::error_code ec, RateLimit& refused_log) {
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
  vlog::emit(vlog::Level::Error, kTarget, span,
             fmt::format("Error receiving data from the socket; aborting. Error: {}", ec.message()));
  return Step::Stop;
}

// Datagrams taken by one receive call. A full batch means more may be
// waiting: the reader goes on without a wait.
constexpr unsigned kBatch = 64;
// Chunks forwarded together at most (one wake-up of the package worker).
constexpr std::size_t kChunksPerSend = 4 * kBatch;
// Room for the largest UDP datagram in every slot, so none is ever cut
// short; only the bytes that arrive touch memory.
constexpr std::size_t kSlotLen = 64 * 1024;
// A datagram's payload is received straight into its chunk, which is made
// this long at least, or as long as the longest payload of the previous
// receive call; the bytes past it land in the slot's overflow and are
// appended. So a board's datagrams of one size are never copied here.
constexpr std::size_t kMinChunkLen = 1536;
// Spent chunks the package worker hands back for refilling: enough for the
// datagrams of a few milliseconds at gigabit rates, so a packager that
// falls behind for a moment does not make the reader allocate. The bytes
// bound them where a board sends long datagrams.
// They are also the warm reserve made ready when a recording is set up (or
// at the reader's start when one is), so that its first tenths of a second
// do not fault in fresh chunks while the socket fills. It is made on the
// blocking pool: the reader takes datagrams from its first moment.
constexpr std::size_t kReusedChunks = 8192;
constexpr std::size_t kReusedChunkBytes = std::size_t{16} << 20;
// Longest wait for a datagram before the stop tests run again.
constexpr auto kUdpPollLimit = std::chrono::milliseconds(20);
// While the board streams (a wake-up found several datagrams), the reader
// lets this much arrive before it looks again, so that each wake-up of the
// reader, the packager and the writer serves a large batch. The socket's
// buffer holds far more than arrives meanwhile at gigabit rates; single
// datagrams (answers) are still taken at once.
constexpr auto kStreamingPause = std::chrono::milliseconds(1);
constexpr int kStreamingDatagrams = 2;

// The receive slots of one recvmmsg call: each datagram's header goes to a
// scratch field, its payload into the chunk aimed at its slot and, past
// the chunk's length, into the slot's overflow.
class DatagramBatch {
 public:
  DatagramBatch() : overflow_(new std::uint8_t[kBatch * kSlotLen]) {
    for (unsigned i = 0; i < kBatch; ++i) {
      iov_[i][0] = {headers_[i].data(), kUdpHeaderLen};
      iov_[i][2] = {overflow_.get() + i * kSlotLen, kSlotLen};
      messages_[i].msg_hdr.msg_iov = iov_[i].data();
      messages_[i].msg_hdr.msg_iovlen = iov_[i].size();
    }
  }
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // Slot `i` receives its payload into `chunk` (as long as it is now).
  void aim(unsigned i, Bytes& chunk) noexcept { iov_[i][1] = {chunk.data(), chunk.size()}; }
  mmsghdr* headers() noexcept { return messages_.data(); }
  // The datagram's length with its header.
  std::size_t length(unsigned i) const noexcept { return messages_[i].msg_len; }
  // Makes `chunk`, aimed at slot `i`, hold exactly the payload received there.
  void finish(unsigned i, Bytes& chunk) const {
    const std::size_t payload = length(i) - kUdpHeaderLen;
    const std::size_t aimed = iov_[i][1].iov_len;
    chunk.resize(payload);
    if (payload > aimed) std::memcpy(chunk.data() + aimed, overflow_.get() + i * kSlotLen, payload - aimed);
  }

 private:
  std::unique_ptr<std::uint8_t[]> overflow_;  // not zeroed: never read before written
  std::array<std::array<std::uint8_t, kUdpHeaderLen>, kBatch> headers_{};
  std::array<std::array<iovec, 3>, kBatch> iov_{};
  std::array<mmsghdr, kBatch> messages_{};
};

// The UDP reader, on a thread of its own: waits until the socket is
// readable, then takes its datagrams in batches, each payload received
// straight into a chunk of its own, and forwards many chunks with one
// wake-up of the package worker. Chunks are those the package worker gave
// back, refilled. Ends when the link's keep-alive has no sender left, the
// channel no receiver, or the socket is closed or fails. A disconnect while
// the board is silent ends it without a word; one found right after
// forwarding is logged. The chunks' reuse is set up by the caller.
void udp_reader_loop(std::shared_ptr<connection::UdpLink> link, std::string connection_text,
                     Sender<Bytes> from_board_tx, Receiver<std::monostate> keep_alive) {
  vlog::Span span({}, kTarget, "run_reader_impl",
                  {{"connection", std::move(connection_text)},
                   {"from_board_tx", "Sender"},
                   {"keep_alive", "Receiver"}});
  vlog::emit(vlog::Level::Debug, kTarget, span, "Running connection reader");
  DatagramBatch batch;
  std::vector<Bytes> chunks;
  std::vector<Bytes> spare;  // aimed at the slots in order: spare[kBatch - 1 - i] at slot i
  chunks.reserve(kChunksPerSend);
  spare.reserve(kBatch);
  std::size_t chunk_len = kMinChunkLen;
  RateLimit malformed_log;
  RateLimit empty_log;
  RateLimit refused_log;
  for (;;) {
    if (keep_alive.senders_gone()) return;
    if (from_board_tx.receivers_gone()) {
      vlog::emit(vlog::Level::Debug, kTarget, span, "Output channel dropped; aborting...");
      return;
    }
    const auto readiness = link->wait_readable(kUdpPollLimit);
    if (readiness == connection::UdpLink::Readiness::Closed) return;
    if (readiness == connection::UdpLink::Readiness::Idle) continue;
    int taken = 0;
    for (;;) {
      if (spare.size() < kBatch) from_board_tx.take_reusable(spare, kBatch - spare.size());
      while (spare.size() < kBatch) spare.emplace_back();
      for (unsigned i = 0; i < kBatch; ++i) {
        Bytes& chunk = spare[kBatch - 1 - i];
        if (chunk.size() != chunk_len) chunk.resize(chunk_len);
        batch.aim(i, chunk);
      }
      const int received = link->receive_batch(batch.headers(), kBatch);
      if (received < 0 && errno == EINTR) continue;
      // Nothing queued any more (or a failure): what was taken before goes
      // on now, not with the next datagram, which may never come.
      const int error = received < 0 ? errno : 0;
      const int got = std::max(received, 0);
      std::size_t longest = 0;
      for (int i = 0; i < got; ++i) {
        const auto slot = static_cast<unsigned>(i);
        const std::size_t length = batch.length(slot);
        if (length == 0) {
          if (empty_log.allow())
            vlog::emit(vlog::Level::Error, kTarget, span, "Error receiving data from the socket; aborting...");
          continue;
        }
        if (length <= kUdpHeaderLen) {
          // A stray datagram must not stop all board data: skip it.
          if (malformed_log.allow())
            vlog::emit(vlog::Level::Error, kTarget, span,
                       "Return package is malformed, check IP address and/or firmware.");
          continue;
        }
        Bytes& chunk = spare[kBatch - 1 - slot];
        batch.finish(slot, chunk);
        longest = std::max(longest, chunk.size());
        chunks.push_back(std::move(chunk));
      }
      // The chunks of the slots used are the last `got` of `spare` (those of
      // skipped datagrams are dropped with them).
      spare.resize(kBatch - static_cast<std::size_t>(got));
      if (got > 0) chunk_len = std::max(kMinChunkLen, longest);
      taken += got;
      const bool more = got == static_cast<int>(kBatch);
      if (more && chunks.size() + kBatch <= kChunksPerSend) continue;
      const bool forwarded = !chunks.empty();
      if (forwarded && !from_board_tx.send_batch(chunks)) {
        vlog::emit(vlog::Level::Debug, kTarget, span, "Output channel dropped; aborting...");
        return;
      }
      if (forwarded && keep_alive.senders_gone()) {
        vlog::emit(vlog::Level::Debug, kTarget, span, "Received disconnect request; aborting...");
        return;
      }
      if (error == EAGAIN || error == EWOULDBLOCK) break;
      if (error != 0) {
        if (receive_failed(span, boost::system::error_code(error, boost::system::system_category()),
                           refused_log) == Step::Stop)
          return;
        continue;
      }
      if (!more) break;
    }
    if (taken >= kStreamingDatagrams) std::this_thread::sleep_for(kStreamingPause);
  }
}

// Starts the UDP reader's thread and waits for it to end. Cancelling the
// wait ends only the waiting task; the thread ends at its next stop test
// (within kUdpPollLimit, at once when the socket is closed), keeping its
// copy of the link until then; `released` goes with that copy.
asio::awaitable<void> run_udp_reader(std::shared_ptr<connection::UdpLink> link, std::string connection_text,
                                     Sender<Bytes> from_board_tx, Receiver<std::monostate> keep_alive,
                                     Sender<std::monostate> released) {
  auto [finished_tx, finished_rx] = channel<std::monostate>();
  // Set here, on the link's strand, so that a recording already set up has
  // the reserve made on the pool, not on the reader's thread; the thread
  // keeps the reuse until it ends.
  auto reuse = std::make_unique<ReuseScope<Bytes>>(from_board_tx, kReusedChunks, kReusedChunkBytes, kReusedChunkBytes,
                                                   kMinChunkLen);
  std::thread([link = std::move(link), text = std::move(connection_text), tx = std::move(from_board_tx),
               ka = std::move(keep_alive), finished = std::move(finished_tx), released = std::move(released),
               reuse = std::move(reuse)]() mutable {
    udp_reader_loop(std::move(link), std::move(text), std::move(tx), std::move(ka));
    reuse.reset();
    finished.reset();
    released.reset();
  }).detach();
  co_await finished_rx.recv();
}

}  // namespace

asio::awaitable<void> run_reader_impl(BoardConnection connection, Sender<Bytes> from_board_tx,
                                      Receiver<std::monostate> keep_alive, Sender<std::monostate> released) {
  if (auto* udp = std::get_if<BoardConnection::Udp>(&connection.value)) {
    // The reader's thread logs in a span of the same name and fields. The
    // socket moves to that thread: this task keeps no copy of it.
    auto text = connection.debug_text();
    co_await run_udp_reader(std::move(udp->socket), std::move(text), std::move(from_board_tx),
                            std::move(keep_alive), std::move(released));
    co_return;
  }
  vlog::Span span({}, kTarget, "run_reader_impl",
                  {{"connection", connection.debug_text()},
                   {"from_board_tx", "Sender"},
                   {"keep_alive", "Receiver"}});
  vlog::emit(vlog::Level::Debug, kTarget, span, "Running connection reader");
  co_await run_device_reader(std::move(connection), std::move(from_board_tx), std::move(keep_alive),
                             std::move(released));
}

}  // namespace zederid_or::workers
