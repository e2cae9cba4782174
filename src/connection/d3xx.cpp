#include "src/connection/d3xx.hpp"

#include "logging/src/log.hpp"

#include <fmt/format.h>

namespace zederid_or::connection {

namespace {
constexpr std::string_view kTarget = "zederid_or::connection";
}

boost::asio::awaitable<std::expected<D3xxConnection, ConnectionError>>
D3xxConnection::new_with_timeout(std::string serial_number, std::chrono::milliseconds limit) {
  vlog::Span span({}, kTarget, "D3xxConnection::new_with_timeout",
                  {{"serial_number", serial_number}, {"timeout", fmt::format("{}ms", limit.count())}});
  vlog::emit(vlog::Level::Error, kTarget, span, "D3XX links are not available in this build",
             {{"error", std::string(to_string(ConnectionError::ConnectFailed))}});
  co_return std::unexpected(ConnectionError::ConnectFailed);
}

boost::asio::awaitable<std::expected<std::size_t, ConnectionError>> D3xxConnection::write(
    std::span<const std::uint8_t>) const {
  co_return std::unexpected(ConnectionError::Timeout);
}

std::expected<std::size_t, ConnectionError> D3xxConnection::read(std::span<std::uint8_t>) const {
  return std::unexpected(ConnectionError::Timeout);
}

boost::asio::awaitable<std::expected<D3xxConnectionInfo, ConnectionError>> D3xxConnection::info()
    const {
  co_return std::unexpected(ConnectionError::Other);
}

std::string D3xxConnection::debug_text() const {
  return fmt::format("D3xxConnection {{ inner: D3xxDevice, serial_number: \"{}\" }}", serial_number);
}

}  // namespace zederid_or::connection
