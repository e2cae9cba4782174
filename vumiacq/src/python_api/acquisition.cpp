#include "vumiacq/src/python_api/acquisition.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>


#include <fmt/format.h>
#include <pybind11/eval.h>

#include "vumiacq/src/acquisition/chunk_table.hpp"
#include "vumiacq/src/acquisition/cursor.hpp"
#include "vumiacq/src/calibration/byte_source.hpp"
#include "vumiacq/src/calibration/pickle_budget.hpp"
#include "vumiacq/src/parsing/metadata_params.hpp"
#include "vumiacq/src/python_api/exceptions.hpp"

namespace vumiacq::python_api {
namespace py = pybind11;

using acquisition::AcquisitionError;
using acquisition::MiscDataKind;
using acquisition::Params;

// ---------------------------------------------------------------------------
// Small C-API helpers

namespace {

[[noreturn]] void throw_python_error() { throw py::error_already_set(); }

py::object steal_or_throw(PyObject* object) {
  if (object == nullptr) throw_python_error();
  return py::reinterpret_steal<py::object>(object);
}

[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw_python_error();
}

// Rewrites a pending TypeError as "argument '<name>': <message>"; any other
// pending error is left as it is. Always throws.
[[noreturn]] void rethrow_for_argument(const char* name) {
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    std::string reason;
    if (PyObject* text = value ? PyObject_Str(value) : nullptr) {
      if (const char* utf8 = PyUnicode_AsUTF8(text)) reason = utf8;
      Py_DECREF(text);
    }
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    raise(PyExc_TypeError, fmt::format("argument '{}': {}", name, reason));
  }
  throw_python_error();
}

const char* type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// The C++ object behind an instance of a bound class. pybind11 hands out
// uninitialised storage for an instance made by __new__ without __init__;
// refuse those instead of reading garbage.
template <typename T>
T& initialised(py::handle self, const char* class_name) {
  if (!py::isinstance<T>(self)) {
    raise(PyExc_TypeError, fmt::format("descriptor requires a '{}' object but received a '{}'",
                                       class_name, type_name(self)));
  }
  auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
  auto v_h = instance->get_value_and_holder(py::detail::get_type_info(typeid(T)));
  if (!v_h.holder_constructed()) {
    raise(PyExc_TypeError, fmt::format("'{}' object is not initialised", class_name));
  }
  return *v_h.template value_ptr<T>();
}

// Host functions, looked up on first use and kept once found. A failed
// import is raised and retried at the next use.
PyObject* yaml_safe_load() {
  static PyObject* safe_load = nullptr;
  if (safe_load == nullptr) {
    py::object fn = py::module_::import("yaml").attr("safe_load");
    safe_load = fn.release().ptr();
  }
  return safe_load;
}

// Calibration files come from any client of the server, so they are not
// unpickled blindly: only the globals that plain containers and numpy
// arrays need are resolved, and the gzip stream may not expand past 1 GiB.
constexpr const char* kCalibrationDecoder = R"PY(
import gzip as _gzip
import io as _io
import pickle as _pickle

_LIMIT = 1 << 30
_PIECE = 1 << 20

_ALLOWED = frozenset()
for _mod in ("builtins", "__builtin__"):
    _ALLOWED |= {(_mod, n) for n in ("set", "frozenset", "bytearray", "complex")}
_ALLOWED |= {("collections", "OrderedDict"), ("_codecs", "encode"),
             ("numpy", "ndarray"), ("numpy", "dtype")}
for _pkg in ("numpy.core", "numpy._core"):
    _ALLOWED |= {(_pkg + ".multiarray", "_reconstruct"), (_pkg + ".multiarray", "scalar"),
                 (_pkg + ".numeric", "_frombuffer")}


class CalibrationUnpickler(_pickle.Unpickler):
    def find_class(self, module, name):
        if (module, name) in _ALLOWED:
            return super().find_class(module, name)
        raise _pickle.UnpicklingError(
            f"global '{module}.{name}' is not allowed in calibration data")


class _Bounded:
    """Reads from the gzip stream, refusing to hand out more than _LIMIT bytes."""

