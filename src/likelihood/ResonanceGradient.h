#pragma once
// Derivative of a per-sample likelihood sum in the free resonance parameters: the line-shape products of every
// block's amplitude columns are evaluated with forward-mode derivative numbers and contracted with per-event
// factors. The host side is AmpCalc::computeResonanceGradient (declared with AmpCalc, defined with this kernel).

#include "amplitudes/AmpCalc.h"
#include "amplitudes/ResonanceColumns.h"
#include "Backend.h"
#include "physics/LineShapes.h"
#include "physics/PhysicsRecords.h"

namespace ornex {

/// Most variables of one resonanceGradientKernel instance: every parameter a line shape reads can be free at once
/// (a Flatte resonance's mass and its four couplings). Instances exist for N = 1 .. kMaxGradientVariables.
constexpr int kMaxGradientVariables = kMaxLineShapeParams;

/// Adds, for one resonance r of one block, the derivative of a per-event sum in its N free parameters to
/// partial[slotIndex[k]], k < N. Thread i < nEv handles event e = i + evOffset of the device's event order (SL
/// amplitudes and derivatives are read at e, factors at i). For every line-shape group u of `groups` (the table of
/// `lineShapeGroups`) and amplitude term t < nTerms (term 0 the topology, later terms its identical-particle
/// exchanges), dP_ut/dx_k is the derivative of the group's line-shape product in variable k, as the column pass
/// wrote it: derivatives[derivativeIndex(u, t, k, nTerms, N, nEvTot, e)] (`LineShapeDerivative`), nEvTot the
/// device's events. With
///   X_ut = sum_{c in u} v[ampOffset + c] sum_p a(t, c, e, p) conj(f(i, p)),  a(t, c, e, p) = slAmps[((t nSLCombs +
///          c) nEvTot + e) nPol + p], f(i, p) = factors[i nPol + p],
/// the thread adds -2 scale sum_{u,t} Re(dP_ut/dx_k X_ut): with f = w S / I this is scale times the derivative of
/// -w_e ln I_e, with f = S it is -scale dI_e/dx_k. Couplings and factors are complex64, widened; the sums over u and
/// t are in double, one atomic double addition per block and variable (blockSumAtomicAdd; the slots of the
/// variables are distinct). Launch with ceil(nEv/256) blocks of 256 threads.
/// The per-event sum of resonanceGradientKernel: g[k] += sum_{u,t} Re(dP_ut/dx_k X_ut) for event e with factors f.
template <int N>
__device__ ORNEX_INLINE void resonanceGradientOfEvent(const float2* f, const thrust::complex<double>* derivatives,
                                                      long long nEvTot, int nTerms, const int* groups, int nGroups,
                                                      int e, int nPol, const thrust::complex<double>* slAmps,
                                                      const float2* couplings, int ampOffset, int nSLCombs,
                                                      double g[N]) {
  const int* members = groups + nGroups + 1;
  for (int u = 0; u < nGroups; ++u)
    for (int t = 0; t < nTerms; ++t) {
      // The combinations of a group share their line-shape product: X sums their contractions.
      thrust::complex<double> X(0.0, 0.0);
      for (int j = groups[u]; j < groups[u + 1]; ++j) {
        const int c = members[j];
        const thrust::complex<double>* a = slAmps + ((static_cast<long long>(t) * nSLCombs + c) * nEvTot + e) * nPol;
        thrust::complex<double> sum(0.0, 0.0);
        for (int p = 0; p < nPol; ++p) sum += a[p] * thrust::complex<double>(f[p].x, -f[p].y);
        X += thrust::complex<double>(couplings[ampOffset + c].x, couplings[ampOffset + c].y) * sum;
      }
      for (int k = 0; k < N; ++k) {
        const thrust::complex<double> dP = derivatives[derivativeIndex(u, t, k, nTerms, N, nEvTot, e)];
        g[k] += dP.real() * X.real() - dP.imag() * X.imag();
      }
    }
}

/// Asks for event e's line-shape derivatives (nGroups x nTerms x N runs of nEvTot) ahead of their use (host build;
/// nothing past the last event).
template <int N>
__device__ ORNEX_INLINE void prefetchLineShapeDerivatives(const thrust::complex<double>* derivatives, int nGroups,
                                                          int nTerms, long long nEvTot, long long e) {
#if !defined(ORNEX_CUDA_BUILD)
  if (e >= nEvTot) return;
  for (int run = 0; run < nGroups * nTerms * N; ++run) ORNEX_PREFETCH(derivatives + run * nEvTot + e);
#endif
}

template <int N>
__global__ void resonanceGradientKernel(const float2* factors, const thrust::complex<double>* derivatives, int nEvTot,
                                        int nTerms, const int* groups, int nGroups, double* partial,
                                        const int* slotIndex, int nEv, int nPol, double scale, int evOffset,
                                        const thrust::complex<double>* slAmps, const float2* couplings, int ampOffset,
                                        int nSLCombs) {
  const long long iLong = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  double g[N];
  for (int k = 0; k < N; ++k) g[k] = 0.0;
  // Threads past the events contribute zeros: every thread of the block takes part in the block sums.
  if (iLong < nEv && nSLCombs >= 1) {
    const int i = static_cast<int>(iLong);
    const long long ahead = i + evOffset + kLineShapePrefetchEvents;
    prefetchSpinOrbitAmplitudes(slAmps, nTerms, nSLCombs, nEvTot, ahead, nPol);
    prefetchLineShapeDerivatives<N>(derivatives, nGroups, nTerms, nEvTot, ahead);
    resonanceGradientOfEvent<N>(factors + static_cast<long long>(i) * nPol, derivatives, nEvTot, nTerms, groups,
                                nGroups, i + evOffset, nPol, slAmps, couplings, ampOffset, nSLCombs, g);
  }
  for (int k = 0; k < N; ++k) blockSumAtomicAdd(&partial[slotIndex[k]], -2.0 * scale * g[k]);
}

}  // namespace ornex
