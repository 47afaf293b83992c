#include "hessian/ThetaHessianKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "amplitudes/FactorLanes.h"

namespace ornex {

namespace {

/// Event i's totals S[i nPol + p] and intensity I[i] (computeSfromAmpsKernel), amps at the first event.
__device__ ORNEX_INLINE void eventTotals(thrust::complex<double>* S, double* I, const float2* amps,
                                         const float2* couplings, long long i, int nPol, int K) {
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

}  // namespace

__global__ void computeSfromAmpsKernel(thrust::complex<double>* S, double* I, const float2* amps,
                                       const float2* couplings, int nEv, int nPol, int K) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= nEv) return;
  eventTotals(S, I, amps, couplings, i, nPol, K);
}

namespace {

using StageNumber = ThetaStageNumber;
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

/// The variables (x, y) of pass `index` of a block of n variables (y = -1 for n = 1), in the order of the stage
/// kernel's loop.
__host__ __device__ inline void stagePassPair(int n, int index, int* x, int* y) {
  *x = 0;
  *y = n == 1 ? -1 : 1;
  for (int k = 0; k < index; ++k)
    if (++*y == n) *y = ++*x + 1;
}

/// The line-shape product of SL combination c on the vertex kinematics ev, q0 the vertices' nominal break-up momenta:
/// the product of forEachVertexFactor's factors with the nominal momenta given (the first factor taken as it is, not
/// multiplied by one).
__device__ ORNEX_INLINE StageComplex stageProduct(const ThetaStageBlock& b, const VertexMassBreakup* ev, int c,
                                                  const PairVariableParams& paramOf, const StageNumber* q0) {
  StageComplex P(StageNumber(1.0), StageNumber(0.0));
  bool started = false;
  for (int k = 0; k < b.nNodes; ++k) {
    const int resonance = findResonance(b.res, b.nRes, b.nodes[k].motherIndex);
    if (k > 0 && resonance < 0) continue;
    const int L = b.slCombs[c * b.nNodes + k].L;
    const StageComplex X = vertexFactorAt<StageNumber>(k == 0, resonance, L, ev[k].m, ev[k].q, q0[k], b.res, paramOf,
                                                       b.channels, b.d);
    multiplyFactor(P, started, X);
  }
  return P;
}

/// One pass of hessianStageKernel for event i over the pair (x, y) (y = -1: x alone), pass number `index`; owns[s]
/// says whether the pass writes the first-order entries and the diagonal Q entry of the variable in derivative
/// slot s.
__device__ void stagePass(const ThetaChunk& chunk, const ThetaStageBlock& b, int i, int index, int x, int y,
                          const bool owns[2]) {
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
      const StageComplex P = stageProduct(b, b.kinematics + kinematicsIndex(t, nEvTot, e, b.nNodes, 0), c, paramOf,
                                          b.nominal + static_cast<long long>(index) * b.nNodes);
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

/// The line-shape product of SL combination c on the vertex kinematics ev in double and its derivatives in the
/// block's variables from the slopes (StageFactorSlopes): dP[j] and d2P[j][k] for k <= j. Every loop runs over all
/// N slots, so that the compiler keeps the sums in registers; the slopes of the slots beyond the block's variables
/// are zero.
template <int N>
__device__ ORNEX_INLINE void slopedStageProduct(const ThetaStageBlock& b, const VertexMassBreakup* ev, int c,
                                                thrust::complex<double>* dP, thrust::complex<double> (*d2P)[N]) {
  using C = thrust::complex<double>;
  C P(1.0, 0.0), G[N], H[N][N];
  for (int j = 0; j < N; ++j) {
    G[j] = C(0.0, 0.0);
    for (int l = 0; l < N; ++l) H[j][l] = C(0.0, 0.0);
  }
  bool started = false;
  for (int k = 0; k < b.nNodes; ++k) {
    const StageFactorSlopes& z = b.slopes->factors[c * b.nNodes + k];
    if (z.kind == FactorKind::Unit) continue;
    const double B = z.kind == FactorKind::BreitWigner ? 1.0 : Bf(z.L, ev[k].q, z.q0, b.d);
    if (z.kind == FactorKind::Barrier) {
      P = started ? P * B : C(B, 0.0);
      started = true;
      for (int j = 0; j < N; ++j) {
        G[j] += z.beta[j];
        for (int l = 0; l <= j; ++l) H[j][l] += z.lnBeta[j][l];
      }
      continue;
    }
    const double* par = b.params + b.res[z.res].paramOffset;
    const BreitWignerParts<double> parts = z.kind == FactorKind::BarrierBreitWigner
                                               ? BWRParts(ev[k].m, par[0], par[1], z.L, ev[k].q, z.q0, B)
                                               : BWParts(ev[k].m, par[0], par[1]);
    const double W = parts.W;
    const C invZ(parts.D * parts.u, W * parts.u);
    const C F = B * invZ;
    P = started ? P * F : F;
    started = true;
    C zj[N];
    for (int j = 0; j < N; ++j) {
      zj[j] = C(z.delta[j], -W * z.gamma[j]) * invZ;
      G[j] += z.beta[j] - zj[j];
      for (int l = 0; l <= j; ++l)
        H[j][l] += z.lnBeta[j][l] - C(z.deltaHess[j][l], -W * z.gammaHess[j][l]) * invZ + zj[j] * zj[l];
    }
  }
  for (int j = 0; j < N; ++j) {
    dP[j] = P * G[j];
    for (int l = 0; l <= j; ++l) d2P[j][l] = P * (H[j][l] + G[j] * G[l]);
  }
}

/// Event i's derivative totals dS of block b's variables in the chunk (n nPol entries).
__device__ ORNEX_INLINE thrust::complex<double>* stageDerivativeTotals(const ThetaChunk& chunk, const ThetaStageBlock& b,
                                                                      int i) {
  return chunk.dS + (static_cast<long long>(i) * chunk.nA + b.firstVar) * chunk.nPol;
}

/// Adds term t of SL combination c (coupling v) of chunk event i to its stage sums, dP and d2P (k <= j) the term's
/// line-shape derivatives: with Z = sum_p a_p conj(S_p) over the term's SL amplitudes a, Wc[j] += dP_j Z,
/// q[j][k] += Re(d2P_jk v Z) and, for the block's n variables, dS_jp += v a_p dP_j.
template <int N>
__device__ ORNEX_INLINE void addStageTerm(const ThetaChunk& chunk, const ThetaStageBlock& b, int i, int c, int t,
                                          const thrust::complex<double>& v, const thrust::complex<double>* dP,
                                          const thrust::complex<double> (*d2P)[N], thrust::complex<double>* Wc,
                                          double (*q)[N]) {
  using C = thrust::complex<double>;
  const int nPol = chunk.nPol, n = b.nVars;
  const long long nEvTot = b.nEvTot;
  const C* S = chunk.S + static_cast<long long>(i) * nPol;
  C* dS = stageDerivativeTotals(chunk, b, i);
  const C* a = b.slAmps + ((static_cast<long long>(t) * b.nSL + c) * nEvTot + b.evFirst + i) * nPol;
  C Z(0.0, 0.0);
  for (int p = 0; p < nPol; ++p) Z += a[p] * thrust::conj(S[p]);
  const C Y = v * Z;
  for (int j = 0; j < N; ++j) {
    Wc[j] += dP[j] * Z;
    for (int k = 0; k <= j; ++k) q[j][k] += (d2P[j][k] * Y).real();
  }
  for (int p = 0; p < nPol; ++p) {
    const C va = v * a[p];
    for (int j = 0; j < n; ++j) dS[j * nPol + p] += va * dP[j];
  }
}

/// Writes chunk event i's stage entries of block b from its sums: Q (both triangles of q) and d1 from dS.
template <int N>
__device__ ORNEX_INLINE void finishStageEvent(const ThetaChunk& chunk, const ThetaStageBlock& b, int i,
                                              const double (*q)[N]) {
  const int nPol = chunk.nPol, n = b.nVars;
  const thrust::complex<double>* S = chunk.S + static_cast<long long>(i) * nPol;
  const thrust::complex<double>* dS = stageDerivativeTotals(chunk, b, i);
  double* Q = chunk.Q + static_cast<long long>(i) * chunk.qStride + b.qOffset;
  double* d1 = chunk.d1 + static_cast<long long>(i) * chunk.nA + b.firstVar;
  for (int j = 0; j < n; ++j) {
    for (int k = 0; k <= j; ++k) Q[j * n + k] = Q[k * n + j] = q[j][k];
    double dI = 0.0;
    for (int p = 0; p < nPol; ++p) dI += 2.0 * (thrust::conj(S[p]) * dS[j * nPol + p]).real();
    d1[j] = -dI / chunk.I[i];
  }
}

/// hessianStageKernel's work for chunk event i from the slopes: one pass over all n <= N variables of the block.
template <int N>
__device__ ORNEX_INLINE void slopedStageEvent(const ThetaChunk& chunk, const ThetaStageBlock& b, int i) {
  using C = thrust::complex<double>;
  const int n = b.nVars;
  C* dS = stageDerivativeTotals(chunk, b, i);
  C* W = chunk.W + static_cast<long long>(i) * chunk.wStride + b.wOffset;
  for (int j = 0; j < n * chunk.nPol; ++j) dS[j] = C(0.0, 0.0);
  double q[N][N];
  for (int j = 0; j < N; ++j)
    for (int l = 0; l < N; ++l) q[j][l] = 0.0;
  for (int c = 0; c < b.nSL; ++c) {
    const C v(b.couplings[b.ampOffset + c].x, b.couplings[b.ampOffset + c].y);
    C Wc[N];
    for (int j = 0; j < N; ++j) Wc[j] = C(0.0, 0.0);
    for (int t = 0; t < b.nTerms; ++t) {
      C dP[N], d2P[N][N];
      slopedStageProduct<N>(b, b.kinematics + kinematicsIndex(t, b.nEvTot, b.evFirst + i, b.nNodes, 0), c, dP, d2P);
      addStageTerm<N>(chunk, b, i, c, t, v, dP, d2P, Wc, q);
    }
    for (int j = 0; j < n; ++j) W[c * n + j] = Wc[j];
  }
  finishStageEvent<N>(chunk, b, i, q);
}

/// hessianStageKernel's work for chunk event i.
__device__ ORNEX_INLINE void stageEvent(const ThetaChunk& chunk, const ThetaStageBlock& b, int i) {
  if (b.nVars < 1 || !(chunk.I[i] >= kThetaHessianMinIntensity)) return;
  if (b.slopes && b.slopes->usable) {
    if (b.nVars <= 2) return slopedStageEvent<2>(chunk, b, i);
    return slopedStageEvent<kStageSlopeVars>(chunk, b, i);
  }
  if (b.nVars == 1) {
    const bool owns[2] = {true, false};
    stagePass(chunk, b, i, 0, 0, -1, owns);
    return;
  }
  int index = 0;
  for (int x = 0; x + 1 < b.nVars; ++x)
    for (int y = x + 1; y < b.nVars; ++y) {
      const bool owns[2] = {x == 0 && y == 1, x == 0};
      stagePass(chunk, b, i, index++, x, y, owns);
    }
}

}  // namespace

__global__ void hessianStageKernel(ThetaChunk chunk, ThetaStageBlock b) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= chunk.nEv) return;
  stageEvent(chunk, b, static_cast<int>(i));
}

