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
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "src/network/mdns_message.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace zederid_or::network {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using vumi::text::is_valid_utf8;

namespace {

const address_v4 kGroup = asio::ip::make_address_v4("224.0.0.251");

// Follow-up questions about one name go out at most this often, the first
// a little after the name was first heard: a large answer comes in several
// datagrams, records of one service spread over them.
constexpr std::chrono::milliseconds kAskAgain{1000};
constexpr std::chrono::milliseconds kFirstAsk{150};
// While something is missing, the scan looks at least this often whether to ask.
constexpr std::chrono::milliseconds kFollowUpTick{50};
constexpr std::size_t kQuestionsPerQuery = 32;

std::string strip_trailing_dots(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

Clock::time_point saturating_deadline(Clock::time_point start, std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return start;
  if (duration >= Clock::time_point::max() - start) return Clock::time_point::max();
  return start + std::chrono::duration_cast<Clock::duration>(duration);
}

// IPv4 addresses of the interfaces that are up and multicast-capable.
std::vector<address_v4> multicast_interfaces() {
  std::vector<address_v4> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_MULTICAST) == 0) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    address_v4 addr(ntohl(sin->sin_addr.s_addr));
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
    asio::steady_timer timer(socket_.get_executor(), wake);
    auto outcome = co_await (
        socket_.async_receive_from(asio::buffer(buffer_), sender_, asio::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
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

// What one scan has heard, bounded by kMaxServices. Only services a live PTR
// of the type names are kept, and only hosts a kept SRV names: records about
// anything else are dropped. When the table is full, a new service takes the
// place of the oldest one that could not be listed yet, so announcements
// that never complete cannot crowd out a board that does.
class ScanState {
 public:
  explicit ScanState(std::string type_key) : type_key_(std::move(type_key)) {}

  void apply(const mdns::Message& m, Clock::time_point now) {
    now_ = now;
    for (const auto& r : m.ptr) {
      if (r.owner.key != type_key_ || !of_type(r.target.key)) continue;
      if (r.ttl == 0) {
        remove(r.target.key);
        continue;
      }
      add(r.target);
    }
    for (const auto& r : m.srv) {
      auto it = instances_.find(r.owner.key);
      if (it == instances_.end()) continue;
      if (r.ttl == 0) {
        set_srv(it->second, std::nullopt);
      } else {
        set_srv(it->second, r);
      }
    }
    for (const auto& r : m.txt) {
      if (r.ttl == 0) continue;
      auto it = instances_.find(r.owner.key);
      if (it != instances_.end()) it->second.txt = r.strings;
    }
    std::set<std::string> flushed;
    for (const auto& r : m.a) {
      // The SRVs of this message came first: a host they name is known.
      auto it = hosts_.find(r.owner.key);
      if (it == hosts_.end()) continue;
      const std::uint32_t value = address_v4(r.address).to_uint();
      auto& addresses = it->second.addresses;
      if (r.ttl == 0) {
        addresses.erase(value);
        continue;
      }
      // Cache flush: this message holds every address of the host.
      if (r.cache_flush && flushed.insert(r.owner.key).second) addresses.clear();
      if (addresses.size() < kMaxAddressesPerHost) addresses.insert(value);
    }
  }

  // Whether a kept service still lacks something.
  bool incomplete() const {
    for (const auto& [key, i] : instances_) {
      if (!i.srv || !i.txt || i.host->addresses.empty()) return true;
    }
    return false;
  }

  // Questions for what kept services still lack.
  std::vector<mdns::Question> follow_ups(Clock::time_point now) {
    std::vector<mdns::Question> out;
    for (auto& [key, i] : instances_) {
      if ((!i.srv || !i.txt) && now - i.asked >= kAskAgain) {
        i.asked = now;
        out.push_back({key, mdns::kTypeSrv});
        out.push_back({key, mdns::kTypeTxt});
      }
      if (!i.srv) continue;
      Host& h = *i.host;
      if (h.addresses.empty() && now - h.asked >= kAskAgain) {
        h.asked = now;
        out.push_back({i.srv->host.key, mdns::kTypeA});
      }
    }
    return out;
  }

  std::vector<MdnsBoard> boards() const {
    std::vector<std::pair<std::string, MdnsBoard>> found;
    for (const auto& [key, i] : instances_) {
      if (!listable(i)) continue;
      ResolvedService service{i.full_name, std::string(kBoardServiceType), i.srv->host.text,
                              i.srv->port, {}, {}};
      for (auto value : i.host->addresses) service.addresses.emplace_back(value);
      if (i.txt) {
        for (const auto& entry : *i.txt) {
          // "key=value"; a key without '=' has no value.
          auto eq = entry.find('=');
          if (eq != std::string::npos) service.txt.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
        }
      }
      found.emplace_back(i.full_name, MdnsBoard::from_service(service));
    }
    sort_boards(found);
    std::vector<MdnsBoard> out;
    out.reserve(found.size());
    for (auto& entry : found) out.push_back(std::move(entry.second));
    return out;
  }

 private:
  struct Host {
    std::set<std::uint32_t> addresses;
    Clock::time_point asked{};
    std::size_t named_by = 0;  // kept SRVs naming it; none: the host goes
  };
  struct Instance {
    std::string full_name;
    std::uint64_t age = 0;  // its key in by_age_
    std::optional<mdns::SrvRecord> srv;
    Host* host = nullptr;    // the host srv names, while srv is set
    bool host_text_ok = false;  // srv's host name is UTF-8
    std::optional<std::vector<std::string>> txt;
    Clock::time_point asked{};  // when last asked (or as if)
  };

  Clock::time_point first_asked() const { return now_ - kAskAgain + kFirstAsk; }

  bool of_type(const std::string& key) const {
    return key.size() > type_key_.size() + 1 && key.ends_with(type_key_) &&
           key[key.size() - type_key_.size() - 1] == '.';
  }

  // Whether the scan would list it: names that are UTF-8, a port and an address.
  static bool listable(const Instance& i) { return i.srv && i.host_text_ok && !i.host->addresses.empty(); }

  void add(const mdns::Name& name) {
    if (instances_.contains(name.key)) return;
    // A name that is not UTF-8 is never listed: no place for it.
    if (!is_valid_utf8(name.text)) return;
    if (instances_.size() >= kMaxServices && !evict_one()) return;
    const std::uint64_t age = next_age_++;
    instances_.emplace(name.key, Instance{name.text, age, {}, nullptr, false, {}, first_asked()});
    by_age_.emplace(age, name.key);
  }

  // Removes the oldest service that could not be listed; false when every
  // one could.
  bool evict_one() {
    for (const auto& [age, key] : by_age_) {
      if (!listable(instances_.at(key))) {
        remove(std::string(key));
        return true;
      }
    }
    return false;
  }

  void remove(const std::string& key) {
    auto it = instances_.find(key);
    if (it == instances_.end()) return;
    set_srv(it->second, std::nullopt);
    by_age_.erase(it->second.age);
    instances_.erase(it);
  }

  void set_srv(Instance& i, std::optional<mdns::SrvRecord> srv) {
    Host* previous = i.srv ? i.host : nullptr;
    std::string previous_key = i.srv ? i.srv->host.key : std::string();
    if (srv) {
      auto [it, created] = hosts_.try_emplace(srv->host.key);
      if (created) it->second.asked = first_asked();
      ++it->second.named_by;
      i.host = &it->second;
      i.host_text_ok = is_valid_utf8(srv->host.text);
    } else {
      i.host = nullptr;
      i.host_text_ok = false;
    }
    i.srv = std::move(srv);
    if (previous != nullptr && --previous->named_by == 0) hosts_.erase(previous_key);
  }

  std::string type_key_;
  std::map<std::string, Instance> instances_;
  std::map<std::uint64_t, std::string> by_age_;  // keys of instances_, oldest first
  std::uint64_t next_age_ = 0;
  std::map<std::string, Host> hosts_;
  Clock::time_point now_{};
};

void send_all(Querier& q, const std::vector<mdns::Question>& questions) {
  for (std::size_t i = 0; i < questions.size(); i += kQuestionsPerQuery) {
    auto n = std::min(kQuestionsPerQuery, questions.size() - i);
    if (auto query = mdns::encode_query(std::span(questions).subspan(i, n))) q.send(*query);
  }
}

}  // namespace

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

void sort_boards(std::vector<std::pair<std::string, MdnsBoard>>& boards) {
  std::sort(boards.begin(), boards.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::stable_sort(boards.begin(), boards.end(),
                   [](const auto& a, const auto& b) { return a.second.host < b.second.host; });
}

asio::awaitable<std::expected<std::vector<MdnsBoard>, NetworkError>> mdns_scan_loop(
    std::chrono::nanoseconds duration) {
  auto ex = co_await asio::this_coro::executor;
  auto querier = Querier::open(ex);
  if (!querier) co_return std::unexpected(querier.error());
  auto& q = **querier;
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
      interval = std::min(interval * 2, std::chrono::seconds(3600));
      next_query = now + interval;
    }
    auto wake = std::min(deadline, next_query);
    if (state.incomplete()) wake = std::min(wake, now + kFollowUpTick);
    auto message = co_await q.receive_until(wake);
    if (message) state.apply(*message, Clock::now());
    send_all(q, state.follow_ups(Clock::now()));
  }
  co_return state.boards();
}

std::optional<std::expected<std::vector<MdnsBoard>, NetworkError>> mdns_scan(
    std::chrono::nanoseconds duration, const std::function<bool()>& stop) {
  asio::io_context io(1);
  auto result = asio::co_spawn(io, mdns_scan_loop(duration), asio::use_future);
  for (;;) {
    io.run_for(kScanStopSlice);
    if (io.stopped()) break;
    // Leaving drops the context, and the scan and its socket with it.
    if (stop()) return std::nullopt;
  }
  return result.get();
}

asio::awaitable<std::expected<address_v4, NetworkError>> mdns_resolve_host(std::string host,
                                                                           std::chrono::milliseconds limit) {
  auto key = mdns::name_key(host);
  if (!key) co_return std::unexpected(NetworkError::ResolveFailed);
  auto ex = co_await asio::this_coro::executor;
  auto querier = Querier::open(ex);
  if (!querier) co_return std::unexpected(querier.error());
  auto& q = **querier;
  if (!q.has_interfaces()) co_return std::unexpected(NetworkError::ResolveFailed);
  const mdns::Question ask[] = {{host, mdns::kTypeA}};
  auto query = mdns::encode_query(ask);
  if (!query || !q.send(*query)) co_return std::unexpected(NetworkError::ResolveFailed);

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
    auto message = co_await q.receive_until(retry ? std::min(deadline, *retry) : deadline);
    if (!message) continue;
    for (const auto& a : message->a) {
      if (a.ttl != 0 && a.owner.key == *key) co_return address_v4(a.address);
    }
  }
}

}  // namespace zederid_or::network
