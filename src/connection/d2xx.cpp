#include "src/connection/d2xx.hpp"

#include "logging/src/log.hpp"

#include <fmt/format.h>

namespace zederid_or::connection {

namespace {
constexpr std::string_view kTarget = "zederid_or::connection";
}

boost::asio::awaitable<std::expected<D2xxConnection, ConnectionError>> D2xxConnection::create(
    std::string serial_number, std::uint32_t baud_rate) {
  vlog::Span span({}, kTarget, "D2xxConnection::new",
                  {{"serial_number", serial_number}, {"baud_rate", std::to_string(baud_rate)}});
  vlog::emit(vlog::Level::Error, kTarget, span, "D2XX links are not available in this build",
             {{"error", std::string(to_string(ConnectionError::ConnectFailed))}});
  co_return std::unexpected(ConnectionError::ConnectFailed);
}

boost::asio::awaitable<std::expected<std::size_t, ConnectionError>> D2xxConnection::write(
    std::span<const std::uint8_t>) const {
  co_return std::unexpected(ConnectionError::Timeout);
}

std::expected<std::size_t, ConnectionError> D2xxConnection::read(std::span<std::uint8_t>) const {
  return std::unexpected(ConnectionError::Other);
}

boost::asio::awaitable<std::expected<D2xxConnectionInfo, ConnectionError>> D2xxConnection::info()
    const {
  co_return std::unexpected(ConnectionError::Other);
}

std::string D2xxConnection::debug_text() const {
  return fmt::format(
      "D2xxConnection {{ inner: D2xxDevice, serial_number: \"{}\", baud_rate: {}, "
      "rts_cts_enabled: {} }}",
      serial_number, baud_rate ? baud_rate->load() : 0u,
      rts_cts_enabled ? rts_cts_enabled->load() : false);
}

}  // namespace zederid_or::connection
