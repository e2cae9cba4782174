#include "src/web_api/engine/h2_session.hpp"

#include <linux/sock_diag.h>
#include <nghttp2/nghttp2.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "src/workers/channel.hpp"
#include "text/ascii.hpp"

namespace zederid_or::web_api {

namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Receive windows sized for the body budget: a stream may bring a whole
// small body before any of it is kept, a connection many bodies at once,
// so uploads on one connection go as fast as on several; both open again
// as body bytes are kept (or let go), so bytes waiting for room are bounded
// by them.
constexpr std::int32_t kStreamWindow = static_cast<std::int32_t>(kDefaultBodyLimit);
constexpr std::int32_t kConnectionWindow = std::int32_t{16} << 20;
// Frames made ahead of the socket at once: the socket's own buffer is the
// queue, so the answers that have window share each step between them as
// they become ready (a piece read, a stream opened), and a reset goes out
// after at most this much of the others' bytes. Where the socket has more
// room free, a step frames as much as it takes at once, up to a piece and
// its frames' heads with room to spare: one answer alone then goes out a
// piece a write, and the step asks for its next piece, which is read while
// this one is written. (More a step would only leave the cache.)
constexpr std::size_t kFramedAhead = std::size_t{64} << 10;
constexpr std::size_t kFramedMost = FileBodyReader::kPieceSize + kFramedAhead;

// A step's frames go into blocks mapped from the system rather than taken
// from malloc: its first kFramedAhead bytes (and the frame that crosses
// them) into a narrow one, what a wide step frames beyond them into a wide
// one. A step holds them only until its bytes are written, so a connection
// between steps holds none. A block let go goes back to the system at once,
// where malloc would keep it in its thread's arena (and, for one of its own
// mappings, raise its threshold so that the next lands there too). Blocks
// given back are kept for the next steps, of each size as many as steps
// hold (at least kKept), so that the steps of many connections at once
// reuse theirs; as steps end, those beyond that go. The slots take no lock,
// so a fork while another thread holds one leaves nothing locked.
template <std::size_t Size>
class Blocks {
 public:
  static constexpr std::size_t kSize = Size;
  // So many steps at once mean as many answers' file pieces in the
  // threads' heaps.
  static constexpr std::size_t kCrowd = 64;

  // Null when the system has no memory for one.
  static std::uint8_t* take() noexcept {
    std::uint8_t* block = take_kept();
    if (!block) {
      void* mapped = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped == MAP_FAILED) return nullptr;
      block = static_cast<std::uint8_t*>(mapped);
      ++mapped_;
    }
    if (++in_use_ > kCrowd) crowded_ = true;
    return block;
  }

  // True for the step that ends the last of more than kCrowd at once.
  static bool give_back(std::uint8_t* block) noexcept {
    if (!keep(block)) unmap(block);
    // Counted out only once kept, so that the step that ends last sees
    // every block the others kept.
    const std::size_t in_use = --in_use_;
    while (kept_.load() > std::max(H2Session::Steps::kKept, in_use)) {
      block = take_kept();
      if (!block) break;
      unmap(block);
    }
    return in_use == 0 && crowded_.exchange(false);
  }

  static std::size_t in_use() noexcept { return in_use_.load(); }
  static std::size_t mapped() noexcept { return mapped_.load(); }

 private:
  static std::uint8_t* take_kept() noexcept {
    if (kept_.load() == 0) return nullptr;
    for (auto& slot : slots_) {
      if (!slot.load(std::memory_order_relaxed)) continue;
      if (std::uint8_t* block = slot.exchange(nullptr)) {
        --kept_;
        return block;
      }
    }
    return nullptr;
  }

  static bool keep(std::uint8_t* block) noexcept {
    for (auto& slot : slots_) {
      std::uint8_t* empty = nullptr;
      if (slot.compare_exchange_strong(empty, block)) {
        ++kept_;
        return true;
      }
    }
    return false;
  }

  static void unmap(std::uint8_t* block) noexcept {
    ::munmap(block, kSize);
    --mapped_;
  }

  static inline std::array<std::atomic<std::uint8_t*>, 256> slots_{};
  static inline std::atomic<std::size_t> kept_{0};
  static inline std::atomic<std::size_t> in_use_{0};
  static inline std::atomic<std::size_t> mapped_{0};
  static inline std::atomic<bool> crowded_{false};
};

