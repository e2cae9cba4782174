// Builds raw events of every board model from known windows, for the parser
// tests and benchmarks. Encoders write the default layout of each model.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vumiacq/src/parsing/event.hpp"

namespace vumiacq::parsing::testing {

using Bytes = std::vector<std::uint8_t>;

// One read window of one channel, as the parser should report it.
struct Window {
  std::uint16_t channel = 0;
  std::uint16_t label = 0;
  std::vector<std::uint16_t> samples;  // values as parsed (already masked)
  std::uint32_t timestamp = 0;         // vindelv1 only
};

// Params with model, counts and integer/text settings from maps.
ParserParams make_params(std::string model, std::uint64_t channels, std::uint64_t windows,
                         std::uint64_t samples, std::map<std::string, std::uint64_t> integers = {},
                         std::map<std::string, std::string> texts = {});

// brisel: chips in order, each with its windows; channel = chip * per_chip + channel in chip.
struct BriselChip {
  std::uint16_t chip = 0;
  std::vector<Window> windows;
};
Bytes encode_brisel(const std::vector<BriselChip>& chips, std::uint64_t channels_per_chip);

// lorim96 / pexa16: one block per entry holding all `windows` windows of one
// channel (window.label is the block's first window, samples windows*samples).
struct LorimChip {
  std::uint8_t chip = 0;       // the chip's first byte; its low 6 bits number the chip
  std::vector<Window> blocks;  // exactly channels-per-chip blocks
};
Bytes encode_lorim96(const std::vector<LorimChip>& chips, std::uint64_t channels_per_chip,
                     std::uint64_t event_footer_bytes = 2);
Bytes encode_pexa16(const std::vector<Window>& blocks);

// sorrikv1: packets of four blocks; channel = board * 4 + channel in packet.
// `tail` extra bytes are appended (the parser never reads the last 4 bytes).
struct SorrikPacket {
  std::uint16_t board = 0;
  std::vector<Window> blocks;  // exactly 4
};
Bytes encode_sorrikv1(const std::vector<SorrikPacket>& packets, std::size_t tail = 0);

// tolvanev3 / quelixv3s: windows in event order, `per_window` blocks each.
Bytes encode_tolvanev3(const std::vector<Window>& windows);
Bytes encode_quelixv3s(const std::vector<Window>& windows);

// quelixv3 (brisav2): windows in body order.
Bytes encode_quelixv3(const std::vector<Window>& windows);

// vindelv1: one packet per window (37 words with 32 samples by default).
Bytes encode_vindelv1(const std::vector<Window>& windows, std::uint16_t stop_word = 0xFA5A);

// What the parser should deliver for `windows` read in order: per channel the
// samples (as floats) and labels; labels_per_window > 1 expands a block's
// first label into that many consecutive labels modulo `wrap`.
struct Expected {
  std::vector<std::vector<float>> data;
  std::vector<std::vector<std::uint16_t>> labels;
  std::vector<std::vector<std::uint32_t>> timing;
};
Expected expected_of(const std::vector<Window>& windows, std::size_t channels,
                     std::uint64_t labels_per_window = 1, std::uint64_t wrap = 0);

// A deterministic sample run for window `seed`, each value below `limit`
// and never 0.
std::vector<std::uint16_t> sample_run(std::size_t n, std::uint32_t seed, std::uint32_t limit);

}  // namespace vumiacq::parsing::testing
