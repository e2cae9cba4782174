// The /connection routes. PUT /connection/udp (connect_udp) binds a UDP
// socket to the client's receiver address and connects it to the board,
// replacing any open link.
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

}  // namespace zederid_or::web_api
