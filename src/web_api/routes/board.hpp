// PUT and GET /board/raw: raw board commands as hex strings.
//
// `write` hands each command, unchanged and in order, to the connection
// worker. `read` takes a shared handle of the live link from the connection
// worker, writes the commands to the board itself (stamping a fresh command
// id into 0xAD-led commands; order and time limit as workers::read_answers
// tells) and returns the answers in command order as lowercase hex. A read
// ends at once, writing nothing more, when its client has gone or the link
// is dropped (a disconnect: its commands fail as on a dropped link).
#pragma once

#include <string_view>

namespace zederid_or::web_api {

class Router;

inline constexpr std::string_view kBoardTarget = "zederid_or::web_api::board";

// Adds the two routes:
//
// PUT /board/raw (write), body DataPackages: 200 null, InvalidArguments (400,
// bad hex), NotConnected (409), Unknown (500, write failed), ResponseTimeout
// (408, the connection worker did not reply).
//
// GET /board/raw (read), body DataPackages: 200 with the answers,
// InvalidArguments (400), NotConnected (409), ResponseTimeout (408: an answer
// or the connection worker did not come in time, or the link was dropped
// while a written command waited), Unknown (500, a write failed, or the link
// was dropped before a command went out).
void register_board_routes(Router& router);

}  // namespace zederid_or::web_api
