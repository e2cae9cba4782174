/*
 * Turns lists of expected windows into raw byte events in each board model's layout, so the parser
 * tests can feed known bytes in and compare what comes out. Every encoder writes 16-bit words
 * through put_be or put_le, packing a window's channel and label into one header word, then its
 * samples and the model's fixed framing words. expected_of builds the matching per-channel output
 * from the same windows, make_params wraps setting maps in the lookup callables the parser takes,
 * and sample_run supplies reproducible nonzero samples.
 */
#include "tests/parsing/encoders.hpp"

#include <stdexcept>

namespace vumiacq::parsing::testing {

namespace {

// High byte first: 0x1234 becomes 0x12, 0x34; put_le writes the same word as 0x34, 0x12.
void put_be(Bytes& out, std::uint16_t w) {
  out.push_back(static_cast<std::uint8_t>(w >> 8));
  out.push_back(static_cast<std::uint8_t>(w));
}
void put_le(Bytes& out, std::uint16_t w) {
  out.push_back(static_cast<std::uint8_t>(w));
  out.push_back(static_cast<std::uint8_t>(w >> 8));
}

}  // namespace

ParserParams make_params(std::string model, std::uint64_t channels, std::uint64_t windows,
                         std::uint64_t samples, std::map<std::string, std::uint64_t> integers,
                         std::map<std::string, std::string> texts) {
  ParserParams p;
  p.model = std::move(model);
  p.channels = channels;
  p.windows = windows;
  p.samples = samples;
  // Each lookup owns its moved-in map, so the params outlive the caller's maps; a key not in the
  // map gives nullopt. The key is copied to std::string because the map's find takes that key
  // type.
  p.integer = [integers =
                   std::move(integers)](std::string_view key) -> std::optional<std::uint64_t> {
    auto it = integers.find(std::string(key));
    if (it == integers.end()) return std::nullopt;
    return it->second;
  };
  p.text = [texts = std::move(texts)](std::string_view key) -> std::optional<std::string> {
    auto it = texts.find(std::string(key));
    if (it == texts.end()) return std::nullopt;
    return it->second;
  };
  return p;
}

Bytes encode_brisel(const std::vector<BriselChip>& chips, std::uint64_t channels_per_chip) {
  Bytes out;
  for (const auto& chip : chips) {
    put_be(out, static_cast<std::uint16_t>(chip.chip << 12));
    put_be(out, 0x0001);
    put_be(out, 0x0002);
    for (const auto& w : chip.windows) {
      // The chip number fills the top four bits of the chip's first word; windows carry the global
      // channel, and subtracting the chip's first channel leaves the channel in chip: chip 1 of 8
      // channels, channel 10, label 7 gives 0x0207.
      const std::uint64_t in_chip = w.channel - chip.chip * channels_per_chip;
      put_be(out, static_cast<std::uint16_t>((in_chip << 8) | w.label));
      for (auto s : w.samples) put_be(out, s);
    }
    put_be(out, 0xFFFF);
  }
  return out;
}

Bytes encode_lorim96(const std::vector<LorimChip>& chips, std::uint64_t channels_per_chip,
                     std::uint64_t event_footer_bytes) {
  Bytes out;
  for (const auto& chip : chips) {
    out.push_back(chip.chip);
    for (const auto& b : chip.blocks) {
      const std::uint64_t in_chip = b.channel - (chip.chip & 0x3F) * channels_per_chip;
      put_le(out, static_cast<std::uint16_t>((in_chip << 8) | b.label));
      // Samples are stored bit-inverted and each block ends with 0xBEEF, so 64 samples take 2 +
      // 128 + 2 = 132 bytes; a chip of 16 blocks is 1 + 16 * 132 + 3 = 2116 bytes.
      for (auto s : b.samples) put_le(out, static_cast<std::uint16_t>(~s));
      put_le(out, 0xBEEF);
    }
    out.insert(out.end(), {0xC0, 0xC1, 0xC2});
  }
  for (std::uint64_t i = 0; i < event_footer_bytes; ++i) out.push_back(0xEE);
  return out;
}

Bytes encode_pexa16(const std::vector<Window>& blocks) {
  // Same blocks as lorim96, with one lead byte for the whole event and no per-chip framing.
  Bytes out{0xA5};
  for (const auto& b : blocks) {
    put_le(out, static_cast<std::uint16_t>((b.channel << 8) | b.label));
    for (auto s : b.samples) put_le(out, static_cast<std::uint16_t>(~s));
    put_le(out, 0xBEEF);
  }
  out.insert(out.end(), {0xF0, 0xF1});
  return out;
}

Bytes encode_sorrikv1(const std::vector<SorrikPacket>& packets, std::size_t tail) {
  Bytes out;
  for (const auto& p : packets) {
    if (p.blocks.size() != 4) throw std::invalid_argument("sorrik packets hold 4 blocks");
    put_be(out, p.board);
    for (int i = 1; i < 7; ++i) put_be(out, static_cast<std::uint16_t>(0x1100 + i));
    for (const auto& b : p.blocks) {
      put_be(out, b.label);
      // Channels count within the packet: board 3 holds channels 12 to 15. With 16-sample blocks a
      // packet is 2 + 12 + 4 * 36 + 4 = 162 bytes.
      put_be(out, static_cast<std::uint16_t>(b.channel - p.board * 4));
      for (auto s : b.samples) put_be(out, s);
    }
    put_be(out, 0x2222);  // the extra word before the footer
    put_be(out, 0x3333);  // footer
  }
  out.insert(out.end(), tail, 0x44);
  return out;
}

Bytes encode_tolvanev3(const std::vector<Window>& windows_in_order) {
  // Callers pass whole windows: consecutive entries with the same label form
  // one board window; the window's trailing header word follows its blocks.
  Bytes out;
  for (int i = 0; i < 3; ++i) put_be(out, 0x7000);
  for (std::size_t i = 0; i < windows_in_order.size(); ++i) {
    const auto& w = windows_in_order[i];
    put_be(out, static_cast<std::uint16_t>((w.channel << 10) | (w.label << 1)));
    for (auto s : w.samples) put_be(out, static_cast<std::uint16_t>(s << 1));
    // Only the next entry's label decides where a window ends, so adjacent windows sharing a label
    // get a single trailing word.
    const bool last_of_window =
        i + 1 == windows_in_order.size() || windows_in_order[i + 1].label != w.label;
    if (last_of_window) put_be(out, 0x7777);
  }
  put_be(out, 0x7EEE);
  return out;
}

Bytes encode_quelixv3s(const std::vector<Window>& windows_in_order) {
  Bytes out;
  for (int i = 0; i < 3; ++i) put_be(out, 0x5000);
  for (const auto& w : windows_in_order) {
    put_be(out, static_cast<std::uint16_t>((w.channel << 8) | w.label));
    // Each sample gets its top three bits set; 5 entries of 64 samples make 6 + 5 * 130 + 2 = 658
    // bytes.
    for (auto s : w.samples) put_be(out, static_cast<std::uint16_t>(0xE000 | s));
  }
  put_be(out, 0x5EEE);
  return out;
}

Bytes encode_quelixv3(const std::vector<Window>& windows) {
  Bytes out;
  for (int i = 0; i < 3; ++i) put_be(out, 0x6000);
  for (const auto& w : windows) {
    put_be(out, static_cast<std::uint16_t>((w.channel << 9) | (w.label << 1)));
    for (auto s : w.samples) put_be(out, static_cast<std::uint16_t>(s << 1));
  }
  put_be(out, 0x6EEE);
  return out;
}

Bytes encode_vindelv1(const std::vector<Window>& windows, std::uint16_t stop_word) {
  Bytes out;
  for (const auto& w : windows) {
    put_be(out, w.channel);
    // The timestamp is split into two 12-bit words, high part first, so bits above 24 are dropped:
    // 0x1234 gives 0x0001 and 0x0234. A packet is 4 + samples + 1 words, 74 bytes for 32 samples.
    put_be(out, static_cast<std::uint16_t>((w.timestamp >> 12) & 0x0FFF));
    put_be(out, static_cast<std::uint16_t>(w.timestamp & 0x0FFF));
    put_be(out, w.label);
    for (auto s : w.samples) put_be(out, s);
    put_be(out, stop_word);
  }
  return out;
}

Expected expected_of(const std::vector<Window>& windows, std::size_t channels,
                     std::uint64_t labels_per_window, std::uint64_t wrap) {
  Expected e;
  e.data.resize(channels);
  e.labels.resize(channels);
  e.timing.resize(channels);
  for (const auto& w : windows) {
    for (auto s : w.samples) e.data[w.channel].push_back(static_cast<float>(s));
    for (std::uint64_t k = 0; k < labels_per_window; ++k) {
      const std::uint64_t label = w.label + k;
      // wrap 0 leaves labels unwrapped; with labels_per_window 64 and wrap 64, a block labelled 60
      // expands to 60 to 63, then 0 to 59.
      e.labels[w.channel].push_back(static_cast<std::uint16_t>(wrap != 0 ? label % wrap : label));
    }
    e.timing[w.channel].push_back(w.timestamp);
  }
  return e;
}

std::vector<std::uint16_t> sample_run(std::size_t n, std::uint32_t seed, std::uint32_t limit) {
  std::vector<std::uint16_t> out(n);
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (auto& v : out) {
    x = x * 1103515245u + 12345u;
    // Values fall in 1 to limit - 1 (1 to 999 for limit 1000), so limit must exceed 1 for a
    // nonzero modulus; unsigned arithmetic wraps modulo 2^32, so the run depends only on n, seed
    // and limit.
    v = static_cast<std::uint16_t>(1 + (x >> 8) % (limit - 1));
  }
  return out;
}

}  // namespace vumiacq::parsing::testing
