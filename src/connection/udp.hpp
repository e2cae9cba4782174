// The UDP board link: one socket bound to the receiver address and connected
// to the board address. Shared (through shared_ptr) by the connection worker,
// the reader and every caller holding a copy of the link; the socket closes
// with the last owner or by an explicit `close`.
//
// The socket is taken out of the asynchronous runtime's event loop: at board
// rates every arriving datagram would otherwise wake that loop. Receiving is
// done by the one reader only, on a thread of its own (`wait_readable`,
// `receive_batch`), without the send lock. Sends from any number of callers
// are serialised by a short internal lock (a datagram is sent whole or not at
// all; the send never waits for the reader).
#pragma once

#include "src/connection/error.hpp"
#include "src/connection/info.hpp"

#include <boost/asio/ip/udp.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>

namespace zederid_or::connection {

class UdpLink {
 public:
  // Takes the descriptor of a bound and connected socket over.
  explicit UdpLink(boost::asio::ip::udp::socket socket);
  ~UdpLink();
  UdpLink(const UdpLink&) = delete;
  UdpLink& operator=(const UdpLink&) = delete;

  // Sends `bytes` as one datagram on the connected socket; the count sent
  // (always bytes.size() on success), or Disconnected on failure.
  std::expected<std::size_t, ConnectionError> send(std::span<const std::uint8_t> bytes);

  enum class Readiness { Readable, Idle, Closed };
  // Waits at most `limit` for a datagram (or a pending error) to read.
  // Blocks the calling thread; for the reader only.
  Readiness wait_readable(std::chrono::milliseconds limit) const;

  // Takes up to `count` queued datagrams into `messages` without waiting:
  // how many, or -1 with errno set (EAGAIN: none queued; EBADF: closed).
  // For the reader only.
  int receive_batch(mmsghdr* messages, unsigned count) const;

  std::expected<boost::asio::ip::udp::endpoint, ConnectionError> local_endpoint() const;
  std::expected<boost::asio::ip::udp::endpoint, ConnectionError> remote_endpoint() const;

  // Closes the socket now, for every owner: later sends fail, a waiting
  // reader wakes and sees it closed, and the bound address is free again.
  // Used when the worker must free the bound address at once.
  void close();

  // "UdpSocket { local: 127.0.0.1:5000, peer: 127.0.0.1:6000 }".
  std::string debug_text() const;

 private:
  // Shared while the descriptor is used, exclusive to close it: a closed
  // descriptor's number is never used again through this link.
  mutable std::shared_mutex fd_mutex_;
  mutable std::mutex send_mutex_;
  int fd_ = -1;
  std::atomic<bool> closing_{false};  // set first by close: the reader stops
};

// Builds the description of a connected UDP socket; Disconnected when its
// local or peer address cannot be read.
std::expected<UdpConnectionInfo, ConnectionError> udp_connection_info(const UdpLink& link);

}  // namespace zederid_or::connection
