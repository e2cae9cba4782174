#include "src/web_api/engine/http_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <expected>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "src/web_api/engine/h2_session.hpp"
#include "text/ascii.hpp"

namespace zederid_or::web_api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The path and query of a request target. A target in absolute form
// ("http://host:port/acq/list?x", as proxies send) is routed by its path.
std::string origin_form(std::string_view target) {
  auto scheme_end = target.find("://");
  if (target.empty() || target.front() == '/' || scheme_end == std::string_view::npos || scheme_end == 0) {
    return std::string(target);
  }
  for (char c : target.substr(0, scheme_end)) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return std::string(target);
  }
  auto rest = target.substr(scheme_end + 3);
  auto path_start = rest.find_first_of("/?");
  if (path_start == std::string_view::npos) return "/";
  if (rest[path_start] == '?') return "/" + std::string(rest.substr(path_start));
  return std::string(rest.substr(path_start));
}

// The parser's body: bytes handed over as they come. Unlike string_body it
// reserves nothing for an announced length; BodyIntake does that, once,
// where the body is kept.
struct StagingBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t at = body_.size();
      body_.resize(at + beast::buffer_bytes(buffers));
      ec = {};
      return asio::buffer_copy(asio::buffer(body_.data() + at, body_.size() - at), buffers);
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The watch on a connection for its client's going away while a handler
// runs.
struct ClientWatch {
  std::stop_source gone;
  bool finished = false;  // the handler is done: the buffer is not the watch's any more
  bool waiting = false;   // a wait for the socket to be readable is pending
};

// The listening sockets of every HTTP server of the process, known from
// before each is made until it is closed, and where each server listens
// until it is gone; under a lock that a fork takes. A forked child closes
// its copies at once: a copy would keep the parent's listener listening
// after the parent closed it (the parent's next bind of that port then
// fails), and the parent's connections open after the parent closed them.
class ServerSockets {
 public:
  static ServerSockets& get() {
    static auto* const s = new ServerSockets;
    return *s;
  }

  // A new socket for `server` to listen on.
  std::expected<int, std::error_code> open(const HttpServer* server, int family) {
    std::lock_guard lock(mutex_);
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    entry(server) = Entry{server, fd, {}, false};
    return fd;
  }

  void bound(const HttpServer* server, const tcp::endpoint& at) {
    std::lock_guard lock(mutex_);
    auto& e = entry(server);
    e.local = at;
    e.bound = true;
  }

