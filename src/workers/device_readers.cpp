/*
 * Reader loops for serial, D2XX and D3XX links, each run on a detached thread of its own that owns
 * the device and forwards whole reads as chunks on the raw-data channel. run_device_reader picks
 * the loop by the link's kind, and run_loop_on_thread starts the thread, then waits until the loop
 * has returned and dropped its finished sender. The released sender is dropped right after, when
 * the thread no longer holds the device. Each loop ends once the raw-data channel has no receiver
 * or the keep-alive has no sender left.
 */
#include "src/workers/device_readers.hpp"

#include "logging/src/log.hpp"

#include <algorithm>
#include <string_view>
#include <thread>

namespace zederid_or::workers {

namespace {

constexpr std::string_view kTarget = "zederid_or::workers::connection";

// The buffer is overwritten by the next read, so each chunk is a fresh copy of its first n bytes.
// Callers end their loop on a false result.
bool forward(const Sender<Bytes>& tx, const std::vector<std::uint8_t>& buffer, std::size_t n) {
  return tx.send(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)));
}

// Shared stop test: either a gone consumer or the disconnect request ends a loop.
bool stop_requested(const Sender<Bytes>& tx, const Receiver<std::monostate>& keep_alive) {
  return tx.receivers_gone() || keep_alive.senders_gone();
}

// Waits out a round of a D2XX / D3XX loop that found nothing, without the
// device lock; the disconnect request ends the wait at once.
void wait_idle_round(Clock::time_point started, std::chrono::milliseconds read_timeout,
                     const Receiver<std::monostate>& keep_alive) {
  // The round is the device's read timeout, bounded below by kIdleRound and above by
  // kLongestIdleRound. Only what is left of it since `started` is waited, so a read that itself
  // used up the round is followed by no wait.
  const Clock::duration round = std::clamp<Clock::duration>(read_timeout, kIdleRound, kLongestIdleRound);
  const auto left = started + round - Clock::now();
  if (left > Clock::duration::zero()) (void)keep_alive.recv_blocking_for(left);
}

}  // namespace

void serial_reader_loop(connection::SerialConnection dev, std::vector<std::uint8_t> buffer,
                        Sender<Bytes> from_board_tx, Receiver<std::monostate> keep_alive) {
  using Readiness = connection::SerialConnection::Readiness;
  for (;;) {
    // Bounding the wait by kSerialPollLimit makes the stop test below run at least that often on a
    // silent line.
    const auto readiness = dev.wait_readable(kSerialPollLimit);
    if (readiness != Readiness::Idle) {
      // Readable and HungUp both read; a failed or empty read forwards nothing.
      auto n = dev.read(buffer);
      if (n && *n > 0) {
        if (!forward(from_board_tx, buffer, *n)) {
          vlog::debug(kTarget, "Output channel dropped; aborting...");
          return;
        }
      } else if (readiness == Readiness::HungUp ||
                 (!n && n.error() == connection::ConnectionError::Disconnected)) {
        // The line is gone until the port is reconnected: poll would
        // report it at once, so wait before looking again.
        std::this_thread::sleep_for(kSerialHangupBackoff);
      }
    }
    // Tested after every round, idle ones included, so a disconnect is seen within about one poll
    // limit, or one hang-up backoff.
    if (stop_requested(from_board_tx, keep_alive)) {
      vlog::debug(kTarget, "Output channel dropped; aborting...");
      return;
    }
  }
}

void d2xx_reader_loop(connection::D2xxConnection dev, std::vector<std::uint8_t> buffer,
                      Sender<Bytes> from_board_tx, Receiver<std::monostate> keep_alive) {
  for (;;) {
    // Taken before the read so the idle wait counts the read's own time.
    const auto started = Clock::now();
    auto n = dev.read_queued(buffer);
    const bool got = n && *n > 0;
    if (got && !forward(from_board_tx, buffer, *n)) {
      vlog::debug(kTarget, "Output channel dropped; aborting...");
      return;
    }
    // Tested after forwarding, so the last chunk read still goes out before the loop ends.
    if (stop_requested(from_board_tx, keep_alive)) {
      vlog::debug(kTarget, "Received disconnect request; aborting...");
      return;
    }
    // Only an empty round waits; a round that found data reads again at once.
    if (!got) wait_idle_round(started, dev.read_timeout(), keep_alive);
  }
}

