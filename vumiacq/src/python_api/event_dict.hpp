// The Python dicts the vumiacq module gives for events. Need the GIL;
// failures throw pybind11::error_already_set.
#pragma once

#include <cstdint>
#include <span>

#include <pybind11/pybind11.h>

#include "vumiacq/src/parsing/event.hpp"

namespace vumiacq::python_api {

// A parsed event: keys data, window_labels, time, timing, ecc_errors.
pybind11::dict event_to_dict(const parsing::ParsedEvent& event);

// A raw event: {"rawdata": bytes, "pkg_num": index, "event_num": index}.
pybind11::dict raw_event_dict(std::span<const std::uint8_t> bytes, std::uint64_t index);

}  // namespace vumiacq::python_api
