// The level filter built from a `_LOG_LEVEL` value: a comma-separated list of
// target=level directives. A record passes when the most specific directive
// whose target is a prefix of the record's target allows its level; records
// no directive matches are dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logging/src/log.hpp"

namespace vlog {

class LevelFilter {
 public:
  LevelFilter() = default;  // passes nothing

  // Directives that do not parse are skipped; never fails.
  static LevelFilter parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const noexcept;

  // Number of directives kept from the parsed text.
  std::size_t size() const noexcept { return directives_.size(); }

 private:
  struct Directive {
    std::string target;
    std::uint8_t max_level;  // 0 = off, else the most verbose Level passed
  };
  // Longest target first, so the first match is the most specific one.
  std::vector<Directive> directives_;
};

}  // namespace vlog
