// The HTTP layer on a real loopback socket: router answers, refusals, body
// limit, keep-alive, HEAD, answers sent from files, handler failures and the
// drain; and the budget that large request bodies share.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>
#include <future>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "src/runtime/notifier.hpp"
#include "src/runtime/runtime.hpp"
#include "src/web_api/engine/http_server.hpp"
#include "src/web_api/models.hpp"
#include "src/web_api/router.hpp"
#include "src/web_api/state.hpp"
#include "tests/web_api/h2_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace zederid_or::web_api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// "a=1&b=2" as a map (no decoding: the tests send plain values).
std::map<std::string, std::string> parse_fields(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto field = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), field.size() + 1));
    auto eq = field.find('=');
    out[std::string(field.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(field.substr(eq + 1));
  }
  return out;
}

// What the handlers that watch for their client's leaving saw, by the
// request's query, for the test thread to wait on.
class Seen {
 public:
  void record(const std::string& what) {
    std::lock_guard lock(mutex_);
    seen_.insert(what);
    changed_.notify_all();
  }
  bool wait_for(const std::string& what, std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return seen_.contains(what); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> seen_;
};

Seen& seen() {
  static Seen instance;
  return instance;
}

// Waits until the request's client has gone, or `limit` has passed; true
// when it has gone.
asio::awaitable<bool> client_gone_within(const Request& r, std::chrono::steady_clock::duration limit) {
  auto notifier = co_await Notifier::here();
  std::stop_callback wake(r.client_gone, [notifier] { notifier->notify(); });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!r.client_gone.stop_requested() && std::chrono::steady_clock::now() < deadline) {
    co_await notifier->wait_until(deadline);
  }
  co_return r.client_gone.stop_requested();
}

