// The vumiacq extension module.
//
// Initialised in multi-phase form: PyInit_vumiacq only hands over the module
// definition and the execution step adds the members. The classes and
// functions are made once per process; a further module object (a re-import
// after the module was removed from sys.modules) gets the same objects.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "vumiacq/src/python_api/acquisition.hpp"
#include "vumiacq/src/python_api/register.hpp"

namespace py = pybind11;

namespace {

// Members in the order they are added, kept from the first execution.
std::vector<std::pair<std::string, PyObject*>>& members() {
  static auto* list = new std::vector<std::pair<std::string, PyObject*>>();
  return *list;
}

void add_members(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  vumiacq::python_api::register_acquisition(m);
  vumiacq::python_api::register_listing(m);
  register_export(m);
  register_lorim_ecc(m);
}

int exec_module(PyObject* module) {
  try {
    PYBIND11_ENSURE_INTERNALS_READY
    py::module_ m = py::reinterpret_borrow<py::module_>(module);
    auto& kept = members();
    if (kept.empty()) {
      py::dict before = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module)).attr("copy")();
      add_members(m);
      for (auto item : py::reinterpret_borrow<py::dict>(PyModule_GetDict(module))) {
        if (before.contains(item.first)) continue;
        kept.emplace_back(item.first.cast<std::string>(), item.second.inc_ref().ptr());
      }
    } else {
      for (const auto& [name, object] : kept) m.attr(name.c_str()) = py::handle(object);
    }
    return 0;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vumiacq",
    "Registers the Python bindings of the acquisition library.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_vumiacq() {
  // Same interpreter-version guard as pybind11's own module macro.
  PYBIND11_CHECK_PYTHON_VERSION
  return PyModuleDef_Init(&module_def);
}
