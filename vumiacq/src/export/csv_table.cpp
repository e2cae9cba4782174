/*
 * Turns parsed events into CSV text written through an OutputFile. write_csv_file takes the
 * channel list of all events from file_channels, writes the header once, then calls
 * write_event_rows for each event, passing its index as evt_num, and stops at the first write
 * error. For each event, window_order merges the channels' label lists into one order that fixes
 * the event's block of rows. Each channel is then checked against that block and written sample by
 * sample, with its data rounded to tenths. The number writers put text straight into space from
 * OutputFile::reserve and return the new end for commit.
 */
#include "vumiacq/src/export/csv_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace vumiacq::csv {
namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Labels, times and event numbers: mostly below 100,000. Digits are put in
// place from the end, without a temporary.
char* put_uint(char* out, std::uint64_t v) noexcept {
  // Larger values go to std::to_chars; 20 characters hold any 64-bit value.
  if (v >= 100000) return std::to_chars(out, out + 20, v).ptr;
  auto u = static_cast<std::uint32_t>(v);
  // The length is known first so the digits can be written backwards from out + len: 4071 has len
  // 4, the loop writes 71 and leaves 40, and the two-digit branch writes 40.
  const int len = u < 10 ? 1 : u < 100 ? 2 : u < 1000 ? 3 : u < 10000 ? 4 : 5;
  char* p = out + len;
  while (u >= 100) {
    const std::uint32_t pair = (u % 100) * 2;
    u /= 100;
    *--p = kDigitPairs[pair + 1];
    *--p = kDigitPairs[pair];
  }
  if (u >= 10) {
    *--p = kDigitPairs[u * 2 + 1];
    *--p = kDigitPairs[u * 2];
  } else {
    *--p = static_cast<char>('0' + u);
  }
  return out + len;
}

// std::round for floats (halves away from zero) without a library call.
float round_half_away(float x) noexcept {
  if (!(std::fabs(x) < 8388608.0f)) return x;  // NaN, infinities and whole numbers
  // The conversion truncates toward zero, so d keeps the sign of x: 2.5 gives r = 2 and d = 0.5,
  // so the result is 3; -2.5 gives -3; -0.3 gives r = 0 and stays 0.
  const float r = static_cast<float>(static_cast<std::int32_t>(x));
  const float d = x - r;  // exact
  float out = r;
  if (d >= 0.5f) {
    out = r + 1.0f;
  } else if (d <= -0.5f) {
    out = r - 1.0f;
  }
  // A zero result takes the sign of x, so -0.3 rounds to -0 and format_tenths later writes it as
  // "-0".
  return out == 0.0f ? std::copysign(0.0f, x) : out;
}

// Shortest significant digits from the scientific form, laid out in plain
// notation.
char* format_float_generic(char* out, float v) noexcept {
  char sci[32];
  // With no precision given, to_chars writes the shortest scientific text that reads back as v,
  // e.g. "1.2345e+03"; its significant digits are kept and only the layout changes.
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') *out++ = *p++;
  char digits[16];
  int k = 0;
  // Collects the mantissa digits without the point: 1.2345e+03 gives 12345 and k = 5.
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  int exp = 0;
  // from_chars does not accept a leading '+', so it is skipped; a '-' stays and gives a negative
  // exponent.
  if (p < r.ptr) std::from_chars(p[1] == '+' ? p + 2 : p + 1, r.ptr, exp);
  // Three layouts: all digits then trailing zeros (3e+30 becomes 3 and thirty zeros), a point
  // inside the digits (12345 with exponent 3 becomes 1234.5), or "0." with -exp - 1 zeros before
  // the digits (1.25e-02 becomes 0.0125).
  if (exp >= k - 1) {
    std::memcpy(out, digits, static_cast<std::size_t>(k));
    out += k;
    for (int i = 0; i < exp - (k - 1); ++i) *out++ = '0';
  } else if (exp >= 0) {
    std::memcpy(out, digits, static_cast<std::size_t>(exp + 1));
    out += exp + 1;
    *out++ = '.';
    std::memcpy(out, digits + exp + 1, static_cast<std::size_t>(k - exp - 1));
    out += k - exp - 1;
  } else {
    *out++ = '0';
    *out++ = '.';
    for (int i = 0; i < -exp - 1; ++i) *out++ = '0';
    std::memcpy(out, digits, static_cast<std::size_t>(k));
    out += k;
  }
  return out;
}

