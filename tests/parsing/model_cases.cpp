/*
 * Builds one valid encoded event for each of the fourteen model names, together with the record
 * the parser should produce from it. Each builder makes a list of windows with `win`, passes it to
 * that model's encoder for `bytes`, and passes the same list to `expected_of` for `expected`.
 * Because the encoder and the expected record share one source list, a round trip can only match
 * if the parser recovers every window. `model_cases` calls the builders in the same order as the
 * name table in the model-table test. The shared helpers `sample_run`, `expected_of`,
 * `make_params` and the encoders are all taken from encoders.hpp.
 */
#include "tests/parsing/model_cases.hpp"

namespace vumiacq::parsing::testing {

namespace {

// Each window's samples come from `sample_run` using the window's own seed, with every value below
// `limit`. Callers give each window a different seed, so two windows never carry the same samples.
Window win(std::uint16_t channel, std::uint16_t label, std::size_t n, std::uint32_t limit,
           std::uint32_t seed) {
  return Window{channel, label, sample_run(n, seed, limit), 0};
}

// The windows within a chip are not sorted by channel, and chip 0 carries channel 0 twice, with
// labels 3 and 4. The encoder and `expected_of` see the windows in the same order.
ModelCase brisel(const std::string& model) {
  // 16 channels on 2 chips of 8; windows of 32 samples.
  ModelCase c{model, make_params(model, 16, 8, 32), {}, {}, 16};
  std::vector<BriselChip> chips = {
      {0, {win(0, 3, 32, 4096, 1), win(3, 3, 32, 4096, 2), win(0, 4, 32, 4096, 3)}},
      {1, {win(10, 7, 32, 4096, 4), win(8, 7, 32, 4096, 5)}},
  };
  // The 8 passed here is the number of channels per chip, matching the 16 channels on 2 chips
  // above.
  c.bytes = encode_brisel(chips, 8);
  // The windows are flattened in chip order, which is the order the encoder wrote them.
  std::vector<Window> all;
  for (const auto& chip : chips) all.insert(all.end(), chip.windows.begin(), chip.windows.end());
  c.expected = expected_of(all, 16);
  return c;
}

ModelCase lorim96() {
  // 96 channels on 6 chips of 16; 4 windows of 2 samples per block.
  ModelCase c{"lorim96", make_params("lorim96", 96, 4, 2), {}, {}, 96};
  // The round-trip test then expects 96 ECC lists, and every one of them empty.
  c.with_ecc = true;
  std::vector<LorimChip> chips;
  std::vector<Window> all;
  for (std::uint8_t chip = 0; chip < 6; ++chip) {
    LorimChip lc{static_cast<std::uint8_t>(0xC0 | chip), {}};  // top bits are not the chip
    for (std::uint16_t k = 0; k < 16; ++k) {
      // `ch` runs from 0 to 95; for example, chip 5 with k = 15 gives 95. The label `ch % 4` stays
      // within the 4 windows. The 8 samples per block are 4 windows times 2 samples.
      const std::uint16_t ch = chip * 16 + k;
      lc.blocks.push_back(win(ch, ch % 4, 8, 1024, ch));
    }
    all.insert(all.end(), lc.blocks.begin(), lc.blocks.end());
    chips.push_back(lc);
  }
  c.bytes = encode_lorim96(chips, 16);
  c.expected = expected_of(all, 96, 4, 4);
  return c;
}

// Board 2's channels are written in the order 8, 11, 9, 10. Board 0 appears twice, once with label
// 1 and once with label 2.
ModelCase sorrik(const std::string& model) {
  // 12 channels on boards 0..2, 4 per packet; 16 samples.
  ModelCase c{model, make_params(model, 12, 8, 16), {}, {}, 12};
  std::vector<SorrikPacket> packets = {
      {0,
       {win(0, 1, 16, 65535, 1), win(1, 1, 16, 65535, 2), win(2, 1, 16, 65535, 3),
        win(3, 1, 16, 65535, 4)}},
      {2,
       {win(8, 1, 16, 65535, 5), win(11, 1, 16, 65535, 6), win(9, 1, 16, 65535, 7),
        win(10, 1, 16, 65535, 8)}},
      {0,
       {win(0, 2, 16, 65535, 9), win(1, 2, 16, 65535, 10), win(2, 2, 16, 65535, 11),
        win(3, 2, 16, 65535, 12)}},
  };
  // The 4 passed here is the number of channels per packet, matching four windows in each packet
  // above.
  c.bytes = encode_sorrikv1(packets, 4);
  std::vector<Window> all;
  for (const auto& p : packets) all.insert(all.end(), p.blocks.begin(), p.blocks.end());
  c.expected = expected_of(all, 12);
  return c;
}

ModelCase tolvanev3() {
  // 3 windows of all 4 channels, 64 samples.
  ModelCase c{"tolvanev3", make_params("tolvanev3", 4, 64, 64), {}, {}, 4};
  std::vector<Window> all;
  for (std::uint16_t w = 0; w < 3; ++w) {
    // Each window lists its channels in the order 2, 0, 3, 1, with labels 10 to 12. The seeds `w *
    // 4 + ch` are 0 to 11, so no seed repeats.
    for (std::uint16_t ch : {2, 0, 3, 1}) all.push_back(win(ch, 10 + w, 64, 4096, w * 4 + ch));
  }
  c.bytes = encode_tolvanev3(all);
  c.expected = expected_of(all, 4);
  return c;
}

ModelCase pexa16() {
  // 16 channels, 64 windows of 1 sample per block.
  ModelCase c{"pexa16", make_params("pexa16", 16, 64, 1), {}, {}, 16};
  std::vector<Window> blocks;
  // The label is `(ch * 7) % 64`; for example, channel 10 gets 70 % 64 = 6. Each channel has a
  // single block of 64 samples.
  for (std::uint16_t ch = 0; ch < 16; ++ch) blocks.push_back(win(ch, (ch * 7) % 64, 64, 1024, ch));
  c.bytes = encode_pexa16(blocks);
  c.expected = expected_of(blocks, 16, 64, 64);
  return c;
}

ModelCase quelixv3(const std::string& model) {
  // 8 windows dealt over channels 0..3, 32 samples.
  ModelCase c{model, make_params(model, 4, 8, 32), {}, {}, 4};
  std::vector<Window> all;
  // The channel is `w % 4`, so each channel receives two windows; for example, channel 1 gets
  // labels 1 and 5.
  for (std::uint16_t w = 0; w < 8; ++w) all.push_back(win(w % 4, w, 32, 4096, w));
  c.bytes = encode_quelixv3(all);
  c.expected = expected_of(all, 4);
  return c;
}

ModelCase quelixv3s() {
  // 3 windows of all 8 channels, 64 samples; the default channel mask only
  // holds channels 0..3, so it is widened.
  ModelCase c{"quelixv3s", make_params("quelixv3s", 8, 16, 64, {{"chanmask", 0x0700}}), {}, {}, 8};
  std::vector<Window> all;
  for (std::uint16_t w = 0; w < 3; ++w) {
    // The seeds `w * 8 + ch` run from 0 to 23, one for each of the 24 windows.
    for (std::uint16_t ch = 0; ch < 8; ++ch) all.push_back(win(ch, 4 + w, 64, 8192, w * 8 + ch));
  }
  c.bytes = encode_quelixv3s(all);
  c.expected = expected_of(all, 8);
  return c;
}

ModelCase vindel(const std::string& model) {
  // 10 packets over 4 of 8 channels, 32 samples each.
  ModelCase c{model, make_params(model, 8, 8, 32), {}, {}, 8};
  c.with_timing = true;
  std::vector<Window> all;
  for (std::uint16_t i = 0; i < 10; ++i) {
    // Channels are `(i % 4) * 2`, which gives 0, 2, 4 and 6. Labels are `i / 4`, which gives 0 to
    // 2. For i = 9, this is channel 2, label 2, and timestamp 100 + 2 + 2 = 104.
    Window w = win(static_cast<std::uint16_t>((i % 4) * 2), i / 4, 32, 0xFA00, i);
    w.timestamp = 100 + 2 * (i % 4) + i / 4;
    all.push_back(w);
  }
  c.bytes = encode_vindelv1(all);
  c.expected = expected_of(all, 8);
  return c;
}

}  // namespace

std::vector<ModelCase> model_cases() {
  return {
      sorrik("sorrik"),
      sorrik("mora-c10-8"),
      pexa16(),
      quelixv3("brisav2"),
      quelixv3("quelixv3"),
      quelixv3s(),
      lorim96(),
      tolvanev3(),
      brisel("brisel_brisa"),
      brisel("brisel_quelix"),
      vindel("vindelv2_eval"),
      vindel("vindelv1_evalr2"),
      vindel("vindelv2_evalr1"),
      vindel("vindelv2_evalr2"),
  };
}

}  // namespace vumiacq::parsing::testing
