#include "python/AnalysisBinding.h"

#include <torch/extension.h>

#include <pybind11/stl.h>

#include "analysis/Analysis.h"

namespace ornex {

void bindAnalysis(pybind11::module_& m) {
  namespace py = pybind11;
  py::class_<analysis>(m, "analysis")
      .def(py::init<const std::string&>(), py::arg("config_file") = "config.yml")
      .def("getNLL", &analysis::getNLL, "Compute NLL. params: [real(v), imag(v), theta] float64")
      .def("setFitMode", &analysis::setFitMode,
           "Set fit mode: 0=FREEPARAMS (chain×step), 1=VSPACE (direct amplitudes, default)")
      .def("getFitMode", &analysis::getFitMode)
      .def("getNVector", &analysis::getNVector)
      .def("getNFreeTheta", &analysis::getNFreeTheta)
      .def("getNParams", &analysis::getNParams)
      .def("getParamNames", &analysis::getParamNames)
      .def("getSLVectors", &analysis::getSLVectors)
      .def("getDataTensor", &analysis::getDataTensor)
      .def("getPhspTensor", &analysis::getPhspTensor)
      .def("getBkgTensor", &analysis::getBkgTensor)
      .def("getBkgWeightsTensor", &analysis::getBkgWeightsTensor)
      .def("saveSLAmps", &analysis::saveSLAmps)
      .def("getSLAmpsTensor", &analysis::getSLAmpsTensor)
      .def("getConstraintsIndex", &analysis::getConstraintsIndex)
      .def("getConstraintsValues", &analysis::getConstraintsValues)
      .def("getAmplitudeNames", &analysis::getAmplitudeNames)
      .def("getNPolarizations", &analysis::getNPolarizations)
      .def("reCalcAmp", &analysis::reCalcAmp)
      .def("getFreeResParams", &analysis::getFreeResParams)
      .def("isValid", &analysis::isValid);
}

}  // namespace ornex
