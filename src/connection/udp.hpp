// The UDP board link: one socket bound to the receiver address and connected
// to the board address. Shared (through shared_ptr) by the connection worker,
// the reader and every caller holding a copy of the link; the socket closes
// with the last owner or by an explicit `close`.
//
// Receiving is done by the one reader only, without a lock. Sends from any
// number of callers are serialised by a short internal lock (a datagram is
// sent whole or not at all; the send never waits for the reader).
#pragma once

#include "src/connection/error.hpp"
#include "src/connection/info.hpp"

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <string>

namespace zederid_or::connection {

class UdpLink {
 public:
  explicit UdpLink(boost::asio::ip::udp::socket socket);

  // Sends `bytes` as one datagram on the connected socket; the count sent
  // (always bytes.size() on success), or Disconnected on failure.
  std::expected<std::size_t, ConnectionError> send(std::span<const std::uint8_t> bytes);

  // The socket for the reader's receives. Not for sending.
  boost::asio::ip::udp::socket& socket() noexcept { return socket_; }

  std::expected<boost::asio::ip::udp::endpoint, ConnectionError> local_endpoint() const;
  std::expected<boost::asio::ip::udp::endpoint, ConnectionError> remote_endpoint() const;

  // Closes the socket now, for every owner: later sends fail, a pending
  // receive ends with an error. Used when the worker must free the bound
  // address at once.
  void close();

  // "UdpSocket { local: 127.0.0.1:5000, peer: 127.0.0.1:6000 }".
  std::string debug_text() const;

 private:
  mutable std::mutex send_mutex_;
  boost::asio::ip::udp::socket socket_;
};

// Builds the description of a connected UDP socket; Disconnected when its
// local or peer address cannot be read.
std::expected<UdpConnectionInfo, ConnectionError> udp_connection_info(const UdpLink& link);

}  // namespace zederid_or::connection
