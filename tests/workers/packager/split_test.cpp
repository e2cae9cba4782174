// Cutting the stream into answers and events.
#include "src/workers/packager/split.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace zederid_or::workers::packager {
namespace {

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

Bytes filler(std::size_t n, std::uint8_t value = 0x11) { return Bytes(n, value); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct SplitCase {
  std::string name;
  Bytes event_stop;
  Bytes answer_stop;
  Bytes buffer;
  std::size_t scan_mark;
  std::vector<Bytes> answers;
  std::vector<Bytes> events;
  std::size_t consumed;
};

const Bytes kE = bytes({0xEE, 0xEF});
const Bytes kA = bytes({0xAA, 0xAB});

std::vector<SplitCase> split_cases() {
  std::vector<SplitCase> cases;
  {
    // 6 payload bytes + answer stop word, then 20 payload bytes + event stop word.
    Bytes answer = cat({filler(6), kA});
    Bytes event = cat({filler(20, 0x22), kE});
    cases.push_back({"worked_example", kE, kA, cat({answer, event}), 0, {answer}, {event}, 30});
  }
  cases.push_back({"empty_buffer", kE, kA, {}, 0, {}, {}, 0});
  cases.push_back({"no_complete_stop_word", kE, kA, cat({filler(40), bytes({0xEE})}), 0, {}, {}, 0});
  {
    // Answer exactly 16 bytes (14 + stop word) is an answer; 17 bytes is not.
    Bytes a16 = cat({filler(14), kA});
    cases.push_back({"answer_of_16_bytes", kE, kA, a16, 0, {a16}, {}, 16});
    Bytes a17 = cat({filler(15), kA});
    cases.push_back({"answer_of_17_is_no_cut", kE, kA, a17, 0, {}, {}, 0});
  }
  {
    // An answer stop word too far from the previous cut lies inside the event.
    Bytes ev = cat({filler(20), kA, filler(5), kE});
    cases.push_back({"late_answer_word_inside_event", kE, kA, ev, 0, {}, {ev}, ev.size()});
  }
  {
    // An event stop word right after a short answer is no cut; the next one is.
    Bytes answer = cat({filler(3), kA});
    Bytes ev = cat({filler(2), kE, filler(20), kE});
    cases.push_back({"short_event_word_skipped", kE, kA, cat({answer, ev}), 0, {answer}, {ev},
                     answer.size() + ev.size()});
  }
  {
    // Equal stop words: the length alone decides.
    Bytes answer = cat({filler(10), kA});
    Bytes ev = cat({filler(30), kA});
    cases.push_back({"equal_stop_words", kA, kA, cat({answer, ev}), 0, {answer}, {ev}, 44});
  }
  {
    // Answer stop word longer than 16 bytes: never an answer.
    Bytes long_a(17, 0xA5);
    Bytes buf = cat({long_a, filler(3), kE});
    cases.push_back({"answer_word_longer_than_limit", kE, long_a, buf, 0, {}, {buf}, buf.size()});
  }
  {
    // Self-overlapping stop word 0xFF 0xFF: a third 0xFF completes it again
    // one byte into the word just cut, giving a one-byte package.
    Bytes ff = bytes({0xFF, 0xFF});
    Bytes buf = cat({filler(3), ff, bytes({0xFF})});
    cases.push_back({"self_overlapping_answer_word", kE, ff, buf, 0, {cat({filler(3), ff}), bytes({0xFF})}, {}, 6});
  }
  {
    // Empty answer stop word: every byte is an answer, plus an empty one at
    // position 0; the last byte waits for the next pass.
    Bytes buf = bytes({1, 2, 3});
    cases.push_back({"empty_answer_word", kE, {}, buf, 0, {{}, bytes({1}), bytes({2})}, {}, 2});
  }
  {
    // Empty event stop word: events are cut as soon as they pass 16 bytes.
    Bytes buf = filler(40);
    cases.push_back({"empty_event_word", {}, kA, buf, 0, {}, {filler(15), filler(15)}, 30});
  }
  {
    // Resuming: positions before the scan mark were decided by an earlier
    // pass and are not looked at again (the first event word is skipped).
    Bytes buf = cat({filler(20), kE, filler(30, 0xEE), kE});
    cases.push_back({"scan_mark_skips_examined", kE, kA, buf, 50, {}, {buf}, buf.size()});
  }
  return cases;
}

class SplitTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTable, Cuts) {
  const SplitCase& c = GetParam();
  PackagerConfig config{"m", c.event_stop, c.answer_stop};
  SplitResult r = split_packages(c.buffer, config, c.scan_mark);
  EXPECT_EQ(r.answers, c.answers);
  EXPECT_EQ(r.events, c.events);
  EXPECT_EQ(r.consumed, c.consumed);
}

INSTANTIATE_TEST_SUITE_P(Packaging, SplitTable, ::testing::ValuesIn(split_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Packaging, StopWordAcrossTwoChunksIsFoundOnNextPass) {
  PackagerConfig config{"m", kE, kA};
  Bytes first = cat({filler(20), bytes({0xEE})});
  SplitResult r1 = split_packages(first, config, 0);
  EXPECT_TRUE(r1.events.empty());
  EXPECT_EQ(r1.consumed, 0u);
  EXPECT_EQ(r1.resume, 20u);  // the first position whose stop word is incomplete
  Bytes whole = cat({first, bytes({0xEF})});
  SplitResult r2 = split_packages(whole, config, r1.resume);
  ASSERT_EQ(r2.events.size(), 1u);
  EXPECT_EQ(r2.events[0], whole);
}

// A self-overlapping stop word completed by the next chunk, one byte into the
// stop word just cut, gives the same short package as one pass would.
TEST(Packaging, SelfOverlapAcrossChunksMatchesOnePass) {
  const Bytes ff = bytes({0xFF, 0xFF});
  PackagerConfig config{"m", kE, ff};
  PackageBuffer b;
  b.append(cat({filler(3), ff}));
  SplitResult r1 = b.split(config);
  ASSERT_EQ(r1.answers, std::vector<Bytes>{cat({filler(3), ff})});
  b.append(bytes({0xFF}));
  SplitResult r2 = b.split(config);
  EXPECT_EQ(r2.answers, std::vector<Bytes>{bytes({0xFF})});
}

// Simulates the packaging task: chunks appended to the buffer, one split per
// chunk.
std::pair<std::vector<Bytes>, std::vector<Bytes>> run_chunked(const Bytes& stream, const PackagerConfig& config,
                                                              const std::vector<std::size_t>& cuts) {
  PackageBuffer buffer;
  std::vector<Bytes> answers, events;
  std::size_t start = 0;
  auto pass = [&](std::size_t end) {
    buffer.append(std::span(stream).subspan(start, end - start));
    start = end;
    SplitResult r = buffer.split(config);
    for (auto& a : r.answers) answers.push_back(std::move(a));
    for (auto& e : r.events) events.push_back(std::move(e));
  };
  for (std::size_t c : cuts) pass(c);
  pass(stream.size());
  return {answers, events};
}

// The reference: the rule applied position by position over the whole stream,
// up to the first position whose stop word has not fully arrived.
std::pair<std::vector<Bytes>, std::vector<Bytes>> reference(const Bytes& s, const PackagerConfig& c) {
  std::vector<Bytes> answers, events;
  std::size_t last = 0;
  const std::size_t n = s.size();
  auto at = [&](std::size_t pos, const Bytes& w) {
    return pos + w.size() <= n && std::equal(w.begin(), w.end(), s.begin() + pos);
  };
  for (std::size_t pos = 0; pos < n; ++pos) {
    std::size_t l = pos >= last ? c.answer_stop_word.size() + pos - last : c.answer_stop_word.size();
    if (pos + (l > 16 ? c.event_stop_word : c.answer_stop_word).size() > n) break;
    if (l > 16 && at(pos, c.event_stop_word) && pos + c.event_stop_word.size() > last) {
      events.emplace_back(s.begin() + last, s.begin() + pos + c.event_stop_word.size());
      last = pos + c.event_stop_word.size();
    } else if (l <= 16 && at(pos, c.answer_stop_word) && pos + c.answer_stop_word.size() > last) {
      answers.emplace_back(s.begin() + last, s.begin() + pos + c.answer_stop_word.size());
      last = pos + c.answer_stop_word.size();
    }
  }
  return {answers, events};
}

// Stop words of every shape the chunking tests cut with: distinct, equal,
// repeated bytes, long, and one inside the other.
std::vector<PackagerConfig> chunking_configs() {
  return {
      {"m", kE, kA},
      {"m", kA, kA},
      {"m", bytes({0xFF, 0xFF}), bytes({0xFF, 0xFF})},
      {"m", bytes({0xC0, 0xFF, 0xEE, 0x00}), bytes({0x0D})},
      {"m", bytes({0x5A}), bytes({0x5A, 0x5A, 0x5A})},
  };
}

// Any chunking of a stream gives the packages of one pass over it.
TEST(Packaging, AnyChunkingGivesTheSamePackages) {
  std::mt19937 rng(12345);
  const std::vector<PackagerConfig> configs = chunking_configs();
  for (const auto& config : configs) {
    for (int round = 0; round < 40; ++round) {
      // Stream: random packages of 1..60 bytes over a small alphabet so that
      // stop-word bytes also occur inside payloads.
      Bytes stream;
      const std::uint8_t alphabet[] = {0x11, config.event_stop_word[0], config.answer_stop_word.back()};
      while (stream.size() < 3000) {
        std::size_t len = rng() % 60 + 1;
        for (std::size_t i = 0; i < len; ++i) stream.push_back(alphabet[rng() % 3]);
        const Bytes& w = rng() % 2 ? config.event_stop_word : config.answer_stop_word;
        stream.insert(stream.end(), w.begin(), w.end());
      }
      auto whole = run_chunked(stream, config, {});
      auto expected = reference(stream, config);
      ASSERT_EQ(whole.first, expected.first);
      ASSERT_EQ(whole.second, expected.second);

      std::vector<std::size_t> cuts;
      for (std::size_t p = 0; p < stream.size(); p += rng() % 50 + 1) cuts.push_back(p);
      auto chunked = run_chunked(stream, config, cuts);
      ASSERT_EQ(chunked.first, expected.first) << "round " << round;
      ASSERT_EQ(chunked.second, expected.second) << "round " << round;
    }
  }
}

// The same through split_chunk: packages whole inside a chunk are cut from
// it, the others joined in the buffer.
std::pair<std::vector<Bytes>, std::vector<Bytes>> run_chunks_in_place(const Bytes& stream,
                                                                      const PackagerConfig& config,
                                                                      const std::vector<std::size_t>& cuts) {
  PackageBuffer buffer;
  SplitResult out;
  std::vector<Bytes> spare(3, filler(7));  // spent buffers are refilled, whatever they held
  std::size_t start = 0;
  auto pass = [&](std::size_t end) {
    const Bytes chunk(stream.begin() + static_cast<std::ptrdiff_t>(start),
                      stream.begin() + static_cast<std::ptrdiff_t>(end));
    start = end;
    buffer.split_chunk(chunk, config, out, &spare);
  };
  for (std::size_t c : cuts) pass(c);
  pass(stream.size());
  return {out.answers, out.events};
}

// Cut in place, any chunking gives the packages of one pass, with packages
// short and long against the chunks (a package over many chunks, a chunk
// of many packages, a chunk ending inside a stop word).
TEST(Packaging, ChunksCutInPlaceGiveTheSamePackages) {
  std::mt19937 rng(777);
  const std::vector<PackagerConfig> configs = chunking_configs();
  const std::size_t longest[] = {60, 3000};
  for (const auto& config : configs) {
    for (std::size_t longest_package : longest) {
      for (int round = 0; round < 30; ++round) {
        Bytes stream;
        const std::uint8_t alphabet[] = {0x11, config.event_stop_word[0], config.answer_stop_word.back()};
        while (stream.size() < 20000) {
          std::size_t len = rng() % longest_package + 1;
          for (std::size_t i = 0; i < len; ++i) stream.push_back(alphabet[rng() % 3]);
          const Bytes& w = rng() % 2 ? config.event_stop_word : config.answer_stop_word;
          stream.insert(stream.end(), w.begin(), w.end());
        }
        stream.insert(stream.end(), 5, 0x11);  // an uncut tail
        const auto expected = reference(stream, config);
        for (std::size_t widest : {std::size_t{3}, std::size_t{200}, std::size_t{9000}}) {
          std::vector<std::size_t> cuts;
          for (std::size_t p = rng() % widest; p < stream.size(); p += rng() % widest + 1) cuts.push_back(p);
          auto got = run_chunks_in_place(stream, config, cuts);
          ASSERT_EQ(got.first, expected.first) << "round " << round << " widest " << widest;
          ASSERT_EQ(got.second, expected.second) << "round " << round << " widest " << widest;
        }
      }
    }
  }
}

TEST(Packaging, BufferKeepsUncutBytesAcrossPasses) {
  PackagerConfig config{"m", kE, kA};
  PackageBuffer b;
  Bytes ev1 = cat({filler(30), kE});
  Bytes tail = filler(25, 0x33);
  b.append(cat({ev1, tail}));
  SplitResult r = b.split(config);
  ASSERT_EQ(r.events, std::vector<Bytes>{ev1});
  EXPECT_EQ(b.uncut(), tail.size());
  b.append(kE);
  r = b.split(config);
  ASSERT_EQ(r.events, std::vector<Bytes>{cat({tail, kE})});
  EXPECT_EQ(b.uncut(), 0u);
  b.clear();
  EXPECT_TRUE(b.empty());
}

TEST(Packaging, ConfigDebugForm) {
  PackagerConfig c{"vindelv1_eval", bytes({1, 255}), {}};
  EXPECT_EQ(debug_text(c),
            "PackagerConfig { model: \"vindelv1_eval\", event_stop_word: [1, 255], answer_stop_word: [] }");
}

TEST(Packaging, VindelModelsMatchExactly) {
  EXPECT_TRUE(is_vindel_model("torvex"));
  EXPECT_TRUE(is_vindel_model("vindelv2_evalr3"));
  EXPECT_FALSE(is_vindel_model("Torvex"));
  EXPECT_FALSE(is_vindel_model(" torvex"));
  EXPECT_FALSE(is_vindel_model(""));
}

}  // namespace
}  // namespace zederid_or::workers::packager