#if !defined(ORNEX_CUDA_BUILD)

namespace {

/// slopedStageProduct for the events of every lane (ev[l]: their vertex kinematics), lane by lane in its operations
/// and order: dP[j] = (dPr[j][l], dPi[j][l]) and d2P[j][k] for k <= j.
template <int N>
ORNEX_INLINE void slopedStageProductLanes(const ThetaStageBlock& b, const VertexMassBreakup* const* ev, int c,
                                          double (*dPr)[kLanes], double (*dPi)[kLanes], double (*d2Pr)[N][kLanes],
                                          double (*d2Pi)[N][kLanes]) {
  double Pr[kLanes], Pi[kLanes], Gr[N][kLanes], Gi[N][kLanes], Hr[N][N][kLanes], Hi[N][N][kLanes];
  for (int l = 0; l < kLanes; ++l) {
    Pr[l] = 1.0;
    Pi[l] = 0.0;
  }
  for (int j = 0; j < N; ++j)
    for (int l = 0; l < kLanes; ++l) {
      Gr[j][l] = Gi[j][l] = 0.0;
      for (int k = 0; k < N; ++k) Hr[j][k][l] = Hi[j][k][l] = 0.0;
    }
  bool started = false;
  for (int k = 0; k < b.nNodes; ++k) {
    const StageFactorSlopes& z = b.slopes->factors[c * b.nNodes + k];
    if (z.kind == FactorKind::Unit) continue;
    double m[kLanes], q[kLanes];
    for (int l = 0; l < kLanes; ++l) {
      m[l] = ev[l][k].m;
      q[l] = ev[l][k].q;
    }
    const double* par = z.kind == FactorKind::Barrier ? nullptr : b.params + b.res[z.res].paramOffset;
    double Fr[kLanes], Fi[kLanes];
    FactorLaneParts parts;
    factorLanes(z.kind, z.L, m, q, z.q0, par, b.d, Fr, Fi, parts);
    if (z.kind == FactorKind::Barrier) {
      for (int l = 0; l < kLanes; ++l) {
        Pr[l] = started ? Pr[l] * parts.B[l] : parts.B[l];
        Pi[l] = started ? Pi[l] * parts.B[l] : 0.0;
      }
      started = true;
      for (int j = 0; j < N; ++j)
        for (int l = 0; l < kLanes; ++l) {
          Gr[j][l] += z.beta[j];
          for (int k2 = 0; k2 <= j; ++k2) Hr[j][k2][l] += z.lnBeta[j][k2];
        }
      continue;
    }
    for (int l = 0; l < kLanes; ++l) {
      const double pr = started ? Pr[l] * Fr[l] - Pi[l] * Fi[l] : Fr[l];
      const double pi = started ? Pr[l] * Fi[l] + Pi[l] * Fr[l] : Fi[l];
      Pr[l] = pr;
      Pi[l] = pi;
    }
    started = true;
    // zj = (delta_j - i W gamma_j) / Z, and G, H as thrust's complex operators form them.
    double zr[N][kLanes], zi[N][kLanes];
    for (int j = 0; j < N; ++j)
      for (int l = 0; l < kLanes; ++l) {
        const double xr = z.delta[j], xi = -parts.W[l] * z.gamma[j];
        zr[j][l] = xr * parts.re[l] - xi * parts.im[l];
        zi[j][l] = xr * parts.im[l] + xi * parts.re[l];
        Gr[j][l] += z.beta[j] - zr[j][l];
        Gi[j][l] += -zi[j][l];
      }
    for (int j = 0; j < N; ++j)
      for (int k2 = 0; k2 <= j; ++k2)
        for (int l = 0; l < kLanes; ++l) {
          const double xr = z.deltaHess[j][k2], xi = -parts.W[l] * z.gammaHess[j][k2];
          const double yr = xr * parts.re[l] - xi * parts.im[l], yi = xr * parts.im[l] + xi * parts.re[l];
          const double wr = zr[j][l] * zr[k2][l] - zi[j][l] * zi[k2][l];
          const double wi = zr[j][l] * zi[k2][l] + zi[j][l] * zr[k2][l];
          Hr[j][k2][l] += (z.lnBeta[j][k2] - yr) + wr;
          Hi[j][k2][l] += -yi + wi;
        }
  }
  for (int j = 0; j < N; ++j)
    for (int l = 0; l < kLanes; ++l) {
      dPr[j][l] = Pr[l] * Gr[j][l] - Pi[l] * Gi[j][l];
      dPi[j][l] = Pr[l] * Gi[j][l] + Pi[l] * Gr[j][l];
      for (int k2 = 0; k2 <= j; ++k2) {
        const double sr = Hr[j][k2][l] + (Gr[j][l] * Gr[k2][l] - Gi[j][l] * Gi[k2][l]);
        const double si = Hi[j][k2][l] + (Gr[j][l] * Gi[k2][l] + Gi[j][l] * Gr[k2][l]);
        d2Pr[j][k2][l] = Pr[l] * sr - Pi[l] * si;
        d2Pi[j][k2][l] = Pr[l] * si + Pi[l] * sr;
      }
    }
}

/// slopedStageEvent for the chunk events i[l] of the first `lanes` lanes (the others repeat the last), their
/// products' derivatives formed kLanes events at a time (slopedStageProductLanes) and contracted event by event.
template <int N>
ORNEX_INLINE void slopedStageLanes(const ThetaChunk& chunk, const ThetaStageBlock& b, const int* i, int lanes) {
  using C = thrust::complex<double>;
  const int n = b.nVars;
  bool counted[kLanes];
  for (int l = 0; l < kLanes; ++l) {
    counted[l] = l < lanes && chunk.I[i[l]] >= kThetaHessianMinIntensity;
    if (!counted[l]) continue;
    C* dS = stageDerivativeTotals(chunk, b, i[l]);
    for (int j = 0; j < n * chunk.nPol; ++j) dS[j] = C(0.0, 0.0);
  }
  double q[kLanes][N][N];
  for (int l = 0; l < kLanes; ++l)
    for (int j = 0; j < N; ++j)
      for (int k = 0; k < N; ++k) q[l][j][k] = 0.0;
  for (int c = 0; c < b.nSL; ++c) {
    const C v(b.couplings[b.ampOffset + c].x, b.couplings[b.ampOffset + c].y);
    C Wc[kLanes][N];
    for (int l = 0; l < kLanes; ++l)
      for (int j = 0; j < N; ++j) Wc[l][j] = C(0.0, 0.0);
    for (int t = 0; t < b.nTerms; ++t) {
      const VertexMassBreakup* ev[kLanes];
      for (int l = 0; l < kLanes; ++l)
        ev[l] = b.kinematics + kinematicsIndex(t, b.nEvTot, b.evFirst + i[l], b.nNodes, 0);
      double dPr[N][kLanes], dPi[N][kLanes], d2Pr[N][N][kLanes], d2Pi[N][N][kLanes];
      slopedStageProductLanes<N>(b, ev, c, dPr, dPi, d2Pr, d2Pi);
      for (int l = 0; l < lanes; ++l) {
        if (!counted[l]) continue;
        C dP[N], d2P[N][N];
        for (int j = 0; j < N; ++j) {
          dP[j] = C(dPr[j][l], dPi[j][l]);
          for (int k = 0; k <= j; ++k) d2P[j][k] = C(d2Pr[j][k][l], d2Pi[j][k][l]);
        }
        addStageTerm<N>(chunk, b, i[l], c, t, v, dP, d2P, Wc[l], q[l]);
      }
    }
    for (int l = 0; l < lanes; ++l) {
      if (!counted[l]) continue;
      C* W = chunk.W + static_cast<long long>(i[l]) * chunk.wStride + b.wOffset;
      for (int j = 0; j < n; ++j) W[c * n + j] = Wc[l][j];
    }
  }
  for (int l = 0; l < lanes; ++l)
    if (counted[l]) finishStageEvent<N>(chunk, b, i[l], q[l]);
}

/// hessianStageKernel's work for the chunk's events 0 .. n - 1 (a sub-range): a stage with slopes kLanes events at a
/// time (slopedStageLanes), any other event by event.
ORNEX_INLINE void stageSubRange(const ThetaChunk& chunk, const ThetaStageBlock& b, int n) {
  if (b.nVars < 1) return;
  if (!(b.slopes && b.slopes->usable)) {
    for (int i = 0; i < n; ++i) stageEvent(chunk, b, i);
    return;
  }
  for (int i0 = 0; i0 < n; i0 += kLanes) {
    const int lanes = std::min(kLanes, n - i0);
    int i[kLanes];
    for (int l = 0; l < kLanes; ++l) i[l] = i0 + std::min(l, lanes - 1);
    if (b.nVars <= 2)
      slopedStageLanes<2>(chunk, b, i, lanes);
    else
      slopedStageLanes<kStageSlopeVars>(chunk, b, i, lanes);
  }
}

}  // namespace

