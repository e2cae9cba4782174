// The lorim96 ECC functions of the vumiacq module: syndrome, global_parity,
// syndrome_to_index, ecc_check and ecc_correct.
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vumiacq/src/ecc/lorim96.hpp"
#include "vumiacq/src/python_api/arguments.hpp"
#include "vumiacq/src/python_api/register.hpp"

namespace py = pybind11;
namespace ecc = vumiacq::ecc;
using vumiacq::python_api::raise_type_error;
using vumiacq::python_api::u64_arg;

namespace {

// Sets OverflowError naming the argument and the inclusive range, e.g. "argument 'data': value out
// of range 0..65535", then throws so pybind11 hands the set error back to Python.
[[noreturn]] void raise_out_of_range(const char* name, std::uint64_t max) {
  PyErr_SetString(PyExc_OverflowError,
                  fmt::format("argument '{}': value out of range 0..{}", name, max).c_str());
  throw py::error_already_set();
}

// u64_arg does the integer conversion and raises its own errors first; the bound is inclusive, so
// with max 255 the value 255 passes and 256 raises OverflowError.
std::uint64_t bounded_arg(py::handle value, const char* name, std::uint64_t max) {
  const std::uint64_t v = u64_arg(value, name);
  if (v > max) raise_out_of_range(name, max);
  return v;
}

// A capture as bytes: objects exporting a C-contiguous buffer of unsigned
// bytes (bytes, bytearray, memoryview, numpy uint8 arrays) are read in place,
// any other sequence item by item. The GIL is held throughout, and a held
// buffer keeps a bytearray from being resized.
class CaptureBytes {
 public:
  // Tries the buffer path first and falls back to item-by-item conversion; either way data_ and
  // size_ end up describing the capture, and only the buffer path sets has_view_.
  CaptureBytes(py::handle value, const char* name) {
    PyObject* o = value.ptr();
    // A str is refused before anything else because it is a sequence and would otherwise be read
    // item by item as one-character strings.
    if (PyUnicode_Check(o)) {
      raise_type_error(fmt::format("argument '{}': a str is not a sequence of byte values", name));
    }
    if (PyObject_CheckBuffer(o)) {
      // The request asks for the format and C-contiguity; if the exporter cannot provide that (a
      // strided memoryview, for one), the call fails and its error is cleared so the sequence path
      // gets a turn.
      if (PyObject_GetBuffer(o, &view_, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) == 0) {
        // Only one-byte items of format "B" are read in place; a signed "b" or a 16-bit array is
        // released and read item by item, so its values meet the 0..255 check instead of being
        // reinterpreted as bytes.
        const bool unsigned_bytes = view_.itemsize == 1 && view_.format != nullptr &&
                                    std::strcmp(view_.format, "B") == 0;
        if (unsigned_bytes) {
          has_view_ = true;
          data_ = static_cast<const std::uint8_t*>(view_.buf);
          size_ = static_cast<std::size_t>(view_.len);
          return;
        }
        // Released here because has_view_ stays false on this path, so the destructor would not
        // release it.
        PyBuffer_Release(&view_);
      } else {
        PyErr_Clear();
      }
    }
    if (!PySequence_Check(o)) {
      raise_type_error(fmt::format("argument '{}': '{}' object is not a sequence of byte values",
                                   name, Py_TYPE(o)->tp_name));
    }
    py::sequence seq = py::reinterpret_borrow<py::sequence>(value);
    const std::size_t n = py::len(seq);
    owned_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Each item must be an int from 0 to 255; a failing item throws from the constructor,
      // leaving no view to release.
      owned_.push_back(static_cast<std::uint8_t>(bounded_arg(seq[i], name, 255)));
    }
    // On this path data_ points into owned_, the object's own copy of the values.
    data_ = owned_.data();
    size_ = owned_.size();
  }

  ~CaptureBytes() {
    if (has_view_) PyBuffer_Release(&view_);
  }
  // Copying is deleted: a copy would point data_ into the other object's vector or release the
  // same buffer view twice.
  CaptureBytes(const CaptureBytes&) = delete;
  CaptureBytes& operator=(const CaptureBytes&) = delete;

  // The span borrows from this object and is valid only while it lives.
  std::span<const std::uint8_t> span() const { return {data_, size_}; }

