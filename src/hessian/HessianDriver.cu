// The exact Hessian of the negative log-likelihood in the fit's parameters: the coupling block from the event
// matrices and the Gram matrix, the resonance-parameter blocks from the amplitude blocks' derivative passes, then the
// chain rule from the amplitude couplings to the coupling-matrix parameters.

#include <ATen/ATen.h>

#include <complex>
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

/// The device-0 array `what` of `scratch` with `count` doubles, zeroed.
double* zeroedOnMain(ScratchBuffers& scratch, std::size_t count, const char* what) {
  double* b = scratch.get<double>(what, 0, count);
  if (count > 0) ORNEX_CUDA_CHECK(cudaMemset(b, 0, count * sizeof(double)), "cudaMemset");
  return b;
}

std::vector<double> toHost(const double* b, std::size_t count) {
  std::vector<double> out(count);
  if (count > 0)
    ORNEX_CUDA_CHECK(cudaMemcpy(out.data(), b, count * sizeof(double), cudaMemcpyDeviceToHost), "cudaMemcpy");
  return out;
}

int sampleCount(const std::vector<int>& counts, std::size_t s) { return s < counts.size() ? counts[s] : 0; }

/// The host copies of the theta passes' outputs (layouts of AmpCalc::computeUnifiedHessian, T = nFreeTheta).
struct ThetaSums {
  std::vector<double> htt, cross, crossSum, gradCoupling, gradTheta, hessTheta;
  double intensity = 0.0;
};

/// Adds to htt and cross the second derivatives of nSignal ln(mean phase-space intensity) over Np events.
void addNormalisationTerms(ThetaSums& sums, int A, int T, double Np, double nSignal) {
  const double Nbar = sums.intensity / Np;
  const double a = nSignal / (Np * Nbar), b = -nSignal / (Nbar * Nbar * Np * Np);
  for (int s = 0; s < T; ++s)
    for (int t = 0; t < T; ++t)
      sums.htt[s * T + t] += a * sums.hessTheta[s * T + t] + b * sums.gradTheta[s] * sums.gradTheta[t];
  const double c1 = 2.0 * nSignal / (Np * Nbar), c2 = 2.0 * nSignal / (Nbar * Nbar * Np * Np);
  for (int k = 0; k < A; ++k)
    for (int t = 0; t < T; ++t) {
      sums.cross[k * T + t] += c1 * sums.crossSum[k * T + t] + c2 * sums.gradTheta[t] * sums.gradCoupling[k];
      sums.cross[(A + k) * T + t] +=
          -c1 * sums.crossSum[(A + k) * T + t] - c2 * sums.gradTheta[t] * sums.gradCoupling[A + k];
    }
}

/// Writes cross (both triangles) and htt into Hext ((2A + T)^2, row-major over [Re v | Im v | theta]).
void placeThetaBlocks(const ThetaSums& sums, int A, int T, std::vector<double>& Hext) {
  const std::size_t base = 2 * static_cast<std::size_t>(A), n = base + T;
  for (std::size_t i = 0; i < base; ++i)
    for (int t = 0; t < T; ++t) Hext[i * n + base + t] = Hext[(base + t) * n + i] = sums.cross[i * T + t];
  for (int s = 0; s < T; ++s)
    for (int t = 0; t < T; ++t) Hext[(base + s) * n + base + t] = sums.htt[s * T + t];
}

}  // namespace

at::Tensor analysis::getHessian(const at::Tensor& params) {
  checkInitialized();
  TORCH_CHECK(n_amplitudes_ <= kMaxHessianAmplitudes, "getHessian takes at most ", kMaxHessianAmplitudes,
              " amplitudes, the model has ", n_amplitudes_);
  DeviceGuard restore(0);
  const MainDeviceTensor v(couplingsAt(params, "getHessian"));
  const auto* vMain = v.data<const float2>();
  const int A = n_amplitudes_;
  const int T = params_mgr_.nFreeTheta();
  const int K = params_mgr_.couplingMatrix().nTotalParams;
  const std::size_t n = 2 * static_cast<std::size_t>(A) + T;

  std::vector<double> Hext(n * n, 0.0);
  const std::vector<double> Hcc = toHost(couplingBlock(vMain), 4 * static_cast<std::size_t>(A) * A);
  for (int i = 0; i < 2 * A; ++i)
    for (int j = 0; j < 2 * A; ++j) Hext[i * n + j] = Hcc[static_cast<std::size_t>(i) * 2 * A + j];
  if (T > 0 && amp_calc_.nFreeResParams() > 0) addThetaBlocks(vMain, Hext);
  const std::vector<double> g = couplingGradient(vMain);

  cudaSetDevice(0);
  double* HextDevice = hessian_scratch_.get<double>("Hessian in the amplitude couplings", 0, Hext.size());
  double* gDevice = hessian_scratch_.get<double>("coupling gradient", 0, g.size());
  ORNEX_CUDA_CHECK(cudaMemcpy(HextDevice, Hext.data(), Hext.size() * sizeof(double), cudaMemcpyHostToDevice),
                   "cudaMemcpy");
  ORNEX_CUDA_CHECK(cudaMemcpy(gDevice, g.data(), g.size() * sizeof(double), cudaMemcpyHostToDevice), "cudaMemcpy");
  const long m = 2L * K + T;
  const MainDeviceTensor out(at::zeros({m, m}, at::TensorOptions().dtype(at::kDouble).device(mainDevice())));
  const MainDeviceTensor paramsOnMain(params);
  const double* p = paramsOnMain.data<double>();
  params_mgr_.precomputeJacobian(p);
  params_mgr_.transformExtendedHessian(HextDevice, p, gDevice, out.data<double>(), A, K, T);
  // The event sums of the two triangles round differently; the exact Hessian is symmetric.
  return (out.tensor() + out.tensor().t()).mul_(0.5).contiguous();
}