#endif

namespace {

/// The block's parameters with every variable a < n of varParams in derivative slot a (V: derivative numbers of at
/// least n variables); every other parameter is a constant.
template <typename V>
struct AllVariableParams {
  const DeviceResonance* res;
  const double* params;
  const int* varParams;
  int n;
  __host__ __device__ V operator()(int r, int j) const {
    V v(params[res[r].paramOffset + j]);
    for (int a = 0; a < n; ++a)
      if (varParams[2 * a] == r && varParams[2 * a + 1] == j) v.grad[a] = 1.0;
    return v;
  }
};

/// The slopes of the factor at vertex k for SL combination c of block b; false where it has none.
__device__ bool factorStageSlopes(const ThetaStageBlock& b, int c, int k, StageFactorSlopes* z) {
  using V = Var<double, kStageSlopeVars, true>;
  const AllVariableParams<V> paramOf{b.res, b.params, b.varParams, b.nVars};
  const int r = findResonance(b.res, b.nRes, b.nodes[k].motherIndex);
  *z = StageFactorSlopes{};
  z->res = k == 0 ? -1 : r;
  z->L = b.slCombs[c * b.nNodes + k].L;
  z->kind = k == 0 ? FactorKind::Barrier : (r < 0 ? FactorKind::Unit : factorKind(b.res[r]));
  if (z->kind == FactorKind::Unit) return true;
  if (z->kind == FactorKind::Flatte) return false;
  const bool breitWigner = z->kind == FactorKind::BarrierBreitWigner || z->kind == FactorKind::BreitWigner;
  if (breitWigner && b.res[r].nParams < 2) return false;
  const V q0 = nominalVertexMomentum<V>(b.nodes[k], b.res, b.nRes, paramOf);
  z->q0 = q0.value;
  const FactorParameterParts<V> p = factorParameterParts<V>(z->kind, z->L, q0, breitWigner ? paramOf(r, 0) : V(0.0),
                                                            breitWigner ? paramOf(r, 1) : V(0.0), b.d);
  if (breitWigner && !(p.C.value != 0.0)) return false;
  bool finite = std::isfinite(z->q0);
  const bool barrier = z->kind != FactorKind::BreitWigner;
  for (int j = 0; j < b.nVars; ++j) {
    // ln B = ln(Pq0) / 2 + a number of the event.
    if (barrier) z->beta[j] = 0.5 * p.Pq0.grad[j] / p.Pq0.value;
    if (breitWigner) z->delta[j] = p.m0sq.grad[j], z->gamma[j] = p.C.grad[j] / p.C.value;
    for (int l = 0; l < b.nVars; ++l) {
      if (barrier)
        z->lnBeta[j][l] =
            0.5 * (p.Pq0.hess[j][l] / p.Pq0.value - p.Pq0.grad[j] * p.Pq0.grad[l] / (p.Pq0.value * p.Pq0.value));
      if (breitWigner) z->deltaHess[j][l] = p.m0sq.hess[j][l], z->gammaHess[j][l] = p.C.hess[j][l] / p.C.value;
      finite = finite && std::isfinite(z->lnBeta[j][l]) && std::isfinite(z->deltaHess[j][l]) &&
               std::isfinite(z->gammaHess[j][l]);
    }
    finite = finite && std::isfinite(z->beta[j]) && std::isfinite(z->delta[j]) && std::isfinite(z->gamma[j]);
  }
  return finite;
}

}  // namespace

