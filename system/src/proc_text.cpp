/*
 * Turns the text of /etc/os-release and several /proc files into plain records, without touching
 * the file system itself. Each parser walks its input line by line through for_each_line, cuts
 * lines into words with split_blanks or into "name: value" pairs with key_value, and reads numbers
 * with to_u64. Lines it cannot use are skipped rather than reported, so a parser returns whatever
 * it could read. Callers supply the file contents, and cpu_usage_percent compares two
 * parse_proc_stat results taken at different times.
 */
#include "system/src/proc_text.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <set>

#include "text/ascii.hpp"

namespace vumi_system {
namespace {

using vumi::text::trim_whitespace;

// Calls `fn` with each line of `text`, without its line feed.
template <class F>
void for_each_line(std::string_view text, F&& fn) {
  // An empty line in the middle is passed as an empty view, but a final line feed adds no empty
  // call: "a\n\nb" gives "a", "", "b", while "a\n" gives only "a".
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    fn(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Only spaces and tabs separate words, and a run of them counts as one, so "  eth0   12" gives
// "eth0" and "12".
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// from_chars stops at the first non-digit, so "16384 kB" reads as 16384; with no leading digits or
// a value beyond 64 bits it leaves `value` untouched, so the result is 0.
std::uint64_t to_u64(std::string_view s) {
  std::uint64_t value = 0;
  std::from_chars(s.data(), s.data() + s.size(), value);
  return value;
}

// "name: value" lines (cpuinfo, meminfo, io).
std::pair<std::string_view, std::string_view> key_value(std::string_view line) {
  std::size_t colon = line.find(':');
  // A line without a colon becomes a key with an empty value, which read_numbers ignores unless a
  // wanted name matches it.
  if (colon == std::string_view::npos) return {trim_whitespace(line), {}};
  return {trim_whitespace(line.substr(0, colon)), trim_whitespace(line.substr(colon + 1))};
}

// Stores the number of each listed key found in a "name: value" file, times
// `scale`; keys not found keep their value.
void read_numbers(std::string_view text, std::initializer_list<std::pair<std::string_view, std::uint64_t*>> wanted,
                  std::uint64_t scale = 1) {
  for_each_line(text, [&](std::string_view line) {
    auto [key, value] = key_value(line);
    // Every wanted key is compared with every line, so a key that appears twice keeps the later
    // number.
    for (auto [name, target] : wanted) {
      if (key == name) *target = to_u64(value) * scale;
    }
  });
}

std::string unescape_octal(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only a backslash followed by three octal digits whose first is 0 to 3 (at most 255) is
    // decoded; anything else, including a backslash too close to the end, is copied as it is.
    // Example: "my\040disk" becomes "my disk".
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' &&
        s[i + 3] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> parse_os_release(std::string_view text) {
  std::map<std::string, std::string> out;
  for_each_line(text, [&](std::string_view line) {
    line = trim_whitespace(line);
    if (line.empty() || line.front() == '#') return;
    std::size_t eq = line.find('=');
    // A line without "=", or with nothing before it, has no key and is dropped.
    if (eq == std::string_view::npos || eq == 0) return;
    std::string key(line.substr(0, eq));
    std::string_view raw = line.substr(eq + 1);
    std::string value;
    // Quotes are stripped only when the value starts and ends with the same quote character, so 'a
    // or "a' stays as unquoted text.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
      const char quote = raw.front();
      raw = raw.substr(1, raw.size() - 2);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // Inside double quotes a backslash is dropped and the character after it is kept
        // literally, so "a\"b" gives a"b; single-quoted values keep their backslashes.
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value.push_back(raw[i]);
      }
    } else {
      value = std::string(raw);
    }
    // A key given twice keeps its last value.
    out[std::move(key)] = std::move(value);
  });
  return out;
}

std::vector<CpuTicks> parse_proc_stat(std::string_view text) {
  std::vector<CpuTicks> out;
  for_each_line(text, [&](std::string_view line) {
    auto words = split_blanks(line);
    // Requiring more than three characters skips the aggregate "cpu" line and keeps "cpu0", "cpu1"
    // and so on.
    if (words.empty() || words[0].size() <= 3 || words[0].substr(0, 3) != "cpu") return;
    CpuTicks ticks{std::string(words[0])};
    // user nice system idle iowait irq softirq steal (guest time is already
    // inside user and nice).
    for (std::size_t i = 1; i < words.size() && i <= 8; ++i) {
      std::uint64_t v = to_u64(words[i]);
      ticks.total += v;
      if (i != 4 && i != 5) ticks.busy += v;
    }
    out.push_back(std::move(ticks));
  });
  return out;
}

float cpu_usage_percent(const CpuTicks& before, const CpuTicks& after) noexcept {
  // A counter that did not grow, or went backwards, yields 0 rather than a negative figure or a
  // division by zero.
  if (after.total <= before.total || after.busy < before.busy) return 0.0f;
  const double busy = static_cast<double>(after.busy - before.busy);
  const double total = static_cast<double>(after.total - before.total);
  // Example: busy going 100 to 150 while total goes 1000 to 1200 gives 100 × 50 / 200 = 25
  // percent; the cap keeps the result at or below 100.
  return static_cast<float>(std::min(100.0, 100.0 * busy / total));
}

std::vector<CpuDescription> parse_cpuinfo(std::string_view text) {
  std::vector<CpuDescription> out;
  for_each_line(text, [&](std::string_view line) {
    auto [key, value] = key_value(line);
    // Each "processor" line opens a new record; fields that come before the first one have no
    // record to go into and are dropped.
    if (key == "processor") {
      out.emplace_back();
    } else if (out.empty()) {
      return;
    } else if (key == "model name") {
      out.back().brand = std::string(value);
    } else if (key == "vendor_id") {
      out.back().vendor_id = std::string(value);
    } else if (key == "cpu MHz") {
      // Only the digits before the decimal point are read, so "2400.998" gives 2400.
      out.back().mhz = to_u64(value.substr(0, value.find('.')));
    }
  });
  return out;
}

MemoryFigures parse_meminfo(std::string_view text) {
  MemoryFigures out;
  // The meminfo values are in kB, hence the factor: "MemTotal: 16384 kB" gives 16777216 bytes.
  read_numbers(text,
               {{"MemTotal", &out.total},
                {"MemAvailable", &out.available},
                {"SwapTotal", &out.swap_total},
                {"SwapFree", &out.swap_free}},
               1024);
  return out;
}

std::vector<InterfaceCounters> parse_net_dev(std::string_view text) {
  std::vector<InterfaceCounters> out;
  for_each_line(text, [&](std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;  // the two header lines
    auto words = split_blanks(line.substr(colon + 1));
    // After the colon come eight receive columns and then the transmit ones, so words[0] is
    // received bytes and words[8] is transmitted bytes; a shorter line is skipped.
    if (words.size() < 9) return;
    out.push_back({std::string(trim_whitespace(line.substr(0, colon))), to_u64(words[0]), to_u64(words[8])});
  });
  return out;
}

IoCounters parse_proc_io(std::string_view text) {
  IoCounters out;
  read_numbers(text, {{"read_bytes", &out.read_bytes}, {"write_bytes", &out.write_bytes}});
  return out;
}

std::optional<ProcessStat> parse_process_stat(std::string_view text) {
  const std::size_t open = text.find('(');
  // The last ")" is searched for because the command name itself may contain parentheses or
  // spaces.
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcessStat out{std::string(text.substr(open + 1, close - open - 1))};
  // After the name: field 3 (state) onwards.
  auto words = split_blanks(trim_whitespace(text.substr(close + 1)));
  // The first word after the name is field 3, so field N sits at index N − 3: start time at 19 and
  // resident pages at 21.
  constexpr std::size_t kStartTime = 22 - 3;
  constexpr std::size_t kRss = 24 - 3;
  // At least 22 words must follow the name, otherwise no record is returned.
  if (words.size() <= kRss) return std::nullopt;
  out.start_ticks = to_u64(words[kStartTime]);
  out.rss_pages = to_u64(words[kRss]);
  return out;
}

std::vector<Mount> parse_mounts(std::string_view text) {
  std::vector<Mount> out;
  std::set<std::string> seen;
  for_each_line(text, [&](std::string_view line) {
    auto words = split_blanks(line);
    // Entries such as "proc" or "tmpfs", whose device does not start with /dev/, are left out.
    if (words.size() < 2 || !words[0].starts_with("/dev/")) return;
    std::string device = unescape_octal(words[0]);
    // The check uses the decoded device name, so a device that appears again later keeps only its
    // first mount point.
    if (!seen.insert(device).second) return;
    out.push_back({std::move(device), unescape_octal(words[1])});
  });
  return out;
}

}  // namespace vumi_system
