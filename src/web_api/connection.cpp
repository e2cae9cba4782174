#include "src/web_api/connection.hpp"

#include <algorithm>
#include <expected>
#include <string>

#include "src/network/resolve.hpp"
#include "src/web_api/models.hpp"
#include "src/web_api/routes.hpp"
#include "src/workers/worker_set.hpp"

namespace zederid_or::web_api {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// "host:port" whose host is empty once its trailing dots are gone: no name
// to look up, so a malformed address rather than a failed lookup.
bool has_empty_host(std::string_view board) {
  auto colon = board.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto host = board.substr(0, colon);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host.empty();
}

asio::awaitable<std::expected<void, ApiError>> do_connect_udp(const ServerState& state,
                                                              const UdpConnectionAddress& payload) {
  // The receiver is where our socket binds: a literal address only.
  auto receiver = parse_socket_address(payload.receiver);
  if (!receiver) co_return std::unexpected(ApiError::InvalidArguments);

  // Resolved before the worker hears of it, so a name that does not resolve
  // leaves the open link as it was.
  if (has_empty_host(payload.board)) co_return std::unexpected(ApiError::InvalidArguments);
  auto board = co_await network::resolve_board_address(payload.board);
  if (!board) {
    co_return std::unexpected(board.error() == network::NetworkError::InvalidAddress
                                  ? ApiError::InvalidArguments
                                  : ApiError::ConnectFailed);
  }

  auto reply = co_await state.workers->connection.connect_udp(*board, *receiver);
  if (!reply) co_return std::unexpected(ApiError::ResponseTimeout);
  if (!*reply) co_return std::unexpected(ApiError::ConnectFailed);
  co_return std::expected<void, ApiError>{};
}

}  // namespace

std::optional<udp::endpoint> parse_socket_address(std::string_view text) {
  boost::system::error_code ec;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto host = text.substr(1, close - 1);
    // A scope ("%eth0") would need an interface lookup; not an address.
    if (host.find('%') != std::string_view::npos) return std::nullopt;
    auto addr = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    return udp::endpoint(addr, *port);
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  if (std::count(host.begin(), host.end(), '.') != 3) return std::nullopt;
  if (!std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); }))
    return std::nullopt;
  auto addr = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return udp::endpoint(addr, *port);
}

asio::awaitable<Response> connect_udp(const Request& request, ServerState state) {
  auto payload = read_query<UdpConnectionAddress>(request);
  if (!payload) co_return std::move(payload).error();
  HandlerFrame frame(kConnectionTarget, "connect_udp",
                     {{"state", debug_string(state)}, {"payload", debug_string(*payload)}});
  auto result = co_await do_connect_udp(state, *payload);
  co_return frame.finish(result);
}

void register_connection_routes(Router& router) {
  router.add(Method::Put, "/connection/udp", connect_udp);
}

}  // namespace zederid_or::web_api
