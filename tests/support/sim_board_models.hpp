// Events of real board models for the simulated board, so that what it
// streams is stored by the server and parsed back by vumiacq.
//
// brisel_brisa / brisel_quelix (the brisel parser's default settings): two
// chips, each made of three header words (the first one holds the chip
// number in its top 4 bits), then one block per channel of the chip (a
// header word with the channel in the chip in bits 8-9 and the window label
// in bits 0-7, then `samples` 12-bit sample words), all big-endian. A word
// 0xFFFF closes the first chip; the event stop word closes the second (the
// parser never reads an event's last word), so it must be 2 bytes long.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vumi::testing {

using Bytes = std::vector<std::uint8_t>;

struct ModelEventShape {
  std::string model;
  std::uint64_t channels = 8;  // even, 2 to 8 (four channels per chip at most)
  std::uint64_t windows = 64;  // labels run 0 .. windows - 1 (at most 256)
  std::uint64_t samples = 4;   // 1 to 1024
};

// The models model_event can make, for help texts.
inline constexpr std::string_view kSimBoardModels[] = {"brisel_brisa", "brisel_quelix"};

// Throws std::invalid_argument naming what cannot be made: an unknown model,
// counts out of range, or an event stop word that is not 2 bytes.
void check_model_shape(const ModelEventShape& shape, const Bytes& event_stop_word);

// Event number `index` (without its stop word): every channel holds one
// window labelled index mod windows. Sample bytes never equal `avoid1` or
// `avoid2` (the first bytes of the stop words; -1 for none), so a stop word
// led by a byte above 0x0F, none of 0xFF and the labels, never appears inside
// an event. Every event of a shape has the same size.
Bytes model_event(std::uint64_t index, const ModelEventShape& shape, int avoid1, int avoid2);

}  // namespace vumi::testing