void d3xx_reader_loop(connection::D3xxConnection dev, std::vector<std::uint8_t> buffer,
                      Sender<Bytes> from_board_tx, Receiver<std::monostate> keep_alive) {
  for (;;) {
    // D3XX tests for a stop before each read rather than after.
    if (stop_requested(from_board_tx, keep_alive)) {
      vlog::debug(kTarget, "Received disconnect request; aborting...");
      return;
    }
    const auto started = Clock::now();
    auto n = dev.read_queued(buffer);
    if (!n || *n == 0) {
      wait_idle_round(started, dev.read_timeout(), keep_alive);
      continue;
    }
    // Fewer than 2 bytes, or exactly the device's idle word FA CE, carry
    // no board data; a device that sends nothing else is not read in a spin.
    if (*n < 2 || (*n == 2 && buffer[0] == 0xFA && buffer[1] == 0xCE)) {
      // A short round here, not the device timeout. For example, a 2-byte read FA CE is dropped,
      // while a 3-byte read starting FA CE is forwarded.
      wait_idle_round(started, kIdleRound, keep_alive);
      continue;
    }
    if (!forward(from_board_tx, buffer, *n)) {
      vlog::debug(kTarget, "Output channel dropped; aborting...");
      return;
    }
  }
}

namespace {

// `loop` is one of the three loop functions, captured by value; `dev` moves into the thread.
template <class Loop, class Dev>
boost::asio::awaitable<void> run_loop_on_thread(Loop loop, Dev dev, Sender<Bytes> from_board_tx,
                                                Receiver<std::monostate> keep_alive,
                                                Sender<std::monostate> released) {
  auto [finished_tx, finished_rx] = channel<std::monostate>();
  std::thread([loop, dev = std::move(dev), tx = std::move(from_board_tx), ka = std::move(keep_alive),
               finished = std::move(finished_tx), released = std::move(released)]() mutable {
    // The loop owns the device: its copy is gone when the loop returns.
    loop(std::move(dev), std::vector<std::uint8_t>(kDeviceReadBufferLen, 0), std::move(tx),
         std::move(ka));
    // The device was moved into the loop's parameter and is gone when it returns, so by these
    // drops the thread holds no device.
    finished.reset();
    released.reset();
  }).detach();
  // Nothing is ever sent on this channel; the wait ends when the thread drops its sender.
  co_await finished_rx.recv();
}

}  // namespace

// A UDP link matches no branch and returns at once; run_reader_impl sends UDP to its own reader.
boost::asio::awaitable<void> run_device_reader(connection::BoardConnection connection,
                                               Sender<Bytes> from_board_tx,
                                               Receiver<std::monostate> keep_alive,
                                               Sender<std::monostate> released) {
  using connection::BoardConnection;
  // The device moves to the loop's thread: this task keeps no copy of it.
  if (auto* s = std::get_if<BoardConnection::Serial>(&connection.value)) {
    co_await run_loop_on_thread(serial_reader_loop, std::move(s->connection), std::move(from_board_tx),
                                std::move(keep_alive), std::move(released));
  } else if (auto* d = std::get_if<BoardConnection::D2xx>(&connection.value)) {
    co_await run_loop_on_thread(d2xx_reader_loop, std::move(d->connection), std::move(from_board_tx),
                                std::move(keep_alive), std::move(released));
  } else if (auto* d3 = std::get_if<BoardConnection::D3xx>(&connection.value)) {
    co_await run_loop_on_thread(d3xx_reader_loop, std::move(d3->connection), std::move(from_board_tx),
                                std::move(keep_alive), std::move(released));
  }
}

}  // namespace zederid_or::workers
