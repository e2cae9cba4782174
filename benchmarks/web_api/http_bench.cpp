// Requests per second through the HTTP server: a cheap JSON route over
// keep-alive HTTP/1.1 connections, one connection per benchmark thread.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "src/runtime/runtime.hpp"
#include "src/web_api/engine/http_server.hpp"
#include "src/web_api/router.hpp"
#include "src/web_api/state.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace zederid_or::web_api;

// Starts one server on a loopback port picked by the system (port 0), with one GET route returning
// a small JSON object. bind returns the real endpoint, and the server runs on a strand of the
// runtime's io.
struct Fixture {
  Fixture() {
    auto router = std::make_shared<Router>();
    router->add(Method::Get, "/acq/output", [](const Request&, ServerState) -> asio::awaitable<Response> {
      co_return json_response(nlohmann::ordered_json{{"name", nullptr}});
    });
    auto strand = asio::make_strand(runtime.io());
    server = std::make_shared<HttpServer>(strand, router, ServerState{});
    endpoint = *server->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(strand, server->run(), asio::detached);
  }
  zederid_or::Runtime runtime;
  std::shared_ptr<HttpServer> server;
  tcp::endpoint endpoint;
};

// Built on first use and shared by all benchmark threads; the language makes a function-local
// static's construction thread-safe.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Each thread gets its own io_context and socket and makes blocking calls, so nothing runs the
// io_context. One keep-alive HTTP/1.1 connection (version 11) carries every iteration. The buffer
// is kept between reads because it may hold bytes past one response.
void BM_KeepAliveGet(benchmark::State& state) {
  tcp::endpoint endpoint = fixture().endpoint;
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(endpoint);
  socket.set_option(tcp::no_delay(true));
  http::request<http::empty_body> req{http::verb::get, "/acq/output", 11};
  req.set(http::field::host, "bench");
  beast::flat_buffer buffer;
  for (auto _ : state) {
    http::write(socket, req);
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    if (res.result_int() != 200) state.SkipWithError("unexpected status");
  }
  state.SetItemsProcessed(state.iterations());
}
// Runs with one thread and with eight, measuring wall time.
BENCHMARK(BM_KeepAliveGet)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
