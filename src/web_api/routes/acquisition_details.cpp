#include "src/web_api/routes/acquisition_details.hpp"

#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/runtime/runtime.hpp"
#include "src/web_api/routes/acquisition.hpp"
#include "src/web_api/routes/acquisition_listing.hpp"
#include "src/web_api/docs/api_schemas.hpp"
#include "src/web_api/models.hpp"
#include "src/web_api/router.hpp"
#include "src/web_api/state.hpp"
#include "text/utf8.hpp"
#include "vumiacq/src/acquisition/acquisition.hpp"
#include "vumiacq/src/acquisition/chunk_table.hpp"
#include "vumiacq/src/acquisition/names.hpp"

namespace zederid_or::web_api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace store = vumiacq::acquisition;

const openapi::Operation kShowOperation{
    .tag = "acquisition",
    .operation_id = "show",
    .description = "Fetch acquisition details.\n\nGets a YAML-encoded string describing the acquisition.",
    .parameters = query_parameters<AcquisitionShowParams>(),
    .responses = {{200, "Successfully retrieved acquisition information", "AcquisitionDetails"},
                  {400, "No acquisition with the given name"}},
};

const openapi::Operation kShowAllOperation{
    .tag = "acquisition",
    .operation_id = "show_all",
    .description = "Fetch details for all acquisitions.",
    .parameters = query_parameters<AcquisitionShowAllParams>(),
    .responses = {{200, "Successfully retrieved acquisition information", "AllAcquisitionDetails"},
                  {400, "No acquisition with the given name"}},
};

const openapi::Operation kListOperation{
    .tag = "acquisition",
    .operation_id = "list",
    .description = "List all acquisitions.\n\nGets a list of all acquisitions existing in the root directory of the server.",
    .responses = {{200, "Successfully retrieved acquisition information", "AcquisitionList"}},
};

// The detail flags of a query (AcquisitionDetailFlags, models.hpp).
struct DetailFlags {
  bool path = false, metadata = false, len = false, chunk_count = false, total_size = false;

  static DetailFlags of(const AcquisitionDetailFlags& q) {
    auto on = [](const std::optional<std::uint64_t>& flag) { return flag.value_or(0) != 0; };
    return {on(q.path), on(q.metadata), on(q.len), on(q.chunk_count), on(q.total_size)};
  }
};

using Details = std::expected<AcquisitionDetails, ApiError>;

// How `len` is found: through the shared chunk table (one acquisition asked
// again and again), or by one walk over its chunks (a listing, which would
// only push the often-read ones out of the table).
enum class Counted { ThroughTable, ByWalk };

// The blocking job of one acquisition: the requested details in a fixed
// order; the first that cannot be read makes the whole answer Unknown.

Details build_acquisition_details(const store::Acquisition& acquisition, DetailFlags flags, Counted counted) {
  AcquisitionDetails details;
  if (flags.path) {
    auto text = acquisition.path().string();
    if (!vumi::text::is_valid_utf8(text)) return std::unexpected(ApiError::Unknown);
    details.path = std::move(text);
  }
  if (flags.metadata) {
    auto text = acquisition.metadata_str();
    if (!text) return std::unexpected(ApiError::Unknown);
    details.metadata = std::move(*text);
  }
  if (flags.len) {
    auto len = counted == Counted::ThroughTable ? store::SharedChunkTables::instance().len(acquisition.path())
                                                : acquisition.len();
    if (!len) return std::unexpected(ApiError::Unknown);
    details.len = *len;
  }
  if (flags.chunk_count) details.chunk_count = acquisition.chunk_count();
  if (flags.total_size) {
    auto size = acquisition.total_size();
    if (!size) return std::unexpected(ApiError::Unknown);
    details.total_size = *size;
  }
  return details;
}

// The details of one acquisition read through a name, or nullopt when it
// went (removed, moved, replaced) while they were read: what failed, or read
// as empty, then tells of the change of names, not of the acquisition. Two
// stats more than the details themselves.
using Read = std::expected<std::optional<AcquisitionDetails>, ApiError>;

Read read_details(const store::Acquisition& acquisition, DetailFlags flags, Counted counted) {
  const auto seen = store::directory_identity(acquisition.path());
  auto details = build_acquisition_details(acquisition, flags, counted);
  if (store::acquisition_gone(acquisition, seen)) return std::nullopt;
  if (!details) return std::unexpected(details.error());
  return std::move(*details);
}

