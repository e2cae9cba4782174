// The worker set: the connection, package, storage and answer workers, the
// three data channels between them, and their common start and stop.
//
//   readers --raw data--> package worker --events--> storage worker
//                                        --answers--> answer store
//
// The packaging task files the answer packages straight into the answer
// worker's store, which wakes the waiting exchanges (read_answers) at once.
// The answers channel to the answer worker is kept open by the package
// worker all the same: the answer worker lives, idle, until it closes.
//
// All three data channels are unbounded byte-vector channels
// (channel.hpp). The raw-data and events channels start in discarding
// mode: nothing is kept while nobody wants it. The package worker switches
// the raw-data channel's discarding off when it starts packaging (its Start)
// and the storage worker switches the events channel's off while an output
// acquisition is set (and on again when it is cleared), through
// `set_discarding` on their channel ends. Setting an output is also when
// the reader's raw chunks and the packager's event buffers are made ready up
// to their warm reserves (WarmReserve, given to the storage worker, made and
// given back on the blocking pool): a server holds them only while an output
// is set, and for a few seconds after it is cleared.
//
// The package and storage workers are in src/workers/packager and
// src/workers/storager.
#pragma once

#include "src/workers/answers.hpp"
#include "src/workers/connection.hpp"
#include "src/workers/request_reply.hpp"

#include "src/workers/packager/package_worker.hpp"
#include "src/workers/storager/storage_worker.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace zederid_or::workers {

// The error of an operation that goes through a worker.
struct WorkerError {
  using Variant = std::variant<ConnectionWorkerError, packager::PackagerError,
                               storager::StorageError, AnswerError, RequestFailed>;
  Variant value;

  // "Connection(SendFailed)", "Answer(ReceiveTimeout)", ...; a request
  // without a reply shows its text: "Request(connection worker request
  // failed; the channels were dropped)".
  std::string debug_text() const;
};

class Workers {
 public:
  // Builds the set and its channels; nothing runs until `run`. The storage
  // worker does its file work on `blocking` (StorageWorker::create). Never
  // fails.
  static Workers create(std::filesystem::path root, boost::asio::thread_pool* blocking = nullptr);

  // Logs "Starting workers" and runs the connection, package and storage
  // workers' loops and the answer worker together in the calling coroutine
  // until the three command-driven ones have ended (after `stop`).
  boost::asio::awaitable<void> run() const;

  // Sends Stop to the connection, package and storage workers, each once
  // the one before has replied, and so stores every event they have
  // received (each wait at most the request time limit; a worker whose loop
  // has already ended counts as stopped at once); never fails. The answer
  // worker ends when its channel closes.
  boost::asio::awaitable<void> stop() const;

  // Sends the commands to the board one after the other through the
  // connection worker; the first error reply (or a request without reply)
  // ends it. An empty list contacts no worker.
  boost::asio::awaitable<std::expected<void, WorkerError>> write_commands(
      std::vector<Bytes> commands) const;

  // Sets the request time limit of the three command-driven workers (5 s by
  // default); for tests.
  void set_request_timeout(Clock::duration timeout);

  ConnectionWorker connection;
  packager::PackageWorker package;
  storager::StorageWorker storage;
  AnswerWorker answer;
};

}  // namespace zederid_or::workers
