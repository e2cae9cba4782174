// Pedestal calibration: per-channel offsets for every window label and
// sample position, subtracted from parsed events.
//
// File format (calibration file `pedestals_calibration`): one gzip stream
// whose content is exactly one Python pickle of a dict with the key "data":
// a list (or tuple) per channel, of a list per window label (indexed by the
// label's value), of sample values (float or int, read as 32-bit floats).
// Further keys are ignored; a pickled None means no pedestals. The lists may
// be ragged: lengths are only checked value by value when subtracting.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vumiacq/src/acquisition/metadata.hpp"
#include "vumiacq/src/acquisition/acquisition.hpp"
#include "vumiacq/src/parsing/event.hpp"

namespace vumiacq::calibration {

struct Pedestals {
  // data[channel][window label][sample]
  std::vector<std::vector<std::vector<float>>> data;

  friend bool operator==(const Pedestals&, const Pedestals&) = default;
};

// Decodes the content of a pedestal file. Nothing for a broken gzip stream,
// more than 1 GiB inflated, a pickle that is not of the shape above (or
// uses any opcode that would import or call), bytes after the pickle, a
// pickled None, a sample that is neither float nor 64-bit int, or more than
// 2^28 sample values in total. Needs no Python interpreter.
std::optional<Pedestals> decode_pedestals(std::span<const std::uint8_t> file);

// The same for a pickle that is not compressed (the decoder behind
// decode_pedestals; the file format itself is always gzip).
std::optional<Pedestals> decode_pedestals_pickle(std::span<const std::uint8_t> pickle);

// The acquisition's pedestals, or nothing when the file is missing,
// unreadable or does not decode. Never reports an error.
std::optional<Pedestals> read_pedestals(const acquisition::Acquisition& acq);

// Subtracts the pedestals from channels 0..channels-1 of `event` in place:
// value j of channel ch loses pedestals.data[ch][label][j % samples], label
// being window_labels[ch][j / samples]. A channel with no labels or no data
// is left as is. False at the first value that has no pedestal, for an event
// with fewer channel entries than `channels`, and for samples == 0 with a
// channel holding both labels and data; values subtracted before that stay
// subtracted (callers drop such an event).
bool subtract_pedestals(const Pedestals& pedestals, parsing::ParsedEvent& event,
                        std::uint64_t channels, std::uint64_t samples);

inline bool subtract_pedestals(const Pedestals& pedestals, parsing::ParsedEvent& event,
                               const acquisition::Params& params) {
  return subtract_pedestals(pedestals, event, params.channels, params.samples);
}

}  // namespace vumiacq::calibration
