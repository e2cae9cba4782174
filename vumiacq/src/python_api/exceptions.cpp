/*
 * Maps store, metadata, parse and export errors to Python exceptions. Four custom classes derived
 * from Exception are created on first use and kept in function-local statics. The set_* functions
 * put the mapped exception into the Python error indicator; each raise_* function does the same
 * and then throws pybind11::error_already_set, so pybind11 hands the pending error back to Python.
 * Messages go through set_message, which decodes them as UTF-8.
 */
#include "vumiacq/src/python_api/exceptions.hpp"

#include <string>

#include <pybind11/pybind11.h>

namespace vumiacq::python_api {
namespace {

namespace py = pybind11;
using acquisition::AcquisitionError;

// Creates the class on first use; a failed creation is retried next time.
PyObject* lazy_class(PyObject*& slot, const char* qualified_name) {
  if (slot == nullptr) {
    // The dotted name gives the class module "acquisition" and its class name. The static slot
    // keeps the new reference for the life of the process.
    slot = PyErr_NewException(qualified_name, PyExc_Exception, nullptr);
    if (slot == nullptr) throw py::error_already_set();
  }
  return slot;
}

void set_message(PyObject* type, std::string_view message) {
  // "replace" turns invalid UTF-8, such as undecodable bytes in a detail, into U+FFFD instead of
  // failing.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                        "replace");
  if (text == nullptr) return;  // the decoding error stays set
  // PyErr_SetObject takes its own reference to text, so the local one is released here.
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

}  // namespace

PyObject* full_chunk_error_class() {
  static PyObject* cls = nullptr;
  return lazy_class(cls, "acquisition.FullChunkError");
}

PyObject* metadata_error_class() {
  static PyObject* cls = nullptr;
  return lazy_class(cls, "acquisition.MetadataError");
}

PyObject* parsing_error_class() {
  static PyObject* cls = nullptr;
  return lazy_class(cls, "acquisition.ParsingError");
}

PyObject* export_error_class() {
  static PyObject* cls = nullptr;
  return lazy_class(cls, "acquisition.ExportError");
}

void set_acquisition_error(const AcquisitionError& error) {
  // Each listed kind returns after setting its error. Unknown, and any value outside the listed
  // kinds, falls through to the generic OSError below.
  switch (error.kind()) {
    case AcquisitionError::InvalidPath:
      return set_message(PyExc_FileNotFoundError, "Invalid path");
    case AcquisitionError::AlreadyExists:
      return set_message(PyExc_FileExistsError, "Acquisition already exists");
    case AcquisitionError::CreationError:
      return set_message(PyExc_OSError, "Could not create acquisition");
    case AcquisitionError::AccessError:
      // AccessError is the only kind whose message carries the store's detail text.
      return set_message(PyExc_OSError, "Could not read acquisition: " + error.detail());
    case AcquisitionError::IndexOutOfBounds:
      return set_message(PyExc_IndexError, "Index out of bounds");
    case AcquisitionError::FullChunk:
      // If the class cannot be created, full_chunk_error_class throws with the creation error
      // pending, and no message is set.
      return set_message(full_chunk_error_class(), "Chunk capacity exceeded");
    case AcquisitionError::WriteError:
      return set_message(PyExc_OSError, "Failed to write data");
    case AcquisitionError::MetadataMissing:
      return set_message(metadata_error_class(), "Acquisition is missing metadata");
    case AcquisitionError::MetadataAlreadyWritten:
      return set_message(metadata_error_class(), "Cannot write metadata twice");
    case AcquisitionError::InvalidMetadata:
      return set_message(PyExc_ValueError, "Invalid metadata");
    case AcquisitionError::NoSuchMiscData:
      return set_message(PyExc_ValueError, "No such misc data");
    case AcquisitionError::Unknown:
      break;
  }
  set_message(PyExc_OSError, "Unknown error");
}

std::string parse_error_message(parsing::ParseErrorKind kind) {
  // The kind's text follows a fixed prefix; ParsingError gets the same string through
  // set_parse_error.
  return std::string("Failed to parse event: ") + std::string(parsing::error_text(kind));
}

void set_parse_error(parsing::ParseErrorKind kind) {
  set_message(parsing_error_class(), parse_error_message(kind));
}

void raise_acquisition_error(const AcquisitionError& error) {
  set_acquisition_error(error);
  // If set_message could not decode the message, this throws with that decoding error pending
  // instead of the mapped exception.
  throw py::error_already_set();
}

void raise_metadata_error(const acquisition::MetadataFormatError& error) {
  set_message(metadata_error_class(),
              std::string("Could not process metadata: ") + std::string(error.display_text()));
  throw py::error_already_set();
}

void raise_parse_error(parsing::ParseErrorKind kind) {
  set_parse_error(kind);
  throw py::error_already_set();
}

void raise_export_error(std::string_view kind_text) {
  // The caller gives the kind as text, and the text is appended after "Could not export: ".
  set_message(export_error_class(), std::string("Could not export: ") + std::string(kind_text));
  throw py::error_already_set();
}

}  // namespace vumiacq::python_api
