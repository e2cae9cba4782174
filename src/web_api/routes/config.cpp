/*
 * Lets a client set the model and the hex stop words that cut the board's stream into events and
 * answers. The handler parses DataFormatConfig from the query and logs it. decode_stop_words turns
 * the hex into a PackagerConfig, and do_set_packager_configuration passes that to the package
 * worker's start. A bad word maps to InvalidArguments and a missing reply to ResponseTimeout.
 */
#include "src/web_api/routes/config.hpp"

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "src/web_api/docs/api_schemas.hpp"
#include "src/web_api/models.hpp"
#include "src/web_api/router.hpp"
#include "src/web_api/state.hpp"
#include "src/workers/packager/config.hpp"
#include "src/workers/worker_set.hpp"
#include "text/hex.hpp"

namespace zederid_or::web_api {
namespace {

namespace asio = boost::asio;

const openapi::Operation kSetPackagerConfigurationOperation{
    .tag = "config",
    .operation_id = "set_packager_configuration",
    .description = "Set the stop words that cut the board's data into events and answers.\n"
                   "\n"
                   "Setting the stop words will also (re)start the packager.",
    .parameters = query_parameters<DataFormatConfig>(),
    .responses = {{200, "Set stop words successfully"}, {400, "Stop words were not valid hex"}},
};

// Why the stop words could not be decoded (no caller shows it).
enum class StopWordError { InvalidEvents, InvalidAnswers };

// Decodes `events`, then `answers` (hex, even length, empty allowed); the
// model is copied unchanged.
std::expected<workers::packager::PackagerConfig, StopWordError> decode_stop_words(
    const DataFormatConfig& payload) {
  auto events = vumi::text::decode_hex(payload.events);
  // Example: events "zz" with answers "0a" fails as InvalidEvents and answers is never decoded;
  // when both are bad the answer is still InvalidEvents.
  if (!events) return std::unexpected(StopWordError::InvalidEvents);
  auto answers = vumi::text::decode_hex(payload.answers);
  if (!answers) return std::unexpected(StopWordError::InvalidAnswers);
  // Model, event stop words and answer stop words, in that order.
  return workers::packager::PackagerConfig{payload.model, std::move(*events), std::move(*answers)};
}

asio::awaitable<std::expected<void, ApiError>> do_set_packager_configuration(
    const ServerState& state, const DataFormatConfig& payload) {
  auto config = decode_stop_words(payload);
  // A refused configuration never reaches the worker: the running packager stays.
  if (!config) co_return std::unexpected(ApiError::InvalidArguments);
  // The worker always accepts a start; only a missing reply fails.
  auto started = co_await state.workers->package.start(std::move(*config));
  if (!started) co_return std::unexpected(ApiError::ResponseTimeout);
  co_return std::expected<void, ApiError>{};
}

// A query that does not parse returns before the frame exists, so only well-formed requests are
// logged with the state and the payload.
asio::awaitable<Response> set_packager_configuration(const Request& request, ServerState state) {
  auto payload = read_query<DataFormatConfig>(request);
  if (!payload) co_return std::move(payload).error();
  HandlerFrame frame(kConfigTarget, kSetPackagerConfigurationOperation,
                     {{"state", debug_text(state)}, {"payload", debug_text(*payload)}});
  auto result = co_await do_set_packager_configuration(state, *payload);
  co_return frame.finish(result);
}

}  // namespace

void register_config_routes(Router& router) {
  // PUT with the default body policy; the route's input is in the query.
  router.add(Method::Put, "/server/data-format", set_packager_configuration, kSetPackagerConfigurationOperation);
}

}  // namespace zederid_or::web_api
