/*
 * Binds the acquisition store to Python as an Acquisition class wrapping PyAcquisition, plus a
 * hidden IterEvents iterator. PyAcquisition::build opens the directory and takes the metadata
 * twice: as text, loaded with yaml.safe_load into the object behind the metadata and params
 * properties, and as the Params that drive the event parser. Single reads and len() go through the
 * process-wide chunk tables, while slices and iteration read through their own EventCursor and
 * reuse one byte buffer and one ParsedEvent. The dunder and event methods are raw CPython method
 * descriptors whose bodies run inside guarded, which turns C++ exceptions into a set Python error.
 */
#include "vumiacq/src/python_api/acquisition.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vumiacq/src/acquisition/chunk_table.hpp"
#include "vumiacq/src/acquisition/cursor.hpp"
#include "vumiacq/src/parsing/metadata_params.hpp"
#include "vumiacq/src/python_api/arguments.hpp"
#include "vumiacq/src/python_api/calibration.hpp"
#include "vumiacq/src/python_api/event_dict.hpp"
#include "vumiacq/src/python_api/exceptions.hpp"

namespace vumiacq::python_api {
namespace py = pybind11;

using acquisition::AcquisitionError;
using acquisition::MiscDataKind;
using acquisition::Params;

namespace {

// The C++ object behind an instance of a bound class. An instance made by
// __new__ without __init__ holds no object (its holder is not constructed,
// which the holder's cast refuses): refuse those instead of reading
// garbage. The instance keeps the object alive.
template <typename T>
T& initialised(py::handle self, const char* class_name) {
  // The type check comes first, so a foreign object gets a TypeError naming both types rather than
  // the cast's own error.
  if (!py::isinstance<T>(self)) {
    raise_type_error(fmt::format("descriptor requires a '{}' object but received a '{}'",
                                 class_name, type_name(self)));
  }
  std::shared_ptr<T> held;
  try {
    held = py::cast<std::shared_ptr<T>>(self);
  } catch (const py::cast_error&) {
    raise_type_error(fmt::format("'{}' object is not initialised", class_name));
  }
  return *held;
}

// Host functions, looked up on first use and kept once found. A failed
// import is raised and retried at the next use.
PyObject* yaml_safe_load() {
  static PyObject* safe_load = nullptr;
  if (safe_load == nullptr) {
    // release() moves the reference into the static pointer, which never drops it.
    py::object fn = py::module_::import("yaml").attr("safe_load");
    safe_load = fn.release().ptr();
  }
  return safe_load;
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
  // PyObject_CallOneArg returns a new reference. The YAML load runs before the metadata is parsed
  // into Params, so unreadable YAML fails before any MetadataError can.
  py::object metadata = steal_or_throw(PyObject_CallOneArg(
      safe_load, py::str(text->data(), text->size()).ptr()));
  auto parsed = handle->metadata();
  if (!parsed) raise_metadata_error(parsed.error());
  // The constructor passes this shared Params to parser_params to build the parser.
  return PyAcquisition(std::move(*handle), shared_params(std::move(parsed->params)),
                       std::move(metadata));
}

const PyAcquisition& acquisition_arg(py::handle value, const char* name) {
  // The type is checked here first so the message names the argument. initialised then refuses an
  // Acquisition made without __init__.
  if (!py::isinstance<PyAcquisition>(value)) {
    raise_type_error(fmt::format("argument '{}': '{}' object cannot be converted to "
                                 "'Acquisition'",
                                 name, type_name(value)));
  }
  return initialised<PyAcquisition>(value, "Acquisition");
}

// ---------------------------------------------------------------------------
// Class Acquisition

namespace {

py::dict parse_to_dict(const PyAcquisition& acq, std::span<const std::uint8_t> bytes,
                       parsing::ParsedEvent& scratch) {
  // scratch is filled in place, so a caller that loops can pass the same ParsedEvent and keep its
  // buffers. The dict is built from it only after a successful parse.
  if (auto parsed = acq.parser().parse_into(bytes, scratch); !parsed) {
    raise_parse_error(parsed.error());
  }
  return event_to_dict(scratch);
}

// Single-event reads (raw_event, parsed_event, acq[i]) and len() go through
// the store's shared chunk tables, so a loop over indices neither walks the
// chunks nor opens files for every event.
acquisition::Bytes read_event_or_raise(const PyAcquisition& acq, std::uint64_t index) {
  // The shared tables are looked up by the acquisition's path, not by this wrapper.
  auto bytes = acquisition::SharedChunkTables::instance().read_event(acq.path(), index);
  if (!bytes) raise_acquisition_error(bytes.error());
  return std::move(*bytes);
}

py::dict raw_event(const PyAcquisition& self, py::handle index_arg) {
  const std::uint64_t index = u64_arg(index_arg, "index");
  acquisition::Bytes bytes = read_event_or_raise(self, index);
  return raw_event_dict(bytes, index);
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
  // Py_ssize_t is signed, so a count above PY_SSIZE_T_MAX cannot be returned from __len__ and
  // raises OverflowError instead.
  if (total > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
    PyErr_SetNone(PyExc_OverflowError);
    throw_python_error();
  }
  return static_cast<Py_ssize_t>(total);
}

[[noreturn]] void raise_negative_index() { raise(PyExc_IndexError, "index out of bounds"); }

py::list slice_events(const PyAcquisition& self, py::handle slice, std::uint64_t total) {
  Py_ssize_t start = 0, stop = 0, step = 0;
  // PySlice_Unpack already raises ValueError for a zero step. PySlice_AdjustIndices then clamps
  // start and stop to the sequence for the given step.
  if (PySlice_Unpack(slice.ptr(), &start, &stop, &step) < 0) throw_python_error();
  if (total > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
    PyErr_SetNone(PyExc_OverflowError);
    throw_python_error();
  }
  PySlice_AdjustIndices(static_cast<Py_ssize_t>(total), &start, &stop, step);
  // Only a negative step produces negatives here. With total 10, [::-1] gives start 9, stop -1 and
  // step -1, and raises IndexError instead of walking backwards.
  if (start < 0 || stop < 0 || step < 0) raise_negative_index();

  // One reader for the whole slice: the chunks are walked once, not once
  // per event. It is the slice's own: building the dicts can run arbitrary
  // Python code (finalisers), which may use the shared readers meanwhile.
  acquisition::EventCursor cursor(self.handle());
  acquisition::Bytes bytes;
  parsing::ParsedEvent scratch;
  std::vector<py::dict> events;
  // Example: [2:8:3] gives (8 - 2 - 1) / 3 + 1 = 2 slots, for events 2 and 5.
  if (stop > start) events.reserve(static_cast<std::size_t>((stop - start - 1) / step + 1));
  for (Py_ssize_t i = start; i < stop; i += step) {
    if (auto read = cursor.read_into(static_cast<std::uint64_t>(i), bytes); !read) {
      raise_acquisition_error(read.error());
    }
    events.push_back(parse_to_dict(self, bytes, scratch));
    if (step > stop - i) break;  // i + step would pass stop (and could overflow)
  }
  // The list is made only after every event was read and parsed, so a failure midway raises
  // without a partly filled list.
  py::list list(events.size());
  for (std::size_t k = 0; k < events.size(); ++k) {
    list[k] = std::move(events[k]);
  }
  return list;
}

py::object get_item(const PyAcquisition& self, py::handle key) {
  const std::uint64_t total = total_or_raise(self);
  // len is read first so a slice can be clamped to it. An integer index does not use it, and an
  // index past the end fails in the read instead.
  if (PySlice_Check(key.ptr())) return slice_events(self, key, total);

  // PyNumber_Index accepts any object with __index__. A value beyond long long sets OverflowError
  // and returns -1, and is then reported as a TypeError, like a non-integer.
  PyObject* index_object = PyNumber_Index(key.ptr());
  long long index = -1;
  bool converted = false;
  if (index_object != nullptr) {
    index = PyLong_AsLongLong(index_object);
    Py_DECREF(index_object);
    // A real -1 with no pending error counts as converted and is refused just below as negative.
    converted = !(index == -1 && PyErr_Occurred());
  }
  if (!converted) {
    PyErr_Clear();
    raise_type_error("index must be an int or a slice");
  }
  // Negative indices are not counted from the end; they raise IndexError.
  if (index < 0) raise_negative_index();
  acquisition::Bytes bytes = read_event_or_raise(self, static_cast<std::uint64_t>(index));
  parsing::ParsedEvent scratch;
  return parse_to_dict(self, bytes, scratch);
}

py::object params_of(const PyAcquisition& self) {
  const py::object& metadata = self.metadata_object();
  if (!PyDict_Check(metadata.ptr())) {
    raise_type_error(fmt::format("'{}' object cannot be converted to 'PyDict'", type_name(metadata)));
  }
  // PyDict_GetItemWithError returns a borrowed reference. It is null both when the key is absent
  // and on error; only the absent case has no pending error, and that case becomes
  // KeyError('params').
  PyObject* params = PyDict_GetItemWithError(metadata.ptr(), py::str("params").ptr());
  if (params == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, py::str("params").ptr());
    throw_python_error();
  }
  // reinterpret_borrow takes a reference of its own to the borrowed value.
  return py::reinterpret_borrow<py::object>(params);
}

// ---------------------------------------------------------------------------
// Class IterEvents

struct IterEvents {
  // acq keeps the Python Acquisition alive for as long as the cursor reads through its handle.
  IterEvents(py::object acq_object, const PyAcquisition& acq)
      : acq(std::move(acq_object)), cursor(acq.handle()) {}