    def __init__(self, stream):
        self._stream = stream
        self._total = 0

    def _room(self, wanted):
        if self._total + wanted > _LIMIT:
            raise ValueError("calibration data expands beyond 1 GiB")

    def _took(self, data):
        self._total += len(data)
        self._room(0)
        return data

    def read(self, size=-1):
        if size is None or size < 0:
            return self._took(self._stream.read(_LIMIT - self._total + 1))
        self._room(size)
        return self._took(self._stream.read(size))

    def readline(self, size=-1):
        return self._took(self._stream.readline(_LIMIT - self._total + 1))

    def readinto(self, buffer):
        self._room(len(buffer))
        n = self._stream.readinto(buffer)
        self._total += n
        return n


def decode(data):
    with _gzip.GzipFile(fileobj=_io.BytesIO(data)) as stream:
        bounded = _Bounded(stream)
        value = CalibrationUnpickler(bounded).load()
        # The rest of the stream is checked like the part the pickle used.
        while bounded.read(_PIECE):
            pass
    return value
)PY";

PyObject* calibration_decoder() {
  static PyObject* decode = nullptr;
  if (decode == nullptr) {
    py::dict scope;
    scope["__builtins__"] = py::reinterpret_borrow<py::object>(PyEval_GetBuiltins());
    scope["__name__"] = py::str("vumiacq._calibration");
    py::exec(kCalibrationDecoder, scope);
    decode = py::object(scope["decode"]).release().ptr();
  }
  return decode;
}

std::shared_ptr<const Params> shared_params(Params params) {
  return std::make_shared<const Params>(std::move(params));
}

}  // namespace

// ---------------------------------------------------------------------------
// PyAcquisition

PyAcquisition::PyAcquisition(acquisition::Acquisition handle, std::shared_ptr<const Params> params,
                             py::object metadata)
    : handle_(std::move(handle)),
      params_(std::move(params)),
      parser_(parsing::parser_params(params_)),
      metadata_(std::move(metadata)) {}

PyAcquisition PyAcquisition::build(std::filesystem::path root) {
  auto handle = acquisition::Acquisition::open(std::move(root));
  if (!handle) raise_acquisition_error(handle.error());
  auto text = handle->metadata_str();
  if (!text) raise_acquisition_error(text.error());
  PyObject* safe_load = yaml_safe_load();
  py::object metadata = steal_or_throw(PyObject_CallOneArg(
      safe_load, py::str(text->data(), text->size()).ptr()));
  auto parsed = handle->metadata();
  if (!parsed) raise_metadata_error(parsed.error());
  return PyAcquisition(std::move(*handle), shared_params(std::move(parsed->params)),
                       std::move(metadata));
}

// ---------------------------------------------------------------------------
// Argument conversion

std::filesystem::path path_arg(py::handle value, const char* name) {
  py::object fspath = py::reinterpret_steal<py::object>(PyOS_FSPath(value.ptr()));
  if (!fspath) rethrow_for_argument(name);
  if (!PyUnicode_Check(fspath.ptr())) {
    raise(PyExc_TypeError, fmt::format("argument '{}': expected str or os.PathLike object "
                                       "giving str, not {}",
                                       name, type_name(fspath)));
  }
  py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(fspath.ptr()));
  if (!encoded) rethrow_for_argument(name);
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.ptr(), &data, &size) < 0) throw_python_error();
  return std::filesystem::path(std::string(data, static_cast<std::size_t>(size)));
}

std::uint64_t u64_arg(py::handle value, const char* name) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) rethrow_for_argument(name);
  unsigned long long result = PyLong_AsUnsignedLongLong(index.ptr());
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
  return result;
}