// Text of m / 10 for m = a value already multiplied by ten and rounded, as
// format_float would write the quotient. Below 2^22 the exact decimal m/10
// is the shortest text of the correctly rounded quotient.
char* format_tenths(char* out, float m) noexcept {
  // Examples: m = -25 writes "-2.5", m = 30 writes "3" with no fraction, and m = -0 writes "-0".
  if (std::fabs(m) < 4194304.0f) {
    if (std::signbit(m)) *out++ = '-';
    const auto u = static_cast<std::uint32_t>(std::fabs(m));
    out = put_uint(out, u / 10);
    if (const std::uint32_t d = u % 10; d != 0) {
      *out++ = '.';
      *out++ = static_cast<char>('0' + d);
    }
    return out;
  }
  return format_float(out, m / 10.0f);
}

// What write_event_rows knows about one channel of the list in one event. active is set only when
// every fit check passed; offset is the first row of the channel's samples and n their count. The
// pointers reach into the event's own lists.
struct ChannelPlan {
  bool active = false;
  std::uint64_t offset = 0;
  std::uint64_t n = 0;
  const float* data = nullptr;
  const std::uint16_t* labels = nullptr;
  const std::uint16_t* time = nullptr;
  const std::uint32_t* timing = nullptr;
};

template <typename T>
const std::vector<T>* entry(const std::vector<std::vector<T>>& lists, std::size_t c) {
  // An index beyond the event's lists gives nullptr, which the caller treats like an empty list.
  return c < lists.size() ? &lists[c] : nullptr;
}

}  // namespace

// Same rounding as the data cells in write_event_rows, which round v * 10 and then write m / 10 as
// text instead of dividing.
float round_tenths(float v) noexcept { return round_half_away(v * 10.0f) / 10.0f; }

char* format_float(char* out, float v) noexcept {
  // NaN leaves the cell empty.
  if (std::isnan(v)) return out;
  if (std::isinf(v)) {
    const char* text = v < 0 ? "-inf" : "inf";
    const std::size_t len = std::strlen(text);
    std::memcpy(out, text, len);
    return out + len;
  }
  const float a = std::fabs(v);
  if (a <= 16777216.0f && a == std::trunc(a)) {
    // Whole numbers up to 2^24 are exact; their digits are the shortest text.
    if (std::signbit(v)) *out++ = '-';
    return put_uint(out, static_cast<std::uint64_t>(a));
  }
  // Everything else, meaning fractions and whole numbers above 2^24, goes through the scientific
  // text.
  return format_float_generic(out, v);
}

std::vector<std::size_t> file_channels(std::span<const parsing::ParsedEvent> events) {
  // One flag per channel index, grown to the longest data list of any event. An index whose list
  // is empty in every event stays false, so that channel gets no columns.
  std::vector<bool> seen;
  for (const auto& e : events) {
    if (e.data.size() > seen.size()) seen.resize(e.data.size(), false);
    for (std::size_t c = 0; c < e.data.size(); ++c) {
      if (!e.data[c].empty()) seen[c] = true;
    }
  }
  std::vector<std::size_t> out;
  for (std::size_t c = 0; c < seen.size(); ++c) {
    if (seen[c]) out.push_back(c);
  }
  return out;
}