using NarrowBlocks = Blocks<H2Session::Steps::kNarrowBlock>;
using WideBlocks = Blocks<H2Session::Steps::kWideBlock>;
static_assert(WideBlocks::kSize >= kFramedMost);
std::atomic<std::uint64_t> wide_steps{0};

// A step's block of one size, taken when the step needs it.
template <class Pool>
class StepBlock {
 public:
  StepBlock() = default;
  StepBlock(const StepBlock&) = delete;
  StepBlock& operator=(const StepBlock&) = delete;
  ~StepBlock() { give_back(); }

  // What Pool::give_back tells, false when none was taken.
  bool give_back() noexcept { return data_ && Pool::give_back(std::exchange(data_, nullptr)); }
  bool take() noexcept { return data_ || (data_ = Pool::take()); }
  // Appends `bytes` when they fit.
  bool append(std::span<const std::uint8_t> bytes) noexcept {
    if (!data_ || bytes.size() > Pool::kSize - size_) return false;
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return true;
  }
  bool taken() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  asio::const_buffer bytes() const noexcept { return asio::buffer(data_, size_); }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// What the socket takes now without waiting: its send buffer less what is
// queued in it, both in the kernel's measure, which counts some overhead
// beside the bytes (hence an eighth kept back).
std::size_t send_room(int fd) noexcept {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &size) != 0 || size < sizeof info) return 0;
  const std::uint32_t buffer = info[SK_MEMINFO_SNDBUF], queued = info[SK_MEMINFO_WMEM_QUEUED];
  return buffer > queued ? (buffer - queued) / 8 * 7 : 0;
}

H2Session* self_of(void* user_data) { return static_cast<H2Session*>(user_data); }

int begin_headers_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  return self_of(user_data)->on_begin_headers(frame->hd.stream_id);
}

int header_cb(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  return self_of(user_data)->on_header(frame->hd.stream_id,
                                       std::string_view(reinterpret_cast<const char*>(name), namelen),
                                       std::string_view(reinterpret_cast<const char*>(value), valuelen));
}

int data_chunk_cb(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                  std::size_t len, void* user_data) {
  return self_of(user_data)->on_data(stream_id, data, len);
}

int frame_recv_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return self_of(user_data)->on_request_complete(frame->hd.stream_id);
  }
  return 0;
}

int frame_send_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return self_of(user_data)->on_answer_sent(frame->hd.stream_id);
  }
  return 0;
}

int stream_close_cb(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
  return self_of(user_data)->on_stream_close(stream_id);
}

ssize_t data_source_cb(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                       std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
  return self_of(user_data)->read_body(stream_id, buf, length, data_flags);
}

nghttp2_nv header(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

H2Session::H2Session(asio::ip::tcp::socket& socket, std::shared_ptr<const Router> router, ServerState state,
                     const ConnectionLimits& limits, Standing& standing)
    : socket_(socket),
      router_(std::move(router)),
      state_(std::move(state)),
      limits_(limits),
      standing_(standing),
      wake_(socket.get_executor()),
      watch_wake_(socket.get_executor()),
      writer_ended_(socket.get_executor()) {
  // Until its first request it ranks with heads arriving, from its start.
  standing_.set(Standing::Head, standing_.at());
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, begin_headers_cb);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, header_cb);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, data_chunk_cb);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, frame_recv_cb);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, frame_send_cb);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, stream_close_cb);
  // Body bytes are acknowledged as they are kept, so a body waiting for
  // room in the budget stalls its own stream only.
  nghttp2_option* options = nullptr;
  nghttp2_option_new(&options);
  nghttp2_option_set_no_auto_window_update(options, 1);
  nghttp2_session_server_new2(&session_, callbacks, this, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  if (auto taken = taken_of(socket_.native_handle())) base_ = taken->written;
  looked_ = base_;
  taken_seen_.emplace_back(Clock::now(), base_);
}

H2Session::~H2Session() { nghttp2_session_del(session_); }

