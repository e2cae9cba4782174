// The storage worker: writes every event from the package worker into the
// chunk files of the current output acquisition.
//
// The controller takes SetOutput / GetOutput / DeleteAcquisition / Stop one
// at a time. For each output that is set, a writer thread appends the events
// to the acquisition's chunks, continuing after its last existing chunk.
// A switch ends the previous writer (its open chunk finalised) before the
// next one starts, so two writers never share an acquisition. While no
// output is set the events are discarded as they arrive. A writer that ends
// by itself (failed finalising, closed channel) clears the output.
#pragma once

#include "src/workers/storager/writer.hpp"
#include "src/workers/request_reply.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zederid_or::workers::storager {

struct StorageCommand {
  // With a name: write into root/name from now on (the name must pass
  // child_of of names.hpp, else InvalidPath). Without: stop storing.
  struct SetOutput {
    std::optional<std::string> name;
  };
  struct GetOutput {};
  // Clears the output when `path` is the output acquisition (the writer has
  // ended when this returns) and removes the directory `path` with all it
  // holds, as one step: no event reaches a half-deleted acquisition.
  // `path` must already be resolved and checked by the caller
  // (removable_child of names.hpp); one that is not strictly_inside the root
  // is refused with InvalidPath.
  struct DeleteAcquisition {
    std::filesystem::path path;
  };
  struct Stop {};
  std::variant<SetOutput, GetOutput, DeleteAcquisition, Stop> value;
};

struct StorageResponse {
  struct OutputName {
    std::optional<std::string> name;
  };
  struct None {};
  std::variant<OutputName, None> value;
};
// "OutputName(Some(\"x\"))", "OutputName(None)" or "None".
std::string debug_text(const StorageResponse& response);

// InvalidPath: the named acquisition cannot be opened for writing.
// DeleteFailed: the acquisition directory could not be removed.
enum class StorageError { InvalidPath, DeleteFailed };
std::string_view debug_text(StorageError error) noexcept;

using StorageReply = std::expected<StorageResponse, StorageError>;
// The worker's reply, or RequestFailed (kStorageRequestFailed) when none came.
using StorageRequestResult = std::expected<StorageReply, RequestFailed>;

class StorageWorker {
 public:
  // Creates the command and reply channels. Events are discarded until an
  // output is set. Never fails.
  static StorageWorker create(std::filesystem::path root, Receiver<Bytes> events_rx,
                              WriterOptions options = {});

  // The controller loop, in the calling coroutine, until Stop.
  boost::asio::awaitable<void> run() const;

  // Success, InvalidPath inside, or RequestFailed.
  boost::asio::awaitable<std::expected<std::expected<void, StorageError>, RequestFailed>> set_output(
      std::optional<std::string> name) const;
  // The output's name (nullopt when none is set).
  boost::asio::awaitable<std::expected<std::optional<std::string>, RequestFailed>> get_output() const;
  boost::asio::awaitable<std::expected<std::expected<void, StorageError>, RequestFailed>> delete_acquisition(
      std::filesystem::path path) const;
  // Sends Stop and waits for the reply (or the time limit; no wait once the
  // loop has ended); outcome discarded.
  boost::asio::awaitable<void> stop() const;

  // How long a request waits for the controller's reply.
  void set_request_timeout(Clock::duration timeout) { response_handler_.timeout = timeout; }

 private:
  StorageWorker(std::filesystem::path root, WorkerChannels<StorageCommand, StorageReply> channels,
                Receiver<Bytes> events_rx, WriterOptions options);

  boost::asio::awaitable<StorageRequestResult> request(StorageCommand command) const;

  std::filesystem::path root_;
  Receiver<std::pair<StorageCommand, std::uint64_t>> command_rx_;
  ReplySender<StorageReply> response_tx_;
  Receiver<Bytes> events_rx_;
  WorkerResponseHandler<StorageCommand, StorageReply> response_handler_;
  WriterOptions options_;
};

}  // namespace zederid_or::workers::storager
