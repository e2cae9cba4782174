/*
 * Opens, configures, inspects and closes the board link, and finds boards to connect to. Each
 * public handler reads its query, opens a HandlerFrame that logs the state and the payload, and
 * awaits a do_* helper whose expected result frame.finish turns into the answer. The device
 * helpers check the payload first. When a device is named they ask the connection worker to
 * connect. They then fetch whatever link the worker holds and apply the remaining settings through
 * that device object, in the handler's span. In these helpers a worker that does not reply maps to
 * ResponseTimeout, a connect error reply to ConnectFailed, and a link of the wrong kind to
 * InvalidConnectionType.
 */
#include "src/web_api/routes/connection.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/connection/device_list.hpp"
#include "src/network/mdns.hpp"
#include "src/network/resolve.hpp"
#include "src/network/socket_address.hpp"
#include "src/web_api/docs/api_schemas.hpp"
#include "src/web_api/models.hpp"
#include "src/workers/worker_set.hpp"

namespace zederid_or::web_api {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using connection::BoardConnection;
using Done = std::expected<void, ApiError>;

// Baud rate used for a serial or D2XX connect whose query gives none.
constexpr std::uint32_t kDefaultBaudRate = 115200;
// Scan length when mdns-scan gets no timeout_ms; kLongestScan caps any value that is given.
constexpr auto kDefaultScan = std::chrono::milliseconds(3000);
constexpr auto kLongestScan = std::chrono::milliseconds(30000);

// A UDP connect takes a board and a receiver address; unlike the three device routes below, it has
// no configure-only form.
const openapi::Operation kConnectUdpOperation{
    .tag = "connection",
    .operation_id = "connect_udp",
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

// The three connect routes share their description but for the link's name
// and the field that names the device.
#define VUMI_CONNECT_TEXT(link, field)                                                  \
  "Connect to a board " link ".\n"                                                      \
  "\n"                                                                                  \
  "This method can also be used to configure an open connection, as long\n"            \
  "as the \"" field "\" field is not provided.\n"                                        \
  "\n"                                                                                  \
  "If connecting, this method will disconnect any open connection before\n"            \
  "attempting to connect.\n"

// Shared by the three device routes; the 409 describes configuring when no link is open.
const std::vector<openapi::Response> kConnectResponses{
    {200, "Successfully connected"},
    {400, "Connection could not be established"},
    {409, "Attempted to reconfigure a non-existent connection"},
};

const openapi::Operation kConfigureSerialOperation{
    .tag = "connection",
    .operation_id = "configure_serial",
    .description = VUMI_CONNECT_TEXT("over a serial port", "port"),
    .parameters = query_parameters<SerialConfiguration>(),
    .responses = kConnectResponses,
};

const openapi::Operation kConfigureD2xxOperation{
    .tag = "connection",
    .operation_id = "configure_d2xx",
    .description = VUMI_CONNECT_TEXT("through D2XX", "serial_number"),
    .parameters = query_parameters<D2xxConfiguration>(),
    .responses = kConnectResponses,
};

const openapi::Operation kConnectD3xxOperation{
    .tag = "connection",
    .operation_id = "connect_d3xx",
    .description = VUMI_CONNECT_TEXT("through D3XX", "serial_number"),
    .parameters = query_parameters<D3xxConfiguration>(),
    .responses = kConnectResponses,
};

#undef VUMI_CONNECT_TEXT

const openapi::Operation kDisconnectOperation{
    .tag = "connection",
    .operation_id = "disconnect",
    .description = "Disconnect any open connection.",
    .responses = {{200, "Successfully disconnected"}, {500, "Server failed to disconnect"}},
};

const openapi::Operation kClearBuffersOperation{
    .tag = "connection",
    .operation_id = "clear_buffers",
    .description = "Clear input and output buffers for the current connection.",
    .responses = {{200, "Successfully cleared buffers"},
                  {409, "There is no connection"},
                  {500, "Server failed to clear buffers"}},
};

const openapi::Operation kConnectionInfoOperation{
    .tag = "connection",
    .operation_id = "connection_info",
    .description = "Get information about the current connection.",
    .responses = {{200, "Successfully fetched connection details", "ConnectionInfoResponse"},
                  {500, "Server failed to fetch connection details"}},
};

const openapi::Operation kListConnectionsOperation{
    .tag = "connection",
    .operation_id = "list_connections",
    .description = "List all devices connected to the system.\n"
                   "\n"
                   "Includes the currently device, if connected.",
    .responses = {{200, "Successfully listed devices", "DeviceList"}, {500, "Server failed to list devices"}},
};

const openapi::Operation kMdnsScanOperation{
    .tag = "connection",
    .operation_id = "mdns_scan",
    .description = "Scan the local network for boards using mDNS.\n"
                   "\n"
                   "The request takes as long as the scan duration to complete.",
    .parameters = query_parameters<MdnsScanParams>(),
    .responses = {{200, "Successfully scanned for boards", "MdnsBoardList"},
                  {500, "Server failed to scan for boards"}},
};

// "host:port" whose host is empty once its trailing dots are gone: no name
// to look up, so a malformed address rather than a failed lookup.
bool has_empty_host(std::string_view board) {
  // rfind takes the last colon, so "[::1]:4660" keeps "[::1]" as its host. Example: ".:4660" trims
  // to an empty host and is refused; "board.local.:4660" keeps "board.local"; text with no colon
  // returns false and is left to the resolver.
  auto colon = board.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto host = board.substr(0, colon);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host.empty();
}

// Devices take their time-outs as 32-bit milliseconds: a longer one would
// silently become another time-out.
bool fits_device(std::optional<std::uint64_t> ms) {
  // An absent time-out always fits. Example: 4294967295 ms passes, 4294967296 ms is refused.
  return !ms || *ms <= std::numeric_limits<std::uint32_t>::max();
}
bool fits_device(const std::optional<D2xxTimeouts>& t) {
  // Both D2XX time-outs must fit; a payload with no D2xxTimeouts at all passes.
  return !t || (fits_device(t->read_timeout_ms) && fits_device(t->write_timeout_ms));
}

// A NUL would cut the serial number short in the device library.
bool has_nul(const std::optional<std::string>& text) {
  // An absent serial number holds no NUL and passes.
  return text && text->find('\0') != std::string::npos;
}

// The time-outs of a configuration, refused before any step runs.
template <class Config>
bool acceptable_timeouts(const Config& payload) {
  // A payload with unpaired_timeout set is refused whatever its value, as is a timeouts pair that
  // does not fit in 32 bits.
  return !payload.unpaired_timeout && fits_device(payload.timeouts);
}

// A reply of a connect request: a missing reply is a time-out, an error
// reply a failed connect.
Done connect_outcome(const workers::ConnectionRequestResult& reply) {
  // An absent reply answers ResponseTimeout and a reply holding an error answers ConnectFailed;
  // only a successful reply lets the caller go on.
  if (!reply) return std::unexpected(ApiError::ResponseTimeout);
  if (!*reply) return std::unexpected(ApiError::ConnectFailed);
  return {};
}

// The current link, or ResponseTimeout when the worker did not answer.
asio::awaitable<std::expected<std::optional<BoardConnection>, ApiError>> current_link(
    const ServerState& state) {
  // The worker's answer is passed through as it is: an empty optional inside means the worker
  // holds no link, and each caller treats that its own way.
  auto link = co_await state.workers->connection.get_connection();
  if (!link) co_return std::unexpected(ApiError::ResponseTimeout);
  co_return std::move(*link);
}

std::pair<std::chrono::milliseconds, std::chrono::milliseconds> durations(const D2xxTimeouts& t) {
  // Both callers reach this only after fits_device accepted both values, so each fits the 32-bit
  // range the device takes.
  return {std::chrono::milliseconds(t.read_timeout_ms), std::chrono::milliseconds(t.write_timeout_ms)};
}

asio::awaitable<Done> do_connect_udp(const ServerState& state, const UdpConnectionAddress& payload) {
  // The receiver is where our socket binds: a literal address only.
  auto receiver = network::parse_unscoped_socket_address(payload.receiver);
  if (!receiver) co_return std::unexpected(ApiError::InvalidArguments);

  // Resolved before the worker hears of it, so a name that does not resolve
  // leaves the open link as it was.
  if (has_empty_host(payload.board)) co_return std::unexpected(ApiError::InvalidArguments);
  auto board = co_await network::resolve_board_address(payload.board);
  if (!board) {
    // An address the resolver finds malformed is InvalidArguments; any other resolver error is
    // ConnectFailed.
    co_return std::unexpected(board.error() == network::NetworkError::InvalidAddress
                                  ? ApiError::InvalidArguments
                                  : ApiError::ConnectFailed);
  }

  // Only now is the worker asked, with the resolved board and the parsed receiver.
  co_return connect_outcome(co_await state.workers->connection.connect_udp(*board, *receiver));
}

// The device operations a handler awaits log in the handler's span.

asio::awaitable<Done> do_configure_serial(const ServerState& state, const SerialConfiguration& payload,
                                          vlog::Span span) {
  // Checked before any connect, so a bad time-out leaves the open link untouched.
  if (!fits_device(payload.timeout_ms)) co_return std::unexpected(ApiError::InvalidArguments);
  if (payload.port) {
    // With a port given, the worker opens it at the given baud rate, or at 115200 when none is
    // given.
    auto reply = co_await state.workers->connection.connect_serial(*payload.port,
                                                                   payload.baud_rate.value_or(kDefaultBaudRate));
    if (auto connected = connect_outcome(reply); !connected) co_return connected;
  }
  // Always the link the worker holds now: another request may have
  // replaced the one just opened.
  auto link = co_await current_link(state);
  if (!link) co_return std::unexpected(link.error());
  // A missing link and a link that is not serial both answer InvalidConnectionType here.
  const auto* serial = *link ? std::get_if<BoardConnection::Serial>(&(*link)->value) : nullptr;
  if (!serial) co_return std::unexpected(ApiError::InvalidConnectionType);
  const auto& port = serial->connection;

  // When a port was given, the baud rate already went into the connect, so it is set separately
  // only on a configure-only call.
  if (payload.baud_rate && !payload.port) {
    if (!co_await port.set_baud_rate(*payload.baud_rate, span))
      co_return std::unexpected(ApiError::ConnectionConfigFailed);
  }
  if (payload.timeout_ms) co_await port.set_timeout(std::chrono::milliseconds(*payload.timeout_ms), span);
  if (payload.rts_cts) {
    // An rts_cts of 1 turns RTS/CTS flow control on; any other value, 0 or 2 alike, turns it off.
    if (!co_await port.set_flow_control_rts_cts(*payload.rts_cts == 1, span))
      co_return std::unexpected(ApiError::ConnectionConfigFailed);
  }
  co_return Done{};
}

asio::awaitable<Done> do_configure_d2xx(const ServerState& state, const D2xxConfiguration& payload,
                                        vlog::Span span) {
  // Both checks run before any connect, so a refused payload never touches the open link.
  if (!acceptable_timeouts(payload) || has_nul(payload.serial_number))
    co_return std::unexpected(ApiError::InvalidArguments);
  if (payload.serial_number) {
    auto reply = co_await state.workers->connection.connect_d2xx(*payload.serial_number,
                                                                 payload.baud_rate.value_or(kDefaultBaudRate));
    if (auto connected = connect_outcome(reply); !connected) co_return connected;
  }
  auto link = co_await current_link(state);
  if (!link) co_return std::unexpected(link.error());
  // No link answers NotConnected; a link of another kind answers InvalidConnectionType on the next
  // check.
  if (!*link) co_return std::unexpected(ApiError::NotConnected);
  const auto* d2xx = std::get_if<BoardConnection::D2xx>(&(*link)->value);
  if (!d2xx) co_return std::unexpected(ApiError::InvalidConnectionType);
  const auto& device = d2xx->connection;

  // As on the serial route, the baud rate is applied here only when no serial number was given.
  if (payload.baud_rate && !payload.serial_number) {
    if (!co_await device.set_baud_rate(*payload.baud_rate, span))
      co_return std::unexpected(ApiError::ConnectionConfigFailed);
  }
  if (payload.timeouts) {
    // Read time-out, then write time-out, converted to milliseconds.
    auto [read, write] = durations(*payload.timeouts);
    if (!co_await device.set_timeouts(read, write, span))
      co_return std::unexpected(ApiError::ConnectionConfigFailed);
  }
  if (payload.rts_cts) {
    // Same rule as the serial route: only 1 turns flow control on.
    if (!co_await device.set_flow_control_rts_cts(*payload.rts_cts == 1, span))
      co_return std::unexpected(ApiError::ConnectionConfigFailed);
  }
  co_return Done{};
}

asio::awaitable<Done> do_connect_d3xx(const ServerState& state, const D3xxConfiguration& payload,
                                      vlog::Span span) {
  if (!acceptable_timeouts(payload) || has_nul(payload.serial_number))
    co_return std::unexpected(ApiError::InvalidArguments);
  if (payload.serial_number) {
    // The D3XX connect takes the serial number alone; no baud rate is passed, and there is none to
    // set afterwards.
    auto reply = co_await state.workers->connection.connect_d3xx(*payload.serial_number);
    if (auto connected = connect_outcome(reply); !connected) co_return connected;
  }
  auto link = co_await current_link(state);
  if (!link) co_return std::unexpected(link.error());
  if (!*link) co_return std::unexpected(ApiError::NotConnected);
  const auto* d3xx = std::get_if<BoardConnection::D3xx>(&(*link)->value);
  if (!d3xx) co_return std::unexpected(ApiError::InvalidConnectionType);

  // Time-outs are the only setting this route applies to a D3XX link.
  if (payload.timeouts) {
    auto [read, write] = durations(*payload.timeouts);
    if (!co_await d3xx->connection.set_timeouts(read, write, span))
      co_return std::unexpected(ApiError::ConnectionConfigFailed);
  }
  co_return Done{};
}

asio::awaitable<Done> do_disconnect(const ServerState& state) {
  auto reply = co_await state.workers->connection.disconnect();
  // An absent reply is a time-out; a reply holding an error is DisconnectFailed.
  if (!reply) co_return std::unexpected(ApiError::ResponseTimeout);
  if (!*reply) co_return std::unexpected(ApiError::DisconnectFailed);
  co_return Done{};
}

// Input buffer, then output buffer, of the links that have them.
asio::awaitable<std::expected<void, connection::ConnectionError>> clear_device(const BoardConnection& link,
                                                                               vlog::Span span) {
  if (const auto* s = std::get_if<BoardConnection::Serial>(&link.value))
    co_return co_await s->connection.clear_buffers(span);
  if (const auto* d = std::get_if<BoardConnection::D2xx>(&link.value))
    co_return co_await d->connection.clear_buffers(span);
  // Any other kind of link has no buffers to clear here and counts as cleared.
  co_return std::expected<void, connection::ConnectionError>{};
}

asio::awaitable<Done> do_clear_buffers(const ServerState& state, vlog::Span span) {
  auto link = co_await current_link(state);
  if (!link) co_return std::unexpected(link.error());
  if (!*link) co_return std::unexpected(ApiError::NotConnected);
  // A failed device clear stops here, before the stored answers or the packager are touched.
  if (!co_await clear_device(**link, span)) co_return std::unexpected(ApiError::Unknown);
  // Next the answers held for read requests are dropped, and after that the package worker is told
  // to clear.
  state.workers->answer.answers().clear_answers();
  auto cleared = co_await state.workers->package.clear();
  if (!cleared) co_return std::unexpected(ApiError::ResponseTimeout);
  // A reply saying the packager did not clear is reported as WorkersNotStarted.
  if (!*cleared) co_return std::unexpected(ApiError::WorkersNotStarted);
  co_return Done{};
}

asio::awaitable<std::expected<ConnectionInfoResponse, ApiError>> do_connection_info(const ServerState& state,
                                                                                   vlog::Span span) {
  auto link = co_await current_link(state);
  if (!link) co_return std::unexpected(link.error());
  // No link is not an error: the answer is 200, with info built from nullopt.
  if (!*link) co_return ConnectionInfoResponse::from(std::nullopt);
  auto info = co_await (*link)->info(span);
  // Once a link is found, a failure of its own info query is Unknown.
  if (!info) co_return std::unexpected(ApiError::Unknown);
  co_return ConnectionInfoResponse::from(std::move(*info));
}

asio::awaitable<std::expected<DeviceList, ApiError>> do_list_connections(const ServerState& state,
                                                                        vlog::Span span) {
  // The listing opens devices and may block: never on the runtime's threads.
  auto devices = co_await connection::enumerate_devices_off_runtime(span);
  if (!devices) co_return std::unexpected(ApiError::Unknown);
  // The devices are listed before the current link is fetched; an open link is appended at the end
  // when list_entry gives an entry for it.
  auto link = co_await current_link(state);
  if (!link) co_return std::unexpected(link.error());
  if (*link) {
    if (auto entry = co_await connection::list_entry(**link, span)) devices->push_back(std::move(*entry));
  }
  co_return DeviceList{std::move(*devices)};
}

asio::awaitable<std::expected<MdnsBoardList, ApiError>> do_mdns_scan(const MdnsScanParams& params) {
  auto duration = kDefaultScan;
  if (params.timeout_ms) {
    // Example: a timeout_ms of 60000 scans for 30000 ms, 500 scans for 500 ms, and none scans for
    // 3000 ms.
    duration = std::chrono::milliseconds(std::min<std::uint64_t>(*params.timeout_ms, kLongestScan.count()));
  }
  // Each scan has its own querier and waits without holding a thread.
  auto boards = co_await network::mdns_scan_loop(duration);
  // Any scan failure is Unknown; an empty list is still a success.
  if (!boards) co_return std::unexpected(ApiError::Unknown);
  co_return MdnsBoardList{std::move(*boards)};
}

}  // namespace

asio::awaitable<Response> connect_udp(const Request& request, ServerState state) {
  auto payload = read_query<UdpConnectionAddress>(request);
  if (!payload) co_return std::move(payload).error();
  HandlerFrame frame(kConnectionTarget, kConnectUdpOperation,
                     {{"state", debug_text(state)}, {"payload", debug_text(*payload)}});
  co_return frame.finish(co_await do_connect_udp(state, *payload));
}

asio::awaitable<Response> configure_serial(const Request& request, ServerState state) {
  auto payload = read_query<SerialConfiguration>(request);
  if (!payload) co_return std::move(payload).error();
  HandlerFrame frame(kConnectionTarget, kConfigureSerialOperation,
                     {{"state", debug_text(state)}, {"payload", debug_text(*payload)}});
  // The frame's span is passed down, so the device setters log under this request.
  co_return frame.finish(co_await do_configure_serial(state, *payload, frame.span()));
}

asio::awaitable<Response> configure_d2xx(const Request& request, ServerState state) {
  auto payload = read_query<D2xxConfiguration>(request);
  if (!payload) co_return std::move(payload).error();
  HandlerFrame frame(kConnectionTarget, kConfigureD2xxOperation,
                     {{"state", debug_text(state)}, {"payload", debug_text(*payload)}});
  co_return frame.finish(co_await do_configure_d2xx(state, *payload, frame.span()));
}

asio::awaitable<Response> connect_d3xx(const Request& request, ServerState state) {
  auto payload = read_query<D3xxConfiguration>(request);
  if (!payload) co_return std::move(payload).error();
  HandlerFrame frame(kConnectionTarget, kConnectD3xxOperation,
                     {{"state", debug_text(state)}, {"payload", debug_text(*payload)}});
  co_return frame.finish(co_await do_connect_d3xx(state, *payload, frame.span()));
}

// The request is not read; only the state is logged.
asio::awaitable<Response> disconnect(const Request&, ServerState state) {
  HandlerFrame frame(kConnectionTarget, kDisconnectOperation, {{"state", debug_text(state)}});
  co_return frame.finish(co_await do_disconnect(state));
}

asio::awaitable<Response> clear_buffers(const Request&, ServerState state) {
  HandlerFrame frame(kConnectionTarget, kClearBuffersOperation, {{"state", debug_text(state)}});
  co_return frame.finish(co_await do_clear_buffers(state, frame.span()));
}

asio::awaitable<Response> connection_info(const Request&, ServerState state) {
  HandlerFrame frame(kConnectionTarget, kConnectionInfoOperation, {{"state", debug_text(state)}});
  co_return frame.finish(co_await do_connection_info(state, frame.span()));
}

asio::awaitable<Response> list_connections(const Request&, ServerState state) {
  HandlerFrame frame(kConnectionTarget, kListConnectionsOperation, {{"state", debug_text(state)}});
  co_return frame.finish(co_await do_list_connections(state, frame.span()));
}

// The scan uses no server state, so it logs only its parameters.
asio::awaitable<Response> mdns_scan(const Request& request, ServerState) {
  auto params = read_query<MdnsScanParams>(request);
  if (!params) co_return std::move(params).error();
  HandlerFrame frame(kConnectionTarget, kMdnsScanOperation, {{"params", debug_text(*params)}});
  co_return frame.finish(co_await do_mdns_scan(*params));
}

void register_connection_routes(Router& router) {
  // All connection routes keep the default body policy; their input comes from the query alone.
  router.add(Method::Put, "/connection/udp", connect_udp, kConnectUdpOperation);
  router.add(Method::Put, "/connection/serial", configure_serial, kConfigureSerialOperation);
  router.add(Method::Put, "/connection/d2xx", configure_d2xx, kConfigureD2xxOperation);
  router.add(Method::Put, "/connection/d3xx", connect_d3xx, kConnectD3xxOperation);
  router.add(Method::Put, "/connection/disconnect", disconnect, kDisconnectOperation);
  router.add(Method::Put, "/connection/clear", clear_buffers, kClearBuffersOperation);
  router.add(Method::Get, "/connection/info", connection_info, kConnectionInfoOperation);
  router.add(Method::Get, "/connection/list", list_connections, kListConnectionsOperation);
  router.add(Method::Get, "/connection/mdns-scan", mdns_scan, kMdnsScanOperation);
}

}  // namespace zederid_or::web_api