asio::awaitable<void> H2Session::run(std::string already_read) {
  auto self = shared_from_this();
  if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(already_read.data()),
                               already_read.size()) < 0) {
    co_return;
  }
  asio::co_spawn(socket_.get_executor(), self->writer(), asio::detached);
  asio::co_spawn(socket_.get_executor(), self->watch(), asio::detached);
  kick();
  co_await reader();
  closed_ = true;
  // Nothing more reaches the peer: the writer stops where it is.
  boost::system::error_code ignored;
  socket_.cancel(ignored);
  watch_wake_.notify();
  kick();
  // The socket belongs to the connection: the writer must be done with it
  // before this returns and the connection closes it.
  while (!writer_done_) co_await writer_ended_.wait();
  // Handlers still running are told; the answers' files are let go.
  for (auto& [id, stream] : streams_) {
    if (stream->dispatched && !stream->answered) stream->gone.request_stop();
  }
  streams_.clear();
}

asio::awaitable<void> H2Session::reader() {
  std::array<std::uint8_t, 16384> buffer;
  while (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_)) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) co_return;
    if (nghttp2_session_mem_recv(session_, buffer.data(), n) < 0) co_return;
    kick();
    if (goaway_sent_ && streams_.empty() && !nghttp2_session_want_write(session_)) co_return;
  }
}

asio::awaitable<void> H2Session::writer() {
  auto self = shared_from_this();
  struct Done {
    H2Session& session;
    ~Done() {
      session.writing_ = false;
      session.writer_done_ = true;
      session.writer_ended_.notify();
    }
  } done{*this};
  while (true) {
    StepBlock<NarrowBlocks> narrow;
    StepBlock<WideBlocks> wide;
    // A frame that no block has room for (nghttp2 hands out none that
    // long), or the system has no memory for a block: it ends the step.
    std::vector<std::uint8_t> over;
    std::size_t ahead = kFramedAhead;
    bool widened = false;
    while (over.empty()) {
      if (narrow.size() + wide.size() >= ahead) {
        // More is ready: as much more as the socket takes at once. The room
        // it had at the last look, less what it was handed since, it has
        // still; it is asked again only when that is not enough.
        if (std::exchange(widened, true)) break;
        if (room_until_ < handed_ + kFramedMost) room_until_ = handed_ + send_room(socket_.native_handle());
        ahead = std::clamp<std::uint64_t>(room_until_ - std::min(room_until_, handed_), kFramedAhead, kFramedMost);
        if (narrow.size() >= ahead || !wide.take()) break;
        ++wide_steps;
      }
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      const std::span<const std::uint8_t> frame(data, static_cast<std::size_t>(n));
      if (wide.taken() ? !wide.append(frame) : !(narrow.take() && narrow.append(frame))) {
        over.assign(frame.begin(), frame.end());
      }
      framed_ += frame.size();
      for (auto& stream : marking_) {
        stream->marks.emplace_back(base_ + framed_, stream->pulled);
        stream->marking = false;
      }
      marking_.clear();
    }
    std::array<asio::const_buffer, 3> parts;
    std::size_t count = 0;
    for (const auto part : {narrow.bytes(), wide.bytes(), asio::const_buffer(asio::buffer(over))}) {
      if (part.size() > 0) parts[count++] = part;
    }
    if (count > 0) {
      // Written in steps, so the watch sees whether the client takes any.
      writing_ = true;
      write_progress_ = Clock::now();
      for (std::size_t first = 0; first < count;) {
        auto [ec, n] = co_await socket_.async_write_some(std::span(parts.data() + first, count - first), kTuple);
        if (ec) co_return;
        handed_ += n;
        write_progress_ = Clock::now();
        for (; first < count && n >= parts[first].size(); ++first) n -= parts[first].size();
        if (first < count) parts[first] += n;
      }
      writing_ = false;
      narrow.give_back();
      if (wide.give_back() && state_.blocking) {
        // The wide steps of many answers at once are over: what their files'
        // pieces took in the threads' heaps is given back too (off this
        // thread: a trim may take a while).
        asio::post(*state_.blocking, [] { workers::trim_heaps(); });
      }
      continue;
    }
    if (closed_) co_return;
    if (closing_ || (goaway_sent_ && streams_.empty())) {
      // Everything is out: the session is over.
      boost::system::error_code ignored;
      socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      co_return;
    }
    co_await wake_.wait();
  }
}

