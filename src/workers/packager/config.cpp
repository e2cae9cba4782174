/*
 * Renders the packager settings as one line of debug text and picks out the board models that get
 * the Vindel packager, by a fixed list of names.
 */
#include "src/workers/packager/config.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "text/byte_list.hpp"
#include "text/debug_quote.hpp"

namespace zederid_or::workers::packager {

std::string debug_text(const PackagerConfig& config) {
  // The stop words are printed as decimal byte lists, and the model as quoted text.
  return fmt::format("PackagerConfig {{ model: {}, event_stop_word: {}, answer_stop_word: {} }}",
                     vumi::text::debug_quote(config.model), vumi::text::decimal_byte_list(config.event_stop_word),
                     vumi::text::decimal_byte_list(config.answer_stop_word));
}

bool is_vindel_model(const std::string& model) {
  static constexpr std::array<std::string_view, 6> kModels = {
      "torvex", "vindelv1_eval", "vindelv2_eval", "vindelv1_evalr2", "vindelv2_evalr2", "vindelv2_evalr3"};
  // A linear scan of six names; any model not listed goes to the default packager.
  for (auto m : kModels) {
    if (model == m) return true;
  }
  return false;
}

}  // namespace zederid_or::workers::packager
