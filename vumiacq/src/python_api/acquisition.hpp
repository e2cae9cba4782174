// The Python class Acquisition of the vumiacq module, its iterator class
// IterEvents, and the functions list_acquisitions / is_acquisition.
//
// An Acquisition object is fixed at construction: the store handle (the
// path as given), a copy of the params the store parsed (with the event
// parser bound to them) and the object yaml.safe_load made of metadata.yml.
// Everything else (events, length, chunks, calibration files) is read from
// disk at every use; single events and the length through the store's
// shared chunk tables (chunk_table.hpp), which say what they see of an
// acquisition that changes meanwhile. All functions here need the GIL;
// failures are raised as Python exceptions (pybind11::error_already_set).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include <pybind11/pybind11.h>

#include "vumiacq/src/acquisition/acquisition.hpp"
#include "vumiacq/src/acquisition/metadata.hpp"
#include "vumiacq/src/parsing/event.hpp"

namespace vumiacq::python_api {

class PyAcquisition {
 public:
  // Opens `root`, reads metadata.yml as text, runs yaml.safe_load on it and
  // parses it with the store. Raises FileNotFoundError "Invalid path",
  // OSError "Could not read acquisition: ...", whatever yaml raises, or
  // MetadataError "Could not process metadata: ...".
  static PyAcquisition build(std::filesystem::path root);

  // Same path and params, second reference to the same metadata object.
  PyAcquisition copy() const { return *this; }

  const acquisition::Acquisition& handle() const noexcept { return handle_; }
  const std::filesystem::path& path() const noexcept { return handle_.path(); }
  const acquisition::Params& params() const noexcept { return *params_; }
  const parsing::EventParser& parser() const noexcept { return parser_; }
  const pybind11::object& metadata_object() const noexcept { return metadata_; }

 private:
  PyAcquisition(acquisition::Acquisition handle, std::shared_ptr<const acquisition::Params> params,
                pybind11::object metadata);

  acquisition::Acquisition handle_;
  std::shared_ptr<const acquisition::Params> params_;
  parsing::EventParser parser_;
  pybind11::object metadata_;
};

// An instance of Acquisition (subclasses included); TypeError "argument
// '<name>': ..." for anything else, TypeError "'Acquisition' object is not
// initialised" for one made without __init__.
const PyAcquisition& acquisition_arg(pybind11::handle value, const char* name);

// Adds the class Acquisition to `m` (IterEvents is registered but not left
// as a module attribute).
void register_acquisition(pybind11::module_& m);
// Adds list_acquisitions and is_acquisition to `m`.
void register_listing(pybind11::module_& m);

}  // namespace vumiacq::python_api
