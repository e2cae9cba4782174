#include "src/network/resolve.hpp"

#include "src/network/socket_address.hpp"
#include "text/ascii.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <algorithm>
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

bool ends_with_local(std::string_view host) {
  constexpr std::string_view suffix = ".local";
  return host.size() >= suffix.size() && vumi::text::iequals(host.substr(host.size() - suffix.size()), suffix);
}

}  // namespace

asio::awaitable<std::expected<udp::endpoint, NetworkError>> resolve_board_address(
    std::string_view text_view) {
  const std::string text(text_view);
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