  // Closes the listener: never its number while still known, which a fork
  // would then close in the child whatever it had become. The shutdown
  // takes it out of listening for every copy, so that the port is free at
  // once even while a child that has not yet closed its copy runs.
  void close(const HttpServer* server, int fd) {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) {
      if (e.server == server && e.fd == fd) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        e.fd = -1;
      }
    }
  }

  void forget(const HttpServer* server) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [server](const Entry& e) { return e.server == server; });
  }

 private:
  struct Entry {
    const HttpServer* server;
    int fd;  // -1: closed
    tcp::endpoint local;
    bool bound;
  };

  ServerSockets() {
    ::pthread_atfork([] { get().mutex_.lock(); }, [] { get().mutex_.unlock(); }, [] { get().in_forked_child(); });
  }

  Entry& entry(const HttpServer* server) {
    for (auto& e : entries_) {
      if (e.server == server) return e;
    }
    return entries_.emplace_back(Entry{server, -1, {}, false});
  }

  // Where a socket of ours is: its listener's address, or any address when
  // the listener took them all.
  bool ours(const tcp::endpoint& local) const {
    for (const auto& e : entries_) {
      if (!e.bound || e.local.port() != local.port()) continue;
      if (e.local.address().is_unspecified() || e.local.address() == local.address()) return true;
    }
    return false;
  }

  // In a forked child: one thread, system calls only, no allocation.
  void in_forked_child() {
    bool any_bound = false;
    for (auto& e : entries_) {
      if (e.fd >= 0) ::close(e.fd);
      any_bound = any_bound || e.bound;
    }
    if (any_bound) close_connections();
    entries_.clear();
    mutex_.unlock();
  }

  // The connections the parent's servers accepted: TCP sockets whose local
  // end is where one of them listens.
  void close_connections() const {
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    struct Dirent64 {
      ino64_t d_ino;
      off64_t d_off;
      unsigned short d_reclen;
      unsigned char d_type;
      char d_name[1];
    };
    alignas(8) char buffer[4096];
    while (true) {
      const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
      if (n <= 0) break;
      for (long offset = 0; offset < n;) {
        const auto* entry = reinterpret_cast<const Dirent64*>(buffer + offset);
        offset += entry->d_reclen;
        int fd = 0;
        const char* c = entry->d_name;
        if (*c < '0' || *c > '9') continue;
        for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
        if (fd == dir) continue;
        int type = 0;
        socklen_t size = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) continue;
        tcp::endpoint local;
        socklen_t length = static_cast<socklen_t>(local.capacity());
        if (::getsockname(fd, local.data(), &length) != 0 || length > local.capacity()) continue;
        const auto family = local.data()->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        local.resize(length);
        if (ours(local)) ::close(fd);
      }
    }
    ::close(dir);
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Before any thread of ours runs: nothing is half set up at a fork.
[[maybe_unused]] const bool g_server_sockets = (ServerSockets::get(), true);

}  // namespace

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(tcp::socket socket, asio::ip::address peer, std::shared_ptr<HttpServer> server)
      : stream_(std::move(socket)), server_(std::move(server)), limits_(server_->limits_), peer_(peer) {}

  asio::awaitable<void> serve() {
    auto self = shared_from_this();
    try {
      co_await serve_inner();
    } catch (const std::exception&) {
      // A broken connection ends only itself.
    }
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    h2_.reset();
    server_->on_connection_closed(shared_from_this());
  }

  beast::tcp_stream::executor_type executor() { return stream_.get_executor(); }

  // What it does, for the cap. Read on any thread.
  const Standing& standing() const noexcept { return standing_; }
  // The client's address, for the cap's shares.
  const asio::ip::address& peer() const noexcept { return peer_; }

  // On the connection's thread: closes it to make room for a new one when
  // it is still idle, or still has moved least (a head arriving, a body
  // stalled) and no byte of its client waits in its socket. False when it
  // is doing work.
  asio::awaitable<bool> try_evict() {
    const auto now = Clock::now();
    bool stalled = false;
    if (h2_) {
      stalled = h2_->evictable(now);
    } else {
      stalled = waiting_ == Waiting::Next || waiting_ == Waiting::Head ||
                (waiting_ == Waiting::Body && now - standing_.at() >= limits_.stall);
    }
    if (!stalled || evicted_ || bytes_waiting()) co_return false;
    evicted_ = true;
    if (h2_) {
      h2_->evict();
    } else {
      stream_.cancel();
    }
    co_return true;
  }
  bool evicted() const noexcept { return evicted_; }

  // Called on any thread: moves to the connection's strand.
  void drain() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->draining_ = true;
      if (self->h2_) {
        self->h2_->drain();
      } else if (self->idle_) {
        self->stream_.cancel();
      }
    });
  }

 private:
  asio::awaitable<void> serve_inner() {
    beast::flat_buffer buffer;
    // The first request head, or the HTTP/2 preface, is due from the start.
    stream_.expires_at(started_ + limits_.request_head);
    // Look for the HTTP/2 preface; stop at the first byte that differs.
    while (true) {
      auto data = buffer.cdata();
      std::string_view seen(static_cast<const char*>(data.data()), data.size());
      std::size_t n = std::min(seen.size(), kPreface.size());
      if (seen.substr(0, n) != kPreface.substr(0, n)) break;
      if (n == kPreface.size()) {
        stream_.expires_never();
        h2_ = std::make_shared<H2Session>(stream_.socket(), server_->router_, server_->state_, limits_, standing_);
        if (draining_) h2_->drain();
        std::string already(seen);
        buffer.consume(buffer.size());
        auto session = h2_->run(std::move(already));
        co_await std::move(session);
        co_return;
      }
      // Nothing sent yet: a drain closes it.
      idle_ = true;
      if (draining_) co_return;
      auto [ec, read] = co_await receive(buffer, Waiting::Head, started_ + limits_.request_head);
      idle_ = false;
      if (ec) co_return;
      // Its first request has begun, from the connection's start.
      if (standing_.get() == Standing::Silent) standing_.set(Standing::Head, started_);
    }
    co_await serve_http1(buffer);
  }

  using Parser = http::request_parser<StagingBody>;

  // How the connection goes on once a request is answered.
  enum class After { Next, Close, LingerClose };

  // A request whose head has been read.
  struct Head {
    Request request;  // the body not yet read
    BodyIntake intake;  // holds the body's share of the body budget
    std::stop_source gone;  // the client went away while the handler ran
    unsigned version = 11;
    bool keep_alive = false;
    Router::Lookup route;
  };

  // What a request gets instead of its handler's answer: a refusal, or no
  // answer at all (the peer is gone), and the connection closes after it.
  struct Refusal {
    std::optional<Response> response;
    After after = After::Close;
  };

  // Each request: read head -> read body (a body or a refusal) -> dispatch
  // -> write.
  asio::awaitable<void> serve_http1(beast::flat_buffer& buffer) {
    for (bool first = true;; first = false) {
      Parser parser;
      auto head = co_await read_head(buffer, parser, first);
      if (!head) {
        co_await write_refusal(head.error(), 11, false);
        co_return;
      }
      const bool is_head = head->request.method == Method::Head;
      auto after = co_await read_body(buffer, parser, *head);
      if (!after) {
        co_await write_refusal(after.error(), head->version, is_head);
        co_return;
      }
      // With the request read whole, the client's leaving can be told from
      // the bytes of a next request.
      Response response =
          co_await run_handler(buffer, *head, *after != After::LingerClose && head->route.waits == HandlerWaits::Yes);
      // The body is done with: its budget share goes before the answer is sent.
      head->request.body = std::string();
      head->intake.release();
      if (*after == After::Next && (!head->keep_alive || draining_)) *after = After::Close;
      // Idle from before its answer goes out, so a client that has its
      // answer finds the connection idle (a hint: it is confirmed once the
      // connection waits).
      if (*after == After::Next) standing_.set(Standing::Idle, Clock::now());
      bool written = co_await write_response(std::move(response), head->version, *after == After::Next, is_head);
      if (*after == After::LingerClose) co_await linger_close();
      if (!written || *after != After::Next) co_return;
    }
  }

  // The connection goes quiet, fails or times out while a head is due: a
  // partly sent head is answered 400 unless the peer is gone.
  static Refusal head_failure(const beast::error_code& ec, const beast::flat_buffer& buffer) {
    if (buffer.size() == 0 || ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == beast::error::timeout) {
      return Refusal{};
    }
    return Refusal{Response{400, {}, {}, {}}, After::Close};
  }

  static Refusal bad_request() { return Refusal{Response{400, {}, {}, {}}, After::LingerClose}; }

  // Reads one request head: within the idle limit for its first byte when
  // the connection waits between requests, then within the head deadline
  // (from the connection's start for the first one). A head whose framing is
  // ambiguous is refused.
  asio::awaitable<std::expected<Head, Refusal>> read_head(beast::flat_buffer& buffer, Parser& parser, bool first) {
    parser.header_limit(kHeaderLimit);
    // The body is held to the route's policy as it is read, not by the parser.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (!first && buffer.size() == 0) {
      idle_ = true;
      if (standing_.get() != Standing::Idle) standing_.set(Standing::Idle, Clock::now());
      if (draining_) co_return std::unexpected(Refusal{});
      auto [ec, n] = co_await receive(buffer, Waiting::Next, Clock::now() + limits_.idle);
      idle_ = false;
      if (ec) co_return std::unexpected(Refusal{});
    }
    // The first head is due from the connection's start, a later one from
    // its first byte.
    const auto due = first ? started_ + limits_.request_head : Clock::now() + limits_.request_head;
    if (!first) standing_.set(Standing::Head, Clock::now());
    stream_.expires_at(due);
    // The whole head is in the buffer before it is parsed, so folded lines,
    // which the parser would join, can be refused.
    std::size_t scanned = 0;
    while (true) {
      std::string_view seen(static_cast<const char*>(buffer.cdata().data()), buffer.size());
      auto end = seen.find("\r\n\r\n", scanned < 3 ? 0 : scanned - 3);
      if (end != std::string_view::npos) {
        if (has_obs_fold(seen.substr(0, end + 2))) co_return std::unexpected(bad_request());
        break;
      }
      if (seen.size() > kHeaderLimit) break;  // the parser refuses it
      scanned = seen.size();
      auto [ec, n] = co_await receive(buffer, Waiting::Head, due);
      if (ec) co_return std::unexpected(head_failure(ec, buffer));
    }
    auto [ec, n] = co_await http::async_read_header(stream_, buffer, parser, kTuple);
    if (ec) co_return std::unexpected(head_failure(ec, buffer));
    if (auto refusal = framing_refusal(parser)) co_return std::unexpected(std::move(*refusal));
    const auto& header = parser.get();
    Head head;
    Request& request = head.request;
    request.client_gone = head.gone.get_token();
    request.method = parse_method(std::string_view(header.method_string().data(), header.method_string().size()));
    const std::string target_text = origin_form(std::string_view(header.target().data(), header.target().size()));
    std::string_view target(target_text);
    auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    if (auto it = header.find(http::field::content_type); it != header.end()) {
      request.content_type = std::string(it->value());
    }
    head.version = header.version();
    head.keep_alive = header.keep_alive();
    head.route = server_->router_->lookup(request.method, request.path);
    co_return head;
  }

  // Refuses a head whose message length is ambiguous: a transfer coding
  // that does not end in chunked (the body's end is unknown, and its bytes
  // would run as the next request), codings besides chunked that are not
  // implemented, and a missing or repeated Host.
  static std::optional<Refusal> framing_refusal(const Parser& parser) {
    const auto& header = parser.get();
    const auto hosts = header.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && header.version() >= 11)) return bad_request();
    if (header.count(http::field::transfer_encoding) == 0) return std::nullopt;
    if (!parser.chunked()) return bad_request();
    auto [first, last] = header.equal_range(http::field::transfer_encoding);
    for (auto field = first; field != last; ++field) {
      for (const auto& coding : http::token_list(field->value())) {
        if (!vumi::text::iequals(coding, "chunked")) return Refusal{Response{501, {}, {}, {}}, After::LingerClose};
      }
    }
    return std::nullopt;
  }

  // A header line that starts with a space or tab continues the one before
  // it (obsolete line folding).
  static bool has_obs_fold(std::string_view head) {
    for (auto at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
      if (at + 2 < head.size() && (head[at + 2] == ' ' || head[at + 2] == '\t')) return true;
    }
    return false;
  }

  // Reads the body into `head.request` under the route's policy. The result
  // says how the connection goes on after the handler's answer, or is the
  // refusal written in its place.
  asio::awaitable<std::expected<After, Refusal>> read_body(beast::flat_buffer& buffer, Parser& parser,
                                                           Head& head) {
    if (parser.is_done()) co_return After::Next;
    if (!head.route.handler) {
      // 404 or 405 with a body we will not read: answer, then close.
      co_return After::LingerClose;
    }
    BodyIntake& intake = head.intake;
    intake = BodyIntake(head.route.body);
    if (auto length = parser.content_length()) intake.announce(*length);
    if (intake.refused()) co_return std::unexpected(Refusal{body_limit_refusal(), After::LingerClose});
    if (intake.dropped()) {
      // Known too long before it is sent: the handler runs without it (a
      // body reader refuses), and the connection closes after the answer
      // instead of taking the whole upload.
      head.request.body_too_large = true;
      co_return After::LingerClose;
    }
    const auto& header = parser.get();
    auto expect = header.find(http::field::expect);
    if (expect != header.end() && vumi::text::iequals(expect->value(), "100-continue")) {
      standing_.set(Standing::Working, Clock::now());
      http::response<http::empty_body> cont{http::status::continue_, head.version};
      stream_.expires_after(limits_.send_inactivity);
      auto [ec, n] = co_await http::async_write(stream_, cont, kTuple);
      if (ec) co_return std::unexpected(Refusal{});
    }
    // Many small chunks are taken in one pass rather than one read each.
    parser.eager(true);
    BodyBudget& budget = limits_.body_budget();
    Pace pace = limits_.body_pace(Clock::now(), parser.content_length().value_or(Pace::kUnknownLength));
    // The pace's own timer, not the stream's: a body that falls behind is
    // answered on the same connection.
    stream_.expires_never();
    standing_.set(Standing::Body, Clock::now());
    while (!parser.is_done()) {
      // A body may take long; it may not stall, nor trickle.
      waiting_ = Waiting::Body;
      auto read = co_await read_body_part(buffer, parser, pace);
      waiting_ = Waiting::None;
      if (!read) co_return std::unexpected(Refusal{body_pace_refusal(), After::LingerClose});
      auto [ec, n] = *read;
      // Bytes read before a close to make room had reached the connection:
      // their request goes on.
      if (!ec) evicted_ = false;
      if (ec) {
        Refusal refusal;
        if (ec != asio::error::eof && ec != http::error::partial_message && ec != asio::error::connection_reset &&
            ec != asio::error::operation_aborted) {
          refusal.response = text_response(400, "Failed to buffer the request body: " + ec.message());
        }
        co_return std::unexpected(std::move(refusal));
      }
      pace.moved(n, Clock::now());
      // The bytes that came are in the parser's hands (at most one read); they
      // are kept once the budget has room for them.
      std::string& arrived = parser.get().body();
      if (auto wanted = intake.wanted(arrived.size())) {
        const auto asked = Clock::now();
        standing_.set(Standing::Working, asked);
        auto growing = budget.grow(intake.share(), wanted, intake.need(arrived.size()), intake.large(arrived.size()));
        const bool room = co_await std::move(growing);
        pace.held(Clock::now() - asked, Clock::now());
        if (!room) {
          intake.no_room();
          co_return std::unexpected(Refusal{body_room_refusal(), After::LingerClose});
        }
      }
      // Chunk framing counts toward the limit: `n` is what the parser took.
      intake.take(arrived, n);
      arrived.clear();
      standing_.set(Standing::Body, Clock::now());
      if (intake.refused()) co_return std::unexpected(Refusal{body_limit_refusal(), After::LingerClose});
    }
    head.request.body = std::move(intake.body());
    head.request.body_too_large = intake.dropped();
    co_return After::Next;
  }

  // One read of the body; none when the body falls behind its pace.
  asio::awaitable<std::optional<std::tuple<beast::error_code, std::size_t>>> read_body_part(
      beast::flat_buffer& buffer, Parser& parser, Pace& pace) {
    const auto due = pace.deadline(Clock::now());
    if (due <= Clock::now()) co_return std::nullopt;
    pace_timer_.expires_at(due);
    // A timer that goes off as the read ends must not cut a later one.
    pace_timer_.async_wait([this, self = shared_from_this(), at = reads_](const beast::error_code& ec) {
      if (ec || at != reads_) return;
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
    });
    auto read = co_await http::async_read_some(stream_, buffer, parser, kTuple);
    ++reads_;
    pace_timer_.cancel();
    if (std::get<0>(read) == asio::error::operation_aborted && pace.deadline(Clock::now()) <= Clock::now()) {
      co_return std::nullopt;
    }
    co_return read;
  }

  // Writes a refusal (when there is one) and closes as it says.
  asio::awaitable<void> write_refusal(const Refusal& refusal, unsigned version, bool head) {
    if (refusal.response) co_await write_response(Response(*refusal.response), version, false, head);
    if (refusal.after == After::LingerClose) co_await linger_close();
  }

  // Runs the handler. With `watch`, the connection is read meanwhile:
  // bytes that arrive (a pipelined request) stay in `buffer` for the next
  // request, and the end of the stream or a reset tells the handler that
  // its client has gone.
  asio::awaitable<Response> run_handler(beast::flat_buffer& buffer, Head& head, bool watch) {
    standing_.set(Standing::Working, Clock::now());
    if (!watch) co_return co_await server_->router_->dispatch(head.request, server_->state_);
    auto watching = std::make_shared<ClientWatch>(ClientWatch{head.gone});
    watch_client(buffer, watching);
    Response response = co_await server_->router_->dispatch(head.request, server_->state_);
    watching->finished = true;
    if (watching->waiting) {
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
    }
    co_return response;
  }

  // A wait for the socket to be readable (no read of its own, so no system
  // call while nothing comes), then a read of what is there. Runs on the
  // connection's executor, as the handler's coroutine does: once the
  // handler is done, nothing here touches `buffer`.
  void watch_client(beast::flat_buffer& buffer, std::shared_ptr<ClientWatch> watching) {
    watching->waiting = true;
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this(), &buffer, watching](const beast::error_code& ec) {
          watching->waiting = false;
          if (watching->finished || ec == asio::error::operation_aborted) return;
          if (ec) {
            watching->gone.request_stop();
            return;
          }
          // Past a head's worth of bytes the rest waits in the socket.
          if (buffer.size() >= kHeaderLimit) return;
          auto space = buffer.prepare(4096);
          const ssize_t n = ::recv(self->stream_.socket().native_handle(), space.data(), space.size(), MSG_DONTWAIT);
          if (n > 0) {
            buffer.commit(static_cast<std::size_t>(n));
          } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            watching->gone.request_stop();
            return;
          }
          self->watch_client(buffer, std::move(watching));
        });
  }

  // The body is moved into the message, not copied.
  asio::awaitable<bool> write_response(Response response, unsigned version, bool keep_alive, bool head) {
    if (response.file) co_return co_await write_file_response(std::move(response), version, keep_alive, head);
    http::response<http::string_body> res{static_cast<http::status>(response.status), version};
    set_head(res, response, keep_alive);
    if (!head) res.body() = std::move(response.body);
    http::response_serializer<http::string_body> serializer(res);
    AnswerPace answer{head ? 0 : res.body().size()};
    co_return co_await write_serialized(serializer, head, answer);
  }

  // An answer on its way out. What the socket does not take at once must
  // be taken by the client at the answer's pace, from then on: judged by
  // the bytes the client has taken of it, not by those the socket accepted.
  struct AnswerPace {
    std::uint64_t length;          // of its body
    std::optional<Pace> pace;      // once the socket did not take all at once
    std::uint64_t written = 0;     // handed to the socket
    std::uint64_t start = 0;       // its first byte in the connection's stream
    std::uint64_t taken = 0;       // by the client, when last looked at
    Clock::time_point looked{};    // then
    bool measured = false;         // the socket tells what its peer took
    std::optional<Clock::time_point> writing;  // since the socket last took more
  };

  template <class Serializer>
  asio::awaitable<bool> write_serialized(Serializer& serializer, bool head_only, AnswerPace& answer) {
    serializer.split(head_only);
    co_return co_await write_paced(
        answer, [&](beast::error_code& ec) { return http::write_some(stream_.socket(), serializer, ec); },
        [&] { return head_only ? serializer.is_header_done() : serializer.is_done(); });
  }

  asio::awaitable<bool> write_piece(std::span<const char> piece, AnswerPace& answer) {
    co_return co_await write_paced(
        answer,
        [&](beast::error_code& ec) {
          const std::size_t n = stream_.socket().write_some(asio::buffer(piece.data(), piece.size()), ec);
          piece = piece.subspan(n);
          return n;
        },
        [&] { return piece.empty(); });
  }

  // Hands the answer's bytes to the socket (`write`: one non-blocking
  // write) until `done()`. False when the socket fails or the client falls
  // behind the answer's pace: the connection is then to be closed.
  template <class Write, class Done>
  asio::awaitable<bool> write_paced(AnswerPace& answer, Write write, Done done) {
    while (!done()) {
      beast::error_code ec;
      answer.written += write(ec);
      if (!ec) continue;
      if (ec != asio::error::would_block) co_return false;
      if (!co_await writable(answer)) co_return false;
    }
    co_return true;
  }

  // Waits until the socket takes more. Meanwhile what the client has taken
  // is looked at on the pace's timer, since a full socket may stay
  // unwritable for many seconds while the client reads steadily.
  asio::awaitable<bool> writable(AnswerPace& answer) {
    using namespace asio::experimental::awaitable_operators;
    const int fd = stream_.socket().native_handle();
    if (!answer.pace) {
      answer.looked = Clock::now();
      answer.pace = limits_.answer_pace(answer.looked, answer.length);
      standing_.set(Standing::Working, answer.looked);
      if (auto taken = taken_of(fd)) {
        answer.measured = true;
        answer.start = taken->written - answer.written;
      }
    }
    // The time the server took to fill the socket again is its own, not
    // the client's (a busy machine may hold it up for seconds).
    if (const auto since = std::exchange(answer.writing, std::nullopt)) {
      const auto now = Clock::now();
      answer.pace->held(now - *since, now);
      answer.looked += now - *since;
    }
    while (true) {
      const auto now = Clock::now();
      // Without the socket's figures, what it accepted counts as taken.
      std::uint64_t taken = answer.written;
      bool drained = false;
      if (answer.measured) {
        const auto connection = taken_of(fd);
        taken = connection ? std::min(answer.written, connection->taken - std::min(connection->taken, answer.start))
                           : answer.taken;
        drained = connection && connection->taken == connection->written;
      }
      if (taken > answer.taken) answer.pace->found(taken - std::exchange(answer.taken, taken), answer.looked, now);
      answer.looked = now;
      // The client took all it was given: if it is behind, the server is.
      if (drained) answer.pace->again(now);
      if (answer.pace->deadline(now) <= now) co_return false;
      pace_timer_.expires_at(answer.pace->next_look(now));
      auto ready = co_await (stream_.socket().async_wait(tcp::socket::wait_write, kTuple) ||
                             pace_timer_.async_wait(kTuple));
      if (ready.index() == 0) {
        answer.writing = Clock::now();
        co_return !std::get<0>(std::get<0>(ready));
      }
    }
  }

  template <class Body>
  static void set_head(http::response<Body>& res, const Response& response, bool keep_alive) {
    if (!response.content_type.empty()) res.set(http::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) res.set(name, value);
    res.keep_alive(keep_alive);
    res.content_length(response.body_size());
  }

  // The head, then the file a piece at a time. A file that fails or ends
  // early cuts the answer off: the connection closes short of its length.
  // The file is let go as soon as its last piece is read (a HEAD answer's
  // at once); without a place among the answer files, a long answer is
  // refused.
  asio::awaitable<bool> write_file_response(Response response, unsigned version, bool keep_alive, bool head) {
    http::response<http::empty_body> res{static_cast<http::status>(response.status), version};
    set_head(res, response, keep_alive);
    const std::uint64_t length = response.body_size();
    std::optional<FileBodyReader> reader;
    {
      FileBody file = std::move(*response.file);
      response.file.reset();
      if (!head) {
        auto starting =
            FileBodyReader::start(std::move(file), server_->state_.blocking, limits_.files(), answer_share_);
        auto started = co_await std::move(starting);
        if (!started) co_return co_await write_response(std::move(started).error(), version, keep_alive, false);
        reader.emplace(std::move(*started));
      }
    }
    http::response_serializer<http::empty_body> serializer(res);
    AnswerPace answer{length};
    if (!co_await write_serialized(serializer, true, answer)) co_return false;
    if (head) co_return true;
    // What start() read already (the whole of a short answer).
    std::span<const char> piece = reader->piece();
    for (std::uint64_t sent = 0; sent < length;) {
      if (piece.empty()) {
        const auto reading = Clock::now();
        if (!co_await reader->next()) co_return false;
        // The time the file took is not the client's.
        if (answer.pace) answer.pace->held(Clock::now() - reading, Clock::now());
        piece = reader->piece();
      }
      sent += piece.size();
      if (!co_await write_piece(piece, answer)) co_return false;
      piece = {};
    }
    co_return true;
  }

  // What the connection's pending read waits for.
  enum class Waiting { None, Next, Head, Body };

  // Reads what has arrived, waiting until `deadline` for it. A connection
  // closed to make room (try_evict, on the same thread) is one whose read
  // is still pending with no byte in its socket; when the read had
  // already taken the client's bytes, the close cancels nothing and their
  // request goes on.
  asio::awaitable<std::tuple<beast::error_code, std::size_t>> receive(beast::flat_buffer& buffer, Waiting waiting,
                                                                      Clock::time_point deadline) {
    stream_.expires_at(deadline);
    waiting_ = waiting;
    auto [ec, n] = co_await stream_.async_read_some(buffer.prepare(4096), kTuple);
    waiting_ = Waiting::None;
    buffer.commit(n);
    if (!ec) evicted_ = false;
    co_return std::tuple(ec, n);
  }

  // Bytes of the client that wait in the socket, not read yet.
  bool bytes_waiting() {
    int n = 0;
    return ::ioctl(stream_.socket().native_handle(), FIONREAD, &n) == 0 && n > 0;
  }

  // After a refusal mid-body: stop sending and swallow what the client still
  // sends (bounded), so it reads our answer instead of a reset.
  asio::awaitable<void> linger_close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(2));
    std::array<char, 65536> scratch;
    std::size_t total = 0;
    while (total < kLingerLimit) {
      auto [rec, n] = co_await stream_.async_read_some(asio::buffer(scratch), kTuple);
      if (rec) break;
      total += n;
    }
  }

  static constexpr std::size_t kLingerLimit = 64 * 1024 * 1024;
  static constexpr std::size_t kHeaderLimit = 64 * 1024;

  beast::tcp_stream stream_;
  std::shared_ptr<HttpServer> server_;
  const ConnectionLimits limits_;
  const std::shared_ptr<AnswerFiles::Share> answer_share_ = std::make_shared<AnswerFiles::Share>();
  std::shared_ptr<H2Session> h2_;
  // The pace of the body being read, or of the answer being written.
  asio::steady_timer pace_timer_{stream_.get_executor()};
  std::uint64_t reads_ = 0;  // of body parts, for the pace timer
  bool idle_ = false;
  bool draining_ = false;
  const Clock::time_point started_ = Clock::now();
  Standing standing_;  // since the connection's start, silent
  asio::ip::address peer_;
  Waiting waiting_ = Waiting::None;
  std::atomic<bool> evicted_{false};
};

