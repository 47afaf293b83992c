#include "hessian/ThetaHessianKernels.h"

#include <algorithm>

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

/// hessianStageKernel's work for chunk event i.
__device__ void stageEvent(const ThetaChunk& chunk, const ThetaStageBlock& b, int i) {
  if (b.nVars < 1 || !(chunk.I[i] >= kThetaHessianMinIntensity)) return;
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

/// What the chunk form's combination of one sub-range reads: its n events' chunk arrays, amplitudes and weights
/// (or null), and each event's place in the sums (live: I >= kThetaHessianMinIntensity; the data's scales of the
/// cross entries, -2w/I and 2w/I).
struct SubRangeCross {
  const ThetaChunk& chunk;
  const ThetaVariable* vars;
  const float2* amps;
  int K;
  int n;
  bool phaseSpace;
  const bool* live;
  const double* reScale;
  const double* imScale;
};

/// Columns k0 .. k0 + Width - 1 of the coupling-theta entries and the coupling gradient of a sub-range's events: the
/// same per-event terms as crossColumns, summed over the events in registers and added to the chunk's row once per
/// sub-range instead of once per event.
template <int Width>
void crossColumnsOfSubRange(const SubRangeCross& in, int k0, double* gradRow, double* crossRow, int nT) {
  using C = thrust::complex<double>;
  const ThetaChunk& chunk = in.chunk;
  const int K = in.K, nPol = chunk.nPol, nA = chunk.nA;
  C RJ[kThetaSubEvents][Width];
  for (int i = 0; i < in.n; ++i) {
    if (!in.live[i]) continue;
    eventCouplingSums<Width>(chunk.S + static_cast<long long>(i) * nPol,
                             in.amps + static_cast<long long>(i) * nPol * K, K, nPol, k0, RJ[i]);
  }
  if (gradRow)
    for (int j = 0; j < Width; ++j) {
      double re = 0.0, im = 0.0;
      for (int i = 0; i < in.n; ++i)
        if (in.live[i]) re += RJ[i][j].real(), im += RJ[i][j].imag();
      gradRow[k0 + j] += re;
      gradRow[K + k0 + j] += im;
    }
  if (!crossRow) return;
  for (int v = 0; v < nA; ++v) {
    const ThetaVariable va = in.vars[v];
    if (va.theta < 0) continue;
    double re[Width], im[Width];
    for (int j = 0; j < Width; ++j) re[j] = im[j] = 0.0;
    for (int i = 0; i < in.n; ++i) {
      if (!in.live[i]) continue;
      C UV[Width];
      eventCrossSums<Width>(chunk.dS + (static_cast<long long>(i) * nA + v) * nPol,
                            chunk.W + static_cast<long long>(i) * chunk.wStride, va,
                            in.amps + static_cast<long long>(i) * nPol * K, K, nPol, k0, UV);
      if (in.phaseSpace) {
        for (int j = 0; j < Width; ++j) re[j] += UV[j].real(), im[j] += UV[j].imag();
      } else {
        const double d1 = chunk.d1[static_cast<long long>(i) * nA + v];
        for (int j = 0; j < Width; ++j) {
          re[j] += in.reScale[i] * (UV[j].real() + d1 * RJ[i][j].real());
          im[j] += in.imScale[i] * (UV[j].imag() + d1 * RJ[i][j].imag());
        }
      }
    }
    for (int j = 0; j < Width; ++j) {
      crossRow[(k0 + j) * nT + va.theta] += re[j];
      crossRow[(K + k0 + j) * nT + va.theta] += im[j];
    }
  }
}

/// hessianCombineKernel's work for the chunk's events 0 .. n - 1 (a sub-range; c: the chunk's row, one slot stride):
/// the per-event entries event by event, the coupling-theta entries and the coupling gradient
/// (crossColumnsOfSubRange) kCrossColumns columns at a time over all the sub-range's events.
void combineSubRange(const ThetaChunk& chunk, const ThetaVariable* vars, const float2* amps, int K,
                     const double* weights, double sampleSign, const ThetaOutputs& out, int nT,
                     const ThetaContributions& c, int n) {
  const bool phaseSpace = sampleSign == 0.0;
  bool live[kThetaSubEvents];
  double reScale[kThetaSubEvents], imScale[kThetaSubEvents];
  for (int i = 0; i < n; ++i) {
    const double I = chunk.I[i];
    live[i] = I >= kThetaHessianMinIntensity;
    if (!live[i]) continue;
    const double w = weights ? weights[i] : sampleSign;
    reScale[i] = -2.0 * w / I;
    imScale[i] = 2.0 * w / I;
    if (phaseSpace && out.sum) c.add(3, 0, 0, I);
    combineThetaTheta(chunk, vars, i, 0, I, w, phaseSpace, out, nT, c);
  }
  double* target = phaseSpace ? out.crossSum : out.cross;
  const bool gradCoupling = phaseSpace && out.gradCoupling;
  if (!target && !gradCoupling) return;
  double* gradRow = gradCoupling ? &c.at(c.offset[6], 0) : nullptr;
  double* crossRow = target ? &c.at(c.offset[phaseSpace ? 5 : 4], 0) : nullptr;
  const SubRangeCross in{chunk, vars, amps, K, n, phaseSpace, live, reScale, imScale};
  int k0 = 0;
  for (; k0 + kCrossColumns <= K; k0 += kCrossColumns)
    crossColumnsOfSubRange<kCrossColumns>(in, k0, gradRow, crossRow, nT);
  for (; k0 < K; ++k0) crossColumnsOfSubRange<1>(in, k0, gradRow, crossRow, nT);
}

}  // namespace

bool thetaHessianChunkFormEnabled() { return gThetaHessianChunkForm; }
void setThetaHessianChunkFormEnabled(bool enabled) { gThetaHessianChunkForm = enabled; }

__global__ void thetaHessianChunkKernel(ThetaChunkArgs a) {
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
  const long long polK = static_cast<long long>(chunk.nPol) * a.K;
  for (long long s0 = first; s0 < last; s0 += kThetaSubEvents) {
    const int n = static_cast<int>(std::min<long long>(kThetaSubEvents, last - s0));
    chunk.nEv = n;
    const float2* amps = a.amps + s0 * polK;
    for (int i = 0; i < n; ++i) eventTotals(chunk.S, chunk.I, amps, a.couplings, i, chunk.nPol, a.K);
    for (int st = 0; st < a.nStages; ++st) {
      ThetaStageBlock stage = a.stages[st];
      stage.evFirst += static_cast<int>(s0);
      for (int i = 0; i < n; ++i) stageEvent(chunk, stage, i);
    }
    combineSubRange(chunk, a.vars, amps, a.K, a.weights ? a.weights + s0 : nullptr, a.sampleSign, a.out, a.nT, row,
                    n);
  }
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
