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

/// The theta-theta entries of event i: every ordered pair of variables with theta indices.
__device__ void combineThetaTheta(const ThetaChunk& chunk, const ThetaVariable* vars, int i, double I, double w,
                                  bool phaseSpace, const ThetaOutputs& out, int nT) {
  double* target = phaseSpace ? out.hessSum : out.H;
  if (!target && !(phaseSpace && out.gradTheta)) return;
  const int nA = chunk.nA, nPol = chunk.nPol;
  const thrust::complex<double>* dS = chunk.dS + static_cast<long long>(i) * nA * nPol;
  const double* d1 = chunk.d1 + static_cast<long long>(i) * nA;
  const double* Q = chunk.Q + static_cast<long long>(i) * chunk.qStride;
  for (int a = 0; a < nA; ++a) {
    const ThetaVariable va = vars[a];
    if (va.theta < 0) continue;
    if (phaseSpace && out.gradTheta) atomicAdd(&out.gradTheta[va.theta], d1[a] * I);
    if (!target) continue;
    for (int b = 0; b < nA; ++b) {
      const ThetaVariable vb = vars[b];
      if (vb.theta < 0) continue;
      double overlap = 0.0;
      for (int p = 0; p < nPol; ++p) overlap += (dS[a * nPol + p] * thrust::conj(dS[b * nPol + p])).real();
      double Iab = 2.0 * overlap;
      if (va.qOffset == vb.qOffset) Iab += 2.0 * Q[va.qOffset + va.local * va.nLocal + vb.local];
      double* at = &target[static_cast<long long>(va.theta) * nT + vb.theta];
      atomicAdd(at, phaseSpace ? Iab : w * (d1[a] * d1[b] - Iab / I));
    }
  }
}

/// The coupling-theta entries and the coupling gradient of event i.
__device__ void combineCouplingTheta(const ThetaChunk& chunk, const ThetaVariable* vars, int i, double I, double w,
                                     bool phaseSpace, const float2* amps, int K, const ThetaOutputs& out, int nT) {
  double* target = phaseSpace ? out.crossSum : out.cross;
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
      atomicAdd(&gradCoupling[k], RJ.real());
      atomicAdd(&gradCoupling[K + k], RJ.imag());
    }
    if (!target) continue;
    for (int a = 0; a < nA; ++a) {
      const ThetaVariable va = vars[a];
      if (va.theta < 0) continue;
      thrust::complex<double> UV(0.0, 0.0);
      for (int p = 0; p < nPol; ++p)
        UV += thrust::complex<double>(A[p * K + k].x, A[p * K + k].y) * thrust::conj(dS[a * nPol + p]);
      const int c = k - va.ampOffset;
      if (c >= 0 && c < va.nSL) UV += W[va.wOffset + c * va.nLocal + va.local];
      double* re = &target[static_cast<long long>(k) * nT + va.theta];
      double* im = &target[static_cast<long long>(K + k) * nT + va.theta];
      if (phaseSpace) {
        atomicAdd(re, UV.real());
        atomicAdd(im, UV.imag());
      } else {
        atomicAdd(re, -2.0 * w / I * (UV.real() + d1[a] * RJ.real()));
        atomicAdd(im, 2.0 * w / I * (UV.imag() + d1[a] * RJ.imag()));
      }
    }
  }
}

}  // namespace

__global__ void hessianCombineKernel(ThetaChunk chunk, const ThetaVariable* vars, const float2* amps, int K,
                                     const double* weights, double sampleSign, ThetaOutputs out, int nT) {
  const long long iLong = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (iLong >= chunk.nEv) return;
  const int i = static_cast<int>(iLong);
  const double I = chunk.I[i];
  if (!(I >= kThetaHessianMinIntensity)) return;
  const bool phaseSpace = sampleSign == 0.0;
  const double w = weights ? weights[i] : sampleSign;
  if (phaseSpace && out.sum) atomicAdd(out.sum, I);
  combineThetaTheta(chunk, vars, i, I, w, phaseSpace, out, nT);
  combineCouplingTheta(chunk, vars, i, I, w, phaseSpace, amps, K, out, nT);
}

}  // namespace ornex
