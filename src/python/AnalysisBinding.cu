#include "python/AnalysisBinding.h"

#include <torch/extension.h>

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <memory>
#include <utility>

#include "analysis/Analysis.h"
#include "analysis/Tensors.h"

namespace ornex {

namespace {

/// A binding of `method` whose engine work is ordered with PyTorch's current stream (TorchStreamOrder).
template <typename R, typename... Args>
auto streamOrdered(R (analysis::*method)(Args...)) {
  return [method](analysis& a, Args... args) -> R {
    TorchStreamOrder order;
    return (a.*method)(std::forward<Args>(args)...);
  };
}

template <typename R, typename... Args>
auto streamOrdered(R (analysis::*method)(Args...) const) {
  return [method](const analysis& a, Args... args) -> R {
    TorchStreamOrder order;
    return (a.*method)(std::forward<Args>(args)...);
  };
}

}  // namespace

void bindAnalysis(pybind11::module_& m) {
  namespace py = pybind11;
  m.attr("device") = py::cast(mainDevice());
  py::class_<analysis>(m, "analysis")
      .def(py::init([](const std::filesystem::path& path) { return std::make_unique<analysis>(path.string()); }),
           py::arg("config_file") = std::filesystem::path("config.yml"))
      .def("getNLL", streamOrdered(&analysis::getNLL), py::arg("params"),
           "Compute NLL. params: [real(v), imag(v), theta] float64")
      .def("getHessian", streamOrdered(&analysis::getHessian), py::arg("params"),
           "Full Hessian (2n+P)×(2n+P). params: [real(v), imag(v), theta] float64")
      .def("setFitMode", &analysis::setFitMode, py::arg("mode"),
           "Set fit mode: 0=FREEPARAMS (chain×step), 1=VSPACE (direct amplitudes, default)")
      .def("getFitMode", &analysis::getFitMode)
      .def("getNVector", &analysis::getNVector)
      .def("getNFreeTheta", &analysis::getNFreeTheta)
      .def("getNParams", &analysis::getNParams)
      .def("getParamNames", &analysis::getParamNames)
      .def("getSLVectors", streamOrdered(&analysis::getSLVectors))
      .def("writeResult", streamOrdered(&analysis::writeResult))
      .def("getDataTensor", streamOrdered(&analysis::getDataTensor))
      .def("getPhspTensor", streamOrdered(&analysis::getPhspTensor))
      .def("getBkgTensor", streamOrdered(&analysis::getBkgTensor))
      .def("getBkgWeightsTensor", streamOrdered(&analysis::getBkgWeightsTensor))
      .def("saveSLAmps", streamOrdered(&analysis::saveSLAmps))
      .def("getSLAmpsTensor", streamOrdered(&analysis::getSLAmpsTensor))
      .def("getConstraintsIndex", &analysis::getConstraintsIndex)
      .def("getConstraintsValues", &analysis::getConstraintsValues)
      .def("getAmplitudeNames", &analysis::getAmplitudeNames)
      .def("getNPolarizations", &analysis::getNPolarizations)
      .def("reCalcAmp", streamOrdered(&analysis::reCalcAmp))
      .def("getFreeResParams", &analysis::getFreeResParams)
      .def("testBWRHessian", &analysis::testBWRHessian, py::arg("m"), py::arg("m0"), py::arg("g0"), py::arg("L"),
           py::arg("q"), py::arg("q0"), py::arg("d") = 3.0,
           "Test AutoDiff BWR Hessian. Returns [R_re,R_im, dRe_dm0,dRe_dg0,dIm_dm0,dIm_dg0, "
           "d2Re_dm02,d2Re_dm0dg0,d2Re_dg02, d2Im_dm02,d2Im_dm0dg0,d2Im_dg02]")
      .def(
          "getBranchFractions",
          [](analysis& a, const at::Tensor& params) {
            TorchStreamOrder order;
            return a.getBranchFractions(params);
          },
          py::arg("params"),
          "Efficiency-corrected yields of the resonance combinations from the phsp_truth sample at params "
          "[real(v), imag(v), theta] float64: CPU float64 [nRes, 2] of (value, error)")
      .def("isValid", &analysis::isValid);
}

}  // namespace ornex
