#include "src/workers/answers.hpp"

#include "logging/src/log.hpp"
#include "text/hex.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace zederid_or::workers {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "zederid_or::workers::answers";
}

std::uint16_t answer_id(std::span<const std::uint8_t> package) noexcept {
  if (package.size() >= 6 && package[0] == 0xAD)
    return static_cast<std::uint16_t>((package[4] << 8) | package[5]);
  return 0;
}

Answers Answers::create(std::size_t capacity) {
  Answers a;
  a.state_ = std::make_shared<State>(capacity);
  return a;
}

void Answers::store_answer(Bytes package) const {
  const std::uint16_t id = answer_id(package);
  {
    std::lock_guard lock(state_->mutex);
    state_->map.insert(id, std::move(package));
  }
  state_->waiters.notify_all();
}

void Answers::clear_answers() const {
  {
    std::lock_guard lock(state_->mutex);
    state_->map.clear();
  }
  state_->waiters.notify_all();
}

std::optional<Bytes> Answers::take(std::uint16_t id) const {
  std::lock_guard lock(state_->mutex);
  return state_->map.remove(id);
}

void Answers::remove(std::uint16_t id) const {
  std::lock_guard lock(state_->mutex);
  state_->map.remove(id);
}

bool Answers::contains(std::uint16_t id) const {
  std::lock_guard lock(state_->mutex);
  return state_->map.contains_key(id);
}

std::size_t Answers::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->map.size();
}

namespace {

asio::awaitable<void> answer_worker_loop(Receiver<Bytes> answers_rx, Answers answers) {
  while (auto package = co_await answers_rx.recv()) answers.store_answer(std::move(*package));
  vlog::debug(kTarget, "Stopping answer worker due to dropped channel");
}

}  // namespace

AnswerWorker AnswerWorker::create(Receiver<Bytes> answers_rx, Answers answers) {
  return AnswerWorker{std::move(answers_rx), std::move(answers)};
}

asio::awaitable<void> AnswerWorker::run() const {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, answer_worker_loop(answers_rx_, answers_), asio::detached);
}

std::string_view debug_text(AnswerError error) noexcept {
  return error == AnswerError::ReceiveTimeout ? "ReceiveTimeout" : "SendFailed";
}

std::atomic<std::uint16_t> COMMAND_COUNTER{0};

std::uint16_t next_command_id() noexcept {
  std::uint16_t id = COMMAND_COUNTER.fetch_add(1);
  if (id == 0) id = COMMAND_COUNTER.fetch_add(1);
  return id;
}

std::chrono::milliseconds answer_timeout(std::size_t n) noexcept {
  return std::chrono::milliseconds(50 * std::min<std::size_t>(n, 100));
}

namespace {

// Stamps the command id into the command when it has room for one;
// returns the id to wait for.
std::uint16_t stamp_command(Bytes& command) {
  const std::uint16_t id = next_command_id();
  if (command.size() >= 4 && command[0] == 0xAD) {
    command[2] = static_cast<std::uint8_t>(id >> 8);
    command[3] = static_cast<std::uint8_t>(id & 0xFF);
    return id;
  }
  return 0;
}

struct Exchange {
  Bytes command;
  std::uint16_t wait_id = 0;
  bool written = false;
  bool done = false;
  Clock::time_point deadline{};
  std::expected<Bytes, AnswerError> result = std::unexpected(AnswerError::ReceiveTimeout);
};

struct Watch {
  Answers answers;
  std::shared_ptr<Notifier> notifier;
  ~Watch() { answers.unwatch(notifier); }
};

}  // namespace

asio::awaitable<std::expected<std::vector<Bytes>, AnswerError>> read_answers_with_timeout(
    Answers answers, connection::BoardConnection connection, std::vector<Bytes> commands,
    std::chrono::milliseconds timeout) {
  if (commands.empty()) co_return std::vector<Bytes>{};

  std::vector<Exchange> exchanges(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) exchanges[i].command = std::move(commands[i]);

  // Registered before any write, so no store change goes unnoticed.
  // (Awaited on its own line: a co_await inside a braced initialiser is
  // miscompiled by g++ 12.)
  auto notifier = co_await Notifier::here();
  Watch watch{answers, notifier};
  answers.watch(watch.notifier);

  auto write = [&](Exchange& e) -> asio::awaitable<void> {
    e.wait_id = stamp_command(e.command);
    answers.remove(e.wait_id);  // a stale answer under this id is never ours
    auto w = co_await connection.write_all(e.command);
    e.written = true;
    if (!w) {
      e.result = std::unexpected(AnswerError::SendFailed);
      e.done = true;
      co_return;
    }
    e.deadline = Clock::now() + timeout;
  };

  // Commands without an id all wait for id 0: only one of them is in
  // flight at a time, the next is written when it has ended.
  auto has_id = [](const Bytes& c) { return c.size() >= 4 && c[0] == 0xAD; };
  bool idless_in_flight = false;
  auto start_writes = [&]() -> asio::awaitable<void> {
    for (auto& e : exchanges) {
      if (e.written) continue;
      if (has_id(e.command)) {
        co_await write(e);
      } else if (!idless_in_flight) {
        co_await write(e);
        idless_in_flight = !e.done;
      }
      // An id-less command waits for its turn; commands with ids go on.
    }
  };

  co_await start_writes();
  for (;;) {
    bool progressed = false;
    auto now = Clock::now();
    Clock::time_point next_deadline = Clock::time_point::max();
    bool pending = false;
    for (auto& e : exchanges) {
      if (!e.written || e.done) {
        if (!e.written) pending = true;
        continue;
      }
      if (auto a = answers.take(e.wait_id)) {
        e.result = std::move(*a);
        e.done = true;
      } else if (now >= e.deadline) {
        e.done = true;  // result stays ReceiveTimeout
      } else {
        pending = true;
        next_deadline = std::min(next_deadline, e.deadline);
        continue;
      }
      progressed = true;
      if (!has_id(e.command)) idless_in_flight = false;
    }
    if (progressed && std::any_of(exchanges.begin(), exchanges.end(),
                                  [](const Exchange& e) { return !e.written; })) {
      co_await start_writes();
      continue;
    }
    if (!pending) break;
    co_await watch.notifier->wait_until(next_deadline);
  }

  std::vector<Bytes> out;
  out.reserve(exchanges.size());
  for (auto& e : exchanges) {
    if (!e.result) co_return std::unexpected(e.result.error());
    out.push_back(std::move(*e.result));
  }
  co_return out;
}

asio::awaitable<std::expected<std::vector<Bytes>, AnswerError>> read_answers(
    Answers answers, connection::BoardConnection connection, std::vector<Bytes> commands) {
  auto timeout = answer_timeout(commands.size());
  co_return co_await read_answers_with_timeout(std::move(answers), std::move(connection),
                                               std::move(commands), timeout);
}

asio::awaitable<std::expected<Bytes, AnswerError>> send_command_await_answer(
    Bytes command, connection::BoardConnection connection, Answers answers,
    std::chrono::milliseconds timeout) {
  std::vector<Bytes> one;
  one.push_back(std::move(command));
  auto r = co_await read_answers_with_timeout(std::move(answers), std::move(connection),
                                              std::move(one), timeout);
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(r->front());
}

std::vector<std::string> encode_answers_hex(const std::vector<Bytes>& answers) {
  std::vector<std::string> out;
  out.reserve(answers.size());
  for (const auto& a : answers) out.push_back(vumi::text::encode_hex(a));
  return out;
}

}  // namespace zederid_or::workers
