/*
 * Serves one stored acquisition's events and calibration (misc data) files, and renames it. Each
 * handler first checks its query on the coroutine side (a plain acquisition name, a known
 * misc-data kind) and answers at once when a check fails. Otherwise it copies the root, the name
 * and the other values into a lambda that spawn_blocking runs on the blocking pool, and answer()
 * turns the task's Sent or Done into a response. The file tasks note the acquisition directory's
 * identity right after opening it, so a later failure can go through unless_gone. The move route
 * opens nothing: it hands both names to the storage worker's RootNames.
 */
#include "src/web_api/routes/acquisition_files.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "src/runtime/runtime.hpp"
#include "src/web_api/docs/api_schemas.hpp"
#include "src/web_api/models.hpp"
#include "src/web_api/router.hpp"
#include "src/web_api/state.hpp"
#include "src/workers/worker_set.hpp"
#include "vumiacq/src/acquisition/acquisition.hpp"
#include "vumiacq/src/acquisition/chunk_table.hpp"
#include "vumiacq/src/acquisition/names.hpp"
#include "vumiacq/src/acquisition/root_names.hpp"

namespace zederid_or::web_api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace store = vumiacq::acquisition;

using Done = std::expected<void, ApiError>;
using store::FileDescriptor;

// Content type of both GET answers, whichever file they are sent from.
constexpr std::string_view kOctetStream = "application/octet-stream";

// The raw answers of the two GET routes declare no content.
const openapi::Operation kEventOperation{
    .tag = "acquisition",
    .operation_id = "event",
    .description = "Fetch an event from an acquisition.\n\nGets a single event from an acquisition as raw binary.",
    .parameters = query_parameters<AcquisitionEventParams>(),
    .responses = {{200, "Successfully retrieved acquisition information"},
                  {400, "No acquisition with the given name, or the index is out of bounds."}},
};

const openapi::Operation kMiscDataOperation{
    .tag = "acquisition",
    .operation_id = "misc_data",
    .description = "Get misc data from an acquisition",
    .parameters = query_parameters<AcquisitionMiscDataParams>(),
    .responses = {{200, "Successfully retrieved misc data"},
                  {400, "No acquisition with the given name or no such misc data"},
                  {500, "Server failed to read misc data"}},
};

// Takes the same query as the GET route; the raw body's size cap comes from the body policy given
// at registration, not from here.
const openapi::Operation kSetMiscDataOperation{
    .tag = "acquisition",
    .operation_id = "set_misc_data",
    .description = "Set misc data for an acquisition",
    .parameters = query_parameters<AcquisitionMiscDataParams>(),
    .request_body = openapi::raw_body("Raw misc data"),
    .responses = {{200, "Successfully set misc data"},
                  {400, "No acquisition with the given name or no such misc data"},
                  {500, "Server failed to write misc data"}},
};

// Documents the rename only; which destinations are refused is decided by RootNames::move and
// translated in move_acquisition_task.
const openapi::Operation kMoveAcquisitionOperation{
    .tag = "acquisition",
    .operation_id = "move_acquisition",
    .description = "Move acquisition from one place to another.\n"
                   "\n"
                   "Currently this only works for renaming within the root directory",
    .parameters = query_parameters<AcquisitionMoveParams>(),
    .responses = {{200, "Successfully moved acquisition"},
                  {400, "No acquisition with the given name or invalid destination name"},
                  {500, "Server failed to move the acquisition for an unknown reason"}},
};

// The acquisition a client's name denotes for `use` (open_root_entry,
// names.hpp), or NoSuchAcquisition.
std::expected<store::Acquisition, ApiError> open_named(const fs::path& root, const std::string& name,
                                                       store::EntryUse use) {
  auto acquisition = store::open_root_entry(root, name, use);
  // Every reason open_root_entry may give becomes NoSuchAcquisition, so the client cannot tell a
  // missing entry from one refused for the given use.
  if (!acquisition) return std::unexpected(ApiError::NoSuchAcquisition);
  return std::move(*acquisition);
}

// What a GET route answers: the bytes sent from their file, or an error.
using Sent = std::expected<Response, ApiError>;

Response octet_stream(FileDescriptor file, std::uint64_t offset, std::uint64_t length) {
  // The descriptor is given up with release() and passed to FileBody together with the byte range,
  // so the response body, not this frame, holds it from here on.
  return file_response(std::string(kOctetStream), FileBody(file.release(), offset, length));
}

