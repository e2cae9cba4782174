// One HTTP/2 connection (prior knowledge, plain TCP) served with nghttp2.
// Internal to the HTTP server; lives on the connection's strand.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "src/runtime/notifier.hpp"
#include "src/web_api/engine/body_policy.hpp"
#include "src/web_api/engine/http_server.hpp"
#include "src/web_api/router.hpp"
#include "src/web_api/state.hpp"

struct nghttp2_session;

namespace zederid_or::web_api {

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  // With no open stream for `limits.idle`, the session sends GOAWAY and
  // ends. A request body that falls behind the pace `limits` set is
  // answered 400 and the rest of it declined (RST_STREAM NO_ERROR); an
  // answer the client takes below that pace has its stream reset (CANCEL):
  // the fault is that stream's, the connection's other streams go on. An
  // answer is judged only by the bytes of it the client has taken off the
  // connection; the answers with window share the sending a frame at a
  // time. Of those that fall behind, the oldest go on as far as what the
  // connection took in the last window covers them at the floor, the
  // others are reset. A connection that takes nothing at all of what the
  // server writes for `send_inactivity` is closed.
  // `standing`: kept up to date for the cap (idle since the last stream
  // closed; only bodies arriving since the last byte came).
  H2Session(boost::asio::ip::tcp::socket& socket, std::shared_ptr<const Router> router, ServerState state,
            const ConnectionLimits& limits, Standing& standing);
  ~H2Session();

  // Serves until the peer closes or, after drain(), the last stream ends.
  // `already_read` holds the bytes read while looking for the preface.
  boost::asio::awaitable<void> run(std::string already_read);

  // Sends GOAWAY: streams in progress finish, no new ones are taken.
  void drain();

  // The memory of the writers' steps, process-wide. A step frames into a
  // narrow block and, where the socket has room for more than 64 KiB at once
  // (a wide step), into a wide one too; it holds them only while its bytes
  // are written. Blocks given back are kept for the next steps, of each size
  // as many as steps hold, at least kKept: once no step holds one, at most
  // kKeptBytes in all. A connection between steps holds none.
  struct Steps {
    static constexpr std::size_t kNarrowBlock = std::size_t{96} << 10;
    static constexpr std::size_t kWideBlock = FileBodyReader::kPieceSize + (std::size_t{64} << 10);
    static constexpr std::size_t kKept = 4;
    static constexpr std::size_t kKeptBytes = kKept * (kNarrowBlock + kWideBlock);
    std::uint64_t wide = 0;   // wide steps made
    std::size_t in_use = 0;   // blocks held by steps
    std::size_t mapped = 0;   // bytes
  };
  static Steps steps() noexcept;

  // No stream is open, or every open one is a request body that has brought
  // nothing for the stall limit: it may be closed to make room.
  bool evictable(Clock::time_point now) const;
  // Closes it to make room: drain() when idle, else GOAWAY and close.
  void evict();

  struct Stream {
    Request request;
    BodyIntake body;  // held to the route's policy once both pseudo-headers are in
    Pace pace;        // of the request, until its last frame is in
    std::stop_source gone;  // the stream was reset, or the connection closed, while the handler ran
    bool dispatched = false;
    bool answered = false;   // the handler is done and its answer submitted
    bool complete = false;   // the request's last frame is in
    bool awaiting_share = false;  // the body waits for room in the budget
    bool cut = false;        // reset by the server
    bool slow = false;       // the body fell behind its pace: answered 400
    std::string held;        // body bytes that arrived meanwhile (at most the stream's window)
    Response response;
    std::uint64_t length = 0;  // of the answer's body
    bool sending = false;      // the answer is submitted and not all out
    Pace answer_pace;          // of the answer, once submitted
    std::size_t sent = 0;      // of the piece in hand
    std::uint64_t pulled = 0;  // of the answer, framed for the connection
    // Where the answer's bytes end in the connection's stream: each offset
    // with `pulled` up to it, dropped once the client has taken it.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> marks;
    bool marking = false;        // pulled bytes in the frame being made
    std::uint64_t credited = 0;  // taken, as the pace has counted them
    Clock::time_point looked;    // when they were last counted
    std::optional<FileBodyReader> file;  // the answer's file, when it has one
    bool reading = false;                // its next piece is being read
    bool head = false;
  };