std::vector<double> analysis::couplingGradient(const float2* vMain) const {
  const int A = n_amplitudes_;
  DeviceGuard restore(0);
  std::vector<std::complex<double>> sum(A);
  std::vector<std::complex<float>> part(A);
  double dataTotal = 0.0;
  // d(-sum w ln I)/dconj(v) of one sample on device g, added with coefficient `sign`.
  auto addSample = [&](int g, const float2* vLocal, std::size_t s, const double* w, double sign) {
    const int nEv = sampleCount(gpu_event_counts_.at(g), s);
    if (nEv == 0) return;
    float2* grad = hessian_scratch_.get<float2>("coupling gradient of a sample", g, A);
    computeFactorNLL(d_amplitudes_.at(g).get() + gpu_amp_offsets_.at(g).at(s), vLocal, grad, nEv, n_polarizations_,
                     A, w, nullptr);
    ORNEX_CUDA_CHECK(cudaMemcpy(part.data(), grad, A * sizeof(float2), cudaMemcpyDeviceToHost), "cudaMemcpy");
    for (int a = 0; a < A; ++a) sum[a] += sign * std::complex<double>(part[a]);
  };
  for (int g = 0; g < n_gpus_; ++g) {
    dataTotal += sampleCount(gpu_event_counts_.at(g), 1);
    cudaSetDevice(g);
    float2* vLocal = hessian_scratch_.get<float2>("coupling gradient couplings", g, A);
    ORNEX_CUDA_CHECK(cudaMemcpyPeer(vLocal, g, vMain, 0, A * sizeof(float2)), "cudaMemcpyPeer");
    addSample(g, vLocal, 1, nullptr, 1.0);
    const double* w = g < static_cast<int>(d_bkg_weights_.size()) ? d_bkg_weights_[g].get() : nullptr;
    addSample(g, vLocal, 2, w, -1.0);
  }
  cudaSetDevice(0);
  float2* q = hessian_scratch_.get<float2>("coupling gradient normalisation", 0, A);
  double* form = hessian_scratch_.get<double>("coupling gradient normalisation value", 0, 2);
  computeQuadraticForm(d_phsp_gram_.get(), vMain, q, form, form + 1, A);
  double N = 0.0;
  ORNEX_CUDA_CHECK(cudaMemcpy(&N, form, sizeof(double), cudaMemcpyDeviceToHost), "cudaMemcpy");
  ORNEX_CUDA_CHECK(cudaMemcpy(part.data(), q, A * sizeof(float2), cudaMemcpyDeviceToHost), "cudaMemcpy");
  if (N > 1e-30)
    for (int a = 0; a < A; ++a) sum[a] += (dataTotal - bkg_weight_sum_) / N * std::complex<double>(part[a]);
  std::vector<double> g(2 * static_cast<std::size_t>(A));
  for (int a = 0; a < A; ++a) g[a] = 2.0 * sum[a].real(), g[A + a] = 2.0 * sum[a].imag();
  return g;
}

