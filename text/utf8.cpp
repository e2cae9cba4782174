/*
 * Checks, repairs and encodes UTF-8. sequence_length measures one well-formed sequence, or returns
 * 0 when there is none; is_valid_utf8 walks the text with it, and make_valid_utf8 uses it to keep
 * good sequences and replace bad bytes. append_utf8 encodes a code point with no range check.
 */
#include "text/utf8.hpp"

namespace vumi::text {
namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0 when there is none.
std::size_t sequence_length(std::string_view s, std::size_t i) noexcept {
  // Bytes are read as unsigned so the range comparisons below work even where char is signed.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  // Bounds of the second byte: they exclude overlong forms, surrogates and
  // values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes 0xC0 and 0xC1 can only start overlong two-byte forms, so they fall through to the 0
  // case, as do continuation bytes 0x80..0xBF and 0xF5 and above.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // After 0xE0, a second byte below 0xA0 would be an overlong form; after 0xED, one above 0x9F
    // would encode a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    // After 0xF0, a second byte below 0x90 would be an overlong form; after 0xF4, one above 0x8F
    // would pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed.
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string make_valid_utf8(std::string text) {
  // Valid input is returned as the moved-in string, without a copy.
  if (is_valid_utf8(text)) return text;
  std::string out;
  // The extra 8 bytes leave room for a few three-byte replacements that each take one input byte's
  // place.
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = sequence_length(text, i);
    // Only the current byte is replaced, and scanning resumes at the next one. A truncated E2 82
    // at the end of the text therefore becomes two U+FFFD characters.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, len);
      i += len;
    }
  }
  return out;
}

// The encoding length is chosen by threshold. For example, U+20AC has cp >> 12 = 2, giving E2; (cp
// >> 6) & 0x3F = 0x02, giving 82; and cp & 0x3F = 0x2C, giving AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace vumi::text