// A failure of a route on an acquisition that went (removed, moved,
// replaced) since `seen` answers as for a missing one.
ApiError unless_gone(const store::Acquisition& acquisition, const std::optional<store::DirectoryIdentity>& seen,
                     ApiError error) {
  // Example: a misc-data write that fails because the acquisition was renamed meanwhile answers
  // NoSuchAcquisition (400) rather than Unknown (500); while the directory is still the one seen,
  // the route's own error stands.
  return store::acquisition_gone(acquisition, seen) ? ApiError::NoSuchAcquisition : error;
}

Sent event_task(const fs::path& root, const std::string& name, std::uint64_t index) {
  auto acquisition = open_named(root, name, store::EntryUse::Read);
  if (!acquisition) return std::unexpected(acquisition.error());
  // Taken right after the open and before any read, so a directory that is removed or replaced
  // during the read no longer matches it.
  const auto seen = store::directory_identity(acquisition->path());
  // The event is sent from its chunk file, however large it is, and never
  // read into memory: when its chunk cannot be had now (the process out of
  // descriptors or memory, or its files changing under every look), the
  // answer is 503 at once.
  auto located = store::SharedChunkTables::instance().locate_event(acquisition->path(), index);
  // The event is a range of its chunk file: the chunk descriptor `bin`, from `offset`, for
  // `length` bytes.
  if (located) return octet_stream(std::move(located->bin), located->offset, located->length);
  // Only AccessError gets 503, built here as plain text rather than from an ApiError, so it never
  // turns into NoSuchAcquisition even when the acquisition went.
  if (located.error() == store::AcquisitionError::AccessError) {
    return text_response(503, "the event cannot be sent from its file now");
  }
  // Whatever else stops the read (past the end, an unreadable chunk) is an
  // index the acquisition does not hold.
  return std::unexpected(unless_gone(*acquisition, seen, ApiError::EventIndexOutOfBounds));
}

Sent misc_data_task(const fs::path& root, const std::string& name, store::MiscDataKind kind) {
  auto acquisition = open_named(root, name, store::EntryUse::Read);
  if (!acquisition) return std::unexpected(acquisition.error());
  const auto seen = store::directory_identity(acquisition->path());
  // On success the whole file is sent, from offset 0 for the size returned with the open
  // descriptor.
  auto file = acquisition->open_misc_data(kind);
  if (file) return octet_stream(std::move(file->file), 0, file->size);
  // NoSuchMiscData becomes InvalidArguments (400) and any other failure Unknown (500); either
  // becomes NoSuchAcquisition when the directory went.
  return std::unexpected(unless_gone(
      *acquisition, seen,
      file.error().kind() == store::AcquisitionError::NoSuchMiscData ? ApiError::InvalidArguments : ApiError::Unknown));
}

Done set_misc_data_task(const fs::path& root, const std::string& name, store::MiscDataKind kind,
                        std::span<const std::uint8_t> body) {
  auto acquisition = open_named(root, name, store::EntryUse::Write);
  if (!acquisition) return std::unexpected(acquisition.error());
  const auto seen = store::directory_identity(acquisition->path());
  // The body is the request's bytes in place; any write failure is Unknown unless the directory
  // went.
  if (!acquisition->write_misc_data(kind, body)) {
    return std::unexpected(unless_gone(*acquisition, seen, ApiError::Unknown));
  }
  return Done{};
}

Done move_acquisition_task(store::RootNames& names, const std::string& source,
                           const std::string& destination) {
  // RootNames::move does the whole rename in one call; the switch only translates its refusal.
  auto moved = names.move(source, destination);
  if (moved) return Done{};
  switch (moved.error()) {
    case store::RootNames::MoveRefusal::NoSource: return std::unexpected(ApiError::InvalidAcquisitionName);
    // The output is never moved from under its writer.
    case store::RootNames::MoveRefusal::BadDestination:
    case store::RootNames::MoveRefusal::Held: return std::unexpected(ApiError::InvalidArguments);
    // Failed leaves the switch, as would any refusal value not listed, and reaches Unknown below.
    case store::RootNames::MoveRefusal::Failed: break;
  }
  return std::unexpected(ApiError::Unknown);
}

Response answer(Sent&& result) {
  // A failed task becomes its ApiError's response; a successful one is already the file response.
  if (!result) return error_response(result.error());
  return std::move(*result);
}

Response answer(const Done& result) {
  if (!result) return error_response(result.error());
  // Routes that return nothing answer with JSON null.
  return json_null_response();
}

