/*
 * Builds events in the brisel models' layout and checks beforehand that a shape can be built.
 * check_model_shape is meant to run before model_event, because model_event relies on the counts
 * it checks: the channel number must fit bits 8-9 of the channel header and the window label its
 * low 8 bits. The event stop word must be 2 bytes, since it takes the place of the second chip's
 * closing word.
 */
#include "tests/support/sim_board_models.hpp"

#include <algorithm>
#include <stdexcept>

namespace vumi::testing {

namespace {

// Writes the high byte first: 0x1234 becomes 0x12, 0x34.
void put_be(Bytes& out, std::uint16_t w) {
  out.push_back(static_cast<std::uint8_t>(w >> 8));
  out.push_back(static_cast<std::uint8_t>(w));
}

bool known(std::string_view model) {
  return std::ranges::find(kSimBoardModels, model) != std::end(kSimBoardModels);
}

}  // namespace

void check_model_shape(const ModelEventShape& shape, const Bytes& event_stop_word) {
  if (!known(shape.model)) throw std::invalid_argument("no events for model '" + shape.model + "'");
  if (shape.channels < 2 || shape.channels > 8 || shape.channels % 2 != 0)
    throw std::invalid_argument(shape.model + " events need an even channel count from 2 to 8");
  if (shape.windows < 1 || shape.windows > 256)
    throw std::invalid_argument(shape.model + " events need 1 to 256 windows");
  if (shape.samples < 1 || shape.samples > 1024)
    throw std::invalid_argument(shape.model + " events need 1 to 1024 samples");
  if (event_stop_word.size() != 2)
    throw std::invalid_argument(shape.model + " events need a 2-byte event stop word");
}

Bytes model_event(std::uint64_t index, const ModelEventShape& shape, int avoid1, int avoid2) {
  const std::uint64_t per_chip = shape.channels / 2;
  const auto label = static_cast<std::uint16_t>(index % shape.windows);
  Bytes out;
  // Reserves the exact size: per chip, 3 header words plus one header and `samples` words for each
  // of its channels, and one 0xFFFF word. For 8 channels and 4 samples that is 47 words, 94 bytes.
  out.reserve(2 * (2 * 3 + shape.channels * (1 + shape.samples) + 1));
  for (std::uint16_t chip = 0; chip < 2; ++chip) {
    put_be(out, static_cast<std::uint16_t>(chip << 12));
    put_be(out, 0x0001);
    put_be(out, 0x0002);
    for (std::uint64_t c = 0; c < per_chip; ++c) {
      put_be(out, static_cast<std::uint16_t>((c << 8) | label));
      const std::uint64_t channel = chip * per_chip + c;
      for (std::uint64_t k = 0; k < shape.samples; ++k) {
        // A small pulse on a pedestal, different per channel and event.
        const std::uint64_t pulse = k == shape.samples / 2 ? 400 + 50 * channel : 0;
        const std::uint64_t noise = (index * 7 + k * 3) % 16;
        auto v = static_cast<std::uint16_t>((1000 + 10 * channel + noise + pulse) & 0x0FFF);
        // An avoid value of -1 never matches a byte, so it turns that check off; otherwise v steps
        // up by one, wrapping within 12 bits, until neither of its bytes equals a stop word's
        // first byte.
        auto hit = [&](int b) { return (v & 0xFF) == b || (v >> 8) == b; };
        while (hit(avoid1) || hit(avoid2)) v = static_cast<std::uint16_t>((v + 1) & 0x0FFF);
        put_be(out, v);
      }
    }
    // Only the first chip gets the 0xFFFF word; the event stop word appended later closes the
    // second.
    if (chip == 0) put_be(out, 0xFFFF);
  }
  return out;
}

}  // namespace vumi::testing