const PyAcquisition& acquisition_arg(py::handle value, const char* name) {
  if (!py::isinstance<PyAcquisition>(value)) {
    raise(PyExc_TypeError, fmt::format("argument '{}': '{}' object cannot be converted to "
                                       "'Acquisition'",
                                       name, type_name(value)));
  }
  return initialised<PyAcquisition>(value, "Acquisition");
}

py::str path_to_str(const std::filesystem::path& path) {
  const std::string& native = path.native();
  return py::reinterpret_steal<py::str>(steal_or_throw(
      PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size())))
                                            .release());
}

// ---------------------------------------------------------------------------
// Event dict

namespace {

// Lists are filled through the C API: an event carries thousands of values
// and this is where most of the time of a parsed read goes.
template <typename T, typename Make>
PyObject* nested_list(const std::vector<std::vector<T>>& channels, Make make) {
  PyObject* outer = PyList_New(static_cast<Py_ssize_t>(channels.size()));
  if (outer == nullptr) return nullptr;
  for (std::size_t c = 0; c < channels.size(); ++c) {
    const auto& values = channels[c];
    PyObject* inner = PyList_New(static_cast<Py_ssize_t>(values.size()));
    if (inner == nullptr) {
      Py_DECREF(outer);
      return nullptr;
    }
    PyList_SET_ITEM(outer, static_cast<Py_ssize_t>(c), inner);
    for (std::size_t i = 0; i < values.size(); ++i) {
      PyObject* item = make(values[i]);
      if (item == nullptr) {
        Py_DECREF(outer);
        return nullptr;
      }
      PyList_SET_ITEM(inner, static_cast<Py_ssize_t>(i), item);
    }
  }
  return outer;
}

// Python ints for 16-bit values, made once: labels and times repeat in
// every event, and most of them are beyond the interpreter's small-int cache.
PyObject* u16_int(std::uint16_t value) {
  static PyObject** table = [] {
    auto** t = new PyObject*[65536];
    for (long v = 0; v < 65536; ++v) t[v] = nullptr;
    return t;
  }();
  PyObject*& slot = table[value];
  if (slot == nullptr) {
    slot = PyLong_FromLong(value);
    if (slot == nullptr) return nullptr;
  }
  Py_INCREF(slot);
  return slot;
}

PyObject* ecc_record(const parsing::EventEccRecord& r) {
  return Py_BuildValue("(KKHHH)", static_cast<unsigned long long>(std::get<0>(r)),
                       static_cast<unsigned long long>(std::get<1>(r)), std::get<2>(r),
                       std::get<3>(r), std::get<4>(r));
}

struct EventKeys {
  PyObject* data = PyUnicode_InternFromString("data");
  PyObject* window_labels = PyUnicode_InternFromString("window_labels");
  PyObject* time = PyUnicode_InternFromString("time");
  PyObject* timing = PyUnicode_InternFromString("timing");
  PyObject* ecc_errors = PyUnicode_InternFromString("ecc_errors");
};

const EventKeys& event_keys() {
  static const EventKeys* keys = new EventKeys();
  return *keys;
}

void set_item(PyObject* dict, PyObject* key, PyObject* value_or_null) {
  py::object value = steal_or_throw(value_or_null);
  if (PyDict_SetItem(dict, key, value.ptr()) < 0) throw_python_error();
}

}  // namespace

py::dict event_to_dict(const parsing::ParsedEvent& event) {
  const EventKeys& keys = event_keys();
  py::dict dict;
  set_item(dict.ptr(), keys.data,
           nested_list(event.data, [](float v) { return PyFloat_FromDouble(v); }));
  set_item(dict.ptr(), keys.window_labels, nested_list(event.window_labels, u16_int));
  set_item(dict.ptr(), keys.time, nested_list(event.time, u16_int));
  if (event.timing) {
    set_item(dict.ptr(), keys.timing, nested_list(*event.timing, [](std::uint32_t v) {
               return PyLong_FromUnsignedLong(v);
             }));
  } else {
    set_item(dict.ptr(), keys.timing, py::none().release().ptr());
  }
  if (event.ecc_errors) {
    set_item(dict.ptr(), keys.ecc_errors, nested_list(*event.ecc_errors, ecc_record));
  } else {
    set_item(dict.ptr(), keys.ecc_errors, py::none().release().ptr());
  }
  return dict;
}

