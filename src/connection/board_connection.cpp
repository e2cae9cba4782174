/*
 * Runs writes and descriptions over whichever of the four link kinds a BoardConnection holds, and
 * keeps the use count that all copies share. `write` and `info` copy the variant into a coroutine,
 * which picks the alternative with `get_if`. `write_all` calls `write` again on the unsent tail
 * until every byte has gone. A `Use` raises the shared count under `Life`'s mutex while it lives.
 * The `Use` whose end brings the count to zero takes the callback stored by `when_unused` and runs
 * it once the lock is released.
 */
#include "src/connection/board_connection.hpp"

#include "src/connection/udp.hpp"

#include <fmt/format.h>

namespace zederid_or::connection {

namespace {

// The UDP send completes at once and is returned without an await. The device writes are awaited.
// The last alternative is reached only when the variant holds D3xx, so `std::get` cannot miss
// there.
boost::asio::awaitable<std::expected<std::size_t, ConnectionError>> write_impl(
    BoardConnection::Variant link, std::vector<std::uint8_t> bytes) {
  if (auto* udp = std::get_if<BoardConnection::Udp>(&link)) co_return udp->socket->send(bytes);
  if (auto* s = std::get_if<BoardConnection::Serial>(&link)) co_return co_await s->connection.write(bytes);
  if (auto* d = std::get_if<BoardConnection::D2xx>(&link)) co_return co_await d->connection.write(bytes);
  auto& d3 = std::get<BoardConnection::D3xx>(link);
  co_return co_await d3.connection.write(bytes);
}

// Errors from the UDP query and the device queries are passed through unchanged. The serial info
// is returned directly, since it cannot fail. Each success is wrapped in ConnectionInfo.
boost::asio::awaitable<std::expected<ConnectionInfo, ConnectionError>> info_impl(
    BoardConnection::Variant link, vlog::Span parent) {
  if (auto* udp = std::get_if<BoardConnection::Udp>(&link)) {
    auto i = udp_connection_info(*udp->socket);
    if (!i) co_return std::unexpected(i.error());
    co_return ConnectionInfo{std::move(*i)};
  }
  if (auto* s = std::get_if<BoardConnection::Serial>(&link)) co_return ConnectionInfo{s->connection.info()};
  if (auto* d = std::get_if<BoardConnection::D2xx>(&link)) {
    auto i = co_await d->connection.info(parent);
    if (!i) co_return std::unexpected(i.error());
    co_return ConnectionInfo{std::move(*i)};
  }
  auto i = co_await std::get<BoardConnection::D3xx>(link).connection.info(parent);
  if (!i) co_return std::unexpected(i.error());
  co_return ConnectionInfo{std::move(*i)};
}

}  // namespace

boost::asio::awaitable<std::expected<std::size_t, ConnectionError>> BoardConnection::write(
    std::span<const std::uint8_t> bytes) const {
  // The bytes and the link are copied into the coroutine: callers may
  // release theirs while the write is under way.
  return write_impl(value, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

namespace {
// Both the link and the bytes are taken by value, so the coroutine owns its copies for every write
// it makes. For example, with 10 bytes, a first write of 6 leaves subspan(6), and a second write
// of 4 brings `done` to 10.
boost::asio::awaitable<std::expected<std::size_t, ConnectionError>> write_all_impl(
    BoardConnection link, std::vector<std::uint8_t> bytes) {
  std::size_t done = 0;
  // The body runs at least once, so an empty buffer still makes one empty write; its count of 0
  // with `done == size()` returns 0, not an error.
  do {
    auto n = co_await link.write(std::span<const std::uint8_t>(bytes).subspan(done));
    if (!n) co_return std::unexpected(n.error());
    // A write that moves nothing while bytes remain would repeat forever, so it ends the loop as
    // Timeout.
    if (*n == 0 && done < bytes.size()) co_return std::unexpected(ConnectionError::Timeout);
    done += *n;
  } while (done < bytes.size());
  co_return done;
}
}  // namespace

boost::asio::awaitable<std::expected<std::size_t, ConnectionError>> BoardConnection::write_all(
    std::span<const std::uint8_t> bytes) const {
  return write_all_impl(*this, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

boost::asio::awaitable<std::expected<ConnectionInfo, ConnectionError>> BoardConnection::info(vlog::Span parent) const {
  return info_impl(value, std::move(parent));
}

// `life_` is copied from `link` before `link` is moved into `link_`. The count is raised under the
// lock before this Use holds the copy.
BoardConnection::Use::Use(BoardConnection link) : life_(link.life_) {
  {
    std::lock_guard lock(life_->mutex);
    ++life_->uses;
  }
  link_.emplace(std::move(link));
}

BoardConnection::Use::~Use() {
  // The copy is released before the count drops, so a `when_unused` callback runs with this Use's
  // copy already gone.
  link_.reset();
  // A moved-from Use has an empty `life_`: it lowers no count.
  if (!life_) return;
  std::function<void()> then;
  {
    std::lock_guard lock(life_->mutex);
    // The callback is taken out under the lock and called after it is released. It may therefore
    // call `uses` or `when_unused` without blocking on the non-recursive mutex.
    if (--life_->uses == 0) then = std::exchange(life_->when_unused, nullptr);
  }
  if (then) then();
}

std::size_t BoardConnection::uses() const {
  std::lock_guard lock(life_->mutex);
  return life_->uses;
}

void BoardConnection::when_unused(std::function<void()> then) const {
  {
    std::lock_guard lock(life_->mutex);
    // The check and the store happen under one lock, so a Use ending meanwhile either sees the new
    // callback or has already brought the count to zero.
    if (life_->uses > 0) {
      life_->when_unused = std::move(then);
      return;
    }
  }
  then();
}

std::string BoardConnection::debug_text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Udp>) return fmt::format("Udp({})", v.socket->debug_text());
        else if constexpr (std::is_same_v<T, Serial>) return fmt::format("Serial({})", v.connection.debug_text());
        else if constexpr (std::is_same_v<T, D2xx>) return fmt::format("D2xx({})", v.connection.debug_text());
        else return fmt::format("D3xx({})", v.connection.debug_text());
      },
      value);
}

}  // namespace zederid_or::connection
