/*
 * Wraps a connected UDP socket as a raw descriptor for sending, reading in batches and closing
 * from another thread. Sends are serialized by one mutex. Sends, reads and endpoint queries take a
 * shared lock on the descriptor, and close takes it exclusively after waking readers with
 * shutdown. The closing flag makes readers stop before and after poll.
 */
#include "src/connection/udp.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "src/network/socket_address.hpp"

namespace zederid_or::connection {

namespace asio = boost::asio;

UdpLink::UdpLink(asio::ip::udp::socket socket) {
  boost::system::error_code ec;
  // The descriptor is taken from asio, so only this link closes it; on failure it stays -1 and
  // every operation reports Disconnected.
  fd_ = socket.release(ec);
  if (ec) fd_ = -1;
}

UdpLink::~UdpLink() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, ConnectionError> UdpLink::send(std::span<const std::uint8_t> bytes) {
  // send_mutex_ keeps datagrams from interleaving; the shared descriptor lock lets readers run
  // alongside and holds close off until the send ends.
  std::lock_guard lock(send_mutex_);
  std::shared_lock fd_lock(fd_mutex_);
  if (fd_ < 0) return std::unexpected(ConnectionError::Disconnected);
  auto once = [&] {
    ssize_t n;
    do {
      n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  };
  ssize_t n = once();
  // Only one retry: a second refusal is returned as Disconnected.
  if (n < 0 && errno == ECONNREFUSED) {
    // The refusal belongs to an earlier datagram (the board was not
    // listening then); this one was not sent yet.
    n = once();
  }
  // A datagram goes whole or not at all; anything else is a failure.
  if (n < 0 || static_cast<std::size_t>(n) != bytes.size()) return std::unexpected(ConnectionError::Disconnected);
  return static_cast<std::size_t>(n);
}

UdpLink::Readiness UdpLink::wait_readable(std::chrono::milliseconds limit) const {
  std::shared_lock fd_lock(fd_mutex_);
  if (fd_ < 0 || closing_.load(std::memory_order_acquire)) return Readiness::Closed;
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  // Checked again after poll, since close's shutdown wakes poll as readable.
  if (closing_.load(std::memory_order_acquire)) return Readiness::Closed;
  if (r > 0) return Readiness::Readable;
  return Readiness::Idle;
}

int UdpLink::receive_batch(mmsghdr* messages, unsigned count) const {
  std::shared_lock fd_lock(fd_mutex_);
  if (fd_ < 0 || closing_.load(std::memory_order_acquire)) {
    errno = EBADF;
    return -1;
  }
  // MSG_DONTWAIT makes the call return at once; -1 with EAGAIN when nothing waits, whatever the
  // socket's own mode.
  return ::recvmmsg(fd_, messages, count, MSG_DONTWAIT, nullptr);
}

namespace {
std::expected<asio::ip::udp::endpoint, ConnectionError> endpoint_of(int fd, bool peer) {
  asio::ip::udp::endpoint ep;
  // The endpoint's own storage receives the address; resize to the length returned tells IPv4 from
  // IPv6.
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  const int r = peer ? ::getpeername(fd, ep.data(), &len) : ::getsockname(fd, ep.data(), &len);
  if (r != 0) return std::unexpected(ConnectionError::Disconnected);
  ep.resize(len);
  return ep;
}
}  // namespace

std::expected<asio::ip::udp::endpoint, ConnectionError> UdpLink::local_endpoint() const {
  std::shared_lock fd_lock(fd_mutex_);
  if (fd_ < 0) return std::unexpected(ConnectionError::Disconnected);
  return endpoint_of(fd_, false);
}

std::expected<asio::ip::udp::endpoint, ConnectionError> UdpLink::remote_endpoint() const {
  std::shared_lock fd_lock(fd_mutex_);
  if (fd_ < 0) return std::unexpected(ConnectionError::Disconnected);
  return endpoint_of(fd_, true);
}

void UdpLink::close() {
  // Set first, so that a reader woken by shutdown sees it and returns Closed instead of polling
  // again.
  closing_.store(true, std::memory_order_release);
  {
    // Wakes a reader waiting on the socket, so that it lets go of the lock.
    std::shared_lock fd_lock(fd_mutex_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  // Taking both locks waits for any send and for readers to leave before the descriptor is closed.
  std::scoped_lock lock(send_mutex_, fd_mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {
std::string endpoint_text(const std::expected<asio::ip::udp::endpoint, ConnectionError>& ep) {
  // "?" stands for an endpoint that cannot be read.
  return ep ? network::endpoint_text(*ep) : "?";
}
}  // namespace

std::string UdpLink::debug_text() const {
  return fmt::format("UdpSocket {{ local: {}, peer: {} }}", endpoint_text(local_endpoint()),
                     endpoint_text(remote_endpoint()));
}

// Fails with the first error, taking the local endpoint before the peer's.
std::expected<UdpConnectionInfo, ConnectionError> udp_connection_info(const UdpLink& link) {
  auto local = link.local_endpoint();
  if (!local) return std::unexpected(local.error());
  auto peer = link.remote_endpoint();
  if (!peer) return std::unexpected(peer.error());
  return UdpConnectionInfo{peer->address().to_string(), peer->port(), local->address().to_string(),
                           local->port()};
}

}  // namespace zederid_or::connection
