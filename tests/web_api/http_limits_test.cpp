// The HTTP/1 session's strict framing and every connection's time limits,
// on a real loopback socket with raw request texts and limits short enough
// for a test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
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
#include "src/web_api/engine/http_server.hpp"
#include "src/web_api/models.hpp"
#include "src/web_api/router.hpp"
#include "src/web_api/state.hpp"

namespace zederid_or::web_api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSmallLimit = 1000;

ConnectionLimits short_limits() {
  ConnectionLimits limits;
  limits.request_head = 300ms;
  limits.body_inactivity = 300ms;
  limits.idle = 300ms;
  return limits;
}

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
  router->add(Method::Get, "/echo", [](const Request& r, ServerState) -> asio::awaitable<Response> {
    co_return text_response(200, "query=" + r.query);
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
  RawClient(asio::io_context& io, const tcp::endpoint& endpoint) : socket_(io) {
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
  bool read_more(Clock::time_point deadline) {
    if (closed_) return false;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd fd{socket_.native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(std::max<long>(wait.count(), 0))) <= 0) return false;
    char chunk[65536];
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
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

class HttpLimitsTest : public ::testing::Test {
 protected:
  // Only the limits a test is about are short: a client stalled on a loaded
  // machine must not run into one that it is not about.
  virtual ConnectionLimits limits() const { return short_limits(); }

  void SetUp() override {
    server_ = std::make_shared<HttpServer>(strand_, limits_router(), ServerState{}, limits());
    auto bound = server_->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ASSERT_TRUE(bound.has_value());
    endpoint_ = *bound;
    asio::co_spawn(strand_, server_->run(),
                   asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr) { done_.set_value(); }));
  }

  void TearDown() override {
    asio::post(strand_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
    done_.get_future().wait_for(5s);
  }

  RawClient client() { return RawClient(client_io_, endpoint_); }

  Runtime runtime_{2};
  asio::strand<asio::io_context::executor_type> strand_{asio::make_strand(runtime_.io())};
  std::shared_ptr<HttpServer> server_;
  tcp::endpoint endpoint_;
  asio::cancellation_signal cancel_;
  std::promise<void> done_;
  asio::io_context client_io_;
};

// Framing, not time: the default limits.
class HttpFramingTest : public HttpLimitsTest {
  ConnectionLimits limits() const override { return {}; }
};

// The idle limit alone is short.
class HttpIdleTest : public HttpLimitsTest {
  ConnectionLimits limits() const override {
    ConnectionLimits limits;
    limits.idle = short_limits().idle;
    return limits;
  }
};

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

TEST_F(HttpFramingTest, AmbiguousFramingIsRefusedAndCloses) {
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
    auto socket = client();
    socket.send(c.request);
    bool closed = false;
    std::string answer = socket.read_to_close(5s, closed);
    EXPECT_EQ(status_line(answer), c.status) << c.name;
    EXPECT_EQ(answer.find("smuggled"), std::string::npos) << c.name << ": the body ran as a request";
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << c.name << ": more than one answer";
    EXPECT_TRUE(closed) << c.name;
  }
}

TEST_F(HttpFramingTest, WellFramedRequestsStillPass) {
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
    auto socket = client();
    socket.send(c.request);
    std::string answer = socket.read_until(c.body);
    EXPECT_EQ(status_line(answer), c.request.find("HTTP/1.0") != std::string::npos ? "HTTP/1.0 200 OK" : "HTTP/1.1 200 OK")
        << c.name;
    EXPECT_TRUE(answer.ends_with(c.body)) << c.name << ": " << answer;
  }
}

TEST_F(HttpFramingTest, ChunkFramingCountsTowardTheBodyLimit) {
  // 300 body bytes in 1-byte chunks take 6 bytes each on the wire.
  auto limited = client();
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
  auto lenient = client();
  ASSERT_TRUE(lenient.try_send(flood));
  answer = lenient.read_until("length limit exceeded");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large");

  // The same body in one chunk is read.
  auto whole = client();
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

TEST_F(HttpIdleTest, IdleKeepAliveConnectionsAreClosed) {
  auto socket = client();
  // Before the request: the server's idle time starts after its answer,
  // which may reach this client later than that.
  const auto sent = Clock::now();
  socket.send("GET /echo?1 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(status_line(socket.read_until("query=1")), "HTTP/1.1 200 OK");
  EXPECT_TRUE(socket.closed_within(5s));
  EXPECT_GE(Clock::now() - sent, short_limits().idle);
}

TEST_F(HttpIdleTest, IdleHttp2ConnectionsGetGoaway) {
  auto socket = client();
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
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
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
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 1 + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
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
  ::setrlimit(RLIMIT_NOFILE, &saved);
  for (int fd : fillers) ::close(fd);
  EXPECT_GT(hogs.size(), 0u);
  EXPECT_LT(hogs.size(), 64u) << "the descriptors did not run out";
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace zederid_or::web_api
