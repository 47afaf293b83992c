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

/// a b for complex numbers of derivative numbers.
template <typename T, int N, bool H>
__host__ __device__ ORNEX_INLINE ComplexVar<T, N, H> complexProduct(const ComplexVar<T, N, H>& a,
                                                              const ComplexVar<T, N, H>& b) {
  return ComplexVar<T, N, H>(a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re);
}

/// The parameters of a block as derivative numbers V: parameter j < nVars of record `resonance` is vars[j] (the
/// variables and the resonance's other read parameters), every other parameter a constant read from `params`.
template <typename V>
struct VariableParams {
  const DeviceResonance* res;
  const double* params;
  int resonance;
  const V* vars;
  int nVars;
  __host__ __device__ V operator()(int r, int j) const {
    return r == resonance && j < nVars ? vars[j] : V(params[res[r].paramOffset + j]);
  }
};

/// Adds, for one resonance r of one block, the derivative of a per-event sum in its N free parameters to
/// partial[slotIndex[k]], k < N. Thread i < nEv handles event e = i + evOffset of the device's event order
/// (momenta and SL amplitudes are read at e, factors at i). Variable k is parameter paramIndex[k] of r (a
/// parameter its line shape reads, `lineShapeReadsParam`); the block's other parameters are constants. For every
/// SL combination c (evaluated once per group of `groups`, the table of `lineShapeGroups`) and amplitude term
/// t < nTerms (term t's momenta record termMomenta[t], term 0 the topology,
/// later terms its identical-particle exchanges), P_ct is the line-shape product of the columns in double with
/// derivative numbers (the vertex factors of `forEachVertexFactor`, barrier radius d), and
///   X_ct = v[ampOffset + c] sum_p a(t, c, e, p) conj(f(i, p)),  a(t, c, e, p) = slAmps[((t nSLCombs + c) nEvTot
///          + e) nPol + p], nEvTot = termMomenta[0]->nEvents, f(i, p) = factors[i nPol + p],
/// so that the thread adds -2 scale sum_{c,t} Re(dP_ct/dx_k X_ct): with f = w S / I this is scale times the
/// derivative of -w_e ln I_e, with f = S it is -scale dI_e/dx_k. Couplings and factors are complex64, widened;
/// the sums over c and t are in double, one atomic double addition per block and variable (blockSumAtomicAdd;
/// the slots of the variables are distinct). nRes records in
/// `res`, their flat parameters and channels (channels may be null without channels). Launch with ceil(nEv/256)
/// blocks of 256 threads.
/// The per-event sum of resonanceGradientKernel: g[k] = sum_{c,t} Re(dP_ct/dx_k X_ct) for event e (momenta and SL
/// amplitudes) with factors f.
template <int N>
__device__ ORNEX_INLINE void resonanceGradientOfEvent(const float2* f, const DeviceMomenta* const* termMomenta, int nTerms,
                                                const DecayNode* nodes, const SL* slCombs, const int* groups,
                                                int nGroups, const DeviceResonance* res, int nRes, int resonance,
                                                const double* params, const double* channels, const int* paramIndex,
                                                int e, int nPol, int nNodes, double d,
                                                const thrust::complex<double>* slAmps, const float2* couplings,
                                                int ampOffset, int nSLCombs, double g[N]) {
  using V = Var<double, N, false>;
  using CV = ComplexVar<double, N, false>;
  const DeviceResonance rr = res[resonance];
  const int nVars = rr.nParams < kMaxLineShapeParams ? rr.nParams : kMaxLineShapeParams;
  V vars[kMaxLineShapeParams];
  for (int j = 0; j < nVars; ++j) vars[j] = V(params[rr.paramOffset + j]);
  for (int k = 0; k < N; ++k) {
    const int p = paramIndex[k];
    if (p >= 0 && p < nVars) vars[p].grad[k] = 1.0;
  }
  const VariableParams<V> paramOf{res, params, resonance, vars, nVars};
  const long long nEvTot = termMomenta[0]->nEvents;
  const int* members = groups + nGroups + 1;
  // The vertex quantities of the last term evaluated: with one term they are computed once per event.
  EventVertices ev;
  int evTerm = -1;
  for (int u = 0; u < nGroups; ++u)
    for (int t = 0; t < nTerms; ++t) {
      if (t != evTerm) {
        eventVertices(*termMomenta[t], e, res, nRes, nodes, nNodes, &ev);
        evTerm = t;
      }
      // The combinations of a group share their line-shape product: X sums their contractions.
      thrust::complex<double> X(0.0, 0.0);
      for (int j = groups[u]; j < groups[u + 1]; ++j) {
        const int c = members[j];
        const thrust::complex<double>* a = slAmps + ((static_cast<long long>(t) * nSLCombs + c) * nEvTot + e) * nPol;
        thrust::complex<double> sum(0.0, 0.0);
        for (int p = 0; p < nPol; ++p) sum += a[p] * thrust::complex<double>(f[p].x, -f[p].y);
        X += thrust::complex<double>(couplings[ampOffset + c].x, couplings[ampOffset + c].y) * sum;
      }
      CV P(V(1.0), V(0.0));
      forEachVertexFactor<V>(ev, members[groups[u]], slCombs, res, nRes, paramOf, channels, nodes, nNodes, d,
                             [&](const CV& F) { P = complexProduct(P, F); });
      for (int k = 0; k < N; ++k) g[k] += P.re.grad[k] * X.real() - P.im.grad[k] * X.imag();
    }
}

template <int N>
__global__ void resonanceGradientKernel(const float2* factors, const DeviceMomenta* const* termMomenta, int nTerms,
                                        const DecayNode* nodes, const SL* slCombs, const int* groups, int nGroups,
                                        const DeviceResonance* res, int nRes, int resonance, const double* params,
                                        const double* channels, const int* paramIndex, double* partial,
                                        const int* slotIndex, int nEv, int nPol, int nNodes, double d, double scale,
                                        int evOffset, const thrust::complex<double>* slAmps, const float2* couplings,
                                        int ampOffset, int nSLCombs) {
  const long long iLong = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  double g[N];
  for (int k = 0; k < N; ++k) g[k] = 0.0;
  // Threads past the events contribute zeros: every thread of the block takes part in the block sums.
  if (iLong < nEv && nSLCombs >= 1) {
    const int i = static_cast<int>(iLong);
    prefetchSpinOrbitAmplitudes(slAmps, nTerms, nSLCombs, termMomenta[0]->nEvents,
                                i + evOffset + kLineShapePrefetchEvents, nPol);
    prefetchEventMomenta(termMomenta, nTerms, i + evOffset + kLineShapePrefetchEvents);
    resonanceGradientOfEvent<N>(factors + static_cast<long long>(i) * nPol, termMomenta, nTerms, nodes, slCombs,
                                groups, nGroups, res, nRes, resonance, params, channels, paramIndex, i + evOffset,
                                nPol, nNodes, d, slAmps, couplings, ampOffset, nSLCombs, g);
  }
  for (int k = 0; k < N; ++k) blockSumAtomicAdd(&partial[slotIndex[k]], -2.0 * scale * g[k]);
}

}  // namespace ornex