H2Session::Steps H2Session::steps() noexcept {
  return {wide_steps.load(), NarrowBlocks::in_use() + WideBlocks::in_use(),
          NarrowBlocks::mapped() * NarrowBlocks::kSize + WideBlocks::mapped() * WideBlocks::kSize};
}

void H2Session::kick() { wake_.notify(); }

// Every time limit of the session: its idle time, the pace of the request
// bodies, the answers the client takes nothing of, and the connection's
// writes.
asio::awaitable<void> H2Session::watch() {
  auto self = shared_from_this();
  while (!closed_) {
    const auto now = Clock::now();
    // With streams open, deadlines that come with new frames are looked
    // at within the shortest limit.
    auto next = now + (streams_.empty() ? limits_.send_inactivity
                                        : std::min({limits_.pace_grace, limits_.body_inactivity,
                                                    limits_.send_inactivity}));
    auto due = [&](Clock::time_point at) {
      if (at <= now) return true;
      next = std::min(next, at);
      return false;
    };
    if (streams_.empty() && !goaway_sent_ && due(standing_.at() + limits_.idle)) {
      drain();
    }
    // What the client has taken, looked at only once an answer's pace or
    // the writes' time limit can be due (an answer that went whole into the
    // socket never is): a full socket may not take more for many seconds
    // while the client reads steadily.
    const bool judging = (writing_ && write_progress_ + limits_.send_inactivity <= now) ||
                         std::ranges::any_of(streams_, [&](const auto& entry) {
                           Stream& s = *entry.second;
                           return s.sending && !s.reading && !s.cut && s.answer_pace.next_look(now) <= now;
                         });
    std::uint64_t taken = looked_;
    bool drained = false;  // the client took all the server wrote
    if (judging) {
      const auto figures = taken_of(socket_.native_handle());
      // Without the socket's figures, what it accepted counts as taken.
      taken = figures ? figures->taken : base_ + handed_;
      drained = figures && figures->taken == figures->written && !writing_;
      if (taken > looked_) {
        looked_ = taken;
        write_progress_ = now;
      }
      taken_seen_.emplace_back(now, taken);
    }
    if (writing_ && due(write_progress_ + limits_.send_inactivity)) {
      // The client takes nothing at all: the connection goes.
      boost::system::error_code ignored;
      socket_.cancel(ignored);
      co_return;
    }
    // Answers judged, oldest first: the connection's taking of the last
    // window keeps as many of them going as it covers at the floor.
    std::size_t covered = judging ? answers_covered(now) : 0;
    bool reset = false;
    for (auto& [id, stream] : streams_) {
      Stream& s = *stream;
      if (s.cut) continue;
      const bool paced = !s.complete && !s.slow && awaiting_ == 0 && !s.body.unroomed();
      if (paced && due(s.pace.deadline(now))) {
        // Answered 400; the rest of the body is declined once that is out.
        s.slow = true;
        dispatch(id);
        continue;
      }
      if (!s.sending) continue;
      const bool in_cover = covered > 0;
      if (in_cover) --covered;
      if (s.reading) continue;
      if (!judging) {
        due(s.answer_pace.next_look(now));
        continue;
      }
      look(s, taken, now);
      // An answer with window whose bytes the client took as they came:
      // if it is behind, the server is (a busy machine).
      if (drained && s.marks.empty() && has_window(id, s)) s.answer_pace.again(now);
      if (s.answer_pace.deadline(now) <= now) {
        if (in_cover && !s.marks.empty()) {
          // Its bytes wait in the connection behind others' that the client
          // is taking fast enough for it too: it goes on.
          s.answer_pace.again(now);
        } else {
          cut(id, s);
          reset = true;
          continue;
        }
      }
      due(s.answer_pace.next_look(now));
    }
    if (reset) kick();
    co_await watch_wake_.wait_until(next);
  }
}

bool H2Session::has_window(std::int32_t stream_id, const Stream& stream) const {
  // A frame's worth (or the rest), so that a window opened a few bytes at
  // a time is never taken for the server's delay.
  const auto need = static_cast<std::int64_t>(std::min<std::uint64_t>(16384, stream.length - std::min(stream.length, stream.pulled)));
  return need > 0 && nghttp2_session_get_stream_remote_window_size(session_, stream_id) >= need &&
         nghttp2_session_get_remote_window_size(session_) >= need;
}

