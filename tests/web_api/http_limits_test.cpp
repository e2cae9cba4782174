// The HTTP/1 session's strict framing, every connection's time limits, and
// what slow or silent clients can hold (the body budget, the answers' open
// files), on real loopback sockets with raw request texts (HTTP/1) or an
// nghttp2 client (HTTP/2), and limits short enough for a test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/runtime/runtime.hpp"
#include "src/web_api/engine/h2_session.hpp"
#include "src/web_api/engine/http_server.hpp"
#include "src/web_api/models.hpp"
#include "src/web_api/router.hpp"
#include "src/web_api/state.hpp"
#include "tests/support/file_limit.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/web_api/h2_client.hpp"
#include "tests/web_api/limited_server.hpp"
#include "tests/web_api/swappable_tree.hpp"

namespace zederid_or::web_api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSmallLimit = 1000;

// No floor under a body's pace here: the cases below send on purpose in
// bytes, each well within the inactivity limit.
ConnectionLimits short_limits() {
  ConnectionLimits limits;
  limits.request_head = 300ms;
  limits.body_inactivity = 300ms;
  limits.pace_bytes = 0;
  limits.send_inactivity = 300ms;
  limits.idle = 300ms;
  return limits;
}

constexpr std::size_t kLargeLimit = std::size_t{8} << 20;

std::shared_ptr<Router> limits_router() {
  auto router = std::make_shared<Router>();
  router->add(
      Method::Put, "/small",
      [](const Request& r, ServerState) -> asio::awaitable<Response> {
        co_return text_response(200, "body=" + std::to_string(r.body.size()));
      },
      kSmallLimit);
  router->add(Method::Put, "/raw", [](const Request& r, ServerState) -> asio::awaitable<Response> {
    auto body = read_json<DataPackages>(r);
    if (!body) co_return std::move(body).error();
    co_return text_response(200, "packages=" + std::to_string(body->packages.size()));
  });
  router->add(
      Method::Put, "/large",
      [](const Request& r, ServerState) -> asio::awaitable<Response> {
        co_return text_response(200, "body=" + std::to_string(r.body.size()));
      },
      kLargeLimit);
  router->add(Method::Put, "/any", [](const Request& r, ServerState) -> asio::awaitable<Response> {
    co_return text_response(200, "body=" + std::to_string(r.body.size()));
  });
  router->add(Method::Get, "/echo", [](const Request& r, ServerState) -> asio::awaitable<Response> {
    co_return text_response(200, "query=" + r.query);
  });
  // The whole file the query names, sent from the file.
  router->add(Method::Get, "/file", [](const Request& r, ServerState) -> asio::awaitable<Response> {
    const int fd = ::open(r.query.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info{};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
      if (fd >= 0) ::close(fd);
      co_return text_response(500, "cannot open");
    }
    co_return file_response("application/octet-stream", FileBody(fd, 0, static_cast<std::uint64_t>(info.st_size)));
  });
  // Takes longer than every connection limit: handlers are not timed.
  router->add(Method::Get, "/slow", [](const Request&, ServerState) -> asio::awaitable<Response> {
    asio::steady_timer wait(co_await asio::this_coro::executor, 1s);
    co_await wait.async_wait(asio::use_awaitable);
    co_return text_response(200, "slow");
  });
  return router;
}

// A blocking client socket with bounded waits.
class RawClient {
 public:
  // `receive_buffer`: the socket's receive buffer, when it is to be small.
  RawClient(asio::io_context& io, const tcp::endpoint& endpoint, int receive_buffer = 0) : socket_(io) {
    socket_.open(endpoint.protocol());
    if (receive_buffer > 0) socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    socket_.connect(endpoint);
    socket_.set_option(tcp::no_delay(true));
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  bool try_send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }

  // Everything the server sent until it closed, within `limit`; `closed`
  // tells whether it closed in time.
  std::string read_to_close(Clock::duration limit, bool& closed) {
    closed = wait_for_close(limit);
    return std::exchange(received_, {});
  }

  // True when the server has closed the connection within `wait`; what it
  // sent stays for the next read.
  bool closed_within(Clock::duration wait) { return wait_for_close(wait); }

  // Sends a byte every `pause` until the server closes the connection, for
  // up to 10 s: whether it did.
  bool trickle_until_closed(Clock::duration pause) {
    bool cut = false;
    for (const auto deadline = Clock::now() + 10s; !cut && Clock::now() < deadline;) {
      if (!try_send("x")) break;
      cut = closed_within(pause);
    }
    return cut;
  }

  // Every byte sent has reached the server's socket (it acknowledged them).
  bool delivered() {
    int unacknowledged = 0;
    return ::ioctl(socket_.native_handle(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
  }

  // Takes one byte of what the server sent, when there is one: false once
  // the server has closed.
  bool take_byte() {
    char byte;
    const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
    return !closed_;
  }

  // Takes at most `most` bytes of what the server sent, waiting up to
  // `wait` for some: how many (0 when none came, or it has closed).
  std::size_t take(std::size_t most, Clock::duration wait) {
    const std::size_t before = received_.size();
    read_more(Clock::now() + wait, most);
    return received_.size() - before;
  }
  const std::string& received() const noexcept { return received_; }
  bool closed() const noexcept { return closed_; }

  // Reads until `marker` appears in what arrived (or the server closes).
  std::string read_until(std::string_view marker, Clock::duration limit = 5s) {
    const auto deadline = Clock::now() + limit;
    while (received_.find(marker) == std::string::npos && Clock::now() < deadline) {
      if (!read_more(deadline)) break;
    }
    auto end = received_.find(marker);
    if (end == std::string::npos) return std::exchange(received_, {});
    std::string out = received_.substr(0, end + marker.size());
    received_.erase(0, end + marker.size());
    return out;
  }

 private:
  bool wait_for_close(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (!read_more(deadline)) return closed_;
    }
    return closed_;
  }

  // One read of what arrives before `deadline`; false when nothing came or
  // the server closed.
  bool read_more(Clock::time_point deadline, std::size_t most = 65536) {
    if (closed_) return false;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd fd{socket_.native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(std::max<long>(wait.count(), 0))) <= 0) return false;
    char chunk[65536];
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(chunk, std::min(most, sizeof chunk)), ec);
    if (ec) {
      closed_ = true;
      return false;
    }
    received_.append(chunk, n);
    return true;
  }

  tcp::socket socket_;
  std::string received_;
  bool closed_ = false;
};

// A server on loopback with the given limits, and these tests' routes
// unless others are given.
class LimitedServer : public testing::LimitedServer {
 public:
  explicit LimitedServer(ConnectionLimits limits, std::shared_ptr<Router> router = limits_router())
      : testing::LimitedServer(limits, std::move(router)) {}
};

class HttpLimitsTest : public ::testing::Test {
 protected:
  RawClient client() { return RawClient(client_io_, server_.endpoint()); }
  RawClient client(const LimitedServer& server) { return RawClient(client_io_, server.endpoint()); }

  asio::io_context client_io_;
  LimitedServer server_{short_limits()};
  const tcp::endpoint& endpoint_ = server_.endpoint();
};

// Only the limits a test is about are short: a client stalled on a loaded
// machine must not run into one that it is not about. Framing is not about
// time at all.
ConnectionLimits framing_limits() {
  ConnectionLimits limits;
  limits.pace_bytes = 0;
  return limits;
}

ConnectionLimits idle_limits() {
  ConnectionLimits limits = framing_limits();
  limits.idle = short_limits().idle;
  return limits;
}

std::string chunked(std::string_view body, std::size_t piece) {
  std::string out;
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += piece) {
    auto part = body.substr(at, piece);
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size;
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}


std::string status_line(std::string_view answer) { return std::string(answer.substr(0, answer.find("\r\n"))); }

TEST_F(HttpLimitsTest, AmbiguousFramingIsRefusedAndCloses) {
  const LimitedServer server{framing_limits()};
  const std::string smuggled = "GET /echo?smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"coding not ending in chunked", "PUT /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request"},
      {"chunked then gzip", "PUT /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request"},
      {"chunked in a second field line",
       "PUT /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.1 without Host", "GET /echo HTTP/1.1\r\n\r\n" + smuggled, "HTTP/1.1 400 Bad Request"},
      {"two Host lines", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + smuggled, "HTTP/1.1 400 Bad Request"},
      {"obs-fold", "GET /echo HTTP/1.1\r\nHost: t\r\nX-Note: a\r\n b\r\n\r\n" + smuggled, "HTTP/1.1 400 Bad Request"},
      {"obs-fold with a tab", "GET /echo HTTP/1.1\r\nHost: t\r\nX-Note: a\r\n\tb\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    auto socket = client(server);
    socket.send(c.request);
    bool closed = false;
    std::string answer = socket.read_to_close(5s, closed);
    EXPECT_EQ(status_line(answer), c.status) << c.name;
    EXPECT_EQ(answer.find("smuggled"), std::string::npos) << c.name << ": the body ran as a request";
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << c.name << ": more than one answer";
    EXPECT_TRUE(closed) << c.name;
  }
}

