/*
 * Serves creating and deleting acquisitions under /acq and reading or changing the output
 * acquisition under /acq/output. Each handler reads its query, and for create also its JSON body,
 * before opening its HandlerFrame, so those refusals go unlogged; it then awaits a do_* coroutine
 * whose expected result `finish` turns into JSON null, a model, or an error body. Directory work
 * runs on the blocking pool through spawn_blocking, while output queries and deletion of a held
 * name go through the storage worker. An empty worker reply is answered ResponseTimeout. Each
 * operation record both names the handler's span and describes the route in the API document.
 */
#include "src/web_api/routes/acquisition.hpp"

#include <expected>

#include <boost/asio/post.hpp>

#include "src/runtime/runtime.hpp"
#include "src/web_api/routes/acquisition_details.hpp"
#include "src/web_api/routes/acquisition_files.hpp"
#include "src/web_api/docs/api_schemas.hpp"
#include "src/web_api/models.hpp"
#include "src/web_api/router.hpp"
#include "src/web_api/state.hpp"
#include "src/workers/worker_set.hpp"
#include "vumiacq/src/acquisition/metadata.hpp"
#include "vumiacq/src/acquisition/acquisition.hpp"
#include "vumiacq/src/acquisition/names.hpp"
#include "vumiacq/src/acquisition/root_names.hpp"

