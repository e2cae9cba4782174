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
// Bounds of the requests `stop` and `is_running` make to the server.
inline constexpr std::chrono::seconds kShutdownRequestTimeout{10};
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
  ~Server();  // drops the runtime: every task of the server is cancelled

  // Sets up logging, runs a new server task (stopping a running one first),
  // waits for our own bind, then for the server to answer.
  std::expected<void, StartError> start();
  // Sends PUT /server/shutdown (bounded), ignores the result, aborts the task.
  void stop() noexcept;
  // False without a task; else whether a TCP connection to the address opens.
  bool is_running() noexcept;

  const boost::asio::ip::tcp::endpoint& address() const noexcept { return address_; }
  const std::filesystem::path& output() const noexcept { return output_; }

 private:
  struct Task;

  std::unique_ptr<Runtime> runtime_;
  std::filesystem::path output_;
  boost::asio::ip::tcp::endpoint address_;
  std::shared_ptr<Task> handle_;
};

}  // namespace zederid_or::bindings