HttpServer::HttpServer(asio::any_io_executor executor, std::shared_ptr<const Router> router, ServerState state,
                       ConnectionLimits limits, ConnectionContexts* connections)
    : executor_(executor),
      router_(std::move(router)),
      state_(std::move(state)),
      limits_(limits),
      connections_contexts_(connections),
      acceptor_(executor),
      idle_(executor, asio::steady_timer::time_point::max()) {}

HttpServer::~HttpServer() {
  close_listener();
  ServerSockets::get().forget(this);
}

std::expected<tcp::endpoint, std::error_code> HttpServer::bind(const tcp::endpoint& endpoint) {
  if (acceptor_.is_open()) return std::unexpected(std::make_error_code(std::errc::already_connected));
  auto& sockets = ServerSockets::get();
  const auto fd = sockets.open(this, endpoint.protocol().family());
  if (!fd) return std::unexpected(fd.error());
  beast::error_code ec;
  acceptor_.assign(endpoint.protocol(), *fd, ec);
  if (ec) {
    sockets.close(this, *fd);
    return std::unexpected(std::error_code(ec.value(), std::system_category()));
  }
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  // An IPv6 address keeps the system's dual-stack setting: "[::]" also takes
  // IPv4 clients where the system allows it.
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = acceptor_.local_endpoint(ec);
  if (ec) {
    close_listener();
    return std::unexpected(std::error_code(ec.value(), std::system_category()));
  }
  sockets.bound(this, local);
  return local;
}