void H2Session::look(Stream& stream, std::uint64_t taken, Clock::time_point now) {
  // Only its own bytes count: those the client has taken past.
  std::uint64_t credit = stream.credited;
  while (!stream.marks.empty() && stream.marks.front().first <= taken) {
    credit = std::max(credit, stream.marks.front().second);
    stream.marks.pop_front();
  }
  if (credit > stream.credited) {
    stream.answer_pace.found(credit - std::exchange(stream.credited, credit), stream.looked, now);
  }
  stream.looked = now;
}

std::size_t H2Session::answers_covered(Clock::time_point now) {
  if (limits_.pace_bytes == 0 || limits_.pace_window <= Clock::duration::zero()) return streams_.size();
  // From the last look at least a window back (or the session's start).
  const auto from = now - limits_.pace_window;
  while (taken_seen_.size() > 1 && taken_seen_[1].first <= from) taken_seen_.pop_front();
  const auto& [then, at] = taken_seen_.front();
  const auto& [last, taken] = taken_seen_.back();
  if (last <= then || taken <= at) return 0;
  const double per_window = static_cast<double>(taken - at) * std::chrono::duration<double>(limits_.pace_window).count() /
                            std::chrono::duration<double>(last - then).count();
  return static_cast<std::size_t>(per_window / static_cast<double>(limits_.pace_bytes));
}

void H2Session::cut(std::int32_t stream_id, Stream& stream) {
  stream.cut = true;
  // Its place and memory go now, not once the reset is out behind the
  // bytes already in the socket.
  if (!stream.reading) stream.file.reset();
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
}

void H2Session::drain() {
  if (goaway_sent_) return;
  goaway_sent_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  kick();
}

bool H2Session::only_bodies() const {
  return std::ranges::all_of(streams_, [](const auto& entry) {
    const Stream& s = *entry.second;
    return !s.complete && !s.dispatched && !s.awaiting_share;
  });
}

// Opening a stream is no move: a connection that holds bodies that bring
// nothing stands still from its last body byte or finished stream.
void H2Session::restand() {
  // Once closed, the connection that holds `standing_` may be gone.
  if (closed_) return;
  if (streams_.empty()) {
    if (nghttp2_session_get_last_proc_stream_id(session_) > 0 && standing_.get() != Standing::Idle) {
      standing_.set(Standing::Idle, Clock::now());
    }
  } else if (only_bodies()) {
    standing_.set(Standing::Body, moved_);
  } else {
    standing_.set(Standing::Working, Clock::now());
  }
}

bool H2Session::evictable(Clock::time_point now) const {
  return streams_.empty() || (only_bodies() && now - moved_ >= limits_.stall);
}

void H2Session::evict() {
  if (streams_.empty()) {
    drain();
    return;
  }
  closing_ = true;
  if (!goaway_sent_) {
    goaway_sent_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
  }
  kick();
}

int H2Session::on_begin_headers(std::int32_t stream_id) {
  const bool first = streams_.empty();
  auto stream = std::make_shared<Stream>();
  stream->request.client_gone = stream->gone.get_token();
  stream->pace = limits_.body_pace(Clock::now(), Pace::kUnknownLength);
  streams_[stream_id] = std::move(stream);
  restand();
  // The watch may sleep until the idle limit.
  if (first) watch_wake_.notify();
  return 0;
}

int H2Session::on_header(std::int32_t stream_id, std::string_view name, std::string_view value) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  Request& r = it->second->request;
  if (name == ":method") {
    r.method = parse_method(value);
    it->second->head = r.method == Method::Head;
    // Pseudo-headers come in any order: the policy needs both.
    if (!r.path.empty()) route(*it->second);
  } else if (name == ":path") {
    auto question = value.find('?');
    r.path = std::string(value.substr(0, question));
    if (question != std::string_view::npos) r.query = std::string(value.substr(question + 1));
    route(*it->second);
  } else if (name == "content-type") {
    r.content_type = std::string(value);
  } else if (name == "content-length") {
    // nghttp2 holds the DATA to it; a large body takes its share whole.
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size()) {
      it->second->body.announce(length);
      it->second->pace = limits_.body_pace(Clock::now(), length);
    }
  }
  return 0;
}

