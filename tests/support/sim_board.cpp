#include "tests/support/sim_board.hpp"
#include "tests/support/udp_segment.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <numeric>
#include <stdexcept>

namespace vumi::testing {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kHeaderLen = 16;
// Datagrams per sendmmsg call of a stream.
constexpr std::size_t kSendBatch = 256;
// A stream sent through segmentation offload (options.offload) goes out in
// messages of at most this many bytes (what one IPv4 datagram holds, less
// its headers) and this many datagrams.
constexpr std::size_t kOffloadBytes = 65000;
constexpr std::size_t kOffloadDatagrams = 64;

bool parse_endpoint(const std::string& text, sockaddr_storage& out, socklen_t& len) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  int port = std::stoi(text.substr(colon + 1));
  std::memset(&out, 0, sizeof out);
  if (!host.empty() && host.front() == '[') {
    host = host.substr(1, host.size() - 2);
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(std::uint16_t(port));
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return false;
    len = sizeof(sockaddr_in6);
    return true;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&out);
  a->sin_family = AF_INET;
  a->sin_port = htons(std::uint16_t(port));
  if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return false;
  len = sizeof(sockaddr_in);
  return true;
}

// Benchmarks leave threads of this name out of the server's CPU time.
void name_this_thread() { ::pthread_setname_np(::pthread_self(), kSimBoardThreadName); }

int stop_word_lead(const Bytes& stop_word) { return stop_word.empty() ? -1 : stop_word[0]; }

// The bytes of filler events: byte j of event i is a byte of i (7 bits per
// byte, most significant first) for j < 10, else (31 i + j) mod 128, stepped
// past the first bytes of the stop words. Past byte 10, event i equals event
// i mod 128.
class FillerBytes {
 public:
  static constexpr std::size_t kIndexBytes = 10;
  static constexpr std::uint64_t kPeriod = 128;

  explicit FillerBytes(const SimBoardOptions& options)
      : avoid1_(stop_word_lead(options.event_stop_word)), avoid2_(stop_word_lead(options.answer_stop_word)) {}

  std::uint8_t at(std::uint64_t index, std::size_t j) const {
    std::uint8_t b;
    if (j < kIndexBytes)
      b = static_cast<std::uint8_t>((index >> (7 * (kIndexBytes - 1 - j))) & 0x7F);
    else
      b = static_cast<std::uint8_t>((index * 31 + j) & 0x7F);
    while (b == avoid1_ || b == avoid2_) b = static_cast<std::uint8_t>((b + 1) & 0x7F);
    return b;
  }

 private:
  int avoid1_;
  int avoid2_;
};

// Writes the stream's events (each with its stop word) from events made once:
// a filler event is copied from the one of its index mod 128 and gets its own
// index bytes; a model event repeats with the period of its window label and
// its noise, so up to kMaxTemplateBytes of them are kept, and larger shapes
// are made one by one.
class EventSource {
 public:
  explicit EventSource(const SimBoardOptions& options) : options_(options), filler_(options) {
    const bool model = !options.event_model.model.empty();
    event_total_ = (model ? SimBoard::make_event(0, options).size() : options.event_size) +
                   options.event_stop_word.size();
    period_ = model ? std::lcm<std::uint64_t>(options.event_model.windows, kModelNoisePeriod)
                    : FillerBytes::kPeriod;
    if (period_ * event_total_ > kMaxTemplateBytes) {
      period_ = 0;
      return;
    }
    templates_.reserve(period_ * event_total_);
    for (std::uint64_t i = 0; i < period_; ++i) append_event(i, templates_);
  }

  // Bytes of one event with its stop word.
  std::size_t event_total() const noexcept { return event_total_; }

  // Writes event `index` and its stop word at `out` (event_total() bytes).
  void write(std::uint64_t index, std::uint8_t* out) const {
    if (period_ == 0) {
      Bytes e;
      append_event(index, e);
      std::memcpy(out, e.data(), e.size());
      return;
    }
    std::memcpy(out, templates_.data() + (index % period_) * event_total_, event_total_);
    if (!options_.event_model.model.empty()) return;
    const std::size_t own = std::min(FillerBytes::kIndexBytes, options_.event_size);
    for (std::size_t j = 0; j < own; ++j) out[j] = filler_.at(index, j);
  }

 private:
  static constexpr std::uint64_t kModelNoisePeriod = 16;
  static constexpr std::size_t kMaxTemplateBytes = std::size_t{32} << 20;