std::shared_ptr<Router> test_router() {
  auto router = std::make_shared<Router>();
  router->add(Method::Get, "/echo", [](const Request& r, ServerState) -> asio::awaitable<Response> {
    co_return text_response(200, "query=" + r.query);
  });
  router->add(
      Method::Put, "/echo",
      [](const Request& r, ServerState) -> asio::awaitable<Response> {
        co_return text_response(200, "body=" + std::to_string(r.body.size()));
      },
      kDefaultBodyLimit);
  // Reads no body: one of any size does not stop it.
  router->add(Method::Put, "/query-only", [](const Request& r, ServerState) -> asio::awaitable<Response> {
    auto params = read_query<AcquisitionName>(r);
    if (!params) co_return std::move(params).error();
    co_return text_response(200, params->name + (r.body_too_large ? " dropped" : " kept"));
  });
  router->add(Method::Get, "/event", [](const Request& r, ServerState) -> asio::awaitable<Response> {
    auto params = read_query<AcquisitionEventParams>(r);
    if (!params) co_return std::move(params).error();
    co_return json_null_response();
  });
  router->add(Method::Put, "/raw", [](const Request& r, ServerState) -> asio::awaitable<Response> {
    auto body = read_json<DataPackages>(r);
    if (!body) co_return std::move(body).error();
    HandlerFrame frame("zederid_or::web_api::test", "raw");
    if (body->packages.empty()) co_return frame.fail(ApiError::InvalidArguments);
    co_return frame.finish(std::expected<DataPackages, ApiError>(*body));
  });
  // `length` bytes from `offset` of the file `path`, sent from the file.
  router->add(Method::Get, "/file", [](const Request& r, ServerState) -> asio::awaitable<Response> {
    auto fields = parse_fields(r.query);
    int fd = ::open(fields.at("path").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) co_return text_response(500, "cannot open");
    co_return file_response("application/octet-stream",
                            FileBody(fd, std::stoull(fields.at("offset")), std::stoull(fields.at("length"))));
  });
  // Waits up to 10 s for its client to go ("started <query>", then "gone
  // <query>" when it did).
  router->add(
      Method::Get, "/wait-gone",
      [](const Request& r, ServerState) -> asio::awaitable<Response> {
        seen().record("started " + r.query);
        const bool gone = co_await client_gone_within(r, std::chrono::seconds(10));
        if (gone) seen().record("gone " + r.query);
        co_return text_response(200, gone ? "gone" : "stayed");
      },
      BodyPolicy::lenient(), HandlerWaits::Yes);
  // Takes 200 ms, and tells whether its client was taken for gone.
  router->add(
      Method::Get, "/pause",
      [](const Request& r, ServerState) -> asio::awaitable<Response> {
        const bool gone = co_await client_gone_within(r, std::chrono::milliseconds(200));
        co_return text_response(200, gone ? "gone" : "stayed");
      },
      BodyPolicy::lenient(), HandlerWaits::Yes);
  router->add(Method::Get, "/throw", [](const Request&, ServerState) -> asio::awaitable<Response> {
    throw std::runtime_error("boom");
    co_return Response{};
  });
  return router;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    strand_ = asio::make_strand(runtime_.io());
    ServerState state;
    state.blocking = &runtime_.blocking_pool();
    server_ = std::make_shared<HttpServer>(strand_, test_router(), state);
    auto bound = server_->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ASSERT_TRUE(bound.has_value());
    endpoint_ = *bound;
    asio::co_spawn(strand_, server_->run(),
                   asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr) {
                     ended_ = true;
                     done_.set_value();
                   }));
  }

  void TearDown() override {
    asio::post(strand_, [this] {
      if (!ended_) cancel_.emit(asio::cancellation_type::terminal);
    });
    done_.get_future().wait_for(std::chrono::seconds(5));
  }

  tcp::socket connect() {
    tcp::socket socket(client_io_);
    socket.connect(endpoint_);
    socket.set_option(tcp::no_delay(true));
    return socket;
  }

  http::response<http::string_body> request(tcp::socket& socket, http::request<http::string_body> req) {
    req.set(http::field::host, "test");
    req.prepare_payload();
    http::write(socket, req);
    http::response<http::string_body> res;
    if (req.method() == http::verb::head) {
      http::response_parser<http::string_body> parser;
      parser.skip(true);
      http::read(socket, buffer_, parser);
      return parser.release();
    }
    http::read(socket, buffer_, res);
    return res;
  }

  http::response<http::string_body> request(http::verb method, std::string target, std::string body = {},
                                            std::string content_type = {}) {
    auto socket = connect();
    http::request<http::string_body> req{method, target, 11};
    if (!content_type.empty()) req.set(http::field::content_type, content_type);
    req.body() = std::move(body);
    return request(socket, std::move(req));
  }

  Runtime runtime_{2};
  asio::strand<asio::io_context::executor_type> strand_{asio::make_strand(runtime_.io())};
  std::shared_ptr<HttpServer> server_;
  tcp::endpoint endpoint_;
  asio::cancellation_signal cancel_;
  bool ended_ = false;  // touched on the strand only
  std::promise<void> done_;
  asio::io_context client_io_;
  beast::flat_buffer buffer_;
};

TEST_F(HttpServerTest, RouterAnswers) {
  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::string body;
    std::string allow;
  };
  const Case cases[] = {
      {http::verb::get, "/the/route/does/not/matter", 404, "", ""},
      {http::verb::get, "/echo/", 404, "", ""},
      {http::verb::get, "/echo?a=1", 200, "query=a=1", ""},
      {http::verb::delete_, "/echo", 405, "", "GET,HEAD,PUT"},
      {http::verb::get, "/raw", 405, "", "PUT"},
      {http::verb::get, "/throw", 500, R"({"error_id":0,"message":"unknown error occurred"})", ""},
      {http::verb::get, "/event?acquisition=a", 400, "Failed to deserialize query string: missing field `index`", ""},
      {http::verb::get, "/event?acquisition=a&index=1", 200, "null", ""},
  };
  for (const auto& c : cases) {
    auto res = request(c.method, c.target);
    EXPECT_EQ(res.result_int(), c.status) << c.target;
    EXPECT_EQ(res.body(), c.body) << c.target;
    if (!c.allow.empty()) {
      EXPECT_EQ(res[http::field::allow], c.allow) << c.target;
    }
  }
}

