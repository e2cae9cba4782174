// A forked child keeps no socket of the parent's HTTP servers: the parent's
// server, once it closes, has closed its port and its connections while the
// child lives on, and a new server binds the same port.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>

#include "src/runtime/runtime.hpp"
#include "src/web_api/engine/http_server.hpp"
#include "src/web_api/router.hpp"
#include "src/web_api/state.hpp"

namespace zederid_or::web_api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// TCP sockets of this process whose local end is on `port` (system calls
// only: safe in a forked child).
int sockets_on(unsigned short port) {
  int found = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    int type = 0;
    socklen_t size = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) continue;
    tcp::endpoint local;
    socklen_t length = static_cast<socklen_t>(local.capacity());
    if (::getsockname(fd, local.data(), &length) != 0 || local.data()->sa_family != AF_INET) continue;
    local.resize(length);
    if (local.port() == port) ++found;
  }
  return found;
}

TEST(HttpServerFork, AChildKeepsNoSocketOfTheParentsServers) {
  Runtime runtime{2};
  auto strand = asio::make_strand(runtime.io());
  ServerState state;
  state.blocking = &runtime.blocking_pool();
  auto server = std::make_shared<HttpServer>(strand, std::make_shared<Router>(), state);
  auto bound = server->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(bound.has_value());
  std::promise<void> done;
  asio::co_spawn(strand, server->run(), asio::bind_cancellation_slot(asio::cancellation_slot(),
                                                                      [&](std::exception_ptr) { done.set_value(); }));
  // One connection accepted before the fork.
  asio::io_context client_io;
  tcp::socket client(client_io);
  client.connect(*bound);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (server->connection_count() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(server->connection_count(), 1u);
  ASSERT_EQ(sockets_on(bound->port()), 2);  // the listener and the accepted end

  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(go[1]);
    const int held = sockets_on(bound->port());
    // Lives on until the parent is done.
    char byte = 0;
    [[maybe_unused]] auto n = ::read(go[0], &byte, 1);
    ::_exit(held);
  }
  ::close(go[0]);

  server->begin_drain();
  // The server's side of the connection is closed: the client reads its end.
  char byte = 0;
  boost::system::error_code ec;
  asio::read(client, asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  server.reset();

  // The port is free again while the child lives.
  auto again = std::make_shared<HttpServer>(strand, std::make_shared<Router>(), state);
  auto rebound = again->bind(*bound);
  EXPECT_TRUE(rebound.has_value()) << (rebound ? "" : rebound.error().message());
  again.reset();

  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "sockets on the port in the child";
}

}  // namespace
}  // namespace zederid_or::web_api
