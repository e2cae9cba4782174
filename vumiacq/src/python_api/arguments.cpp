/*
 * Converts Python arguments to C++ values and turns Python errors into
 * pybind11::error_already_set. Each raising helper sets the Python error indicator first and then
 * throws, so the exception carries that pending error. When a CPython conversion call fails,
 * rethrow_for_argument runs before the throw and renames a TypeError after the argument. path_arg
 * and u64_arg first go through a protocol (os.fspath, __index__) and then read the value;
 * path_to_str reverses path_arg's encoding.
 */
#include "vumiacq/src/python_api/arguments.hpp"

#include <fmt/format.h>

namespace vumiacq::python_api {
namespace py = pybind11;

namespace {

// Rewrites a pending TypeError as "argument '<name>': <message>"; any other
// pending error is left as it is. Always throws.
[[noreturn]] void rethrow_for_argument(const char* name) {
  // Only a TypeError is rewritten; an OverflowError or any other pending error goes to
  // throw_python_error as it is.
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    // PyErr_Fetch took the three references and cleared the indicator. Normalizing turns the value
    // into an exception instance, so str() gives its message rather than its raw args.
    PyErr_NormalizeException(&type, &value, &trace);
    std::string reason;
    if (PyObject* text = value ? PyObject_Str(value) : nullptr) {
      if (const char* utf8 = PyUnicode_AsUTF8(text)) reason = utf8;
      Py_DECREF(text);
    }
    // Drops any error that str() or the UTF-8 conversion raised, so the new TypeError replaces it;
    // reason then stays empty.
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    raise_type_error(fmt::format("argument '{}': {}", name, reason));
  }
  throw_python_error();
}

}  // namespace

void throw_python_error() { throw py::error_already_set(); }

py::object steal_or_throw(PyObject* object) {
  if (object == nullptr) throw_python_error();
  return py::reinterpret_steal<py::object>(object);
}

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw_python_error();
}

void raise_type_error(const std::string& message) { raise(PyExc_TypeError, message); }

const char* type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

std::filesystem::path path_arg(py::handle value, const char* name) {
  // PyOS_FSPath also accepts bytes and bytes-giving PathLikes, so the str check below is what
  // rejects them.
  py::object fspath = py::reinterpret_steal<py::object>(PyOS_FSPath(value.ptr()));
  if (!fspath) rethrow_for_argument(name);
  if (!PyUnicode_Check(fspath.ptr())) {
    raise_type_error(fmt::format("argument '{}': expected str or os.PathLike object "
                                 "giving str, not {}",
                                 name, type_name(fspath)));
  }
  // Encodes with the file-system encoding and surrogateescape, so undecodable bytes round-trip
  // through path_to_str.
  py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(fspath.ptr()));
  if (!encoded) rethrow_for_argument(name);
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.ptr(), &data, &size) < 0) throw_python_error();
  // The explicit size keeps an embedded NUL in the path instead of cutting it short.
  return std::filesystem::path(std::string(data, static_cast<std::size_t>(size)));
}

std::uint64_t u64_arg(py::handle value, const char* name) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) rethrow_for_argument(name);
  unsigned long long result = PyLong_AsUnsignedLongLong(index.ptr());
  // On error the result is (unsigned long long)-1, but 2^64-1 is also a valid value, so
  // PyErr_Occurred tells them apart. A negative int leaves an OverflowError that is not renamed.
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
  return result;
}

py::str path_to_str(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // release() hands the new reference from steal_or_throw to reinterpret_steal, so the count is
  // neither raised nor dropped twice.
  return py::reinterpret_steal<py::str>(steal_or_throw(
      PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size())))
                                            .release());
}

}  // namespace vumiacq::python_api