asio::awaitable<Details> do_show(const ServerState& state, const AcquisitionShowParams& query) {
  if (!store::is_plain_name(query.name)) co_return std::unexpected(ApiError::NoSuchAcquisition);
  auto job = [root = state.root, name = query.name, flags = DetailFlags::of(query)]() -> Details {
    auto acquisition = store::open_root_entry(root, name, store::EntryUse::Read);
    if (!acquisition) return std::unexpected(ApiError::NoSuchAcquisition);
    auto details = read_details(*acquisition, flags, Counted::ThroughTable);
    if (!details) return std::unexpected(details.error());
    if (!*details) return std::unexpected(ApiError::NoSuchAcquisition);
    return std::move(**details);
  };
  co_return co_await spawn_blocking(*state.blocking, std::move(job));
}

// The names reading takes, as /acq/list shows them. An acquisition that goes
// while the listing reads it is left out, as if listed a moment later; one
// that stays is read whole, or the request fails.
asio::awaitable<std::expected<AllAcquisitionDetails, ApiError>> do_show_all(
    const ServerState& state, const AcquisitionShowAllParams& query) {
  auto list_job = [root = state.root]() -> std::optional<std::vector<store::Acquisition>> {
    auto entries = store::list_entries(root);
    if (!entries) return std::nullopt;
    return store::root_acquisitions(*entries);
  };
  auto found = co_await spawn_blocking(*state.blocking, std::move(list_job));
  if (!found) co_return std::unexpected(ApiError::Unknown);
  const std::vector<store::Acquisition>& listed = *found;

  const DetailFlags flags = DetailFlags::of(query);
  std::vector<std::string> names;
  names.reserve(listed.size());
  std::vector<std::function<Read()>> jobs;
  jobs.reserve(listed.size());
  for (const store::Acquisition& acquisition : listed) {
    auto name = acquisition.name();
    if (!name) co_return std::unexpected(ApiError::Unknown);
    names.push_back(std::move(*name));
    jobs.emplace_back([acquisition, flags] { return read_details(acquisition, flags, Counted::ByWalk); });
  }
  auto results = co_await spawn_blocking_all(*state.blocking, std::move(jobs));
  AllAcquisitionDetails all;
  all.reserve(listed.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i]) co_return std::unexpected(ApiError::Unknown);
    if (!*results[i]) co_return std::unexpected(results[i]->error());
    if (**results[i]) all.emplace_back(std::move(names[i]), std::move(***results[i]));
  }
  co_return all;
}

asio::awaitable<std::expected<AcquisitionList, ApiError>> do_list(const ServerState& state) {
  auto acquisitions = co_await list_acquisitions_async(state.root, *state.blocking);
  if (!acquisitions) co_return std::unexpected(acquisitions.error());
  AcquisitionList list;
  list.acquisitions.reserve(acquisitions->size());
  for (const store::Acquisition& acquisition : *acquisitions) {
    // Listed names are UTF-8 (the name rule); kept as a guard, as a name
    // that is not cannot travel as a JSON string.
    if (auto name = acquisition.name()) list.acquisitions.push_back(std::move(*name));
  }
  co_return list;
}

asio::awaitable<Response> show(const Request& request, ServerState state) {
  auto query = read_query<AcquisitionShowParams>(request);
  if (!query) co_return std::move(query).error();
  HandlerFrame frame(kAcquisitionTarget, kShowOperation,
                     {{"state", debug_text(state)}, {"query", debug_text(*query)}});
  auto result = co_await do_show(state, *query);
  co_return frame.finish(result);
}

asio::awaitable<Response> show_all(const Request& request, ServerState state) {
  auto query = read_query<AcquisitionShowAllParams>(request);
  if (!query) co_return std::move(query).error();
  HandlerFrame frame(kAcquisitionTarget, kShowAllOperation,
                     {{"state", debug_text(state)}, {"query", debug_text(*query)}});
  auto result = co_await do_show_all(state, *query);
  co_return frame.finish(result);
}

asio::awaitable<Response> list(const Request&, ServerState state) {
  HandlerFrame frame(kAcquisitionTarget, kListOperation, {{"state", debug_text(state)}});
  auto result = co_await do_list(state);
  co_return frame.finish(result);
}

}  // namespace

void register_acquisition_detail_routes(Router& router) {
  router.add(Method::Get, "/acq/show", show, kShowOperation, BodyPolicy::discarded());
  router.add(Method::Get, "/acq/show-all", show_all, kShowAllOperation, BodyPolicy::discarded());
  router.add(Method::Get, "/acq/list", list, kListOperation, BodyPolicy::discarded());
}

}  // namespace zederid_or::web_api