  void append_event(std::uint64_t index, Bytes& out) const {
    const Bytes e = SimBoard::make_event(index, options_);
    out.insert(out.end(), e.begin(), e.end());
    out.insert(out.end(), options_.event_stop_word.begin(), options_.event_stop_word.end());
  }

  const SimBoardOptions& options_;
  FillerBytes filler_;
  std::size_t event_total_ = 0;
  std::uint64_t period_ = 0;  // 0: no templates
  Bytes templates_;
};

}  // namespace

SimBoard::SimBoard(SimBoardOptions options) : options_(std::move(options)) {
  if (!options_.event_model.model.empty()) {
    check_model_shape(options_.event_model, options_.event_stop_word);
    options_.event_size = make_event(0, options_).size();
  }
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (!parse_endpoint(options_.bind_address + ":" + std::to_string(options_.port), addr, len))
    throw std::runtime_error("sim board: bad bind address");
  fd_ = ::socket(addr.ss_family, SOCK_DGRAM, 0);
  if (fd_ < 0) throw std::runtime_error("sim board: socket failed");
  int big = 8 * 1024 * 1024;
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd_);
    throw std::runtime_error("sim board: bind failed");
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &blen);
  port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  if (options_.target) {
    sockaddr_storage t{};
    socklen_t tl = 0;
    if (!parse_endpoint(*options_.target, t, tl)) throw std::runtime_error("sim board: bad target");
    peer_ = t;
    peer_len_ = tl;
  }
  receiver_ = std::thread([this] {
    name_this_thread();
    receive_loop();
  });
}

SimBoard::~SimBoard() {
  stop_ = true;
  if (receiver_.joinable()) receiver_.join();
  if (streamer_.joinable()) streamer_.join();
  ::close(fd_);
}

Bytes SimBoard::answer_for(const Bytes& command, bool without_id) {
  Bytes a;
  const bool has_id = command.size() >= 4 && command[0] == 0xAD;
  a.push_back(has_id && !without_id ? 0xAD : 0xAC);
  a.push_back(command.size() > 1 ? command[1] : 0);
  a.push_back(0);
  a.push_back(0);
  a.push_back(has_id && !without_id ? command[2] : 0);
  a.push_back(has_id && !without_id ? command[3] : 0);
  // Echo a little of the command so answers differ, kept short enough
  // (at most 14 bytes) to pass for an answer package.
  for (std::size_t i = 4; i < command.size() && i < 12; ++i) a.push_back(command[i]);
  return a;
}

Bytes SimBoard::make_event(std::uint64_t index, const SimBoardOptions& options) {
  if (!options.event_model.model.empty()) {
    return model_event(index, options.event_model, stop_word_lead(options.event_stop_word),
                       stop_word_lead(options.answer_stop_word));
  }
  const FillerBytes filler(options);
  Bytes e(options.event_size);
  for (std::size_t j = 0; j < e.size(); ++j) e[j] = filler.at(index, j);
  return e;
}

std::vector<Bytes> SimBoard::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::vector<std::int64_t> SimBoard::arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

bool SimBoard::wait_for_commands(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return commands_.size() >= n; });
}

bool SimBoard::has_peer() const {
  std::lock_guard lock(mutex_);
  return peer_.has_value();
}

void SimBoard::header_into(std::uint8_t* header, std::uint32_t sequence) {
  std::memset(header, 0, kHeaderLen);
  header[0] = 'S';
  header[1] = 'I';
  header[2] = 'M';
  header[3] = 'B';
  std::memcpy(header + 4, &sequence, sizeof sequence);
}

bool SimBoard::send_to_peer(const std::uint8_t* data, std::size_t size) {
  sockaddr_storage peer;
  socklen_t len;
  {
    std::lock_guard lock(mutex_);
    if (!peer_) return false;
    peer = *peer_;
    len = peer_len_;
  }
  for (;;) {
    auto n = ::sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&peer), len);
    if (n >= 0) return std::size_t(n) == size;
    if (errno == ENOBUFS || errno == EAGAIN) {
      std::this_thread::yield();
      continue;
    }
    return false;
  }
}

