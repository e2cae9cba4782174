// A board on a fast link, for the ingest benchmarks: streams 1 KiB events
// back to back across datagrams and hands the kernel many datagrams per
// system call, as a NIC's interrupt coalescing delivers them to the host.
//
// It binds a UDP port on 127.0.0.1 (the board's address for PUT
// /connection/udp), prints "port N", then reads commands on standard input:
//   stream HOST:PORT EVENTS RATE
// sends EVENTS events at RATE events per second (0: as fast as it can) to
// HOST:PORT from its port and prints "streamed N" (N: events sent so far).
// Every datagram is a 16-byte header and --payload bytes of the stream; a
// message of --datagrams datagrams goes out through segmentation offload
// (UDP_SEGMENT), --messages of them per sendmmsg call. An event is
// --event-bytes long, its last two bytes the stop word FA FB; no other byte
// is FA or FC. Exits when standard input closes.
#include "tests/support/udp_segment.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kHeaderLen = 16;

struct Options {
  std::size_t payload = 1440;  // 1,456-byte datagrams with the header
  std::size_t datagrams = 44;  // per message: 64,064 bytes, what one IPv4 datagram holds
  std::size_t messages = 1;    // per sendmmsg call
  std::size_t event_bytes = 1024;
};

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

// Byte k of event n: never FA or FC (the stop words' first bytes) but at its
// end, where the event stop word stands.
std::uint8_t event_byte(std::uint64_t n, std::size_t k, std::size_t event_bytes) {
  if (k == event_bytes - 2) return 0xFA;
  if (k == event_bytes - 1) return 0xFB;
  return static_cast<std::uint8_t>((n * 31 + k) % 0xF0);
}

bool parse_target(const std::string& text, sockaddr_in& to) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
  return ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &to.sin_addr) == 1;
}

class Stream {
 public:
  // The stream repeats every kPeriod events: its bytes are copied from one
  // period made ahead.
  Stream(int fd, const Options& o) : fd_(fd), o_(o), period_(kPeriod * o.event_bytes) {
    for (std::size_t b = 0; b < period_.size(); ++b)
      period_[b] = event_byte(b / o.event_bytes, b % o.event_bytes, o.event_bytes);
  }

  // Sends `events` events to `to` at `rate` events per second.
  void send(const sockaddr_in& to, std::uint64_t events, double rate) {
    const std::size_t segment = kHeaderLen + o_.payload;
    const std::size_t per_call = o_.datagrams * o_.messages;
    std::vector<std::uint8_t> wire(per_call * segment);
    std::vector<iovec> iov(o_.messages);
    std::vector<mmsghdr> msgs(o_.messages);
    std::vector<vumi::testing::SegmentControl> controls(o_.messages);
    const std::uint64_t total = events * o_.event_bytes;
    const double bytes_per_s = rate * double(o_.event_bytes);
    std::uint64_t offset = 0;  // stream bytes sent
    const auto start = Clock::now();
    while (offset < total) {
      // Each call's datagrams leave no earlier than their first byte is due.
      if (bytes_per_s > 0) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(double(offset) / bytes_per_s));
        if (Clock::now() < due) std::this_thread::sleep_until(due);
      }
      std::size_t n_msgs = 0;
      std::uint8_t* at = wire.data();
      for (std::size_t m = 0; m < o_.messages && offset < total; ++m) {
        std::uint8_t* first = at;
        std::size_t count = 0;
        for (; count < o_.datagrams && offset < total; ++count) {
          std::memcpy(at, "BRST", 4);
          std::memcpy(at + 4, &sequence_, 4);
          std::memset(at + 8, 0, kHeaderLen - 8);
          ++sequence_;
          const std::size_t len = std::min<std::uint64_t>(o_.payload, total - offset);
          fill(offset, at + kHeaderLen, len);
          offset += len;
          at += kHeaderLen + len;
        }
        iov[m] = {first, static_cast<std::size_t>(at - first)};
        mmsghdr& h = msgs[m];
        h = {};
        h.msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
        h.msg_hdr.msg_namelen = sizeof to;
        h.msg_hdr.msg_iov = &iov[m];
        h.msg_hdr.msg_iovlen = 1;
        if (count > 1) vumi::testing::offload_segments(h.msg_hdr, controls[m], static_cast<std::uint16_t>(segment));
        ++n_msgs;
      }
      for (std::size_t done = 0; done < n_msgs;) {
        const int r = ::sendmmsg(fd_, msgs.data() + done, static_cast<unsigned>(n_msgs - done), 0);
        if (r < 0) {
          // A full send buffer or a refused port: the datagrams count as
          // sent (lost on the way), as a board's would be.
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != ENOBUFS && errno != ECONNREFUSED) fail("sendmmsg");
          break;
        }
        done += static_cast<std::size_t>(r);
      }
    }
    sent_ += events;
  }

  std::uint64_t sent() const { return sent_; }

 private:
  // The stream's bytes [offset, offset + len) into `out`.
  void fill(std::uint64_t offset, std::uint8_t* out, std::size_t len) const {
    while (len > 0) {
      const std::size_t at = static_cast<std::size_t>(offset % period_.size());
      const std::size_t n = std::min(len, period_.size() - at);
      std::memcpy(out, period_.data() + at, n);
      out += n;
      offset += n;
      len -= n;
    }
  }

  static constexpr std::size_t kPeriod = 240;
  int fd_;
  Options o_;
  std::vector<std::uint8_t> period_;
  std::uint32_t sequence_ = 0;
  std::uint64_t sent_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::size_t {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return std::strtoull(argv[++i], nullptr, 10);
    };
    if (a == "--payload") o.payload = next();
    else if (a == "--datagrams") o.datagrams = next();
    else if (a == "--messages") o.messages = next();
    else if (a == "--event-bytes") o.event_bytes = next();
    else {
      std::fprintf(stderr,
                   "usage: burst_sender [--payload 1440] [--datagrams 44] [--messages 1] [--event-bytes 1024]\n");
      return 2;
    }
  }
  if (o.event_bytes < 3 || o.payload == 0 || o.datagrams == 0 || o.messages == 0 ||
      o.datagrams * (kHeaderLen + o.payload) > 65000) {
    std::fprintf(stderr, "burst_sender: a message must hold at most 65,000 bytes\n");
    return 2;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) fail("socket");
  int buffer = 32 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) fail("bind");
  socklen_t len = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) fail("getsockname");
  std::printf("port %u\n", unsigned(ntohs(self.sin_port)));
  std::fflush(stdout);

  Stream stream(fd, o);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string word, target;
    std::uint64_t events = 0;
    double rate = 0;
    sockaddr_in to{};
    if (!(in >> word >> target >> events >> rate) || word != "stream" || !parse_target(target, to)) {
      std::fprintf(stderr, "burst_sender: expected \"stream HOST:PORT EVENTS RATE\", got \"%s\"\n", line.c_str());
      continue;
    }
    stream.send(to, events, rate);
    std::printf("streamed %llu\n", static_cast<unsigned long long>(stream.sent()));
    std::fflush(stdout);
  }
  ::close(fd);
  return 0;
}
