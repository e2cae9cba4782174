#include "src/web_api/connection.hpp"

#include <algorithm>
#include <expected>
#include <string>

#include "src/network/resolve.hpp"
#include "src/network/socket_address.hpp"
#include "src/web_api/api_schemas.hpp"
#include "src/web_api/models.hpp"
#include "src/web_api/routes.hpp"
#include "src/workers/worker_set.hpp"

namespace zederid_or::web_api {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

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
  auto receiver = network::parse_unscoped_socket_address(payload.receiver);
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

asio::awaitable<Response> connect_udp(const Request& request, ServerState state) {
  auto payload = read_query<UdpConnectionAddress>(request);
  if (!payload) co_return std::move(payload).error();
  HandlerFrame frame(kConnectionTarget, "connect_udp",
                     {{"state", debug_text(state)}, {"payload", debug_text(*payload)}});
  auto result = co_await do_connect_udp(state, *payload);
  co_return frame.finish(result);
}

const openapi::Operation kConnectUdpOperation{
    .tag = "connection",
    .operation_id = "connect_udp",
    .summary = "Connect to a board over UDP.",
    .description = "Connect to a board over UDP.\n"
                   "\n"
                   "This will disconnect any open connection before attempting to connect.\n"
                   "\n"
                   "The board may be given by host name instead of IP address, e.g.\n"
                   "`vumiboard-01.local:4660` as found by an mDNS scan.",
    .parameters = query_parameters<UdpConnectionAddress>(),
    .responses = {{200, "Successfully connected"},
                  {400, "Connection could not be established due to invalid addresses, or the board host name "
                        "could not be resolved"}},
};

void register_connection_routes(Router& router) {
  router.add(Method::Put, "/connection/udp", connect_udp, kConnectUdpOperation);
}

}  // namespace zederid_or::web_api
