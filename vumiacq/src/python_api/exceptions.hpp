// The vumiacq module's exception classes and the translation of library
// failures into Python exceptions.
//
// The four classes derive directly from Exception, report the module name
// "acquisition" (e.g. acquisition.ParsingError) and are not attributes of
// the vumiacq module. Each is created on first use and kept for the life of
// the process, so the same class object is raised every time.
//
// Every raise_* function sets the Python error (one argument: the message)
// and throws pybind11::error_already_set; the GIL must be held.
#pragma once

#include <string>
#include <string_view>

#include <Python.h>

#include "vumiacq/src/acquisition/error.hpp"
#include "vumiacq/src/parsing/event.hpp"

namespace vumiacq::python_api {

// Borrowed references to the classes (created on first call).
PyObject* full_chunk_error_class();
PyObject* metadata_error_class();
PyObject* parsing_error_class();
PyObject* export_error_class();

// Store errors: FileNotFoundError "Invalid path", IndexError "Index out of
// bounds", OSError "Could not read acquisition: <detail>", ... (one row per
// kind, see exceptions.cpp).
[[noreturn]] void raise_acquisition_error(const acquisition::AcquisitionError& error);
// MetadataError "Could not process metadata: <message>".
[[noreturn]] void raise_metadata_error(const acquisition::MetadataFormatError& error);
// ParsingError "Failed to parse event: <kind text>".
[[noreturn]] void raise_parse_error(parsing::ParseErrorKind kind);
// The message of that ParsingError.
std::string parse_error_message(parsing::ParseErrorKind kind);
// ExportError "Could not export: <kind text>".
[[noreturn]] void raise_export_error(std::string_view kind_text);

// Sets (without throwing) the Python error for a store error; for callers
// that report failure through the C API.
void set_acquisition_error(const acquisition::AcquisitionError& error);
void set_parse_error(parsing::ParseErrorKind kind);

}  // namespace vumiacq::python_api
