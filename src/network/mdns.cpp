/*
 * Runs the board mDNS client over one Querier, a UDP socket on the mDNS port joined to the group
 * on each usable IPv4 interface, which multicasts encoded queries and yields decoded responses
 * until a deadline. mdns_scan_loop sends the browse query, feeds every response to a ScanState,
 * sends the follow-up questions it asks for, and returns the boards it holds at the deadline.
 * mdns_scan runs that loop on a private io_context while polling a stop callback.
 * mdns_resolve_host asks for one A record, with a single retry. MdnsBoard::from_service and
 * sort_boards shape the scan's result.
 */
#include "src/network/mdns.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "src/network/mdns_message.hpp"
#include "src/network/mdns_scan_state.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace zederid_or::network {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::udp;
using Clock = ScanState::Clock;
using vumi::text::is_valid_utf8;

namespace {

const address_v4 kGroup = asio::ip::make_address_v4("224.0.0.251");

// While something is missing, the scan looks at least this often whether to ask.
constexpr std::chrono::milliseconds kFollowUpTick{50};
// Questions per encoded query; send_all splits a longer list, so 70 questions go out as queries of
// 32, 32 and 6.
constexpr std::size_t kQuestionsPerQuery = 32;

// Strips every trailing dot: "lab-7.local." becomes "lab-7.local", and "..." becomes empty.
std::string strip_trailing_dots(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// Adds duration to start without overflowing the clock: a zero or negative duration gives start
// itself, and one reaching past the clock's maximum gives that maximum, so a huge duration never
// wraps to a deadline in the past.
Clock::time_point saturating_deadline(Clock::time_point start, std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return start;
  if (duration >= Clock::time_point::max() - start) return Clock::time_point::max();
  return start + std::chrono::duration_cast<Clock::duration>(duration);
}

// IPv4 addresses of the interfaces that are up and multicast-capable.
std::vector<address_v4> multicast_interfaces() {
  std::vector<address_v4> out;
  ifaddrs* list = nullptr;
  // When the list cannot be read, there are no interfaces and the querier joins nothing.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_MULTICAST) == 0) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    address_v4 addr(ntohl(sin->sin_addr.s_addr));
    // An address listed by more than one entry is kept once, so each address is joined and sent on
    // once.
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  }
  freeifaddrs(list);
  return out;
}

// One socket on port 5353, in the mDNS group on every usable interface.
class Querier {
 public:
  // DaemonFailed when the socket cannot be made; without a usable
  // interface it is made all the same, and hears nothing.
  static std::expected<std::unique_ptr<Querier>, NetworkError> open(const asio::any_io_executor& ex) {
    auto q = std::unique_ptr<Querier>(new Querier(ex));
    // Only failures to open or bind end in DaemonFailed; the reuse options, loopback, hop limit
    // and each group join are tried without failing the call, and an interface whose join fails is
    // left out of interfaces_.
    boost::system::error_code ec;
    auto& s = q->socket_;
    s.open(udp::v4(), ec);
    if (ec) return std::unexpected(NetworkError::DaemonFailed);
    // Responders on this machine hold the same port.
    s.set_option(udp::socket::reuse_address(true), ec);
    int one = 1;
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    s.bind(udp::endpoint(address_v4::any(), mdns::kMdnsPort), ec);
    if (ec) return std::unexpected(NetworkError::DaemonFailed);
    // Loopback delivers the queries this socket multicasts to sockets on this host too, so a
    // responder on the same machine sees them.
    s.set_option(asio::ip::multicast::enable_loopback(true), ec);
    s.set_option(asio::ip::multicast::hops(255), ec);
    for (const auto& iface : multicast_interfaces()) {
      s.set_option(asio::ip::multicast::join_group(kGroup, iface), ec);
      if (!ec) q->interfaces_.push_back(iface);
    }
    return q;
  }

  bool has_interfaces() const { return !interfaces_.empty(); }

  // Multicasts `message` on each interface; true when any send went out.
  bool send(const std::vector<std::uint8_t>& message) {
    bool sent = false;
    for (const auto& iface : interfaces_) {
      boost::system::error_code ec;
      // The outbound interface is set before each send, so the one socket sends a copy per joined
      // interface; an interface that refuses the option or the send is skipped.
      socket_.set_option(asio::ip::multicast::outbound_interface(iface), ec);
      if (ec) continue;
      socket_.send_to(asio::buffer(message), udp::endpoint(kGroup, mdns::kMdnsPort), 0, ec);
      if (!ec) sent = true;
    }
    return sent;
  }

