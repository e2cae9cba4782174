#include "src/network/resolve.hpp"

#include "src/network/socket_address.hpp"
#include "text/ascii.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "src/network/mdns.hpp"

namespace zederid_or::network {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::udp;

namespace {

bool ends_with_local(std::string_view host) {
  constexpr std::string_view suffix = ".local";
  return host.size() >= suffix.size() && vumi::text::iequals(host.substr(host.size() - suffix.size()), suffix);
}

// System lookups running, abandoned ones included. A resolver that never
// answers holds each lookup's thread until its own time-out (seconds, per
// server and try), so the count is capped: beyond it a lookup fails at once.
std::atomic<int> g_system_lookups{0};

// One getaddrinfo on a thread of its own: the caller waits on `done` and may
// leave at its deadline; the thread then finishes alone and drops its share.
struct SystemLookup {
  SystemLookup(std::string name, int event) : host(std::move(name)), done(event) {}
  ~SystemLookup() { ::close(done); }
  SystemLookup(const SystemLookup&) = delete;
  SystemLookup& operator=(const SystemLookup&) = delete;

  const std::string host;
  const int done;  // eventfd, written once when the lookup ends
  std::mutex mutex;
  std::optional<address_v4> address;  // the first IPv4 address, guarded by `mutex`
};

void run_system_lookup(std::shared_ptr<SystemLookup> lookup) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(lookup->host.c_str(), nullptr, &hints, &list) == 0) {
    for (addrinfo* i = list; i != nullptr; i = i->ai_next) {
      if (i->ai_family != AF_INET || i->ai_addr == nullptr) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ai_addr);
      std::lock_guard lock(lookup->mutex);
      lookup->address = address_v4(ntohl(sin->sin_addr.s_addr));
      break;
    }
    ::freeaddrinfo(list);
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(lookup->done, &one, sizeof one);
  lookup.reset();
  g_system_lookups.fetch_sub(1);
}

bool reserve_system_lookup() {
  int running = g_system_lookups.load();
  do {
    if (running >= kMaxSystemLookups) return false;
  } while (!g_system_lookups.compare_exchange_weak(running, running + 1));
  return true;
}

// The first IPv4 address the system resolver gives for `host` within
// `limit`, or nullopt.
asio::awaitable<std::optional<address_v4>> system_lookup(std::string host, std::chrono::milliseconds limit) {
  if (!reserve_system_lookup()) co_return std::nullopt;
  bool handed_over = false;
  struct Release {
    bool& handed_over;
    ~Release() {
      if (!handed_over) g_system_lookups.fetch_sub(1);
    }
  } release{handed_over};

  const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event < 0) co_return std::nullopt;
  auto lookup = std::make_shared<SystemLookup>(std::move(host), event);
  // Our own descriptor of the eventfd: the lookup's stays open for its
  // thread however long that runs.
  const int ours = ::fcntl(event, F_DUPFD_CLOEXEC, 0);
  if (ours < 0) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor done(ex, ours);
  try {
    std::thread(run_system_lookup, lookup).detach();
    handed_over = true;
  } catch (const std::system_error&) {
    co_return std::nullopt;
  }

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(ex, limit);
  std::uint64_t count = 0;
  auto outcome = co_await (done.async_read_some(asio::buffer(&count, sizeof count), asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() != 0 || std::get<0>(std::get<0>(outcome))) co_return std::nullopt;
  std::lock_guard lock(lookup->mutex);
  co_return lookup->address;
}

}  // namespace

asio::awaitable<std::expected<udp::endpoint, NetworkError>> resolve_board_address(
    std::string_view text_view, std::chrono::milliseconds limit) {
  const std::string text(text_view);
  // The resolvers read C strings: a NUL would look up a shorter name.
  if (text.find('\0') != std::string::npos) co_return std::unexpected(NetworkError::InvalidAddress);
  if (auto ep = parse_socket_address(text)) co_return *ep;

  auto colon = text.rfind(':');
  if (colon == std::string::npos) co_return std::unexpected(NetworkError::InvalidAddress);
  // A name's port, unlike a literal address's, may carry one leading '+'.
  auto port_text = std::string_view(text).substr(colon + 1);
  if (port_text.starts_with('+')) port_text.remove_prefix(1);
  auto port = parse_port(port_text);
  if (!port) co_return std::unexpected(NetworkError::InvalidAddress);
  std::string host = text.substr(0, colon);
  while (!host.empty() && host.back() == '.') host.pop_back();

  if (host.empty()) co_return std::unexpected(NetworkError::ResolveFailed);
  if (ends_with_local(host)) {
    auto address = co_await mdns_resolve_host(host + ".", limit);
    if (!address) co_return std::unexpected(address.error());
    co_return udp::endpoint(*address, *port);
  }

  auto address = co_await system_lookup(std::move(host), limit);
  if (!address) co_return std::unexpected(NetworkError::ResolveFailed);
  co_return udp::endpoint(*address, *port);
}

}  // namespace zederid_or::network
