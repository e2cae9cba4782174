// The connection cap against floods: connections that send nothing, or
// trickle a request head, each opened again as soon as the server closes
// it, from one loopback address, while honest clients (every shape a
// client may take within the server's limits) come from another, or from
// the same one. Real loopback sockets, raw HTTP/1 and an nghttp2 client.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/runtime/runtime.hpp"
#include "src/web_api/engine/http_server.hpp"
#include "src/web_api/router.hpp"
#include "src/web_api/state.hpp"
#include "tests/web_api/h2_client.hpp"
#include "tests/web_api/limited_server.hpp"

namespace zederid_or::web_api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kCap = 16;

std::shared_ptr<Router> cap_router() {
  auto router = std::make_shared<Router>();
  router->add(Method::Get, "/echo", [](const Request& r, ServerState) -> asio::awaitable<Response> {
    co_return text_response(200, "query=" + r.query);
  });
  router->add(
      Method::Put, "/upload",
      [](const Request& r, ServerState) -> asio::awaitable<Response> {
        co_return text_response(200, "body=" + std::to_string(r.body.size()));
      },
      std::size_t{2} << 20);
  // A board read that the board never answers: the handler gives up after
  // a while and answers 408, as the board routes do.
  router->add(
      Method::Get, "/board/raw",
      [](const Request&, ServerState) -> asio::awaitable<Response> {
        asio::steady_timer wait(co_await asio::this_coro::executor, 1s);
        co_await wait.async_wait(asio::use_awaitable);
        co_return text_response(408, "late");
      },
      BodyPolicy::lenient(), HandlerWaits::Yes);
  return router;
}

// The cap scaled down; a body that brings nothing for 100 ms counts as
// stalled, so that a pause of any honest client is longer than that.
ConnectionLimits cap_limits() {
  ConnectionLimits limits;
  limits.pace_bytes = 0;
  limits.max_connections = kCap;
  limits.stall = 100ms;
  return limits;
}

// The cap's server: its limits and routes unless others are given.
class CapServer : public testing::LimitedServer {
 public:
  explicit CapServer(ConnectionLimits limits = cap_limits()) : LimitedServer(limits, cap_router()) {}
};

template <class Done>
bool eventually(Done done, Clock::duration limit = 20s) {
  return testing::eventually(std::move(done), limit);
}

const auto kFlooder = asio::ip::make_address("127.0.0.1");
const auto kOther = asio::ip::make_address("127.0.0.2");

// A socket connected to the server from `from`.
tcp::socket connect_from(asio::io_context& io, const asio::ip::address& from, const tcp::endpoint& to) {
  tcp::socket socket(io);
  socket.open(to.protocol());
  socket.bind(tcp::endpoint(from, 0));
  socket.connect(to);
  socket.set_option(tcp::no_delay(true));
  return socket;
}

// Connections from one address that send nothing (or trickle a request
// head, a byte to each every 50 ms), each opened again as soon as the
// server closes it, until stopped. Bounded: 60 s and 200,000 connections.
class Flood {
 public:
  enum class Kind { Silent, Trickle };
  Flood(const tcp::endpoint& to, const asio::ip::address& from, std::size_t count, Kind kind)
      : thread_([this, to, from, count, kind] { run(to, from, count, kind); }) {}
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  // Connections the server closed.
  std::size_t closed() const noexcept { return closed_; }

