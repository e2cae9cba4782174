#include "text/debug_quote.hpp"

namespace vumi::text {

std::string debug_quote(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: {
        // Casting to unsigned makes bytes of 0x80 and above compare above 0x7f, so they are copied
        // unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
          out += "\\u{";
          if (u >= 0x10) out += kDigits[u >> 4];
          out += kDigits[u & 0xF];
          out += '}';
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
  return out;
}

}  // namespace vumi::text