// The calibration file both /acq/misc-data routes name. The kind is checked
// before the acquisition name, so an unknown type wins over a bad name.
struct MiscDataTarget {
  std::string acquisition;
  store::MiscDataKind kind;
};

// A query that does not parse comes back as the response read_query built, before either check
// runs. Example: a type naming no kind, with a plain name, gives InvalidArguments; a known type
// with a name that is not plain gives NoSuchAcquisition.
std::expected<MiscDataTarget, Response> read_misc_data_target(const Request& request) {
  auto query = read_query<AcquisitionMiscDataParams>(request);
  if (!query) return std::unexpected(std::move(query).error());
  auto kind = store::misc_data_kind_from_name(query->type);
  if (!kind) return std::unexpected(error_response(ApiError::InvalidArguments));
  if (!store::is_plain_name(query->acquisition)) return std::unexpected(error_response(ApiError::NoSuchAcquisition));
  return MiscDataTarget{std::move(query->acquisition), *kind};
}

asio::awaitable<Response> event(const Request& request, ServerState state) {
  auto query = read_query<AcquisitionEventParams>(request);
  if (!query) co_return std::move(query).error();
  // A name that is not plain is refused before any job is spawned, with the same error a missing
  // acquisition gets.
  if (!store::is_plain_name(query->acquisition)) co_return error_response(ApiError::NoSuchAcquisition);
  // The lambda owns copies of the root, the name and the index, so the task reads neither the
  // request nor the state while it runs on the pool.
  auto job = [root = state.root, name = query->acquisition, index = query->index] {
    return event_task(root, name, index);
  };
  // The coroutine is suspended until the pool thread returns the task's Sent.
  auto result = co_await spawn_blocking(*state.blocking, std::move(job));
  co_return answer(std::move(result));
}

asio::awaitable<Response> misc_data(const Request& request, ServerState state) {
  auto target = read_misc_data_target(request);
  if (!target) co_return std::move(target).error();
  // The name is moved out of `target`, which is not used after this.
  auto job = [root = state.root, name = std::move(target->acquisition), kind = target->kind] {
    return misc_data_task(root, name, kind);
  };
  auto result = co_await spawn_blocking(*state.blocking, std::move(job));
  co_return answer(std::move(result));
}

asio::awaitable<Response> set_misc_data(const Request& request, ServerState state) {
  auto target = read_misc_data_target(request);
  if (!target) co_return std::move(target).error();
  // The body is written from where it arrived, not copied. `request`
  // outlives the job: this handler awaits it, and a blocking job cannot be
  // cancelled.
  auto body = std::span(reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size());
  auto job = [root = state.root, name = std::move(target->acquisition), kind = target->kind, body] {
    return set_misc_data_task(root, name, kind, body);
  };
  auto result = co_await spawn_blocking(*state.blocking, std::move(job));
  co_return answer(std::move(result));
}

asio::awaitable<Response> move_acquisition(const Request& request, ServerState state) {
  auto query = read_query<AcquisitionMoveParams>(request);
  if (!query) co_return std::move(query).error();
  // Only the source is checked here, and it answers InvalidAcquisitionName; dest_name is left for
  // RootNames::move to judge as BadDestination.
  if (!store::is_plain_name(query->source_name)) co_return error_response(ApiError::InvalidAcquisitionName);
  // The job captures the storage worker's names handle and both names by value, and uses the
  // handle on the pool thread.
  auto job = [names = state.workers->storage.names(), source = query->source_name,
              destination = query->dest_name] { return move_acquisition_task(*names, source, destination); };
  auto result = co_await spawn_blocking(*state.blocking, std::move(job));
  co_return answer(std::move(result));
}

}  // namespace

void register_acquisition_file_routes(Router& router) {
  // The GET routes and the move take their input from the query alone, so any body they are sent
  // is discarded.
  router.add(Method::Get, "/acq/event", event, kEventOperation, BodyPolicy::discarded());
  router.add(Method::Get, "/acq/misc-data", misc_data, kMiscDataOperation, BodyPolicy::discarded());
  // Only this route reads a body, and it is capped at kMiscDataBodyLimit.
  router.add(Method::Put, "/acq/misc-data", set_misc_data, kSetMiscDataOperation,
             BodyPolicy::limited(kMiscDataBodyLimit));
  router.add(Method::Put, "/acq/move", move_acquisition, kMoveAcquisitionOperation, BodyPolicy::discarded());
}

}  // namespace zederid_or::web_api