// ---------------------------------------------------------------------------
// Class Acquisition

namespace {

py::dict parse_to_dict(const PyAcquisition& acq, std::span<const std::uint8_t> bytes,
                       parsing::ParsedEvent& scratch) {
  if (auto parsed = acq.parser().parse_into(bytes, scratch); !parsed) {
    raise_parse_error(parsed.error());
  }
  return event_to_dict(scratch);
}

// Single-event reads (raw_event, parsed_event, acq[i]) and len() go through
// the store's shared chunk tables, so a loop over indices neither walks the
// chunks nor opens files for every event.
acquisition::Bytes read_event_or_raise(const PyAcquisition& acq, std::uint64_t index) {
  auto bytes = acquisition::SharedChunkTables::instance().read_event(acq.path(), index);
  if (!bytes) raise_acquisition_error(bytes.error());
  return std::move(*bytes);
}

py::dict raw_event(const PyAcquisition& self, py::handle index_arg) {
  const std::uint64_t index = u64_arg(index_arg, "index");
  acquisition::Bytes bytes = read_event_or_raise(self, index);
  py::object number = steal_or_throw(PyLong_FromUnsignedLongLong(index));
  py::dict dict;
  dict["rawdata"] = py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  dict["pkg_num"] = number;
  dict["event_num"] = number;
  return dict;
}

py::dict parsed_event(const PyAcquisition& self, py::handle index_arg) {
  const std::uint64_t index = u64_arg(index_arg, "index");
  acquisition::Bytes bytes = read_event_or_raise(self, index);
  parsing::ParsedEvent scratch;
  return parse_to_dict(self, bytes, scratch);
}

std::uint64_t total_or_raise(const PyAcquisition& self) {
  auto total = acquisition::SharedChunkTables::instance().len(self.path());
  if (!total) raise_acquisition_error(total.error());
  return *total;
}

Py_ssize_t length(const PyAcquisition& self) {
  const std::uint64_t total = total_or_raise(self);
  if (total > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
    PyErr_SetNone(PyExc_OverflowError);
    throw_python_error();
  }
  return static_cast<Py_ssize_t>(total);
}

[[noreturn]] void raise_negative_index() { raise(PyExc_IndexError, "index out of bounds"); }

py::list slice_events(const PyAcquisition& self, py::handle slice, std::uint64_t total) {
  Py_ssize_t start = 0, stop = 0, step = 0;
  if (PySlice_Unpack(slice.ptr(), &start, &stop, &step) < 0) throw_python_error();
  if (total > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
    PyErr_SetNone(PyExc_OverflowError);
    throw_python_error();
  }
  PySlice_AdjustIndices(static_cast<Py_ssize_t>(total), &start, &stop, step);
  if (start < 0 || stop < 0 || step < 0) raise_negative_index();

  // One reader for the whole slice: the chunks are walked once, not once
  // per event. It is the slice's own: building the dicts can run arbitrary
  // Python code (finalisers), which may use the shared readers meanwhile.
  acquisition::EventCursor cursor(self.handle());
  acquisition::Bytes bytes;
  parsing::ParsedEvent scratch;
  std::vector<py::dict> events;
  if (stop > start) events.reserve(static_cast<std::size_t>((stop - start - 1) / step + 1));
  for (Py_ssize_t i = start; i < stop; i += step) {
    if (auto read = cursor.read_into(static_cast<std::uint64_t>(i), bytes); !read) {
      raise_acquisition_error(read.error());
    }
    events.push_back(parse_to_dict(self, bytes, scratch));
    if (step > stop - i) break;  // i + step would pass stop (and could overflow)
  }
  py::list list(events.size());
  for (std::size_t k = 0; k < events.size(); ++k) {
    list[k] = std::move(events[k]);
  }
  return list;
}

py::object get_item(const PyAcquisition& self, py::handle key) {
  const std::uint64_t total = total_or_raise(self);
  if (PySlice_Check(key.ptr())) return slice_events(self, key, total);

  PyObject* index_object = PyNumber_Index(key.ptr());
  long long index = -1;
  bool converted = false;
  if (index_object != nullptr) {
    index = PyLong_AsLongLong(index_object);
    Py_DECREF(index_object);
    converted = !(index == -1 && PyErr_Occurred());
  }
  if (!converted) {
    PyErr_Clear();
    raise(PyExc_TypeError, "index must be an int or a slice");
  }
  if (index < 0) raise_negative_index();
  acquisition::Bytes bytes = read_event_or_raise(self, static_cast<std::uint64_t>(index));
  parsing::ParsedEvent scratch;
  return parse_to_dict(self, bytes, scratch);
}

py::object read_calibration(const PyAcquisition& self, MiscDataKind kind) {
  auto file = self.handle().read_misc_data(kind);
  if (!file) {
    if (file.error() == AcquisitionError::NoSuchMiscData) return py::none();
    raise_acquisition_error(file.error());
  }
  // Python's unpickler keeps whatever marks and memo entries a pickle asks
  // for: hold the pickle to our budget before it runs.
  calibration::GzipSource stream(file->data);
  if (auto within = calibration::pickle::check_budget(stream); !within) {
    PyErr_SetString(py::module_::import("pickle").attr("UnpicklingError").ptr(), within.error().c_str());
    throw py::error_already_set();
  }
  py::bytes data(reinterpret_cast<const char*>(file->data.data()), file->data.size());
  PyObject* decode = calibration_decoder();
  return steal_or_throw(PyObject_CallOneArg(decode, data.ptr()));
}

py::object params_of(const PyAcquisition& self) {
  const py::object& metadata = self.metadata_object();
  if (!PyDict_Check(metadata.ptr())) {
    raise(PyExc_TypeError,
          fmt::format("'{}' object cannot be converted to 'PyDict'", type_name(metadata)));
  }
  PyObject* params = PyDict_GetItemWithError(metadata.ptr(), py::str("params").ptr());
  if (params == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, py::str("params").ptr());
    throw_python_error();
  }
  return py::reinterpret_borrow<py::object>(params);
}

