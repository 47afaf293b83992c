#include "python/DecayInfoBinding.h"

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <memory>

#include "Backend.h"
#include "config/DecayInfo.h"
#include "config/InputFiles.h"

namespace ornex {

void bindDecayInfo(pybind11::module_& m) {
  namespace py = pybind11;
  // A configuration file that does not exist (refused by the analysis constructor) is Python's own error for it.
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const MissingFileError& e) {
      PyErr_SetString(PyExc_FileNotFoundError, e.what());
    }
  });
  py::class_<DecayInfo>(m, "DecayInfo")
      .def(py::init([](const std::filesystem::path& path) { return std::make_unique<DecayInfo>(path.string()); }),
           py::arg("config_file") = std::filesystem::path("config.yml"))
      .def("isValid", &DecayInfo::isValid)
      .def("nAmplitudes", &DecayInfo::nAmplitudes)
      .def("nFreeParams", &DecayInfo::nFreeParams)
      .def("amplitudeNames", [](const DecayInfo& self) { return self.amplitudeNames(); })
      .def("paramNames", [](const DecayInfo& self) { return self.paramNames(); })
      .def("resonanceNames", [](const DecayInfo& self) { return self.resonanceNames(); })
      .def("resonanceParamNames", [](const DecayInfo& self) { return self.resonanceParamNames(); })
      .def("hasCouplingMatrix", &DecayInfo::hasCouplingMatrix)
      .def("print", &DecayInfo::print);
}

}  // namespace ornex