void analysis::addThetaBlocks(const float2* vMain, std::vector<double>& Hext) {
  const int A = n_amplitudes_;
  const int T = params_mgr_.nFreeTheta();
  DeviceGuard restore(0);
  const ThetaPassInputs in = thetaPassInputs(vMain);
  cudaSetDevice(0);
  const std::size_t cross = 2 * static_cast<std::size_t>(A) * T, tt = static_cast<std::size_t>(T) * T;
  const std::size_t twoA = 2 * static_cast<std::size_t>(A);
  ScratchBuffers& scratch = hessian_scratch_;
  double* Htt = zeroedOnMain(scratch, tt, "theta Hessian");
  double* crossHessian = zeroedOnMain(scratch, cross, "coupling-theta Hessian");
  double* crossSum = zeroedOnMain(scratch, cross, "coupling-theta intensity sums");
  double* gradCoupling = zeroedOnMain(scratch, twoA, "intensity coupling gradient");
  double* intensitySum = zeroedOnMain(scratch, 1, "intensity sum");
  double* gradTheta = zeroedOnMain(scratch, T, "intensity theta gradient");
  double* hessTheta = zeroedOnMain(scratch, tt, "intensity theta Hessian");
  const double d = config_.getBfD();
  const std::vector<const double*> unit(n_gpus_, nullptr);
  amp_calc_.computeUnifiedHessian(in.nData, Htt, T, in.dataOffset, 1.0, in.couplings, in.amps, A, unit, nullptr,
                                  nullptr, nullptr, crossHessian, nullptr, nullptr, d);
  amp_calc_.computeUnifiedHessian(in.nBkg, Htt, T, in.bkgOffset, -1.0, in.couplings, in.amps, A, in.bkgWeights,
                                  nullptr, nullptr, nullptr, crossHessian, nullptr, nullptr, d);
  amp_calc_.computeUnifiedHessian(in.nPhsp, nullptr, T, std::vector<int>(n_gpus_, 0), 0.0, in.couplings, in.amps, A,
                                  unit, intensitySum, gradTheta, hessTheta, nullptr, crossSum, gradCoupling, d);

  ThetaSums sums{toHost(Htt, tt),         toHost(crossHessian, cross), toHost(crossSum, cross),
                 toHost(gradCoupling, twoA), toHost(gradTheta, T),        toHost(hessTheta, tt),
                 toHost(intensitySum, 1)[0]};
  TORCH_CHECK(in.phspTotal > 0 && sums.intensity > 0.0,
              "getHessian: the model intensity summed over the phase-space sample is ", sums.intensity, " (",
              in.phspTotal, " events); the normalisation has no derivatives there");
  addNormalisationTerms(sums, A, T, static_cast<double>(in.phspTotal), in.dataTotal - bkg_weight_sum_);
  placeThetaBlocks(sums, A, T, Hext);
}

analysis::ThetaPassInputs analysis::thetaPassInputs(const float2* vMain) const {
  const int A = n_amplitudes_;
  ThetaPassInputs in;
  for (auto* list : {&in.nPhsp, &in.nData, &in.nBkg, &in.dataOffset, &in.bkgOffset}) list->resize(n_gpus_);
  in.couplings.resize(n_gpus_);
  in.amps.resize(n_gpus_);
  in.bkgWeights.assign(n_gpus_, nullptr);
  for (int g = 0; g < n_gpus_; ++g) {
    const std::vector<int>& counts = gpu_event_counts_.at(g);
    in.nPhsp[g] = sampleCount(counts, 0), in.nData[g] = sampleCount(counts, 1), in.nBkg[g] = sampleCount(counts, 2);
    in.dataOffset[g] = in.nPhsp[g], in.bkgOffset[g] = in.nPhsp[g] + in.nData[g];
    in.dataTotal += in.nData[g], in.phspTotal += in.nPhsp[g];
    in.amps[g] = d_amplitudes_.at(g).get();
    cudaSetDevice(g);
    float2* couplings = hessian_scratch_.get<float2>("Hessian couplings", g, A);
    ORNEX_CUDA_CHECK(cudaMemcpyPeer(couplings, g, vMain, 0, A * sizeof(float2)), "cudaMemcpyPeer");
    in.couplings[g] = couplings;
    // The background term is +w ln I: the pass differentiates -u ln I, so u = -w.
    const bool weighted = g < static_cast<int>(d_bkg_weights_.size()) && d_bkg_weights_[g].get() != nullptr;
    if (weighted && in.nBkg[g] > 0) {
      std::vector<double> w(in.nBkg[g]);
      ORNEX_CUDA_CHECK(cudaMemcpy(w.data(), d_bkg_weights_[g].get(), w.size() * sizeof(double), cudaMemcpyDeviceToHost),
                       "cudaMemcpy");
      for (double& x : w) x = -x;
      double* negated = hessian_scratch_.get<double>("negated background weights", g, w.size());
      ORNEX_CUDA_CHECK(cudaMemcpy(negated, w.data(), w.size() * sizeof(double), cudaMemcpyHostToDevice), "cudaMemcpy");
      in.bkgWeights[g] = negated;
    }
  }
  return in;
}

}  // namespace ornex
