/*
 * HTTP handlers for raw board traffic: PUT /board/raw sends hex-encoded command packages, and GET
 * /board/raw sends commands and returns the hex-encoded answers. Each handler parses a
 * DataPackages body, opens a HandlerFrame for logging, and decodes the packages into bytes. It
 * then hands them to a helper that talks to the workers and maps worker failures to ApiError
 * kinds, and the frame turns that result into the response.
 */
#include "src/web_api/board.hpp"

#include <expected>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "src/web_api/models.hpp"
#include "src/web_api/routes.hpp"
#include "src/workers/worker_set.hpp"

namespace zederid_or::web_api {
namespace {

namespace asio = boost::asio;
using workers::Bytes;

// A missing connection maps to NotConnected without logging; any other failure is logged first,
// then RequestFailed maps to ResponseTimeout and everything else to Unknown.
asio::awaitable<std::expected<void, ApiError>> do_write(const ServerState& state,
                                                        std::vector<Bytes> commands,
                                                        const vlog::Span& span) {
  auto written = co_await state.workers->write_commands(std::move(commands));
  if (written) co_return std::expected<void, ApiError>{};
  const auto& error = written.error();
  if (const auto* worker = std::get_if<workers::ConnectionWorkerError>(&error.value);
      worker && *worker == workers::ConnectionWorkerError::NoConnection) {
    co_return std::unexpected(ApiError::NotConnected);
  }
  vlog::emit(vlog::Level::Error, kBoardTarget, span,
             fmt::format("Failed to write data to board: {}", error.debug_text()));
  if (std::holds_alternative<workers::RequestFailed>(error.value)) {
    co_return std::unexpected(ApiError::ResponseTimeout);
  }
  co_return std::unexpected(ApiError::Unknown);
}

asio::awaitable<std::expected<DataPackages, ApiError>> do_read(const ServerState& state,
                                                               std::vector<Bytes> commands) {
  // Two levels of emptiness are checked: an empty outer result is reported as ResponseTimeout, and
  // an empty inner value as NotConnected.
  auto connection = co_await state.workers->connection.get_connection();
  if (!connection) co_return std::unexpected(ApiError::ResponseTimeout);
  if (!*connection) co_return std::unexpected(ApiError::NotConnected);
  // The handle keeps the link alive for the whole read.
  auto answers = co_await workers::read_answers(state.workers->answer.answers(), std::move(**connection),
                                                std::move(commands));
  // Only ReceiveTimeout becomes ResponseTimeout; any other answer error is reported as Unknown.
  if (!answers) {
    co_return std::unexpected(answers.error() == workers::AnswerError::ReceiveTimeout
                                  ? ApiError::ResponseTimeout
                                  : ApiError::Unknown);
  }
  co_return DataPackages{workers::encode_answers_hex(*answers)};
}

}  // namespace

asio::awaitable<Response> write(const Request& request, ServerState state) {
  auto payload = read_json<DataPackages>(request);
  // A body that fails to parse returns read_json's error response directly, before any frame or
  // log span is opened.
  if (!payload) co_return std::move(payload).error();
  HandlerFrame frame(kBoardTarget, "write",
                     {{"state", debug_text(state)}, {"payload", vlog::bounded(debug_text(*payload))}});
  auto commands = decode_packages(*payload);
  // A decode failure rejects the request as InvalidArguments before anything reaches the workers.
  if (!commands) co_return frame.fail(ApiError::InvalidArguments);
  auto result = co_await do_write(state, std::move(*commands), frame.span());
  co_return frame.finish(result);
}

asio::awaitable<Response> read(const Request& request, ServerState state) {
  auto payload = read_json<DataPackages>(request);
  if (!payload) co_return std::move(payload).error();
  HandlerFrame frame(kBoardTarget, "read", {{"payload", vlog::bounded(debug_text(*payload))}});
  auto commands = decode_packages(*payload);
  if (!commands) co_return frame.fail(ApiError::InvalidArguments);
  auto result = co_await do_read(state, std::move(*commands));
  co_return frame.finish(result);
}

void register_board_routes(Router& router) {
  router.add(Method::Put, "/board/raw", write);
  router.add(Method::Get, "/board/raw", read);
}

}  // namespace zederid_or::web_api
