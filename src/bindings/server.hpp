// The `Server` object behind the Python class: its own runtime, the
// acquisition root as given, the address it serves, and the running server
// task. Calls block the calling thread; nothing here calls into Python.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "src/runtime/runtime.hpp"

namespace zederid_or::bindings {

// How long `start` waits for its server to answer.
inline constexpr std::chrono::milliseconds kServerBringupTimeout{1000};
// How long `stop` waits for the workers to end: as long as the storage
// worker's Stop request waits for its writer.
inline constexpr std::chrono::seconds kWorkersStopWait{5};
// Bound of the connection `is_running` makes to the server.
inline constexpr std::chrono::seconds kConnectTimeout{1};

enum class StartErrorKind { Logging, Bind, Unresponsive };
struct StartError {
  StartErrorKind kind;
  std::string message;
};

// Parses "host:port" built from the constructor's arguments: the host must
// be an IPv4 literal or an IPv6 literal in square brackets.
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(const std::string& host,
                                                                                std::uint16_t port);

class Server {
 public:
  Server(boost::asio::ip::tcp::endpoint address, std::filesystem::path output);
  // Waits for a stopped task's storage writer (see `stop`), then drops the
  // runtime: every task of the server is cancelled, a running one's workers
  // with whatever they hold.
  ~Server();

  // Sets up logging, stops a running task first, waits for a stopped task's
  // storage writer to have stored what it holds (unbounded: never two
  // writers on one acquisition, and the port is free then), runs a new server
  // task, waits for our own bind, then for the server to answer.
  std::expected<void, StartError> start();
  // Closes the listener (at once; the open connections finish their request
  // in progress), stops the workers along the road and waits for them up to
  // kWorkersStopWait, then aborts the task. A storage writer still behind
  // then is left to store every event it holds: a log line says so, and the
  // next `start` (or the destructor) waits for it.
  void stop() noexcept;
  // False without a task; else whether a TCP connection to the address opens.
  bool is_running() noexcept;

  const boost::asio::ip::tcp::endpoint& address() const noexcept { return address_; }
  const std::filesystem::path& output() const noexcept { return output_; }

 private:
  struct Task;

  void wait_for_stopped() noexcept;

  std::unique_ptr<Runtime> runtime_;
  std::filesystem::path output_;
  boost::asio::ip::tcp::endpoint address_;
  std::shared_ptr<Task> handle_;
  // Stopped, with its storage writer still storing what it holds.
  std::shared_ptr<Task> stopped_;
};

}  // namespace zederid_or::bindings
