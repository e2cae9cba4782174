// The simulated board's event stream, received on a plain UDP socket: every
// datagram is a header (with consecutive sequence numbers) and a payload of
// the chosen size (the last may be shorter), and the payloads joined are
// make_event(0), stop word, make_event(1), stop word, ... whatever the
// shape, the datagram size and the pacing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/support/sim_board.hpp"

namespace vumi::testing {
namespace {

constexpr std::size_t kHeaderLen = 16;

// A loopback UDP socket with room for a whole test stream.
class Receiver {
 public:
  Receiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int big = 16 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Receiver() { ::close(fd_); }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next datagram, or nothing within `wait_ms`.
  std::optional<Bytes> next(int wait_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return std::nullopt;
    Bytes d(65536);
    const auto n = ::recv(fd_, d.data(), d.size(), 0);
    if (n < 0) return std::nullopt;
    d.resize(static_cast<std::size_t>(n));
    return d;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(SimBoardStream, PayloadsJoinToTheNumberedEvents) {
  struct Case {
    std::string name;
    std::size_t event_size;
    ModelEventShape model;
    std::size_t datagram_payload;
    double rate;
    std::uint64_t events;
    bool offload = false;
  };
  const Case cases[] = {
      {"filler, events past the index period", 1022, {}, 1484, 0, 700},
      {"filler shorter than its index bytes", 3, {}, 1484, 0, 300},
      {"filler larger than a datagram", 5000, {}, 1000, 0, 200},
      {"one-byte datagrams", 20, {}, 1, 0, 50},
      {"paced", 100, {}, 256, 20000, 400},
      {"through segmentation offload", 1022, {}, 1484, 0, 700, true},
      {"paced, through segmentation offload", 100, {}, 256, 20000, 400, true},
      {"model", 0, {"brisel_brisa", 8, 64, 4}, 1484, 0, 300},
      {"model too large to keep its period", 0, {"brisel_quelix", 8, 255, 1024}, 8000, 0, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver receiver;
    SimBoardOptions o;
    o.event_size = c.event_size;
    o.event_model = c.model;
    o.answer_stop_word = {0xFC, 0xFD};
    o.datagram_payload = c.datagram_payload;
    o.event_rate = c.rate;
    o.event_count = c.events;
    o.offload = c.offload;
    o.target = receiver.endpoint();
    SimBoard board(o);

    Bytes expected;
    for (std::uint64_t i = 0; i < c.events; ++i) {
      const Bytes e = SimBoard::make_event(i, o);
      expected.insert(expected.end(), e.begin(), e.end());
      expected.insert(expected.end(), o.event_stop_word.begin(), o.event_stop_word.end());
    }

    board.start_stream();
    Bytes got;
    std::optional<std::uint32_t> last_sequence;
    while (got.size() < expected.size()) {
      auto d = receiver.next();
      ASSERT_TRUE(d) << "stream stalled after " << got.size() << " of " << expected.size() << " bytes";
      ASSERT_GT(d->size(), kHeaderLen);
      ASSERT_EQ(0, std::memcmp(d->data(), "SIMB", 4));
      std::uint32_t sequence;
      std::memcpy(&sequence, d->data() + 4, sizeof sequence);
      if (last_sequence) {
        EXPECT_EQ(sequence, *last_sequence + 1);
      }
      last_sequence = sequence;
      const std::size_t payload = d->size() - kHeaderLen;
      if (payload != c.datagram_payload) {
        EXPECT_EQ(got.size() + payload, expected.size()) << "a short datagram before the last";
      }
      got.insert(got.end(), d->begin() + kHeaderLen, d->end());
    }
    ASSERT_TRUE(got == expected) << "payloads differ from the numbered events";
    ASSERT_TRUE(board.wait_stream_done(std::chrono::seconds(5)));
    EXPECT_EQ(board.events_sent(), c.events);
    // Sent before the stream ended, so already here if it exists.
    EXPECT_FALSE(receiver.next(0).has_value()) << "more than the stream";
    // A second stream sends the same events again; the count runs on.
    board.start_stream(2);
    ASSERT_TRUE(board.wait_stream_done(std::chrono::seconds(5)));
    EXPECT_EQ(board.events_sent(), c.events + 2);
  }
}

}  // namespace
}  // namespace vumi::testing
