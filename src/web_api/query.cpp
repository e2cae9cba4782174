/*
 * Decodes form-urlencoded query text into pairs and checks them against a list of expected keys,
 * giving one typed value per key. parse_form_urlencoded splits and decodes; read_query_keys
 * matches names, refuses duplicates and Nested keys, bounds integers through parse_unsigned, and
 * checks required keys last.
 */
#include "src/web_api/query.hpp"

#include <limits>

#include <fmt/format.h>

#include "text/debug_quote.hpp"
#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace zederid_or::web_api {
namespace {

using vumi::text::hex_digit_value;

std::string decode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
      // The bound i + 2 < size ensures both digits exist, so a '%' in the last two places is
      // copied literally; e.g. "%2F" gives 2 * 16 + 15 = 47, the byte '/'.
      out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      // A '%' without two hex digits stays as it is.
      out.push_back(c);
    }
  }
  // Percent escapes can yield byte sequences that are not UTF-8, so the text is repaired only
  // after all bytes are joined.
  return vumi::text::make_valid_utf8(std::move(out));
}

// Text form of a string as a JSON-like quoted literal with backslash escapes.
std::string quoted(std::string_view text) { return vumi::text::debug_quote(text); }

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // The <= lets an empty query, or one ending in '&', run a last empty piece, which is skipped;
  // "a&&b=1" gives ("a", "") and ("b", "1").
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(decode_component(piece), std::string());
      } else {
        // Only the first '=' splits, so "a=b=c" gives the key "a" and the value "b=c".
        pairs.emplace_back(decode_component(piece.substr(0, eq)), decode_component(piece.substr(eq + 1)));
      }
    }
    // Stops before start would pass the end of the text.
    if (end == query.size()) break;
    start = end + 1;
  }
  return pairs;
}

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying so value never wraps: with max 255, value 25 accepts digit 5 (250
    // / 10 = 25, not exceeded) but refuses 6 (249 / 10 = 24).
    if (value > (max - digit) / 10) {
      return std::unexpected(std::string("number too large to fit in target type"));
    }
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::vector<std::optional<QueryValue>>, std::string> read_query_keys(
    std::string_view query, std::span<const QueryKey> keys) {
  std::vector<std::optional<QueryValue>> values(keys.size());
  for (auto& [name, value] : parse_form_urlencoded(query)) {
    // Linear search; the first key of that name wins.
    std::size_t index = 0;
    while (index < keys.size() && keys[index].name != name) ++index;
    if (index == keys.size()) continue;
    const QueryKey& key = keys[index];
    // Fails on the second occurrence even if both values would be valid.
    if (values[index]) return std::unexpected(fmt::format("duplicate field `{}`", key.name));
    std::uint64_t max = 0;
    switch (key.type) {
      case QueryType::Text:
        values[index] = std::move(value);
        continue;
      case QueryType::Nested:
        return std::unexpected(
            fmt::format("invalid type: string {}, expected {}", quoted(value), key.expecting));
      case QueryType::U8:
        max = std::numeric_limits<std::uint8_t>::max();
        break;
      case QueryType::U32:
        max = std::numeric_limits<std::uint32_t>::max();
        break;
      case QueryType::U64:
        max = std::numeric_limits<std::uint64_t>::max();
        break;
    }
    auto number = parse_unsigned(value, max);
    // The parse error text names no key.
    if (!number) return std::unexpected(std::move(number).error());
    values[index] = *number;
  }
  // Runs after all pairs, so a duplicate or bad value fails before a missing field, and the first
  // missing key in `keys` order is the one reported.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].required && !values[i]) {
      return std::unexpected(fmt::format("missing field `{}`", keys[i].name));
    }
  }
  return values;
}

}  // namespace zederid_or::web_api
