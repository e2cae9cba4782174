/*
 * Parses a comma-separated list of target=level directives into a list ordered longest target
 * first. It then answers whether a level passes for a target by the first directive whose target
 * begins it.
 */
#include "logging/src/filter.hpp"

#include <algorithm>
#include <optional>

#include "text/ascii.hpp"

namespace vlog {
namespace {

using vumi::text::iequals;
using vumi::text::trim_blanks;

// Names map to their index, case-insensitively, so "warn" gives 2, and a single digit 0 to 5 gives
// itself; anything else is rejected.
std::optional<std::uint8_t> parse_level(std::string_view text) {
  static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (std::uint8_t i = 0; i < std::size(names); ++i) {
    if (iequals(text, names[i])) return i;
  }
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return std::uint8_t(text[0] - '0');
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == ':' || c == '-' || c == '.';
  });
}

}  // namespace

LevelFilter LevelFilter::parse(std::string_view text) {
  LevelFilter filter;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = trim_blanks(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);

    auto eq = item.find('=');
    // Items with no '=', an invalid target or an unknown level are skipped silently.
    if (eq == std::string_view::npos) continue;
    auto target = trim_blanks(item.substr(0, eq));
    auto level = parse_level(trim_blanks(item.substr(eq + 1)));
    if (!valid_target(target) || !level) continue;

    // A later directive for the same target replaces the earlier one.
    auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                             [&](const Directive& d) { return d.target == target; });
    if (same != filter.directives_.end()) {
      same->max_level = *level;
    } else {
      filter.directives_.push_back({std::string(target), *level});
    }
  }
  // Stable, so equal-length targets keep their parse order. For "app=info,app::net=debug" the list
  // becomes app::net (4), then app (3).
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

bool LevelFilter::enabled(Level level, std::string_view target) const noexcept {
  for (const auto& d : directives_) {
    // A plain string prefix test: target "app::net::udp" stops at app::net and passes up to level
    // 4; no match returns false.
    if (target.starts_with(d.target)) return static_cast<std::uint8_t>(level) <= d.max_level;
  }
  return false;
}

}  // namespace vlog
