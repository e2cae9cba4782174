// The content of one CSV export file: a header record, then for each event a
// block of rows laid out against the event's merged order of windows.
//
// Columns: acq_num, evt_num, then per channel of the file's channel list
// windnum_chC, data_chC, time_chC (and timing_chC for the vindelv1 family).
// An event has samples * W rows, W being the length of its window order; a
// channel's samples start at row samples * (position of its first label in
// that order). Cells without a value are empty. acq_num is always 0 and
// evt_num counts the events written to the file, from 0.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "vumiacq/src/export/output_file.hpp"
#include "vumiacq/src/parsing/event.hpp"

namespace vumiacq::csv {

// Every channel number whose data list is not empty in at least one event,
// ascending, each once.
std::vector<std::size_t> file_channels(std::span<const parsing::ParsedEvent> events);

// The merged window order of one event's per-channel label lists: lists
// that wrap (last label < first) contribute their labels before the first
// rising list's own labels; otherwise the smallest first label comes next.
// Consecutive equal labels are merged.
std::vector<std::uint16_t> window_order(std::span<const std::vector<std::uint16_t>> labels);

// v rounded to tenths in 32-bit arithmetic, halves away from zero.
float round_tenths(float v) noexcept;

// Writes v as the shortest decimal text that reads back as the same 32-bit
// float, in plain notation (no exponent), whole numbers without a fraction,
// "-0" for negative zero, "inf"/"-inf". NaN writes nothing. `out` must have
// room for kMaxFloatText characters. Returns the end of the text.
inline constexpr std::size_t kMaxFloatText = 64;
char* format_float(char* out, float v) noexcept;

// Writes the header record: acq_num, evt_num and the channel columns.
void write_csv_header(OutputFile& out, std::span<const std::size_t> channels, bool with_timing);

// Writes the rows of one event, number `n` in its file. A channel whose
// values do not fit the event's rows (or whose lists are too short for its
// data) gets the line "Bad channel C at Event N" on `notices` and empty
// cells in this event. An event of more than 2^32 - 1 rows (samples from
// the metadata times windows) writes no row, and each channel with data is
// reported as bad.
void write_event_rows(OutputFile& out, const parsing::ParsedEvent& event,
                      std::span<const std::size_t> channels, std::uint64_t samples,
                      bool with_timing, std::uint64_t n, std::FILE* notices);

// Header and every event's rows; stops at the first write error, which is
// returned. `notices` receives the "Bad channel" lines (standard output in
// the export).
std::error_code write_csv_file(OutputFile& out, std::span<const parsing::ParsedEvent> events,
                               std::uint64_t samples, bool with_timing,
                               std::FILE* notices = stdout);

}  // namespace vumiacq::csv