TEST_F(HttpServerTest, HeadAnswersLikeGetWithoutBody) {
  auto socket = connect();
  auto head = request(socket, {http::verb::head, "/echo?x", 11});
  EXPECT_EQ(head.result_int(), 200u);
  EXPECT_EQ(head[http::field::content_length], "7");
  EXPECT_TRUE(head.body().empty());
  // The connection is still in step: the next answer is the GET's.
  auto get = request(socket, {http::verb::get, "/echo?y", 11});
  EXPECT_EQ(get.body(), "query=y");
}

TEST_F(HttpServerTest, JsonBodies) {
  struct Case {
    std::string body;
    std::string content_type;
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"packages":["ad"]})", "", 415, "Expected request with `Content-Type: application/json`"},
      {"{", "application/json", 400, "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"{}", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `packages` at line 1 column 2"},
      {R"({"packages":[]})", "application/json", 400, R"({"error_id":1,"message":"invalid arguments"})"},
      {R"({"packages":["ad"]})", "application/json", 200, R"({"packages":["ad"]})"},
  };
  for (const auto& c : cases) {
    auto res = request(http::verb::put, "/raw", c.body, c.content_type);
    EXPECT_EQ(res.result_int(), c.status) << c.body;
    EXPECT_EQ(res.body(), c.answer) << c.body;
  }
}

