// Raising Python errors and converting the arguments of the vumiacq
// module's functions. Everything here needs the GIL; a failure sets the
// Python error and throws pybind11::error_already_set.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <pybind11/pybind11.h>

namespace vumiacq::python_api {

// Throws for the Python error already set.
[[noreturn]] void throw_python_error();
// Owns `object`, a new reference; throws for the pending error when null.
pybind11::object steal_or_throw(PyObject* object);
// Sets `type` with `message` and throws.
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] void raise_type_error(const std::string& message);

// The name of the value's type, as Python's own messages give it.
const char* type_name(pybind11::handle value);

// A wrong type raises TypeError "argument '<name>': <reason>"; other errors
// of the conversion (e.g. OverflowError for a negative unsigned value) pass
// through unchanged.

// str or os.PathLike giving str (file-system encoding, surrogateescape).
// A NUL in it stays: each function refuses such a path the way it refuses
// one that does not exist.
std::filesystem::path path_arg(pybind11::handle value, const char* name);
// Python int or any object with __index__, 0 ..= 2^64-1.
std::uint64_t u64_arg(pybind11::handle value, const char* name);

// The path as a Python str (file-system decoding).
pybind11::str path_to_str(const std::filesystem::path& path);

}  // namespace vumiacq::python_api
