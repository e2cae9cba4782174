// The /connection routes: connect, reconfigure, clear and drop the board
// link, describe it, list the attached devices and scan for boards.
//
// Every handler but mdns_scan reaches the link only through the connection
// worker (and clear_buffers the data workers too); a worker that does not
// reply within its request limit gives ResponseTimeout (408). The connect
// routes work in steps (connect, find the link of their kind, apply each
// setting given) and stop at the first failure, leaving earlier steps in
// place.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "src/web_api/router.hpp"
#include "src/web_api/state.hpp"

namespace zederid_or::web_api {

inline constexpr std::string_view kConnectionTarget = "zederid_or::web_api::connection";

// PUT /connection/udp: query UdpConnectionAddress; 200 null, or
// InvalidArguments / ConnectFailed (400), ResponseTimeout (408).
boost::asio::awaitable<Response> connect_udp(const Request& request, ServerState state);

// PUT /connection/serial: query SerialConfiguration. With `port` connects at
// `baud_rate` (default 115200); then on the current serial link sets the
// baud rate (without `port`), the time-out and RTS/CTS (on when rts_cts is
// 1). 200 null, or InvalidArguments (400, time-out above 2^32-1 ms),
// ConnectFailed (400), InvalidConnectionType (409, also without a link),
// ConnectionConfigFailed (500), ResponseTimeout (408).
boost::asio::awaitable<Response> configure_serial(const Request& request, ServerState state);

// PUT /connection/d2xx: query D2xxConfiguration, as the serial route with a
// serial number, plus read/write time-outs. InvalidArguments (400) for one
// time-out key alone, one above 2^32-1 ms or a NUL in the serial number;
// NotConnected (409) without a link, InvalidConnectionType (409) for
// another kind; the rest as the serial route.
boost::asio::awaitable<Response> configure_d2xx(const Request& request, ServerState state);

// PUT /connection/d3xx: query D3xxConfiguration. With `serial_number` drops
// any link and opens the device (retrying for 800 ms); then sets the pipe
// time-outs of the current D3XX link. Answers as the D2XX route.
boost::asio::awaitable<Response> connect_d3xx(const Request& request, ServerState state);

// PUT /connection/disconnect: drops any link. 200 null (also without a
// link), DisconnectFailed (500), ResponseTimeout (408).
boost::asio::awaitable<Response> disconnect(const Request& request, ServerState state);

// PUT /connection/clear: the link's input and output buffers (serial and
// D2XX), the answer store and the package worker's queue and packager.
// 200 null, NotConnected (409), Unknown (500, a device clear failed),
// WorkersNotStarted (412, no data format yet: the rest is cleared),
// ResponseTimeout (408).
boost::asio::awaitable<Response> clear_buffers(const Request& request, ServerState state);

// GET /connection/info: ConnectionInfoResponse; Unknown (500) when the link
// cannot be described, ResponseTimeout (408).
boost::asio::awaitable<Response> connection_info(const Request& request, ServerState state);

// GET /connection/list: DeviceList of serial ports, D2XX and D3XX devices
// and last the entry of the open serial or D2XX link. Unknown (500) when
// all three listings fail, ResponseTimeout (408).
boost::asio::awaitable<Response> list_connections(const Request& request, ServerState state);

// GET /connection/mdns-scan: query MdnsScanParams; scans for `timeout_ms`
// (default 3000, at most 30000) and answers MdnsBoardList, or Unknown (500)
// when the scan cannot run. Touches no worker.
boost::asio::awaitable<Response> mdns_scan(const Request& request, ServerState state);

void register_connection_routes(Router& router);

}  // namespace zederid_or::web_api
