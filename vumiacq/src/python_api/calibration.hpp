// The calibration properties of vumiacq.Acquisition (readout_metadata,
// pedestals_calibration, adc_to_mv_calibration, timing_calibration): the
// calibration file read through the store and decoded by Python's pickle
// and gzip modules under a restricted unpickler, after the pickle has been
// walked against the unpickler budget (calibration/pickle_budget.hpp).
//
// Calibration files come from any client of the server, so they are not
// unpickled blindly: only the globals that plain containers and numpy
// arrays need are resolved, and the gzip stream may not expand past the
// C++ gzip reader's own cap (calibration::GzipSource::kDefaultMaxOutput,
// 1 GiB). Needs the GIL; failures throw pybind11::error_already_set.
#pragma once

#include <pybind11/pybind11.h>

#include "vumiacq/src/acquisition/acquisition.hpp"

namespace vumiacq::python_api {

// None when the file does not exist; the store's error (OSError ...) when
// it cannot be read; whatever gzip or pickle raise for bad content;
// pickle.UnpicklingError for a pickle past the budget; ValueError
// "calibration data expands beyond 1 GiB" past the cap.
pybind11::object read_calibration(const acquisition::Acquisition& acquisition,
                                  acquisition::MiscDataKind kind);

}  // namespace vumiacq::python_api
