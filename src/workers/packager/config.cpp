#include "src/workers/packager/config.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "vumiacq/src/acquisition/error.hpp"

namespace zederid_or::workers::packager {

std::string debug_bytes(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve(2 + size * 5);
  out.push_back('[');
  for (std::size_t i = 0; i < size; ++i) {
    if (i != 0) out.append(", ");
    fmt::format_to(std::back_inserter(out), "{}", data[i]);
  }
  out.push_back(']');
  return out;
}

std::string debug_string(const PackagerConfig& config) {
  return fmt::format("PackagerConfig {{ model: {}, event_stop_word: {}, answer_stop_word: {} }}",
                     vumiacq::acquisition::debug_quote(config.model), debug_bytes(config.event_stop_word),
                     debug_bytes(config.answer_stop_word));
}

bool is_vindel_model(const std::string& model) {
  static constexpr std::array<std::string_view, 6> kModels = {
      "torvex", "vindelv1_eval", "vindelv2_eval", "vindelv1_evalr2", "vindelv2_evalr2", "vindelv2_evalr3"};
  for (auto m : kModels) {
    if (model == m) return true;
  }
  return false;
}

}  // namespace zederid_or::workers::packager
