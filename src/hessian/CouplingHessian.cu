// The Hessian of the negative log-likelihood in the free couplings alone, the resonance parameters held at the
// values of the current amplitude buffers.

#include <ATen/ATen.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/Analysis.h"
#include "analysis/Tensors.h"
#include "hessian/CouplingHessianKernels.h"
#include "likelihood/LikelihoodKernels.h"

namespace ornex {

namespace {

/// The constraint pairs of the parameter manager's groups, one per member other than the reference, uploaded to
/// device 0 (ratios widened to double).
struct ConstraintPairs {
  DeviceBuffer<int> ref, mem;
  DeviceBuffer<double> ratioRe, ratioIm;
  int count = 0;
};

ConstraintPairs uploadConstraintPairs(const Parameters& params) {
  std::vector<int> ref, mem;
  std::vector<double> ratioRe, ratioIm;
  for (const Parameters::ConstraintGroup& group : params.constraintGroups())
    for (std::size_t k = 0; k < group.indices.size(); ++k) {
      if (static_cast<int>(k) == group.refPos) continue;
      ref.push_back(group.refIndex);
      mem.push_back(group.indices[k]);
      ratioRe.push_back(group.ratioRe[k]);
      ratioIm.push_back(group.ratioIm[k]);
    }
  ConstraintPairs pairs;
  pairs.count = static_cast<int>(ref.size());
  pairs.ref = DeviceBuffer<int>(0, ref.size(), "constraint references");
  pairs.mem = DeviceBuffer<int>(0, mem.size(), "constraint members");
  pairs.ratioRe = DeviceBuffer<double>(0, ratioRe.size(), "constraint ratios (real)");
  pairs.ratioIm = DeviceBuffer<double>(0, ratioIm.size(), "constraint ratios (imaginary)");
  if (pairs.count > 0) {
    DeviceGuard onMain(0);
    ORNEX_CUDA_CHECK(cudaMemcpy(pairs.ref.get(), ref.data(), ref.size() * sizeof(int), cudaMemcpyHostToDevice),
                     "cudaMemcpy");
    ORNEX_CUDA_CHECK(cudaMemcpy(pairs.mem.get(), mem.data(), mem.size() * sizeof(int), cudaMemcpyHostToDevice),
                     "cudaMemcpy");
    ORNEX_CUDA_CHECK(
        cudaMemcpy(pairs.ratioRe.get(), ratioRe.data(), ratioRe.size() * sizeof(double), cudaMemcpyHostToDevice),
        "cudaMemcpy");
    ORNEX_CUDA_CHECK(
        cudaMemcpy(pairs.ratioIm.get(), ratioIm.data(), ratioIm.size() * sizeof(double), cudaMemcpyHostToDevice),
        "cudaMemcpy");
  }
  return pairs;
}

}  // namespace

at::Tensor analysis::computeCouplingHessian(const at::Tensor& vector) {
  if (kHostBuild) {
    TORCH_CHECK(vector.device().is_cpu(), "vector must be on the CPU (the host build's device 0)");
  } else {
    TORCH_CHECK(vector.device().is_cuda(), "vector must be on CUDA");
  }
  TORCH_CHECK(vector.scalar_type() == at::kComplexFloat, "vector must be ComplexFloat");
  TORCH_CHECK(vector.dim() == 1, "vector must be 1-dimensional");
  checkInitialized();
  TORCH_CHECK(kHostBuild || vector.device().index() == 0,
              "vector must be on CUDA device 0, where the Gram matrix lives");
  TORCH_CHECK(n_amplitudes_ <= kMaxHessianAmplitudes, "computeCouplingHessian takes at most ",
              kMaxHessianAmplitudes, " amplitudes, the model has ", n_amplitudes_);
  const int n = static_cast<int>(vector.numel());
  TORCH_CHECK(n <= n_amplitudes_, "vector has ", n, " couplings, but the model has ", n_amplitudes_, " amplitudes");
  const at::Tensor c = params_mgr_.extendVector(vector, mainDevice()).to(at::kComplexFloat).contiguous();
  const int K = static_cast<int>(c.numel());
  TORCH_CHECK(K == n_amplitudes_, "vector of ", n, " couplings extends to ", K, " couplings, but the model has ",
              n_amplitudes_, " amplitudes");
  DeviceGuard restore(0);
  ensureGram();
  const MainDeviceTensor cOnMain(c);
  const double* H = couplingBlock(cOnMain.data<const float2>());

  const MainDeviceTensor out(at::zeros({2L * n, 2L * n}, at::TensorOptions().dtype(at::kDouble).device(mainDevice())));
  if (n == K) {
    ORNEX_CUDA_CHECK(cudaMemcpy(out.data<double>(), H, 4 * static_cast<std::size_t>(K) * K * sizeof(double),
                                cudaMemcpyDeviceToDevice),
                     "cudaMemcpy");
  } else {
    const ConstraintPairs pairs = uploadConstraintPairs(params_mgr_);
    reduceHessianWithConstraints(H, out.data<double>(), pairs.ref.get(), pairs.mem.get(),
                                 pairs.ratioRe.get(), pairs.ratioIm.get(), pairs.count, n, K);
  }
  return out.tensor();
}

const double* analysis::couplingBlock(const float2* cMain) const {
  const int K = n_amplitudes_;
  DeviceGuard restore(0);
  const std::size_t blockSize = 4 * static_cast<std::size_t>(K) * K;
  ScratchBuffers& scratch = hessian_scratch_;

  float2* q = scratch.get<float2>("coupling Hessian quadratic-form scratch", 0, K);
  double* form = scratch.get<double>("coupling Hessian normalisation", 0, 2);
  computeQuadraticForm(d_phsp_gram_.get(), cMain, q, form, form + 1, K);
  double N = 0.0;
  ORNEX_CUDA_CHECK(cudaMemcpy(&N, form, sizeof(double), cudaMemcpyDeviceToHost), "cudaMemcpy");

  double* H = scratch.get<double>("coupling Hessian", 0, blockSize);
  ORNEX_CUDA_CHECK(cudaMemset(H, 0, blockSize * sizeof(double)), "cudaMemset");
  double dataTotal = 0.0;
  for (int g = 0; g < n_gpus_; ++g) {
    const std::vector<int>& counts = gpu_event_counts_.at(g);
    const int nD = counts.size() > 1 ? counts[1] : 0, nB = counts.size() > 2 ? counts[2] : 0;
    dataTotal += nD;
    if (nD == 0 && nB == 0) continue;
    cudaSetDevice(g);
    float2* cLocal = scratch.get<float2>("coupling Hessian couplings", g, K);
    ORNEX_CUDA_CHECK(cudaMemcpyPeer(cLocal, g, cMain, 0, K * sizeof(float2)), "cudaMemcpyPeer");
    double* target = H;
    if (g != 0) {
      target = scratch.get<double>("coupling Hessian partial", g, blockSize);
      ORNEX_CUDA_CHECK(cudaMemset(target, 0, blockSize * sizeof(double)), "cudaMemset");
    }
    const float2* amps = d_amplitudes_.at(g).get();
    if (nD > 0)
      computeDataHessianContrib(amps + gpu_amp_offsets_.at(g).at(1), cLocal, nullptr, 1.0, target, nD,
                                n_polarizations_, K, &coupling_hessian_workspace_);
    if (nB > 0) {
      const double* w = g < static_cast<int>(d_bkg_weights_.size()) ? d_bkg_weights_[g].get() : nullptr;
      computeDataHessianContrib(amps + gpu_amp_offsets_.at(g).at(2), cLocal, w, -1.0, target, nB,
                                n_polarizations_, K, &coupling_hessian_workspace_);
    }
    if (g != 0) {
      cudaSetDevice(0);
      double* landing = scratch.get<double>("coupling Hessian partial (main device)", 0, blockSize);
      ORNEX_CUDA_CHECK(cudaMemcpyPeer(landing, 0, target, g, blockSize * sizeof(double)), "cudaMemcpyPeer");
      ORNEX_CUDA_CHECK(ORNEX_LAUNCH(daxpy_kernel, dim3(static_cast<unsigned int>((blockSize + 255) / 256)), dim3(256),
                                    0, H, landing, 1.0, static_cast<int>(blockSize)),
                       "daxpy_kernel");
      ORNEX_CUDA_CHECK(cudaDeviceSynchronize(), "daxpy_kernel");
    }
  }
  cudaSetDevice(0);
  computePhspHessian(d_phsp_gram_.get(), cMain, N, dataTotal - bkg_weight_sum_, H, K, &coupling_hessian_workspace_);
  return H;
}

}  // namespace ornex
