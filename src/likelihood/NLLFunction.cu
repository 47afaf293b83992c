#include "likelihood/NLLFunction.h"

#include <ATen/ATen.h>
#include <torch/csrc/autograd/functions/basic_ops.h>
#include <torch/csrc/autograd/functions/utils.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "analysis/GramMatrix.h"
#include "analysis/Tensors.h"
#include "likelihood/ColumnLikelihood.h"
#include "likelihood/LikelihoodKernels.h"
#include "likelihood/ResonanceGradient.h"

namespace ornex {

namespace {

/// Makes the per-device buffer lists fit G devices.
void sizeWorkspace(LikelihoodWorkspace& ws, std::size_t G) {
  for (auto* list : {&ws.couplings, &ws.gradients, &ws.dataFactors, &ws.bkgFactors, &ws.phspTotals})
    if (list->size() < G) list->resize(G);
  if (ws.eventSums.size() < G) ws.eventSums.resize(G);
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
  const auto label = [&in](std::size_t i) { return in.paramLabel ? in.paramLabel(i) : "unnamed"; };
  checkParameterValues(params, 0, label, "getNLL");
}

int sampleCount(const LikelihoodInputs& in, std::size_t g, std::size_t s) {
  const auto& row = in.eventCounts->at(g);
  return s < row.size() ? row[s] : 0;
}

/// Adds coefficient c times device g's coupling gradient to `sum` (A entries on the main device 0).
void gatherGradient(LikelihoodWorkspace& ws, int g, int A, float c, float2* sum) {
  const float2 alpha{c, 0.0f};
  if (g == 0) {
    axpyComplex(sum, ws.gradients[0].get(), alpha, A);
    return;
  }
  ORNEX_CUDA_CHECK(cudaMemcpyPeer(ws.landing.get(), 0, ws.gradients[g].get(), g, A * sizeof(float2)), "cudaMemcpyPeer");
  DeviceGuard onMain(0);
  axpyComplex(sum, ws.landing.get(), alpha, A);
}

/// The sum of every device's event sum ws.eventSums[g] over the devices whose count(g) is positive.
template <typename Count>
double readEventSums(LikelihoodWorkspace& ws, std::size_t G, Count count) {
  double sum = 0.0;
  for (std::size_t g = 0; g < G; ++g) {
    if (count(g) <= 0) continue;
    DeviceGuard onDevice(static_cast<int>(g));
    double part = 0.0;
    ORNEX_CUDA_CHECK(cudaMemcpy(&part, ws.eventSums[g].get(), sizeof(double), cudaMemcpyDeviceToHost),
                     "cudaMemcpy (event sum)");
    sum += part;
  }
  return sum;
}

/// The event sums of one sample (1 data, 2 background) on every device, their coupling gradients added to the
/// workspace's sum with coefficient `sign`; factors kept when `keepFactors`. Every device's pass is queued before
/// the first sum is read back, so the devices run at once. Returns the sum, counts the events.
double sampleSums(const LikelihoodInputs& in, std::size_t s, float sign, bool keepFactors, long long* events) {
  LikelihoodWorkspace& ws = *in.workspace;
  const int A = in.nAmps, P = in.nPol;
  const std::size_t G = in.amplitudes.size();
  for (std::size_t g = 0; g < G; ++g) {
    const int n = sampleCount(in, g, s);
    if (n <= 0) continue;
    const int device = static_cast<int>(g);
    DeviceGuard onDevice(device);
    auto& factorList = s == 1 ? ws.dataFactors : ws.bkgFactors;
    float2* factors = keepFactors ? ensureDeviceBuffer(factorList[g], device, static_cast<std::size_t>(n) * P,
                                                       "likelihood factors")
                                  : nullptr;
    float2* grad = ensureDeviceBuffer(ws.gradients[g], device, A, "likelihood coupling gradient");
    const double* w = s == 2 && g < in.bkgWeights.size() ? in.bkgWeights[g] : nullptr;
    queueFactorNLL(in.amplitudes[g] + in.ampOffsets->at(g).at(s), ws.couplings[g].get(), grad, n, P, A, w, factors,
                   ensureDeviceBuffer(ws.eventSums[g], device, 1, "likelihood event sum"));
    *events += n;
    gatherGradient(ws, device, A, sign, ws.gradSum.get());
  }
  return readEventSums(ws, G, [&](std::size_t g) { return sampleCount(in, g, s); });
}

/// The normalisation from the phase-space events themselves, for columns that have just changed: N = sum_e I_e / W
/// over the W phase-space events of every device, its gradient dN/dconj(v) into ws.normGrad, and each device's
/// totals kept in ws.phspTotals for the line-shape gradient. One pass over the phase-space amplitudes, where a new
/// Gram matrix would read them once for itself and once more for the totals.
double phaseSpaceNormalisation(const LikelihoodInputs& in) {
  LikelihoodWorkspace& ws = *in.workspace;
  const int A = in.nAmps, P = in.nPol;
  const std::size_t G = in.amplitudes.size();
  long long W = 0;
  for (std::size_t g = 0; g < G; ++g) W += std::max(sampleCount(in, g, 0), 0);
  float2* normGrad = ensureDeviceBuffer(ws.normGrad, 0, A, "normalisation gradient");
  ensureDeviceBuffer(ws.landing, 0, A, "likelihood gradient landing buffer");
  ORNEX_CUDA_CHECK(cudaMemset(normGrad, 0, A * sizeof(float2)), "cudaMemset");
  if (W == 0) return 0.0;
  for (std::size_t g = 0; g < G; ++g) {
    const int n = sampleCount(in, g, 0);
    if (n <= 0) continue;
    const int device = static_cast<int>(g);
    DeviceGuard onDevice(device);
    float2* totals = ensureDeviceBuffer(ws.phspTotals[g], device, static_cast<std::size_t>(n) * P, "phase-space totals");
    float2* grad = ensureDeviceBuffer(ws.gradients[g], device, A, "likelihood coupling gradient");
    queueIntensitySums(in.amplitudes[g] + in.ampOffsets->at(g).at(0), ws.couplings[g].get(), grad, n, P, A, totals,
                       ensureDeviceBuffer(ws.eventSums[g], device, 1, "likelihood event sum"));
    gatherGradient(ws, device, A, static_cast<float>(-1.0 / static_cast<double>(W)), normGrad);
  }
  return readEventSums(ws, G, [&](std::size_t g) { return sampleCount(in, g, 0); }) / static_cast<double>(W);
}

/// Copies the couplings of device 0 to every other device.
void broadcastCouplings(LikelihoodWorkspace& ws, std::size_t G, int A) {
  for (std::size_t g = 1; g < G; ++g) {
    ensureDeviceBuffer(ws.couplings[g], static_cast<int>(g), A, "likelihood couplings");
    ORNEX_CUDA_CHECK(
        cudaMemcpyPeer(ws.couplings[g].get(), static_cast<int>(g), ws.couplings[0].get(), 0, A * sizeof(float2)),
        "cudaMemcpyPeer");
  }
}

/// The Gram matrix of the phase-space columns as they are, built when it is not current.
void ensureGram(const LikelihoodInputs& in) {
  if (in.gramCurrent && *in.gramCurrent) return;
  std::vector<int> phspCounts;
  double W = 0.0;
  for (std::size_t g = 0; g < in.amplitudes.size(); ++g) {
    phspCounts.push_back(sampleCount(in, g, 0));
    W += phspCounts.back();
  }
  if (W <= 0) W = 1.0;
  refreshGramMatrix(in.gram, in.amplitudes, phspCounts, in.nPol, in.nAmps, 1.0 / W, in.workspace->gram);
  if (in.gramCurrent) *in.gramCurrent = true;
}

/// New amplitude columns for theta, with the line-shape derivatives the theta gradient contracts. The Gram matrix is
/// no longer current once a column changed; the likelihood with free line shapes does not use it
/// (phaseSpaceNormalisation), and its other users rebuild it.
void refreshColumns(const LikelihoodInputs& in, const double* theta) {
  std::vector<float2*> amps = in.amplitudes;
  if (in.ampCalc->reComputeAmps(amps, theta, in.nAmps, *in.eventOffsets, *in.ampOffsets, in.nPol, in.barrierRadius,
                                true) &&
      in.gramCurrent)
    *in.gramCurrent = false;
}

/// The gradient in theta of the whole likelihood, into ws.thetaGrad on device 0: the data and background passes
/// with their factors, and the normalisation's pass with the phase-space total amplitudes.
void thetaGradient(const LikelihoodInputs& in, double N, long long nData) {
  LikelihoodWorkspace& ws = *in.workspace;
  const std::size_t G = in.amplitudes.size();
  const std::size_t T = in.ampCalc->nFreeResParams();
  double* grad = ensureDeviceBuffer(ws.thetaGrad, 0, T, "theta gradient");
  ORNEX_CUDA_CHECK(cudaMemset(grad, 0, T * sizeof(double)), "cudaMemset");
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
  // The phase-space totals of phaseSpaceNormalisation.
  for (std::size_t g = 0; g < G; ++g)
    if (phsp[g] > 0) totals[g] = ws.phspTotals[g].get();
  in.ampCalc->computeResonanceGradient(totals, phsp, grad, scale, std::vector<int>(G, 0), couplings, d);
}

/// The gradient in the parameter layout [Re p (K) | Im p (K) | theta (T)] on the device of params: the coupling part
/// from dNLL/dconj(v) (ws.gradSum) through the coupling matrix, then theta's (ws.thetaGrad) when it is active.
at::Tensor parameterGradient(const LikelihoodInputs& in, const at::Tensor& params, bool thetaActive) {
  const Parameters& mgr = *in.params;
  LikelihoodWorkspace& ws = *in.workspace;
  const MainDeviceTensor r(at::empty({2 * mgr.couplingMatrix().nTotalParams}, params.options()));
  const MainDeviceTensor paramsOnMain(params);
  mgr.transformCouplingGradient(ws.gradSum.get(), ws.couplings[0].get(), paramsOnMain.data<const double>(),
                                r.data<double>());
  if (!thetaActive) return r.tensor();
  return at::cat({r.tensor(), deviceCopy(ws.thetaGrad.get(), in.ampCalc->nFreeResParams(), at::kDouble)});
}

/// Gives `result` (computed without a graph) a node that refuses to be differentiated, linked to what it depends
/// on, so that a second derivative through autograd raises instead of returning zeros.
void refuseSecondDerivative(at::Tensor& result, const at::Tensor& params, const at::Tensor& gradOutput) {
  auto node = c10::make_intrusive<torch::autograd::Error>(
      "getNLL's gradient cannot be differentiated again (its backward pass is once-differentiable): use "
      "getHessian(params) for the exact second derivatives",
      torch::autograd::collect_next_edges(params, gradOutput));
  torch::autograd::set_history(result, node);
}

#if !defined(ORNEX_CUDA_BUILD)
/// The samples of the likelihood's passes: the phase space (its intensities), the data and the weighted background
/// (their logarithms), those the analysis has.
std::vector<ColumnLikelihoodSample> likelihoodSamples(const LikelihoodInputs& in) {
  std::size_t nSamples = 0;
  for (const auto& row : *in.eventCounts) nSamples = std::max(nSamples, row.size());
  std::vector<ColumnLikelihoodSample> samples;
  if (nSamples > 0) samples.push_back({0, EventSum::Intensity, {}});
  if (nSamples > 1) samples.push_back({1, EventSum::LogIntensity, {}});
  if (nSamples > 2) samples.push_back({2, EventSum::LogIntensity, {in.bkgWeights.begin(), in.bkgWeights.end()}});
  return samples;
}

/// Whether the free line shapes take the one-pass likelihood over `samples` (likelihoodSamples): the host build's
/// form, for samples that cover the blocks' events.
bool columnLikelihoodApplies(const LikelihoodInputs& in, const std::vector<ColumnLikelihoodSample>& samples) {
  return columnLikelihoodEnabled() && columnLikelihoodCovers(*in.ampCalc, *in.eventCounts, *in.eventOffsets, samples);
}

/// The likelihood with free line shapes at theta in one pass per sample and device (columnLikelihoodPasses): the
/// value, its coupling gradient dNLL/dconj(v) into ws.gradSum and its theta gradient into ws.thetaGrad, both on
/// device 0, over `samples` (likelihoodSamples). A NaN or infinite NLL is returned as 1e30 with the event part of
/// the coupling gradient dropped.
double columnLikelihood(const LikelihoodInputs& in, const std::vector<ColumnLikelihoodSample>& samples,
                        const double* theta) {
  LikelihoodWorkspace& ws = *in.workspace;
  const std::size_t G = in.amplitudes.size();
  const int A = in.nAmps;
  const int T = static_cast<int>(in.ampCalc->nFreeResParams());
  const ColumnPlan plan = in.ampCalc->planColumns(in.amplitudes, theta, *in.eventOffsets, *in.ampOffsets);
  if (plan.wrote && in.gramCurrent) *in.gramCurrent = false;
  std::vector<const float2*> couplings;
  for (std::size_t g = 0; g < G; ++g) couplings.push_back(ws.couplings[g].get());
  const std::vector<ColumnLikelihoodSums> sums =
      columnLikelihoodPasses(ws.columnPass, *in.ampCalc, plan, in.amplitudes, *in.eventCounts, *in.eventOffsets,
                             *in.ampOffsets, couplings, samples, in.nPol, A, in.barrierRadius);
  const ColumnLikelihoodSums none{0.0, std::vector<std::complex<double>>(A), std::vector<double>(T, 0.0)};
  auto sample = [&](std::size_t s) -> const ColumnLikelihoodSums& {
    for (std::size_t k = 0; k < samples.size(); ++k)
      if (samples[k].index == s) return sums[k];
    return none;
  };
  const ColumnLikelihoodSums &phsp = sample(0), &data = sample(1), &bkg = sample(2);
  long long W = 0, nData = 0;
  for (std::size_t g = 0; g < G; ++g) {
    W += std::max(sampleCount(in, g, 0), 0);
    nData += std::max(sampleCount(in, g, 1), 0);
  }
  const double N = W > 0 ? phsp.value / static_cast<double>(W) : 0.0;
  checkNormalisation(N, "getNLL");
  const double nSignal = static_cast<double>(nData) - in.bkgWeightSum;
  double nll = (data.value - bkg.value) + nSignal * std::log(N);
  const bool finite = std::isfinite(nll);
  if (!finite) nll = 1e30;
  // d(nSignal ln N)/dconj(v) = nSignal / (N W) times the phase-space sums; -sum ln I and +sum w ln I give minus the
  // data's and plus the background's.
  const double norm = nSignal / (N * static_cast<double>(W));
  std::vector<float2> grad(static_cast<std::size_t>(A));
  for (int a = 0; a < A; ++a) {
    std::complex<double> g = norm * phsp.grad[a];
    if (finite) g += bkg.grad[a] - data.grad[a];
    grad[a] = make_float2(static_cast<float>(g.real()), static_cast<float>(g.imag()));
  }
  std::vector<double> thetaGrad(static_cast<std::size_t>(T));
  for (int t = 0; t < T; ++t) thetaGrad[t] = 2.0 * (bkg.theta[t] - data.theta[t] + norm * phsp.theta[t]);
  ORNEX_CUDA_CHECK(cudaMemcpy(ensureDeviceBuffer(ws.gradSum, 0, A, "likelihood gradient sum"), grad.data(),
                              A * sizeof(float2), cudaMemcpyHostToDevice),
                   "cudaMemcpy (coupling gradient)");
  ORNEX_CUDA_CHECK(cudaMemcpy(ensureDeviceBuffer(ws.thetaGrad, 0, T, "theta gradient"), thetaGrad.data(),
                              T * sizeof(double), cudaMemcpyHostToDevice),
                   "cudaMemcpy (theta gradient)");
  return nll;
}
#endif

/// The likelihood in its separate passes: with free line shapes the recomputed columns, the normalisation from the
/// phase-space events and the resonance gradient, else the normalisation of the Gram matrix. The coupling gradient
/// goes to ws.gradSum, the theta gradient (thetaActive) to ws.thetaGrad.
double separatePasses(const LikelihoodInputs& in, bool thetaActive, const double* theta) {
  LikelihoodWorkspace& ws = *in.workspace;
  const int A = in.nAmps;
  // Normalisation N (double) and its gradient dN/dconj(v): with free line shapes from the phase-space events of
  // the new columns, else as v^T G conj(v) of the Gram matrix.
  double N = 0.0;
  if (thetaActive) {
    refreshColumns(in, theta);
    N = phaseSpaceNormalisation(in);
  } else {
    ensureGram(in);
    double* scalars = ensureDeviceBuffer(ws.scalars, 0, 2, "likelihood scalars");
    computeQuadraticForm(in.gram, ws.couplings[0].get(), ensureDeviceBuffer(ws.normGrad, 0, A, "normalisation gradient"),
                         scalars, scalars + 1, A);
    ORNEX_CUDA_CHECK(cudaMemcpy(&N, scalars, sizeof(double), cudaMemcpyDeviceToHost), "cudaMemcpy");
  }
  checkNormalisation(N, "getNLL");

  ensureDeviceBuffer(ws.gradSum, 0, A, "likelihood gradient sum");
  ensureDeviceBuffer(ws.landing, 0, A, "likelihood gradient landing buffer");
  ORNEX_CUDA_CHECK(cudaMemset(ws.gradSum.get(), 0, A * sizeof(float2)), "cudaMemset");
  long long nData = 0, nBkg = 0;
  const double sData = sampleSums(in, 1, 1.0f, thetaActive, &nData);
  const double sBkg = sampleSums(in, 2, -1.0f, thetaActive, &nBkg);
  if (thetaActive) thetaGradient(in, N, nData);

  const double nSignal = static_cast<double>(nData) - in.bkgWeightSum;
  double nll = (sData - sBkg) + nSignal * std::log(N);
  if (!std::isfinite(nll)) {
    nll = 1e30;
    ORNEX_CUDA_CHECK(cudaMemset(ws.gradSum.get(), 0, A * sizeof(float2)), "cudaMemset");
  }
  axpyComplex(ws.gradSum.get(), ws.normGrad.get(), float2{static_cast<float>(nSignal / N), 0.0f}, A);
  return nll;
}

}  // namespace

void checkNormalisation(double N, const std::string& caller) {
  TORCH_CHECK_VALUE(N > 1e-30 && std::isfinite(N), caller, ": the phase-space normalisation of the model is ", N,
                    " at these parameters (are all couplings 0?); the likelihood needs a normalisation above 1e-30");
}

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
  mgr.applyCouplingMatrix(p, ensureDeviceBuffer(ws.couplings[0], 0, A, "likelihood couplings"));
  broadcastCouplings(ws, G, A);
  const bool thetaActive = in.ampCalc != nullptr && in.ampCalc->nFreeResParams() > 0 && T > 0;