TEST_F(HttpLimitsTest, WellFramedRequestsStillPass) {
  const LimitedServer server{framing_limits()};
  struct Case {
    std::string name;
    std::string request;
    std::string body;
  };
  const Case cases[] = {
      {"HTTP/1.0 without Host", "GET /echo?a HTTP/1.0\r\n\r\n", "query=a"},
      {"chunked", "PUT /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked("hello", 2),
       "body=5"},
      {"chunked in any case", "PUT /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n" + chunked("hi", 1),
       "body=2"},
  };
  for (const auto& c : cases) {
    auto socket = client(server);
    socket.send(c.request);
    std::string answer = socket.read_until(c.body);
    EXPECT_EQ(status_line(answer), c.request.find("HTTP/1.0") != std::string::npos ? "HTTP/1.0 200 OK" : "HTTP/1.1 200 OK")
        << c.name;
    EXPECT_TRUE(answer.ends_with(c.body)) << c.name << ": " << answer;
  }
}

TEST_F(HttpLimitsTest, ChunkFramingCountsTowardTheBodyLimit) {
  const LimitedServer server{framing_limits()};
  // 300 body bytes in 1-byte chunks take 6 bytes each on the wire.
  auto limited = client(server);
  limited.send("PUT /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
               chunked(std::string(300, 'x'), 1));
  std::string answer = limited.read_until("length limit exceeded");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large");

  // A JSON body of 400,000 bytes in 1-byte chunks passes the default limit
  // on the wire only.
  // (Made before connecting: the head is due within the limit.)
  const std::string json = std::string(400'000, ' ') + R"({"packages":["ad"]})";
  const std::string flood = "PUT /raw HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n" + chunked(json, 1);
  auto lenient = client(server);
  ASSERT_TRUE(lenient.try_send(flood));
  answer = lenient.read_until("length limit exceeded");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large");

  // The same body in one chunk is read.
  auto whole = client(server);
  whole.send("PUT /raw HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
             "Transfer-Encoding: chunked\r\n\r\n" + chunked(json, json.size()));
  answer = whole.read_until("packages=1");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
}

TEST_F(HttpLimitsTest, StalledConnectionsAreClosed) {
  const auto limit = short_limits().request_head;
  struct Case {
    std::string name;
    std::string sent;  // then nothing more
  };
  const Case cases[] = {
      {"nothing sent", ""},
      {"half a head", "GET /echo HTTP/1.1\r\nHost: t\r\n"},
      {"half a body", "PUT /small HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n12345"},
      {"half the HTTP/2 preface", "PRI * HTTP/2.0\r\n"},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    auto socket = client();
    if (!c.sent.empty()) socket.send(c.sent);
    EXPECT_TRUE(socket.closed_within(5s)) << c.name;
    EXPECT_GE(Clock::now() - start, limit) << c.name;
  }
}

TEST_F(HttpLimitsTest, TheWholeHeadHasOneDeadline) {
  // One byte at a time, each well within the limit: the head as a whole
  // still has to arrive in time.
  const std::string head = "GET /echo HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
  const auto start = Clock::now();
  auto socket = client();
  bool closed = false;
  std::size_t sent = 0;
  while (sent < head.size() && !closed) {
    if (!socket.try_send(head.substr(sent, 1))) break;
    ++sent;
    closed = socket.closed_within(20ms);
  }
  if (!closed) closed = socket.closed_within(5s);
  EXPECT_TRUE(closed);
  EXPECT_LT(sent, head.size()) << "the head was sent whole before the deadline";
  EXPECT_GE(Clock::now() - start, short_limits().request_head);
}

TEST_F(HttpLimitsTest, IdleKeepAliveConnectionsAreClosed) {
  const LimitedServer server{idle_limits()};
  auto socket = client(server);
  // Before the request: the server's idle time starts after its answer,
  // which may reach this client later than that.
  const auto sent = Clock::now();
  socket.send("GET /echo?1 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(status_line(socket.read_until("query=1")), "HTTP/1.1 200 OK");
  EXPECT_TRUE(socket.closed_within(5s));
  EXPECT_GE(Clock::now() - sent, short_limits().idle);
}

TEST_F(HttpLimitsTest, IdleHttp2ConnectionsGetGoaway) {
  const LimitedServer server{idle_limits()};
  auto socket = client(server);
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string empty_settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  socket.send(preface + empty_settings);
  bool closed = false;
  std::string frames = socket.read_to_close(5s, closed);
  EXPECT_TRUE(closed);
  bool goaway = false;
  for (std::size_t at = 0; at + 9 <= frames.size();) {
    std::size_t length = (static_cast<unsigned char>(frames[at]) << 16) |
                         (static_cast<unsigned char>(frames[at + 1]) << 8) | static_cast<unsigned char>(frames[at + 2]);
    if (frames[at + 3] == 0x7) goaway = true;
    at += 9 + length;
  }
  EXPECT_TRUE(goaway);
}

TEST_F(HttpLimitsTest, ActivityIsNotCut) {
  // A body that keeps coming, for longer than every limit in all.
  const auto limit = short_limits().body_inactivity;
  // A cut sooner than the limit after the last byte went out is the
  // server's fault; a later one may come from this client stalling on a
  // loaded machine, and the upload is made again.
  for (int attempt = 1;; ++attempt) {
    ASSERT_LE(attempt, 5) << "every upload stalled on the client's side";
    auto last_sent = Clock::now();  // before the server's first limit starts
    auto upload = client();
    const bool head = upload.try_send("PUT /small HTTP/1.1\r\nHost: t\r\nContent-Length: 20\r\n\r\n");
    const auto start = Clock::now();
    int sent = 0;
    for (; head && sent < 20; ++sent) {
      const auto sending = Clock::now();
      // Each wait is well within the inactivity limit.
      if (!upload.try_send("x") || upload.closed_within(limit / 6)) break;
      last_sent = sending;
    }
    if (sent < 20) {
      ASSERT_GE(Clock::now() - last_sent, limit) << "cut after " << sent << " bytes";
      continue;
    }
    EXPECT_GT(Clock::now() - start, limit);
    EXPECT_TRUE(upload.read_until("body=20").ends_with("body=20"));
    break;
  }

  // A handler that takes longer than every limit still answers.
  auto slow = client();
  slow.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(status_line(slow.read_until("slow", 10s)), "HTTP/1.1 200 OK");
}

TEST_F(HttpLimitsTest, AcceptingGoesOnWhenDescriptorsRunOut) {
  // Idle connections fill the process's descriptors (clients and accepted
  // sockets alike); the time limits free them and the next client is served.
  // Client and server share this process's limit: the first clients' sockets
  // are opened beforehand, so that the server, not the client, takes the
  // last free descriptors (with none accepted, no time limit could free one).
  constexpr std::size_t kFirstHogs = 16;
  tcp::socket late(client_io_);
  late.open(tcp::v4());  // its descriptor is taken before they run out
  std::vector<tcp::socket> opened;
  for (std::size_t i = 0; i < kFirstHogs; ++i) {
    opened.emplace_back(client_io_);
    opened.back().open(tcp::v4());
  }
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  // Fill the gaps below the highest descriptor, so that the limit leaves
  // exactly a few free.
  std::vector<int> fillers;
  for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::open("/dev/null", O_RDONLY)) {
    fillers.push_back(fd);
    if (fd >= highest) break;
  }
  highest = std::max(highest, fillers.empty() ? 0 : fillers.back());
  vumi::testing::FileLimit limit(static_cast<rlim_t>(highest + 1 + 8));
  ASSERT_TRUE(limit.ok());
  std::vector<tcp::socket> hogs;
  boost::system::error_code ec;
  for (auto& hog : opened) {
    hog.connect(endpoint_, ec);
    if (!ec) hogs.push_back(std::move(hog));
  }
  // The server accepts until its descriptors run out.
  for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
    const int probe = ::open("/dev/null", O_RDONLY);
    if (probe < 0) break;
    ::close(probe);
    std::this_thread::yield();
  }
  while (!ec && hogs.size() < 64) {
    tcp::socket hog(client_io_);
    hog.connect(endpoint_, ec);
    if (!ec) hogs.push_back(std::move(hog));
  }
  late.connect(endpoint_, ec);
  std::string answer;
  if (!ec) {
    asio::write(late, asio::buffer(std::string_view("GET /echo?late HTTP/1.1\r\nHost: t\r\n\r\n")), ec);
    pollfd fd{late.native_handle(), POLLIN, 0};
    if (!ec && ::poll(&fd, 1, 5000) > 0) {
      char buffer[4096];
      answer.assign(buffer, late.read_some(asio::buffer(buffer), ec));
    }
  }
  limit.restore();
  for (int fd : fillers) ::close(fd);
  EXPECT_GT(hogs.size(), 0u);
  EXPECT_LT(hogs.size(), 64u) << "the descriptors did not run out";
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
}

// ---- what slow or silent clients can hold --------------------------------

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

// True once `done()` holds, looking again every few milliseconds until
// `limit` has passed.
template <class Done>
bool eventually(Done done, Clock::duration limit = 10s) {
  return testing::eventually(std::move(done), limit);
}

