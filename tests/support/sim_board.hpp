// A simulated readout board on loopback UDP, for tests and benchmarks.
//
// Every datagram it sends starts with a 16-byte header. It answers each
// command it receives: a command of at least 4 bytes led by 0xAD gets an
// answer led by 0xAD that carries the command's id (bytes 2-3) in its bytes
// 4-5; any other command gets an answer without id (led by 0xAC). Answers
// can be delayed, held back and sent in reverse order, dropped, or sent
// without id. It streams events (make_event) each followed by the event stop
// word, cut into datagrams, at a chosen rate, to the address that sent the
// last command or to a fixed target.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "tests/support/sim_board_models.hpp"

namespace vumi::testing {

using Bytes = std::vector<std::uint8_t>;

// The name of the board's own threads (as /proc/self/task/*/comm shows it).
inline constexpr char kSimBoardThreadName[] = "sim-board";

struct SimBoardOptions {
  std::string bind_address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port

  // Answers.
  std::chrono::milliseconds answer_delay{0};
  std::size_t reorder = 0;     // >= 2: hold that many answers, send them last first
  std::size_t drop_every = 0;  // n >= 1: drop the n-th, 2n-th, ... answer
  bool answer_without_id = false;
  Bytes answer_stop_word;  // appended to every answer

  // Events.
  Bytes event_stop_word{0xFA, 0xFB};
  std::size_t event_size = 1024;              // bytes before the stop word
  std::size_t datagram_payload = 1484;        // stream bytes per datagram
  double event_rate = 0;                      // events per second; 0: as fast as possible
  std::uint64_t event_count = 0;              // events per stream
  std::optional<std::uint8_t> stream_opcode = 0x5A;  // byte 1 of a 0xAD command that starts a stream
  std::optional<std::string> target;          // "ip:port"; default: the last command's sender
  // Streams go out through segmentation offload where the kernel offers it
  // (a receiver sees the same datagrams, unless it asks for coalesced ones):
  // far fewer sends, but a receiver that takes them one by one gets them in
  // bursts of up to 64.
  bool offload = false;
  // Empty model: numbered filler events of event_size bytes. A model of
  // sim_board_models.hpp: its events, and event_size follows from the shape.
  ModelEventShape event_model;
};

class SimBoard {
 public:
  explicit SimBoard(SimBoardOptions options = {});
  ~SimBoard();
  SimBoard(const SimBoard&) = delete;
  SimBoard& operator=(const SimBoard&) = delete;

  std::uint16_t port() const noexcept { return port_; }

  // The answer the board gives to `command` (before the answer stop word).
  static Bytes answer_for(const Bytes& command, bool without_id);
  // Event number `index`: a filler of event_size bytes that never contains
  // the first byte of either stop word, or an event of the chosen model.
  static Bytes make_event(std::uint64_t index, const SimBoardOptions& options);

  // Commands received so far, as received.
  std::vector<Bytes> commands() const;
  // When each of commands() reached the socket: the kernel's receive time
  // (CLOCK_REALTIME, ns), which the board's own lateness does not shift.
  std::vector<std::int64_t> arrivals() const;
  // Waits until at least `n` commands arrived; false at the deadline.
  bool wait_for_commands(std::size_t n, std::chrono::milliseconds limit) const;

  // Starts streaming `options.event_count` events (or `count`) now.
  void start_stream(std::optional<std::uint64_t> count = std::nullopt);
  // Waits until the current stream has ended; false at the deadline.
  bool wait_stream_done(std::chrono::milliseconds limit) const;
  std::uint64_t events_sent() const noexcept { return events_sent_.load(); }
  std::uint64_t streams_completed() const noexcept { return streams_completed_.load(); }

  // Sends `datagram` exactly as given (no header) to the peer.
  bool send_datagram(const Bytes& datagram);
  // Sends `payload` behind a header to the peer.
  bool send_payload(const Bytes& payload);

  // Last address a command came from (or the fixed target).
  bool has_peer() const;

 private:
  void receive_loop();
  void stream_loop(std::uint64_t count);
  void send_answer(const Bytes& answer);
  bool send_to_peer(const std::uint8_t* data, std::size_t size);
  // Sends `count` messages (their names are set here) in as few calls as
  // the socket takes; a datagram that fails is lost, as a single send would
  // lose it. A message of several datagrams (segmentation offload) that is
  // refused goes datagram by datagram, and offload_ is turned off.
  void send_batch_to_peer(mmsghdr* messages, std::size_t count);
  void header_into(std::uint8_t* header, std::uint32_t sequence);

  SimBoardOptions options_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> events_sent_{0};
  std::atomic<std::uint64_t> streams_completed_{0};
  std::atomic<std::uint32_t> sequence_{0};
  bool offload_ = true;  // the kernel has taken offloaded sends so far (the stream's thread only)

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Bytes> commands_;
  std::vector<std::int64_t> arrivals_;
  std::optional<sockaddr_storage> peer_;
  socklen_t peer_len_ = 0;
  bool streaming_ = false;

  std::thread receiver_;
  std::thread streamer_;
};

}  // namespace vumi::testing