TEST_F(HttpServerTest, BodyLimit) {
  auto at_limit = request(http::verb::put, "/echo", std::string(kDefaultBodyLimit, 'x'));
  EXPECT_EQ(at_limit.result_int(), 200u);
  EXPECT_EQ(at_limit.body(), "body=2097152");
  auto over = request(http::verb::put, "/echo", std::string(kDefaultBodyLimit + 1, 'x'));
  EXPECT_EQ(over.result_int(), 413u);
  EXPECT_EQ(over.body(), "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(over[http::field::content_type], "text/plain; charset=utf-8");
}

TEST_F(HttpServerTest, DefaultLimitRefusesOnlyWhereTheBodyIsRead) {
  const std::string over(kDefaultBodyLimit + 1, 'x');
  const std::string json_over = R"({"packages":[")" + std::string(kDefaultBodyLimit, 'a') + R"("]})";
  const std::string too_large = "Failed to buffer the request body: length limit exceeded";
  struct Case {
    std::string target;
    std::string body;
    std::string content_type;
    bool chunked;
    unsigned status;
    std::string answer;
  };
  // A length known to be too long is answered without reading the body and
  // the connection closes; a chunked body is read (and dropped) to its end.
  const Case cases[] = {
      {"/query-only?name=a", over, "", false, 200, "a dropped"},
      {"/query-only?name=a", over, "", true, 200, "a dropped"},
      {"/query-only?name=b", "small", "", false, 200, "b kept"},
      {"/query-only", over, "", false, 400, "Failed to deserialize query string: missing field `name`"},
      {"/raw", json_over, "application/json", false, 413, too_large},
      {"/raw", json_over, "application/json", true, 413, too_large},
      {"/raw", json_over, "text/plain", false, 415, "Expected request with `Content-Type: application/json`"},
  };
  for (const auto& c : cases) {
    auto socket = connect();
    http::request<http::string_body> req{http::verb::put, c.target, 11};
    if (!c.content_type.empty()) req.set(http::field::content_type, c.content_type);
    req.body() = c.body;
    req.set(http::field::host, "test");
    req.prepare_payload();
    if (c.chunked) req.chunked(true);
    http::write(socket, req);
    http::response<http::string_body> res;
    http::read(socket, buffer_, res);
    EXPECT_EQ(res.result_int(), c.status) << c.target << (c.chunked ? " chunked" : "");
    EXPECT_EQ(res.body(), c.answer) << c.target;
    EXPECT_EQ(res.keep_alive(), c.chunked || c.body.size() <= kDefaultBodyLimit) << c.target;
    buffer_.clear();
  }
}

TEST_F(HttpServerTest, Http10KeepAlive) {
  auto socket = connect();
  for (int i = 0; i < 2; ++i) {
    http::request<http::string_body> req{http::verb::get, "/echo?n=" + std::to_string(i), 10};
    req.keep_alive(true);
    auto res = request(socket, std::move(req));
    EXPECT_EQ(res.body(), "query=n=" + std::to_string(i));
    EXPECT_TRUE(res.keep_alive());
  }
  // Without keep-alive an HTTP/1.0 connection closes after the answer.
  auto res = request(socket, {http::verb::get, "/echo", 10});
  EXPECT_FALSE(res.keep_alive());
  boost::system::error_code ec;
  char byte;
  asio::read(socket, asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(HttpServerTest, DrainClosesIdleConnectionsAndEnds) {
  auto idle = connect();
  auto res = request(idle, {http::verb::get, "/echo", 11});
  ASSERT_EQ(res.result_int(), 200u);
  server_->begin_drain();
  boost::system::error_code ec;
  char byte;
  asio::read(idle, asio::buffer(&byte, 1), ec);  // closed by the server
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_EQ(done_.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  tcp::socket late(client_io_);
  late.connect(endpoint_, ec);
  EXPECT_TRUE(ec) << "a new connection was accepted after the drain";
  done_ = std::promise<void>();  // TearDown waits on a fresh one
  done_.set_value();
}

TEST_F(HttpServerTest, FileAnswers) {
  // Several pieces and a part of one, from an offset, in a real file.
  const vumi::testing::TempDir tmp;
  const auto path = tmp / "file_answers";
  std::string content(2 * FileBodyReader::kPieceSize + 1000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  {
    std::ofstream out(path, std::ios::binary);
    out << content;
  }
  const std::string file = "/file?path=" + path.string();
  struct Case {
    std::uint64_t offset, length;
  };
  const Case cases[] = {{0, 0}, {0, content.size()}, {13, FileBodyReader::kPieceSize}, {content.size() - 5, 5}};
  auto socket = connect();
  for (const auto& c : cases) {
    const std::string target = file + "&offset=" + std::to_string(c.offset) + "&length=" + std::to_string(c.length);
    auto head = request(socket, {http::verb::head, target, 11});
    EXPECT_EQ(head[http::field::content_length], std::to_string(c.length)) << target;
    EXPECT_TRUE(head.body().empty());
    // The same keep-alive connection: each answer ends where it says.
    auto get = request(socket, {http::verb::get, target, 11});
    EXPECT_EQ(get.result_int(), 200u);
    EXPECT_EQ(get[http::field::content_type], "application/octet-stream");
    EXPECT_TRUE(get.body() == content.substr(c.offset, c.length)) << target;
  }
  // A file that ends before the body: the answer is cut off and the
  // connection closes, the client never takes it as whole.
  const std::string past = file + "&offset=10&length=" + std::to_string(content.size());
  http::request<http::string_body> req{http::verb::get, past, 11};
  req.set(http::field::host, "test");
  http::write(socket, req);
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(socket, buffer_, res, ec);
  EXPECT_EQ(ec, http::error::partial_message) << ec.message();
  std::filesystem::remove(path);
}

TEST_F(HttpServerTest, Http1HandlerIsToldWhenItsClientHangsUp) {
  // The client goes while the handler runs: it is told promptly.
  for (const bool reset : {false, true}) {
    const std::string id = reset ? "h1-reset" : "h1-close";
    auto socket = connect();
    const std::string request = "GET /wait-gone?" + id + " HTTP/1.1\r\nHost: t\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    ASSERT_TRUE(seen().wait_for("started " + id, std::chrono::seconds(5)));
    if (reset) socket.set_option(asio::socket_base::linger(true, 0));  // RST instead of FIN
    socket.close();
    EXPECT_TRUE(seen().wait_for("gone " + id, std::chrono::seconds(5))) << id;
  }
}

TEST_F(HttpServerTest, Http1ClientsThatStayAreNotTakenForGone) {
  // Keep-alive: one request after the other.
  auto socket = connect();
  auto first = request(socket, {http::verb::get, "/pause", 11});
  EXPECT_EQ(first.body(), "stayed");
  auto second = request(socket, {http::verb::get, "/echo?again", 11});
  EXPECT_EQ(second.body(), "query=again");
  // Pipelined: the next request arrives while the handler runs, and is
  // still answered after it.
  auto pipelined = connect();
  const std::string both = "GET /pause HTTP/1.1\r\nHost: t\r\n\r\nGET /echo?next HTTP/1.1\r\nHost: t\r\n\r\n";
  asio::write(pipelined, asio::buffer(both));
  beast::flat_buffer buffer;
  http::response<http::string_body> paused, next;
  http::read(pipelined, buffer, paused);
  http::read(pipelined, buffer, next);
  EXPECT_EQ(paused.body(), "stayed");
  EXPECT_EQ(next.body(), "query=next");
}

TEST_F(HttpServerTest, Http2HandlerIsToldWhenItsStreamIsReset) {
  testing::H2Client client(connect());
  const auto waiting = client.request("GET", "/wait-gone?h2-reset");
  const auto staying = client.request("GET", "/pause");
  ASSERT_TRUE(seen().wait_for("started h2-reset", std::chrono::seconds(5)));
  client.reset(waiting);
  EXPECT_TRUE(seen().wait_for("gone h2-reset", std::chrono::seconds(5)));
  // The connection's other stream goes on and is answered.
  ASSERT_TRUE(client.pump_until([&] { return client.stream(staying).ended; }, std::chrono::seconds(5)));
  EXPECT_EQ(client.stream(staying).body, "stayed");

  // The whole connection closes while a handler runs.
  {
    testing::H2Client closing(connect());
    closing.request("GET", "/wait-gone?h2-close");
    ASSERT_TRUE(seen().wait_for("started h2-close", std::chrono::seconds(5)));
  }
  EXPECT_TRUE(seen().wait_for("gone h2-close", std::chrono::seconds(5)));
}

// The budget of a few bytes, asked on an io_context run step by step.
class BodyBudgetTest : public ::testing::Test {
 protected:
  // Asks for `bytes` (or all of `need` when it must wait) for body `slot`.
  void ask(BodyBudget& budget, std::size_t slot, std::size_t bytes, std::size_t need, bool large,
           asio::cancellation_slot cancel = {}) {
    answered_[slot] = false;
    asio::co_spawn(io_, [this, &budget, slot, bytes, need, large]() -> asio::awaitable<void> {
      served_[slot] = co_await budget.grow(grants_[slot], bytes, need, large);
      answered_[slot] = true;
    }, asio::bind_cancellation_slot(cancel, asio::detached));
    io_.poll();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  BodyBudget::Grant grants_[4];
  bool answered_[4] = {};
  bool served_[4] = {};
};

TEST_F(BodyBudgetTest, SmallBodiesNeverWaitBehindLargeOnes) {
  BodyBudget budget(10, 2, std::chrono::hours(1));
  ask(budget, 0, 8, 8, true);
  EXPECT_TRUE(answered_[0] && served_[0]);
  // The large bodies' part is full: a large body waits...
  ask(budget, 1, 1, 1, true);
  EXPECT_FALSE(answered_[1]);
  // ... and a small one takes the small bodies' reserve at once.
  ask(budget, 2, 2, 2, false);
  EXPECT_TRUE(answered_[2] && served_[2]);
  EXPECT_EQ(budget.in_use(), 10u);
  grants_[0].release();
  io_.poll();
  EXPECT_TRUE(answered_[1] && served_[1]);
  EXPECT_EQ(budget.in_use(), 3u);
}

TEST_F(BodyBudgetTest, AWaitingBodyIsServedOldestFirstAndWhole) {
  BodyBudget budget(10, 2, std::chrono::hours(1));
  ask(budget, 0, 4, 4, true);
  ask(budget, 1, 1, 1, true);  // older than the body in slot 2
  ask(budget, 3, 3, 3, true);
  ask(budget, 2, 0, 0, true);  // takes its place in the order, and nothing
  EXPECT_EQ(budget.in_use(), 8u);
  // The older one needs 4 more to be whole; the younger asks for 1, and
  // waits behind it although 1 would fit once some room is back.
  ask(budget, 1, 1, 4, true);
  ask(budget, 2, 1, 1, true);
  EXPECT_FALSE(answered_[1] || answered_[2]);
  EXPECT_EQ(budget.waiting(), 2u);
  grants_[3].release();
  io_.poll();
  EXPECT_FALSE(answered_[1] || answered_[2]);
  grants_[0].release();
  io_.poll();
  EXPECT_TRUE(served_[1] && served_[2]);
  EXPECT_EQ(grants_[1].bytes(), 5u);
  EXPECT_EQ(budget.in_use(), 6u);
}

TEST_F(BodyBudgetTest, RoomShortTooLongRefusesTheYoungestFirst) {
  const auto wait = std::chrono::milliseconds(100);
  BodyBudget budget(10, 2, wait);
  ask(budget, 0, 2, 2, true);
  ask(budget, 1, 4, 4, true);  // holds room and does not wait
  ask(budget, 2, 2, 2, true);
  const auto start = std::chrono::steady_clock::now();
  ask(budget, 0, 1, 2, true);
  ask(budget, 2, 1, 2, true);
  EXPECT_FALSE(answered_[0] || answered_[2]);
  while (!(answered_[0] && answered_[2]) && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    io_.run_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, wait);
  // The youngest gave its room back; that let the oldest be served.
  EXPECT_TRUE(answered_[2] && !served_[2]);
  EXPECT_EQ(grants_[2].bytes(), 0u);
  EXPECT_TRUE(answered_[0] && served_[0]);
  EXPECT_EQ(grants_[0].bytes(), 4u);
  EXPECT_EQ(budget.in_use(), 8u);
  // Alone and with no room coming: refused after the wait too.
  ask(budget, 3, 4, 4, true);
  while (!answered_[3] && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    io_.run_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(answered_[3] && !served_[3]);
  EXPECT_EQ(budget.in_use(), 8u);
}

TEST_F(BodyBudgetTest, ACallerThatGoesAwayLeavesTheQueue) {
  BodyBudget budget(10, 0, std::chrono::hours(1));
  ask(budget, 0, 8, 8, true);
  {
    asio::cancellation_signal cancel;
    ask(budget, 1, 8, 8, true, cancel.slot());
    ask(budget, 2, 2, 2, true);
    EXPECT_FALSE(answered_[2]);
    // The waiting caller's coroutine ends without its share; the younger
    // one no longer waits behind it.
    cancel.emit(asio::cancellation_type::terminal);
    io_.poll();
  }
  EXPECT_FALSE(answered_[1]);
  EXPECT_TRUE(served_[2]);
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(budget.in_use(), 10u);
  grants_[0].release();
  EXPECT_EQ(budget.in_use(), 2u);
}

TEST(BodyIntakeTest, BodiesTakeRoomAsTheirBytesArrive) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const auto large = BodyPolicy::limited(16 * kMiB);
  // An announced length takes no room before a byte arrives, and is kept in
  // one allocation.
  BodyIntake announced(large);
  announced.announce(10 * kMiB);
  EXPECT_EQ(announced.wanted(0), 0u);
  EXPECT_GE(announced.body().capacity(), 10 * kMiB);
  EXPECT_EQ(announced.wanted(1000), 1000u);
  // A body that must wait waits for the rest of it.
  EXPECT_EQ(announced.need(1000), 10 * kMiB);
  EXPECT_TRUE(announced.large(1000));
  // Small bodies count too, on their own side of the budget.
  BodyIntake lenient;
  lenient.announce(100);
  EXPECT_EQ(lenient.wanted(100), 100u);
  EXPECT_FALSE(lenient.large(100));
  BodyIntake small_of_large(large);
  small_of_large.announce(10);
  EXPECT_FALSE(small_of_large.large(10));
  // A body the route does not read takes none.
  BodyIntake discarded(BodyPolicy::discarded());
  discarded.announce(100 * kMiB);
  EXPECT_EQ(discarded.wanted(kMiB), 0u);
  EXPECT_EQ(discarded.body().capacity(), std::string().capacity());

  // Without a length: what it holds is the capacity it grows to, in steps
  // that double, never past the limit.
  BodyBudget budget(64 * kMiB, 0, std::chrono::hours(1));
  BodyIntake chunked(large);
  std::size_t asked = 0;
  while (chunked.body().size() < 16 * kMiB) {
    if (auto wanted = chunked.wanted(kMiB)) {
      asked += wanted;
      ASSERT_TRUE(budget.try_grow(chunked.share(), wanted, chunked.large(kMiB)));
    }
    chunked.take(std::string(kMiB, 'x'), kMiB);
  }
  EXPECT_EQ(asked, 16 * kMiB);
  EXPECT_EQ(budget.in_use(), 16 * kMiB);
  // Past the limit the body is refused and its room goes back at once.
  chunked.take("x", 1);
  EXPECT_TRUE(chunked.refused());
  EXPECT_EQ(chunked.wanted(kMiB), 0u);
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(RouterTest, SameRouteTwiceIsRefused) {
  Router router;
  auto handler = [](const Request&, ServerState) -> asio::awaitable<Response> { co_return empty_response(); };
  router.add(Method::Get, "/a", handler);
  EXPECT_THROW(router.add(Method::Get, "/a", handler), std::logic_error);
  EXPECT_EQ(router.lookup(Method::Head, "/a").handler != nullptr, true);
  EXPECT_EQ(router.size(), 1u);
}

// Served on connection contexts: every request of a keep-alive connection
// is handled on one thread, the next connection on the next context, and a
// cancelled server still ends.
TEST(HttpServerOnConnectionContexts, AConnectionStaysOnOneThread) {
  Runtime runtime(2);
  auto router = std::make_shared<Router>();
  router->add(Method::Get, "/thread", [](const Request&, ServerState) -> asio::awaitable<Response> {
    std::ostringstream id;
    id << std::this_thread::get_id();
    co_return text_response(200, id.str());
  });
  auto strand = asio::make_strand(runtime.io());
  auto server = std::make_shared<HttpServer>(strand, router, ServerState{}, ConnectionLimits{},
                                             &runtime.connections());
  auto bound = server->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(bound.has_value());
  asio::cancellation_signal cancel;
  std::promise<void> done;
  asio::co_spawn(strand, server->run(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { done.set_value(); }));

  asio::io_context client_io;
  beast::flat_buffer buffer;
  auto threads_of_one_connection = [&] {
    tcp::socket socket(client_io);
    socket.connect(*bound);
    std::set<std::string> ids;
    for (int i = 0; i < 20; ++i) {
      http::request<http::string_body> req{http::verb::get, "/thread", 11};
      req.set(http::field::host, "test");
      http::write(socket, req);
      http::response<http::string_body> res;
      http::read(socket, buffer, res);
      EXPECT_EQ(res.result_int(), 200u);
      ids.insert(res.body());
    }
    return ids;
  };
  auto first = threads_of_one_connection();
  auto second = threads_of_one_connection();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(*first.begin(), *second.begin());

  // One connection left open while the server is cancelled.
  tcp::socket idle(client_io);
  idle.connect(*bound);
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace zederid_or::web_api