__global__ void stageSlopesKernel(ThetaStageBlock b, StageSlopes* slopes, StageFactorSlopes* factors) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  bool usable = b.nVars >= 1 && b.nVars <= kStageSlopeVars;
  for (int c = 0; usable && c < b.nSL; ++c)
    for (int k = 0; usable && k < b.nNodes; ++k) usable = factorStageSlopes(b, c, k, &factors[c * b.nNodes + k]);
  slopes->usable = usable ? 1 : 0;
  slopes->factors = factors;
}

__global__ void stageNominalMomentaKernel(ThetaStageBlock b, ThetaStageNumber* nominal) {
  const long long j = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (b.nVars < 1 || b.nNodes < 1 || j >= static_cast<long long>(stagePassCount(b.nVars)) * b.nNodes) return;
  const int index = static_cast<int>(j / b.nNodes), k = static_cast<int>(j % b.nNodes);
  int x, y;
  stagePassPair(b.nVars, index, &x, &y);
  const PairVariableParams paramOf{b.res, b.params, b.varParams, x, y};
  nominal[j] = k == 0 || findResonance(b.res, b.nRes, b.nodes[k].motherIndex) >= 0
                   ? nominalVertexMomentum<StageNumber>(b.nodes[k], b.res, b.nRes, paramOf)
                   : StageNumber(0.0);
}

namespace {

/// The theta-theta entries of event i (contribution row `row`): every ordered pair of variables with theta indices.
__device__ ORNEX_INLINE void combineThetaTheta(const ThetaChunk& chunk, const ThetaVariable* vars, int i,
                                               long long row, double I, double w, bool phaseSpace,
                                               const ThetaOutputs& out, int nT, const ThetaContributions& c) {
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

/// The read-only entries of one event that combineCouplingTheta contracts (restrict: the contribution stores do not
/// alias them, so they stay in registers across the stores).
struct CrossInputs {
  const thrust::complex<double>* __restrict__ S;
  const thrust::complex<double>* __restrict__ dS;
  const thrust::complex<double>* __restrict__ W;
  const double* __restrict__ d1;
  const float2* __restrict__ A;
  const ThetaVariable* __restrict__ vars;
  int nA;
  int nPol;
  int K;
};

/// Where combineCouplingTheta adds one event's entries: the coupling-gradient and cross rows of its contribution row
/// (null: not formed), their slot stride, and the data's scales of the cross entries (phase space: the plain sums).
struct CrossTargets {
  double* gradRow;
  double* crossRow;
  long long stride;
  int nT;
  bool phaseSpace;
  double reScale;
  double imScale;
};

/// One event's sums over its polarizations for columns k0 .. k0 + Width - 1 (A: the event's amplitudes, rows of K):
/// RJ[j] = sum_p A(p, k0 + j) conj(S_p), the coupling gradient's terms.
template <int Width>
__device__ ORNEX_INLINE void eventCouplingSums(const thrust::complex<double>* __restrict__ S,
                                               const float2* __restrict__ A, int K, int nPol, int k0,
                                               thrust::complex<double>* RJ) {
  using C = thrust::complex<double>;
  for (int j = 0; j < Width; ++j) RJ[j] = C(0.0, 0.0);
  for (int p = 0; p < nPol; ++p) {
    const C s = thrust::conj(S[p]);
    const float2* a = A + p * K + k0;
    for (int j = 0; j < Width; ++j) RJ[j] += C(a[j].x, a[j].y) * s;
  }
}

/// One event's cross terms of variable va for columns k0 .. k0 + Width - 1: UV[j] = sum_p A(p, k0 + j) conj(dS_p)
/// (dS: the event's derivative totals in va, summed as eventCouplingSums sums), plus W's entry of va for the columns
/// of va's own block.
template <int Width>
__device__ ORNEX_INLINE void eventCrossSums(const thrust::complex<double>* __restrict__ dS,
                                            const thrust::complex<double>* __restrict__ W, const ThetaVariable& va,
                                            const float2* __restrict__ A, int K, int nPol, int k0,
                                            thrust::complex<double>* UV) {
  eventCouplingSums<Width>(dS, A, K, nPol, k0, UV);
  for (int j = 0; j < Width; ++j) {
    const int column = k0 + j - va.ampOffset;
    if (column >= 0 && column < va.nSL) UV[j] += W[va.wOffset + column * va.nLocal + va.local];
  }
}

/// Columns k0 .. k0 + Width - 1 of one event's coupling-theta entries and coupling gradient. The columns are taken
/// Width at a time so that the column loop runs over adjacent amplitudes with their sums in registers; each entry
/// sums over the polarizations in order, as one column at a time would.
template <int Width>
__device__ ORNEX_INLINE void crossColumns(const CrossInputs& in, const CrossTargets& out, int k0) {
  using C = thrust::complex<double>;
  const int K = in.K, nPol = in.nPol;
  C RJ[Width];
  eventCouplingSums<Width>(in.S, in.A, K, nPol, k0, RJ);
  if (out.gradRow)
    for (int j = 0; j < Width; ++j) {
      out.gradRow[(k0 + j) * out.stride] += RJ[j].real();
      out.gradRow[(K + k0 + j) * out.stride] += RJ[j].imag();
    }
  if (!out.crossRow) return;
  for (int v = 0; v < in.nA; ++v) {
    const ThetaVariable va = in.vars[v];
    if (va.theta < 0) continue;
    C UV[Width];
    eventCrossSums<Width>(in.dS + v * nPol, in.W, va, in.A, K, nPol, k0, UV);
    for (int j = 0; j < Width; ++j) {
      double& re = out.crossRow[((k0 + j) * out.nT + va.theta) * out.stride];
      double& im = out.crossRow[((K + k0 + j) * out.nT + va.theta) * out.stride];
      if (out.phaseSpace) {
        re += UV[j].real();
        im += UV[j].imag();
      } else {
        re += out.reScale * (UV[j].real() + in.d1[v] * RJ[j].real());
        im += out.imScale * (UV[j].imag() + in.d1[v] * RJ[j].imag());
      }
    }
  }
}

/// Amplitude columns per step of combineCouplingTheta.
constexpr int kCrossColumns = 4;

/// The coupling-theta entries and the coupling gradient of event i (contribution row `row`).
__device__ void combineCouplingTheta(const ThetaChunk& chunk, const ThetaVariable* vars, int i, long long row,
                                     double I, double w, bool phaseSpace, const float2* amps, int K,
                                     const ThetaOutputs& out, int nT, const ThetaContributions& c) {
  double* target = phaseSpace ? out.crossSum : out.cross;
  const int targetOutput = phaseSpace ? 5 : 4;
  const bool gradCoupling = phaseSpace && out.gradCoupling;
  if (!target && !gradCoupling) return;
  const int nA = chunk.nA, nPol = chunk.nPol;
  const CrossInputs in{chunk.S + static_cast<long long>(i) * nPol,
                       chunk.dS + static_cast<long long>(i) * nA * nPol,
                       chunk.W + static_cast<long long>(i) * chunk.wStride,
                       chunk.d1 + static_cast<long long>(i) * nA,
                       amps + static_cast<long long>(i) * nPol * K,
                       vars,
                       nA,
                       nPol,
                       K};
  const CrossTargets to{gradCoupling ? &c.at(c.offset[6], row) : nullptr,
                        target ? &c.at(c.offset[targetOutput], row) : nullptr,
                        c.slotStride,
                        nT,
                        phaseSpace,
                        -2.0 * w / I,
                        2.0 * w / I};
  int k0 = 0;
  for (; k0 + kCrossColumns <= K; k0 += kCrossColumns) crossColumns<kCrossColumns>(in, to, k0);
  for (; k0 < K; ++k0) crossColumns<1>(in, to, k0);
}

/// hessianCombineKernel's work for chunk event i.
__device__ ORNEX_INLINE void combineEvent(const ThetaChunk& chunk, const ThetaVariable* vars, const float2* amps,
                                          int K, const double* weights, double sampleSign, const ThetaOutputs& out,
                                          int nT, const ThetaContributions& c, int i) {
  const double I = chunk.I[i];
  if (!(I >= kThetaHessianMinIntensity)) return;
  const bool phaseSpace = sampleSign == 0.0;
  const double w = weights ? weights[i] : sampleSign;
  const long long row = c.rowOf(i);
  if (phaseSpace && out.sum) c.add(3, 0, row, I);
  combineThetaTheta(chunk, vars, i, row, I, w, phaseSpace, out, nT, c);
  combineCouplingTheta(chunk, vars, i, row, I, w, phaseSpace, amps, K, out, nT, c);
}

}  // namespace

__global__ void hessianCombineKernel(ThetaChunk chunk, const ThetaVariable* vars, const float2* amps, int K,
                                     const double* weights, double sampleSign, ThetaOutputs out, int nT,
                                     ThetaContributions c) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= chunk.nEv) return;
  combineEvent(chunk, vars, amps, K, weights, sampleSign, out, nT, c, static_cast<int>(i));
}