  // nghttp2 callbacks (C linkage trampolines call these).
  int on_begin_headers(std::int32_t stream_id);
  int on_header(std::int32_t stream_id, std::string_view name, std::string_view value);
  int on_data(std::int32_t stream_id, const std::uint8_t* data, std::size_t length);
  int on_request_complete(std::int32_t stream_id);
  int on_answer_sent(std::int32_t stream_id);
  int on_stream_close(std::int32_t stream_id);
  long read_body(std::int32_t stream_id, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags);

 private:
  boost::asio::awaitable<void> reader();
  boost::asio::awaitable<void> writer();
  boost::asio::awaitable<void> watch();
  boost::asio::awaitable<void> handle(std::int32_t stream_id);
  void submit_response(std::int32_t stream_id);
  void dispatch(std::int32_t stream_id);
  void cut(std::int32_t stream_id, Stream& stream);
  boost::asio::awaitable<void> take_share(std::int32_t stream_id, std::shared_ptr<Stream> stream);
  boost::asio::awaitable<void> read_piece(std::int32_t stream_id, std::shared_ptr<Stream> stream);
  void route(Stream& stream);
  void kick();
  // The server may send a frame of the answer now, as far as the client's
  // windows go.
  bool has_window(std::int32_t stream_id, const Stream& stream) const;
  // Counts what the client took of `stream`'s answer since the last look,
  // the connection having been taken to `taken`.
  void look(Stream& stream, std::uint64_t taken, Clock::time_point now);
  // How many answers what the client took of the connection in the last
  // window would carry at the floor.
  std::size_t answers_covered(Clock::time_point now);
  // Only request bodies arriving, none waiting for room.
  bool only_bodies() const;
  void restand();

  boost::asio::ip::tcp::socket& socket_;
  std::shared_ptr<const Router> router_;
  ServerState state_;
  const ConnectionLimits limits_;
  const std::shared_ptr<AnswerFiles::Share> answer_share_ = std::make_shared<AnswerFiles::Share>();
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  Standing& standing_;
  Clock::time_point moved_ = Clock::now();  // when a body byte last came or a stream last ended
  Notifier wake_;  // the writer has something to do
  Notifier watch_wake_;  // a deadline may have come nearer
  Notifier writer_ended_;
  std::size_t awaiting_ = 0;         // bodies waiting for room in the budget
  Clock::time_point starved_since_;  // when the first of them began to
  bool writing_ = false;               // the writer has bytes the socket has not taken
  Clock::time_point write_progress_;  // when the client last took some
  // Offsets into the connection's outgoing stream: where the session began
  // in it, what nghttp2 has framed, what the writer handed to the socket,
  // what the client had taken at the last look.
  std::uint64_t base_ = 0;
  std::uint64_t framed_ = 0;
  std::uint64_t handed_ = 0;
  std::uint64_t looked_ = 0;
  // Up to where the socket took bytes without waiting, at the last look
  // at its room (an offset like handed_).
  std::uint64_t room_until_ = 0;
  // What the client had taken at each look (from the session's start),
  // kept a window back.
  std::deque<std::pair<Clock::time_point, std::uint64_t>> taken_seen_;
  std::vector<std::shared_ptr<Stream>> marking_;  // streams with bytes in the frame being made
  bool closed_ = false;
  bool goaway_sent_ = false;
  bool closing_ = false;  // evicted with streams open: closed once GOAWAY is out
  bool writer_done_ = false;
};

}  // namespace zederid_or::web_api
