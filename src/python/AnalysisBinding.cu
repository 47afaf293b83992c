#include "python/AnalysisBinding.h"

#include <torch/extension.h>

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <memory>

#include "analysis/Analysis.h"

namespace ornex {

void bindAnalysis(pybind11::module_& m) {
  namespace py = pybind11;
  py::class_<analysis>(m, "analysis")
      .def(py::init([](const std::filesystem::path& path) { return std::make_unique<analysis>(path.string()); }),
           py::arg("config_file") = std::filesystem::path("config.yml"))
      .def("getNLL", &analysis::getNLL, "Compute NLL. params: [real(v), imag(v), theta] float64")
      .def("getHessian", &analysis::getHessian,
           "Full Hessian (2n+P)×(2n+P). params: [real(v), imag(v), theta] float64")
      .def("setFitMode", &analysis::setFitMode,
           "Set fit mode: 0=FREEPARAMS (chain×step), 1=VSPACE (direct amplitudes, default)")
      .def("getFitMode", &analysis::getFitMode)
      .def("getNVector", &analysis::getNVector)
      .def("getNFreeTheta", &analysis::getNFreeTheta)
      .def("getNParams", &analysis::getNParams)
      .def("getParamNames", &analysis::getParamNames)
      .def("getSLVectors", &analysis::getSLVectors)
      .def("writeResult", &analysis::writeResult)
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
      .def("testBWRHessian", &analysis::testBWRHessian, py::arg("m"), py::arg("m0"), py::arg("g0"), py::arg("L"),
           py::arg("q"), py::arg("q0"), py::arg("d") = 3.0,
           "Test AutoDiff BWR Hessian. Returns [R_re,R_im, dRe_dm0,dRe_dg0,dIm_dm0,dIm_dg0, "
           "d2Re_dm02,d2Re_dm0dg0,d2Re_dg02, d2Im_dm02,d2Im_dm0dg0,d2Im_dg02]")
      .def(
          "getBranchFractions",
          [](analysis& a, const at::Tensor& params) { return a.getBranchFractions(params); }, py::arg("params"),
          "Efficiency-corrected yields of the resonance combinations from the phsp_truth sample at params "
          "[real(v), imag(v), theta] float64: CPU float64 [nRes, 2] of (value, error)")
      .def("isValid", &analysis::isValid);
}

}  // namespace ornex