// Example: lists [0,1] and [6,7,0], where the second wraps. While [0,1] is the first rising list,
// wrapping lists offer their front labels that it does not hold, so 6 and then 7 come first. After
// that the smallest front, 0, is taken from both lists at once, then 1, giving the order 6,7,0,1.
std::vector<std::uint16_t> window_order(std::span<const std::vector<std::uint16_t>> labels) {
  struct Cursor {
    const std::uint16_t* begin;
    const std::uint16_t* end;
  };
  std::vector<Cursor> lists;
  std::size_t remaining = 0;
  for (const auto& l : labels) {
    if (!l.empty()) {
      lists.push_back({l.data(), l.data() + l.size()});
      remaining += l.size();
    }
  }
  std::vector<std::uint16_t> order;
  // Each pass takes t from the front of some non-empty list and advances every list whose front
  // equals t, so remaining drops on every pass and the loop ends.
  while (remaining > 0) {
    const Cursor* first_rising = nullptr;
    for (const Cursor& c : lists) {
      // Rising means the first label is below the last; a single label, or equal ends, is neither
      // rising nor wrapping.
      if (c.begin != c.end && *c.begin < *(c.end - 1)) {
        first_rising = &c;
        break;
      }
    }
    std::optional<std::uint16_t> t;
    if (first_rising != nullptr) {
      for (const Cursor& c : lists) {
        if (c.begin == c.end || !(*(c.end - 1) < *c.begin)) continue;  // not wrapping
        const std::uint16_t label = *c.begin;
        if (std::find(first_rising->begin, first_rising->end, label) != first_rising->end) continue;
        if (!t || label < *t) t = label;
      }
    }
    if (!t) {
      for (const Cursor& c : lists) {
        if (c.begin != c.end && (!t || *c.begin < *t)) t = *c.begin;
      }
    }
    // A label that is already last in the order is not added twice.
    if (order.empty() || order.back() != *t) order.push_back(*t);
    for (Cursor& c : lists) {
      if (c.begin != c.end && *c.begin == *t) {
        ++c.begin;
        --remaining;
      }
    }
  }
  return order;
}

void write_csv_header(OutputFile& out, std::span<const std::size_t> channels, bool with_timing) {
  out.append("acq_num,evt_num");
  for (const std::size_t c : channels) {
    char* p = out.reserve(96);
    // {0} repeats the channel number in all three column names.
    p = fmt::format_to(p, ",windnum_ch{0},data_ch{0},time_ch{0}", c);
    if (with_timing) p = fmt::format_to(p, ",timing_ch{}", c);
    out.commit(p);
  }
  out.append("\n");
}

