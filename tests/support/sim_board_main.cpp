// Command-line simulated board, for tests in other processes and for trying
// the server without a board (`sim_board --help` tells the whole protocol).
//
// Prints "port <n>" as its first line once it listens, "streamed <n>" after
// each event stream (and, asked to, "command <ns> <hex>" for each command),
// and exits when its standard input closes or on SIGINT/SIGTERM.
#include "tests/support/sim_board.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "text/hex.hpp"

namespace {

// Written only by the handler and read once per pass of the main loop, which polls with a 10 ms
// timeout, so a signal ends the run within about one pass.
volatile sig_atomic_t g_quit = 0;
void on_signal(int) { g_quit = 1; }

// The thrown invalid_argument is caught in main, printed with the usage line, and ends the process
// with status 2.
vumi::testing::Bytes parse_hex(const std::string& s) {
  auto bytes = vumi::text::decode_hex(s);
  if (!bytes) throw std::invalid_argument("'" + s + "' is not hex (two digits per byte)");
  return *bytes;
}

// Needs exactly one decoded byte: "5a" passes, "5a00" fails here with its own message, and "5"
// already fails in parse_hex.
std::uint8_t parse_hex_byte(const std::string& s) {
  auto bytes = parse_hex(s);
  if (bytes.size() != 1) throw std::invalid_argument("'" + s + "' is not one hex byte");
  return bytes[0];
}

// What the command line starts from: the library's defaults, with the stop
// words the README configures.
vumi::testing::SimBoardOptions defaults() {
  // The event stop word set here equals the struct's default; the answer stop word replaces the
  // struct's empty one, so only the command line's answers carry one by default.
  vumi::testing::SimBoardOptions o;
  o.answer_stop_word = {0xFC, 0xFD};
  o.event_stop_word = {0xFA, 0xFB};
  return o;
}

void usage(std::FILE* to) {
  std::fprintf(to, "usage: sim_board [OPTION]...   (sim_board --help for options and protocol)\n");
}

void help() {
  const auto d = defaults();
  // An empty stop word is shown as "" (none), matching how --answer-stop-word "" is documented to
  // turn it off.
  const auto hex = [](const vumi::testing::Bytes& b) {
    return b.empty() ? std::string("\"\" (none)") : vumi::text::encode_hex(b);
  };
  std::string models;
  // Joins the model names with ", " into one string for the --model line.
  for (auto m : vumi::testing::kSimBoardModels) models += (models.empty() ? "" : ", ") + std::string(m);
  // The arguments must follow the placeholders in order: the first three are the stream opcode
  // inside the protocol text, then the option defaults as listed. The 64-bit counts are cast to
  // unsigned long long to match %llu, and the opcode is dereferenced because the struct's default
  // sets it.
  std::printf(
      "usage: sim_board [OPTION]...\n"
      "\n"
      "A simulated readout board on UDP, for tests and for trying the server without a\n"
      "board. It prints \"port N\" once it listens, \"streamed N\" after each event stream\n"
      "(N: events sent so far), and runs until its standard input closes or it gets\n"
      "SIGINT (Ctrl-C) or SIGTERM.\n"
      "\n"
      "Protocol (connect the server with PUT /connection/udp?board=IP:PORT, and give it the\n"
      "same stop words with PUT /server/data-format):\n"
      "  - Every datagram it sends starts with a 16-byte header (\"SIMB\", a 32-bit sequence\n"
      "    number, zeros), which the server drops.\n"
      "  - Every command datagram gets one answer, followed by the answer stop word. A\n"
      "    command of at least 4 bytes led by 0xAD (the server puts its command id in its\n"
      "    bytes 2-3) gets AD, the command's byte 1, 00 00, the id in bytes 4-5, then the\n"
      "    command's bytes 4-11. Any other command gets AC, byte 1, 00 00 00 00, bytes 4-11\n"
      "    (an answer without id).\n"
      "  - The command AD %02X 00 00 (hex \"ad%02x0000\", e.g. GET /board/raw with\n"
      "    {\"packages\": [\"ad%02x0000\"]}) starts a stream of --events events, each followed\n"
      "    by the event stop word, cut into datagrams of --datagram-payload bytes after the\n"
      "    header, sent to the last command's sender (or --target).\n"
      "\n"
      "Options (default in brackets):\n"
      "  --bind IP                address to listen on [%s]\n"
      "  --port N                 UDP port to listen on; 0 picks a free one [%u]\n"
      "  --answer-stop-word HEX   appended to every answer; \"\" for none [%s]\n"
      "  --event-stop-word HEX    appended to every event [%s]\n"
      "  --model NAME             send events of this board model (%s), which\n"
      "                           vumiacq parses with the params below; without it,\n"
      "                           numbered filler events of --event-size bytes [none]\n"
      "  --channels N             model events: channels, even, 2 to 8 [%llu]\n"
      "  --windows N              model events: windows, 1 to 256; event i is window i mod N [%llu]\n"
      "  --samples N              model events: samples per window, 1 to 1024 [%llu]\n"
      "  --event-size N           filler events: bytes before the stop word [%zu]\n"
      "  --events N               events per stream [%llu]\n"
      "  --rate EPS               events per second; 0 sends as fast as possible [%g]\n"
      "  --datagram-payload N     stream bytes per datagram after the header [%zu]\n"
      "  --stream-opcode HEX|none byte 1 of the 0xAD command that starts a stream;\n"
      "                           none: no command starts one [%02x]\n"
      "  --stream-now             stream once right at start (to --target)\n"
      "  --target IP:PORT         send answers and events there, not to the last\n"
      "                           command's sender [none]\n"
      "  --delay-ms N             delay every answer by N ms [%lld]\n"
      "  --reorder N              hold N answers (N >= 2), send them last first [%zu: off]\n"
      "  --drop-every N           drop the N-th, 2N-th, ... answer [%zu: off]\n"
      "  --no-id                  answer 0xAD commands without id (led by 0xAC)\n"
      "  --print-commands         print \"command NS HEX\" for each command received:\n"
      "                           when it reached the socket (CLOCK_REALTIME, ns)\n"
      "                           and its bytes\n"
      "  --offload                send a stream through segmentation offload, up\n"
      "                           to 64 datagrams per send (a receiver sees the\n"
      "                           same datagrams)\n"
      "  --help                   print this text and exit\n"
      "\n"
      "Example, with the metadata params model: brisel_brisa, channels: 8, windows: 64,\n"
      "samples: 4:\n"
      "  sim_board --port 5000 --model brisel_brisa --events 10\n",
      unsigned(*d.stream_opcode), unsigned(*d.stream_opcode), unsigned(*d.stream_opcode),
      d.bind_address.c_str(), unsigned(d.port), hex(d.answer_stop_word).c_str(),
      hex(d.event_stop_word).c_str(), models.c_str(),
      static_cast<unsigned long long>(d.event_model.channels),
      static_cast<unsigned long long>(d.event_model.windows),
      static_cast<unsigned long long>(d.event_model.samples), d.event_size,
      static_cast<unsigned long long>(d.event_count), d.event_rate, d.datagram_payload,
      unsigned(*d.stream_opcode), static_cast<long long>(d.answer_delay.count()), d.reorder,
      d.drop_every);
}

}  // namespace