  py::object acq;
  // The next event to read. It moves only after an event has been turned into a dict.
  std::uint64_t index = 0;
  // The index of the unparsable event last warned about.
  std::optional<std::uint64_t> warned;
  // Sequential reader and buffers reused from event to event.
  acquisition::EventCursor cursor;
  acquisition::Bytes bytes;
  parsing::ParsedEvent scratch;
};

// An event that cannot be parsed ends the iteration early: say so once, so
// that fewer events than len() is never silent. Iteration never raises: when
// warnings are errors (python -W error) the warning cannot be issued, and
// the iteration still just stops.
void warn_stopped(IterEvents& it, parsing::ParseErrorKind kind) {
  // Repeated next() calls that stop at the same event warn only once; stopping at another index
  // warns again.
  if (it.warned == it.index) return;
  it.warned = it.index;
  const std::string message =
      fmt::format("iteration stopped at event {}: {}", it.index, parse_error_message(kind));
  if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) PyErr_Clear();
}

// Any failure (past the end, unreadable chunk, bad event, a Python error
// while building the dict) ends the iteration; the index stays so a later
// call can pick up events a writer adds meanwhile. A chunk the process
// could not open for want of descriptors or memory is raised instead: the
// events are there, and a loop must not end short of them silently.
std::optional<py::object> next_event(IterEvents& it) {
  const PyAcquisition& acq = initialised<PyAcquisition>(it.acq, "Acquisition");
  if (auto read = it.cursor.read_into(it.index, it.bytes); !read) {
    // Only AccessError is raised; any other read error ends the iteration quietly.
    if (read.error() == AcquisitionError::AccessError) raise_acquisition_error(read.error());
    return std::nullopt;
  }
  if (auto parsed = acq.parser().parse_into(it.bytes, it.scratch); !parsed) {
    warn_stopped(it, parsed.error());
    return std::nullopt;
  }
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
  // iter() runs over the object cast from self.copy(), not over self. initialised then yields the
  // C++ object inside that new instance for the cursor.
  py::object copy = py::cast(self.copy());
  const PyAcquisition& acq = initialised<PyAcquisition>(copy, "Acquisition");
  return IterEvents(copy, acq);
}


// Methods are installed as plain method descriptors rather than pybind11
// functions, so introspection (inspect.signature, bound methods) sees the
// same text signatures as for any built-in method.
template <typename F>
PyObject* guarded(F&& body) noexcept {
  // release() passes the new reference to the caller. A stored Python error is restored, and
  // pybind11's builtin exceptions set their own type. bad_alloc becomes MemoryError, and any other
  // std::exception becomes a RuntimeError with its message. Each handler leaves an error set and
  // returns nullptr, as the C API expects.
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
  // The format 'O:name' takes exactly one object and names the method in argument errors. The
  // index is borrowed from args or kwargs and needs no decref. On a mismatch the error is already
  // set and nullptr goes straight back to Python.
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
  // An iterator's __iter__ returns the iterator itself, with a new reference that the caller owns.
  Py_INCREF(self);
  return self;
}

PyObject* iter_method_next(PyObject* self, PyObject*) {
  return guarded([&]() -> py::object {
    auto result = next_event(initialised<IterEvents>(self, "IterEvents"));
    // An empty py::object releases to nullptr, so guarded returns null with StopIteration set,
    // which ends a for loop.
    if (!result) PyErr_SetNone(PyExc_StopIteration);
    return result ? std::move(*result) : py::object();
  });
}

// CPython takes the first docstring line, up to the '--' and the blank line, as the
// __text_signature__. The keyword methods take three arguments, so they are cast through void
// (*)() to the PyCFunction type that METH_VARARGS | METH_KEYWORDS expects.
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

// PyDescr_NewMethod keeps a pointer to the PyMethodDef, so the tables above must live as long as
// the class. Each descriptor replaces any attribute of the same name, and the loop stops at the
// null-named sentinel.
void add_methods(py::handle cls, PyMethodDef* defs) {
  for (PyMethodDef* def = defs; def->ml_name != nullptr; ++def) {
    py::object descr = steal_or_throw(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
    if (PyObject_SetAttrString(cls.ptr(), def->ml_name, descr.ptr()) < 0) throw_python_error();
  }
}

}  // namespace

void register_acquisition(py::module_& m) {
  py::class_<PyAcquisition, std::shared_ptr<PyAcquisition>> cls(m, "Acquisition",
                                "Acquisition(root)\n--\n\n"
                                "Python-facing wrapper around [`Acquisition`].");
  // The factory returns a PyAcquisition by value, which pybind11 moves into the shared_ptr holder.
  // Any error from build propagates out of __init__.
  cls.def(py::init([](py::object root) { return PyAcquisition::build(path_arg(root, "root")); }),
          py::arg("root"),
          "__init__(self, root)\n--\n\n"
          "Open the acquisition in the directory `root` (a str or path-like) and read its\n"
          "metadata.yml. Events and calibration files are read at each use.\n\n"
          "# Errors\n"
          "* `FileNotFoundError` - \"Invalid path\" if `root` is not a directory holding\n"
          "  metadata.yml.\n"
          "* `OSError` - \"Could not read acquisition: ...\" if metadata.yml cannot be read.\n"
          "* `MetadataError` - \"Could not process metadata: ...\" if it lacks the params\n"
          "  (`model`, `channels`, `windows`, `samples`); text that is not YAML raises\n"
          "  the YAML library's error.\n");
  add_methods(cls, acquisition_methods);

  // Every property goes through self_of, so an instance made without __init__ raises TypeError
  // instead of reading an empty holder.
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
        return read_calibration(self.handle(), MiscDataKind::readout_metadata); },
      "Read the readout metadata from the acquisition.");
  cls.def_property_readonly(
      "pedestals_calibration",
      [](py::handle h) {
        const PyAcquisition& self = self_of(h.ptr());
       
        return read_calibration(self.handle(), MiscDataKind::pedestals_calibration);
      },
      "Read pedestals calibration from the acquisition.");
  cls.def_property_readonly(
      "adc_to_mv_calibration",
      [](py::handle h) {
        const PyAcquisition& self = self_of(h.ptr());
       
        return read_calibration(self.handle(), MiscDataKind::adc2mv_calibration);
      },
      "Read ADC to mV calibration from the acquisition.");
  cls.def_property_readonly(
      "timing_calibration",
      [](py::handle h) {
        const PyAcquisition& self = self_of(h.ptr());
       
        return read_calibration(self.handle(), MiscDataKind::timing_calibration);
      },
      "Read timing calibration from the acquisition.");

  // The iterator type is reached through iter() only, not as a module
  // attribute.
  py::class_<IterEvents, std::shared_ptr<IterEvents>> iter_cls(m, "IterEvents",
                                  "IterEvents(acq)\n--\n\nIterator over events in an acquisition");
  // Built directly, the iterator runs over acq itself rather than over the copy that iter(acq)
  // makes, starting at event 0.
  iter_cls.def(py::init([](py::object acq) {
                 const PyAcquisition& a = acquisition_arg(acq, "acq");
                 return IterEvents(acq, a);
               }),
               py::arg("acq"),
               "__init__(self, acq)\n--\n\n"
               "Iterate over the parsed events of the `Acquisition` `acq` from the first on;\n"
               "the iteration ends at the first event that cannot be read or parsed (one that\n"
               "cannot be parsed also issues a RuntimeWarning).\n");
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
        // A failure to list the directory itself raises; only failures of single entries are
        // skipped below.
        auto listed = acquisition::list_acquisitions(root);
        if (!listed) raise_acquisition_error(listed.error());
        std::vector<PyAcquisition> built;
        for (const auto& handle : *listed) {
          try {
            // Only a py::error_already_set from build is caught, so any other exception still ends
            // the whole listing.
            built.push_back(PyAcquisition::build(handle.path()));
          } catch (py::error_already_set&) {
            // An entry that cannot be opened is left out of the listing.
          }
        }
        py::list list(built.size());
        // Each PyAcquisition is moved into its own Python object, in the order list_acquisitions
        // returned them.
        for (std::size_t i = 0; i < built.size(); ++i) list[i] = py::cast(std::move(built[i]));
        return list;
      },
      py::arg("root_dir"), "list_acquisitions(root_dir)\n--\n\nList all acquisitions in a directory.");
  m.def(
      "is_acquisition",
      [](py::object path) {
        // Unlike the is_valid property, this needs only a path and opens no Acquisition.
        return acquisition::Acquisition::is_valid(path_arg(path, "path"));
      },
      py::arg("path"), "is_acquisition(path)\n--\n\nCheck if a folder is a valid acquisition.");
}

}  // namespace vumiacq::python_api
