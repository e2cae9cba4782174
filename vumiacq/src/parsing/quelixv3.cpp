/*
 * Parses a quelixv3 event of big-endian words: event headers, then fixed-size windows each led by
 * a header word, then footers. resolve_quelixv3 fixes the window size l = samples +
 * n_window_headers and refuses settings the length checks cannot divide by. parse_quelixv3 finds
 * the active channels from the first window headers. It then deals the windows round-robin to them
 * in ascending channel order, unpacking labels and samples with the masks and n_last_bits.
 */
#include "vumiacq/src/parsing/quelixv3.hpp"

#include <algorithm>
#include <vector>

namespace vumiacq::parsing {

Quelixv3Settings resolve_quelixv3(const ParserParams& params) {
  Quelixv3Settings s;
  s.dims = dims_of(params);
  s.n_event_headers = setting_u64(params, "n_event_headers", 3);
  s.n_window_headers = setting_u64(params, "n_window_headers", 1);
  s.n_footers = setting_u64(params, "n_footers", 2);
  // Modulo 16 keeps the right shifts of 16-bit words below the width.
  s.n_last_bits = setting_u64(params, "n_last_bits", 1) % 16;
  s.databitmask = setting_u16(params, "databitmask", 0x1FFF);
  s.chanmask = setting_u16(params, "chanmask", 0x0600);
  s.chan_shift = setting_u16(params, "chan_shift", 9) % 16;
  s.windmask = setting_u16(params, "windmask", 0x01FE);

  const auto window = ckd_add(s.dims.samples, s.n_window_headers);
  // The length check divides by samples + 1; n_footers counts the unread
  // trailing words plus one, so 0 means nothing.
  if (!window || *window == 0 || !ckd_add(s.dims.samples, 1) || s.n_footers == 0 ||
      s.dims.channels > kMaxChannelEntries) {
    s.invalid = ParseErrorKind::InvalidParameters;
    return s;
  }
  s.window_words = *window;
  return s;
}

std::expected<void, ParseErrorKind> parse_quelixv3(std::span<const std::uint8_t> event,
                                                   const Quelixv3Settings& s, ParsedEvent& out) {
  if (event.empty()) return std::unexpected(ParseErrorKind::MissingData);
  if (event.size() % 2 != 0) return std::unexpected(ParseErrorKind::UnexpectedLength);
  if (s.invalid) return std::unexpected(*s.invalid);

  const std::uint64_t words = event.size() / 2;
  // (words - n_event_headers - 1) must be a multiple of samples + 1.
  const auto headed = ckd_add(s.n_event_headers, 1);
  if (!headed || *headed > words) return std::unexpected(ParseErrorKind::UnexpectedLength);
  // Example with the defaults and samples 32: ten windows give 3 + 330 + 1 = 334 words, and (334 -
  // 4) % 33 == 0.
  if ((words - *headed) % (s.dims.samples + 1) != 0) {
    return std::unexpected(ParseErrorKind::UnexpectedLength);
  }
  if (event.size() <= 2) return std::unexpected(ParseErrorKind::UnexpectedLength);

  // Body: after the event headers, before the last n_footers - 1 words.
  const auto skipped = ckd_add(s.n_event_headers, s.n_footers - 1);
  if (!skipped || *skipped > words) return std::unexpected(ParseErrorKind::UnexpectedLength);
  const std::uint64_t body_words = words - *skipped;
  const std::uint64_t l = s.window_words;
  // For that event the body is 334 - 4 = 330 words, ten windows of l = 33.
  if (body_words % l != 0) return std::unexpected(ParseErrorKind::UnexpectedLength);
  const std::uint64_t n_windows = body_words / l;
  const std::uint8_t* body = event.data() + 2 * s.n_event_headers;

  reset_event(out, s.dims.channels, false, false);

  // Active channels: those named by the first min(channels, windows) headers.
  const std::uint64_t inspected = std::min(s.dims.channels, n_windows);
  std::vector<std::uint16_t> active;
  active.reserve(inspected);
  for (std::uint64_t w = 0; w < inspected; ++w) {
    const std::uint16_t header = be_word(body, w * l);
    active.push_back(static_cast<std::uint16_t>((header & s.chanmask) >> s.chan_shift));
  }
  // Sorted and deduplicated, so windows are dealt in ascending channel number, not in header
  // order.
  std::sort(active.begin(), active.end());
  active.erase(std::unique(active.begin(), active.end()), active.end());
  const std::uint64_t I = active.size();

  const std::uint64_t samples = l - 1;
  for (std::uint64_t k = 0; k < I; ++k) {
    const std::uint16_t channel = active[k];
    if (channel >= s.dims.channels) return std::unexpected(ParseErrorKind::InvalidChannel);
    // Active channel k owns windows k, k + I, k + 2I, ...; ten windows over three channels give 4,
    // 3 and 3.
    const std::uint64_t owned = k < n_windows ? (n_windows - k + I - 1) / I : 0;
    auto& data = out.data[channel];
    auto& labels = out.window_labels[channel];
    // Resizing reuses whatever capacity out already had.
    data.resize(owned * samples);
    labels.resize(owned);
    float* dst = data.data();
    for (std::uint64_t i = 0; i < owned; ++i) {
      // A window's channel comes from its position, not from its own header word.
      const std::uint8_t* window = body + 2 * (k + i * I) * l;
      const std::uint16_t header = be_word(window, 0);
      // With the default windmask 0x01FE and n_last_bits 1, a label is header bits 1 to 8.
      labels[i] = static_cast<std::uint16_t>((header & s.windmask) >> s.n_last_bits);
      // Every word after the first of a window is a sample, masked and shifted like the label.
      for (std::uint64_t j = 0; j < samples; ++j) {
        *dst++ = static_cast<float>((be_word(window, 1 + j) & s.databitmask) >> s.n_last_bits);
      }
    }
  }
  return fill_times(out, s.dims);
}

}  // namespace vumiacq::parsing