  // Stops opening connections again, until resume(); those open stay.
  void pause() {
    pause_ = true;
    for (int i = 0; i < 10'000 && !paused_; ++i) std::this_thread::sleep_for(1ms);
  }
  void resume() { pause_ = false; }

 private:
  void run(const tcp::endpoint& to, const asio::ip::address& from, std::size_t count, Kind kind) {
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> sockets(count);
    auto open = [&](std::size_t i) {
      sockets[i].reset();
      try {
        sockets[i] = std::make_unique<tcp::socket>(connect_from(io, from, to));
        if (kind == Kind::Trickle) send(*sockets[i], "GET /echo HTTP/1.1\r\nX-Slow: ");
      } catch (const std::exception&) {
        // Refused (the machine is out of something): tried again below.
      }
    };
    for (std::size_t i = 0; i < count; ++i) open(i);
    auto trickled = Clock::now();
    for (const auto deadline = Clock::now() + 60s; !stop_ && Clock::now() < deadline && closed_ < 200'000;) {
      paused_ = pause_.load();
      std::vector<pollfd> fds;
      for (auto& s : sockets) fds.push_back({s ? s->native_handle() : -1, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 10);
      const bool trickle = kind == Kind::Trickle && Clock::now() - trickled >= 50ms;
      if (trickle) trickled = Clock::now();
      for (std::size_t i = 0; i < count; ++i) {
        if (!sockets[i]) {
          if (!paused_) open(i);
          continue;
        }
        if (fds[i].revents != 0) {
          char scratch[4096];
          const ssize_t n = ::recv(fds[i].fd, scratch, sizeof scratch, MSG_DONTWAIT);
          if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
            ++closed_;
            sockets[i].reset();
            if (!paused_) open(i);
            continue;
          }
        }
        if (trickle) send(*sockets[i], "a");
      }
    }
  }

  static void send(tcp::socket& socket, std::string_view bytes) {
    [[maybe_unused]] auto sent = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> pause_{false};
  std::atomic<bool> paused_{false};
  std::atomic<std::size_t> closed_{0};
  std::thread thread_;
};

// A blocking HTTP/1 client with bounded waits.
class Http1 {
 public:
  Http1(asio::io_context& io, const asio::ip::address& from, const tcp::endpoint& to)
      : socket_(connect_from(io, from, to)) {}

  // False once the server has closed.
  bool send(std::string_view bytes) {
    return ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // What came until the server closed or `marker` arrived, within `limit`.
  std::string read_until(std::string_view marker, Clock::duration limit = 20s) {
    const auto deadline = Clock::now() + limit;
    while (received_.find(marker) == std::string::npos && Clock::now() < deadline) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd fd{socket_.native_handle(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(std::max<long>(wait.count(), 0))) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
      if (n <= 0) break;
      received_.append(chunk, static_cast<std::size_t>(n));
    }
    return received_;
  }

  // Whether the server closed the connection within `wait`.
  bool closed_within(Clock::duration wait) {
    pollfd fd{socket_.native_handle(), POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    if (::poll(&fd, 1, static_cast<int>(ms)) <= 0) return false;
    char byte;
    return ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

 private:
  tcp::socket socket_;
  std::string received_;
};

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A pause of an honest client: long enough for a flood to cycle through
// the cap many times, well within every limit of the server.
constexpr auto kPause = 500ms;

// The status an HTTP/2 request got, 0 when none came.
unsigned h2_status(testing::H2Client& h2, std::int32_t id) {
  h2.pump_until([&] { return h2.stream(id).ended || h2.stream(id).reset.has_value(); }, 20s);
  return h2.stream(id).ended ? h2.stream(id).status.value_or(0) : 0;
}

// HTTP/2 client: the preface and its SETTINGS, the server's SETTINGS
// received, a pause, then its first request.
unsigned h2_late_first_request(asio::io_context& io, const asio::ip::address& from, const tcp::endpoint& to,
                               const std::string& path, const std::function<void()>& set_up = {}) {
  testing::H2Client h2(connect_from(io, from, to));
  h2.pump(5s);
  if (set_up) set_up();
  std::this_thread::sleep_for(kPause);
  return h2_status(h2, h2.request("GET", path));
}

// Every way an honest client may go at it, each with the status it must
// get (408: the board read that the board never answers).
struct Honest {
  const char* name;
  std::function<unsigned(asio::io_context&, const asio::ip::address&, const tcp::endpoint&)> run;
  unsigned expected = 200;
};

unsigned http1_status(Http1& client, std::string_view marker) {
  const std::string answer = client.read_until(marker);
  if (answer.find(marker) == std::string::npos) return 0;
  return static_cast<unsigned>(std::stoul(status_line(answer).substr(9, 3)));
}

std::vector<Honest> honest_clients() {
  const std::string body(1 << 20, 'b');
  return {
      {"Http2FirstRequestAfterAPause",
       [](asio::io_context& io, const asio::ip::address& from, const tcp::endpoint& to) {
         return h2_late_first_request(io, from, to, "/echo?h2");
       }},
      {"Http2BoardReadThatTimesOut",
       [](asio::io_context& io, const asio::ip::address& from, const tcp::endpoint& to) {
         return h2_late_first_request(io, from, to, "/board/raw");
       },
       408},
      {"Http1UploadThatPauses",
       [body](asio::io_context& io, const asio::ip::address& from, const tcp::endpoint& to) {
         Http1 client(io, from, to);
         const std::string head = "PUT /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n";
         if (!client.send(head + body.substr(0, body.size() / 2))) return 0u;
         std::this_thread::sleep_for(kPause);
         if (!client.send(body.substr(body.size() / 2))) return 0u;
         return http1_status(client, "body=1048576");
       }},
      {"Http2UploadThatPauses",
       [body](asio::io_context& io, const asio::ip::address& from, const tcp::endpoint& to) {
         testing::H2Client h2(connect_from(io, from, to));
         const auto id = h2.request("PUT", "/upload", {{"content-length", std::to_string(body.size())}},
                                    body.substr(0, 32 << 10), false);
         h2.pump(50ms);
         std::this_thread::sleep_for(kPause);
         h2.send(id, body.substr(32 << 10), true);
         return h2_status(h2, id);
       }},
      {"Http1HeadInTwoWrites",
       [](asio::io_context& io, const asio::ip::address& from, const tcp::endpoint& to) {
         Http1 client(io, from, to);
         if (!client.send("GET /echo?two HTTP/1.1\r\nHo")) return 0u;
         std::this_thread::sleep_for(kPause);
         if (!client.send("st: t\r\n\r\n")) return 0u;
         return http1_status(client, "query=two");
       }},
      {"Http1HeadAByteAtATime",
       [](asio::io_context& io, const asio::ip::address& from, const tcp::endpoint& to) {
         Http1 client(io, from, to);
         for (char c : std::string_view("GET /echo?bytes HTTP/1.1\r\nHost: t\r\n\r\n")) {
           if (!client.send(std::string_view(&c, 1))) return 0u;
           std::this_thread::sleep_for(kPause / 10);
         }
         return http1_status(client, "query=bytes");
       }},
  };
}

struct CapCase {
  Flood::Kind flood;
  std::size_t honest;  // in honest_clients()
};

void PrintTo(const CapCase& c, std::ostream* os) {
  *os << (c.flood == Flood::Kind::Silent ? "silent flood, " : "trickling flood, ") << honest_clients().at(c.honest).name;
}

class FloodTest : public ::testing::TestWithParam<CapCase> {};

// A flood from one address pushes out none of another's clients, whatever
// they do within the server's limits.
TEST_P(FloodTest, FromOneAddressClosesNoClientOfAnother) {
  const Honest honest = honest_clients().at(GetParam().honest);
  CapServer server;
  asio::io_context io;
  Flood flood(server.endpoint(), kFlooder, kCap + 4, GetParam().flood);
  // The flood holds the cap and churns.
  ASSERT_TRUE(eventually([&] { return flood.closed() >= 2 * kCap; }));
  EXPECT_EQ(honest.run(io, kOther, server.endpoint()), honest.expected);
}

std::vector<CapCase> cap_cases() {
  std::vector<CapCase> cases;
  for (auto kind : {Flood::Kind::Silent, Flood::Kind::Trickle}) {
    for (std::size_t i = 0; i < honest_clients().size(); ++i) cases.push_back({kind, i});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(ConnectionCap, FloodTest, ::testing::ValuesIn(cap_cases()),
                         [](const ::testing::TestParamInfo<CapCase>& info) {
                           return std::string(info.param.flood == Flood::Kind::Silent ? "Silent" : "Trickling") +
                                  "Flood_" + honest_clients().at(info.param.honest).name;
                         });

// From the flood's own address, an HTTP/2 client that sends its first
// request a while after its preface is answered: connections that have
// sent nothing go before it. (Until its preface is in, it is one of them:
// the flood waits meanwhile, so that a loaded machine that is slow to
// send it does not decide the case.)
TEST(ConnectionCapTest, ASilentFloodClosesNoHttp2ClientOfItsOwnAddress) {
  CapServer server;
  asio::io_context io;
  Flood flood(server.endpoint(), kFlooder, kCap + 4, Flood::Kind::Silent);
  for (int i = 0; i < 3; ++i) {
    const std::size_t before = flood.closed();
    ASSERT_TRUE(eventually([&] { return flood.closed() >= before + 2 * kCap; }));
    flood.pause();
    // Its SETTINGS received, the server has its preface: the flood goes on.
    EXPECT_EQ(h2_late_first_request(io, kFlooder, server.endpoint(), "/echo?same", [&] { flood.resume(); }), 200u)
        << i;
    flood.resume();
  }
}

// Idle keep-alive connections, then newcomers that send nothing: the
// idle ones are closed for them, then the newcomers themselves, never a
// client whose request head is arriving.
TEST(ConnectionCapTest, AHeadArrivingOutlastsIdleAndSilentConnections) {
  CapServer server;
  asio::io_context io;
  std::vector<std::unique_ptr<Http1>> idle;
  for (std::size_t i = 0; i + 4 < kCap; ++i) {
    idle.push_back(std::make_unique<Http1>(io, kFlooder, server.endpoint()));
    ASSERT_TRUE(idle.back()->send("GET /echo?idle HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_EQ(http1_status(*idle.back(), "query=idle"), 200u) << i;
  }
  Http1 slow(io, kFlooder, server.endpoint());
  const std::string head = "GET /echo?slow HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_TRUE(slow.send(head.substr(0, 4)));
  std::vector<std::unique_ptr<Http1>> newcomers;
  std::size_t sent = 4;
  for (std::size_t i = 0; i < 2 * kCap; ++i) {
    newcomers.push_back(std::make_unique<Http1>(io, kFlooder, server.endpoint()));
    // Each newcomer is in (or closed) before the next comes.
    ASSERT_TRUE(eventually([&] { return server.connection_count() <= kCap; }));
    if (sent < head.size() - 1) {
      ASSERT_TRUE(slow.send(head.substr(sent++, 1))) << i;
    }
  }
  // Every idle connection went, and the head is still arriving.
  EXPECT_TRUE(eventually([&] {
    return std::ranges::all_of(idle, [](auto& c) { return c->closed_within(1ms); });
  }));
  ASSERT_TRUE(slow.send(head.substr(sent)));
  EXPECT_EQ(http1_status(slow, "query=slow"), 200u);
}

}  // namespace
}  // namespace zederid_or::web_api
