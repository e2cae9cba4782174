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

// Turns a Python sequence into indices in the given order, duplicates kept. A str is refused
// before the sequence test because it passes PySequence_Check and would otherwise be read as its
// one-character items. Each item goes through u64_arg with this argument's name, so its errors
// name 'indices'.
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
  // PyBool_Check is true only for True and False, so an int such as 1 falls through to the
  // type-name test and is refused below.
  if (PyBool_Check(o)) return o == Py_True;
  const char* type = Py_TYPE(o)->tp_name;
  // numpy's boolean scalar is matched by its type name in either spelling, so numpy never has to
  // be imported here.
  if (std::strcmp(type, "numpy.bool_") == 0 || std::strcmp(type, "numpy.bool") == 0) {
    const int truth = PyObject_IsTrue(o);
    // PyObject_IsTrue returns -1 with the Python error set; error_already_set carries that error
    // to the caller.
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
  }
  raise_type_error(fmt::format("argument '{}': '{}' object is not a bool", name, type));
}

void export_csv(py::handle acq, py::handle indices, py::handle out_dir,
                py::handle pedestals_correction) {
  // Every argument is converted while the GIL is held and in parameter order, so the first bad
  // argument decides which error is raised, before any file is touched.
  const api::PyAcquisition& source = api::acquisition_arg(acq, "acq");
  const std::vector<std::uint64_t> idx = indices_arg(indices, "indices");
  const std::filesystem::path dir = api::path_arg(out_dir, "out_dir");
  const bool correct = bool_arg(pedestals_correction, "pedestals_correction");
  // The library handle is held in a local value so the export below does not read the Python
  // object while the GIL is released.
  const vumiacq::acquisition::Acquisition handle = source.handle();

  // The result is declared outside the block so it survives the release; failures become Python
  // exceptions only after the guard has taken the GIL back, as the raise_* functions require.
  std::expected<void, vumiacq::csv::ExportFailure> result;
  {
    py::gil_scoped_release unlocked;
    result = vumiacq::csv::export_acquisition_csv(handle, idx, dir, correct);
  }
  if (result) return;
  // A metadata failure becomes MetadataError; the remaining case is read as ExportError and its
  // text is the message.
  if (const auto* meta = std::get_if<vumiacq::acquisition::MetadataFormatError>(&result.error())) {
    api::raise_metadata_error(*meta);
  }
  api::raise_export_error(std::get<vumiacq::csv::ExportError>(result.error()).text());
}

// The first line and the "--" separator give Python the call signature, since pybind11's own
// signature is turned off when the function is added.
constexpr const char* kExportCsvDoc =
    "export_csv(acq, indices, out_dir, pedestals_correction)\n--\n\n"
    "Export events of an acquisition as CSV files.\n\n"
    "The events are parsed with the model of the acquisition's metadata.yml, read\n"
    "again from its directory, and written in groups of 1000, one file per group:\n"
    "`out_dir`/\"<acquisition name> (chunk <k>).csv\" for group k = 0, 1, ...; an\n"
    "existing file of that name is replaced. Each file has a header (acq_num,\n"
    "evt_num, then windnum_chN, data_chN, time_chN per channel, plus timing_chN\n"
    "for the vindel models) and one row per sample position of each event.\n"
    "Events that cannot be read or parsed, an index past the last event among\n"
    "them, are left out without an error.\n\n"
    "# Arguments\n"
    "* `acq` - The `Acquisition` to export (only its path is used).\n"
    "* `indices` - A sequence of event indices (not a str), exported in this order;\n"
    "  an index given twice is exported twice.\n"
    "* `out_dir` - The directory that receives the files (a str or path-like); it must exist.\n"
    "* `pedestals_correction` - A bool: True subtracts the acquisition's pedestals\n"
    "  calibration from the samples (without a readable calibration file the events\n"
    "  are exported unchanged).\n\n"
    "# Errors\n"
    "* `TypeError` - if an argument has the wrong type.\n"
    "* `OverflowError` - if an index is negative or does not fit 64 bits.\n"
    "* `MetadataError` - \"Could not process metadata: ...\" if metadata.yml cannot be\n"
    "  read or parsed.\n"
    "* `ExportError` - \"Could not export: ...\" if the model has no parser or a file\n"
    "  cannot be opened or written (\"invalid path\" for a missing `out_dir`).\n";

}  // namespace

// py::options switches off generated signatures only while it lives, so the hand-written first
// line of kExportCsvDoc is what help() shows; the parameters are plain handles so every conversion
// and message comes from the code above.
void register_export(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  m.def("export_csv", &export_csv, py::arg("acq"), py::arg("indices"), py::arg("out_dir"),
        py::arg("pedestals_correction"),
        kExportCsvDoc);
}
