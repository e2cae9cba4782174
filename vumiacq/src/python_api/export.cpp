// export_csv of the vumiacq module: argument conversion, then the export
// with the GIL released.
#include <pybind11/pybind11.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "vumiacq/src/export/csv.hpp"
#include "vumiacq/src/python_api/acquisition.hpp"
#include "vumiacq/src/python_api/arguments.hpp"
#include "vumiacq/src/python_api/exceptions.hpp"
#include "vumiacq/src/python_api/register.hpp"

namespace py = pybind11;
namespace api = vumiacq::python_api;
using api::raise_type_error;

namespace {

std::vector<std::uint64_t> indices_arg(py::handle value, const char* name) {
  PyObject* o = value.ptr();
  if (PyUnicode_Check(o)) {
    raise_type_error(fmt::format("argument '{}': a str is not a sequence of indices", name));
  }
  if (!PySequence_Check(o)) {
    raise_type_error(fmt::format("argument '{}': '{}' object is not a sequence", name,
                                 Py_TYPE(o)->tp_name));
  }
  py::sequence seq = py::reinterpret_borrow<py::sequence>(value);
  const std::size_t n = py::len(seq);
  std::vector<std::uint64_t> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(api::u64_arg(seq[i], name));
  return out;
}

// A Python bool, or numpy's boolean scalar (read through its __bool__).
// Integers, 0 and 1 included, are refused.
bool bool_arg(py::handle value, const char* name) {
  PyObject* o = value.ptr();
  if (PyBool_Check(o)) return o == Py_True;
  const char* type = Py_TYPE(o)->tp_name;
  if (std::strcmp(type, "numpy.bool_") == 0 || std::strcmp(type, "numpy.bool") == 0) {
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
  }
  raise_type_error(fmt::format("argument '{}': '{}' object is not a bool", name, type));
}

void export_csv(py::handle acq, py::handle indices, py::handle out_dir,
                py::handle pedestals_correction) {
  const api::PyAcquisition& source = api::acquisition_arg(acq, "acq");
  const std::vector<std::uint64_t> idx = indices_arg(indices, "indices");
  const std::filesystem::path dir = api::path_arg(out_dir, "out_dir");
  const bool correct = bool_arg(pedestals_correction, "pedestals_correction");
  const vumiacq::acquisition::Acquisition handle = source.handle();

  std::expected<void, vumiacq::csv::ExportFailure> result;
  {
    py::gil_scoped_release unlocked;
    result = vumiacq::csv::export_acquisition_csv(handle, idx, dir, correct);
  }
  if (result) return;
  if (const auto* meta = std::get_if<vumiacq::acquisition::MetadataFormatError>(&result.error())) {
    api::raise_metadata_error(*meta);
  }
  api::raise_export_error(std::get<vumiacq::csv::ExportError>(result.error()).text());
}

}  // namespace

void register_export(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  m.def("export_csv", &export_csv, py::arg("acq"), py::arg("indices"), py::arg("out_dir"),
        py::arg("pedestals_correction"),
        "export_csv(acq, indices, out_dir, pedestals_correction)\n--\n\n");
}
