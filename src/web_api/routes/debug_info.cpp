#include "src/web_api/routes/debug_info.hpp"

#include <pthread.h>

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/runtime/notifier.hpp"
#include "src/runtime/runtime.hpp"
#include "src/web_api/models.hpp"
#include "src/web_api/router.hpp"
#include "src/web_api/routes/config.hpp"
#include "src/web_api/state.hpp"
#include "system/src/system_info.hpp"
#include "text/utf8.hpp"
#include "vumiacq/src/acquisition/acquisition.hpp"
#include "vumiacq/src/acquisition/names.hpp"

namespace zederid_or::web_api {

namespace store = vumiacq::acquisition;
namespace asio = boost::asio;

std::expected<std::uint64_t, store::AcquisitionError> acquisitions_disk_usage(const std::filesystem::path& root) {
  auto entries = store::list_entries(root);
  if (!entries) return std::unexpected(entries.error());
  std::uint64_t total = 0;
  // The acquisitions /acq/list shows, those reached through a link included.
  for (const store::Acquisition& acquisition : store::root_acquisitions(*entries)) {
    auto size = acquisition.total_size();
    if (size) {
      total += *size;
    } else if (store::is_resource_shortage(size.error().os_error())) {
      return std::unexpected(size.error());
    }
  }
  return total;
}

namespace {

const openapi::Operation kDebugInfoOperation{
    .tag = "config",
    .operation_id = "debug_info",
    .description = "Get debug information",
    .responses = {{200, "Successfully retrieved system info", "DebugInfo"}, {500, "Failed to retrieve system info"}},
};

// One report being built, and the requests waiting for it.
struct SharedReport {
  std::mutex mutex;
  bool done = false;
  std::optional<DebugInfo> info;  // when done: nullopt if it failed
  std::vector<std::shared_ptr<Notifier>> waiters;
};

// Reports being built, by server (its blocking pool) and root.
using ReportKey = std::pair<const asio::thread_pool*, std::filesystem::path>;
std::mutex g_building_mutex;
std::map<ReportKey, std::shared_ptr<SharedReport>> g_building;

// Held only for a look-up: a fork takes it along, so a forked child finds
// the table whole (the parent's reports in it are for the parent's pools).
[[maybe_unused]] const int g_building_across_forks = ::pthread_atfork(
    [] { g_building_mutex.lock(); }, [] { g_building_mutex.unlock(); }, [] { g_building_mutex.unlock(); });

// Joins the report being built for `key`, or starts one: true when the
// caller is to build it. `notifier` is woken when the report is done.
std::pair<std::shared_ptr<SharedReport>, bool> join_report(const ReportKey& key,
                                                           const std::shared_ptr<Notifier>& notifier) {
  std::lock_guard lock(g_building_mutex);
  auto& slot = g_building[key];
  const bool build = !slot;
  if (build) slot = std::make_shared<SharedReport>();
  std::lock_guard report_lock(slot->mutex);
  slot->waiters.push_back(notifier);
  return {slot, build};
}

// Ends the report and wakes its waiters; later requests start a new one.
// When the build never gets there, its task was destroyed with the runtime,
// and so were the waiters' tasks (they run on the same one): the destructor
// only takes the report out of the table, so that a later server finds
// none, and wakes nobody.
class Publication {
 public:
  Publication(ReportKey key, std::shared_ptr<SharedReport> report)
      : key_(std::move(key)), report_(std::move(report)) {}
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;
  ~Publication() { publish(std::nullopt, false); }

  void publish(std::optional<DebugInfo> info, bool wake = true) {
    if (!report_) return;
    {
      std::lock_guard lock(g_building_mutex);
      auto it = g_building.find(key_);
      if (it != g_building.end() && it->second == report_) g_building.erase(it);
    }
    std::vector<std::shared_ptr<Notifier>> waiters;
    {
      std::lock_guard lock(report_->mutex);
      report_->done = true;
      report_->info = std::move(info);
      waiters.swap(report_->waiters);
    }
    if (wake)
      for (const auto& w : waiters) w->notify();
    report_.reset();
  }

 private:
  ReportKey key_;
  std::shared_ptr<SharedReport> report_;
};

struct FirstHalf {
  std::uint64_t disk_usage = 0;
  vumi_system::CpuSample sample;
  std::chrono::steady_clock::time_point window_end;
};

asio::awaitable<void> build_report(ReportKey key, asio::thread_pool& pool, std::shared_ptr<SharedReport> report) {
  Publication publication(key, std::move(report));
  std::optional<DebugInfo> info;
  try {
    // The walk comes before the window, so the report's own file work does
    // not count in the CPU figures.
    auto first_job = [root = key.second]() -> std::optional<FirstHalf> {
      auto disk_usage = acquisitions_disk_usage(root);
      if (!disk_usage) return std::nullopt;
      FirstHalf half;
      half.disk_usage = *disk_usage;
      half.sample = vumi_system::take_cpu_sample();
      half.window_end = std::chrono::steady_clock::now() + vumi_system::kCpuSampleWindow;
      return half;
    };
    auto first = co_await spawn_blocking(pool, std::move(first_job));
    if (!first) {
      publication.publish(std::nullopt);
      co_return;
    }
    FirstHalf& half = *first;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer window(executor, half.window_end);
    co_await window.async_wait(asio::use_awaitable);
    auto second_job = [sample = std::move(half.sample)] {
      return vumi_system::to_json(vumi_system::collect_system_info(sample));
    };
    auto system = co_await spawn_blocking(pool, std::move(second_job));
    info.emplace();
    info->system = std::move(system);
    info->disk_usage = half.disk_usage;
    info->working_dir = vumi::text::make_valid_utf8(key.second.string());
  } catch (...) {
    info.reset();  // answered as a failure
  }
  publication.publish(std::move(info));
}

asio::awaitable<Response> debug_info(const Request&, ServerState state) {
  HandlerFrame frame(kConfigTarget, kDebugInfoOperation, {{"state", debug_text(state)}});
  auto notifier = co_await Notifier::here();
  ReportKey key{state.blocking, state.root};
  auto [report, build] = join_report(key, notifier);
  if (build) {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, build_report(std::move(key), *state.blocking, report), asio::detached);
  }
  std::optional<DebugInfo> info;
  for (;;) {
    {
      std::lock_guard lock(report->mutex);
      if (report->done) {
        info = report->info;
        break;
      }
    }
    co_await notifier->wait();
  }
  if (info) co_return json_response(to_json(*info));
  co_return frame.fail(ApiError::Unknown);
}

}  // namespace

void register_debug_info_route(Router& router) {
  router.add(Method::Get, "/server/debug-info", debug_info, kDebugInfoOperation, BodyPolicy::discarded());
}

}  // namespace zederid_or::web_api
