/*
 * Helpers the parsers call in a fixed order. A parser reads its settings through dims_of,
 * setting_u64 and setting_u16, and calls reset_event to size the result lists. It then appends
 * labels and data per channel and finishes with fill_times, which derives out.time from the
 * labels.
 */
#include "vumiacq/src/parsing/common.hpp"

namespace vumiacq::parsing {

Dims dims_of(const ParserParams& params) noexcept {
  return Dims{params.channels, params.windows, params.samples};
}

std::uint64_t setting_u64(const ParserParams& params, std::string_view key, std::uint64_t def) {
  if (!params.integer) return def;
  // A key the lookup does not answer also gives def.
  return params.integer(key).value_or(def);
}

std::uint16_t setting_u16(const ParserParams& params, std::string_view key, std::uint16_t def) {
  // Only the low 16 bits are kept: a setting of 0x10300 reads as 0x0300.
  return static_cast<std::uint16_t>(setting_u64(params, key, def));
}

void reset_event(ParsedEvent& out, std::size_t channels, bool with_timing, bool with_ecc) {
  auto reset = [channels](auto& lists) {
    // Dropping surplus entries first and then clearing the rest keeps the capacity of the
    // remaining inner lists for the next event.
    if (lists.size() > channels) lists.resize(channels);
    for (auto& l : lists) l.clear();
    lists.resize(channels);
  };
  reset(out.data);
  reset(out.window_labels);
  reset(out.time);
  if (with_timing) {
    if (!out.timing) out.timing.emplace();
    reset(*out.timing);
  } else {
    out.timing.reset();
  }
  if (with_ecc) {
    if (!out.ecc_errors) out.ecc_errors.emplace();
    reset(*out.ecc_errors);
  } else {
    out.ecc_errors.reset();
  }
}

std::expected<void, ParseErrorKind> fill_times(ParsedEvent& out, const Dims& dims) {
  const std::uint64_t samples = dims.samples;
  for (std::uint64_t ch = 0; ch < dims.channels; ++ch) {
    if (ch >= out.window_labels.size()) return std::unexpected(ParseErrorKind::MissingData);
    const auto& labels = out.window_labels[ch];
    if (labels.empty()) continue;
    const std::uint64_t first = labels.front();
    if (ch >= out.time.size()) return std::unexpected(ParseErrorKind::MissingData);
    auto& times = out.time[ch];
    // Every label came with its samples read from the event, so this product
    // is bounded by the event size; the check is only a guard.
    const auto total = ckd_mul(labels.size(), samples);
    if (!total || *total > (std::uint64_t{1} << 40)) {
      return std::unexpected(ParseErrorKind::InvalidParameters);
    }
    const std::size_t at = times.size();
    times.resize(at + *total);
    std::uint16_t* dst = times.data() + at;
    // Mod-2^64 arithmetic keeps the result exact modulo 65536.
    if (samples == 1) {  // one value per window (lorim96, pexa16 captures)
      const std::uint64_t wrap = dims.windows;
      for (std::uint16_t label : labels) {
        // A label below the channel's first label counts as wrapped past windows: with windows 8,
        // labels 6,7,0 give distances 0,1,2.
        const std::uint64_t l = label < first ? label + wrap : label;
        *dst++ = static_cast<std::uint16_t>(l - first);
      }
      continue;
    }
    for (std::uint16_t label : labels) {
      std::uint64_t l = label;
      if (l < first) l += dims.windows;
      // Example: windows 8, samples 4 and labels 6,7,0 give times 0-3, 4-7 and 8-11. The cast
      // keeps the product modulo 65536, and k is added in 16 bits.
      const auto base = static_cast<std::uint16_t>((l - first) * samples);
      for (std::uint64_t k = 0; k < samples; ++k) {
        *dst++ = static_cast<std::uint16_t>(base + static_cast<std::uint16_t>(k));
      }
    }
  }
  return {};
}

void append_wrapped_labels(std::vector<std::uint16_t>& labels, std::uint16_t first,
                           std::uint64_t windows) {
  const std::uint32_t w = static_cast<std::uint16_t>(windows);
  if (w == 0 || first + w > 65535u) return;
  const std::size_t at = labels.size();
  labels.resize(at + w);
  std::uint16_t* dst = labels.data() + at;
  // Example: first 5 and windows 8 append 5,6,7,0,1,2,3,4.
  std::uint32_t label = first % w;
  for (std::uint32_t k = 0; k < w; ++k) {
    dst[k] = static_cast<std::uint16_t>(label);
    if (++label == w) label = 0;
  }
}

}  // namespace vumiacq::parsing
