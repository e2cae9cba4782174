// Registration hooks of the vumiacq module's function groups that live in
// their own sources (export.cpp, lorim_ecc.cpp in this folder).
//
// Both are declared at global scope. module.cpp calls them in the module's
// execution step, after `is_acquisition` has been added, in this order:
// register_export (adds `export_csv`), then register_lorim_ecc (adds
// `syndrome`, `global_parity`, `syndrome_to_index`, `ecc_check`,
// `ecc_correct`). They run while pybind11's generated signatures are turned
// off, so each function's doc text must start with "name(args)\n--\n\n".
#pragma once

namespace pybind11 {
class module_;
}

void register_export(pybind11::module_& m);
void register_lorim_ecc(pybind11::module_& m);