std::string put_head(std::string_view target, std::size_t length) {
  return "PUT " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// A file of `size` bytes that goes with the test.
class ScratchFile {
 public:
  ScratchFile(std::string_view name, std::size_t size)
      : path_(dir_ / name), size_(size) {
    std::ofstream out(path_, std::ios::binary);
    const std::string block(1 << 20, 'f');
    for (std::size_t left = size; left > 0; left -= std::min(left, block.size())) {
      out.write(block.data(), static_cast<std::streamsize>(std::min(left, block.size())));
    }
  }
  std::string target() const { return "/file?" + path_.string(); }
  std::size_t size() const noexcept { return size_; }

 private:
  // A directory of its own: copies of this binary run side by side.
  vumi::testing::TempDir dir_;
  std::filesystem::path path_;
  std::size_t size_;
};

// ---- the connection cap ---------------------------------------------------

TEST_F(HttpLimitsTest, PastTheCapTheConnectionIdleLongestMakesRoom) {
  ConnectionLimits limits = framing_limits();
  limits.max_connections = 2;
  limits.stall = 1h;  // the bodies here never count as stalled
  LimitedServer server(limits);
  auto oldest = client(server);
  oldest.send("GET /echo?1 HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(status_line(oldest.read_until("query=1")), "HTTP/1.1 200 OK");
  auto younger = client(server);
  younger.send("GET /echo?2 HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(status_line(younger.read_until("query=2")), "HTTP/1.1 200 OK");
  // A third, busy sending a body: the connection idle longest is closed
  // for it.
  auto third = client(server);
  third.send(put_head("/small", 10) + "01234");
  EXPECT_TRUE(oldest.closed_within(5s));
  EXPECT_FALSE(younger.closed_within(100ms));
  // Its next request sent, the younger one is no longer idle, read or
  // not: with both open ones busy, a fourth is closed at once; they go on.
  younger.send(put_head("/small", 10) + "01234");
  ASSERT_TRUE(eventually([&] { return younger.delivered(); }));
  ASSERT_TRUE(eventually([&] { return server.connection_count() == 2; }));
  auto fourth = client(server);
  EXPECT_TRUE(fourth.closed_within(5s));
  for (auto* busy : {&third, &younger}) {
    busy->send("56789");
    EXPECT_EQ(status_line(busy->read_until("body=10")), "HTTP/1.1 200 OK");
  }
}

TEST_F(HttpLimitsTest, AtTheCapARequestSentIsAnswered) {
  // A keep-alive client sends its next request just as a new client comes
  // to a full server. Its request is in the server's socket: it is
  // answered, however the two meet (the new client is refused, or finds
  // room once the answer is out).
  ConnectionLimits limits = framing_limits();
  limits.max_connections = 1;
  LimitedServer server(limits);
  for (int round = 0; round < 100; ++round) {
    {
      auto kept = client(server);
      kept.send("GET /echo?first HTTP/1.1\r\nHost: t\r\n\r\n");
      ASSERT_EQ(status_line(kept.read_until("query=first")), "HTTP/1.1 200 OK") << round;
      kept.send("GET /echo?next HTTP/1.1\r\nHost: t\r\n\r\n");
      ASSERT_TRUE(eventually([&] { return kept.delivered(); }));
      auto newcomer = client(server);
      const std::string answer = kept.read_until("query=next");
      ASSERT_EQ(status_line(answer), "HTTP/1.1 200 OK") << round;
      ASSERT_TRUE(answer.ends_with("query=next")) << round;
    }
    // Both gone: the next round starts from an empty server.
    ASSERT_TRUE(eventually([&] { return server.connection_count() == 0; }));
  }
}

// Past the cap, HTTP/1 connections whose request head is still arriving,
// and HTTP/2 ones that each hold an upload that has sent nothing for the
// stall limit, make room for a new client: one of them is closed for it
// (the one that moved least for longest, of those whose bytes the server
// has read).
TEST_F(HttpLimitsTest, PastTheCapConnectionsThatMoveLeastMakeRoom) {
  constexpr std::size_t kHolders = 4;
  ConnectionLimits limits = framing_limits();
  limits.max_connections = kHolders;
  limits.stall = 300ms;
  LimitedServer server(limits);
  asio::io_context io;

  // A new client, answered 200 once the server has taken in what the
  // holders sent (it is refused while their bytes wait in its sockets).
  auto newcomer_answered = [&] {
    return eventually([&] {
      auto newcomer = client(server);
      newcomer.send("GET /echo?new HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
      bool closed = false;
      return status_line(newcomer.read_to_close(5s, closed)) == "HTTP/1.1 200 OK";
    });
  };

  // HTTP/1: heads begun and not ended.
  {
    std::vector<RawClient> heads;
    for (std::size_t i = 0; i < kHolders; ++i) {
      heads.push_back(client(server));
      heads.back().send("GET /echo?held HTTP/1.1\r\nHo");
    }
    ASSERT_TRUE(eventually([&] { return server.connection_count() == kHolders; }));
    EXPECT_TRUE(newcomer_answered());
    const auto cut = [&] { return std::ranges::count_if(heads, [](auto& head) { return head.closed_within(10ms); }); };
    EXPECT_TRUE(eventually([&] { return cut() == 1; })) << cut();
  }
  ASSERT_TRUE(eventually([&] { return server.connection_count() == 0; }));

  // HTTP/2: each opens an upload and sends none of its body. A GET after
  // it, answered, shows the server has the upload's stream open.
  std::vector<std::unique_ptr<testing::H2Client>> uploads;
  for (std::size_t i = 0; i < kHolders; ++i) {
    tcp::socket socket(io);
    socket.connect(server.endpoint());
    uploads.push_back(std::make_unique<testing::H2Client>(std::move(socket)));
    auto& h2 = *uploads.back();
    h2.request("PUT", "/small", {{"content-length", "10"}}, std::string(), false);
    const auto get = h2.request("GET", "/echo?h2");
    ASSERT_TRUE(h2.pump_until([&] { return h2.stream(get).ended; }, 10s)) << i;
  }
  // Certainly after the server last saw any of them move.
  std::this_thread::sleep_until(Clock::now() + limits.stall);
  EXPECT_TRUE(newcomer_answered());
  const auto closed = [&] {
    for (auto& h2 : uploads) h2->pump(10ms);
    return std::ranges::count_if(uploads, [](auto& h2) { return h2->closed(); });
  };
  EXPECT_TRUE(eventually([&] { return closed() == 1; })) << closed();
}

TEST_F(HttpLimitsTest, SmallBodiesAreAnsweredBesideSlowLargeOnes) {
  // Room for two large bodies; three announce more than that, send a byte
  // and then one every 100 ms: slower than the floor, well within the pause
  // limit (a loaded machine may hold them a while before they trickle).
  BodyBudget budget(2 * kLargeLimit + (1 << 20), 1 << 20, 300ms);
  ConnectionLimits limits = short_limits();
  limits.body_inactivity = 5s;
  limits.bodies = &budget;
  limits.pace_bytes = 64 << 10;
  limits.pace_grace = 3s;
  limits.pace_window = 1s;
  LimitedServer server(limits);
  const auto started = Clock::now();
  std::vector<RawClient> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(client(server));
    holders.back().send(put_head("/large", kLargeLimit) + "x");
  }
  ASSERT_TRUE(eventually([&] { return budget.in_use() == 3; }));
  // A 10-byte body, to the same route, while they run.
  const auto asked = Clock::now();
  auto small = client(server);
  small.send(put_head("/large", 10) + "0123456789");
  const std::string answer = small.read_until("body=10");
  const auto answered = Clock::now();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_LT(answered - asked, 1s);
  // The holders fall behind the floor once their grace is over, and are
  // cut off with their connections, each once its grace is over; all
  // trickle until the last is cut, so none is cut for a pause instead.
  constexpr auto kOpen = Clock::time_point::max();
  std::vector<Clock::time_point> cut(holders.size(), kOpen);
  const auto any_open = [&] { return std::ranges::find(cut, kOpen) != cut.end(); };
  const auto deadline = Clock::now() + 20s;
  while (any_open() && Clock::now() < deadline) {
    for (std::size_t i = 0; i < holders.size(); ++i) {
      if (holders[i].closed()) continue;
      holders[i].try_send("x");
      if (holders[i].closed_within(100ms / holders.size())) cut[i] = Clock::now();
    }
  }
  ASSERT_FALSE(any_open());
  for (const auto at : cut) EXPECT_GE(at - started, limits.pace_grace);
  for (auto& holder : holders) {
    bool closed = false;
    const std::string answer = holder.read_to_close(1s, closed);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(answer.ends_with("Failed to buffer the request body: it arrived too slowly")) << answer;
  }
  EXPECT_TRUE(eventually([&] { return budget.in_use() == 0; }));
}

TEST_F(HttpLimitsTest, BodiesThatFallBehindTheFloorAreCutOff) {
  ConnectionLimits limits = short_limits();
  limits.body_inactivity = 10s;
  limits.pace_bytes = 64 << 10;
  limits.pace_grace = 300ms;
  limits.pace_window = 1s;
  LimitedServer server(limits);
  // HTTP/1: one byte every 50 ms. It is answered 400 and the connection goes.
  {
    const auto start = Clock::now();
    auto trickle = client(server);
    trickle.send(put_head("/large", 1000));
    EXPECT_TRUE(trickle.trickle_until_closed(50ms));
    EXPECT_GE(Clock::now() - start, limits.pace_grace);
    bool closed = false;
    const std::string answer = trickle.read_to_close(1s, closed);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(answer.ends_with("Failed to buffer the request body: it arrived too slowly")) << answer;
  }
  // A body that keeps the pace is kept whole.
  {
    auto steady = client(server);
    steady.send(put_head("/large", 10 * 32768));
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(steady.try_send(std::string(32768, 'x')));
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status_line(steady.read_until("body=327680")), "HTTP/1.1 200 OK");
  }
  // HTTP/2: the stream that trickles is answered 400 and the rest of its
  // body declined; the connection and its other streams go on.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(server.endpoint());
  testing::H2Client h2(std::move(socket));
  const auto start = Clock::now();
  const auto slow = h2.request("PUT", "/large", {{"content-length", "1000"}}, "x", false);
  while (!h2.stream(slow).reset && Clock::now() - start < 10s) {
    h2.send(slow, "x");
    h2.pump(50ms);
  }
  EXPECT_EQ(h2.stream(slow).status, std::optional<unsigned>(400));
  EXPECT_EQ(h2.stream(slow).body, "Failed to buffer the request body: it arrived too slowly");
  EXPECT_EQ(h2.stream(slow).reset, std::optional<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_GE(Clock::now() - start, limits.pace_grace);
  const auto next = h2.request("PUT", "/large", {{"content-length", "3"}}, "abc");
  ASSERT_TRUE(h2.pump_until([&] { return h2.stream(next).ended; }, 10s));
  EXPECT_EQ(h2.stream(next).status, std::optional<unsigned>(200));
  EXPECT_EQ(h2.stream(next).body, "body=3");
  EXPECT_FALSE(h2.closed());
}

// The pace of a body, a tenth of the real one: once 2 s have passed, 64 KiB
// (or the rest) in every second, and never 3 s without a byte.
ConnectionLimits tenth_pace(BodyBudget& budget) {
  ConnectionLimits limits = framing_limits();
  limits.bodies = &budget;
  limits.pace_bytes = 64 << 10;
  limits.pace_grace = 2s;
  limits.pace_window = 1s;
  limits.body_inactivity = 3s;
  return limits;
}

TEST_F(HttpLimitsTest, BodiesAreJudgedByWhatArrivedRecently) {
  BodyBudget budget(std::size_t{64} << 20, 4 << 20, 5s);
  LimitedServer server(tenth_pace(budget));
  struct Step {
    Clock::duration pause;  // before these bytes, from when the last were due
    std::size_t bytes;
    int times = 1;
  };
  struct Case {
    std::string name;
    std::size_t length;
    std::vector<Step> steps;
    std::string status;
    std::string end;
  };
  const std::string slow = "Failed to buffer the request body: it arrived too slowly";
  const Case cases[] = {
      {"10 bytes late", 10, {{120ms, 10}}, "HTTP/1.1 200 OK", "body=10"},
      {"10 bytes late, within the grace", 10, {{1500ms, 10}}, "HTTP/1.1 200 OK", "body=10"},
      {"10 bytes whole past the grace, within the pause limit", 10, {{2300ms, 10}}, "HTTP/1.1 200 OK", "body=10"},
      {"half, a pause past the grace, the rest", 1'000'000, {{0ms, 500'000}, {2100ms, 500'000}}, "HTTP/1.1 200 OK",
       "body=1000000"},
      {"200 KB/s with a pause across the grace mark", 540'000,
       {{0ms, 20'000}, {100ms, 20'000, 11}, {1000ms, 20'000}, {100ms, 20'000, 14}}, "HTTP/1.1 200 OK",
       "body=540000"},
      {"a steady 128 KiB/s", 512 << 10, {{0ms, 16 << 10, 1}, {125ms, 16 << 10, 31}}, "HTTP/1.1 200 OK",
       "body=524288"},
      {"1 KiB every 100 ms", 1 << 20, {{100ms, 1024, 100}}, "HTTP/1.1 400 Bad Request", slow},
      {"a fast start, then a byte every 2 s", 4 << 20, {{0ms, (4 << 20) - 64}, {2s, 1, 5}},
       "HTTP/1.1 400 Bad Request", slow},
  };
  std::vector<std::future<std::pair<std::string, Clock::duration>>> answers;
  for (const auto& c : cases) {
    answers.push_back(std::async(std::launch::async, [&] {
      auto upload = client(server);
      const auto start = Clock::now();
      upload.send(put_head("/large", c.length));
      bool cut = false;
      // Each step at its own time from the start, so a late one does not
      // delay those after it: the pace sent is the pace of the table.
      auto due = start;
      for (const auto& step : c.steps) {
        for (int i = 0; i < step.times && !cut; ++i) {
          due += step.pause;
          cut = upload.closed_within(due - Clock::now()) || !upload.try_send(std::string(step.bytes, 'x'));
        }
      }
      std::string answer = upload.read_until(c.end, 10s);
      return std::make_pair(std::move(answer), Clock::now() - start);
    }));
  }
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto [answer, took] = answers[i].get();
    EXPECT_EQ(status_line(answer), cases[i].status) << cases[i].name;
    EXPECT_TRUE(answer.ends_with(cases[i].end)) << cases[i].name << ": " << answer;
    // A body cut for its pace is cut once the first window past its grace
    // has ended, and long before it would have been whole.
    if (cases[i].end == slow) {
      EXPECT_GE(took, 3s) << cases[i].name;
      EXPECT_LT(took, 9s) << cases[i].name;
    }
  }
  // Over HTTP/2 too, a body that comes whole past the grace is taken.
  {
    tcp::socket socket(client_io_);
    socket.connect(server.endpoint());
    testing::H2Client h2(std::move(socket));
    const auto late = h2.request("PUT", "/large", {{"content-length", "10"}}, "", false);
    h2.pump_until([] { return false; }, 2300ms);
    h2.send(late, "0123456789", true);
    ASSERT_TRUE(h2.pump_until([&] { return h2.stream(late).closed; }, 10s));
    EXPECT_EQ(h2.stream(late).status, std::optional<unsigned>(200));
    EXPECT_EQ(h2.stream(late).body, "body=10");
  }
  // The room of the bodies cut is given back.
  EXPECT_TRUE(eventually([&] { return budget.in_use() == 0; })) << budget.in_use();
}

// A proxy on loopback that holds every byte `delay` before passing it on,
// either way: one connection, to `upstream`.
class DelayProxy {
 public:
  DelayProxy(const tcp::endpoint& upstream, Clock::duration delay)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), upstream_(upstream), delay_(delay) {
    accepting_ = std::thread([this] {
      boost::system::error_code ec;
      acceptor_.accept(client_, ec);
      if (ec) return;
      server_.connect(upstream_, ec);
      if (ec) return;
      for (auto [from, to] : {std::pair{&client_, &server_}, std::pair{&server_, &client_}}) {
        auto line = std::make_shared<Line>();
        threads_.emplace_back([this, from, line] { carry_in(*from, *line); });
        threads_.emplace_back([this, to, line] { carry_out(*to, *line); });
      }
    });
  }
  ~DelayProxy() {
    accepting_.join();
    for (auto* socket : {&client_, &server_}) {
      if (socket->is_open()) ::shutdown(socket->native_handle(), SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }

  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  struct Line {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<Clock::time_point, std::string>> held;
    bool ended = false;
  };

  void carry_in(tcp::socket& from, Line& line) {
    char buffer[65536];
    boost::system::error_code ec;
    while (true) {
      const std::size_t n = from.read_some(asio::buffer(buffer), ec);
      std::lock_guard lock(line.mutex);
      if (ec) {
        line.ended = true;
      } else {
        line.held.emplace_back(Clock::now() + delay_, std::string(buffer, n));
      }
      line.changed.notify_all();
      if (ec) return;
    }
  }

  void carry_out(tcp::socket& to, Line& line) {
    std::unique_lock lock(line.mutex);
    while (true) {
      line.changed.wait(lock, [&] { return line.ended || !line.held.empty(); });
      if (line.held.empty()) break;
      const auto due = line.held.front().first;
      if (Clock::now() < due) {
        line.changed.wait_until(lock, due);
        continue;
      }
      std::string bytes = std::move(line.held.front().second);
      line.held.pop_front();
      lock.unlock();
      boost::system::error_code ec;
      asio::write(to, asio::buffer(bytes), ec);
      lock.lock();
      if (ec) break;
    }
    ::shutdown(to.native_handle(), SHUT_WR);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::endpoint upstream_;
  Clock::duration delay_;
  tcp::socket client_{io_};
  tcp::socket server_{io_};
  std::thread accepting_;
  std::vector<std::thread> threads_;
};

TEST_F(HttpLimitsTest, Http2UploadsOnOneConnectionGoAsOnSeveral) {
  // 40 uploads of 256 KiB on one HTTP/2 connection, 50 ms round trip, with
  // the server's real limits: every one is taken whole.
  constexpr int kUploads = 40;
  constexpr std::size_t kBody = 256 << 10;
  LimitedServer server(ConnectionLimits{});
  DelayProxy proxy(server.endpoint(), 25ms);
  tcp::socket socket(client_io_);
  socket.connect(proxy.endpoint());
  testing::H2Client h2(std::move(socket));
  std::vector<std::int32_t> streams;
  for (int i = 0; i < kUploads; ++i) {
    streams.push_back(h2.request("PUT", "/any", {{"content-length", std::to_string(kBody)}}, std::string(kBody, 'u')));
  }
  const auto all_ended = [&] {
    return std::ranges::all_of(streams, [&](auto id) { return h2.stream(id).ended || h2.stream(id).reset; });
  };
  ASSERT_TRUE(h2.pump_until(all_ended, 60s));
  for (auto id : streams) {
    EXPECT_EQ(h2.stream(id).status, std::optional<unsigned>(200)) << id;
    EXPECT_EQ(h2.stream(id).body, "body=" + std::to_string(kBody)) << id;
    EXPECT_FALSE(h2.stream(id).reset) << id;
  }
}

TEST_F(HttpLimitsTest, BodiesOfAnySizeStayWithinTheBudget) {
  // Five bodies of 200,000 bytes held one byte short of their end fill the
  // budget as their bytes arrive; a sixth finds no room and is refused.
  constexpr std::size_t kBody = 200'000;
  BodyBudget budget(std::size_t{1} << 20, 256 << 10, 300ms);
  ConnectionLimits limits = short_limits();
  limits.bodies = &budget;
  limits.body_inactivity = 30s;
  LimitedServer server(limits);
  std::vector<RawClient> holders;
  for (int i = 0; i < 5; ++i) {
    holders.push_back(client(server));
    holders.back().send(put_head("/any", kBody) + std::string(kBody - 1, 'x'));
  }
  ASSERT_TRUE(eventually([&] { return budget.in_use() == 5 * (kBody - 1); })) << budget.in_use();
  auto late = client(server);
  const auto asked = Clock::now();
  ASSERT_TRUE(late.try_send(put_head("/any", kBody) + std::string(kBody, 'x')));
  const std::string answer = late.read_until("no room for it now", 10s);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(answer.ends_with("Failed to buffer the request body: no room for it now")) << answer;
  EXPECT_GE(Clock::now() - asked, 300ms);
  EXPECT_LE(budget.in_use(), budget.total());
  // The same over HTTP/2.
  {
    tcp::socket socket(client_io_);
    socket.connect(server.endpoint());
    testing::H2Client h2(std::move(socket));
    const auto late_stream = h2.request("PUT", "/any", {{"content-length", std::to_string(kBody)}}, std::string(kBody, 'x'));
    ASSERT_TRUE(h2.pump_until([&] { return h2.stream(late_stream).closed; }, 10s));
    EXPECT_EQ(h2.stream(late_stream).status, std::optional<unsigned>(503));
    EXPECT_EQ(h2.stream(late_stream).body, "Failed to buffer the request body: no room for it now");
    EXPECT_TRUE(h2.stream(late_stream).ended);
    EXPECT_LE(budget.in_use(), budget.total());
  }
  // Each held body is still whole when its last byte comes.
  holders.front().send("x");
  EXPECT_TRUE(holders.front().read_until("body=200000").ends_with("body=200000"));
  holders.clear();
  EXPECT_TRUE(eventually([&] { return budget.in_use() == 0; })) << budget.in_use();
}

TEST_F(HttpLimitsTest, AnswersTheClientDoesNotTakeEndAfterTheSendLimit) {
  const ScratchFile file("http_limits_test_unread", 8 << 20);
  AnswerFiles files(8);
  ConnectionLimits limits = short_limits();
  limits.answer_files = &files;
  LimitedServer server(limits);
  // The client's reactor takes its descriptors with its first socket.
  tcp::socket(client_io_).open(tcp::v4());
  const std::size_t before = open_descriptors();
  // HTTP/1 that never reads: the connection is closed, the file let go.
  {
    const auto start = Clock::now();
    RawClient reader_less(client_io_, server.endpoint(), 4096);
    reader_less.send("GET " + file.target() + " HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return files.in_use() == 1; }));
    EXPECT_TRUE(eventually([&] { return files.in_use() == 0; }));
    EXPECT_GE(Clock::now() - start, limits.send_inactivity);
    // (What the server had sent already still trickles into the small
    // buffer: the close shows on the server's side.)
    EXPECT_TRUE(eventually([&] { return server.connection_count() == 0; }));
  }
  EXPECT_TRUE(eventually([&] { return open_descriptors() == before; })) << open_descriptors() << " " << before;
  // HTTP/2 with the streams' window at 0: each stream is reset, the file
  // let go; the connection stays.
  tcp::socket socket(client_io_);
  socket.connect(server.endpoint());
  testing::H2Client h2(std::move(socket), 0);
  const auto start = Clock::now();
  const auto first = h2.request("GET", file.target());
  const auto second = h2.request("GET", file.target());
  ASSERT_TRUE(h2.pump_until([&] { return h2.stream(first).reset && h2.stream(second).reset; }, 10s));
  EXPECT_EQ(h2.stream(first).status, std::optional<unsigned>(200));
  EXPECT_EQ(h2.stream(first).reset, std::optional<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_GE(Clock::now() - start, limits.send_inactivity);
  EXPECT_TRUE(eventually([&] { return files.in_use() == 0; }));
  EXPECT_FALSE(h2.closed());
}

// The pace of an answer, a tenth of the real one: once 2 s have passed,
// 64 KiB (or the rest) taken in every second, and never 3 s without any.
ConnectionLimits tenth_answer_pace(BodyBudget& budget, AnswerFiles& files) {
  ConnectionLimits limits = tenth_pace(budget);
  limits.answer_files = &files;
  limits.send_inactivity = 3s;
  return limits;
}

TEST_F(HttpLimitsTest, AnswersTakenBelowThePaceEnd) {
  // Clients that take a byte of a long answer every 100 ms: progress, but
  // far below the pace. Their answers end once the grace has passed and
  // their places and files are given back.
  const ScratchFile file("http_limits_test_trickled", 8 << 20);
  AnswerFiles files(8);
  BodyBudget budget(1 << 20, 0, 1s);
  const ConnectionLimits limits = tenth_answer_pace(budget, files);
  LimitedServer server(limits);
  const auto start = Clock::now();
  // HTTP/1: the connection is closed.
  RawClient trickle(client_io_, server.endpoint(), 4096);
  trickle.send("GET " + file.target() + " HTTP/1.1\r\nHost: t\r\n\r\n");
  // HTTP/2: the stream's window opens a byte at a time, as the client
  // takes each; the stream is reset and the connection stays.
  tcp::socket socket(client_io_);
  socket.connect(server.endpoint());
  testing::H2Client h2(std::move(socket), 1);
  const auto stream = h2.request("GET", file.target());
  ASSERT_TRUE(eventually([&] { return files.in_use() == 2; }));
  const bool ended = eventually([&] {
    trickle.take_byte();
    h2.pump(100ms);
    return files.in_use() == 0 && h2.stream(stream).reset && server.connection_count() == 1;
  }, 15s);
  EXPECT_TRUE(ended) << files.in_use() << " " << server.connection_count();
  EXPECT_GE(Clock::now() - start, limits.pace_grace);
  EXPECT_EQ(h2.stream(stream).status, std::optional<unsigned>(200));
  EXPECT_EQ(h2.stream(stream).reset, std::optional<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_LT(h2.stream(stream).body.size(), std::size_t{1} << 10);
  EXPECT_FALSE(h2.closed());
}

// GET `target` on a connection of its own, to its end: the status line
// and the body's size.
std::pair<std::string, std::size_t> fetch(asio::io_context& io, const tcp::endpoint& endpoint,
                                          const std::string& target) {
  RawClient client(io, endpoint);
  client.send("GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  bool closed = false;
  const std::string answer = client.read_to_close(10s, closed);
  const auto head_end = answer.find("\r\n\r\n");
  return {status_line(answer), head_end == std::string::npos ? 0 : answer.size() - head_end - 4};
}

// Takes an answer at `rate` bytes a second for `steady`, then as fast as it
// comes: `take(most)` takes at most `most` bytes (0 when none came for a
// while), `over()` tells when the answer is whole or cut. False when it is
// neither within a minute. `starved`, when given, is set once this thread
// went unscheduled for longer than a tenth of a second (a loaded machine):
// then it may itself have taken less than it meant to.
template <class Take, class Over>
bool take_at(std::size_t rate, Clock::duration steady, Take take, Over over, bool* starved = nullptr) {
  const auto start = Clock::now();
  auto last = start;
  std::size_t taken = 0;
  while (!over()) {
    const auto now = Clock::now();
    // Each pass takes at most 10 ms when the thread runs.
    if (starved && now - last > 100ms) *starved = true;
    last = now;
    if (now - start > 60s) return false;
    std::size_t most = 65536;
    if (now - start < steady) {
      const auto due = static_cast<std::size_t>(rate * std::chrono::duration<double>(now - start).count());
      if (due <= taken) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      most = std::min(most, due - taken);
    }
    taken += take(most);
  }
  return true;
}

// A reader that should get its answer whole and did not, but whose own
// thread was held up meanwhile, tries again, a few times: the server may
// rightly have cut a client that fell behind.
constexpr int kTriesWhenStarved = 4;

TEST_F(HttpLimitsTest, AnswersAreJudgedByWhatTheClientTakes) {
  // Long answers taken steadily, over HTTP/1 and over HTTP/2 (windows as
  // large as a browser's), for the grace and four windows, then as fast as
  // they come, with the socket buffers the system gives: a full send
  // buffer takes more only once a large part of it has drained, seconds
  // apart at these rates. Above the floor they arrive whole; below it they
  // are cut.
  AnswerFiles files(16);
  BodyBudget budget(1 << 20, 0, 1s);
  const ConnectionLimits limits = tenth_answer_pace(budget, files);
  LimitedServer server(limits);
  const std::size_t floor = limits.pace_bytes;  // a second
  const auto steady = limits.pace_grace + 4 * limits.pace_window;
  struct Case {
    double times;  // the floor
    bool h2;
    bool whole;
  };
  const Case cases[] = {{2, false, true}, {10, false, true}, {20, false, true}, {0.5, false, false},
                        {2, true, true},  {10, true, true},  {20, true, true},  {0.5, true, false}};
  // Each answer is longer than what the steady part takes and the socket
  // buffers hold.
  std::map<double, ScratchFile> files_of;
  for (const auto& c : cases) {
    const auto length = static_cast<std::size_t>(c.times * static_cast<double>(floor) *
                                                  std::chrono::duration<double>(steady).count()) + (8 << 20);
    files_of.try_emplace(c.times, "http_limits_test_steady_" + std::to_string(length), length);
  }
  struct Outcome {
    bool whole;
    std::string how;
    bool starved = false;  // the reader's own thread was held up
  };
  const auto run = [&](const Case& c) -> Outcome {
    const auto rate = static_cast<std::size_t>(c.times * static_cast<double>(floor));
    const ScratchFile& file = files_of.at(c.times);
    const std::size_t length = file.size();
    asio::io_context io;
    bool starved = false;
    // One that should be cut stays below the floor for long after its first
    // window is judged, however late a loaded machine lets the server look
    // (then it takes what is left in its socket at once).
    const auto slow_for = c.whole ? steady : 3 * steady;
    if (c.h2) {
      tcp::socket socket(io);
      socket.connect(server.endpoint());
      testing::H2Client h2(std::move(socket), std::uint32_t{32} << 20);
      const auto id = h2.request("GET", file.target());
      const bool over = take_at(
          rate, slow_for, [&](std::size_t most) { return h2.pump(10ms, most); },
          [&] { return h2.stream(id).ended || h2.stream(id).reset || h2.closed(); }, &starved);
      const auto& s = h2.stream(id);
      return {over && s.ended && !s.reset,
              std::to_string(s.body.size()) + " bytes, reset " + std::to_string(s.reset.value_or(0)) +
                  (h2.closed() ? ", closed" : "") + (over ? "" : ", neither whole nor cut"),
              starved};
    }
    RawClient client(io, server.endpoint());
    client.send("GET " + file.target() + " HTTP/1.1\r\nHost: t\r\n\r\n");
    const auto body = [&] {
      const auto end = client.received().find("\r\n\r\n");
      return end == std::string::npos ? 0 : client.received().size() - end - 4;
    };
    const bool over = take_at(
        rate, slow_for, [&](std::size_t most) { return client.take(most, 10ms); },
        [&] { return client.closed() || body() >= length; }, &starved);
    return {over && body() == length,
            std::to_string(body()) + " bytes" + (client.closed() ? ", closed" : "") +
                (over ? "" : ", neither whole nor cut"),
            starved};
  };
  std::vector<std::future<Outcome>> results;
  for (const auto& c : cases) results.push_back(std::async(std::launch::async, run, c));
  for (std::size_t i = 0; i < results.size(); ++i) {
    auto outcome = results[i].get();
    for (int tries = 1; cases[i].whole && !outcome.whole && outcome.starved && tries < kTriesWhenStarved; ++tries) {
      outcome = run(cases[i]);
    }
    EXPECT_EQ(outcome.whole, cases[i].whole) << (cases[i].h2 ? "HTTP/2 at " : "HTTP/1 at ") << cases[i].times
                                             << " times the floor: " << outcome.how
                                             << (outcome.starved ? " (the reader was held up)" : "");
  }
  // The places of those cut are given back.
  EXPECT_TRUE(eventually([&] { return files.in_use() == 0; })) << files.in_use();
}

TEST_F(HttpLimitsTest, Http2AnswersAreJudgedByTheirOwnBytes) {
  // HTTP/2 connections that each carry many long answers and take the
  // connection at a given pace in all: each answer counts only its own
  // bytes, so a connection keeps going as many answers as its pace covers
  // at the floor, as that many HTTP/1 connections would; the others are
  // reset and their places given back, and another client is answered
  // meanwhile.
  const ScratchFile file("http_limits_test_own_bytes", 8 << 20);
  BodyBudget budget(1 << 20, 0, 1s);
  struct Case {
    std::string name;
    int connections;
    int streams;
    double floors;           // the pace each connection is taken at, in floors
    std::size_t kept;        // places still held once the others are reset
  };
  const Case cases[] = {
      {"8 x 32 answers, each connection at 1.25 floors", 8, 32, 1.25, 8},
      {"2 x 32 answers, each connection at the floor", 2, 32, 1, 2},
  };
  for (const auto& c : cases) {
    AnswerFiles files(static_cast<std::size_t>(c.connections * c.streams), AnswerFiles::kMemory, 1s);
    const ConnectionLimits limits = tenth_answer_pace(budget, files);
    LimitedServer server(limits);
    const auto rate = static_cast<std::size_t>(c.floors * static_cast<double>(limits.pace_bytes));
    std::atomic<bool> stop = false;
    // (The resets reach these clients only behind the bytes already in
    // their sockets: the places show them.)
    std::vector<std::future<void>> readers;
    for (int i = 0; i < c.connections; ++i) {
      readers.push_back(std::async(std::launch::async, [&] {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(server.endpoint());
        testing::H2Client h2(std::move(socket), std::uint32_t{32} << 20);
        for (int j = 0; j < c.streams; ++j) h2.request("GET", file.target());
        take_at(rate, 60s, [&](std::size_t most) { return h2.pump(10ms, most); },
                [&] { return stop || h2.closed(); });
      }));
    }
    // (On a loaded machine the first may be reset before the last are
    // asked for: the places are not waited for all at once.)
    ASSERT_TRUE(eventually([&] { return files.in_use() > c.kept; })) << c.name << ": " << files.in_use();
    EXPECT_TRUE(eventually([&] { return files.in_use() <= c.kept; }, 30s)) << c.name << ": " << files.in_use();
    EXPECT_EQ(fetch(client_io_, server.endpoint(), file.target()),
              std::make_pair(std::string("HTTP/1.1 200 OK"), std::size_t{8} << 20)) << c.name;
    stop = true;
    for (auto& r : readers) r.get();
  }
}

TEST_F(HttpLimitsTest, Http2AnswersTakenAtTheirFloorsInAllComeWhole) {
  // One connection, eight long answers, taken at twice their eight floors
  // in all for the grace and four windows, then as fast as they come: the
  // server shares the connection's sending among them, so each keeps its
  // pace and all come whole.
  constexpr int kAnswers = 8;
  AnswerFiles files(16);
  BodyBudget budget(1 << 20, 0, 1s);
  const ConnectionLimits limits = tenth_answer_pace(budget, files);
  LimitedServer server(limits);
  const auto steady = limits.pace_grace + 4 * limits.pace_window;
  const std::size_t rate = 2 * kAnswers * limits.pace_bytes;
  const auto length = static_cast<std::size_t>(2 * static_cast<double>(limits.pace_bytes) *
                                               std::chrono::duration<double>(steady).count()) + (4 << 20);
  const ScratchFile file("http_limits_test_shared_" + std::to_string(length), length);
  for (int tries = 1;; ++tries) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(server.endpoint());
    testing::H2Client h2(std::move(socket), std::uint32_t{32} << 20);
    std::vector<std::int32_t> ids;
    for (int i = 0; i < kAnswers; ++i) ids.push_back(h2.request("GET", file.target()));
    const auto over = [&] {
      return h2.closed() || std::ranges::all_of(ids, [&](auto id) { return h2.stream(id).ended || h2.stream(id).reset; });
    };
    bool starved = false;
    const bool ended = take_at(rate, steady, [&](std::size_t most) { return h2.pump(10ms, most); }, over, &starved);
    const bool whole = ended && std::ranges::all_of(ids, [&](auto id) {
      const auto& s = h2.stream(id);
      return s.ended && !s.reset && s.body.size() == length;
    });
    if (!whole && starved && tries < kTriesWhenStarved) continue;
    EXPECT_TRUE(ended);
    for (const auto id : ids) {
      const auto& s = h2.stream(id);
      EXPECT_TRUE(s.ended && !s.reset && s.body.size() == length)
          << "stream " << id << ": " << s.body.size() << " bytes, reset " << s.reset.value_or(0)
          << (starved ? " (the reader was held up)" : "");
    }
    break;
  }
  EXPECT_TRUE(eventually([&] { return files.in_use() == 0; })) << files.in_use();
}

TEST_F(HttpLimitsTest, Http2ConnectionsHoldNoStepMemoryBetweenSteps) {
  // HTTP/2 connections that each took a long answer, all at once and as fast
  // as it came (so the server frames wide steps, several at a time), and
  // stay open: none holds the memory of a step once its bytes are written;
  // the server keeps only a few blocks for the next steps, so also once the
  // connections close.
  constexpr int kConnections = 12;
  constexpr std::size_t kLength = std::size_t{4} << 20;
  const ScratchFile file("http_limits_test_steps", kLength);
  AnswerFiles files(kConnections);
  ConnectionLimits limits = framing_limits();
  limits.answer_files = &files;
  LimitedServer server(limits);
  const auto before = H2Session::steps();
  std::vector<std::unique_ptr<testing::H2Client>> clients;
  std::vector<std::int32_t> ids;
  for (int i = 0; i < kConnections; ++i) {
    tcp::socket socket(client_io_);
    socket.connect(server.endpoint());
    clients.push_back(std::make_unique<testing::H2Client>(std::move(socket), std::uint32_t{32} << 20));
    ids.push_back(clients.back()->request("GET", file.target()));
  }
  const auto over = [&](int i) {
    const auto& s = clients[i]->stream(ids[i]);
    return s.ended || s.reset || clients[i]->closed();
  };
  for (const auto deadline = Clock::now() + 60s; Clock::now() < deadline;) {
    bool all = true;
    for (int i = 0; i < kConnections; ++i) {
      if (!over(i)) {
        all = false;
        clients[i]->pump(1ms);
      }
    }
    if (all) break;
  }
  for (int i = 0; i < kConnections; ++i) {
    const auto& s = clients[i]->stream(ids[i]);
    ASSERT_TRUE(s.ended && !s.reset && s.body.size() == kLength)
        << "connection " << i << ": " << s.body.size() << " bytes, reset " << s.reset.value_or(0);
  }
  EXPECT_GT(H2Session::steps().wide, before.wide);
  const auto lean = [] {
    const auto now = H2Session::steps();
    return now.in_use == 0 && now.mapped <= H2Session::Steps::kKeptBytes;
  };
  EXPECT_TRUE(eventually(lean)) << H2Session::steps().in_use << " blocks held and " << H2Session::steps().mapped
                                << " bytes mapped with " << kConnections << " connections open";
  clients.clear();
  EXPECT_TRUE(eventually([&] { return server.connection_count() == 0; }));
  EXPECT_TRUE(lean()) << H2Session::steps().mapped << " bytes mapped once the connections closed";
}

TEST_F(HttpLimitsTest, AnswerFilesAreBounded) {
  const ScratchFile large("http_limits_test_bounded_large", 8 << 20);
  const ScratchFile small("http_limits_test_bounded_small", 1000);
  AnswerFiles files(1, AnswerFiles::kMemory, 1s);
  ConnectionLimits limits = short_limits();
  limits.answer_files = &files;
  limits.send_inactivity = 30s;
  LimitedServer server(limits);
  RawClient holder(client_io_, server.endpoint(), 4096);
  holder.send("GET " + large.target() + " HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return files.in_use() == 1; }));
  struct Case {
    std::string name;
    std::string target;
    std::string status;
    std::string body_end;
  };
  const Case cases[] = {
      {"a long answer beyond the bound", large.target(), "HTTP/1.1 503 Service Unavailable",
       "too many answers are being sent at once"},
      {"a short one, read at once", small.target(), "HTTP/1.1 200 OK", std::string(1000, 'f')},
  };
  for (const auto& c : cases) {
    auto socket = client(server);
    socket.send("GET " + c.target + " HTTP/1.1\r\nHost: t\r\n\r\n");
    const std::string answer = socket.read_until(c.body_end);
    EXPECT_EQ(status_line(answer), c.status) << c.name;
    EXPECT_TRUE(answer.ends_with(c.body_end)) << c.name;
  }
  EXPECT_EQ(files.in_use(), 1u);
}

TEST_F(HttpLimitsTest, StalledAnswersLeaveDescriptorsForNewClients) {
  // HTTP/2 connections ask for more long file answers than the process has
  // descriptors, with the streams' window at 0; the answers' files stay
  // within a quarter of the limit, and a new client is answered meanwhile.
  // (Those that find no place wait less than the send limit.)
  const ScratchFile file("http_limits_test_stalled", 8 << 20);
  AnswerFiles files(0, AnswerFiles::kMemory, 500ms);
  ConnectionLimits limits = short_limits();
  limits.answer_files = &files;
  limits.send_inactivity = 2s;
  LimitedServer server(limits);
  asio::io_context io;
  std::vector<std::unique_ptr<testing::H2Client>> clients;
  for (int i = 0; i < 3; ++i) {
    tcp::socket socket(io);
    socket.connect(server.endpoint());
    clients.push_back(std::make_unique<testing::H2Client>(std::move(socket), 0));
  }
  // Its descriptor is taken beforehand: client and server share the limit.
  tcp::socket late(client_io_);
  late.open(tcp::v4());
  ASSERT_TRUE(eventually([&] { return server.connection_count() == clients.size(); }));
  const auto soft = static_cast<rlim_t>(open_descriptors() + 150);
  const vumi::testing::FileLimit limit(soft);
  ASSERT_TRUE(limit.ok());
  const std::size_t bound = soft / 4;
  const std::size_t before = open_descriptors();
  std::vector<std::pair<testing::H2Client*, std::int32_t>> streams;
  for (auto& c : clients) {
    for (int i = 0; i < 100; ++i) streams.emplace_back(c.get(), c->request("GET", file.target()));
  }
  auto heads = [&] {
    for (auto& c : clients) c->pump(10ms);
    return std::ranges::count_if(streams, [](auto& s) { return s.first->stream(s.second).status.has_value(); });
  };
  ASSERT_TRUE(eventually([&] { return heads() == 300; })) << heads();
  EXPECT_LE(open_descriptors(), before + bound);
  const auto with_files = std::ranges::count_if(
      streams, [](auto& s) { return s.first->stream(s.second).status == std::optional<unsigned>(200); });
  EXPECT_GT(with_files, 0);
  EXPECT_LE(static_cast<std::size_t>(with_files), bound);
  // The new client.
  boost::system::error_code ec;
  late.connect(server.endpoint(), ec);
  if (!ec) asio::write(late, asio::buffer(std::string_view("GET /echo?late HTTP/1.1\r\nHost: t\r\n\r\n")), ec);
  std::string answer;
  pollfd fd{late.native_handle(), POLLIN, 0};
  if (!ec && ::poll(&fd, 1, 10000) > 0) {
    char buffer[4096];
    answer.assign(buffer, late.read_some(asio::buffer(buffer), ec));
  }
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  // After the send limit every stalled stream is reset and its file let go.
  EXPECT_TRUE(eventually([&] {
    for (auto& c : clients) c->pump(10ms);
    return std::ranges::all_of(streams, [](auto& s) { return s.first->stream(s.second).reset.has_value(); });
  }, 20s));
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= before; })) << open_descriptors() << " " << before;
}

// HTTP/2 clients that ask for `per_client` answers each with the streams'
// window at 0, so that none goes out; pumped until every answer's head is in.
class StalledClients {
 public:
  StalledClients(const tcp::endpoint& endpoint, int clients, int per_client, const std::string& target) {
    for (int i = 0; i < clients; ++i) {
      tcp::socket socket(io_);
      socket.connect(endpoint);
      clients_.push_back(std::make_unique<testing::H2Client>(std::move(socket), 0));
      for (int j = 0; j < per_client; ++j) streams_.emplace_back(i, clients_.back()->request("GET", target));
    }
  }

  bool all_answered() {
    return eventually([&] {
      for (auto& c : clients_) c->pump(10ms);
      return std::ranges::all_of(streams_, [&](auto& s) { return stream(s).status.has_value(); });
    }, 30s);
  }
  // The answers of `client` (of all when negative) with `status`.
  std::size_t count(unsigned status, int client = -1) {
    return static_cast<std::size_t>(std::ranges::count_if(streams_, [&](auto& s) {
      return (client < 0 || s.first == client) && stream(s).status == std::optional<unsigned>(status);
    }));
  }
  // The body of the first answer with `status`, its window opened for it.
  std::string first_body(unsigned status) {
    auto it = std::ranges::find_if(streams_,
                                   [&](auto& s) { return stream(s).status == std::optional<unsigned>(status); });
    if (it == streams_.end()) return {};
    auto& client = *clients_[static_cast<std::size_t>(it->first)];
    client.open_window(it->second, 65535);
    client.pump_until([&] { return stream(*it).ended; }, 10s);
    return stream(*it).body;
  }

 private:
  testing::H2Client::Stream& stream(const std::pair<int, std::int32_t>& s) {
    return clients_[static_cast<std::size_t>(s.first)]->stream(s.second);
  }

  asio::io_context io_;
  std::vector<std::unique_ptr<testing::H2Client>> clients_;
  std::vector<std::pair<int, std::int32_t>> streams_;  // client, stream
};

TEST_F(HttpLimitsTest, AFewConnectionsHoldAtMostTheirShareOfAnswerPlaces) {
  // Each connection gets its share of the places for long answers and,
  // its clients taking nothing, is refused beyond it once the wait has
  // passed; another client's long answer goes out meanwhile.
  const ScratchFile file("http_limits_test_shared", 1 << 20);
  AnswerFiles files(256, AnswerFiles::kMemory, 1s);
  ConnectionLimits limits = short_limits();
  limits.answer_files = &files;
  limits.send_inactivity = 30s;
  LimitedServer server(limits);
  constexpr int kClients = 3;
  constexpr std::size_t kShare = AnswerFiles::kPlacesPerConnection;
  StalledClients stalled(server.endpoint(), kClients, 100, file.target());
  ASSERT_TRUE(stalled.all_answered());
  for (int c = 0; c < kClients; ++c) {
    EXPECT_EQ(stalled.count(200, c), kShare) << c;
    EXPECT_EQ(stalled.count(503, c), 100 - kShare) << c;
  }
  EXPECT_EQ(files.in_use(), kClients * kShare);
  EXPECT_EQ(stalled.first_body(503), "too many answers are being sent on this connection at once");
  EXPECT_EQ(fetch(client_io_, server.endpoint(), file.target()),
            std::make_pair(std::string("HTTP/1.1 200 OK"), std::size_t{1} << 20));
}

TEST_F(HttpLimitsTest, AnswersWaitingForAPlaceHoldNoFile) {
  // At a low descriptor limit, HTTP/2 connections that never open their
  // streams' windows ask for many more long answers than there are places:
  // those waiting for a place hold no descriptor of their file, so the
  // file is open at most once a place (and a few in hand), no route runs
  // out of descriptors, and other clients are answered meanwhile.
  const ScratchFile file("http_limits_test_waiting_file", 8 << 20);
  const ScratchFile small("http_limits_test_waiting_small", 1000);
  AnswerFiles files(0, AnswerFiles::kMemory, 2s);
  ConnectionLimits limits = short_limits();
  limits.answer_files = &files;
  limits.send_inactivity = 30s;
  LimitedServer server(limits);
  // The client's reactor takes its descriptors with its first socket.
  tcp::socket(client_io_).open(tcp::v4());
  const vumi::testing::FileLimit limit(static_cast<rlim_t>(open_descriptors() + 160));
  ASSERT_TRUE(limit.ok());
  const std::string path = std::filesystem::canonical(file.target().substr(std::string_view("/file?").size()));
  std::atomic<bool> stop = false;
  std::atomic<std::size_t> most_open = 0;
  std::thread sampler([&] {
    while (!stop) {
      std::size_t open = 0;
      std::error_code ec;
      for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        if (std::filesystem::read_symlink(it->path(), ec) == path) ++open;
        ec.clear();
      }
      most_open = std::max<std::size_t>(most_open, open);
      std::this_thread::sleep_for(2ms);
    }
  });
  constexpr int kClients = 8;
  constexpr int kStreams = static_cast<int>(AnswerFiles::kPlacesPerConnection);
  StalledClients stalled(server.endpoint(), kClients, kStreams, file.target());
  ASSERT_TRUE(eventually([&] { return files.in_use() == files.limit(); })) << files.in_use() << " " << files.limit();
  // Other routes, while the rest wait for a place.
  EXPECT_EQ(fetch(client_io_, server.endpoint(), "/echo?other"), std::make_pair(std::string("HTTP/1.1 200 OK"), std::size_t{11}));
  EXPECT_EQ(fetch(client_io_, server.endpoint(), small.target()), std::make_pair(std::string("HTTP/1.1 200 OK"), std::size_t{1000}));
  ASSERT_TRUE(stalled.all_answered());
  stop = true;
  sampler.join();
  EXPECT_EQ(stalled.count(200), files.limit());
  EXPECT_EQ(stalled.count(503), kClients * kStreams - files.limit());
  EXPECT_EQ(stalled.count(500), 0u);
  EXPECT_LE(most_open.load(), files.limit() + 4) << files.limit();
}

TEST_F(HttpLimitsTest, ShortAnswersStayWithinTheirMemory) {
  // Short answers, read whole, that the clients take nothing of: they hold
  // no more than the answers' memory and the rest are refused once the
  // wait has passed; another
  // client's long answer goes out meanwhile; the memory is given back when
  // the clients go.
  const ScratchFile short_file("http_limits_test_short", FileBodyReader::kPieceSize);
  const ScratchFile long_file("http_limits_test_long", 1 << 20);
  AnswerFiles files(16, 4 * FileBodyReader::kPieceSize, 1s);
  ConnectionLimits limits = short_limits();
  limits.answer_files = &files;
  limits.send_inactivity = 30s;
  LimitedServer server(limits);
  {
    StalledClients stalled(server.endpoint(), 5, 20, short_file.target());
    ASSERT_TRUE(stalled.all_answered());
    EXPECT_EQ(stalled.count(200), 4u);
    EXPECT_EQ(stalled.count(503), 96u);
    EXPECT_EQ(files.memory_in_use(), 4 * FileBodyReader::kPieceSize);
    EXPECT_EQ(files.in_use(), 0u);
    EXPECT_EQ(stalled.first_body(503), "too many answers are being sent at once");
    EXPECT_EQ(fetch(client_io_, server.endpoint(), long_file.target()),
              std::make_pair(std::string("HTTP/1.1 200 OK"), std::size_t{1} << 20));
  }
  EXPECT_TRUE(eventually([&] { return files.memory_in_use() == 0; })) << files.memory_in_use();
}

TEST_F(HttpLimitsTest, AnswersWaitForTheirPlaceOrMemory) {
  // HTTP/2 clients that open the streams the server advertises and take
  // what comes at full speed: answers beyond a connection's places, or
  // beyond the short answers' memory, wait for those that go before them
  // instead of being refused.
  const ScratchFile long_file("http_limits_test_waiting_long", 1 << 20);
  const ScratchFile short_file("http_limits_test_waiting_short", FileBodyReader::kPieceSize);
  struct Case {
    std::string name;
    int clients;
    const ScratchFile& file;
    std::size_t size;
  };
  const Case cases[] = {
      {"100 long answers on one connection", 1, long_file, std::size_t{1} << 20},
      {"4 x 100 short answers at once", 4, short_file, FileBodyReader::kPieceSize},
  };
  for (const auto& c : cases) {
    // Memory for 16 short answers; waits long enough for a loaded machine.
    AnswerFiles files(256, 16 * FileBodyReader::kPieceSize, 60s);
    ConnectionLimits limits = framing_limits();
    limits.answer_files = &files;
    LimitedServer server(limits);
    asio::io_context io;
    std::vector<std::unique_ptr<testing::H2Client>> clients;
    std::vector<std::pair<testing::H2Client*, std::int32_t>> streams;
    for (int i = 0; i < c.clients; ++i) {
      tcp::socket socket(io);
      socket.connect(server.endpoint());
      clients.push_back(std::make_unique<testing::H2Client>(std::move(socket), 1 << 20));
      for (int j = 0; j < 100; ++j) streams.emplace_back(clients.back().get(), clients.back()->request("GET", c.file.target()));
    }
    const auto ended = [&] {
      return std::ranges::all_of(streams, [](auto& s) { return s.first->stream(s.second).ended || s.first->stream(s.second).reset; });
    };
    for (const auto deadline = Clock::now() + 120s; !ended() && Clock::now() < deadline;) {
      // Whatever has come on each, without waiting on one while others have more.
      for (auto& client : clients) client->pump(clients.size() == 1 ? 10ms : 0ms);
    }
    EXPECT_TRUE(ended()) << c.name;
    const auto whole = std::ranges::count_if(streams, [&](auto& s) {
      const auto& stream = s.first->stream(s.second);
      return stream.status == std::optional<unsigned>(200) && stream.ended && stream.body.size() == c.size;
    });
    EXPECT_EQ(static_cast<std::size_t>(whole), streams.size()) << c.name;
    EXPECT_TRUE(eventually([&] { return files.in_use() == 0 && files.memory_in_use() == 0; })) << c.name;
  }
}

TEST_F(HttpLimitsTest, AWaitingAnswerIsReopenedThroughNoLink) {
  // A long answer waits for the one place while a folder of its file's
  // name is swapped for a link to a tree of the same names outside the
  // root: it is answered 503 and nothing outside is opened. Left alone, it
  // is sent whole.
  constexpr std::size_t kSize = std::size_t{1} << 20;
  const std::string changed = "the file changed while its answer waited";
  struct Case {
    std::string name;
    std::function<void(const testing::SwappableTree&)> change;
    std::string status;
    std::string body;
  };
  const Case cases[] = {
      {"nothing changed", [](const testing::SwappableTree&) {}, "HTTP/1.1 200 OK", std::string(kSize, 'r')},
      {"its folder swapped for a link", [](const testing::SwappableTree& t) { t.swap_for_link("acq/chunks"); },
       "HTTP/1.1 503 Service Unavailable", changed},
      {"a folder above swapped for a link", [](const testing::SwappableTree& t) { t.swap_for_link("acq"); },
       "HTTP/1.1 503 Service Unavailable", changed},
  };
  const ScratchFile held("http_limits_test_reopen_held", 8 << 20);
  for (const auto& c : cases) {
    const testing::SwappableTree tree(kSize);
    AnswerFiles files(1, AnswerFiles::kMemory, 60s);
    ConnectionLimits limits = short_limits();
    limits.answer_files = &files;
    limits.send_inactivity = 30s;
    LimitedServer server(limits);
    std::optional<RawClient> holder(std::in_place, client_io_, server.endpoint(), 4096);
    holder->send("GET " + held.target() + " HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return files.in_use() == 1; })) << c.name;
    auto waiter = client(server);
    waiter.send("GET /file?" + tree.file().string() + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return files.waiting() == 1; })) << c.name;
    testing::OpensWatch watch(tree);
    c.change(tree);
    holder.reset();  // its place goes to the waiting answer
    bool closed = false;
    const std::string answer = waiter.read_to_close(30s, closed);
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(status_line(answer), c.status) << c.name;
    const auto head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << c.name;
    // Its own text and nothing else.
    EXPECT_EQ(answer.size() - head_end - 4, c.body.size()) << c.name;
    EXPECT_TRUE(answer.ends_with(c.body)) << c.name;
    EXPECT_EQ(watch.opens(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace zederid_or::web_api
