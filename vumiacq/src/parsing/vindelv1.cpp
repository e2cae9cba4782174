#include "vumiacq/src/parsing/vindelv1.hpp"

#include <algorithm>
#include <string>

#include "text/hex.hpp"

namespace vumiacq::parsing {

namespace {

constexpr std::uint16_t kDefaultStopWord = 0xFA5A;

// Hexadecimal text, optionally led by '+', without prefix, within 64 bits.
std::optional<std::uint64_t> parse_hex(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return vumi::text::parse_hex_number(text);
}

}  // namespace

Vindelv1Settings resolve_vindelv1(const ParserParams& params) {
  Vindelv1Settings s;
  s.dims = dims_of(params);
  if (params.integer) {
    // Given in bytes; the stop word is counted on top.
    if (auto bytes = params.integer("packet_size")) s.packet_words = *bytes / 2 + 1;
  }
  s.headers = setting_u64(params, "headers", 4);
  s.chanmask = setting_u16(params, "chanmask", 0x003F);
  s.abs_wind_mask = setting_u16(params, "abs_wind_mask", 0x003F);
  s.timing_mask = setting_u16(params, "timing_mask", 0x0FFF);
  s.timing_shift = setting_u16(params, "timing_shift", 12) % 32;
  s.stop_word = kDefaultStopWord;
  if (params.text) {
    if (auto text = params.text("stop_word")) {
      if (auto value = parse_hex(*text)) s.stop_word = static_cast<std::uint16_t>(*value);
    }
  }
  // Samples are only read when there are any; then a packet must hold its
  // four header words and all the samples after `headers`.
  if (s.dims.samples != 0) {
    const auto needed = ckd_add(s.headers, s.dims.samples);
    if (s.packet_words < 4 || !needed || *needed > s.packet_words) {
      s.invalid = ParseErrorKind::InvalidParameters;
    }
  }
  if (s.dims.channels > kMaxChannelEntries) s.invalid = ParseErrorKind::InvalidParameters;
  return s;
}

std::expected<void, ParseErrorKind> parse_vindelv1(std::span<const std::uint8_t> event,
                                                   const Vindelv1Settings& s, ParsedEvent& out) {
  if (event.size() % 2 != 0) return std::unexpected(ParseErrorKind::UnexpectedLength);

  // Packets: segments ending in a stop word that are exactly one packet long.
  const std::uint8_t* bytes = event.data();
  const std::size_t words = event.size() / 2;
  const std::uint64_t P = s.packet_words;
  bool any_packet = false;
  {
    std::size_t begin = 0;
    for (std::size_t i = 0; i < words && !any_packet; ++i) {
      if (be_word(bytes, i) != s.stop_word) continue;
      any_packet = i + 1 - begin == P;
      begin = i + 1;
    }
  }
  if (!any_packet) return std::unexpected(ParseErrorKind::EmptyPackage);
  if (s.invalid) return std::unexpected(*s.invalid);

  reset_event(out, s.dims.channels, true, false);
  auto& timing = *out.timing;
  const std::uint64_t J = s.dims.samples;
  if (J != 0) {
    std::size_t begin = 0;
    for (std::size_t i = 0; i < words; ++i) {
      if (be_word(bytes, i) != s.stop_word) continue;
      const std::size_t start = begin;
      begin = i + 1;
      if (i + 1 - start != P) continue;
      // P >= 4 and P >= headers + samples, checked when resolved.
      const std::uint8_t* packet = bytes + 2 * start;
      const std::uint8_t* samples = packet + 2 * s.headers;
      bool any_nonzero = false;
      for (std::uint64_t k = 0; k < J && !any_nonzero; ++k) any_nonzero = be_word(samples, k) != 0;
      if (!any_nonzero) continue;
      const std::uint16_t channel = be_word(packet, 0) & s.chanmask;
      if (channel >= s.dims.channels) return std::unexpected(ParseErrorKind::InvalidChannel);
      const std::uint32_t stamp =
          (static_cast<std::uint32_t>(be_word(packet, 1) & s.timing_mask) << s.timing_shift) |
          (be_word(packet, 2) & s.timing_mask);
      auto& data = out.data[channel];
      const std::size_t at = data.size();
      data.resize(at + J);
      float* dst = data.data() + at;
      for (std::uint64_t k = 0; k < J; ++k) dst[k] = static_cast<float>(be_word(samples, k));
      out.window_labels[channel].push_back(be_word(packet, 3) & s.abs_wind_mask);
      timing[channel].push_back(stamp);
    }
  }

  // Time axis from the timestamps: each channel starts (first stamp - T0)
  // windows after the earliest channel.
  std::optional<std::uint32_t> t0;
  for (const auto& stamps : timing) {
    if (!stamps.empty()) t0 = t0 ? std::min(*t0, stamps.front()) : stamps.front();
  }
  for (std::size_t ch = 0; ch < s.dims.channels; ++ch) {
    const auto& labels = out.window_labels[ch];
    if (labels.empty()) continue;
    // Labels and timestamps are appended together, so stamps are present too.
    const std::uint64_t d = timing[ch].front() - *t0;
    const std::uint16_t start = static_cast<std::uint16_t>(d * J);
    const std::uint16_t end = static_cast<std::uint16_t>((d + labels.size()) * J);
    auto& times = out.time[ch];
    if (end <= start) continue;
    times.resize(end - start);
    for (std::uint32_t v = start, k = 0; v < end; ++v, ++k)
      times[k] = static_cast<std::uint16_t>(v);
  }
  return {};
}

}  // namespace vumiacq::parsing