void write_event_rows(OutputFile& out, const parsing::ParsedEvent& event,
                      std::span<const std::size_t> channels, std::uint64_t samples,
                      bool with_timing, std::uint64_t n, std::FILE* notices) {
  const std::vector<std::uint16_t> order = window_order(event.window_labels);
  // Rows come from metadata (samples) times windows; a count beyond 2^32 is
  // no real event (its table alone would not fit in memory) and is treated
  // like an overflow: every channel with data is bad, no row is written.
  std::uint64_t rows = 0;
  // When the product overflows or passes the 32-bit bound, rows_fit is false; the plan loop below
  // still runs, so each channel with data gets its notice before the early return.
  const bool rows_fit = !__builtin_mul_overflow(samples, order.size(), &rows) &&
                        rows <= std::numeric_limits<std::uint32_t>::max();

  std::vector<ChannelPlan> plan(channels.size());
  for (std::size_t k = 0; k < channels.size(); ++k) {
    const std::size_t c = channels[k];
    const auto* data = entry(event.data, c);
    // A channel without data in this event keeps an inactive plan: empty cells and no notice.
    if (data == nullptr || data->empty()) continue;
    ChannelPlan& p = plan[k];
    p.n = data->size();
    const auto* labels = entry(event.window_labels, c);
    const auto* time = entry(event.time, c);
    const std::vector<std::uint32_t>* timing =
        with_timing && event.timing ? entry(*event.timing, c) : nullptr;

    bool fits = rows_fit && labels != nullptr && !labels->empty() && samples > 0;
    if (fits) {
      const auto pos = std::find(order.begin(), order.end(), labels->front());
      fits = pos != order.end();
      // The channel's first label fixes where its samples start: with order 6,7,0,1 and samples 4,
      // a channel whose first label is 0 starts at row 8.
      if (fits) p.offset = samples * static_cast<std::uint64_t>(pos - order.begin());
    }
    std::uint64_t end = 0;
    // The channel's samples must end inside the event's rows.
    fits = fits && !__builtin_add_overflow(p.offset, p.n, &end) && end <= rows;
    // The lists must hold a value for every data position.
    fits = fits && (p.n - 1) / samples < labels->size() && time != nullptr && time->size() >= p.n;
    // Timing holds one value per window, like labels, so it needs the same window count.
    if (fits && with_timing) {
      fits = timing != nullptr && (p.n - 1) / samples < timing->size();
    }
    if (!fits) {
      // Flushed at once, so each notice reaches the stream before this event's rows are written.
      fmt::print(notices, "Bad channel {} at Event {}\n", c, n);
      std::fflush(notices);
      continue;
    }
    p.active = true;
    p.data = data->data();
    p.labels = labels->data();
    p.time = time->data();
    p.timing = with_timing ? timing->data() : nullptr;
  }
  if (!rows_fit) return;

  char prefix[32];
  // acq_num is always 0; the prefix "0,<n>" is built once and copied into every row.
  char* pe = std::to_chars(prefix, prefix + 2, 0).ptr;
  *pe++ = ',';
  pe = put_uint(pe, n);
  const std::size_t prefix_len = static_cast<std::size_t>(pe - prefix);
  const std::size_t per_channel = with_timing ? 4 : 3;
  // Fixed-size copies below may write past the text they keep: room for
  // the whole prefix buffer and four commas is part of the bound.
  const std::size_t row_bound =
      sizeof prefix + 1 + channels.size() * (per_channel * (kMaxFloatText + 1)) + 4;

  for (std::uint64_t r = 0; r < rows; ++r) {
    char* p = out.reserve(row_bound);
    // The whole buffer is copied, not just prefix_len bytes; the extra bytes fall inside the
    // reserved room and are overwritten or left beyond the committed end.
    std::memcpy(p, prefix, sizeof prefix);
    p += prefix_len;
    for (const ChannelPlan& ch : plan) {
      // An inactive channel, or a row outside its samples, gets only commas. Four bytes are copied
      // but p moves by 3 or 4, so a surplus comma is overwritten by the next cell or by the
      // newline.
      if (!ch.active || r < ch.offset || r - ch.offset >= ch.n) {
        std::memcpy(p, ",,,,", 4);
        p += per_channel;
        continue;
      }
      const std::uint64_t j = r - ch.offset;
      // Example: samples 4, offset 8 and row 13 give j = 5 and w = 1, so label and timing come
      // from window 1 and data and time from sample 5.
      const std::uint64_t w = j / samples;
      *p++ = ',';
      p = put_uint(p, ch.labels[w]);
      *p++ = ',';
      // 12.34 becomes m = 123 and the text "12.3".
      p = format_tenths(p, round_half_away(ch.data[j] * 10.0f));
      *p++ = ',';
      p = put_uint(p, ch.time[j]);
      if (with_timing) {
        *p++ = ',';
        p = format_float(p, static_cast<float>(ch.timing[w]));
      }
    }
    *p++ = '\n';
    out.commit(p);
    // A write error shows up after a flush inside reserve; the rest of the event is dropped and
    // write_csv_file returns the error.
    if (out.failed()) return;
  }
}

std::error_code write_csv_file(OutputFile& out, std::span<const parsing::ParsedEvent> events,
                               std::uint64_t samples, bool with_timing, std::FILE* notices) {
  const std::vector<std::size_t> channels = file_channels(events);
  write_csv_header(out, channels, with_timing);
  if (out.failed()) return out.error();
  // The index i is the number written to evt_num and to the notices.
  for (std::size_t i = 0; i < events.size(); ++i) {
    write_event_rows(out, events[i], channels, samples, with_timing, i, notices);
    if (out.failed()) return out.error();
  }
  return {};
}

}  // namespace vumiacq::csv
