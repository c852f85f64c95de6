// The vellmix Python module: the four engines over numpy arrays, and the
// host library's kernel set, fields, streaming adapters and scene rendering.
#include <pybind11/pybind11.h>

#include "common.h"
#include "engines.h"
#include "vellmix_core.h"

namespace py = pybind11;

PYBIND11_MODULE(vellmix, m) {
  m.doc() = "vellmix-core: object-audio decoding and rendering to loudspeakers and headphones";
  m.attr("__version__") = VELL_VERSION_TEXT;
  m.attr("abi_version") = vell_abi_version();
  m.attr("build_info") = vell_build_info();
  py::register_exception<vell::python::EngineFailure>(m, "EngineError", PyExc_RuntimeError);
  vell::python::register_host(m);
  vell::python::register_engines(m);
  vell::python::register_streams(m);
}