#if !defined(ORNEX_CUDA_BUILD)

namespace {
bool gThetaHessianChunkForm = true;

/// Where the chunk form sums, over a chunk's events, sum_p A(e, p, k) conj(X_p) for its vectors X: the derivative
/// totals dS of variable x (phase space), or their data form w (dS + d1_x S) scaled as the cross entries are, at x <
/// nA, and the totals S at x = nA. Each vector has two halves over the 2K floats a_f of an amplitude row, re[f] += a_f
/// Re X and im[f] += a_f Im X, which the loop over a row fills without permuting lanes; `fold` then forms the
/// products: A conj(X) = (re[2k] + im[2k + 1], re[2k + 1] - im[2k]). The couplings follow at x = nA + 1
/// (chunkCrossSumsDoubles: the doubles of one chunk).
struct ChunkCrossSums {
  double* sums;
  int twoK;
  double* half(int x, int which) const { return sums + (2LL * x + which) * twoK; }
};

/// re[f] += a[f] xr, im[f] += a[f] xi over one amplitude row's n floats.
ORNEX_INLINE void addRowProducts(const float* __restrict__ a, int n, double xr, double xi, double* __restrict__ re,
                                 double* __restrict__ im) {
  for (int f = 0; f < n; ++f) {
    const double u = a[f];
    re[f] += u * xr;
    im[f] += u * xi;
  }
}

/// combineThetaTheta's entries of the chunk's events 0 .. n - 1 (a sub-range; c: the chunk's row, one slot stride) and
/// their intensity sum: each entry summed over the events in a register and added to the row once, each unordered
/// pair of variables formed once for both of its entries (the overlap and Q are symmetric).
ORNEX_INLINE void subRangeThetaTheta(const ThetaChunk& chunk, const ThetaVariable* __restrict__ vars,
                                     const double* __restrict__ weights, double sampleSign, const ThetaOutputs& out,
                                     int nT, const ThetaContributions& c, int n) {
  const bool phaseSpace = sampleSign == 0.0;
  const double* __restrict__ I = chunk.I;
  const auto counted = [&](int i) { return I[i] >= kThetaHessianMinIntensity; };
  if (phaseSpace && out.sum) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
      if (counted(i)) sum += I[i];
    c.add(3, 0, 0, sum);
  }
  const bool target = phaseSpace ? out.hessSum != nullptr : out.H != nullptr;
  const bool gradTheta = phaseSpace && out.gradTheta;
  if (!target && !gradTheta) return;
  const int nA = chunk.nA, nPol = chunk.nPol;
  const thrust::complex<double>* __restrict__ dS = chunk.dS;
  const double* __restrict__ d1 = chunk.d1;
  const double* __restrict__ Q = chunk.Q;
  for (int a = 0; a < nA; ++a) {
    const ThetaVariable va = vars[a];
    if (va.theta < 0) continue;
    if (gradTheta) {
      double sum = 0.0;
      for (int i = 0; i < n; ++i)
        if (counted(i)) sum += d1[static_cast<long long>(i) * nA + a] * I[i];
      c.add(2, va.theta, 0, sum);
    }
    if (!target) continue;
    for (int b = a; b < nA; ++b) {
      const ThetaVariable vb = vars[b];
      if (vb.theta < 0) continue;
      const bool sameBlock = va.qOffset == vb.qOffset;
      const int q = va.qOffset + va.local * va.nLocal + vb.local;
      double sum = 0.0;
      for (int i = 0; i < n; ++i) {
        if (!counted(i)) continue;
        const thrust::complex<double>* x = dS + static_cast<long long>(i) * nA * nPol;
        double overlap = 0.0;
        for (int p = 0; p < nPol; ++p) overlap += (x[a * nPol + p] * thrust::conj(x[b * nPol + p])).real();
        double Iab = 2.0 * overlap;
        if (sameBlock) Iab += 2.0 * Q[static_cast<long long>(i) * chunk.qStride + q];
        const double* d = d1 + static_cast<long long>(i) * nA;
        sum += phaseSpace ? Iab : (weights ? weights[i] : sampleSign) * (d[a] * d[b] - Iab / I[i]);
      }
      const int o = phaseSpace ? 1 : 0;
      c.add(o, va.theta * nT + vb.theta, 0, sum);
      if (b != a) c.add(o, vb.theta * nT + va.theta, 0, sum);
    }
  }
}