// ---------------------------------------------------------------------------
// Class IterEvents

struct IterEvents {
  IterEvents(py::object acq_object, const PyAcquisition& acq)
      : acq(std::move(acq_object)), cursor(acq.handle()) {}

  py::object acq;
  std::uint64_t index = 0;
  // Sequential reader and buffers reused from event to event.
  acquisition::EventCursor cursor;
  acquisition::Bytes bytes;
  parsing::ParsedEvent scratch;
};

// Any failure (past the end, unreadable chunk, bad event, a Python error
// while building the dict) ends the iteration quietly; the index stays so a
// later call can pick up events a writer adds meanwhile.
std::optional<py::object> next_event(IterEvents& it) {
  const PyAcquisition& acq = initialised<PyAcquisition>(it.acq, "Acquisition");
  if (!it.cursor.read_into(it.index, it.bytes)) return std::nullopt;
  if (!acq.parser().parse_into(it.bytes, it.scratch)) return std::nullopt;
  py::dict event;
  try {
    event = event_to_dict(it.scratch);
  } catch (py::error_already_set&) {
    return std::nullopt;
  }
  ++it.index;
  return event;
}

IterEvents iterate(const PyAcquisition& self) {
  py::object copy = py::cast(self.copy());
  const PyAcquisition& acq = initialised<PyAcquisition>(copy, "Acquisition");
  return IterEvents(copy, acq);
}


// Methods are installed as plain method descriptors rather than pybind11
// functions, so introspection (inspect.signature, bound methods) sees the
// same text signatures as for any built-in method.
template <typename F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body().release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

