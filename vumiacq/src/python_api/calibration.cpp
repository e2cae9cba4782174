/*
 * Decodes a calibration file from the store into a Python object. read_calibration reads the file
 * and walks the gzipped pickle in C++ against the unpickler budget. Only after that does it pass
 * the raw bytes to a Python decode function. That function is compiled once from the embedded
 * source into its own namespace and then cached. It unzips through a byte counter capped at the
 * C++ reader's limit and unpickles with a find_class that resolves only the listed globals.
 */
#include "vumiacq/src/python_api/calibration.hpp"

#include <pybind11/eval.h>

#include "vumiacq/src/calibration/byte_source.hpp"
#include "vumiacq/src/calibration/pickle_budget.hpp"
#include "vumiacq/src/python_api/arguments.hpp"
#include "vumiacq/src/python_api/exceptions.hpp"

namespace vumiacq::python_api {
namespace py = pybind11;

namespace {

// _LIMIT is set from the C++ gzip reader's cap before this runs.
constexpr const char* kCalibrationDecoder = R"PY(
import gzip as _gzip
import io as _io
import pickle as _pickle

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
            raise ValueError(f"calibration data expands beyond {_LIMIT >> 30} GiB")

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

// The decode function is built on the first call and then returned from the static. If exec
// raises, decode stays null and the next call builds it again.
PyObject* calibration_decoder() {
  static PyObject* decode = nullptr;
  if (decode == nullptr) {
    py::dict scope;
    // Builtins are set explicitly because the source uses import, frozenset, super and ValueError.
    // __name__ becomes the module the classes report.
    scope["__builtins__"] = py::reinterpret_borrow<py::object>(PyEval_GetBuiltins());
    scope["__name__"] = py::str("vumiacq._calibration");
    // _Bounded reads _LIMIT from these globals at each read. With a read(-1) at total 0, it asks
    // for _LIMIT + 1 bytes, so a stream one byte past the cap pushes total over _LIMIT and _took
    // raises ValueError.
    scope["_LIMIT"] = py::int_(calibration::GzipSource::kDefaultMaxOutput);
    py::exec(kCalibrationDecoder, scope);
    // release() moves the function's reference into the static. The scope dict stays alive as the
    // function's __globals__.
    decode = py::object(scope["decode"]).release().ptr();
  }
  return decode;
}

}  // namespace

py::object read_calibration(const acquisition::Acquisition& acquisition,
                            acquisition::MiscDataKind kind) {
  auto file = acquisition.read_misc_data(kind);
  if (!file) {
    // A missing file is not an error; the property gives None.
    if (file.error() == acquisition::AcquisitionError::NoSuchMiscData) return py::none();
    raise_acquisition_error(file.error());
  }
  // Python's unpickler keeps whatever marks and memo entries a pickle asks
  // for: hold the pickle to our budget before it runs.
  calibration::GzipSource stream(file->data);
  // check_budget walks the decompressed pickle before Python runs it, so a pickle that asks for
  // too many marks or memo entries is refused without unpickling. Its error text becomes the
  // UnpicklingError message.
  if (auto within = calibration::pickle::check_budget(stream); !within) {
    py::object unpickling_error = py::module_::import("pickle").attr("UnpicklingError");
    raise(unpickling_error.ptr(), within.error());
  }
  // decode wraps these bytes in a BytesIO for GzipFile.
  py::bytes data(reinterpret_cast<const char*>(file->data.data()), file->data.size());
  PyObject* decode = calibration_decoder();
  // Returns a new reference or throws. After load(), decode reads the rest of the stream, so
  // trailing data counts against the cap and any gzip error in it still raises.
  return steal_or_throw(PyObject_CallOneArg(decode, data.ptr()));
}

}  // namespace vumiacq::python_api