/// hessianCombineKernel's work for the chunk's events 0 .. n - 1 (a sub-range; c: the chunk's row, one slot stride):
/// the theta-theta entries into the row (subRangeThetaTheta), the coupling-theta entries and the coupling gradient
/// into the chunk's sums (ChunkCrossSums; the own block's W entries straight into the row).
ORNEX_INLINE void combineSubRange(const ThetaChunk& chunk, const ThetaVariable* vars, const float2* amps, int K,
                                  const double* weights, double sampleSign, const ThetaOutputs& out, int nT,
                                  const ThetaContributions& c, int n, const ChunkCrossSums& sums) {
  using C = thrust::complex<double>;
  const bool phaseSpace = sampleSign == 0.0;
  double* target = phaseSpace ? out.crossSum : out.cross;
  const bool gradCoupling = phaseSpace && out.gradCoupling;
  double* crossRow = target ? &c.at(c.offset[phaseSpace ? 5 : 4], 0) : nullptr;
  const int nA = chunk.nA, nPol = chunk.nPol;
  subRangeThetaTheta(chunk, vars, weights, sampleSign, out, nT, c, n);
  for (int i = 0; i < n; ++i) {
    const double I = chunk.I[i];
    if (!(I >= kThetaHessianMinIntensity)) continue;
    const double w = weights ? weights[i] : sampleSign;
    const C* S = chunk.S + static_cast<long long>(i) * nPol;
    const float* rows = reinterpret_cast<const float*>(amps + static_cast<long long>(i) * nPol * K);
    if (gradCoupling)
      for (int p = 0; p < nPol; ++p)
        addRowProducts(rows + 2LL * K * p, 2 * K, S[p].real(), S[p].imag(), sums.half(nA, 0), sums.half(nA, 1));
    if (!crossRow) continue;
    // The data's cross entries are -2w/I (U + d1 R) and 2w/I (V + d1 J): the real and the negated imaginary part
    // of sum_p A conj(X) + scale W with X = scale (dS + d1 S), scale = -2w/I.
    const double scale = phaseSpace ? 1.0 : -2.0 * w / I;
    const double imSign = phaseSpace ? 1.0 : -1.0;
    for (int v = 0; v < nA; ++v) {
      const ThetaVariable va = vars[v];
      if (va.theta < 0) continue;
      const C* dS = chunk.dS + (static_cast<long long>(i) * nA + v) * nPol;
      const double d1 = chunk.d1[static_cast<long long>(i) * nA + v];
      for (int p = 0; p < nPol; ++p) {
        const C X = phaseSpace ? dS[p] : scale * (dS[p] + d1 * S[p]);
        addRowProducts(rows + 2LL * K * p, 2 * K, X.real(), X.imag(), sums.half(v, 0), sums.half(v, 1));
      }
      const C* W = chunk.W + static_cast<long long>(i) * chunk.wStride + va.wOffset + va.local;
      for (int col = 0; col < va.nSL; ++col) {
        const C x = scale * W[col * va.nLocal];
        crossRow[(va.ampOffset + col) * nT + va.theta] += x.real();
        crossRow[(K + va.ampOffset + col) * nT + va.theta] += imSign * x.imag();
      }
    }
  }
}

typedef float TotalsFloats __attribute__((vector_size(16)));
typedef double TotalsDoubles __attribute__((vector_size(32)));

/// eventTotals of the chunk form for event i (amps at the sub-range's first event): S_p = sum_f a_f c1_f + i sum_f
/// a_f c2_f over the 2K floats a_f of the event's amplitude row p, with c1 = (Re v_k, -Im v_k) and c2 = (Im v_k, Re
/// v_k) interleaved as the row is (couplingRows: 4K doubles, c1 then c2), in four partial sums each, one vector of
/// four doubles (four floats of the row widened at once).
ORNEX_INLINE void chunkEventTotals(thrust::complex<double>* S, double* I, const float2* amps, const double* couplingRows,
                                   long long i, int nPol, int K) {
  const int n = 2 * K;
  const double *c1 = couplingRows, *c2 = couplingRows + n;
  double intensity = 0.0;
  for (int p = 0; p < nPol; ++p) {
    const float* a = reinterpret_cast<const float*>(amps + (i * nPol + p) * K);
    TotalsDoubles re = {0.0, 0.0, 0.0, 0.0}, im = {0.0, 0.0, 0.0, 0.0};
    int f = 0;
    for (; f + 4 <= n; f += 4) {
      TotalsFloats x4;
      TotalsDoubles y1, y2;
      std::memcpy(&x4, a + f, sizeof x4);
      std::memcpy(&y1, c1 + f, sizeof y1);
      std::memcpy(&y2, c2 + f, sizeof y2);
      const TotalsDoubles x = __builtin_convertvector(x4, TotalsDoubles);
      re += x * y1;
      im += x * y2;
    }
    for (; f < n; ++f) {
      re[0] += a[f] * c1[f];
      im[0] += a[f] * c2[f];
    }
    const thrust::complex<double> s((re[0] + re[1]) + (re[2] + re[3]), (im[0] + im[1]) + (im[2] + im[3]));
    S[i * nPol + p] = s;
    intensity += thrust::norm(s);
  }
  I[i] = intensity;
}

/// Adds the chunk's sums (ChunkCrossSums) to its row: the coupling gradient from the totals' vector, the
/// coupling-theta entries from each variable's.
void foldChunkCrossSums(const ChunkCrossSums& sums, const ThetaVariable* vars, int nA, int K, double sampleSign,
                        const ThetaOutputs& out, int nT, const ThetaContributions& c) {
  const bool phaseSpace = sampleSign == 0.0;
  const auto product = [&](int x, int k, double* re, double* im) {
    const double *g1 = sums.half(x, 0), *g2 = sums.half(x, 1);
    *re = g1[2 * k] + g2[2 * k + 1];
    *im = g1[2 * k + 1] - g2[2 * k];
  };
  double re, im;
  if (phaseSpace && out.gradCoupling) {
    double* gradRow = &c.at(c.offset[6], 0);
    for (int k = 0; k < K; ++k) {
      product(nA, k, &re, &im);
      gradRow[k] += re;
      gradRow[K + k] += im;
    }
  }
  if (!(phaseSpace ? out.crossSum : out.cross)) return;
  double* crossRow = &c.at(c.offset[phaseSpace ? 5 : 4], 0);
  for (int v = 0; v < nA; ++v) {
    if (vars[v].theta < 0) continue;
    for (int k = 0; k < K; ++k) {
      product(v, k, &re, &im);
      crossRow[k * nT + vars[v].theta] += re;
      crossRow[(K + k) * nT + vars[v].theta] += phaseSpace ? im : -im;
    }
  }
}


/// The most polarisations and variables of a pass that the fused form takes (fusedChunkForm).
constexpr int kFusedPol = 16;
constexpr int kFusedVars = 4;

/// Whether pass `a` takes the fused form (fusedGroup): every stage with slopes, of one or two variables, one term (no
/// identical particles), the stages' variables the chunk's, at most kFusedVars of them, and at most kFusedPol
/// polarisations. Every other pass runs the stages and the combining step apart through the chunk arrays.
ORNEX_INLINE bool fusedChunkForm(const ThetaChunkArgs& a) {
  if (a.nStages < 1 || a.scratch.nPol > kFusedPol || a.scratch.nA > kFusedVars) return false;
  int vars = 0;
  for (int st = 0; st < a.nStages; ++st) {
    const ThetaStageBlock& b = a.stages[st];
    if (!(b.slopes && b.slopes->usable && b.nVars >= 1 && b.nVars <= 2 && b.nTerms == 1 && b.firstVar == vars))
      return false;
    vars += b.nVars;
  }
  return vars == a.scratch.nA;
}

/// The fused form's theta-theta entries (b <= a; H for data, hessSum for phase space), intensity theta gradient
/// and intensity sum over a chunk's events, variable by variable of the chunk's list, lane by lane.
struct FusedThetaSums {
  double tt[kFusedVars][kFusedVars][kLanes];
  double grad[kFusedVars][kLanes];
  double sum[kLanes];
};

/// re[f] += sum_l a[l][f] xr[l], im[f] likewise with xi, over one amplitude row of each lane (n floats): the rows'
/// products of kLanes events added to the sums with one load and store of each sum.
ORNEX_INLINE void addLaneRowProducts(const float* const* a, int n, const double* xr, const double* xi,
                                     double* __restrict__ re, double* __restrict__ im) {
  const float *__restrict__ a0 = a[0], *__restrict__ a1 = a[1], *__restrict__ a2 = a[2], *__restrict__ a3 = a[3];
  for (int f = 0; f < n; ++f) {
    const double u0 = a0[f], u1 = a1[f], u2 = a2[f], u3 = a3[f];
    re[f] += (u0 * xr[0] + u1 * xr[1]) + (u2 * xr[2] + u3 * xr[3]);
    im[f] += (u0 * xi[0] + u1 * xi[1]) + (u2 * xi[2] + u3 * xi[3]);
  }
}

