// The model at one parameter point: the couplings of a parameter vector, with the amplitude columns and the
// phase-space Gram matrix brought to its resonance parameters.

#include <ATen/ATen.h>

#include <string>

#include "analysis/Analysis.h"
#include "analysis/Tensors.h"

namespace ornex {

at::Tensor analysis::couplingsAt(const at::Tensor& params, const std::string& caller) {
  checkInitialized();
  checkMainDeviceTensor(params, at::kDouble, caller + ": params");
  TORCH_CHECK(params.dim() == 1, caller, ": params must be 1-dimensional");
  TORCH_CHECK(params_mgr_.hasCouplingMatrix(), caller, ": the parameter manager holds no coupling matrix");
  const long expected = params_mgr_.nParams();
  TORCH_CHECK(params.numel() == expected, caller, ": params size mismatch: got ", params.numel(), ", expected ",
              expected);
  cudaSetDevice(0);
  const int K = params_mgr_.couplingMatrix().nTotalParams;
  const MainDeviceTensor paramsOnMain(params);
  const double* p = paramsOnMain.data<double>();
  if (params_mgr_.nFreeTheta() > 0 && amp_calc_.nFreeResParams() > 0) {
    std::vector<float2*> amps = amplitudeBuffers();
    amp_calc_.reComputeAmps(amps, p + 2 * K, n_amplitudes_, gpu_event_offsets_, gpu_amp_offsets_, n_polarizations_,
                            config_.getBfD());
  }
  buildGram();
  const MainDeviceTensor v(
      at::empty({n_amplitudes_}, at::TensorOptions().dtype(at::kComplexFloat).device(mainDevice())));
  params_mgr_.applyCouplingMatrix(p, v.data<float2>());
  cudaSetDevice(0);
  return v.tensor();
}

}  // namespace ornex
