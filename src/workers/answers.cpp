#include "src/workers/answers.hpp"

#include "logging/src/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <stop_token>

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
  if (id == 0) ++state_->turns->id_zero_filed;
  state_->waiters.notify_all();
}

void Answers::store_answers(std::vector<Bytes>& packages) const {
  if (packages.empty()) return;
  std::uint64_t id_zero = 0;
  {
    std::lock_guard lock(state_->mutex);
    for (Bytes& package : packages) {
      const std::uint16_t id = answer_id(package);
      if (id == 0) ++id_zero;
      state_->map.insert(id, std::move(package));
    }
  }
  if (id_zero != 0) state_->turns->id_zero_filed += id_zero;
  packages.clear();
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

bool Answers::IdZeroTurn::held() const {
  if (!turns_) return false;
  std::lock_guard lock(turns_->mutex);
  return !turns_->queue.empty() && turns_->queue.front().first == ticket_;
}

std::optional<Clock::time_point> Answers::IdZeroTurn::answer_due() const {
  if (!turns_) return std::nullopt;
  std::lock_guard lock(turns_->mutex);
  if (turns_->id_zero_filed != turns_->filed_at_write || Clock::now() >= turns_->due) return std::nullopt;
  return turns_->due;
}

void Answers::IdZeroTurn::sending(Clock::time_point until) {
  std::lock_guard lock(turns_->mutex);
  turns_->filed_at_write = turns_->id_zero_filed;
  turns_->due = until;
}

void Answers::IdZeroTurn::sent(Clock::time_point until) {
  std::lock_guard lock(turns_->mutex);
  turns_->due = until;
}

void Answers::IdZeroTurn::leave() {
  if (!turns_) return;
  std::shared_ptr<Notifier> next;
  {
    std::lock_guard lock(turns_->mutex);
    auto& q = turns_->queue;
    auto it = std::find_if(q.begin(), q.end(), [&](const auto& place) { return place.first == ticket_; });
    if (it != q.end()) {
      const bool was_head = it == q.begin();
      q.erase(it);
      if (was_head && !q.empty()) next = q.front().second;
    }
  }
  turns_.reset();
  ticket_ = 0;
  if (next) next->notify();
}

Answers::IdZeroTurn Answers::queue_for_id_zero(std::shared_ptr<Notifier> notifier) const {
  IdZeroTurn place;
  place.turns_ = state_->turns;
  bool head = false;
  {
    std::lock_guard lock(place.turns_->mutex);
    place.ticket_ = place.turns_->next_ticket++;
    place.turns_->queue.emplace_back(place.ticket_, notifier);
    head = place.turns_->queue.size() == 1;
  }
  if (head) notifier->notify();
  return place;
}

std::size_t Answers::id_zero_queue_length() const {
  std::lock_guard lock(state_->turns->mutex);
  return state_->turns->queue.size();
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

bool has_room_for_id(const Bytes& command) { return command.size() >= 4 && command[0] == 0xAD; }

struct Exchange {
  Bytes command;
  bool idless = false;
  std::uint16_t wait_id = 0;
  bool written = false;
  Clock::time_point due{};  // once written: until when it waits for its answer
  bool done = false;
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
    std::chrono::milliseconds timeout, std::stop_token client_gone) {
  if (commands.empty()) co_return std::vector<Bytes>{};
  const auto arrival = Clock::now();
  // Counted until the read ends, so that a disconnect can wait for it.
  const connection::BoardConnection::Use use(std::move(connection));
  const auto& link = use.link();

  std::vector<Exchange> exchanges(commands.size());
  std::size_t idless_open = 0;  // id-less commands not yet ended
  for (std::size_t i = 0; i < commands.size(); ++i) {
    exchanges[i].command = std::move(commands[i]);
    exchanges[i].idless = !has_room_for_id(exchanges[i].command);
    if (exchanges[i].idless) ++idless_open;
  }

  // Registered before any write, so no store change goes unnoticed.
  // (Awaited on its own line: a co_await inside a braced initialiser is
  // miscompiled by g++ 12.)
  auto notifier = co_await Notifier::here();
  Watch watch{answers, notifier};
  answers.watch(watch.notifier);
  const std::stop_token dropped = link.dropped();
  const std::stop_callback wake_on_gone(client_gone, [notifier] { notifier->notify(); });
  const std::stop_callback wake_on_drop(dropped, [notifier] { notifier->notify(); });
  auto ending = [&] { return client_gone.stop_requested() || dropped.stop_requested(); };

  // Set by the end of the first write, or at the arrival when the read
  // must first wait for the turn: the whole read ends by then.
  std::optional<Clock::time_point> deadline;
  auto past_deadline = [&] { return deadline && Clock::now() >= *deadline; };
  Answers::IdZeroTurn turn;
  bool idless_waiting = false;  // one of ours holds the turn and waits on id 0
  std::size_t next = 0;         // the first command not yet written or passed over

  auto end = [&](Exchange& e) {
    e.done = true;
    if (e.idless) {
      --idless_open;
      idless_waiting = false;
    }
  };
  // `wait`: the command is written in time and waits for its answer.
  auto write = [&](Exchange& e, bool wait) -> asio::awaitable<void> {
    e.wait_id = stamp_command(e.command);
    answers.remove(e.wait_id);  // a stale answer under this id is never ours
    if (e.idless) turn.sending(Clock::now() + kIdlessAnswerTime);
    auto w = co_await link.write_all(e.command);
    const auto written_at = Clock::now();
    e.written = true;
    if (!deadline) deadline = written_at + timeout;
    e.due = *deadline;
    if (e.idless) {
      turn.sent(written_at + kIdlessAnswerTime);
      e.due = std::max(e.due, written_at + kIdlessAnswerTime);
    }
    if (!w) e.result = std::unexpected(AnswerError::SendFailed);
    if (!w || !wait) end(e);
    else if (e.idless) idless_waiting = true;
  };

  for (;;) {
    if (ending()) {
      // Nothing more goes out. What was written and has no answer yet never
      // gets one; what was not written fails as a write to a dropped link.
      for (auto& e : exchanges) {
        if (e.done) continue;
        if (!e.written) e.result = std::unexpected(AnswerError::SendFailed);
        else if (auto a = answers.take(e.wait_id)) e.result = std::move(*a);
        end(e);
      }
      break;
    }
    bool progressed = false;
    const auto now = Clock::now();
    auto wake = Clock::time_point::max();

    // Answers, each waited for until it is due.
    for (std::size_t i = 0; i < next; ++i) {
      auto& e = exchanges[i];
      if (e.done) continue;
      if (auto a = answers.take(e.wait_id)) {
        e.result = std::move(*a);
      } else if (now < e.due) {
        wake = std::min(wake, e.due);
        continue;
      }  // else: result stays ReceiveTimeout
      end(e);
      progressed = true;
    }

    // Writes, strictly in list order: an id-less command waits for the turn,
    // and the rest of the read waits for its answer. Past the deadline the
    // commands with ids still go out, without waiting; the id-less ones do
    // not.
    while (next < exchanges.size() && !idless_waiting && !ending()) {
      auto& e = exchanges[next];
      const bool in_time = !past_deadline();
      if (e.idless) {
        if (!in_time) {
          end(e);  // never written: ReceiveTimeout
          ++next;
          progressed = true;
          continue;
        }
        if (!turn.queued()) turn = answers.queue_for_id_zero(watch.notifier);
        // Behind another place, or behind an answer still due to the
        // command last written under the turn.
        const auto busy = turn.held() ? turn.answer_due() : std::optional(Clock::time_point::max());
        if (busy) {
          // The wait for the turn counts against the read's limit.
          if (!deadline) deadline = arrival + timeout;
          wake = std::min({wake, *deadline, *busy});
          break;
        }
      }
      co_await write(e, in_time);
      ++next;
      progressed = true;
    }
    if (idless_open == 0) turn.leave();

    if (std::all_of(exchanges.begin(), exchanges.end(), [](const Exchange& e) { return e.done; })) break;
    if (progressed) continue;
    // Woken by a store change, by the turn, by a stop or a drop, or when a
    // wait ends.
    co_await watch.notifier->wait_until(wake);
  }
  turn.leave();

  std::vector<Bytes> out;
  out.reserve(exchanges.size());
  for (auto& e : exchanges) {
    if (!e.result) co_return std::unexpected(e.result.error());
    out.push_back(std::move(*e.result));
  }
  co_return out;
}

asio::awaitable<std::expected<std::vector<Bytes>, AnswerError>> read_answers(
    Answers answers, connection::BoardConnection connection, std::vector<Bytes> commands,
    std::stop_token client_gone) {
  auto timeout = answer_timeout(commands.size());
  co_return co_await read_answers_with_timeout(std::move(answers), std::move(connection),
                                               std::move(commands), timeout, std::move(client_gone));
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

}  // namespace zederid_or::workers
