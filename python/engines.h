// Registration of the module's parts, and the host defaults the engine
// classes start from.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>

namespace vell::python {

void register_engines(pybind11::module_& m);
void register_host(pybind11::module_& m);
void register_streams(pybind11::module_& m);

// The bitfield of a layout given by name ("7.1.4") or bitfield; ValueError
// for anything else.
uint32_t layout_bitfield(pybind11::handle layout);

// vellmix.default_kernel_set() and vellmix.default_field(), built once.
pybind11::object default_kernel_set_object();
pybind11::object default_field_object();

}  // namespace vell::python