const PyAcquisition& self_of(PyObject* self) {
  return initialised<PyAcquisition>(self, "Acquisition");
}

PyObject* one_index_arg(PyObject* args, PyObject* kwargs, const char* format) {
  static const char* keywords[] = {"index", nullptr};
  PyObject* index = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &index)) {
    return nullptr;
  }
  return index;
}

PyObject* method_raw_event(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* index = one_index_arg(args, kwargs, "O:raw_event");
  if (index == nullptr) return nullptr;
  return guarded([&] { return raw_event(self_of(self), index); });
}

PyObject* method_parsed_event(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* index = one_index_arg(args, kwargs, "O:parsed_event");
  if (index == nullptr) return nullptr;
  return guarded([&] { return parsed_event(self_of(self), index); });
}

PyObject* method_len(PyObject* self, PyObject*) {
  return guarded([&] {
    return steal_or_throw(PyLong_FromSsize_t(length(self_of(self))));
  });
}

PyObject* method_getitem(PyObject* self, PyObject* key) {
  return guarded([&] { return get_item(self_of(self), key); });
}

PyObject* method_iter(PyObject* self, PyObject*) {
  return guarded([&] { return py::cast(iterate(self_of(self))); });
}

PyObject* iter_method_iter(PyObject* self, PyObject*) {
  Py_INCREF(self);
  return self;
}

PyObject* iter_method_next(PyObject* self, PyObject*) {
  return guarded([&]() -> py::object {
    auto result = next_event(initialised<IterEvents>(self, "IterEvents"));
    if (!result) PyErr_SetNone(PyExc_StopIteration);
    return result ? std::move(*result) : py::object();
  });
}

PyMethodDef acquisition_methods[] = {
    {"__len__", method_len, METH_NOARGS, "__len__($self, /)\n--\n\nReturn len(self)."},
    {"__getitem__", method_getitem, METH_O, "__getitem__($self, key, /)\n--\n\nReturn self[key]."},
    {"__iter__", method_iter, METH_NOARGS, "__iter__($self, /)\n--\n\nImplement iter(self)."},
    {"raw_event", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_raw_event)),
     METH_VARARGS | METH_KEYWORDS, "raw_event($self, index)\n--\n\nFetch a raw event as `bytes`."},
    {"parsed_event",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_parsed_event)),
     METH_VARARGS | METH_KEYWORDS,
     "parsed_event($self, index)\n--\n\nFetch a parsed event. Requires `vumidaq` to be installed."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef iter_events_methods[] = {
    {"__iter__", iter_method_iter, METH_NOARGS, "__iter__($self, /)\n--\n\nImplement iter(self)."},
    {"__next__", iter_method_next, METH_NOARGS, "__next__($self, /)\n--\n\nImplement next(self)."},
    {nullptr, nullptr, 0, nullptr},
};

void add_methods(py::handle cls, PyMethodDef* defs) {
  for (PyMethodDef* def = defs; def->ml_name != nullptr; ++def) {
    py::object descr = steal_or_throw(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
    if (PyObject_SetAttrString(cls.ptr(), def->ml_name, descr.ptr()) < 0) throw_python_error();
  }
}

}  // namespace

