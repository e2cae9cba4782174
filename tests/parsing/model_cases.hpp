// One valid event per model name, built with the encoders, together with what
// the parser must deliver. Shared by the round-trip tests, the malformed-event
// tests (as seeds) and the benchmarks.
#pragma once

#include <string>
#include <vector>

#include "tests/parsing/encoders.hpp"

namespace vumiacq::parsing::testing {

struct ModelCase {
  std::string model;
  ParserParams params;
  Bytes bytes;
  Expected expected;
  std::size_t entries = 0;  // channel entries of the result
  bool with_timing = false;
  bool with_ecc = false;
};

// Cases for all fourteen model names, in model-table order.
std::vector<ModelCase> model_cases();

}  // namespace vumiacq::parsing::testing