/// The events of one fused group in lanes: their chunk positions, which of them add anything (`counted`: within the
/// group and an intensity at the threshold or above), their weights w (0 where not counted), intensities I (1 where
/// not counted), cross-entry scales and totals S, and the derivative totals dS and within-block Q (q) the stages add.
struct FusedLanes {
  int i[kLanes];
  bool counted[kLanes];
  double I[kLanes], w[kLanes], scale[kLanes];
  double Sr[kFusedPol][kLanes], Si[kFusedPol][kLanes];
  double dSr[kFusedVars][kFusedPol][kLanes], dSi[kFusedVars][kFusedPol][kLanes];
  double q[kFusedVars][kFusedVars][kLanes];
};

/// Stage b's share of the group's lanes x (events at b.evFirst + s0 + x.i[l]): dS_jp = sum_c v_c a_cp dP_cj and
/// q_jk = sum_c Re(d2P_cjk v_c Z_c) with Z_c = sum_p a_cp conj(S_p), as slopedStageLanes forms them, for its
/// variables j, k at firstVar on; its own cross entries scale dP_cj Z_c, summed over the lanes, straight into the
/// row.
ORNEX_INLINE void fusedStage(const ThetaChunkArgs& a, const ThetaStageBlock& b, long long s0, int nPol,
                             double* crossRow, FusedLanes& x) {
  constexpr int N = 2;
  const int v0 = b.firstVar, K = a.K, nT = a.nT;
  const bool phaseSpace = a.sampleSign == 0.0;
  const VertexMassBreakup* ev[kLanes];
  for (int l = 0; l < kLanes; ++l)
    ev[l] = b.kinematics + kinematicsIndex(0, b.nEvTot, b.evFirst + s0 + x.i[l], b.nNodes, 0);
  for (int c = 0; c < b.nSL; ++c) {
    double dPr[N][kLanes], dPi[N][kLanes], d2Pr[N][N][kLanes], d2Pi[N][N][kLanes];
    slopedStageProductLanes<N>(b, ev, c, dPr, dPi, d2Pr, d2Pi);
    const double vr = b.couplings[b.ampOffset + c].x, vi = b.couplings[b.ampOffset + c].y;
    const thrust::complex<double>* al[kLanes];
    for (int l = 0; l < kLanes; ++l)
      al[l] = b.slAmps + (static_cast<long long>(c) * b.nEvTot + b.evFirst + s0 + x.i[l]) * nPol;
    double Zr[kLanes] = {0.0, 0.0, 0.0, 0.0}, Zi[kLanes] = {0.0, 0.0, 0.0, 0.0};
    for (int p = 0; p < nPol; ++p) {
      double ar[kLanes], ai[kLanes];
      for (int l = 0; l < kLanes; ++l) ar[l] = al[l][p].real(), ai[l] = al[l][p].imag();
      for (int l = 0; l < kLanes; ++l) {
        Zr[l] += ar[l] * x.Sr[p][l] + ai[l] * x.Si[p][l];
        Zi[l] += ai[l] * x.Sr[p][l] - ar[l] * x.Si[p][l];
        const double var = vr * ar[l] - vi * ai[l], vai = vr * ai[l] + vi * ar[l];
        for (int j = 0; j < b.nVars; ++j) {
          x.dSr[v0 + j][p][l] += var * dPr[j][l] - vai * dPi[j][l];
          x.dSi[v0 + j][p][l] += var * dPi[j][l] + vai * dPr[j][l];
        }
      }
    }
    for (int l = 0; l < kLanes; ++l) {
      const double Yr = vr * Zr[l] - vi * Zi[l], Yi = vr * Zi[l] + vi * Zr[l];
      for (int j = 0; j < b.nVars; ++j)
        for (int k = 0; k <= j; ++k) x.q[v0 + j][v0 + k][l] += d2Pr[j][k][l] * Yr - d2Pi[j][k][l] * Yi;
    }
    if (!crossRow) continue;
    for (int j = 0; j < b.nVars; ++j) {
      const int theta = a.vars[v0 + j].theta;
      if (theta < 0) continue;
      double wr = 0.0, wi = 0.0;
      for (int l = 0; l < kLanes; ++l) {
        wr += x.scale[l] * (dPr[j][l] * Zr[l] - dPi[j][l] * Zi[l]);
        wi += x.scale[l] * (dPr[j][l] * Zi[l] + dPi[j][l] * Zr[l]);
      }
      crossRow[(b.ampOffset + c) * nT + theta] += wr;
      crossRow[(K + b.ampOffset + c) * nT + theta] += phaseSpace ? wi : -wi;
    }
  }
}

/// The whole pass for the chunk events i0 .. i0 + lanes - 1 of the sub-range at s0 (totals in chunk.S and chunk.I,
/// amps and weights at the sub-range's first event) in vector lanes, nothing through the chunk arrays: every stage's
/// derivative totals, Q and d1 (fusedStage), the theta-theta entries into `acc` as subRangeThetaTheta forms them
/// (Q within a block only), and the coupling-theta entries and coupling gradient as combineSubRange forms them, the
/// rows' products added kLanes events at a time (addLaneRowProducts). Lanes of events that add nothing carry zero
/// coefficients.
ORNEX_INLINE void fusedGroup(const ThetaChunkArgs& a, const ThetaChunk& chunk, long long s0, const float2* amps,
                             const double* weights, int i0, int lanes, const ChunkCrossSums& sums, double* crossRow,
                             FusedThetaSums& acc) {
  const int nPol = chunk.nPol, nA = chunk.nA, K = a.K;
  const bool phaseSpace = a.sampleSign == 0.0;
  FusedLanes x;
  for (int l = 0; l < kLanes; ++l) {
    x.i[l] = i0 + std::min(l, lanes - 1);
    x.I[l] = chunk.I[x.i[l]];
    x.counted[l] = l < lanes && x.I[l] >= kThetaHessianMinIntensity;
    x.w[l] = x.counted[l] ? (weights ? weights[x.i[l]] : a.sampleSign) : 0.0;
    if (!x.counted[l]) x.I[l] = 1.0;
    x.scale[l] = phaseSpace ? (x.counted[l] ? 1.0 : 0.0) : -2.0 * x.w[l] / x.I[l];
  }
  for (int p = 0; p < nPol; ++p)
    for (int l = 0; l < kLanes; ++l) {
      const thrust::complex<double> S = chunk.S[static_cast<long long>(x.i[l]) * nPol + p];
      x.Sr[p][l] = S.real(), x.Si[p][l] = S.imag();
    }
  for (int j = 0; j < nA; ++j) {
    for (int p = 0; p < nPol; ++p)
      for (int l = 0; l < kLanes; ++l) x.dSr[j][p][l] = x.dSi[j][p][l] = 0.0;
    for (int k = 0; k < nA; ++k)
      for (int l = 0; l < kLanes; ++l) x.q[j][k][l] = 0.0;
  }
  for (int st = 0; st < a.nStages; ++st) fusedStage(a, a.stages[st], s0, nPol, crossRow, x);

  // d1_j = -(dI/dx_j) / I, the theta-theta entries and the intensity sums.
  double d1[kFusedVars][kLanes];
  for (int j = 0; j < nA; ++j)
    for (int l = 0; l < kLanes; ++l) {
      double dI = 0.0;
      for (int p = 0; p < nPol; ++p) dI += 2.0 * (x.Sr[p][l] * x.dSr[j][p][l] + x.Si[p][l] * x.dSi[j][p][l]);
      d1[j][l] = x.counted[l] ? -dI / x.I[l] : 0.0;
    }
  for (int l = 0; l < kLanes; ++l) acc.sum[l] += x.counted[l] ? x.I[l] : 0.0;
  for (int j = 0; j < nA; ++j) {
    for (int l = 0; l < kLanes; ++l) acc.grad[j][l] += d1[j][l] * x.I[l];
    for (int k = 0; k <= j; ++k)
      for (int l = 0; l < kLanes; ++l) {
        double overlap = 0.0;
        for (int p = 0; p < nPol; ++p)
          overlap += x.dSr[j][p][l] * x.dSr[k][p][l] + x.dSi[j][p][l] * x.dSi[k][p][l];
        const double Iab = 2.0 * overlap + 2.0 * x.q[j][k][l];
        const double y = phaseSpace ? Iab : x.w[l] * (d1[j][l] * d1[k][l] - Iab / x.I[l]);
        acc.tt[j][k][l] += x.counted[l] ? y : 0.0;
      }
  }

  // The rows' products: sum_p A conj(X) with X = dS_j (phase space) or scale (dS_j + d1_j S) (data), and the
  // totals S for the coupling gradient.
  const bool gradCoupling = phaseSpace && a.out.gradCoupling;
  if (!crossRow && !gradCoupling) return;
  for (int p = 0; p < nPol; ++p) {
    const float* rows[kLanes];
    for (int l = 0; l < kLanes; ++l)
      rows[l] = reinterpret_cast<const float*>(amps + (static_cast<long long>(x.i[l]) * nPol + p) * K);
    double xr[kLanes], xi[kLanes];
    if (gradCoupling) {
      for (int l = 0; l < kLanes; ++l) {
        xr[l] = x.counted[l] ? x.Sr[p][l] : 0.0;
        xi[l] = x.counted[l] ? x.Si[p][l] : 0.0;
      }
      addLaneRowProducts(rows, 2 * K, xr, xi, sums.half(nA, 0), sums.half(nA, 1));
    }
    if (!crossRow) continue;
    for (int j = 0; j < nA; ++j) {
      if (a.vars[j].theta < 0) continue;
      for (int l = 0; l < kLanes; ++l) {
        xr[l] = phaseSpace ? x.dSr[j][p][l] : x.scale[l] * (x.dSr[j][p][l] + d1[j][l] * x.Sr[p][l]);
        xi[l] = phaseSpace ? x.dSi[j][p][l] : x.scale[l] * (x.dSi[j][p][l] + d1[j][l] * x.Si[p][l]);
        if (!x.counted[l]) xr[l] = xi[l] = 0.0;
      }
      addLaneRowProducts(rows, 2 * K, xr, xi, sums.half(j, 0), sums.half(j, 1));
    }
  }
}

