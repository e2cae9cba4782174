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

#include "src/network/mdns.hpp"

namespace zederid_or::network {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

bool ends_with_local(std::string_view host) {
  constexpr std::string_view suffix = ".local";
  return host.size() >= suffix.size() && vumi::text::iequals(host.substr(host.size() - suffix.size()), suffix);
}

}  // namespace

asio::awaitable<std::expected<udp::endpoint, NetworkError>> resolve_board_address(
    std::string_view text_view, std::chrono::milliseconds limit) {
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

  if (host.empty()) co_return std::unexpected(NetworkError::ResolveFailed);
  if (ends_with_local(host)) {
    auto address = co_await mdns_resolve_host(host + ".", limit);
    if (!address) co_return std::unexpected(address.error());
    co_return udp::endpoint(*address, *port);
  }

  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  udp::resolver resolver(ex);
  asio::steady_timer timer(ex, limit);
  auto outcome = co_await (
      resolver.async_resolve(host, std::to_string(*port), asio::as_tuple(asio::use_awaitable)) ||
      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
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
