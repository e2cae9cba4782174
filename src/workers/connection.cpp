#include "src/workers/connection.hpp"

#include "logging/src/log.hpp"
#include "src/connection/udp.hpp"
#include "src/network/socket_address.hpp"
#include "text/byte_list.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <sys/socket.h>

#include <mutex>

namespace zederid_or::workers {

namespace asio = boost::asio;
using asio::ip::udp;

// `serving` is set while the loop runs (cleared when Stop comes).
struct PublishedLink {
  std::mutex mutex;
  std::optional<BoardConnection> link;
  bool serving = false;
};

namespace {

constexpr std::string_view kTarget = "zederid_or::workers::connection";

// Large enough to ride out a burst while the reader is descheduled (at
// 1 GB/s the reader may fall behind by tens of milliseconds while the road
// warms up or the host is busy). A process allowed to (CAP_NET_ADMIN) sets
// it past the kernel's limit for unprivileged sockets; otherwise the kernel
// caps it at that limit.
constexpr int kUdpReceiveBuffer = 32 * 1024 * 1024;

void set_receive_buffer(udp::socket& socket) {
  int size = kUdpReceiveBuffer;
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0) return;
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(kUdpReceiveBuffer), ignored);
}

// How long a disconnect or a replacing connect waits for the old reader to
// let go of its socket or device. Readers do within kUdpPollLimit or
// kLongestIdleRound; only a device library without a queue query makes a
// reader wait out its whole read time-out.
constexpr auto kReaderReleaseLimit = std::chrono::seconds(1);

// The reader task of the current link.
struct ReaderHandle {
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<asio::cancellation_signal> signal;
  // Set on the strand when the task has ended; emitting after that would
  // reach the spawned task's cancellation handler, which is gone by then.
  std::shared_ptr<bool> ended;
  // Closed once the reader's thread has ended and let go of the link.
  Receiver<std::monostate> released;

  // Cancels the task on its own strand (cancellation must not race the
  // task's own steps).
  void cancel() const {
    asio::post(strand, [s = signal, e = ended] {
      if (!*e) s->emit(asio::cancellation_type::terminal);
    });
  }
};

struct LoopState {
  std::optional<BoardConnection> link;
  std::optional<Sender<std::monostate>> keep_alive;
  std::optional<ReaderHandle> reader;
  std::shared_ptr<PublishedLink> published;

  // Makes `link` the one get_connection reads, and whether the loop answers.
  void publish(bool serving = true) {
    std::lock_guard lock(published->mutex);
    published->link = link;
    published->serving = serving;
  }

  // Drops the link and waits (up to kReaderReleaseLimit) until its reader
  // and the board reads under way on it have let go of it, so that its
  // device or receiver address can be opened again as soon as this returns.
  // A UDP socket is closed at once: copies held elsewhere must not keep the
  // address.
  asio::awaitable<void> teardown() {
    const auto limit = Clock::now() + kReaderReleaseLimit;
    keep_alive.reset();
    std::optional<Receiver<std::monostate>> released;
    if (reader) {
      reader->cancel();
      released = std::move(reader->released);
      reader.reset();
    }
    std::optional<BoardConnection> dropped = std::move(link);
    link.reset();
    if (dropped) {
      dropped->drop();
      if (dropped->is_udp()) std::get<BoardConnection::Udp>(dropped->value).socket->close();
    }
    publish();
    if (released) (void)co_await released->recv_until(limit);
    if (dropped) {
      auto unused = co_await Notifier::here();
      dropped->when_unused([unused] { unused->notify(); });
      while (dropped->uses() > 0 && Clock::now() < limit) (void)co_await unused->wait_until(limit);
    }
  }

  // The loop's end: the reader, if still running, sees its keep-alive gone,
  // and the reads of the link end.
  void release() {
    keep_alive.reset();
    if (link) link->drop();
    link.reset();
    reader.reset();
  }

  void start_link(asio::any_io_executor ex, BoardConnection new_link, const Sender<Bytes>& from_board_tx) {
    auto [ka_tx, ka_rx] = channel<std::monostate>();
    auto [released_tx, released_rx] = channel<std::monostate>();
    auto strand = asio::make_strand(ex);
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto ended = std::make_shared<bool>(false);
    asio::co_spawn(strand,
                   run_reader_impl(new_link, from_board_tx, std::move(ka_rx), std::move(released_tx)),
                   asio::bind_cancellation_slot(signal->slot(), [signal, ended](std::exception_ptr) { *ended = true; }));
    reader = ReaderHandle{strand, signal, ended, std::move(released_rx)};
    keep_alive = std::move(ka_tx);
    link = std::move(new_link);
    publish();
  }
};

bool same_bound_address(const udp::endpoint& bound, const udp::endpoint& wanted) {
  if (bound.port() != wanted.port() || wanted.port() == 0) return false;
  return bound.address() == wanted.address() || bound.address().is_unspecified() ||
         wanted.address().is_unspecified();
}