  // The next datagram that fits kMaxDatagram, or nothing by `wake`.
  asio::awaitable<std::optional<mdns::Message>> receive_until(Clock::time_point wake) {
    using namespace asio::experimental::awaitable_operators;
    // The receive and the timer are raced; whichever finishes first wins, and the || operator
    // cancels the other.
    asio::steady_timer timer(socket_.get_executor(), wake);
    auto outcome = co_await (
        socket_.async_receive_from(asio::buffer(buffer_), sender_, asio::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 1 means the timer finished first: nothing arrived by wake.
    if (outcome.index() != 0) co_return std::nullopt;
    auto [ec, size] = std::get<0>(outcome);
    if (ec) {
      // A failing socket must not spin: sit out the rest of the wait.
      timer.expires_at(wake);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return std::nullopt;
    }
    // A datagram that fills the buffer was larger than any mDNS message.
    if (size > mdns::kMaxDatagram) co_return std::nullopt;
    auto message = mdns::decode_message(std::span<const std::uint8_t>(buffer_.data(), size));
    // Malformed datagrams and queries, this socket's own looped-back queries among them, yield
    // nothing.
    if (!message || !message->response) co_return std::nullopt;
    co_return message;
  }

 private:
  explicit Querier(const asio::any_io_executor& ex) : socket_(ex) {}

  udp::socket socket_;
  std::vector<address_v4> interfaces_;
  std::array<std::uint8_t, mdns::kMaxDatagram + 1> buffer_{};
  udp::endpoint sender_;
};

// Sends the questions in batches of kQuestionsPerQuery; a batch that cannot be encoded is skipped,
// and send results are not checked.
void send_all(Querier& q, const std::vector<mdns::Question>& questions) {
  for (std::size_t i = 0; i < questions.size(); i += kQuestionsPerQuery) {
    auto n = std::min(kQuestionsPerQuery, questions.size() - i);
    if (auto query = mdns::encode_query(std::span(questions).subspan(i, n))) q.send(*query);
  }
}

}  // namespace

// Instance name: "lab-7._vumi._udp.local." loses the service-type suffix and then its dots, giving
// "lab-7"; a full name without that suffix keeps its whole text, less trailing dots.
MdnsBoard MdnsBoard::from_service(const ResolvedService& service) {
  MdnsBoard b;
  b.name = service.full_name;
  if (b.name.ends_with(service.service_type)) b.name.resize(b.name.size() - service.service_type.size());
  b.name = strip_trailing_dots(std::move(b.name));
  b.host = strip_trailing_dots(service.host);
  std::vector<std::uint32_t> values;
  for (const auto& a : service.addresses) values.push_back(a.to_uint());
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  for (auto v : values) b.addresses.push_back(address_v4(v).to_string());
  b.port = service.port;
  // The first TXT pair whose key matches in any letter case decides; a value that is not valid
  // UTF-8 becomes empty.
  auto property = [&](std::string_view key) -> std::string {
    for (const auto& [k, v] : service.txt) {
      if (vumi::text::iequals(k, key)) return is_valid_utf8(v) ? v : std::string();
    }
    return {};
  };
  b.board = property("board");
  b.fw = property("fw");
  b.mac = property("mac");
  return b;
}

// The second sort is stable over the first, so boards end up ordered by host, and boards sharing a
// host keep full-name order.
void sort_boards(std::vector<std::pair<std::string, MdnsBoard>>& boards) {
  std::sort(boards.begin(), boards.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::stable_sort(boards.begin(), boards.end(),
                   [](const auto& a, const auto& b) { return a.second.host < b.second.host; });
}

asio::awaitable<std::expected<std::vector<MdnsBoard>, NetworkError>> mdns_scan_loop(
    std::chrono::nanoseconds duration) {
  // The querier lives in this coroutine frame, so its socket closes when the scan ends or the
  // frame is destroyed.
  auto ex = co_await asio::this_coro::executor;
  auto querier = Querier::open(ex);
  if (!querier) co_return std::unexpected(querier.error());
  auto& q = **querier;
  // The type's key, handed to ScanState, and the browse query are built once; if either cannot be
  // made the scan ends with BrowseFailed before any wait.
  auto type_key = mdns::name_key(std::string(kBoardServiceType));
  const mdns::Question browse[] = {{std::string(kBoardServiceType), mdns::kTypePtr}};
  auto browse_query = mdns::encode_query(browse);
  if (!type_key || !browse_query) co_return std::unexpected(NetworkError::BrowseFailed);
  // A query that cannot go out (no usable interface, no route) leaves a
  // scan that hears nothing, or only unasked announcements.
  q.send(*browse_query);

  const auto start = Clock::now();
  const auto deadline = saturating_deadline(start, duration);
  // Queries repeat at growing intervals, as responders expect of a browser.
  std::chrono::seconds interval{1};
  auto next_query = start + interval;
  ScanState state(std::move(*type_key));
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) break;
    if (now >= next_query) {
      q.send(*browse_query);
      // Intervals double up to an hour: after the first send at the start, repeats come about 1 s,
      // 3 s, 7 s and 15 s later.
      interval = std::min(interval * 2, std::chrono::seconds(3600));
      next_query = now + interval;
    }
    auto wake = std::min(deadline, next_query);
    // While ScanState reports something missing, the wait is cut to kFollowUpTick so follow-ups go
    // out soon after the answers that call for them.
    if (state.incomplete()) wake = std::min(wake, now + kFollowUpTick);
    auto message = co_await q.receive_until(wake);
    if (message) state.apply(*message, Clock::now());
    // Runs on every pass, with or without a message, so a timeout also gives ScanState a turn to
    // ask.
    send_all(q, state.follow_ups(Clock::now()));
  }
  // Only reached at the deadline, so a scan always lasts its whole duration.
  co_return state.boards();
}

std::optional<std::expected<std::vector<MdnsBoard>, NetworkError>> mdns_scan(
    std::chrono::nanoseconds duration, const std::function<bool()>& stop) {
  // A concurrency hint of one: only this thread runs the context.
  asio::io_context io(1);
  auto result = asio::co_spawn(io, mdns_scan_loop(duration), asio::use_future);
  for (;;) {
    // run_for returns after one slice or when the context runs out of work; stopped() becomes true
    // once the scan coroutine has finished, and only then is the future ready.
    io.run_for(kScanStopSlice);
    if (io.stopped()) break;
    // Leaving drops the context, and the scan and its socket with it.
    if (stop()) return std::nullopt;
  }
  // get returns the scan's result, or rethrows any exception the coroutine ended with.
  return result.get();
}

asio::awaitable<std::expected<address_v4, NetworkError>> mdns_resolve_host(std::string host,
                                                                           std::chrono::milliseconds limit) {
  // The key is the lowercased text form of host, so an answer's owner matches in any letter case.
  auto key = mdns::name_key(host);
  if (!key) co_return std::unexpected(NetworkError::ResolveFailed);
  auto ex = co_await asio::this_coro::executor;
  auto querier = Querier::open(ex);
  if (!querier) co_return std::unexpected(querier.error());
  auto& q = **querier;
  // Unlike the scan, a resolve without interfaces fails at once.
  if (!q.has_interfaces()) co_return std::unexpected(NetworkError::ResolveFailed);
  const mdns::Question ask[] = {{host, mdns::kTypeA}};
  auto query = mdns::encode_query(ask);
  if (!query || !q.send(*query)) co_return std::unexpected(NetworkError::ResolveFailed);

  // The limit runs from after the first send.
  const auto deadline = Clock::now() + limit;
  // One retry for a lost query or answer.
  std::optional<Clock::time_point> retry = Clock::now() + kAskAgain;
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) co_return std::unexpected(NetworkError::ResolveFailed);
    if (retry && now >= *retry) {
      q.send(*query);
      retry.reset();
    }
    // Until the retry is sent, the wait ends at the retry time; afterwards only the deadline
    // remains, and a message without a usable answer just starts another wait.
    auto message = co_await q.receive_until(retry ? std::min(deadline, *retry) : deadline);
    if (!message) continue;
    for (const auto& a : message->a) {
      // A record with TTL zero withdraws its address, so it is passed over; the first matching A
      // record in a message wins.
      if (a.ttl != 0 && a.owner.key == *key) co_return address_v4(a.address);
    }
  }
}

}  // namespace zederid_or::network
