#include "python/DecayInfoBinding.h"

#include <pybind11/stl.h>

#include "Backend.h"
#include "config/DecayInfo.h"

namespace ornex {

void bindDecayInfo(pybind11::module_& m) {
  namespace py = pybind11;
  py::class_<DecayInfo>(m, "DecayInfo")
      .def(py::init<const std::string&>(), py::arg("config_file") = "config.yml")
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
