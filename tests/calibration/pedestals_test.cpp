/*
 * Tests turning a gzip file holding a pickled dict into Pedestals, and subtracting those pedestals
 * from parsed events. decode_pedestals takes the whole file: accepted cases gzip known pickles
 * with the local helper and compare the nested arrays, while refused cases damage either the gzip
 * framing or the pickle inside it. GzipSource is checked at the exact edge of its inflation cap.
 * subtract_pedestals is run over mismatched labels and shapes, checking both its result and the
 * data it leaves behind. A seeded loop feeds prefixes and random damage straight to
 * decode_pedestals_pickle, without gzip.
 */
#include "vumiacq/src/calibration/pedestals.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "vumiacq/src/calibration/byte_source.hpp"

namespace cal = vumiacq::calibration;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Each pair of hex digits becomes one byte. An odd last digit is dropped because the loop needs i
// + 1 < size, so "abc" gives the single byte 0xab.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes from_text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A windowBits of 16 + MAX_WBITS makes zlib write a gzip header and trailer rather than a zlib
// wrapper. deflateBound plus 64 bytes of slack sizes the buffer, so one Z_FINISH call must end the
// stream. The vector is then cut to total_out.
Bytes gzip(const Bytes& in) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                         Z_DEFAULT_STRATEGY),
            Z_OK);
  Bytes out(deflateBound(&zs, in.size()) + 64);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Pickles written by Python's pickle module.
// {'data': [[[1.0, 2]]], 'x': 'y'}, protocol 2
const char* kProto2WithExtraKey =
    "80027d71002858040000006461746171015d71025d71035d710428473ff00000000000004b02656161580100"
    "00007871055801000000797106752e";
// {'data': [[row, row]]} with row = [0.5] * 3 (one shared list), protocol 4
const char* kProto4SharedRow =
    "80049533000000000000007d948c0464617461945d945d94285d9428473fe0000000000000473fe000000000"
    "0000473fe00000000000006568046561732e";
// {'data': [[[True]]]}, protocol 2
const char* kBoolSample = "80027d710058040000006461746171015d71025d71035d710488616161732e";
// {'data': [[[2**64]]]}, protocol 2
const char* kBigIntSample =
    "80027d710058040000006461746171015d71025d71035d71048a09000000000000000001616161732e";
// {'data': [[[2**64 - 1, -2**63]]]}, protocol 2
const char* kInt64Edges =
    "80027d710058040000006461746171015d71025d71035d7104288a09ffffffffffffffff008a0800000000000"
    "00080656161732e";
// {'data': [[[1.0, 2]]]}, protocol 0
const char* kProto0 = "(dp0\nVdata\np1\n(lp2\n(lp3\n(lp4\nF1.0\naI2\naaas.";
// OrderedDict(data=[[[1.0]]]), protocol 2: needs GLOBAL and REDUCE.
const char* kOrderedDict =
    "800263636f6c6c656374696f6e730a4f726465726564446963740a71002952710158040000006461746171"
    "025d71035d71045d7105473ff0000000000000616161732e";

}  // namespace

