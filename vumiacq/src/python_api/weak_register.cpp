// Fallbacks for the function groups whose sources have not joined the module
// yet; a real definition in export.cpp / lorim_ecc.cpp overrides these.
#include "vumiacq/src/python_api/register.hpp"

__attribute__((weak)) void register_export(pybind11::module_&) {}
__attribute__((weak)) void register_lorim_ecc(pybind11::module_&) {}
