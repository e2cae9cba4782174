// The packager settings: which board is attached and the two stop words that
// end its event and answer packages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zederid_or::workers::packager {

using Bytes = std::vector<std::uint8_t>;

struct PackagerConfig {
  std::string model;
  Bytes event_stop_word;
  Bytes answer_stop_word;

  friend bool operator==(const PackagerConfig&, const PackagerConfig&) = default;
};

// `PackagerConfig { model: "x", event_stop_word: [1, 2], answer_stop_word: [] }`
std::string debug_text(const PackagerConfig& config);

// True for the board models whose event packages are grouped into whole
// events by key (exact, case-sensitive match). The parsers' model table
// (parser_for_model in vumiacq/src/parsing/event.hpp) is the other list of
// board models; the two are kept apart on purpose (they differ), but a model
// added to one is looked for in the other.
bool is_vindel_model(const std::string& model);

}  // namespace zederid_or::workers::packager