// Parses the options into SimBoardOptions, then runs the board until stdin closes or a signal
// arrives. Exit status is 0 after a normal end or --help, 2 for a bad command line, and 1 when
// building the board or the loop throws, for example a model shape check_model_shape refuses.
int main(int argc, char** argv) {
  vumi::testing::SimBoardOptions o = defaults();
  bool stream_now = false;
  bool print_commands = false;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      // Takes the argument after the option and advances i past it; an option given last without
      // its value throws.
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument("missing value for " + a);
        return argv[++i];
      };
      // Options are handled in order, so an error in an option before --help is reported instead
      // of the help text.
      if (a == "--help" || a == "-h") {
        help();
        return 0;
      }
      // The numeric conversions throw invalid_argument or out_of_range on bad text, which the
      // catch below reports like an unknown option.
      if (a == "--bind") o.bind_address = next();
      else if (a == "--port") o.port = std::uint16_t(std::stoul(next()));
      else if (a == "--delay-ms") o.answer_delay = std::chrono::milliseconds(std::stol(next()));
      else if (a == "--reorder") o.reorder = std::stoul(next());
      else if (a == "--drop-every") o.drop_every = std::stoul(next());
      else if (a == "--no-id") o.answer_without_id = true;
      else if (a == "--answer-stop-word") o.answer_stop_word = parse_hex(next());
      else if (a == "--event-stop-word") o.event_stop_word = parse_hex(next());
      else if (a == "--model") o.event_model.model = next();
      else if (a == "--channels") o.event_model.channels = std::stoull(next());
      else if (a == "--windows") o.event_model.windows = std::stoull(next());
      else if (a == "--samples") o.event_model.samples = std::stoull(next());
      else if (a == "--event-size") o.event_size = std::stoul(next());
      else if (a == "--datagram-payload") o.datagram_payload = std::stoul(next());
      else if (a == "--events") o.event_count = std::stoull(next());
      else if (a == "--rate") o.event_rate = std::stod(next());
      else if (a == "--stream-opcode") {
        // "none" clears the opcode so that no command starts a stream; anything else must be one
        // hex byte.
        auto v = next();
        if (v == "none") o.stream_opcode.reset();
        else o.stream_opcode = parse_hex_byte(v);
      } else if (a == "--target") o.target = next();
      else if (a == "--stream-now") stream_now = true;
      else if (a == "--offload") o.offload = true;
      else if (a == "--print-commands") print_commands = true;
      else throw std::invalid_argument("unknown option " + a);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sim_board: %s\n", e.what());
    usage(stderr);
    return 2;
  }

  // The handler only sets the flag. A poll cut short by the signal returns no input, and the next
  // pass sees g_quit and leaves the loop.
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  try {
    // The constructor binds the socket, so port() is already final here, even when --port 0 let
    // the kernel choose. The flush gets "port N" out as the first line even when stdout is a pipe,
    // where it would otherwise stay buffered.
    vumi::testing::SimBoard board(o);
    std::printf("port %u\n", unsigned(board.port()));
    std::fflush(stdout);
    // Without --target there is no command sender yet to stream to, which is why the help text
    // ties --stream-now to --target.
    if (stream_now) board.start_stream();
    std::uint64_t reported = 0;
    std::size_t printed = 0;  // commands
    for (;;) {
      if (g_quit) break;
      // Waits at most 10 ms for stdin; this timeout sets how often commands, finished streams and
      // the quit flag are checked.
      pollfd p{0, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        char buf[256];
        // Anything read is discarded; only end of file or a read error matters, and either ends
        // the run.
        if (::read(0, buf, sizeof buf) <= 0) break;  // stdin closed
      }
      if (print_commands) {
        const auto commands = board.commands();
        const auto arrivals = board.arrivals();
        // printed carries over between passes, so each command is printed once, only after it
        // first appears in commands().
        for (; printed < commands.size(); ++printed) {
          std::printf("command %lld %s\n", static_cast<long long>(arrivals[printed]),
                      vumi::text::encode_hex(commands[printed]).c_str());
        }
        std::fflush(stdout);
      }
      // Compares with the count seen last time: if two streams finish within one pass, a single
      // "streamed" line appears, showing the total of events sent over all streams.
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
