#include "src/network/resolve.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

namespace zederid_or::network {

namespace asio = boost::asio;
using asio::ip::udp;

std::string_view to_string(NetworkError error) noexcept {
  switch (error) {
    case NetworkError::DaemonFailed: return "failed to start the mDNS daemon";
    case NetworkError::BrowseFailed: return "failed to browse for boards";
    case NetworkError::InvalidAddress: return "invalid board address";
    case NetworkError::ResolveFailed: return "failed to resolve host name";
  }
  return "failed to resolve host name";
}

std::string_view debug_name(NetworkError error) noexcept {
  switch (error) {
    case NetworkError::DaemonFailed: return "DaemonFailed";
    case NetworkError::BrowseFailed: return "BrowseFailed";
    case NetworkError::InvalidAddress: return "InvalidAddress";
    case NetworkError::ResolveFailed: return "ResolveFailed";
  }
  return "ResolveFailed";
}

namespace {

// Digits only, 0..65535; `allow_plus` accepts one leading '+'.
std::optional<std::uint16_t> parse_port(std::string_view s, bool allow_plus) {
  if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return std::uint16_t(v);
}

// "a.b.c.d:port" or "[v6]:port", nothing else.
std::optional<udp::endpoint> parse_socket_address(std::string_view text) {
  boost::system::error_code ec;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto addr = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    if (ec) return std::nullopt;
    auto port = parse_port(text.substr(close + 2), false);
    if (!port) return std::nullopt;
    return udp::endpoint(addr, *port);
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  // Dotted decimal only: inet_pton accepts no shorthand forms.
  if (std::count(host.begin(), host.end(), '.') != 3) return std::nullopt;
  auto addr = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1), false);
  if (!port) return std::nullopt;
  return udp::endpoint(addr, *port);
}

bool ends_with_local(std::string_view host) {
  constexpr std::string_view suffix = ".local";
  if (host.size() < suffix.size()) return false;
  auto tail = host.substr(host.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

}  // namespace

asio::awaitable<std::expected<udp::endpoint, NetworkError>> resolve_board_address(
    std::string_view text_view) {
  const std::string text(text_view);
  if (auto ep = parse_socket_address(text)) co_return *ep;

  auto colon = text.rfind(':');
  if (colon == std::string::npos) co_return std::unexpected(NetworkError::InvalidAddress);
  auto port = parse_port(std::string_view(text).substr(colon + 1), true);
  if (!port) co_return std::unexpected(NetworkError::InvalidAddress);
  std::string host = text.substr(0, colon);
  while (!host.empty() && host.back() == '.') host.pop_back();

  // Names in the ".local" domain need mDNS, which this build does not do.
  if (ends_with_local(host)) co_return std::unexpected(NetworkError::ResolveFailed);
  if (host.empty()) co_return std::unexpected(NetworkError::ResolveFailed);

  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  udp::resolver resolver(ex);
  asio::steady_timer limit(ex, RESOLVE_LIMIT);
  auto outcome = co_await (
      resolver.async_resolve(host, std::to_string(*port), asio::as_tuple(asio::use_awaitable)) ||
      limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() != 0) co_return std::unexpected(NetworkError::ResolveFailed);
  auto& [ec, results] = std::get<0>(outcome);
  if (ec) co_return std::unexpected(NetworkError::ResolveFailed);
  for (const auto& entry : results) {
    auto ep = entry.endpoint();
    if (ep.address().is_v4()) co_return udp::endpoint(ep.address(), *port);
  }
  co_return std::unexpected(NetworkError::ResolveFailed);
}

}  // namespace zederid_or::network