void SimBoard::send_batch_to_peer(mmsghdr* messages, std::size_t count) {
  sockaddr_storage peer;
  socklen_t len;
  {
    std::lock_guard lock(mutex_);
    if (!peer_) return;  // nobody to send to: the batch is lost
    peer = *peer_;
    len = peer_len_;
  }
  for (std::size_t k = 0; k < count; ++k) {
    messages[k].msg_hdr.msg_name = &peer;
    messages[k].msg_hdr.msg_namelen = len;
  }
  while (count > 0) {
    const int n = ::sendmmsg(fd_, messages, static_cast<unsigned>(count), 0);
    if (n > 0) {
      messages += n;
      count -= static_cast<std::size_t>(n);
    } else if (errno == ENOBUFS || errno == EAGAIN) {
      std::this_thread::yield();
    } else if (errno != EINTR) {
      if (messages->msg_hdr.msg_controllen != 0) {
        // Offload refused: this message's datagrams go one by one, and later
        // streams send without it.
        offload_ = false;
        msghdr single = messages->msg_hdr;
        single.msg_control = nullptr;
        single.msg_controllen = 0;
        for (std::size_t i = 0; i + 1 < messages->msg_hdr.msg_iovlen; i += 2) {
          single.msg_iov = messages->msg_hdr.msg_iov + i;
          single.msg_iovlen = 2;
          while (::sendmsg(fd_, &single, 0) < 0 && (errno == ENOBUFS || errno == EAGAIN || errno == EINTR))
            std::this_thread::yield();
        }
      }
      // A datagram that cannot go is lost, as a single sendto would lose it.
      ++messages;
      --count;
    }
  }
}

bool SimBoard::send_datagram(const Bytes& datagram) { return send_to_peer(datagram.data(), datagram.size()); }

bool SimBoard::send_payload(const Bytes& payload) {
  Bytes d(kHeaderLen);
  header_into(d.data(), sequence_.fetch_add(1));
  d.insert(d.end(), payload.begin(), payload.end());
  return send_to_peer(d.data(), d.size());
}

void SimBoard::send_answer(const Bytes& answer) {
  Bytes payload = answer;
  payload.insert(payload.end(), options_.answer_stop_word.begin(), options_.answer_stop_word.end());
  send_payload(payload);
}

void SimBoard::receive_loop() {
  struct Due {
    Clock::time_point when;
    Bytes answer;
  };
  std::deque<Due> due;          // in order of arrival (one fixed delay)
  std::vector<Bytes> held;      // for reordering
  Clock::time_point held_since{};
  std::size_t answer_count = 0;
  std::vector<std::uint8_t> buf(65536);

  auto release = [&](Bytes answer) {
    if (options_.reorder >= 2) {
      if (held.empty()) held_since = Clock::now();
      held.push_back(std::move(answer));
      if (held.size() >= options_.reorder) {
        for (auto it = held.rbegin(); it != held.rend(); ++it) send_answer(*it);
        held.clear();
      }
      return;
    }
    send_answer(answer);
  };

  while (!stop_) {
    auto now = Clock::now();
    while (!due.empty() && due.front().when <= now) {
      release(std::move(due.front().answer));
      due.pop_front();
    }
    // Held answers that wait too long for company go out anyway, reversed.
    if (!held.empty() && now - held_since > std::chrono::milliseconds(20)) {
      for (auto it = held.rbegin(); it != held.rend(); ++it) send_answer(*it);
      held.clear();
    }
    int wait_ms = 10;
    if (!due.empty())
      wait_ms = int(std::clamp<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         due.front().when - now).count(), 0, 10));
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) continue;
    sockaddr_storage from{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    auto n = ::recvmsg(fd_, &message, 0);
    if (n < 0) continue;
    std::int64_t arrival = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec when;
        std::memcpy(&when, CMSG_DATA(c), sizeof when);
        arrival = std::int64_t(when.tv_sec) * 1'000'000'000 + when.tv_nsec;
      }
    }
    Bytes command(buf.begin(), buf.begin() + n);
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      if (!options_.target) {
        peer_ = from;
        peer_len_ = message.msg_namelen;
      }
      commands_.push_back(command);
      arrivals_.push_back(arrival);
      start = options_.stream_opcode && command.size() >= 4 && command[0] == 0xAD &&
              command[1] == *options_.stream_opcode && !streaming_;
    }
    cv_.notify_all();
    ++answer_count;
    const bool dropped = options_.drop_every > 0 && answer_count % options_.drop_every == 0;
    if (!dropped) {
      Bytes answer = answer_for(command, options_.answer_without_id);
      if (options_.answer_delay.count() > 0)
        due.push_back({Clock::now() + options_.answer_delay, std::move(answer)});
      else
        release(std::move(answer));
    }
    if (start) start_stream();
  }
}