/// Adds the fused form's theta-theta sums of a chunk to its row (c), as subRangeThetaTheta does.
void foldFusedThetaSums(const FusedThetaSums& acc, const ThetaVariable* vars, int n, double sampleSign,
                        const ThetaOutputs& out, int nT, const ThetaContributions& c) {
  const bool phaseSpace = sampleSign == 0.0;
  const auto total = [](const double* x) { return (x[0] + x[1]) + (x[2] + x[3]); };
  if (phaseSpace && out.sum) c.add(3, 0, 0, total(acc.sum));
  const bool target = phaseSpace ? out.hessSum != nullptr : out.H != nullptr;
  const int o = phaseSpace ? 1 : 0;
  for (int j = 0; j < n; ++j) {
    const int tj = vars[j].theta;
    if (tj < 0) continue;
    if (phaseSpace && out.gradTheta) c.add(2, tj, 0, total(acc.grad[j]));
    if (!target) continue;
    for (int k = 0; k <= j; ++k) {
      const int tk = vars[k].theta;
      if (tk < 0) continue;
      const double x = total(acc.tt[j][k]);
      c.add(o, tj * nT + tk, 0, x);
      if (k != j) c.add(o, tk * nT + tj, 0, x);
    }
  }
}

}  // namespace

bool thetaHessianChunkFormEnabled() { return gThetaHessianChunkForm; }
void setThetaHessianChunkFormEnabled(bool enabled) { gThetaHessianChunkForm = enabled; }

// The chunk form's steps are inlined into it, so that its AVX2 clone runs them all (the sums in four lanes, the
// scalar arithmetic in three-operand form) with the baseline build's rounding.
ORNEX_SCALAR_CLONES __global__ void thetaHessianChunkKernel(ThetaChunkArgs a) {
  const long long b = blockIdx.x, chunks = gridDim.x;
  const long long first = b * a.nEv / chunks, last = (b + 1) * a.nEv / chunks;
  ThetaChunk chunk = a.scratch;
  chunk.S += b * a.strides.S;
  chunk.I += b * a.strides.I;
  chunk.dS += b * a.strides.dS;
  chunk.d1 += b * a.strides.d1;
  chunk.Q += b * a.strides.Q;
  chunk.W += b * a.strides.W;
  ThetaContributions row = a.rows;
  row.values += b * a.strides.row;
  for (int s = 0; s < row.nSlots; ++s) row.values[s] = 0.0;
  const ChunkCrossSums sums{a.crossSums + b * a.strides.cross, 2 * a.K};
  for (double *x = sums.half(0, 0), *end = sums.half(chunk.nA + 1, 0); x < end; ++x) *x = 0.0;
  // The couplings in the place of vector nA + 1, c1 and c2 its halves (chunkEventTotals).
  double* couplingRows = sums.half(chunk.nA + 1, 0);
  for (int k = 0; k < a.K; ++k) {
    const double vr = a.couplings[k].x, vi = a.couplings[k].y;
    couplingRows[2 * k] = vr, couplingRows[2 * k + 1] = -vi;
    couplingRows[2 * a.K + 2 * k] = vi, couplingRows[2 * a.K + 2 * k + 1] = vr;
  }
  const long long polK = static_cast<long long>(chunk.nPol) * a.K;
  const bool fused = fusedChunkForm(a);
  const bool phaseSpace = a.sampleSign == 0.0;
  double* crossRow = (phaseSpace ? a.out.crossSum : a.out.cross) ? &row.at(row.offset[phaseSpace ? 5 : 4], 0) : nullptr;
  FusedThetaSums acc{};
  for (long long s0 = first; s0 < last; s0 += kThetaSubEvents) {
    const int n = static_cast<int>(std::min<long long>(kThetaSubEvents, last - s0));
    chunk.nEv = n;
    const float2* amps = a.amps + s0 * polK;
    for (int i = 0; i < n; ++i) chunkEventTotals(chunk.S, chunk.I, amps, couplingRows, i, chunk.nPol, a.K);
    if (fused) {
      const double* weights = a.weights ? a.weights + s0 : nullptr;
      for (int i0 = 0; i0 < n; i0 += kLanes)
        fusedGroup(a, chunk, s0, amps, weights, i0, std::min(kLanes, n - i0), sums, crossRow, acc);
      continue;
    }
    for (int st = 0; st < a.nStages; ++st) {
      ThetaStageBlock stage = a.stages[st];
      stage.evFirst += static_cast<int>(s0);
      stageSubRange(chunk, stage, n);
    }
    combineSubRange(chunk, a.vars, amps, a.K, a.weights ? a.weights + s0 : nullptr, a.sampleSign, a.out, a.nT, row,
                    n, sums);
  }
  if (fused) foldFusedThetaSums(acc, a.vars, chunk.nA, a.sampleSign, a.out, a.nT, row);
  foldChunkCrossSums(sums, a.vars, chunk.nA, a.K, a.sampleSign, a.out, a.nT, row);
}

#endif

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
