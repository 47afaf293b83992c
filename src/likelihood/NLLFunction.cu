#include "likelihood/NLLFunction.h"

#include <ATen/ATen.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "analysis/GramMatrix.h"
#include "analysis/Tensors.h"
#include "likelihood/LikelihoodKernels.h"
#include "likelihood/ResonanceGradient.h"

namespace ornex {

namespace {

/// Makes `buffer` hold at least n elements on `device` (reallocating only when it is smaller or elsewhere).
template <typename T>
T* ensure(DeviceBuffer<T>& buffer, int device, std::size_t n, const char* what) {
  if (buffer.size() < n || buffer.device() != device || !buffer) buffer = DeviceBuffer<T>(device, n, what);
  return buffer.get();
}

/// Makes the per-device buffer lists fit G devices.
void sizeWorkspace(LikelihoodWorkspace& ws, std::size_t G) {
  for (auto* list : {&ws.couplings, &ws.gradients, &ws.dataFactors, &ws.bkgFactors, &ws.phspTotals})
    if (list->size() < G) list->resize(G);
  if (ws.blas.size() < G) ws.blas.resize(G);
}

/// The checks made before any device work.
void checkInputs(const at::Tensor& params, const LikelihoodInputs& in) {
  TORCH_CHECK(in.params != nullptr && in.params->initialized(), "Parameters not initialized");
  TORCH_CHECK(in.params->hasCouplingMatrix(), "Parameters hold no coupling matrix");
  TORCH_CHECK(params.dim() == 1, "params must be 1-dimensional");
  checkMainDeviceTensor(params, at::kDouble, "params");
  TORCH_CHECK(params.numel() == in.params->nParams(), "params size mismatch: got ", params.numel(), ", expected ",
              in.params->nParams());
  TORCH_CHECK(!in.amplitudes.empty(), "No GPUs provided");
}

int sampleCount(const LikelihoodInputs& in, std::size_t g, std::size_t s) {
  const auto& row = in.eventCounts->at(g);
  return s < row.size() ? row[s] : 0;
}

/// Adds coefficient c times device g's coupling gradient to the sum on the main device 0.
void gatherGradient(LikelihoodWorkspace& ws, int g, int A, float c) {
  const float2 alpha{c, 0.0f};
  if (g == 0) {
    axpyComplex(ws.gradSum.get(), ws.gradients[0].get(), alpha, A);
    return;
  }
  cudaMemcpyPeer(ws.landing.get(), 0, ws.gradients[g].get(), g, A * sizeof(float2));
  DeviceGuard onMain(0);
  axpyComplex(ws.gradSum.get(), ws.landing.get(), alpha, A);
}

/// The event sums of one sample (1 data, 2 background) on every device, their coupling gradients added to the
/// workspace's sum with coefficient `sign`; factors kept when `keepFactors`. Returns the sum, counts the events.
double sampleSums(const LikelihoodInputs& in, std::size_t s, float sign, bool keepFactors, long long* events) {
  LikelihoodWorkspace& ws = *in.workspace;
  const int A = in.nAmps, P = in.nPol;
  double sum = 0.0;
  for (std::size_t g = 0; g < in.amplitudes.size(); ++g) {
    const int n = sampleCount(in, g, s);
    if (n <= 0) continue;
    const int device = static_cast<int>(g);
    DeviceGuard onDevice(device);
    auto& factorList = s == 1 ? ws.dataFactors : ws.bkgFactors;
    float2* factors = keepFactors ? ensure(factorList[g], device, static_cast<std::size_t>(n) * P, "likelihood factors")
                                  : nullptr;
    float2* grad = ensure(ws.gradients[g], device, A, "likelihood coupling gradient");
    const double* w = s == 2 && g < in.bkgWeights.size() ? in.bkgWeights[g] : nullptr;
    sum += computeFactorNLL(in.amplitudes[g] + in.ampOffsets->at(g).at(s), ws.couplings[g].get(), grad, n, P, A, w,
                            factors);
    *events += n;
    gatherGradient(ws, device, A, sign);
  }
  return sum;
}

/// Copies the couplings of device 0 to every other device.
void broadcastCouplings(LikelihoodWorkspace& ws, std::size_t G, int A) {
  for (std::size_t g = 1; g < G; ++g) {
    ensure(ws.couplings[g], static_cast<int>(g), A, "likelihood couplings");
    cudaMemcpyPeer(ws.couplings[g].get(), static_cast<int>(g), ws.couplings[0].get(), 0, A * sizeof(float2));
  }
}

/// New amplitude columns for theta, then the Gram matrix from the new phase-space amplitudes.
void refreshAmplitudes(const LikelihoodInputs& in, const double* theta) {
  std::vector<float2*> amps = in.amplitudes;
  in.ampCalc->reComputeAmps(amps, theta, in.nAmps, *in.eventOffsets, *in.ampOffsets, in.nPol, in.barrierRadius);
  std::vector<int> phspCounts;
  double W = 0.0;
  for (std::size_t g = 0; g < in.amplitudes.size(); ++g) {
    phspCounts.push_back(sampleCount(in, g, 0));
    W += phspCounts.back();
  }
  if (W <= 0) W = 1.0;
  buildGramMatrix(in.gram, in.amplitudes, phspCounts, in.nPol, in.nAmps, 1.0 / W);
}

/// The gradient in theta of the whole likelihood, into ws.thetaGrad on device 0: the data and background passes
/// with their factors, and the normalisation's pass with the phase-space total amplitudes.
void thetaGradient(const LikelihoodInputs& in, double N, long long nData) {
  LikelihoodWorkspace& ws = *in.workspace;
  const std::size_t G = in.amplitudes.size();
  const int A = in.nAmps, P = in.nPol;
  const std::size_t T = in.ampCalc->nFreeResParams();
  double* grad = ensure(ws.thetaGrad, 0, T, "theta gradient");
  cudaMemset(grad, 0, T * sizeof(double));
  std::vector<float2*> couplings, factors(G, nullptr), bkgFactors(G, nullptr), totals(G, nullptr);
  std::vector<int> phsp(G), data(G), bkg(G), bkgOffsets(G);
  for (std::size_t g = 0; g < G; ++g) {
    couplings.push_back(ws.couplings[g].get());
    phsp[g] = sampleCount(in, g, 0);
    data[g] = sampleCount(in, g, 1);
    bkg[g] = sampleCount(in, g, 2);
    bkgOffsets[g] = phsp[g] + data[g];
    if (data[g] > 0) factors[g] = ws.dataFactors[g].get();
    if (bkg[g] > 0) bkgFactors[g] = ws.bkgFactors[g].get();
  }
  const double d = in.barrierRadius;
  if (nData > 0) in.ampCalc->computeResonanceGradient(factors, data, grad, 1.0, phsp, couplings, d);
  long long nBkg = 0;
  for (int n : bkg) nBkg += n;
  if (nBkg > 0) in.ampCalc->computeResonanceGradient(bkgFactors, bkg, grad, -1.0, bkgOffsets, couplings, d);

  long long nPhsp = 0;
  for (int n : phsp) nPhsp += n;
  if (nPhsp == 0 || !(N > 1e-30)) return;
  const double nSignal = static_cast<double>(nData) - in.bkgWeightSum;
  const double scale = -nSignal / (static_cast<double>(nPhsp) * N);
  const cuComplex one{1.0f, 0.0f}, zero{0.0f, 0.0f};
  for (std::size_t g = 0; g < G; ++g) {
    if (phsp[g] == 0) continue;
    const int device = static_cast<int>(g);
    DeviceGuard onDevice(device);
    totals[g] = ensure(ws.phspTotals[g], device, static_cast<std::size_t>(phsp[g]) * P, "phase-space totals");
    if (!ws.blas[g].get()) ws.blas[g] = BlasHandle(device);
    cublasCgemv_v2(ws.blas[g].get(), CUBLAS_OP_T, A, phsp[g] * P, &one, in.amplitudes[g], A, couplings[g], 1, &zero,
                   totals[g], 1);
  }
  in.ampCalc->computeResonanceGradient(totals, phsp, grad, scale, std::vector<int>(G, 0), couplings, d);
}

}  // namespace

at::Tensor NLLFunction::forward(torch::autograd::AutogradContext* ctx, const at::Tensor& params,
                                const LikelihoodInputs* inputs) {
  const LikelihoodInputs& in = *inputs;
  checkInputs(params, in);
  LikelihoodWorkspace& ws = *in.workspace;
  Parameters& mgr = *in.params;
  const std::size_t G = in.amplitudes.size();
  const int A = in.nAmps;
  const int K = mgr.couplingMatrix().nTotalParams;
  const int T = mgr.nFreeTheta();
  DeviceGuard onMain(0);
  const MainDeviceTensor paramsOnMain(params);
  const double* p = paramsOnMain.data<double>();
  sizeWorkspace(ws, G);

  // Couplings on every device; theta is the tail of the parameter vector.
  mgr.applyCouplingMatrix(p, ensure(ws.couplings[0], 0, A, "likelihood couplings"));
  broadcastCouplings(ws, G, A);
  const bool thetaActive = in.ampCalc != nullptr && in.ampCalc->nFreeResParams() > 0 && T > 0;
  if (thetaActive) refreshAmplitudes(in, p + 2 * K);

  // Normalisation N = v^T G conj(v) (double) and its gradient dN/dconj(v).
  double* scalars = ensure(ws.scalars, 0, 2, "likelihood scalars");
  computeQuadraticForm(in.gram, ws.couplings[0].get(), ensure(ws.normGrad, 0, A, "normalisation gradient"), scalars,
                       scalars + 1, A);
  double N = 0.0;
  cudaMemcpy(&N, scalars, sizeof(double), cudaMemcpyDeviceToHost);

  ensure(ws.gradSum, 0, A, "likelihood gradient sum");
  ensure(ws.landing, 0, A, "likelihood gradient landing buffer");
  cudaMemset(ws.gradSum.get(), 0, A * sizeof(float2));
  long long nData = 0, nBkg = 0;
  const double sData = sampleSums(in, 1, 1.0f, thetaActive, &nData);
  const double sBkg = sampleSums(in, 2, -1.0f, thetaActive, &nBkg);
  if (thetaActive) thetaGradient(in, N, nData);

  if (!(N > 1e-30) || !std::isfinite(N)) N = 1e-30;
  const double nSignal = static_cast<double>(nData) - in.bkgWeightSum;
  double nll = (sData - sBkg) + nSignal * std::log(N);
  if (!std::isfinite(nll)) {
    nll = 1e30;
    cudaMemset(ws.gradSum.get(), 0, A * sizeof(float2));
  }
  axpyComplex(ws.gradSum.get(), ws.normGrad.get(), float2{static_cast<float>(nSignal / N), 0.0f}, A);
  cudaDeviceSynchronize();

  ctx->save_for_backward({params});
  ctx->saved_data["global_extended_grad"] = deviceCopy(ws.gradSum.get(), A, at::kComplexFloat);
  ctx->saved_data["grad_theta"] = thetaActive ? deviceCopy(ws.thetaGrad.get(), in.ampCalc->nFreeResParams(), at::kDouble)
                                              : at::empty({0}, params.options());
  ctx->saved_data["params_ptr"] = reinterpret_cast<std::int64_t>(in.params);
  return at::scalar_tensor(nll, params.options());
}

torch::autograd::variable_list NLLFunction::backward(torch::autograd::AutogradContext* ctx,
                                                     torch::autograd::variable_list grad_outputs) {
  const at::Tensor params = ctx->get_saved_variables().at(0);
  const at::Tensor g = ctx->saved_data["global_extended_grad"].toTensor();
  const at::Tensor gradTheta = ctx->saved_data["grad_theta"].toTensor();
  const auto* mgr = reinterpret_cast<const Parameters*>(ctx->saved_data["params_ptr"].toInt());
  const CouplingMatrixResult& matrix = mgr->couplingMatrix();
  DeviceGuard onMain(0);
  const MainDeviceTensor v(at::empty({matrix.nAmps}, params.options().dtype(at::kComplexFloat)));
  const MainDeviceTensor r(at::empty({2 * matrix.nTotalParams}, params.options()));
  const MainDeviceTensor paramsOnMain(params), gOnMain(g);
  const double* p = paramsOnMain.data<double>();
  mgr->applyCouplingMatrix(p, v.data<float2>());
  mgr->transformCouplingGradient(gOnMain.data<const float2>(), v.data<const float2>(), p, r.data<double>());
  at::Tensor result = gradTheta.numel() > 0 ? at::cat({r.tensor(), gradTheta}) : r.tensor();
  return {result * grad_outputs[0], at::Tensor()};
}

}  // namespace ornex