void SimBoard::start_stream(std::optional<std::uint64_t> count) {
  {
    std::lock_guard lock(mutex_);
    if (streaming_) return;
    streaming_ = true;
  }
  if (streamer_.joinable()) streamer_.join();
  streamer_ = std::thread([this, n = count.value_or(options_.event_count)] {
    name_this_thread();
    stream_loop(n);
  });
}

bool SimBoard::wait_stream_done(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return !streaming_; });
}

void SimBoard::stream_loop(std::uint64_t count) {
  const std::size_t per_datagram = std::max<std::size_t>(options_.datagram_payload, 1);
  const EventSource source(options_);
  const std::size_t event_total = source.event_total();
  const std::uint64_t total = count * event_total;
  // The stream's bytes are made a batch ahead into one buffer, and each
  // datagram is sent from there behind its own header, a batch per system
  // call.
  // Room for two batches, so the unsent bytes move to the front about once
  // per batch sent, not at every send.
  std::vector<std::uint8_t> stream(2 * kSendBatch * per_datagram + event_total);
  std::size_t head = 0;  // first byte not sent
  std::size_t tail = 0;  // end of the bytes made
  std::uint64_t next_event = 0;
  std::uint64_t bytes_out = 0;
  const std::uint64_t sent_before = events_sent_.load();  // the count runs across streams
  std::vector<std::array<std::uint8_t, kHeaderLen>> headers(kSendBatch);
  std::vector<iovec> iov(2 * kSendBatch);  // header and payload of each datagram
  std::vector<mmsghdr> messages(kSendBatch);
  std::vector<SegmentControl> controls(kSendBatch);
  const std::size_t segment = kHeaderLen + per_datagram;
  const std::size_t per_message = segment <= kOffloadBytes / 2
                                      ? std::min(kOffloadBytes / segment, kOffloadDatagrams) : 1;
  const auto start = Clock::now();
  // Bytes per second; the datagram that starts at stream byte b leaves no
  // earlier than b / rate after the start.
  const double rate = options_.event_rate * double(event_total);

  while (bytes_out < total && !stop_) {
    if (tail - head < kSendBatch * per_datagram && next_event < count) {
      if (head > kSendBatch * per_datagram) {
        std::memmove(stream.data(), stream.data() + head, tail - head);
        tail -= head;
        head = 0;
      }
      while (tail - head < kSendBatch * per_datagram && next_event < count) {
        source.write(next_event++, stream.data() + tail);
        tail += event_total;
      }
    }
    const bool last_made = next_event == count;
    std::size_t ready = (tail - head) / per_datagram + (last_made && (tail - head) % per_datagram ? 1 : 0);
    ready = std::min<std::size_t>(ready, kSendBatch);
    if (rate > 0) {
      const double allowed = std::chrono::duration<double>(Clock::now() - start).count() * rate;
      if (allowed < double(bytes_out)) {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(double(bytes_out) / rate)));
        continue;
      }
      const auto due = static_cast<std::size_t>((allowed - double(bytes_out)) / double(per_datagram)) + 1;
      ready = std::min(ready, due);
    }
    std::size_t bytes = 0;
    const std::uint32_t first_sequence = sequence_.fetch_add(static_cast<std::uint32_t>(ready));
    for (std::size_t k = 0; k < ready; ++k) {
      const std::size_t len = std::min(per_datagram, tail - head - bytes);
      header_into(headers[k].data(), first_sequence + static_cast<std::uint32_t>(k));
      iov[2 * k] = {headers[k].data(), kHeaderLen};
      iov[2 * k + 1] = {stream.data() + head + bytes, len};
      bytes += len;
    }
    // Every datagram but a stream's last is per_datagram long, so all but
    // the last segment of a message have the segment size.
    const std::size_t together = options_.offload && offload_ ? per_message : 1;
    std::size_t message_count = 0;
    for (std::size_t k = 0; k < ready; k += together) {
      const std::size_t n = std::min(together, ready - k);
      mmsghdr& m = messages[message_count++];
      m = {};
      m.msg_hdr.msg_iov = &iov[2 * k];
      m.msg_hdr.msg_iovlen = 2 * n;
      if (n > 1) offload_segments(m.msg_hdr, controls[message_count - 1], static_cast<std::uint16_t>(segment));
    }
    send_batch_to_peer(messages.data(), message_count);
    head += bytes;
    bytes_out += bytes;
    events_sent_.store(sent_before + bytes_out / event_total);
  }
  {
    std::lock_guard lock(mutex_);
    streaming_ = false;
    streams_completed_.fetch_add(1);
  }
  cv_.notify_all();
}

}  // namespace vumi::testing