// Every pickle is gzipped first, so these cases reach the pickle layer through valid framing. The
// 64-bit edge case shows that integers at both ends of the 64-bit range come back as floats.
TEST(PedestalDecode, AcceptedShapes) {
  struct Case {
    const char* name;
    Bytes pickle;
    cal::Pedestals want;
  };
  const Case cases[] = {
      {"protocol 2, extra key ignored", from_hex(kProto2WithExtraKey), {{{{1.0f, 2.0f}}}}},
      {"protocol 0 text opcodes", from_text(kProto0), {{{{1.0f, 2.0f}}}}},
      {"hand-written marks", from_text("(dp0\nVdata\n(((F1.5\nllls."), {{{{1.5f}}}}},
      {"memo reference to a shared row", from_hex(kProto4SharedRow),
       {{{{0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}}}}},
      {"64-bit int edges", from_hex(kInt64Edges),
       {{{{18446744073709551615.0f, -9223372036854775808.0f}}}}},
  };
  for (const auto& c : cases) {
    auto got = cal::decode_pedestals(gzip(c.pickle));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// trailing and truncated change the pickle before it is gzipped. bad_crc, cut_gz and the cases
// built from gz damage the framing of a stream that is itself accepted.
TEST(PedestalDecode, RefusedInputs) {
  Bytes good = from_hex(kProto2WithExtraKey);
  Bytes trailing = good;
  trailing.push_back('N');
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes gz = gzip(good);
  Bytes bad_crc = gz;
  // A gzip trailer is a 4-byte CRC-32 followed by a 4-byte length, so size - 6 flips a bit in the
  // CRC's third byte and leaves the length intact.
  bad_crc[bad_crc.size() - 6] ^= 0x01;
  // Dropping the last three bytes leaves only one byte of the length field.
  Bytes cut_gz(gz.begin(), gz.end() - 3);

  struct Case {
    const char* name;
    Bytes file;
  };
  const Case cases[] = {
      {"not compressed", good},
      {"bytes after the pickle", gzip(trailing)},
      {"truncated pickle", gzip(truncated)},
      {"gzip trailer damaged", bad_crc},
      {"gzip stream cut short", cut_gz},
      {"bytes after the gzip stream", [&] { Bytes b = gz; b.push_back(0); return b; }()},
      {"two gzip members", [&] { Bytes b = gz; b.insert(b.end(), gz.begin(), gz.end()); return b; }()},
      {"empty file", {}},
      {"bool sample", gzip(from_hex(kBoolSample))},
      {"int beyond 64 bits", gzip(from_hex(kBigIntSample))},
      {"GLOBAL and REDUCE", gzip(from_hex(kOrderedDict))},
      {"pickled None", gzip(from_text("N."))},
      {"dict without data", gzip(from_text("}."))},
      {"data not a list", gzip(from_text("(dp0\nVdata\np1\nI5\ns."))},
      {"sample is text", gzip(from_text("(dp0\nVdata\n(((Vx\nllls."))},
      {"unsupported protocol", gzip(from_hex("80067d2e"))},
      {"BUILD", gzip(from_text("}}b."))},
      {"INST", gzip(from_text("(ios\nsystem\n."))},
      {"APPEND to a tuple", gzip(from_text(")Na."))},
      {"memo key never put", gzip(from_text("g5\n."))},
  };
  // The final check accepts the undamaged gz. That shows each refusal comes from the damage, not
  // from the base pickle.
  for (const auto& c : cases) EXPECT_FALSE(cal::decode_pedestals(c.file)) << c.name;
  EXPECT_TRUE(cal::decode_pedestals(gz));
}

// The second constructor argument caps the inflated bytes. 4096 zeros inflate to exactly 4096, so
// a cap of 4096 lets that read finish and reach the end, while a cap of 4095 fails the same read
// before the end.
TEST(PedestalDecode, InflatedSizeIsCapped) {
  const Bytes zeros(4096, 0);
  const Bytes gz = gzip(zeros);
  {
    cal::GzipSource src(gz, 4096);
    std::string out;
    EXPECT_TRUE(src.read(4096, out));
    EXPECT_TRUE(src.at_end());
  }
  {
    cal::GzipSource src(gz, 4095);
    std::string out;
    EXPECT_FALSE(src.read(4096, out));
    EXPECT_FALSE(src.at_end());
  }
}

// p holds one channel with window entries 0 = {0, 0} and 1 = {1, 2}. A label picks an entry, which
// is subtracted from the next `samples` values, so label 1 on {10, 20} gives {9, 18}. The failing
// cases also pin what was already changed: "too few labels" keeps the first window's subtraction
// and leaves 30.
TEST(PedestalSubtract, Cases) {
  using Event = vumiacq::parsing::ParsedEvent;
  // time is sized to match data, so only labels and data vary between cases.
  auto event = [](std::vector<std::vector<std::uint16_t>> labels,
                  std::vector<std::vector<float>> data) {
    Event e;
    e.window_labels = std::move(labels);
    e.data = std::move(data);
    e.time.resize(e.data.size());
    return e;
  };
  const cal::Pedestals p{{{{0, 0}, {1, 2}}}};
  struct Case {
    const char* name;
    Event in;
    std::uint64_t channels, samples;
    bool ok;
    std::vector<std::vector<float>> want;
  };
  const Case cases[] = {
      {"channels 0 leaves the event", event({{1}}, {{10, 20}}), 0, 2, true, {{10, 20}}},
      {"one window", event({{1}}, {{10, 20}}), 1, 2, true, {{9, 18}}},
      {"label beyond the pedestals", event({{2}}, {{10, 20}}), 1, 2, false, {{10, 20}}},
      {"too few labels", event({{1}}, {{10, 20, 30}}), 1, 2, false, {{9, 18, 30}}},
      {"empty labels skip the channel", event({{}}, {{10, 20}}), 1, 2, true, {{10, 20}}},
      {"empty data", event({{1}}, {{}}), 1, 2, true, {{}}},
      {"more channels than the event", event({{1}}, {{10, 20}}), 2, 2, false, {{9, 18}}},
      {"more channels than the pedestals", event({{}, {1}}, {{}, {10, 20}}), 2, 2, false,
       {{}, {10, 20}}},
      {"window entry shorter than samples", event({{1}}, {{10, 20, 30}}), 1, 3, false,
       {{9, 18, 30}}},
      {"samples 0", event({{1}}, {{10, 20}}), 1, 0, false, {{10, 20}}},
  };
  // Each case is taken by copy because subtract_pedestals changes the event in place and the array
  // is const.
  for (auto c : cases) {
    EXPECT_EQ(cal::subtract_pedestals(p, c.in, c.channels, c.samples), c.ok) << c.name;
    EXPECT_EQ(c.in.data, c.want) << c.name;
  }

  // Labels pick the window entry by value: 7 then 2.
  cal::Pedestals wide;
  wide.data.resize(1);
  wide.data[0].resize(8);
  wide.data[0][7] = {1, 2, 3, 4};
  wide.data[0][2] = {10, 20, 30, 40};
  Event e = event({{7, 2}}, {{100, 100, 100, 100, 100, 100, 100, 100}});
  // With samples 4, the first four values take entry 7 and the next four take entry 2. That gives
  // 99..96, then 100 minus 10, 20, 30 and 40.
  ASSERT_TRUE(cal::subtract_pedestals(wide, e, 1, 4));
  EXPECT_EQ(e.data[0], (std::vector<float>{99, 98, 97, 96, 90, 80, 70, 60}));
}

TEST(PedestalDecode, DamagedPicklesNeverCrash) {
  // Every prefix and random byte damage of real pickles must decode or be
  // refused cleanly (run under AddressSanitizer in CI).
  std::mt19937 rng(3);
  for (const Bytes& good :
       {from_hex(kProto2WithExtraKey), from_hex(kProto4SharedRow), from_text(kProto0)}) {
    // Each strict prefix, from empty to one byte short, goes to the pickle decoder raw. The result
    // is discarded because only a crash counts.
    for (std::size_t n = 0; n < good.size(); ++n) {
      (void)cal::decode_pedestals_pickle(std::span(good.data(), n));
    }
    // The fixed seed makes failures repeat. Each copy gets three random bytes overwritten,
    // possibly at the same position.
    for (int i = 0; i < 3000; ++i) {
      Bytes bad = good;
      for (int k = 0; k < 3; ++k) bad[rng() % bad.size()] = static_cast<std::uint8_t>(rng());
      (void)cal::decode_pedestals_pickle(bad);
    }
  }
}