  double nll = 0.0;
#if !defined(ORNEX_CUDA_BUILD)
  const std::vector<ColumnLikelihoodSample> samples =
      thetaActive ? likelihoodSamples(in) : std::vector<ColumnLikelihoodSample>();
  if (thetaActive && columnLikelihoodApplies(in, samples))
    nll = columnLikelihood(in, samples, p + 2 * K);
  else
#endif
    nll = separatePasses(in, thetaActive, p + 2 * K);
  ORNEX_CUDA_CHECK(cudaDeviceSynchronize(), "the likelihood kernels");

  ctx->save_for_backward({params});
  ctx->saved_data["gradient"] = parameterGradient(in, params, thetaActive);
  return at::scalar_tensor(nll, params.options());
}

torch::autograd::variable_list NLLFunction::backward(torch::autograd::AutogradContext* ctx,
                                                     torch::autograd::variable_list grad_outputs) {
  const at::Tensor gradient = ctx->saved_data["gradient"].toTensor();
  at::Tensor result;
  {
    at::NoGradGuard plain;
    result = gradient * grad_outputs[0];
  }
  if (at::GradMode::is_enabled()) refuseSecondDerivative(result, ctx->get_saved_variables().at(0), grad_outputs[0]);
  return {result, at::Tensor()};
}

}  // namespace ornex
