#include "src/connection/serial.hpp"

#include "logging/src/log.hpp"

#include <fmt/format.h>

namespace zederid_or::connection {

namespace {
constexpr std::string_view kTarget = "zederid_or::connection";
}

boost::asio::awaitable<std::expected<SerialConnection, ConnectionError>> SerialConnection::create(
    std::string port, std::uint32_t baud_rate) {
  vlog::Span span({}, kTarget, "SerialConnection::new",
                  {{"port", port}, {"baud_rate", std::to_string(baud_rate)}});
  vlog::emit(vlog::Level::Error, kTarget, span, "Serial links are not available in this build",
             {{"error", std::string(to_string(ConnectionError::ConnectFailed))}});
  co_return std::unexpected(ConnectionError::ConnectFailed);
}

boost::asio::awaitable<std::expected<std::size_t, ConnectionError>> SerialConnection::write(
    std::span<const std::uint8_t>) const {
  co_return std::unexpected(ConnectionError::Timeout);
}

std::expected<std::size_t, ConnectionError> SerialConnection::read(std::span<std::uint8_t>) const {
  return std::unexpected(ConnectionError::Other);
}

SerialConnectionInfo SerialConnection::info() const {
  return {port, baud_rate ? baud_rate->load() : 0u, rts_cts_enabled ? rts_cts_enabled->load() : false};
}

std::string SerialConnection::debug_text() const {
  return fmt::format(
      "SerialConnection {{ inner: SerialDevice, port: \"{}\", baud_rate: {}, rts_cts_enabled: {} }}",
      port, baud_rate ? baud_rate->load() : 0u,
      rts_cts_enabled ? rts_cts_enabled->load() : false);
}

}  // namespace zederid_or::connection
