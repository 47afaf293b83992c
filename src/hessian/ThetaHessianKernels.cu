#include "hessian/ThetaHessianKernels.h"

namespace ornex {

__global__ void computeSfromAmpsKernel(thrust::complex<double>* S, double* I, const float2* amps,
                                       const float2* couplings, int nEv, int nPol, int K) {
  const long long iLong = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (iLong >= nEv) return;
  const long long i = iLong;
  double intensity = 0.0;
  for (int p = 0; p < nPol; ++p) {
    const float2* A = amps + (i * nPol + p) * K;
    thrust::complex<double> s(0.0, 0.0);
    for (int k = 0; k < K; ++k)
      s += thrust::complex<double>(couplings[k].x, couplings[k].y) * thrust::complex<double>(A[k].x, A[k].y);
    S[i * nPol + p] = s;
    intensity += thrust::norm(s);
  }
  I[i] = intensity;
}

namespace {

using StageNumber = Var<double, 2, true>;
using StageComplex = ComplexVar<double, 2, true>;

/// The block's parameters in one pass: variable x (derivative slot 0) and, for y >= 0, variable y (slot 1) are
/// parameters (record, index) read from varParams; every other parameter is a constant.
struct PairVariableParams {
  const DeviceResonance* res;
  const double* params;
  const int* varParams;
  int x;
  int y;
  __host__ __device__ StageNumber operator()(int r, int j) const {
    StageNumber v(params[res[r].paramOffset + j]);
    if (varParams[2 * x] == r && varParams[2 * x + 1] == j) v.grad[0] = 1.0;
    if (y >= 0 && varParams[2 * y] == r && varParams[2 * y + 1] == j) v.grad[1] = 1.0;
    return v;
  }
};

/// One pass of hessianStageKernel for event i over the pair (x, y) (y = -1: x alone); owns[s] says whether the pass
/// writes the first-order entries and the diagonal Q entry of the variable in derivative slot s.
__device__ void stagePass(const ThetaChunk& chunk, const ThetaStageBlock& b, int i, int x, int y, const bool owns[2]) {
  using C = thrust::complex<double>;
  const int nPol = chunk.nPol, n = b.nVars;
  const int e = b.evFirst + i;
  const int var[2] = {x, y};
  const C* S = chunk.S + static_cast<long long>(i) * nPol;
  C* dS = chunk.dS + (static_cast<long long>(i) * chunk.nA + b.firstVar) * nPol;
  C* W = chunk.W + static_cast<long long>(i) * chunk.wStride + b.wOffset;
  double* Q = chunk.Q + static_cast<long long>(i) * chunk.qStride + b.qOffset;
  for (int s = 0; s < 2; ++s)
    if (owns[s])
      for (int p = 0; p < nPol; ++p) dS[var[s] * nPol + p] = C(0.0, 0.0);

  const PairVariableParams paramOf{b.res, b.params, b.varParams, x, y};
  const long long nEvTot = b.nEvTot;
  double diagonal[2] = {0.0, 0.0};
  double mixed = 0.0;
  for (int c = 0; c < b.nSL; ++c) {
    const C v(b.couplings[b.ampOffset + c].x, b.couplings[b.ampOffset + c].y);
    C Wc[2] = {C(0.0, 0.0), C(0.0, 0.0)};
    for (int t = 0; t < b.nTerms; ++t) {
      StageComplex P(StageNumber(1.0), StageNumber(0.0));
      forEachVertexFactor<StageNumber>(b.kinematics + kinematicsIndex(t, nEvTot, e, b.nNodes, 0), c, b.slCombs,
                                       b.res, b.nRes, paramOf, b.channels, b.nodes, b.nNodes, b.d,
                                       [&](const StageComplex& X) { P = complexProduct(P, X); });
      const C* a = b.slAmps + ((static_cast<long long>(t) * b.nSL + c) * nEvTot + e) * nPol;
      C Z(0.0, 0.0);
      for (int p = 0; p < nPol; ++p) Z += a[p] * thrust::conj(S[p]);
      const C Y = v * Z;
      if (y >= 0) mixed += (C(P.re.hess[0][1], P.im.hess[0][1]) * Y).real();
      for (int s = 0; s < 2; ++s) {
        if (!owns[s]) continue;
        const C dP(P.re.grad[s], P.im.grad[s]);
        Wc[s] += dP * Z;
        diagonal[s] += (C(P.re.hess[s][s], P.im.hess[s][s]) * Y).real();
        for (int p = 0; p < nPol; ++p) dS[var[s] * nPol + p] += v * a[p] * dP;
      }
    }
    for (int s = 0; s < 2; ++s)
      if (owns[s]) W[c * n + var[s]] = Wc[s];
  }

  if (y >= 0) Q[x * n + y] = Q[y * n + x] = mixed;
  double* d1 = chunk.d1 + static_cast<long long>(i) * chunk.nA + b.firstVar;
  for (int s = 0; s < 2; ++s) {
    if (!owns[s]) continue;
    const int k = var[s];
    Q[k * n + k] = diagonal[s];
    double dI = 0.0;
    for (int p = 0; p < nPol; ++p) dI += 2.0 * (thrust::conj(S[p]) * dS[k * nPol + p]).real();
    d1[k] = -dI / chunk.I[i];
  }
}

}  // namespace

__global__ void hessianStageKernel(ThetaChunk chunk, ThetaStageBlock b) {
  const long long iLong = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (iLong >= chunk.nEv || b.nVars < 1) return;
  const int i = static_cast<int>(iLong);
  if (!(chunk.I[i] >= kThetaHessianMinIntensity)) return;
  if (b.nVars == 1) {
    const bool owns[2] = {true, false};
    stagePass(chunk, b, i, 0, -1, owns);
    return;
  }
  for (int x = 0; x + 1 < b.nVars; ++x)
    for (int y = x + 1; y < b.nVars; ++y) {
      const bool owns[2] = {x == 0 && y == 1, x == 0};
      stagePass(chunk, b, i, x, y, owns);
    }
}

namespace {

/// The theta-theta entries of event i (contribution row `row`): every ordered pair of variables with theta indices.
__device__ void combineThetaTheta(const ThetaChunk& chunk, const ThetaVariable* vars, int i, long long row, double I,
                                  double w, bool phaseSpace, const ThetaOutputs& out, int nT,
                                  const ThetaContributions& c) {
  double* target = phaseSpace ? out.hessSum : out.H;
  const int targetOutput = phaseSpace ? 1 : 0;
  if (!target && !(phaseSpace && out.gradTheta)) return;
  const int nA = chunk.nA, nPol = chunk.nPol;
  const thrust::complex<double>* dS = chunk.dS + static_cast<long long>(i) * nA * nPol;
  const double* d1 = chunk.d1 + static_cast<long long>(i) * nA;
  const double* Q = chunk.Q + static_cast<long long>(i) * chunk.qStride;
  for (int a = 0; a < nA; ++a) {
    const ThetaVariable va = vars[a];
    if (va.theta < 0) continue;
    if (phaseSpace && out.gradTheta) c.add(2, va.theta, row, d1[a] * I);
    if (!target) continue;
    for (int b = 0; b < nA; ++b) {
      const ThetaVariable vb = vars[b];
      if (vb.theta < 0) continue;
      double overlap = 0.0;
      for (int p = 0; p < nPol; ++p) overlap += (dS[a * nPol + p] * thrust::conj(dS[b * nPol + p])).real();
      double Iab = 2.0 * overlap;
      if (va.qOffset == vb.qOffset) Iab += 2.0 * Q[va.qOffset + va.local * va.nLocal + vb.local];
      c.add(targetOutput, va.theta * nT + vb.theta, row, phaseSpace ? Iab : w * (d1[a] * d1[b] - Iab / I));
    }
  }
}

/// The coupling-theta entries and the coupling gradient of event i (contribution row `row`).
__device__ void combineCouplingTheta(const ThetaChunk& chunk, const ThetaVariable* vars, int i, long long row,
                                     double I, double w, bool phaseSpace, const float2* amps, int K,
                                     const ThetaOutputs& out, int nT, const ThetaContributions& c) {
  double* target = phaseSpace ? out.crossSum : out.cross;
  const int targetOutput = phaseSpace ? 5 : 4;
  double* gradCoupling = phaseSpace ? out.gradCoupling : nullptr;
  if (!target && !gradCoupling) return;
  const int nA = chunk.nA, nPol = chunk.nPol;
  const thrust::complex<double>* S = chunk.S + static_cast<long long>(i) * nPol;
  const thrust::complex<double>* dS = chunk.dS + static_cast<long long>(i) * nA * nPol;
  const thrust::complex<double>* W = chunk.W + static_cast<long long>(i) * chunk.wStride;
  const double* d1 = chunk.d1 + static_cast<long long>(i) * nA;
  const float2* A = amps + static_cast<long long>(i) * nPol * K;
  for (int k = 0; k < K; ++k) {
    thrust::complex<double> RJ(0.0, 0.0);
    for (int p = 0; p < nPol; ++p) RJ += thrust::complex<double>(A[p * K + k].x, A[p * K + k].y) * thrust::conj(S[p]);
    if (gradCoupling) {
      c.add(6, k, row, RJ.real());
      c.add(6, K + k, row, RJ.imag());
    }
    if (!target) continue;
    for (int a = 0; a < nA; ++a) {
      const ThetaVariable va = vars[a];
      if (va.theta < 0) continue;
      thrust::complex<double> UV(0.0, 0.0);
      for (int p = 0; p < nPol; ++p)
        UV += thrust::complex<double>(A[p * K + k].x, A[p * K + k].y) * thrust::conj(dS[a * nPol + p]);
      const int column = k - va.ampOffset;
      if (column >= 0 && column < va.nSL) UV += W[va.wOffset + column * va.nLocal + va.local];
      const int re = k * nT + va.theta, im = (K + k) * nT + va.theta;
      if (phaseSpace) {
        c.add(targetOutput, re, row, UV.real());
        c.add(targetOutput, im, row, UV.imag());
      } else {
        c.add(targetOutput, re, row, -2.0 * w / I * (UV.real() + d1[a] * RJ.real()));
        c.add(targetOutput, im, row, 2.0 * w / I * (UV.imag() + d1[a] * RJ.imag()));
      }
    }
  }
}

}  // namespace

__global__ void hessianCombineKernel(ThetaChunk chunk, const ThetaVariable* vars, const float2* amps, int K,
                                     const double* weights, double sampleSign, ThetaOutputs out, int nT,
                                     ThetaContributions c) {
  const long long iLong = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (iLong >= chunk.nEv) return;
  const int i = static_cast<int>(iLong);
  const double I = chunk.I[i];
  if (!(I >= kThetaHessianMinIntensity)) return;
  const bool phaseSpace = sampleSign == 0.0;
  const double w = weights ? weights[i] : sampleSign;
  const long long row = c.rowOf(i);
  if (phaseSpace && out.sum) c.add(3, 0, row, I);
  combineThetaTheta(chunk, vars, i, row, I, w, phaseSpace, out, nT, c);
  combineCouplingTheta(chunk, vars, i, row, I, w, phaseSpace, amps, K, out, nT, c);
}

namespace theta_hessian_detail {

// The output entry that contribution slot `slot` sums into.
__host__ __device__ inline double* slotTarget(const ThetaContributions& c, const ThetaOutputs& out, int slot) {
  int o = 0;
  while (o + 1 < kThetaOutputCount && !(c.offset[o] >= 0 && slot >= c.offset[o] && slot < c.offset[o] + c.size[o]))
    ++o;
  return thetaOutput(out, o) + (slot - c.offset[o]);
}

}  // namespace theta_hessian_detail

__global__ void reduceThetaContributionsKernel(ThetaContributions c, ThetaOutputs out, int firstSlot) {
  const int slot = firstSlot + static_cast<int>(blockIdx.y);
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  const double value = i < c.nEv ? c.at(slot, i) : 0.0;
  blockSumAtomicAdd(theta_hessian_detail::slotTarget(c, out, slot), value);
}

__global__ void reduceThetaContributionsRangesKernel(ThetaContributions c, ThetaOutputs out, int firstSlot) {
  const int slot = firstSlot + static_cast<int>(blockIdx.y);
  const long long part = blockIdx.x, parts = gridDim.x;
  double sum = 0.0;
  for (long long i = part * c.nEv / parts, last = (part + 1) * c.nEv / parts; i < last; ++i) sum += c.at(slot, i);
  atomicAdd(theta_hessian_detail::slotTarget(c, out, slot), sum);
}

}  // namespace ornex
