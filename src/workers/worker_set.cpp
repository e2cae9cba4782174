#include "src/workers/worker_set.hpp"

#include "logging/src/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

namespace zederid_or::workers {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "zederid_or::workers";
constexpr std::size_t kAnswerCapacity = 128;
}  // namespace

std::string WorkerError::debug_text() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ConnectionWorkerError>)
          return fmt::format("Connection({})", workers::debug_text(e));
        else if constexpr (std::is_same_v<T, AnswerError>)
          return fmt::format("Answer({})", workers::debug_text(e));
        else if constexpr (std::is_same_v<T, RequestFailed>)
          return fmt::format("Request({})", e.what);
        else if constexpr (std::is_same_v<T, packager::PackagerError>)
          return fmt::format("Package({})", packager::debug_text(e));
        else
          return fmt::format("Storage({})", storager::debug_text(e));
      },
      value);
}

Workers Workers::create(std::filesystem::path root, boost::asio::thread_pool* blocking) {
  auto [from_board_tx, data_rx] = channel<Bytes>();
  auto [events_tx, events_rx] = channel<Bytes>();
  auto [answers_tx, answers_rx] = channel<Bytes>();
  // Nobody wants raw data before a packager configuration, nor events
  // before an output acquisition: drop them as they come.
  from_board_tx.set_discarding(true);
  events_tx.set_discarding(true);

  auto connection = ConnectionWorker::create(from_board_tx);
  auto answer = AnswerWorker::create(std::move(answers_rx), Answers::create(kAnswerCapacity));
  // The packaging task files the answers into the store itself and wakes
  // their waiters: no hop through the answer worker's task. The channel stays
  // open as long as the package worker, as the answer worker's life is bound
  // to it.
  packager::AnswerFiler file_answers = [answers = answer.answers(),
                                        keep_open = std::move(answers_tx)](std::vector<Bytes>& packages) {
    answers.store_answers(packages);
  };
  auto package = packager::PackageWorker::create(data_rx, events_tx, std::move(file_answers));
  // Setting an output makes the reader's and the packager's pools ready.
  auto storage = storager::StorageWorker::create(std::move(root), events_rx, {}, blocking,
                                                 {WarmReserve<Bytes>(from_board_tx), WarmReserve<Bytes>(events_tx)});
  return Workers{std::move(connection), std::move(package), std::move(storage), std::move(answer)};
}

namespace {

asio::awaitable<void> run_all(ConnectionWorker connection, packager::PackageWorker package,
                              storager::StorageWorker storage, AnswerWorker answer) {
  using namespace asio::experimental::awaitable_operators;
  vlog::Span span({}, kTarget, "run");
  vlog::emit(vlog::Level::Info, kTarget, span, "Starting workers");
  co_await answer.run();
  co_await (connection.run() && package.run() && storage.run());
}

// Along the road, each once the one before has replied: the link's reader
// first, so nothing more comes in, then the packager, which passes on what it
// has received, then the storage worker, which writes what it has received.
// Each step is bounded by its request's time limit.
asio::awaitable<void> stop_all(ConnectionWorker connection, packager::PackageWorker package,
                               storager::StorageWorker storage) {
  co_await connection.stop();
  co_await package.stop();
  co_await storage.stop();
}

asio::awaitable<std::expected<void, WorkerError>> write_all_commands(ConnectionWorker connection,
                                                                     std::vector<Bytes> commands) {
  for (auto& command : commands) {
    auto r = co_await connection.send_command(std::move(command));
    if (!r) co_return std::unexpected(WorkerError{r.error()});
    if (!*r) co_return std::unexpected(WorkerError{r->error()});
  }
  co_return std::expected<void, WorkerError>{};
}

}  // namespace

asio::awaitable<void> Workers::run() const {
  return run_all(connection, package, storage, answer);
}

asio::awaitable<void> Workers::stop() const {
  return stop_all(connection, package, storage);
}

asio::awaitable<std::expected<void, WorkerError>> Workers::write_commands(
    std::vector<Bytes> commands) const {
  return write_all_commands(connection, std::move(commands));
}

void Workers::set_request_timeout(Clock::duration timeout) {
  connection.set_request_timeout(timeout);
  package.set_request_timeout(timeout);
  storage.set_request_timeout(timeout);
}

}  // namespace zederid_or::workers