 private:
  Py_buffer view_{};
  bool has_view_ = false;
  std::vector<std::uint8_t> owned_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Length failures from the ECC routines become ValueError carrying the library's own text.
[[noreturn]] void raise_length_error(const ecc::InvalidLength& e) {
  PyErr_SetString(PyExc_ValueError, e.display_text().c_str());
  throw py::error_already_set();
}

py::bytes py_syndrome(py::handle data) {
  // The word must fit 16 bits, e.g. 0x10000 raises OverflowError; the syndrome is returned as a
  // Python bytes object of the same length.
  const auto w = static_cast<std::uint16_t>(bounded_arg(data, "data", 0xFFFF));
  const auto s = ecc::syndrome(w);
  return py::bytes(reinterpret_cast<const char*>(s.data()), s.size());
}

int py_global_parity(py::handle data) {
  // Same 16-bit bound as syndrome; the parity comes back as a plain int.
  return ecc::global_parity(static_cast<std::uint16_t>(bounded_arg(data, "data", 0xFFFF)));
}

py::object py_syndrome_to_index(py::handle s) {
  std::array<std::uint8_t, 4> v{};
  PyObject* o = s.ptr();
  if (PyUnicode_Check(o)) raise_type_error("argument 's': a str is not a syndrome");
  // bytes and bytearray are read directly and must hold exactly 4 bytes; a wrong length raises
  // TypeError, the same error as for other sequences.
  if (PyBytes_Check(o) || PyByteArray_Check(o)) {
    const bool is_bytes = PyBytes_Check(o);
    const Py_ssize_t n = is_bytes ? PyBytes_GET_SIZE(o) : PyByteArray_GET_SIZE(o);
    if (n != 4) {
      raise_type_error(fmt::format("argument 's': expected a sequence of length 4 (got {})", n));
    }
    std::memcpy(v.data(), is_bytes ? PyBytes_AS_STRING(o) : PyByteArray_AS_STRING(o), 4);
  } else {
    if (!PySequence_Check(o)) {
      raise_type_error(fmt::format("argument 's': '{}' object is not a sequence",
                                   Py_TYPE(o)->tp_name));
    }
    py::sequence seq = py::reinterpret_borrow<py::sequence>(s);
    const std::size_t n = py::len(seq);
    if (n != 4) {
      raise_type_error(fmt::format("argument 's': expected a sequence of length 4 (got {})", n));
    }
    // Any other sequence also needs exactly 4 items, each an int from 0 to 255.
    for (std::size_t i = 0; i < 4; ++i) v[i] = static_cast<std::uint8_t>(bounded_arg(seq[i], "s", 255));
  }
  const auto bit = ecc::syndrome_to_index(std::span<const std::uint8_t, 4>(v));
  // An empty result from syndrome_to_index is returned as None, otherwise the bit position as an
  // int.
  if (!bit) return py::none();
  return py::int_(*bit);
}

py::list py_ecc_check(py::handle raw_bytes) {
  CaptureBytes input(raw_bytes, "raw_bytes");
  // ecc_scan yields the records or an InvalidLength, which becomes ValueError.
  auto records = ecc::ecc_scan(input.span());
  if (!records) raise_length_error(records.error());
  // The list is created at its final size and filled by index; each tuple keeps the EccRecord
  // field order given in kEccCheckDoc.
  py::list out(records->size());
  for (std::size_t i = 0; i < records->size(); ++i) {
    const ecc::EccRecord& r = (*records)[i];
    out[i] = py::make_tuple(r.offset_in_part, r.byte_offset, r.word, r.corrected, r.bit,
                            r.corrected_flag);
  }
  return out;
}

py::bytearray py_ecc_correct(py::handle raw_bytes) {
  CaptureBytes input(raw_bytes, "raw_bytes");
  // The length is checked before the output is allocated, so a bad capture raises ValueError
  // without copying anything.
  if (auto fc = ecc::frame_count(input.span().size()); !fc) raise_length_error(fc.error());
  const auto in = input.span();
  // The input is copied into a new bytearray that the correction then changes, so raw_bytes itself
  // is left as it was; reinterpret_steal takes over the new reference, and a null result means the
  // allocation failed with a Python error set.
  auto out = py::reinterpret_steal<py::bytearray>(
      PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(in.data()),
                                    static_cast<Py_ssize_t>(in.size())));
  if (!out) throw py::error_already_set();
  // The pointer goes straight into the bytearray's storage; the bytearray is not yet visible to
  // Python, so nothing can resize it during the correction.
  auto* p = reinterpret_cast<std::uint8_t*>(PyByteArray_AS_STRING(out.ptr()));
  // The in-place routine returns its own length result, which is turned into ValueError the same
  // way.
  if (auto r = ecc::ecc_correct_in_place({p, in.size()}); !r) raise_length_error(r.error());
  return out;
}