void H2Session::route(Stream& stream) {
  stream.body = BodyIntake(router_->lookup(stream.request.method, stream.request.path).body);
}

int H2Session::on_data(std::int32_t stream_id, const std::uint8_t* data, std::size_t length) {
  // The windows open as the bytes are kept or let go.
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) {
    nghttp2_session_consume_connection(session_, length);
    return 0;
  }
  Stream& s = *it->second;
  s.pace.moved(length, Clock::now());
  moved_ = Clock::now();
  if (standing_.get() == Standing::Body) standing_.set(Standing::Body, moved_);
  // Answered already (no room, too slow): the stream's window stays shut.
  if (s.body.unroomed() || s.slow) {
    nghttp2_session_consume_connection(session_, length);
    return 0;
  }
  std::string_view bytes(reinterpret_cast<const char*>(data), length);
  if (s.awaiting_share) {
    s.held.append(bytes);
    return 0;
  }
  if (auto wanted = s.body.wanted(length);
      wanted > 0 && !limits_.body_budget().try_grow(s.body.share(), wanted, s.body.large(length))) {
    s.held.append(bytes);
    s.awaiting_share = true;
    restand();
    if (awaiting_++ == 0) starved_since_ = Clock::now();
    asio::co_spawn(socket_.get_executor(), take_share(stream_id, it->second), asio::detached);
    return 0;
  }
  s.body.take(bytes, length);
  nghttp2_session_consume(session_, stream_id, length);
  return 0;
}

asio::awaitable<void> H2Session::take_share(std::int32_t stream_id, std::shared_ptr<Stream> stream) {
  auto self = shared_from_this();
  BodyBudget& budget = limits_.body_budget();
  const auto asked = Clock::now();
  bool room = true;
  while (std::size_t wanted = stream->body.wanted(stream->held.size())) {
    auto growing = budget.grow(stream->body.share(), wanted, stream->body.need(stream->held.size()),
                               stream->body.large(stream->held.size()));
    if (!co_await std::move(growing)) {
      room = false;
      break;
    }
  }
  stream->pace.held(Clock::now() - asked, Clock::now());
  stream->awaiting_share = false;
  restand();
  if (--awaiting_ == 0) {
    // Bytes waiting for room hold the connection's window: meanwhile the
    // other bodies may not have had the window to keep their pace.
    for (auto& [id, other] : streams_) {
      if (other != stream && !other->complete) other->pace.held(Clock::now() - starved_since_, Clock::now());
    }
  }
  if (!closed_ && (!room || !streams_.contains(stream_id))) {
    nghttp2_session_consume_connection(session_, stream->held.size());
  }
  if (!room) {
    stream->body.no_room();
    stream->held = std::string();
    // Answered at once; the rest of the body is not wanted.
    if (!closed_ && streams_.contains(stream_id)) dispatch(stream_id);
    co_return;
  }
  stream->body.take(stream->held, stream->held.size());
  const std::size_t kept = stream->held.size();
  stream->held = std::string();
  if (closed_ || !streams_.contains(stream_id)) co_return;
  nghttp2_session_consume(session_, stream_id, kept);
  if (stream->complete) dispatch(stream_id);
  kick();
}

int H2Session::on_request_complete(std::int32_t stream_id) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end() || it->second->complete) return 0;
  it->second->complete = true;
  restand();
  if (!it->second->awaiting_share) dispatch(stream_id);
  return 0;
}

void H2Session::dispatch(std::int32_t stream_id) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end() || it->second->dispatched) return;
  it->second->dispatched = true;
  restand();
  asio::co_spawn(socket_.get_executor(), handle(stream_id), asio::detached);
}

