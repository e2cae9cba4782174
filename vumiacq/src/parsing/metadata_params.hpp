// Parser settings taken from an acquisition's metadata `params`.
#pragma once

#include <memory>

#include "vumiacq/src/acquisition/metadata.hpp"
#include "vumiacq/src/parsing/event.hpp"

namespace vumiacq::parsing {

// The lookups keep `params` alive for as long as the result lives.
ParserParams parser_params(std::shared_ptr<const acquisition::Params> params);

}  // namespace vumiacq::parsing
