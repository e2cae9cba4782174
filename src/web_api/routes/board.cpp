/*
 * Carries raw board commands between HTTP clients and the board. Each handler parses a
 * DataPackages JSON body, opens a HandlerFrame that logs the request, decodes the hex into Bytes
 * and hands them to do_write or do_read; frame.finish turns their ApiError result into the answer.
 * Writes go through the connection worker's write_commands. Reads fetch the live link from the
 * connection worker and pass it, the shared answer store and the request's client_gone token to
 * workers::read_answers.
 */
#include "src/web_api/routes/board.hpp"

#include <expected>
#include <stop_token>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "src/web_api/models.hpp"
#include "src/web_api/router.hpp"
#include "src/web_api/state.hpp"
#include "src/workers/worker_set.hpp"

namespace zederid_or::web_api {
namespace {

namespace asio = boost::asio;
using workers::Bytes;

const openapi::Operation kWriteOperation{
    .tag = "board",
    .operation_id = "write",
    .description = "Send non-read command(s) to the board.\n"
                   "\n"
                   "Sends one or more commands which are not \"read\" commands.\n"
                   "This will write the commands to the board as quickly as possible,\n"
                   "in the same order that the commands are given.\n"
                   "\n"
                   "Sending a \"read\" command using this method is discouraged, since it\n"
                   "may misalign the responses for true read commands for the ASIC since\n"
                   "they do not support command IDs.",
    .request_body = openapi::json_body("DataPackages"),
    .responses = {{200, "Data written successfully"},
                  {409, "No board connection"},
                  {500, "Server failed to write data"}},
};

const openapi::Operation kReadOperation{
    .tag = "board",
    .operation_id = "read",
    .description = "Read register(s) on the board\n"
                   "\n"
                   "Sends one or more \"read\" commands to the board, awaits the responses,\n"
                   "and returns them as part of the response. If successful, the responses\n"
                   "are guaranteed to be in the same order as the corresponding commands.\n"
                   "\n"
                   "The commands and answers are both hex strings.",
    .request_body = openapi::json_body("DataPackages"),
    .responses = {{200, "Read data successfully", "DataPackages"},
                  {408, "Board did not send a response in time"},
                  {409, "No board connection"},
                  {500, "Server failed to read data"}},
};

asio::awaitable<std::expected<void, ApiError>> do_write(const ServerState& state,
                                                        std::vector<Bytes> commands,
                                                        const vlog::Span& span) {
  auto written = co_await state.workers->write_commands(std::move(commands));
  if (written) co_return std::expected<void, ApiError>{};
  const auto& error = written.error();
  // get_if yields null when the error holds another alternative, so only a connection worker error
  // of kind NoConnection answers 409, and that case is not logged.
  if (const auto* worker = std::get_if<workers::ConnectionWorkerError>(&error.value);
      worker && *worker == workers::ConnectionWorkerError::NoConnection) {
    co_return std::unexpected(ApiError::NotConnected);
  }
  // Every other write failure is logged at Error in the handler's span before it is mapped.
  vlog::emit(vlog::Level::Error, kBoardTarget, span,
             fmt::format("Failed to write data to board: {}", error.debug_text()));
  // RequestFailed becomes ResponseTimeout (408); anything else becomes Unknown (500).
  if (std::holds_alternative<workers::RequestFailed>(error.value)) {
    co_return std::unexpected(ApiError::ResponseTimeout);
  }
  co_return std::unexpected(ApiError::Unknown);
}

asio::awaitable<std::expected<DataPackages, ApiError>> do_read(const ServerState& state,
                                                               std::vector<Bytes> commands,
                                                               std::stop_token client_gone) {
  auto connection = co_await state.workers->connection.get_connection();
  // An empty outer result means the connection worker did not answer; an empty inner one means it
  // answered that no link is open.
  if (!connection) co_return std::unexpected(ApiError::ResponseTimeout);
  if (!*connection) co_return std::unexpected(ApiError::NotConnected);
  // The read holds the link until it ends: when its client has gone or the
  // link is dropped, at once.
  auto answers = co_await workers::read_answers(state.workers->answer.answers(), std::move(**connection),
                                                std::move(commands), std::move(client_gone));
  // Only ReceiveTimeout maps to ResponseTimeout; every other AnswerError is Unknown.
  if (!answers) {
    co_return std::unexpected(answers.error() == workers::AnswerError::ReceiveTimeout
                                  ? ApiError::ResponseTimeout
                                  : ApiError::Unknown);
  }
  // The answers are encoded back into hex packages in the order read_answers returned them.
  co_return encode_packages(*answers);
}

asio::awaitable<Response> write(const Request& request, ServerState state) {
  auto payload = read_json<DataPackages>(request);
  if (!payload) co_return std::move(payload).error();
  // The write logs the server state and the payload, the payload through vlog::bounded; the read
  // below logs only the payload.
  HandlerFrame frame(kBoardTarget, kWriteOperation,
                     {{"state", debug_text(state)}, {"payload", vlog::bounded(debug_text(*payload))}});
  auto commands = decode_packages(*payload);
  // One package that is not valid hex fails the whole request before anything is sent.
  if (!commands) co_return frame.fail(ApiError::InvalidArguments);
  auto result = co_await do_write(state, std::move(*commands), frame.span());
  co_return frame.finish(result);
}

asio::awaitable<Response> read(const Request& request, ServerState state) {
  auto payload = read_json<DataPackages>(request);
  if (!payload) co_return std::move(payload).error();
  HandlerFrame frame(kBoardTarget, kReadOperation, {{"payload", vlog::bounded(debug_text(*payload))}});
  auto commands = decode_packages(*payload);
  if (!commands) co_return frame.fail(ApiError::InvalidArguments);
  auto result = co_await do_read(state, std::move(*commands), request.client_gone);
  co_return frame.finish(result);
}

}  // namespace

void register_board_routes(Router& router) {
  router.add(Method::Put, "/board/raw", write, kWriteOperation);
  // This GET carries a JSON body, so it is registered with BodyPolicy::lenient and
  // HandlerWaits::Yes, while the PUT keeps the default policy.
  router.add(Method::Get, "/board/raw", read, kReadOperation, BodyPolicy::lenient(), HandlerWaits::Yes);
}

}  // namespace zederid_or::web_api
