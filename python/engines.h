// Registration of the module's parts, and the host defaults the engine
// classes start from.
#pragma once
#include <pybind11/pybind11.h>

namespace vell::python {

void register_engines(pybind11::module_& m);
void register_host(pybind11::module_& m);
void register_streams(pybind11::module_& m);

// vellmix.default_kernel_set() and vellmix.default_field(), built once.
pybind11::object default_kernel_set_object();
pybind11::object default_field_object();

}  // namespace vell::python
