/*
 * Decodes pedestal calibration pickles and subtracts them from parsed event samples.
 * decode_pedestals inflates a gzip file, and decode_pedestals_pickle reads raw pickle bytes. Both
 * load a pickle document, require the stream to be fully consumed, then convert its "data" entry
 * into nested float vectors. That entry is a list of channels, each holding windows of numeric
 * samples. Any mismatch of shape or type yields an empty result rather than a partial one.
 * subtract_pedestals indexes the table by channel, then by the window's label, then by the
 * sample's position in its window.
 */
#include "vumiacq/src/calibration/pedestals.hpp"

#include "vumiacq/src/calibration/byte_source.hpp"
#include "vumiacq/src/calibration/pickle.hpp"

namespace vumiacq::calibration {
namespace {

using pickle::Value;
using Kind = Value::Kind;

// Shared lists are copied out once per reference, so a small pickle could
// expand without bound; real files hold a few hundred thousand values.
constexpr std::size_t kMaxSampleValues = std::size_t{1} << 28;
// Caps the window lists summed over all channels, for the same reason as the sample cap.
constexpr std::size_t kMaxWindowEntries = std::size_t{1} << 22;

std::optional<float> sample_value(const Value& v) {
  switch (v.kind) {
    // Integers and floats are narrowed to float, so integers beyond 2^24 may lose precision.
    case Kind::Float: return static_cast<float>(v.f);
    case Kind::Int: return static_cast<float>(v.i);
    case Kind::UInt: return static_cast<float>(v.u);
    default: return std::nullopt;  // bools, big ints, text, containers...
  }
}

std::optional<Pedestals> to_pedestals(const pickle::Document& doc) {
  // A None root has no "data" entry, so the decode fails.
  if (doc.root.kind == Kind::None) return std::nullopt;
  const Value* data = doc.dict_get(doc.root, "data");
  if (!data || !data->is_sequence()) return std::nullopt;
  Pedestals out;
  std::size_t total = 0;
  std::size_t total_windows = 0;
  const auto& channels = doc.object(*data).items;
  for (const Value& ch : channels) {
    if (!ch.is_sequence()) return std::nullopt;
    const auto& windows = doc.object(ch).items;
    // The running totals are checked before each reserve, so a list referenced many times cannot
    // make reserve allocate past the caps.
    total_windows += windows.size();
    if (total_windows > kMaxWindowEntries) return std::nullopt;
    auto& ch_out = out.data.emplace_back();
    ch_out.reserve(windows.size());
    for (const Value& win : windows) {
      if (!win.is_sequence()) return std::nullopt;
      const auto& samples = doc.object(win).items;
      total += samples.size();
      if (total > kMaxSampleValues) return std::nullopt;
      auto& win_out = ch_out.emplace_back();
      win_out.reserve(samples.size());
      for (const Value& s : samples) {
        auto f = sample_value(s);
        if (!f) return std::nullopt;
        win_out.push_back(*f);
      }
    }
  }
  return out;
}

std::optional<Pedestals> decode_from(ByteSource& src) {
  auto doc = pickle::load(src);
  if (!doc) return std::nullopt;
  // Trailing bytes after the pickle, or a gzip stream whose trailer fails, reject the file even
  // though the pickle loaded.
  if (!src.at_end()) return std::nullopt;
  return to_pedestals(*doc);
}

}  // namespace

std::optional<Pedestals> decode_pedestals(std::span<const std::uint8_t> file) {
  GzipSource src(file);
  return decode_from(src);
}

std::optional<Pedestals> decode_pedestals_pickle(std::span<const std::uint8_t> pickle) {
  MemorySource src(pickle);
  return decode_from(src);
}

std::optional<Pedestals> read_pedestals(const acquisition::Acquisition& acq) {
  auto file = acq.read_misc_data(acquisition::MiscDataKind::pedestals_calibration);
  if (!file) return std::nullopt;
  return decode_pedestals(file->data);
}

bool subtract_pedestals(const Pedestals& pedestals, parsing::ParsedEvent& event,
                        std::uint64_t channels, std::uint64_t samples) {
  const auto& ped = pedestals.data;
  for (std::uint64_t ch = 0; ch < channels; ++ch) {
    if (ch >= event.window_labels.size()) return false;
    const auto& labels = event.window_labels[ch];
    // A channel with no labels, or later no values, is skipped and left unchanged.
    if (labels.empty()) continue;
    if (ch >= event.data.size()) return false;
    auto& values = event.data[ch];
    if (values.empty()) continue;
    if (samples == 0) return false;  // no window index can be formed
    if (ch >= ped.size()) return false;
    const auto& ped_ch = ped[ch];
    for (std::size_t j = 0; j < values.size(); ++j) {
      // Sample j lies in window j / samples at position j % samples. With samples = 64, sample 130
      // is position 2 of window 2, whose label picks the pedestal window.
      const std::uint64_t window = j / samples;
      if (window >= labels.size()) return false;
      const std::uint16_t label = labels[window];
      if (label >= ped_ch.size()) return false;
      const auto& ped_win = ped_ch[label];
      const std::uint64_t pos = j % samples;
      if (pos >= ped_win.size()) return false;
      // Bounds are checked before each subtraction, but a false return midway leaves earlier
      // channels and samples already subtracted.
      values[j] = values[j] - ped_win[pos];
    }
  }
  return true;
}

}  // namespace vumiacq::calibration