constexpr const char* kSyndromeDoc =
    "syndrome(data)\n--\n\n"
    "Calculate the syndrome for a given 16-bit data word.\n"
    "The syndrome is a 4-byte array where each byte represents the parity of specific bits in "
    "the data word.\n\n"
    "# Arguments\n"
    "* `data` - A 16-bit unsigned integer representing the data word.\n"
    "# Returns\n"
    "* An array of 4 bytes, each representing the parity of specific bits in the data word.\n";

constexpr const char* kGlobalParityDoc =
    "global_parity(data)\n--\n\n"
    "Calculate the global parity for a 16-bit data word.\n\n"
    "The global parity is the XOR of all bits in the data word, excluding the last bit.\n"
    "gp = d(0) xor \u00a0d(1) xor d(2) xor \u00a0d(3) xor \u00a0d(4) xor d(5) xor \u00a0d(6) xor "
    "d(7) xor \u00a0d(8) xor \u00a0d(9) xor d(10) xor d(11) xor d(12) xor d(13) xor d(14)\n\n"
    "# Arguments\n"
    "* `data` - A 16-bit unsigned integer representing the data word.\n"
    "# Returns\n"
    "* An integer representing the global parity of the data word.\n";

constexpr const char* kSyndromeToIndexDoc =
    "syndrome_to_index(s)\n--\n\n"
    "Convert a syndrome to an index based on the corrections.\n\n"
    "# Arguments\n"
    "* `s` - bit position or None.";

constexpr const char* kEccCheckDoc =
    "ecc_check(raw_bytes)\n--\n\n"
    "Check a raw lorim96 capture with its error-correcting code.\n\n"
    "The capture is one to six frames of 131140 bytes; each frame holds 16 blocks of\n"
    "8196 bytes whose protected part is the 8192 bytes from the block's byte 3. Every\n"
    "16-bit word (little-endian) of every part is checked.\n\n"
    "# Arguments\n"
    "* `raw_bytes` - The capture: bytes, bytearray, memoryview or any sequence of\n"
    "  ints from 0 to 255 (not a str).\n"
    "# Returns\n"
    "* A list with one tuple per word that is not clean, in capture order:\n"
    "  (offset_in_part, byte_offset, word, corrected, bit, corrected_flag).\n"
    "  `byte_offset` is the word's offset in `raw_bytes`. `corrected_flag` is 1 for a\n"
    "  single error: `corrected` is `word` with bit `bit` inverted. It is 0 for an\n"
    "  error that cannot be corrected: `corrected` equals `word`.\n"
    "# Errors\n"
    "* `TypeError` - if `raw_bytes` is a str or holds something other than ints.\n"
    "* `OverflowError` - if an item is outside 0 to 255.\n"
    "* `ValueError` - if the length is not a capture's: 2 bytes, or for F = 1 to 6\n"
    "  frames from (F - 1) * 131140 + 131135 to F * 131140 + 2 bytes.\n";

constexpr const char* kEccCorrectDoc =
    "ecc_correct(raw_bytes)\n--\n\n"
    "Correct the single errors of a raw lorim96 capture.\n\n"
    "# Arguments\n"
    "* `raw_bytes` - The capture, as for `ecc_check`; it is not changed.\n"
    "# Returns\n"
    "* A new bytearray of the same length in which every word that `ecc_check`\n"
    "  reports with `corrected_flag` 1 holds its `corrected` value; all other bytes\n"
    "  are copied unchanged.\n"
    "# Errors\n"
    "* As for `ecc_check`.\n";

}  // namespace

// Adds the five ECC functions under their Python names, with signatures taken from their doc
// strings since generated signatures are off while options lives.
void register_lorim_ecc(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  m.def("syndrome", &py_syndrome, py::arg("data"), kSyndromeDoc);
  m.def("global_parity", &py_global_parity, py::arg("data"), kGlobalParityDoc);
  m.def("syndrome_to_index", &py_syndrome_to_index, py::arg("s"), kSyndromeToIndexDoc);
  m.def("ecc_check", &py_ecc_check, py::arg("raw_bytes"), kEccCheckDoc);
  m.def("ecc_correct", &py_ecc_correct, py::arg("raw_bytes"), kEccCorrectDoc);
}