asio::awaitable<ConnectionReply> connect_udp_command(LoopState& state, const Sender<Bytes>& from_board_tx,
                                                     const ConnectionCommand::ConnectUdp& cmd,
                                                     const vlog::Span& span) {
  auto ex = co_await asio::this_coro::executor;

  // Reconnecting on the receiver address the open link is bound to: that
  // link must let go of the address first, or the bind cannot succeed.
  if (state.link && state.link->is_udp()) {
    auto bound = std::get<BoardConnection::Udp>(state.link->value).socket->local_endpoint();
    if (bound && same_bound_address(*bound, cmd.receiver)) co_await state.teardown();
  }

  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(cmd.receiver.protocol(), ec);
  if (!ec) {
    set_receive_buffer(socket);
    socket.bind(cmd.receiver, ec);
  }
  if (ec) co_return std::unexpected(ConnectionWorkerError::ConnectionFailed);

  vlog::emit(vlog::Level::Debug, kTarget, span, "Dropping existing connection in order to connect UDP");
  co_await state.teardown();

  socket.connect(cmd.board, ec);
  if (ec) {
    vlog::emit(vlog::Level::Error, kTarget, span, fmt::format("Failed to connect UDP due to: {}", ec.message()));
    co_return std::unexpected(ConnectionWorkerError::ConnectionFailed);
  }
  BoardConnection link(BoardConnection::Udp{std::make_shared<connection::UdpLink>(std::move(socket))});
  vlog::emit(vlog::Level::Debug, kTarget, span,
             fmt::format("Connected to board: {} via UDP", network::endpoint_text(cmd.board)));
  state.start_link(ex, std::move(link), from_board_tx);
  co_return ConnectionResponse::none();
}

}  // namespace

std::string_view debug_text(ConnectionWorkerError error) noexcept {
  switch (error) {
    case ConnectionWorkerError::NoConnection: return "NoConnection";
    case ConnectionWorkerError::ConnectionFailed: return "ConnectionFailed";
    case ConnectionWorkerError::SendFailed: return "SendFailed";
  }
  return "SendFailed";
}

std::string ConnectionResponse::debug_text() const {
  if (kind == Kind::None) return "None";
  if (!connection) return "Connection(None)";
  return fmt::format("Connection(Some({}))", connection->debug_text());
}

namespace {

// The command loop (run by ConnectionWorker::run).
asio::awaitable<void> run_connection_task_controller(
    Receiver<std::pair<ConnectionCommand, std::uint64_t>> command_rx,
    ReplySender<ConnectionReply> response_tx, Sender<Bytes> from_board_tx,
    std::shared_ptr<PublishedLink> published) {
  vlog::Span span({}, kTarget, "run_connection_task_controller");
  const auto serving = response_tx.serving();
  auto ex = co_await asio::this_coro::executor;
  LoopState state;
  state.published = std::move(published);
  state.publish();
  // However the loop ends (also torn down while suspended), nobody answers.
  struct Unpublish {
    LoopState& state;
    ~Unpublish() {
      state.release();
      state.publish(false);
    }
  } unpublish{state};

  for (;;) {
    auto message = co_await command_rx.recv();
    if (!message) break;
    auto& [command, id] = *message;

    if (std::holds_alternative<ConnectionCommand::Stop>(command.value)) {
      if (state.reader) {
        state.reader->cancel();
        state.reader.reset();
      }
      state.publish(false);
      response_tx.send({ConnectionResponse::none(), id});
      break;
    }

    ConnectionReply reply = ConnectionResponse::none();
    if (auto* c = std::get_if<ConnectionCommand::ConnectUdp>(&command.value)) {
      reply = co_await connect_udp_command(state, from_board_tx, *c, span);
    } else if (auto* c = std::get_if<ConnectionCommand::ConnectSerial>(&command.value)) {
      auto dev = co_await connection::SerialConnection::create(c->port, c->baud_rate, span);
      if (!dev) {
        reply = std::unexpected(ConnectionWorkerError::ConnectionFailed);
      } else {
        vlog::emit(vlog::Level::Debug, kTarget, span, "Dropping existing connection in order to connect serial");
        co_await state.teardown();
        state.start_link(ex, BoardConnection(BoardConnection::Serial{std::move(*dev)}), from_board_tx);
      }
    } else if (auto* c = std::get_if<ConnectionCommand::ConnectD2xx>(&command.value)) {
      auto dev = co_await connection::D2xxConnection::create(c->serial_number, c->baud_rate, span);
      if (!dev) {
        reply = std::unexpected(ConnectionWorkerError::ConnectionFailed);
      } else {
        vlog::emit(vlog::Level::Debug, kTarget, span, "Dropping existing connection in order to connect D2XX");
        co_await state.teardown();
        state.start_link(ex, BoardConnection(BoardConnection::D2xx{std::move(*dev)}), from_board_tx);
      }
    } else if (auto* c = std::get_if<ConnectionCommand::ConnectD3xx>(&command.value)) {
      if (state.link) {
        vlog::emit(vlog::Level::Debug, kTarget, span, "Dropping existing connection in order to connect D3XX");
        co_await state.teardown();
      }
      auto dev = co_await connection::D3xxConnection::new_with_timeout(
          c->serial_number, std::chrono::milliseconds(800), span);
      if (!dev) {
        reply = std::unexpected(ConnectionWorkerError::ConnectionFailed);
      } else {
        state.start_link(ex, BoardConnection(BoardConnection::D3xx{std::move(*dev)}), from_board_tx);
      }
    } else if (std::holds_alternative<ConnectionCommand::GetConnection>(command.value)) {
      reply = ConnectionResponse{ConnectionResponse::Kind::Connection, state.link};
    } else if (std::holds_alternative<ConnectionCommand::Disconnect>(command.value)) {
      co_await state.teardown();
    } else if (auto* c = std::get_if<ConnectionCommand::SendCommand>(&command.value)) {
      if (vlog::enabled(vlog::Level::Debug, kTarget)) {
        vlog::emit(vlog::Level::Debug, kTarget, span,
                   fmt::format("Sending command: {}", vlog::bounded(vumi::text::upper_hex_byte_list(c->bytes))));
      }
      if (!state.link) {
        reply = std::unexpected(ConnectionWorkerError::NoConnection);
      } else {
        auto w = co_await state.link->write_all(c->bytes);
        if (!w) reply = std::unexpected(ConnectionWorkerError::SendFailed);
      }
    }

    if (!response_tx.send({std::move(reply), id})) break;
  }

  state.release();
}

}  // namespace

