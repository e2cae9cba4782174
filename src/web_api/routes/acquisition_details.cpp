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

asio::awaitable<Details> do_show(const ServerState& state, const AcquisitionShowParams& query) {
  if (!store::is_plain_name(query.name)) co_return std::unexpected(ApiError::NoSuchAcquisition);
  auto job = [root = state.root, name = query.name, flags = DetailFlags::of(query)]() -> Details {
    auto acquisition = store::open_root_entry(root, name);
    if (!acquisition) return std::unexpected(ApiError::NoSuchAcquisition);
    return build_acquisition_details(*acquisition, flags, Counted::ThroughTable);
  };
  co_return co_await spawn_blocking(*state.blocking, std::move(job));
}

// Listing (the names the other routes take, as /acq/list shows them), then
// every acquisition opened again in order: one that no longer opens fails the
// request rather than vanish from a map said to be whole.
std::expected<std::vector<store::Acquisition>, ApiError> show_all_list_task(const fs::path& root) {
  std::vector<store::Acquisition> out;
  for (const store::Acquisition& listed : store::root_acquisitions(store::list_entries(root))) {
    auto reopened = store::open_root_entry(root, listed.path().filename().native());
    if (!reopened) return std::unexpected(ApiError::Unknown);
    out.push_back(std::move(*reopened));
  }
  return out;
}

asio::awaitable<std::expected<AllAcquisitionDetails, ApiError>> do_show_all(
    const ServerState& state, const AcquisitionShowAllParams& query) {
  auto list_job = [root = state.root] { return show_all_list_task(root); };
  auto listed = co_await spawn_blocking(*state.blocking, std::move(list_job));
  if (!listed) co_return std::unexpected(listed.error());

  const DetailFlags flags = DetailFlags::of(query);
  AllAcquisitionDetails all;
  all.reserve(listed->size());
  std::vector<std::function<Details()>> jobs;
  jobs.reserve(listed->size());
  for (const store::Acquisition& acquisition : *listed) {
    auto name = acquisition.name();
    if (!name) co_return std::unexpected(ApiError::Unknown);
    all.emplace_back(std::move(*name), AcquisitionDetails{});
    jobs.emplace_back([acquisition, flags] { return build_acquisition_details(acquisition, flags, Counted::ByWalk); });
  }
  auto results = co_await spawn_blocking_all(*state.blocking, std::move(jobs));
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i]) co_return std::unexpected(ApiError::Unknown);
    if (!*results[i]) co_return std::unexpected(results[i]->error());
    all[i].second = std::move(**results[i]);
  }
  co_return all;
}

asio::awaitable<AcquisitionList> do_list(const ServerState& state) {
  auto acquisitions = co_await list_acquisitions_async(state.root, *state.blocking);
  AcquisitionList list;
  list.acquisitions.reserve(acquisitions.size());
  for (const store::Acquisition& acquisition : acquisitions) {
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
  co_return frame.finish(std::expected<AcquisitionList, ApiError>(std::move(result)));
}

}  // namespace

void register_acquisition_detail_routes(Router& router) {
  router.add(Method::Get, "/acq/show", show, kShowOperation, BodyPolicy::discarded());
  router.add(Method::Get, "/acq/show-all", show_all, kShowAllOperation, BodyPolicy::discarded());
  router.add(Method::Get, "/acq/list", list, kListOperation, BodyPolicy::discarded());
}

}  // namespace zederid_or::web_api
