// Command-line simulated board for tests in other processes.
//
// Prints "port <n>" as its first line once it listens, "streamed <n>" after
// each event stream, and exits when its standard input closes or on
// SIGINT/SIGTERM.
#include "tests/support/sim_board.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t g_quit = 0;
void on_signal(int) { g_quit = 1; }

vumi::testing::Bytes parse_hex(const std::string& s) {
  vumi::testing::Bytes out;
  if (s.size() % 2) throw std::invalid_argument("odd hex length");
  for (std::size_t i = 0; i < s.size(); i += 2) out.push_back(std::uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

void usage() {
  std::fprintf(stderr,
               "sim_board [--bind IP] [--port N] [--delay-ms N] [--reorder N] [--drop-every N]\n"
               "          [--no-id] [--answer-stop-word HEX] [--event-stop-word HEX]\n"
               "          [--event-size N] [--datagram-payload N] [--events N] [--rate EPS]\n"
               "          [--stream-opcode HEX|none] [--target IP:PORT] [--stream-now]\n");
}

}  // namespace

int main(int argc, char** argv) {
  vumi::testing::SimBoardOptions o;
  bool stream_now = false;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument("missing value for " + a);
        return argv[++i];
      };
      if (a == "--bind") o.bind_address = next();
      else if (a == "--port") o.port = std::uint16_t(std::stoul(next()));
      else if (a == "--delay-ms") o.answer_delay = std::chrono::milliseconds(std::stol(next()));
      else if (a == "--reorder") o.reorder = std::stoul(next());
      else if (a == "--drop-every") o.drop_every = std::stoul(next());
      else if (a == "--no-id") o.answer_without_id = true;
      else if (a == "--answer-stop-word") o.answer_stop_word = parse_hex(next());
      else if (a == "--event-stop-word") o.event_stop_word = parse_hex(next());
      else if (a == "--event-size") o.event_size = std::stoul(next());
      else if (a == "--datagram-payload") o.datagram_payload = std::stoul(next());
      else if (a == "--events") o.event_count = std::stoull(next());
      else if (a == "--rate") o.event_rate = std::stod(next());
      else if (a == "--stream-opcode") {
        auto v = next();
        if (v == "none") o.stream_opcode.reset();
        else o.stream_opcode = std::uint8_t(std::stoul(v, nullptr, 16));
      } else if (a == "--target") o.target = next();
      else if (a == "--stream-now") stream_now = true;
      else {
        usage();
        return 2;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sim_board: %s\n", e.what());
    usage();
    return 2;
  }

  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  try {
    vumi::testing::SimBoard board(o);
    std::printf("port %u\n", unsigned(board.port()));
    std::fflush(stdout);
    if (stream_now) board.start_stream();
    std::uint64_t reported = 0;
    for (;;) {
      if (g_quit) break;
      pollfd p{0, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        char buf[256];
        if (::read(0, buf, sizeof buf) <= 0) break;  // stdin closed
      }
      if (board.streams_completed() > reported) {
        reported = board.streams_completed();
        std::printf("streamed %llu\n", static_cast<unsigned long long>(board.events_sent()));
        std::fflush(stdout);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sim_board: %s\n", e.what());
    return 1;
  }
  return 0;
}
