/*
 * Builds the Python dicts handed out for events. event_to_dict turns each per-channel vector of a
 * parsed event into a list of lists through nested_list, with one converter per element type. It
 * stores them under interned keys that are made once and shared by every dict; timing and ECC data
 * become None when absent. raw_event_dict wraps the event bytes and uses the index for both
 * numbering keys.
 */
#include "vumiacq/src/python_api/event_dict.hpp"

#include <vector>

#include "vumiacq/src/python_api/arguments.hpp"

namespace vumiacq::python_api {
namespace py = pybind11;

namespace {

// Lists are filled through the C API: an event carries thousands of values
// and this is where most of the time of a parsed read goes.
template <typename T, typename Make>
PyObject* nested_list(const std::vector<std::vector<T>>& channels, Make make) {
  // Returns a new reference, or null with the error set.
  PyObject* outer = PyList_New(static_cast<Py_ssize_t>(channels.size()));
  if (outer == nullptr) return nullptr;
  for (std::size_t c = 0; c < channels.size(); ++c) {
    const auto& values = channels[c];
    PyObject* inner = PyList_New(static_cast<Py_ssize_t>(values.size()));
    if (inner == nullptr) {
      // PyList_SET_ITEM steals, so releasing outer also frees every inner list and item already
      // placed. Unfilled slots are still NULL, which list deallocation tolerates.
      Py_DECREF(outer);
      return nullptr;
    }
    // The inner list is stored before it is filled, so a failure while filling it is cleaned up by
    // the single release of outer.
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
  // One slot per possible 16-bit value, filled on demand and never freed. Each filled slot keeps
  // one reference, and every caller gets a further new reference via the Py_INCREF below.
  static PyObject** table = [] {
    auto** t = new PyObject*[65536];
    for (long v = 0; v < 65536; ++v) t[v] = nullptr;
    return t;
  }();
  PyObject*& slot = table[value];
  if (slot == nullptr) {
    slot = PyLong_FromLong(value);
    // A failed creation leaves the slot null, so a later call tries again.
    if (slot == nullptr) return nullptr;
  }
  Py_INCREF(slot);
  return slot;
}

PyObject* ecc_record(const parsing::EventEccRecord& r) {
  // Per Py_BuildValue, "K" converts unsigned long long and "H" unsigned short, giving a tuple of
  // two 64-bit and three 16-bit ints.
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
  // Allocated once and never freed, so the interned key strings outlive every dict. PyDict_SetItem
  // takes its own reference to each key.
  static const EventKeys* keys = new EventKeys();
  return *keys;
}

void set_item(PyObject* dict, PyObject* key, PyObject* value_or_null) {
  // Taking ownership first means a null value throws the pending error, and a non-null one is
  // released even if the insert fails.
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
    // release() yields a new reference to None that set_item then owns.
    set_item(dict.ptr(), keys.timing, py::none().release().ptr());
  }
  if (event.ecc_errors) {
    set_item(dict.ptr(), keys.ecc_errors, nested_list(*event.ecc_errors, ecc_record));
  } else {
    set_item(dict.ptr(), keys.ecc_errors, py::none().release().ptr());
  }
  return dict;
}

py::dict raw_event_dict(std::span<const std::uint8_t> bytes, std::uint64_t index) {
  // One int object is stored under both pkg_num and event_num.
  py::object number = steal_or_throw(PyLong_FromUnsignedLongLong(index));
  py::dict dict;
  dict["rawdata"] = py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  dict["pkg_num"] = number;
  dict["event_num"] = number;
  return dict;
}

}  // namespace vumiacq::python_api