ConnectionWorker::ConnectionWorker(WorkerChannels<ConnectionCommand, ConnectionReply> channels,
                                   Sender<Bytes> from_board_tx)
    : command_rx_(std::move(channels.command_rx)),
      response_tx_(std::move(channels.response_tx)),
      from_board_tx_(std::move(from_board_tx)),
      response_handler_(std::move(channels.response_handler)),
      published_(std::make_shared<PublishedLink>()) {}

ConnectionWorker ConnectionWorker::create(Sender<Bytes> from_board_tx) {
  return ConnectionWorker{make_worker_channels<ConnectionCommand, ConnectionReply>(), std::move(from_board_tx)};
}

asio::awaitable<void> ConnectionWorker::run() const {
  return run_connection_task_controller(command_rx_, response_tx_, from_board_tx_, published_);
}

namespace {

using Handler = WorkerResponseHandler<ConnectionCommand, ConnectionReply>;

asio::awaitable<ConnectionRequestResult> request_with(Handler handler, ConnectionCommand command) {
  auto reply = co_await handler.request(std::move(command));
  if (!reply) co_return std::unexpected(RequestFailed{kConnectionRequestFailed});
  co_return std::move(*reply);
}

asio::awaitable<std::expected<std::optional<BoardConnection>, RequestFailed>> get_connection_with(
    Handler handler, std::shared_ptr<PublishedLink> published) {
  {
    // No link published may be a connect half-way (the old link dropped,
    // the new one not set yet): the loop answers that after the connect.
    std::lock_guard lock(published->mutex);
    if (published->serving && published->link) co_return published->link;
  }
  auto r = co_await request_with(std::move(handler), ConnectionCommand::GetConnection{});
  if (!r) co_return std::unexpected(r.error());
  if (!*r || (*r)->kind != ConnectionResponse::Kind::Connection)
    co_return std::optional<BoardConnection>{};
  co_return std::move((*r)->connection);
}

asio::awaitable<void> stop_with(Handler handler) {
  (void)co_await handler.request_stop(ConnectionCommand::Stop{});
}

}  // namespace

asio::awaitable<ConnectionRequestResult> ConnectionWorker::request(ConnectionCommand command) const {
  return request_with(response_handler_, std::move(command));
}

asio::awaitable<std::expected<std::optional<BoardConnection>, RequestFailed>>
ConnectionWorker::get_connection() const {
  return get_connection_with(response_handler_, published_);
}

asio::awaitable<ConnectionRequestResult> ConnectionWorker::connect_udp(udp::endpoint board,
                                                                       udp::endpoint receiver) const {
  return request(ConnectionCommand::ConnectUdp{board, receiver});
}

asio::awaitable<ConnectionRequestResult> ConnectionWorker::connect_serial(std::string port,
                                                                          std::uint32_t baud_rate) const {
  return request(ConnectionCommand::ConnectSerial{std::move(port), baud_rate});
}

asio::awaitable<ConnectionRequestResult> ConnectionWorker::connect_d2xx(std::string serial_number,
                                                                        std::uint32_t baud_rate) const {
  return request(ConnectionCommand::ConnectD2xx{std::move(serial_number), baud_rate});
}

asio::awaitable<ConnectionRequestResult> ConnectionWorker::connect_d3xx(std::string serial_number) const {
  return request(ConnectionCommand::ConnectD3xx{std::move(serial_number)});
}

asio::awaitable<ConnectionRequestResult> ConnectionWorker::disconnect() const {
  return request(ConnectionCommand::Disconnect{});
}

asio::awaitable<ConnectionRequestResult> ConnectionWorker::send_command(Bytes bytes) const {
  return request(ConnectionCommand::SendCommand{std::move(bytes)});
}

asio::awaitable<void> ConnectionWorker::stop() const { return stop_with(response_handler_); }

}  // namespace zederid_or::workers
