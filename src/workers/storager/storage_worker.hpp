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
//
// The output's name is also published beside the controller: GetOutput is
// answered from it without a request while the controller runs.
//
// Setting an output is the moment a recording is said to come: the warm
// reserves of the road's pools given at creation are made ready then, on
// the blocking pool (WarmReserve::want; the first time, the reply waits up
// to a second for the page faults of those reserves), and given back on
// that pool a few seconds after the output is cleared (by a set without a
// name or the deletion of the output), unless an output is set again
// meanwhile, which then finds them made; at once when the worker ends. A
// server that never sets an output never makes them.
//
// The names of the root are the store's (RootNames, root_names.hpp): a
// writer holds its acquisition's name from the moment it is chosen until the
// writer has ended, so the name is never moved or removed under it. The
// controller's file work (opening the output, renaming an acquisition away)
// runs on the blocking pool; the controller only awaits it.
#pragma once

#include "src/workers/storager/writer.hpp"
#include "src/workers/request_reply.hpp"

#include "vumiacq/src/acquisition/root_names.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zederid_or::workers::storager {

struct StorageCommand {
  // With a name: write into root/name from now on (RootNames::hold: the
  // name rule of names.hpp, a directory that is no link and opens as an
  // acquisition; else InvalidPath). Without: stop storing.
  struct SetOutput {
    std::optional<std::string> name;
  };
  struct GetOutput {};
  // For a name a writer holds (RootNames::remove answered Held): clears the
  // output when it is `name`, ends its writer, then RootNames::remove, as one
  // step against SetOutput, so no event reaches a removed acquisition and no
  // writer opens chunks in a new one of the same name. InvalidPath when the
  // name is gone or is no directory by then, DeleteFailed when the rename
  // fails. The files go later (RootNames::remove_leftovers, which the worker
  // posts on the blocking pool after its removal, whether or not the
  // requester still waits), or at once on a disk with no room for a removal
  // place.
  struct DeleteAcquisition {
    std::string name;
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

// InvalidPath: the named acquisition cannot be opened for writing (or, for
// DeleteAcquisition, is no longer there). DeleteFailed: the acquisition
// directory could not be taken out of the root.
enum class StorageError { InvalidPath, DeleteFailed };
std::string_view debug_text(StorageError error) noexcept;

using StorageReply = std::expected<StorageResponse, StorageError>;
// The worker's reply, or RequestFailed (kStorageRequestFailed) when none came.
using StorageRequestResult = std::expected<StorageReply, RequestFailed>;

// How long the road's reserves are kept once the output is cleared: a
// client that records short acquisitions one after the other (clear, create,
// set) finds them still made, and pays for their page faults once.
inline constexpr auto kReserveKeptAfterClear = std::chrono::seconds(5);

// The output as the controller and its writers see it (defined with the
// controller).
struct OutputState;

// What a writer has not stored yet: the events queued for it, those of the
// batch it is writing, and those written whose index entries wait.
struct Unstored {
  std::string acquisition;
  std::size_t events = 0;
};

class StorageWorker {
 public:
  // Creates the command and reply channels and the root's RootNames.
  // Events are discarded until an output is set. The file work runs on
  // `blocking` (the runtime's blocking pool, which must outlive the worker);
  // without one the worker makes a small pool of its own. Never fails.
  // `ready_at_output`: the warm reserves made ready when an output is set,
  // made and given back on the blocking pool.
  static StorageWorker create(std::filesystem::path root, Receiver<Bytes> events_rx, WriterOptions options = {},
                              boost::asio::thread_pool* blocking = nullptr,
                              std::vector<WarmReserve<Bytes>> ready_at_output = {});

  // The controller loop, in the calling coroutine, until Stop. First starts
  // RootNames::remove_leftovers on the blocking pool (what an interrupted or
  // failed removal left behind; its failures are logged under this worker's
  // target).
  boost::asio::awaitable<void> run() const;

  // The names of the root, shared by the routes that create, move and
  // remove acquisitions.
  const std::shared_ptr<vumiacq::acquisition::RootNames>& names() const noexcept { return names_; }
  boost::asio::thread_pool& blocking_pool() const noexcept { return *blocking_; }

  // Success, InvalidPath inside, or RequestFailed.
  boost::asio::awaitable<std::expected<std::expected<void, StorageError>, RequestFailed>> set_output(
      std::optional<std::string> name) const;
  // The output's name (nullopt when none is set). While the controller loop
  // runs it is read from the state the controller publishes, on the calling
  // thread without a request: every change is published before the reply of
  // the command that made it (and by a writer that ends by itself, as it
  // clears the output), so a caller that has seen a SetOutput's reply reads
  // the new name. Before the loop starts and from Stop on it is a request
  // to the controller, as the other operations.
  boost::asio::awaitable<std::expected<std::optional<std::string>, RequestFailed>> get_output() const;
  boost::asio::awaitable<std::expected<std::expected<void, StorageError>, RequestFailed>> delete_acquisition(
      std::string name) const;
  // The running writer's acquisition and the events it has not stored yet,
  // from any thread without a request; nullopt while no writer runs.
  std::optional<Unstored> unstored() const;

  // Sends Stop and waits for the reply (or the time limit; no wait once the
  // loop has ended); outcome discarded.
  boost::asio::awaitable<void> stop() const;

  // How long a request waits for the controller's reply.
  void set_request_timeout(Clock::duration timeout) { response_handler_.timeout = timeout; }

 private:
  StorageWorker(std::filesystem::path root, WorkerChannels<StorageCommand, StorageReply> channels,
                Receiver<Bytes> events_rx, WriterOptions options, boost::asio::thread_pool* blocking,
                std::vector<WarmReserve<Bytes>> ready_at_output);

  boost::asio::awaitable<StorageRequestResult> request(StorageCommand command) const;

  std::filesystem::path root_;
  Receiver<std::pair<StorageCommand, std::uint64_t>> command_rx_;
  ReplySender<StorageReply> response_tx_;
  Receiver<Bytes> events_rx_;
  WorkerResponseHandler<StorageCommand, StorageReply> response_handler_;
  WriterOptions options_;
  std::shared_ptr<vumiacq::acquisition::RootNames> names_;
  std::shared_ptr<OutputState> output_;
  std::shared_ptr<boost::asio::thread_pool> own_pool_;  // only when no pool was given
  boost::asio::thread_pool* blocking_;
  std::vector<WarmReserve<Bytes>> ready_at_output_;
};

}  // namespace zederid_or::workers::storager
