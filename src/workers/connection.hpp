// The connection worker: the one owner of the live board link.
//
// Its command loop carries out one command at a time (connect UDP / serial /
// D2XX / D3XX, get the current link, disconnect, send bytes, stop), answering
// each through the request mechanism of request_reply.hpp. After every successful
// connect it starts exactly one reader for the new link, which forwards the
// board's bytes as chunks on the raw-data channel; replacing, dropping the
// link or stopping ends that reader. Letting a link go (disconnect,
// replacing connect, stop) drops it (BoardConnection::drop), which ends the
// board reads under way on it. A disconnect or a replacing connect goes on
// only once the old reader and those reads have let go of its socket or
// device (at most a second in all), and closes a UDP socket at once, so the
// same receiver address or device can be opened again right away. Its log
// lines, and the spans of the device constructors it awaits, lie in its
// "run_connection_task_controller" span.
#pragma once

#include "src/connection/board_connection.hpp"
#include "src/workers/request_reply.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zederid_or::workers {

using connection::BoardConnection;

struct ConnectionCommand {
  struct ConnectUdp {
    boost::asio::ip::udp::endpoint board;     // where commands go
    boost::asio::ip::udp::endpoint receiver;  // where the board's datagrams arrive
  };
  struct ConnectSerial {
    std::string port;
    std::uint32_t baud_rate = 0;
  };
  struct ConnectD2xx {
    std::string serial_number;
    std::uint32_t baud_rate = 0;
  };
  struct ConnectD3xx {
    std::string serial_number;
  };
  struct GetConnection {};
  struct Disconnect {};
  struct SendCommand {
    Bytes bytes;
  };
  struct Stop {};
  using Variant = std::variant<ConnectUdp, ConnectSerial, ConnectD2xx, ConnectD3xx, GetConnection,
                               Disconnect, SendCommand, Stop>;

  template <class T>
  ConnectionCommand(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  Variant value;
};

struct ConnectionResponse {
  enum class Kind { None, Connection };
  Kind kind = Kind::None;
  std::optional<BoardConnection> connection;  // Kind::Connection only

  static ConnectionResponse none() { return {}; }
  std::string debug_text() const;  // "None" / "Connection(Some(Udp(..)))"
};

enum class ConnectionWorkerError { NoConnection, ConnectionFailed, SendFailed };
std::string_view debug_text(ConnectionWorkerError error) noexcept;

using ConnectionReply = std::expected<ConnectionResponse, ConnectionWorkerError>;

// What a request operation gives: the worker's reply, or RequestFailed
// (kConnectionRequestFailed) when no reply came.
using ConnectionRequestResult = std::expected<ConnectionReply, RequestFailed>;

// The current link as the command loop publishes it (defined with the loop).
struct PublishedLink;

class ConnectionWorker {
 public:
  // Creates the worker's command and reply channels; `from_board_tx` is the
  // raw-data channel handed to every reader. Never fails.
  static ConnectionWorker create(Sender<Bytes> from_board_tx);

  // Runs the command loop in the calling coroutine until Stop (or until no
  // caller can reach it). Readers are spawned on the calling executor.
  boost::asio::awaitable<void> run() const;

  // The current link (a copy sharing the socket or device); nullopt inside
  // when no link is current or for any reply but a Connection one. While
  // the command loop runs it is read from what the loop publishes, on the
  // calling thread without a request: a new link is published before the
  // connect's reply. When none is published (no link, or a replacing
  // connect between dropping the old link and setting the new one), before
  // the loop starts and from Stop on it is a request to the loop, as the
  // other operations, so it waits for a connect under way.
  boost::asio::awaitable<std::expected<std::optional<BoardConnection>, RequestFailed>>
  get_connection() const;
  boost::asio::awaitable<ConnectionRequestResult> connect_udp(
      boost::asio::ip::udp::endpoint board, boost::asio::ip::udp::endpoint receiver) const;
  boost::asio::awaitable<ConnectionRequestResult> connect_serial(std::string port,
                                                                 std::uint32_t baud_rate) const;
  boost::asio::awaitable<ConnectionRequestResult> connect_d2xx(std::string serial_number,
                                                               std::uint32_t baud_rate) const;
  boost::asio::awaitable<ConnectionRequestResult> connect_d3xx(std::string serial_number) const;
  boost::asio::awaitable<ConnectionRequestResult> disconnect() const;
  boost::asio::awaitable<ConnectionRequestResult> send_command(Bytes bytes) const;
  // Sends Stop and waits for the reply (or the time limit; no wait once the
  // loop has ended); the outcome is discarded.
  boost::asio::awaitable<void> stop() const;

  // How long a request waits for the command loop's reply.
  void set_request_timeout(Clock::duration timeout) { response_handler_.timeout = timeout; }

 private:
  ConnectionWorker(WorkerChannels<ConnectionCommand, ConnectionReply> channels, Sender<Bytes> from_board_tx);

  boost::asio::awaitable<ConnectionRequestResult> request(ConnectionCommand command) const;

  Receiver<std::pair<ConnectionCommand, std::uint64_t>> command_rx_;
  ReplySender<ConnectionReply> response_tx_;
  Sender<Bytes> from_board_tx_;
  WorkerResponseHandler<ConnectionCommand, ConnectionReply> response_handler_;
  std::shared_ptr<PublishedLink> published_;
};

// The reader of one link: forwards the board's bytes as chunks on
// `from_board_tx` until `keep_alive` has no sender left (the disconnect
// request), the raw-data channel has no receiver, or the link fails.
// UDP: each datagram's first 16 bytes are a header and are dropped;
// datagrams of 16 bytes or fewer are dropped with an ERROR (at most one per
// second for empty ones, and for short ones) and the reader goes on.
// Serial / D2XX / D3XX: a loop on a thread of its own forwards whole reads
// (a D3XX read shorter than 2 bytes, or exactly 0xFA 0xCE, is dropped).
// The reading thread owns the link; `released` is dropped once that thread
// has ended and let go of it (the socket or device is then free unless
// someone else holds a copy). Cancelling the task does not end the thread.
boost::asio::awaitable<void> run_reader_impl(BoardConnection connection, Sender<Bytes> from_board_tx,
                                             Receiver<std::monostate> keep_alive,
                                             Sender<std::monostate> released = {});

// Size of the UDP header that the board puts before every datagram.
inline constexpr std::size_t kUdpHeaderLen = 16;

}  // namespace zederid_or::workers
