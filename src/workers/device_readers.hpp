// The readers of the device links (serial, D2XX, D3XX): each a loop on a
// thread of its own that forwards whole reads on the raw-data channel until
// the link's keep-alive has no sender left or the channel no receiver.
//
// No loop spins a core: the serial loop waits for readability (poll)
// without the port lock and backs off while the line is hung up. The D2XX
// and D3XX loops take only what the device reports received, so they hold
// the device lock for a moment whatever read time-out the client set; a
// round that finds nothing waits, without the lock, for the device's read
// time-out kept within [kIdleRound, kLongestIdleRound], or until the
// disconnect request. So every other device operation gets the device at
// once, and a disconnected loop lets go of its device within
// kLongestIdleRound.
#pragma once

#include "src/connection/board_connection.hpp"
#include "src/workers/channel.hpp"
#include "src/workers/request_reply.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <variant>

namespace zederid_or::workers {

inline constexpr std::size_t kDeviceReadBufferLen = 16384;

// Longest wait for serial readability before the stop test runs again.
inline constexpr auto kSerialPollLimit = std::chrono::milliseconds(50);
// Pause after a read that found the serial line hung up (unplugged, pty
// master closed).
inline constexpr auto kSerialHangupBackoff = std::chrono::milliseconds(200);
// Shortest and longest round of a D2XX / D3XX loop that found nothing.
inline constexpr auto kIdleRound = std::chrono::milliseconds(5);
inline constexpr auto kLongestIdleRound = std::chrono::milliseconds(50);

void serial_reader_loop(connection::SerialConnection dev, std::vector<std::uint8_t> buffer,
                        Sender<Bytes> from_board_tx, Receiver<std::monostate> keep_alive);
void d2xx_reader_loop(connection::D2xxConnection dev, std::vector<std::uint8_t> buffer,
                      Sender<Bytes> from_board_tx, Receiver<std::monostate> keep_alive);
void d3xx_reader_loop(connection::D3xxConnection dev, std::vector<std::uint8_t> buffer,
                      Sender<Bytes> from_board_tx, Receiver<std::monostate> keep_alive);

// Starts the loop of a device link on a thread of its own and waits for it
// to end. Cancelling the wait ends only the waiting task; the loop ends at
// its next stop test, keeping its copy of the device until then (the task
// keeps none). `released` is dropped once the loop has ended and let go of
// the device.
boost::asio::awaitable<void> run_device_reader(connection::BoardConnection connection,
                                               Sender<Bytes> from_board_tx,
                                               Receiver<std::monostate> keep_alive,
                                               Sender<std::monostate> released = {});

}  // namespace zederid_or::workers