void HttpServer::close_listener() {
  if (!acceptor_.is_open()) return;
  beast::error_code ec;
  const int fd = acceptor_.release(ec);
  if (ec) {
    acceptor_.close(ec);
    return;
  }
  ServerSockets::get().close(this, fd);
}

// A connection context keeps all of a connection's steps on one thread.
// Without them each connection gets a strand of its own directly on the
// io_context (not nested in the server's strand, which would double every
// hand-off).
asio::any_io_executor HttpServer::connection_executor() {
  if (connections_contexts_) return connections_contexts_->next();
  auto& context = asio::query(executor_, asio::execution::context);
  return asio::make_strand(static_cast<asio::io_context&>(context));
}

asio::awaitable<void> HttpServer::run() {
  auto self = shared_from_this();
  try {
    auto pause = std::chrono::milliseconds(10);
    while (!draining_) {
      beast::error_code ec;
      std::optional<tcp::socket> socket;
      try {
        // Made here, not in the accept, so that a context that cannot be
        // set up for it (out of descriptors) fails as an accept does.
        socket.emplace(connection_executor());
      } catch (const boost::system::system_error& e) {
        ec = e.code();
      }
      if (socket) std::tie(ec) = co_await acceptor_.async_accept(*socket, kTuple);
      if (draining_) break;
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
      if (ec) {
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        // A failed accept (out of descriptors, say) does not end the server;
        // it backs off, longer while it keeps failing, and tries again.
        asio::steady_timer wait(executor_, pause);
        co_await wait.async_wait(kTuple);
        pause = std::min(2 * pause, std::chrono::milliseconds(1000));
        continue;
      }
      pause = std::chrono::milliseconds(10);
      const auto peer = socket->remote_endpoint(ec).address();
      if (!co_await make_room(peer)) continue;  // the new connection closes at once
      try {
        socket->set_option(tcp::no_delay(true), ec);
        socket->non_blocking(true, ec);
        auto connection = std::make_shared<HttpConnection>(std::move(*socket), peer, self);
        {
          std::lock_guard lock(mutex_);
          connections_.insert(connection);
          connections_count_ = connections_.size();
        }
        asio::co_spawn(connection->executor(), connection->serve(), asio::detached);
      } catch (const std::exception&) {
        // Setting the connection up failed (out of descriptors or memory):
        // it ends, the server goes on.
        std::lock_guard lock(mutex_);
        connections_count_ = connections_.size();
      }
    }
    // Draining: wait for the last connection.
    while (connection_count() > 0) {
      co_await idle_.async_wait(kTuple);
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
      idle_.expires_at(asio::steady_timer::time_point::max());
    }
  } catch (const boost::system::system_error&) {
    // Aborted: no new connections; the open ones finish their request.
    drain_on_strand();
    throw;
  }
}

