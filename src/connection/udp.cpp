#include "src/connection/udp.hpp"

#include <fmt/format.h>

#include "src/network/socket_address.hpp"

namespace zederid_or::connection {

namespace asio = boost::asio;

UdpLink::UdpLink(asio::ip::udp::socket socket) : socket_(std::move(socket)) {}

std::expected<std::size_t, ConnectionError> UdpLink::send(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(send_mutex_);
  boost::system::error_code ec;
  std::size_t n = socket_.send(asio::buffer(bytes.data(), bytes.size()), 0, ec);
  if (ec == asio::error::connection_refused) {
    // The refusal belongs to an earlier datagram (the board was not
    // listening then); this one was not sent yet.
    ec.clear();
    n = socket_.send(asio::buffer(bytes.data(), bytes.size()), 0, ec);
  }
  // A datagram goes whole or not at all; anything else is a failure.
  if (ec || n != bytes.size()) return std::unexpected(ConnectionError::Disconnected);
  return n;
}

std::expected<asio::ip::udp::endpoint, ConnectionError> UdpLink::local_endpoint() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  if (ec) return std::unexpected(ConnectionError::Disconnected);
  return ep;
}

std::expected<asio::ip::udp::endpoint, ConnectionError> UdpLink::remote_endpoint() const {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (ec) return std::unexpected(ConnectionError::Disconnected);
  return ep;
}

void UdpLink::close() {
  std::lock_guard lock(send_mutex_);
  boost::system::error_code ec;
  socket_.close(ec);
}

namespace {
std::string endpoint_text(const std::expected<asio::ip::udp::endpoint, ConnectionError>& ep) {
  return ep ? network::endpoint_text(*ep) : "?";
}
}  // namespace

std::string UdpLink::debug_text() const {
  return fmt::format("UdpSocket {{ local: {}, peer: {} }}", endpoint_text(local_endpoint()),
                     endpoint_text(remote_endpoint()));
}

std::expected<UdpConnectionInfo, ConnectionError> udp_connection_info(const UdpLink& link) {
  auto local = link.local_endpoint();
  if (!local) return std::unexpected(local.error());
  auto peer = link.remote_endpoint();
  if (!peer) return std::unexpected(peer.error());
  return UdpConnectionInfo{peer->address().to_string(), peer->port(), local->address().to_string(),
                           local->port()};
}

}  // namespace zederid_or::connection
