// The model at one parameter point: the couplings of a parameter vector, checked and with the amplitude columns
// and the phase-space Gram matrix brought to its resonance parameters, its normalisation, and the names of its
// entries.

#include <ATen/ATen.h>

#include <string>
#include <vector>

#include "analysis/Analysis.h"
#include "analysis/Tensors.h"
#include "likelihood/LikelihoodKernels.h"

namespace ornex {

at::Tensor analysis::couplingsAt(const at::Tensor& params, const std::string& caller) {
  checkInitialized();
  checkMainDeviceTensor(params, at::kDouble, caller + ": params");
  TORCH_CHECK(params.dim() == 1, caller, ": params must be 1-dimensional");
  TORCH_CHECK(params_mgr_.hasCouplingMatrix(), caller, ": the parameter manager holds no coupling matrix");
  const long expected = params_mgr_.nParams();
  TORCH_CHECK(params.numel() == expected, caller, ": params size mismatch: got ", params.numel(), ", expected ",
              expected);
  checkParameterValues(params, 0, [this](std::size_t index) { return paramLabel(index); }, caller);
  cudaSetDevice(0);
  const int K = params_mgr_.couplingMatrix().nTotalParams;
  const MainDeviceTensor paramsOnMain(params);
  const double* p = paramsOnMain.data<double>();
  if (params_mgr_.nFreeTheta() > 0 && amp_calc_.nFreeResParams() > 0) recomputeColumns(p + 2 * K);
  ensureGram();
  const MainDeviceTensor v(
      at::empty({n_amplitudes_}, at::TensorOptions().dtype(at::kComplexFloat).device(mainDevice())));
  params_mgr_.applyCouplingMatrix(p, v.data<float2>());
  cudaSetDevice(0);
  checkNormalisation(normalisation(v.data<const float2>()), caller);
  return v.tensor();
}

double analysis::normalisation(const float2* v) const {
  DeviceGuard onMain(0);
  float2* gradient = hessian_scratch_.get<float2>("normalisation gradient", 0, n_amplitudes_);
  double* form = hessian_scratch_.get<double>("normalisation value", 0, 2);
  computeQuadraticForm(d_phsp_gram_.get(), v, gradient, form, form + 1, n_amplitudes_);
  double N = 0.0;
  ORNEX_CUDA_CHECK(cudaMemcpy(&N, form, sizeof(double), cudaMemcpyDeviceToHost), "cudaMemcpy (normalisation)");
  return N;
}

std::string analysis::paramLabel(std::size_t index) const {
  const std::vector<std::string> names = getParamNames();
  const std::size_t n = static_cast<std::size_t>(getNVector());
  if (index < 2 * n && index % n < names.size()) return (index < n ? "Re(" : "Im(") + names[index % n] + ")";
  if (index >= 2 * n && index - n < names.size()) return names[index - n];
  return "entry " + std::to_string(index);
}

}  // namespace ornex