namespace zederid_or::web_api {
namespace {

namespace asio = boost::asio;
namespace store = vumiacq::acquisition;

using Done = std::expected<void, ApiError>;

// Its operation_id "create" is the span name HandlerFrame gives this handler.
const openapi::Operation kCreateOperation{
    .tag = "acquisition",
    .operation_id = "create",
    .description = "Create a new acquisition.\n"
                   "\n"
                   "Creates a new acquisition in the root directory of the server.\n"
                   "The acquisition cannot already exist.",
    .parameters = query_parameters<AcquisitionName>(),
    .request_body = openapi::json_body("AcquisitionMetadata"),
    .responses = {{200, "Acquisition created successfully"},
                  {400, "Acquisition name is invalid"},
                  {500, "Server failed to create acquisition"}},
};

const openapi::Operation kDeleteOperation{
    .tag = "acquisition",
    .operation_id = "delete",
    .description = "Delete an acquisition.\n\nDeletes an existing acquisition with the given name.",
    .parameters = query_parameters<AcquisitionName>(),
    .responses = {{200, "Successfully deleted the acquisition"},
                  {400, "No acquisition with the given name"},
                  {500, "Server failed to delete acquisition"}},
};

const openapi::Operation kGetOutputOperation{
    .tag = "acquisition",
    .operation_id = "get_output",
    .description = "Get the output acquisition.\n\nGets the name of the acquisition currently used for data output.",
    .responses = {{200, "Always", "OutputAcquisition"}},
};

const openapi::Operation kSetOutputOperation{
    .tag = "acquisition",
    .operation_id = "set_output",
    .description = "Set the output acquisition.\n"
                   "\n"
                   "Sets the name of the acquisition currently used for data output.\n"
                   "Must be an existing acquisition.",
    .parameters = query_parameters<OutputAcquisition>(),
    .responses = {{200, "Output changed successfully"}, {400, "No acquisition with the given name"}},
};

// An empty reply from the storage worker means no answer came, reported as ResponseTimeout.
asio::awaitable<std::expected<OutputAcquisition, ApiError>> do_get_output(const ServerState& state) {
  auto name = co_await state.workers->storage.get_output();
  if (!name) co_return std::unexpected(ApiError::ResponseTimeout);
  co_return OutputAcquisition{std::move(*name)};
}

asio::awaitable<Done> do_set_output(const ServerState& state, const OutputAcquisition& query) {
  // An absent name skips the check and is passed to the worker as it is; a name that fails the
  // name rule counts as NoSuchAcquisition, not as an invalid name.
  if (query.name && !store::is_plain_name(*query.name)) {
    co_return std::unexpected(ApiError::NoSuchAcquisition);
  }
  // Two layers: an empty outer value is a timeout; a false inner value means the worker refused
  // the name.
  auto reply = co_await state.workers->storage.set_output(query.name);
  if (!reply) co_return std::unexpected(ApiError::ResponseTimeout);
  if (!*reply) co_return std::unexpected(ApiError::NoSuchAcquisition);
  co_return Done{};
}

asio::awaitable<Done> do_create(const ServerState& state, const AcquisitionName& query,
                                const AcquisitionMetadata& body) {
  // The metadata is checked before the name.
  auto metadata = store::parse_metadata(body.metadata);
  // Because the metadata is checked first, a request with bad metadata and a bad name gets
  // InvalidArguments.
  if (!metadata) co_return std::unexpected(ApiError::InvalidArguments);
  if (!store::is_plain_name(query.name)) co_return std::unexpected(ApiError::InvalidAcquisitionName);
  // The job captures the names handle and its own copies of the name and the parsed metadata.
  auto job = [names = state.workers->storage.names(), name = query.name, metadata = std::move(*metadata)] {
    return names->create(name, metadata);
  };
  auto created = co_await spawn_blocking(*state.blocking, std::move(job));
  if (created) co_return Done{};
  // Only InvalidPath and AlreadyExists get their own kinds; any other store error is Unknown.
  switch (created.error().kind()) {
    case store::AcquisitionError::InvalidPath: co_return std::unexpected(ApiError::InvalidAcquisitionName);
    case store::AcquisitionError::AlreadyExists: co_return std::unexpected(ApiError::AcquisitionExists);
    default: co_return std::unexpected(ApiError::Unknown);
  }
}

// NotPlain and Missing both answer InvalidAcquisitionName, NotDirectory answers NoSuchAcquisition,
// and Held and Failed fall through to Unknown.
std::expected<void, ApiError> removal_answer(store::RootNames::RemoveRefusal refusal) {
  using enum store::RootNames::RemoveRefusal;
  switch (refusal) {
    case NotPlain:
    case Missing: return std::unexpected(ApiError::InvalidAcquisitionName);
    case NotDirectory: return std::unexpected(ApiError::NoSuchAcquisition);
    case Held:
    case Failed: break;
  }
  return std::unexpected(ApiError::Unknown);
}

// The name is taken out of the root in one rename (by the storage worker when
// a writer holds it); the files go afterwards on the blocking pool, sent
// there by whoever took the name out (the storage worker also when this
// request has stopped waiting for it).
asio::awaitable<Done> do_delete(const ServerState& state, const AcquisitionName& payload) {
  if (!store::is_plain_name(payload.name)) co_return std::unexpected(ApiError::InvalidAcquisitionName);
  const auto& names = state.workers->storage.names();
  // The lambda captures its own copy of the names handle and of the name for the blocking pool.
  auto job = [names, name = payload.name] { return names->remove(name); };
  auto removal = co_await spawn_blocking(*state.blocking, std::move(job));
  if (removal) {
    // The files are cleared on the blocking pool after the answer, without being awaited; the name
    // is already free when Done is returned.
    asio::post(*state.blocking, [names] { names->remove_leftovers(); });
    co_return Done{};
  }
  // Only Held goes on to the storage worker; every other refusal is answered at once.
  if (removal.error() != store::RootNames::RemoveRefusal::Held) co_return removal_answer(removal.error());
  auto reply = co_await state.workers->storage.delete_acquisition(payload.name);
  if (!reply) co_return std::unexpected(ApiError::ResponseTimeout);
  if (!*reply) {
    // A worker InvalidPath is reported as InvalidAcquisitionName; any other worker error is
    // Unknown.
    co_return std::unexpected(reply->error() == workers::storager::StorageError::InvalidPath
                                  ? ApiError::InvalidAcquisitionName
                                  : ApiError::Unknown);
  }
  co_return Done{};
}

// The query is read before the body, so a bad query gets its 400 even when the content type would
// have been refused with 415.
asio::awaitable<Response> create(const Request& request, ServerState state) {
  auto query = read_query<AcquisitionName>(request);
  if (!query) co_return std::move(query).error();
  auto body = read_json<AcquisitionMetadata>(request);
  if (!body) co_return std::move(body).error();
  // This frame logs no fields: neither the state nor the inputs are attached.
  HandlerFrame frame(kAcquisitionTarget, kCreateOperation);
  auto result = co_await do_create(state, *query, *body);
  co_return frame.finish(result);
}

asio::awaitable<Response> delete_acquisition(const Request& request, ServerState state) {
  auto payload = read_query<AcquisitionName>(request);
  if (!payload) co_return std::move(payload).error();
  HandlerFrame frame(kAcquisitionTarget, kDeleteOperation,
                     {{"state", debug_text(state)}, {"payload", debug_text(*payload)}});
  auto result = co_await do_delete(state, *payload);
  co_return frame.finish(result);
}

// The request is unused; the answer depends only on the storage worker.
asio::awaitable<Response> get_output(const Request&, ServerState state) {
  HandlerFrame frame(kAcquisitionTarget, kGetOutputOperation, {{"state", debug_text(state)}});
  auto result = co_await do_get_output(state);
  co_return frame.finish(result);
}

asio::awaitable<Response> set_output(const Request& request, ServerState state) {
  auto query = read_query<OutputAcquisition>(request);
  if (!query) co_return std::move(query).error();
  HandlerFrame frame(kAcquisitionTarget, kSetOutputOperation,
                     {{"state", debug_text(state)}, {"query", debug_text(*query)}});
  auto result = co_await do_set_output(state, *query);
  co_return frame.finish(result);
}

}  // namespace

// Four routes, each with its operation record; a lookup of GET /acq gives 405 with Allow
// "POST,DELETE". Since a repeated (method, path) throws, the detail and file registrations must
// use other pairs.
void register_acquisition_routes(Router& router) {
  router.add(Method::Post, "/acq", create, kCreateOperation);
  router.add(Method::Delete, "/acq", delete_acquisition, kDeleteOperation);
  router.add(Method::Get, "/acq/output", get_output, kGetOutputOperation);
  router.add(Method::Put, "/acq/output", set_output, kSetOutputOperation);
  register_acquisition_detail_routes(router);
  register_acquisition_file_routes(router);
}

}  // namespace zederid_or::web_api