void register_acquisition(py::module_& m) {
  py::class_<PyAcquisition> cls(m, "Acquisition",
                                "Acquisition(root)\n--\n\n"
                                "Python-facing wrapper around [`Acquisition`].");
  cls.def(py::init([](py::object root) { return PyAcquisition::build(path_arg(root, "root")); }),
          py::arg("root"), "__init__(self, root)\n--\n\n");
  add_methods(cls, acquisition_methods);

  cls.def_property_readonly(
      "is_valid",
      [](py::handle h) {
        const PyAcquisition& self = self_of(h.ptr());
        return acquisition::Acquisition::is_valid(self.path()); },
      "Check if the folder is a valid acquisition.");
  cls.def_property_readonly(
      "path", [](py::handle h) {
        const PyAcquisition& self = self_of(h.ptr());
        return path_to_str(self.path()); },
      "Get the path to the acquisition directory.");
  cls.def_property_readonly(
      "name",
      [](py::handle h) {
        const PyAcquisition& self = self_of(h.ptr());
       
        auto name = self.handle().name();
        if (!name) raise(PyExc_ValueError, "Acquisition path has no name");
        return py::str(*name);
      },
      "Get the name of the acquisition.");
  cls.def_property_readonly(
      "chunk_count", [](py::handle h) {
        const PyAcquisition& self = self_of(h.ptr());
        return self.handle().chunk_count(); },
      "Get the number of chunks in the acquisition");
  cls.def_property_readonly(
      "metadata", [](py::handle h) {
        const PyAcquisition& self = self_of(h.ptr());
        return self.metadata_object(); },
      "Read the metadata from the acquisition.");
  cls.def_property_readonly(
      "params", [](py::handle h) { return params_of(self_of(h.ptr())); }, "Get acquisition params.");
  cls.def_property_readonly(
      "readout_metadata",
      [](py::handle h) {
        const PyAcquisition& self = self_of(h.ptr());
        return read_calibration(self, MiscDataKind::readout_metadata); },
      "Read the readout metadata from the acquisition.");
  cls.def_property_readonly(
      "pedestals_calibration",
      [](py::handle h) {
        const PyAcquisition& self = self_of(h.ptr());
       
        return read_calibration(self, MiscDataKind::pedestals_calibration);
      },
      "Read pedestals calibration from the acquisition.");
  cls.def_property_readonly(
      "adc_to_mv_calibration",
      [](py::handle h) {
        const PyAcquisition& self = self_of(h.ptr());
       
        return read_calibration(self, MiscDataKind::adc2mv_calibration);
      },
      "Read ADC to mV calibration from the acquisition.");
  cls.def_property_readonly(
      "timing_calibration",
      [](py::handle h) {
        const PyAcquisition& self = self_of(h.ptr());
       
        return read_calibration(self, MiscDataKind::timing_calibration);
      },
      "Read timing calibration from the acquisition.");

  // The iterator type is reached through iter() only, not as a module
  // attribute.
  py::class_<IterEvents> iter_cls(m, "IterEvents",
                                  "IterEvents(acq)\n--\n\nIterator over events in an acquisition");
  iter_cls.def(py::init([](py::object acq) {
                 const PyAcquisition& a = acquisition_arg(acq, "acq");
                 return IterEvents(acq, a);
               }),
               py::arg("acq"), "__init__(self, acq)\n--\n\n");
  add_methods(iter_cls, iter_events_methods);
  // pybind11's registry does not own the type: keep it alive for the
  // process once the module attribute is gone.
  iter_cls.inc_ref();
  if (PyObject_DelAttrString(m.ptr(), "IterEvents") < 0) throw_python_error();
}

void register_listing(py::module_& m) {
  m.def(
      "list_acquisitions",
      [](py::object root_dir) {
        const std::filesystem::path root = path_arg(root_dir, "root_dir");
        std::vector<PyAcquisition> built;
        for (const auto& handle : acquisition::list_acquisitions(root)) {
          try {
            built.push_back(PyAcquisition::build(handle.path()));
          } catch (py::error_already_set&) {
            // An entry that cannot be opened is left out of the listing.
          }
        }
        py::list list(built.size());
        for (std::size_t i = 0; i < built.size(); ++i) list[i] = py::cast(std::move(built[i]));
        return list;
      },
      py::arg("root_dir"), "list_acquisitions(root_dir)\n--\n\nList all acquisitions in a directory.");
  m.def(
      "is_acquisition",
      [](py::object path) {
        return acquisition::Acquisition::is_valid(path_arg(path, "path"));
      },
      py::arg("path"), "is_acquisition(path)\n--\n\nCheck if a folder is a valid acquisition.");
}

}  // namespace vumiacq::python_api