std::size_t HttpServer::connection_cap() const {
  if (limits_.max_connections > 0) return limits_.max_connections;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 20;
  return std::max<std::size_t>(1, static_cast<std::size_t>(limit.rlim_cur / 2));
}

asio::awaitable<bool> HttpServer::make_room(const asio::ip::address& newcomer) {
  const std::size_t cap = connection_cap();
  // Beyond its fair share an address's connections go first, so that a
  // flood from one machine closes its own connections, not another's; a
  // newcomer from an address past its share takes room from those only.
  const std::size_t share = std::max<std::size_t>(1, cap / 4);
  // Those that were found at work this time.
  std::vector<const HttpConnection*> working;
  std::unordered_map<asio::ip::address, std::size_t> held;
  while (true) {
    std::shared_ptr<HttpConnection> chosen;
    {
      std::lock_guard lock(mutex_);
      if (connections_.size() < cap) co_return true;
      held.clear();
      std::size_t open = 0;
      for (const auto& c : connections_) {
        if (c->evicted()) continue;
        ++open;
        ++held[c->peer()];
      }
      if (open < cap) co_return true;
      const bool newcomer_within = held[newcomer] < share;
      const auto now = Clock::now();
      std::size_t chosen_excess = 0;
      int chosen_rank = 0;
      Clock::time_point chosen_since;
      for (const auto& c : connections_) {
        if (c->evicted() || std::ranges::find(working, c.get()) != working.end()) continue;
        // Idle ones first, then those that sent nothing, then heads and
        // stalled bodies alike; a request in progress never.
        const Standing& standing = c->standing();
        const auto since = standing.at();
        int rank = 0;
        switch (standing.get()) {
          case Standing::Idle: rank = 1; break;
          case Standing::Silent: rank = 2; break;
          case Standing::Head: rank = 3; break;
          case Standing::Body: rank = now - since >= limits_.stall ? 3 : 0; break;
          default: break;
        }
        if (rank == 0) continue;
        const std::size_t count = held[c->peer()];
        const std::size_t excess = count > share ? count - share : 0;
        if (excess == 0 && !newcomer_within) continue;
        if (!chosen || excess > chosen_excess ||
            (excess == chosen_excess && (rank < chosen_rank || (rank == chosen_rank && since < chosen_since)))) {
          chosen = c;
          chosen_excess = excess;
          chosen_rank = rank;
          chosen_since = since;
        }
      }
    }
    if (!chosen) co_return false;
    // Not cancelled from here: the hop runs on the connection's thread, and
    // a cancellation slot is not to be touched from two threads.
    auto evicting = asio::co_spawn(chosen->executor(), chosen->try_evict(),
                                   asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    // Counted again: one closed as its request had just been read goes on.
    if (!co_await std::move(evicting)) working.push_back(chosen.get());
  }
}

void HttpServer::begin_drain() {
  asio::dispatch(executor_, [self = shared_from_this()] { self->drain_on_strand(); });
}

void HttpServer::drain_on_strand() {
  if (draining_) return;
  draining_ = true;
  close_listener();
  std::set<std::shared_ptr<HttpConnection>> connections;
  {
    std::lock_guard lock(mutex_);
    connections = connections_;
  }
  for (const auto& c : connections) c->drain();
  idle_.cancel();
}

void HttpServer::on_connection_closed(const std::shared_ptr<HttpConnection>& connection) {
  {
    std::lock_guard lock(mutex_);
    connections_.erase(connection);
    connections_count_ = connections_.size();
  }
  asio::post(executor_, [self = shared_from_this()] {
    if (self->connection_count() == 0) self->idle_.cancel();
  });
}

}  // namespace zederid_or::web_api