asio::awaitable<void> H2Session::handle(std::int32_t stream_id) {
  auto self = shared_from_this();
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) co_return;
  auto stream = it->second;
  Response response;
  if (stream->body.refused()) {
    response = body_limit_refusal();
  } else if (stream->slow) {
    response = body_pace_refusal();
  } else if (stream->body.unroomed()) {
    response = body_room_refusal();
  } else {
    stream->request.body = std::move(stream->body.body());
    stream->request.body_too_large = stream->body.dropped();
    response = co_await router_->dispatch(stream->request, state_);
  }
  // The body is done with: its budget share goes before the answer is sent.
  stream->request.body = std::string();
  stream->body.release();
  if (closed_ || !streams_.contains(stream_id)) co_return;
  stream->answered = true;
  stream->length = response.body_size();
  if (response.file) {
    // The file is let go as soon as its last piece is read (a HEAD
    // answer's at once); without a place among the answer files, a long
    // answer is refused.
    FileBody file = std::move(*response.file);
    response.file.reset();
    if (!stream->head && stream->length > 0) {
      auto starting = FileBodyReader::start(std::move(file), state_.blocking, limits_.files(), answer_share_);
      auto started = co_await std::move(starting);
      if (closed_ || !streams_.contains(stream_id)) co_return;
      if (started) {
        stream->file.emplace(std::move(*started));
      } else {
        response = std::move(started).error();
        stream->length = response.body_size();
      }
    }
  }
  stream->response = std::move(response);
  submit_response(stream_id);
  kick();
}

void H2Session::submit_response(std::int32_t stream_id) {
  Stream& s = *streams_.at(stream_id);
  const Response& r = s.response;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(r.status));
  if (!r.content_type.empty()) fields.emplace_back("content-type", r.content_type);
  // HTTP/2 field names are lower case; the locale has no say in it.
  for (const auto& [name, value] : r.headers) fields.emplace_back(vumi::text::ascii_lower(name), value);
  fields.emplace_back("content-length", std::to_string(s.length));
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : fields) nva.push_back(header(n, v));
  nghttp2_data_provider provider{};
  provider.read_callback = data_source_cb;
  const bool with_body = !s.head && s.length > 0;
  s.sending = true;
  s.looked = Clock::now();
  s.answer_pace = limits_.answer_pace(s.looked, with_body ? s.length : 0);
  nghttp2_submit_response(session_, stream_id, nva.data(), nva.size(), with_body ? &provider : nullptr);
}

long H2Session::read_body(std::int32_t stream_id, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  Stream& s = *it->second;
  if (s.cut) return NGHTTP2_ERR_DEFERRED;  // the reset goes out instead
  std::span<const char> body(s.response.body);
  if (s.file) {
    body = s.file->piece();
    if (s.sent == body.size()) {
      // This piece is out (or none is read yet): the next one is read off
      // the connection's thread and the stream resumes when it is in.
      if (!s.reading) {
        s.reading = true;
        asio::co_spawn(socket_.get_executor(), read_piece(stream_id, it->second), asio::detached);
      }
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  std::size_t n = std::min(length, body.size() - s.sent);
  std::memcpy(buffer, body.data() + s.sent, n);
  s.sent += n;
  if (n > 0) {
    // Counted once the client has taken them (look()).
    s.pulled += n;
    if (!std::exchange(s.marking, true)) marking_.push_back(it->second);
  }
  if (s.sent == body.size() && (!s.file || s.file->done())) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<long>(n);
}

asio::awaitable<void> H2Session::read_piece(std::int32_t stream_id, std::shared_ptr<Stream> stream) {
  auto self = shared_from_this();
  const auto reading = Clock::now();
  const bool ok = co_await stream->file->next();
  stream->reading = false;
  if (stream->cut) {
    stream->file.reset();
    co_return;
  }
  stream->sent = 0;
  // The time the file took is not the client's.
  stream->answer_pace.held(Clock::now() - reading, Clock::now());
  if (closed_ || !streams_.contains(stream_id)) co_return;
  if (ok) {
    nghttp2_session_resume_data(session_, stream_id);
  } else if (!stream->cut) {
    // The file failed or ended early: the answer is cut off.
    stream->cut = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
  }
  kick();
}

int H2Session::on_answer_sent(std::int32_t stream_id) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  Stream& s = *it->second;
  s.sending = false;
  // Answered before the request was whole (a refusal): the rest of it is
  // not wanted.
  if (!s.complete && !s.cut) {
    s.cut = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int H2Session::on_stream_close(std::int32_t stream_id) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  // Reset by the peer (or cut) while its handler runs: nobody takes the
  // answer.
  if (it->second->dispatched && !it->second->answered) it->second->gone.request_stop();
  streams_.erase(it);
  moved_ = Clock::now();
  restand();
  if (goaway_sent_ && streams_.empty()) kick();
  return 0;
}

}  // namespace zederid_or::web_api
