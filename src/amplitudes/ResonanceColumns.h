#pragma once
// Amplitude columns of one resonance combination: the spin-orbit amplitudes of its topology times the product of
// one line-shape factor per vertex, written into the complex64 amplitude buffer.

#include <set>
#include <string>
#include <vector>

#include "Backend.h"
#include "amplitudes/SpinOrbitAmplitudes.h"
#include "physics/LineShapes.h"
#include "physics/PhysicsRecords.h"
#include "physics/Resonance.h"

namespace ornex {

/// Most amplitude terms of one topology (itself and its identical-particle exchanges: 4! for four identical
/// particles); the column kernel keeps one line-shape product per term in thread-local arrays.
constexpr int kMaxAmpTerms = 24;

/// The device records of one resonance combination with their flat parameter and channel arrays, built in one
/// pass: record r gets paramOffset/channelOffset = the running totals of the parameters and channel doubles
/// written before it.
struct ResonanceArrays {
  std::vector<DeviceResonance> records;
  std::vector<double> params;
  std::vector<double> channels;
};

/// Builds the arrays of `resonances`; record r's particleIndex is particleIndices[r] (the topology index of its tag,
/// -1 when the topology does not know it).
ResonanceArrays buildResonanceArrays(const std::vector<Resonance>& resonances, const std::vector<int>& particleIndices);

/// The most parameters a line shape reads: the mass and, for a Flatte resonance, one coupling per coupled channel.
/// Later parameters (as the radius "r" of a BWR resonance) do not enter the columns.
constexpr int kMaxLineShapeParams = 1 + kMaxFlatteChannels;

/// True when the columns depend on parameter j of resonance `r`: its mass (j = 0: the line shape and every nominal
/// mass taken from it), the width of BWR and BW (j = 1), and the Flatte coupling of each channel the line shape
/// reads (1 <= j <= min(nChannels, kMaxFlatteChannels)). Always j < nParams.
__host__ __device__ ORNEX_INLINE bool lineShapeReadsParam(const DeviceResonance& r, int j) {
  if (j < 0 || j >= r.nParams) return false;
  if (j == 0) return true;
  switch (static_cast<ResModelType>(r.modelType)) {
    case ResModelType::BWR:
    case ResModelType::BW:
      return j == 1;
    case ResModelType::Flatte:
      return j <= r.nChannels && j <= kMaxFlatteChannels;
    default:
      return false;
  }
}

/// Nominal break-up momentum of M0 -> M1 M2: the magnitude sqrt(|q0^2|) of the analytic continuation, so a
/// resonance whose nominal mass lies below its daughters' nominal masses gets a finite barrier factor. T is double
/// or a derivative number (Var).
template <typename T>
__host__ __device__ ORNEX_INLINE T nominalBreakupMomentum(const T& M0, const T& M1, const T& M2) {
  const T M2sq = M0 * M0;
  const T sum = M1 + M2;
  const T diff = M1 - M2;
  const T q0sq = (M2sq - sum * sum) * (M2sq - diff * diff) / (4.0 * M2sq);
  return sqrt(valueOf(q0sq) < 0.0 ? -1.0 * q0sq : q0sq);
}

/// Index of the first record whose particleIndex equals `particle`, or -1.
__host__ __device__ ORNEX_INLINE int findResonance(const DeviceResonance* res, int nRes, int particle) {
  for (int r = 0; r < nRes; ++r)
    if (res[r].particleIndex == particle) return r;
  return -1;
}

/// Parameter j of record r read from a block's flat parameter array, as the amplitude columns read it.
struct FlatParams {
  const DeviceResonance* res;
  const double* params;
  __host__ __device__ double operator()(int r, int j) const { return params[res[r].paramOffset + j]; }
};

/// The nominal masses (M0, M1, M2) of a vertex: the configured masses of the node, where a mass is not given
/// (-1.0) the first parameter (mass) of the resonance on that particle, paramOf(r, 0); M1 and M2 stay -1.0 without
/// one. paramOf(r, j) gives parameter j of record r as a T.
template <typename T, typename ParamOf>
__host__ __device__ ORNEX_INLINE void nominalVertexMasses(const DecayNode& node, const DeviceResonance* res, int nRes,
                                                    const ParamOf& paramOf, T* M0, T* M1, T* M2) {
  *M0 = T(node.motherMass);
  *M1 = T(node.daughter1Mass);
  *M2 = T(node.daughter2Mass);
  if (node.motherMass == -1.0) {
    const int r = findResonance(res, nRes, node.motherIndex);
    if (r >= 0) *M0 = paramOf(r, 0);
  }
  if (node.daughter1Mass == -1.0) {
    const int r = findResonance(res, nRes, node.daughter1Index);
    if (r >= 0) *M1 = paramOf(r, 0);
  }
  if (node.daughter2Mass == -1.0) {
    const int r = findResonance(res, nRes, node.daughter2Index);
    if (r >= 0) *M2 = paramOf(r, 0);
  }
}

/// The nominal break-up momentum q0 of a vertex: `nominalBreakupMomentum` of its `nominalVertexMasses`. It depends on
/// the parameters alone, not on the event.
template <typename T, typename ParamOf>
__host__ __device__ ORNEX_INLINE T nominalVertexMomentum(const DecayNode& node, const DeviceResonance* res, int nRes,
                                                         const ParamOf& paramOf) {
  T M0, M1, M2;
  nominalVertexMasses(node, res, nRes, paramOf, &M0, &M1, &M2);
  return nominalBreakupMomentum(M0, M1, M2);
}

/// `vertexFactor` with the vertex's nominal break-up momentum q0 (`nominalVertexMomentum`) given.
template <typename T, typename ParamOf>
__host__ __device__ ORNEX_INLINE typename ResResult<T>::type vertexFactorAt(bool top, int resonance, int L, double m,
                                                                            double q, const T& q0,
                                                                            const DeviceResonance* res,
                                                                            const ParamOf& paramOf,
                                                                            const double* channels, double d) {
  if (top) return ResResult<T>::make(Bf(L, q, q0, d), T(0.0));
  const DeviceResonance rr = res[resonance];
  const int n = rr.nParams < kMaxLineShapeParams ? rr.nParams : kMaxLineShapeParams;
  T par[kMaxLineShapeParams];
  for (int j = 0; j < n; ++j) par[j] = paramOf(resonance, j);
  return computeNodeFactor<T>(L, T(m), T(q), q0, par, n, static_cast<ResModelType>(rr.modelType),
                              rr.nChannels > 0 ? channels + rr.channelOffset : nullptr, rr.nChannels, d);
}

/// How a vertex factor is formed: the barrier factor alone (the top vertex, ONE), a Breit-Wigner with its barrier
/// factor (BWR), a Breit-Wigner of fixed width (BW), 1 (a model without a factor), or a Flatte factor. Every kind but
/// the Flatte is B / Z with B a barrier factor whose square is F_L(q0 d) / F_L(q d) and Z = D - i W with D = m0^2 -
/// m^2 and W an event number times a number of the parameters alone, so its derivatives in the parameters are the
/// factor times numbers of the parameters alone: its slopes.
enum class FactorKind : int { Barrier, BarrierBreitWigner, BreitWigner, Unit, Flatte };

/// The kind of the factor of a later vertex (not the top) whose mother carries resonance r.
__host__ __device__ ORNEX_INLINE FactorKind factorKind(const DeviceResonance& r) {
  switch (static_cast<ResModelType>(r.modelType)) {
    case ResModelType::BWR:
      return FactorKind::BarrierBreitWigner;
    case ResModelType::BW:
      return FactorKind::BreitWigner;
    case ResModelType::ONE:
      return FactorKind::Barrier;
    case ResModelType::Flatte:
      return FactorKind::Flatte;
  }
  return FactorKind::Unit;
}

/// The numbers of the parameters alone behind a factor's slopes, in V (derivative numbers of the parameters): Pq0 =
/// F_L(q0 d) of the nominal momentum (1 outside L = 1..6, where the barrier factor is 1), m0^2, and C, which W is an
/// event number times: g0 m0^2 Pq0 / q0^(2L+1) for BWR (W = m0 Gamma(m) = C q^(2L+1) / (m F_L(q d))), m0 g0 for
/// BW, 0 for the kinds without a Breit-Wigner (m0 and g0, the resonance's first two parameters, then unread).
template <typename V>
struct FactorParameterParts {
  V Pq0;
  V m0sq;
  V C;
};

template <typename V>
__host__ __device__ ORNEX_INLINE FactorParameterParts<V> factorParameterParts(FactorKind kind, int L, const V& q0,
                                                                             const V& m0, const V& g0, double d) {
  FactorParameterParts<V> p{L >= 1 && L <= 6 ? barrierPolynomial(L, q0 * d) : V(1.0), V(0.0), V(0.0)};
  if (kind == FactorKind::BarrierBreitWigner || kind == FactorKind::BreitWigner) {
    p.m0sq = m0 * m0;
    p.C = kind == FactorKind::BreitWigner ? m0 * g0 : g0 * p.m0sq * p.Pq0 / integerPower(q0, 2 * L + 1);
  }
  return p;
}

/// The factor of one vertex at mother mass m and break-up momentum q (from the event), with q0 the nominal
/// break-up momentum of `nominalVertexMasses`: Bf(L, q, q0, d) at the top vertex (`top`), whatever resonance sits
/// on the top mother; at a later vertex `computeNodeFactor` of record `resonance` (the first on the vertex's
/// mother, >= 0) with its first min(nParams, kMaxLineShapeParams) parameters. Every parameter is read as
/// paramOf(r, j), a T: with T = double these are the amplitude columns' factors, with T a derivative number the
/// parameters that paramOf gives as variables are variables wherever they enter, the nominal masses included.
template <typename T, typename ParamOf>
__host__ __device__ ORNEX_INLINE typename ResResult<T>::type vertexFactor(const DecayNode& node, bool top, int resonance,
                                                                    int L, double m, double q,
                                                                    const DeviceResonance* res, int nRes,
                                                                    const ParamOf& paramOf, const double* channels,
                                                                    double d) {
  const T q0 = nominalVertexMomentum<T>(node, res, nRes, paramOf);
  return vertexFactorAt<T>(top, resonance, L, m, q, q0, res, paramOf, channels, d);
}

/// Mother mass *m and break-up momentum *q of a vertex for event e of `momenta`: masses sqrt(p^2) of the
/// record's four-vectors (0 for p^2 < 0), q = eventBreakupMomentum(m, m1, m2) (0 for a pair at its threshold).
__device__ ORNEX_INLINE void vertexMassAndBreakup(const DeviceMomenta& momenta, int e, const DecayNode& node, double* m,
                                            double* q) {
  auto massOf = [](const LorentzVector& p) {
    const double sq = p.E * p.E - p.px * p.px - p.py * p.py - p.pz * p.pz;
    return sq > 0.0 ? sqrt(sq) : 0.0;
  };
  *m = massOf(momenta.getMomentum(e, node.motherIndex));
  *q = eventBreakupMomentum(*m, massOf(momenta.getMomentum(e, node.daughter1Index)),
                            massOf(momenta.getMomentum(e, node.daughter2Index)));
}

/// How many events ahead the per-event line-shape kernels ask for their spin-orbit amplitudes and rows (host build).
constexpr long long kLineShapePrefetchEvents = 4;

/// Asks for the spin-orbit amplitudes of event e < nEv (nTerms x nSLCombs runs of nPol, the layout of the column and
/// gradient kernels) ahead of their use. Nothing in the CUDA build or past the last event.
__device__ ORNEX_INLINE void prefetchSpinOrbitAmplitudes(const thrust::complex<double>* slAmps, int nTerms,
                                                         int nSLCombs, long long nEv, long long e, int nPol) {
#if !defined(ORNEX_CUDA_BUILD)
  if (e >= nEv) return;
  for (long long run = 0; run < static_cast<long long>(nTerms) * nSLCombs; ++run) {
    const char* a = reinterpret_cast<const char*>(slAmps + (run * nEv + e) * nPol);
    for (long long byte = 0; byte < 16LL * nPol; byte += 64) ORNEX_PREFETCH(a + byte);
  }
#endif
}

/// The kinematics of one vertex of one event: the mother mass m and break-up momentum q of `vertexMassAndBreakup`.
/// They depend on the event's momenta alone, so they are computed once when the momenta arrive and read by every
/// line-shape evaluation after that.
struct VertexMassBreakup {
  double m;
  double q;
};

/// Position of vertex k of event e of term t in a topology's kinematics array (nTerms x nEv x nVertices entries:
/// an event's vertices adjacent, then the events, then the terms).
__host__ __device__ ORNEX_INLINE long long kinematicsIndex(int t, long long nEv, long long e, int nVertices, int k) {
  return (static_cast<long long>(t) * nEv + e) * nVertices + k;
}

/// Fills the kinematics of every vertex k < nVertices of event e < nEv of every term t < nTerms (term t's momenta
/// record termMomenta[t]) into out[kinematicsIndex(t, nEv, e, nVertices, k)]. Thread x: event e, blocks of 256.
__global__ void vertexKinematicsKernel(const DeviceMomenta* const* termMomenta, int nTerms, const DecayNode* nodes,
                                       int nVertices, int nEv, VertexMassBreakup* out);

/// Launches vertexKinematicsKernel on the current device (termMomenta a device array of nTerms record addresses,
/// nodes nVertices device records, out nTerms x nEv x nVertices entries) and synchronises; nothing for nEv = 0.
/// Allocates nothing. Throws std::runtime_error naming vertexKinematicsKernel for a launch error.
void computeVertexKinematics(const DeviceMomenta* const* termMomenta, int nTerms, const DecayNode* nodes,
                             int nVertices, int nEv, VertexMassBreakup* out);

/// Asks for the vertex kinematics of event e < nEv of each of the nTerms terms ahead of their use (host build;
/// nothing past the last event).
__device__ ORNEX_INLINE void prefetchVertexKinematics(const VertexMassBreakup* kinematics, int nTerms, long long nEv,
                                                      long long e, int nVertices) {
#if !defined(ORNEX_CUDA_BUILD)
  if (e >= nEv) return;
  for (int t = 0; t < nTerms; ++t) {
    const char* p = reinterpret_cast<const char*>(kinematics + kinematicsIndex(t, nEv, e, nVertices, 0));
    for (long long byte = 0; byte < static_cast<long long>(sizeof(VertexMassBreakup)) * nVertices; byte += 64)
      ORNEX_PREFETCH(p + byte);
  }
#endif
}

/// Calls visit(X) with the factor X (`vertexFactor` in T) of every vertex that has one for SL combination c, in
/// vertex order: vertex 0, and every later vertex whose mother carries a resonance (the others contribute 1). L of
/// vertex k is slCombs[c nVertices + k].L; kinematics(k, node, &m, &q) gives the event's mother mass and break-up
/// momentum of vertex k.
template <typename T, typename ParamOf, typename Kinematics, typename Visit>
__device__ ORNEX_INLINE void visitVertexFactors(const Kinematics& kinematics, int c, const SL* slCombs,
                                                const DeviceResonance* res, int nRes, const ParamOf& paramOf,
                                                const double* channels, const DecayNode* nodes, int nVertices,
                                                double d, Visit&& visit) {
  for (int k = 0; k < nVertices; ++k) {
    const DecayNode node = nodes[k];
    const int resonance = findResonance(res, nRes, node.motherIndex);
    if (k > 0 && resonance < 0) continue;
    double m, q;
    kinematics(k, node, &m, &q);
    const int L = slCombs[c * nVertices + k].L;
    visit(vertexFactor<T>(node, k == 0, resonance, L, m, q, res, nRes, paramOf, channels, d));
  }
}

/// `visitVertexFactors` for event e of `momenta`, each vertex's mass and break-up momentum computed where it is
/// visited.
template <typename T, typename ParamOf, typename Visit>
__device__ ORNEX_INLINE void forEachVertexFactor(const DeviceMomenta& momenta, int e, int c, const SL* slCombs,
                                                 const DeviceResonance* res, int nRes, const ParamOf& paramOf,
                                                 const double* channels, const DecayNode* nodes, int nVertices,
                                                 double d, Visit&& visit) {
  visitVertexFactors<T>(
      [&](int, const DecayNode& node, double* m, double* q) { vertexMassAndBreakup(momenta, e, node, m, q); }, c,
      slCombs, res, nRes, paramOf, channels, nodes, nVertices, d, visit);
}

/// `visitVertexFactors` with the event's vertex kinematics ev[k], k < nVertices (one event of one term of a
/// kinematics array), shared by the combinations.
template <typename T, typename ParamOf, typename Visit>
__device__ ORNEX_INLINE void forEachVertexFactor(const VertexMassBreakup* ev, int c, const SL* slCombs,
                                                 const DeviceResonance* res, int nRes, const ParamOf& paramOf,
                                                 const double* channels, const DecayNode* nodes, int nVertices,
                                                 double d, Visit&& visit) {
  visitVertexFactors<T>(
      [&](int k, const DecayNode&, double* m, double* q) {
        *m = ev[k].m;
        *q = ev[k].q;
      },
      c, slCombs, res, nRes, paramOf, channels, nodes, nVertices, d, visit);
}

/// (r, i) = (r + i i) (xr + i xi), the product in double rounded to single precision: one vertex step of the
/// columns' line-shape products, which are kept in single precision between vertices.
__host__ __device__ ORNEX_INLINE void roundedProductStep(double xr, double xi, float& r, float& i) {
  const double nr = xr * r - xi * i;
  const double ni = xr * i + xi * r;
  r = static_cast<float>(nr);
  i = static_cast<float>(ni);
}

/// The line-shape product F of SL combination c for the event whose vertex kinematics are ev[0 .. nVertices): the
/// product of the vertex factors of `forEachVertexFactor` in double, with the parameters of `params`. F is kept in
/// single precision between vertices (*fr, *fi on return); each vertex factor is computed in double.
__device__ ORNEX_INLINE void lineShapeProduct(const VertexMassBreakup* ev, int c, const SL* slCombs,
                                              const DeviceResonance* res, int nRes, const double* params,
                                              const double* channels, const DecayNode* nodes, int nVertices,
                                              double d, float* fr, float* fi) {
  float r = 1.0f, i = 0.0f;
  forEachVertexFactor<double>(ev, c, slCombs, res, nRes, FlatParams{res, params}, channels, nodes, nVertices, d,
                              [&](const thrust::complex<double>& X) { roundedProductStep(X.real(), X.imag(), r, i); });
  *fr = r;
  *fi = i;
}

/// a b for complex numbers of derivative numbers.
template <typename T, int N, bool H>
__host__ __device__ ORNEX_INLINE ComplexVar<T, N, H> complexProduct(const ComplexVar<T, N, H>& a,
                                                              const ComplexVar<T, N, H>& b) {
  return ComplexVar<T, N, H>(a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re);
}

/// One factor F of a product P of derivative numbers that starts as 1: P = F for the first factor (*started false on
/// entry, then true), P F after it. The first factor is taken as it is instead of multiplied by one.
template <typename T, int N, bool H>
__host__ __device__ ORNEX_INLINE void multiplyFactor(ComplexVar<T, N, H>& P, bool& started,
                                                     const ComplexVar<T, N, H>& F) {
  P = started ? complexProduct(P, F) : F;
  started = true;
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

/// One resonance of a block whose line-shape products a column pass differentiates as well: record `res` of the
/// block, its parameters paramIndex[k], k < nVars <= kMaxLineShapeParams, the variables (a parameter its line shape
/// reads, `lineShapeReadsParam`, or -1: a variable no parameter carries), every other parameter of the block a
/// constant. For every line-shape group u and amplitude term t of the block's topology and every event e of the
/// device, the derivative of the group's product in variable k lands at out[derivativeIndex(u, t, k, ...)].
struct LineShapeDerivative {
  int res;
  int nVars;
  int paramIndex[kMaxLineShapeParams];
  thrust::complex<double>* out;
};

/// Position of variable k's derivative of group u and term t for event e in a LineShapeDerivative's array (nGroups x
/// nTerms x nVars runs of nEv events: the events of one run adjacent).
__host__ __device__ ORNEX_INLINE long long derivativeIndex(int u, int t, int k, int nTerms, int nVars, long long nEv,
                                                           long long e) {
  return ((static_cast<long long>(u) * nTerms + t) * nVars + k) * nEv + e;
}

/// The line-shape product of SL combination c on the vertex kinematics ev in derivative numbers: the parameters
/// paramIndex[k], k < nVarsUsed, of record `resonance` are variables (with the value of `params`), so P.re.grad[k] +
/// i P.im.grad[k] is the product's derivative in variable k. The vertex factors of the columns' products, in double
/// throughout.
template <int N>
__device__ ORNEX_INLINE ComplexVar<double, N, false> lineShapeProductVar(
    const VertexMassBreakup* ev, int c, const SL* slCombs, const DeviceResonance* res, int nRes, const double* params,
    const double* channels, const DecayNode* nodes, int nVertices, double d, int resonance, const int* paramIndex,
    int nVarsUsed) {
  using V = Var<double, N, false>;
  using CV = ComplexVar<double, N, false>;
  const DeviceResonance rr = res[resonance];
  const int nParams = rr.nParams < kMaxLineShapeParams ? rr.nParams : kMaxLineShapeParams;
  V vars[kMaxLineShapeParams];
  for (int j = 0; j < nParams; ++j) vars[j] = V(params[rr.paramOffset + j]);
  for (int k = 0; k < nVarsUsed && k < N; ++k) {
    const int p = paramIndex[k];
    if (p >= 0 && p < nParams) vars[p].grad[k] = 1.0;
  }
  const VariableParams<V> paramOf{res, params, resonance, vars, nParams};
  CV P(V(1.0), V(0.0));
  bool started = false;
  forEachVertexFactor<V>(ev, c, slCombs, res, nRes, paramOf, channels, nodes, nVertices, d,
                         [&](const CV& F) { multiplyFactor(P, started, F); });
  return P;
}

/// The SL combinations grouped by their orbital angular momenta, one L per vertex (`flatCombs` holds nSLCombs x
/// nVertices entries): a combination's line-shape product depends on nothing else, so the kernels evaluate it once
/// per group and event. Returns nGroups + 1 group starts, then the combination indices ordered by group (each group
/// in increasing order, the groups in the order of their first combination); *nGroups receives the group count.
std::vector<int> lineShapeGroups(const std::vector<SL>& flatCombs, int nVertices, int* nGroups);

/// One resonance combination's share of a column pass: the arrays of its topology (vertex kinematics of every term,
/// SL combinations, line-shape groups, SL amplitudes, decay nodes) and of its block (records, parameters, channels),
/// and its first column ampOffset. The fields mean what the arguments of the same names of computeResonanceColumns
/// mean.
struct ColumnBlock {
  const VertexMassBreakup* kinematics;
  int nTerms;
  const SL* slCombs;
  const int* groups;
  int nGroups;
  const thrust::complex<double>* slAmps;
  const DeviceResonance* res;
  int nRes;
  const double* params;
  const double* channels;
  const DecayNode* nodes;
  int nVertices;
  int nSLCombs;
  int ampOffset;
  /// The block's resonances whose line-shape derivatives the pass writes (nDerivatives device records, the largest
  /// of their nVars in derivativeVars; needs `groups`), and whether it writes the block's columns (false: the
  /// derivatives alone).
  const LineShapeDerivative* derivatives = nullptr;
  int nDerivatives = 0;
  int derivativeVars = 0;
  bool writeColumns = true;
};

/// Writes the columns of the combinations first .. last - 1 (positions in b.groups' member list; without groups the
/// combinations themselves) of block b for event e of its topology (nEv events), whose line-shape product of term t
/// is (fr[t], fi[t]), into the event's rows `row` (row + p nAmps: polarization p): the sum over the terms of F_t x
/// the SL amplitude, in double, stored as complex64.
__device__ ORNEX_INLINE void writeGroupColumns(const ColumnBlock& b, int first, int last, const float* fr,
                                               const float* fi, int e, int nEv, int nPol, int nAmps, float2* row) {
  const long long termStride = static_cast<long long>(b.nSLCombs) * nEv * nPol;
  const int* members = b.groups ? b.groups + b.nGroups + 1 : nullptr;
  for (int j = first; j < last; ++j) {
    const int c = members ? members[j] : j;
    const thrust::complex<double>* a = b.slAmps + (static_cast<long long>(c) * nEv + e) * nPol;
    float2* out = row + b.ampOffset + c;
    if (b.nTerms == 1) {
      // One term (no identical particles): the sum below with its one product, the same roundings, in a loop
      // without the term loop's carried sums.
      const double r = fr[0], i = fi[0];
      for (int p = 0; p < nPol; ++p) {
        const double ar = a[p].real(), ai = a[p].imag();
        out[static_cast<long long>(p) * nAmps] =
            make_float2(static_cast<float>(0.0 + (r * ar - i * ai)), static_cast<float>(0.0 + (r * ai + i * ar)));
      }
      continue;
    }
    for (int p = 0; p < nPol; ++p) {
      double sr = 0.0, si = 0.0;
      for (int t = 0; t < b.nTerms; ++t) {
        const thrust::complex<double> at = a[t * termStride + p];
        sr += fr[t] * at.real() - fi[t] * at.imag();
        si += fr[t] * at.imag() + fi[t] * at.real();
      }
      out[static_cast<long long>(p) * nAmps] = make_float2(static_cast<float>(sr), static_cast<float>(si));
    }
  }
}

/// Writes the columns of block b for event e of its topology (nEv events) into the event's rows `row` (row + p nAmps:
/// polarization p), as computeAmpsKernel describes them.
__device__ ORNEX_INLINE void writeBlockColumns(const ColumnBlock& b, int e, int nEv, int nPol, int nAmps,
                                               double d, float2* row) {
  const int nGroupsUsed = b.groups ? b.nGroups : b.nSLCombs;
  const int* members = b.groups ? b.groups + b.nGroups + 1 : nullptr;
  prefetchSpinOrbitAmplitudes(b.slAmps, b.nTerms, b.nSLCombs, nEv, e + kLineShapePrefetchEvents, nPol);
  prefetchVertexKinematics(b.kinematics, b.nTerms, nEv, e + kLineShapePrefetchEvents, b.nVertices);
  for (int u = 0; u < nGroupsUsed; ++u) {
    const int first = b.groups ? b.groups[u] : u, last = b.groups ? b.groups[u + 1] : u + 1;
    const int leader = members ? members[first] : u;
    // Every combination of the group has the line-shape products of its first one.
    float fr[kMaxAmpTerms], fi[kMaxAmpTerms];
    for (int t = 0; t < b.nTerms; ++t) {
      const VertexMassBreakup* ev = b.kinematics + kinematicsIndex(t, nEv, e, b.nVertices, 0);
      lineShapeProduct(ev, leader, b.slCombs, b.res, b.nRes, b.params, b.channels, b.nodes, b.nVertices, d, &fr[t],
                       &fi[t]);
    }
    writeGroupColumns(b, first, last, fr, fi, e, nEv, nPol, nAmps, row);
  }
}

/// Most vertices and line-shape groups of a block whose vertex factors an event shares between the groups, and most
/// stale blocks and items whose nominal break-up momenta a chunk keeps; the others take the per-group evaluation of
/// the separate passes.
constexpr int kSharedMaxVertices = 8;
constexpr int kSharedMaxGroups = 8;
constexpr int kSharedMaxBlocks = 8;

__device__ ORNEX_INLINE bool sharesFactors(const ColumnBlock& b, int index) {
  return b.groups && index < kSharedMaxBlocks && b.nGroups <= kSharedMaxGroups && b.nVertices <= kSharedMaxVertices;
}

/// The nominal break-up momentum of every vertex of block b with the parameters of paramOf (0 where no factor is
/// formed): they depend on the parameters alone, so a chunk forms them once for all its events.
template <typename T, typename ParamOf>
__device__ ORNEX_INLINE void nominalMomenta(const ColumnBlock& b, const ParamOf& paramOf, T* q0) {
  for (int k = 0; k < b.nVertices; ++k)
    q0[k] = k == 0 || findResonance(b.res, b.nRes, b.nodes[k].motherIndex) >= 0
                ? nominalVertexMomentum<T>(b.nodes[k], b.res, b.nRes, paramOf)
                : T(0.0);
}

/// Sets L[u] to the orbital angular momentum of group u at vertex k of block b (that of its first combination;
/// members: the groups' member list) and returns the first group w < u with the same L there, or -1.
__device__ ORNEX_INLINE int groupWithSameL(const ColumnBlock& b, const int* members, int k, int u, int* L) {
  L[u] = b.slCombs[members[b.groups[u]] * b.nVertices + k].L;
  for (int w = 0; w < u; ++w)
    if (L[w] == L[u]) return w;
  return -1;
}

/// The vertex factors of every line-shape group u < b.nGroups on the vertex kinematics ev (one event of one term):
/// combine(u, X) gets the factors X of group u's first combination in vertex order, as visitVertexFactors visits
/// them, but a factor is formed once for the groups whose L at that vertex is the same (a vertex's factor depends on
/// its own L alone). q0 holds the vertices' nominal break-up momenta (nominalMomenta).
template <typename T, typename ParamOf, typename Combine>
__device__ ORNEX_INLINE void sharedVertexFactors(const ColumnBlock& b, const VertexMassBreakup* ev,
                                                 const ParamOf& paramOf, const T* q0, double d, Combine&& combine) {
  const int* members = b.groups + b.nGroups + 1;
  for (int k = 0; k < b.nVertices; ++k) {
    const int resonance = findResonance(b.res, b.nRes, b.nodes[k].motherIndex);
    if (k > 0 && resonance < 0) continue;
    typename ResResult<T>::type X[kSharedMaxGroups];
    int L[kSharedMaxGroups];
    for (int u = 0; u < b.nGroups; ++u) {
      const int same = groupWithSameL(b, members, k, u, L);
      X[u] = same >= 0 ? X[same]
                       : vertexFactorAt<T>(k == 0, resonance, L[u], ev[k].m, ev[k].q, q0[k], b.res, paramOf,
                                           b.channels, d);
      combine(u, X[u]);
    }
  }
}

/// writeBlockColumns for a block that shares its vertex factors between its groups (sharesFactors), q0 its nominal
/// break-up momenta: the same products, as lineShapeProduct forms them, and the same columns.
__device__ ORNEX_INLINE void writeSharedBlockColumns(const ColumnBlock& b, const double* q0, int e, int nEv, int nPol,
                                                     int nAmps, double d, float2* row) {
  prefetchSpinOrbitAmplitudes(b.slAmps, b.nTerms, b.nSLCombs, nEv, e + kLineShapePrefetchEvents, nPol);
  prefetchVertexKinematics(b.kinematics, b.nTerms, nEv, e + kLineShapePrefetchEvents, b.nVertices);
  const FlatParams paramOf{b.res, b.params};
  float fr[kSharedMaxGroups][kMaxAmpTerms], fi[kSharedMaxGroups][kMaxAmpTerms];
  for (int t = 0; t < b.nTerms; ++t) {
    float r[kSharedMaxGroups], i[kSharedMaxGroups];
    for (int u = 0; u < b.nGroups; ++u) {
      r[u] = 1.0f;
      i[u] = 0.0f;
    }
    sharedVertexFactors<double>(b, b.kinematics + kinematicsIndex(t, nEv, e, b.nVertices, 0), paramOf, q0, d,
                                [&](int u, const thrust::complex<double>& X) {
                                  roundedProductStep(X.real(), X.imag(), r[u], i[u]);
                                });
    for (int u = 0; u < b.nGroups; ++u) {
      fr[u][t] = r[u];
      fi[u][t] = i[u];
    }
  }
  for (int u = 0; u < b.nGroups; ++u)
    writeGroupColumns(b, b.groups[u], b.groups[u + 1], fr[u], fi[u], e, nEv, nPol, nAmps, row);
}

/// The columns of block b for event e in a chunk: writeSharedBlockColumns with q0 when the chunk keeps the block's
/// nominal break-up momenta (q0 not null), else writeBlockColumns.
__device__ ORNEX_INLINE void writeChunkBlockColumns(const ColumnBlock& b, const double* q0, int e, int nEv, int nPol,
                                                    int nAmps, double d, float2* row) {
  if (q0)
    writeSharedBlockColumns(b, q0, e, nEv, nPol, nAmps, d, row);
  else
    writeBlockColumns(b, e, nEv, nPol, nAmps, d, row);
}

/// Most blocks one launch of computeAmpsKernel writes (they travel in its arguments).
constexpr int kMaxColumnBlocks = 4;

/// The blocks of one launch: block[0 .. n-1].
struct ColumnBlocks {
  ColumnBlock block[kMaxColumnBlocks];
  int n;
};

/// Writes the columns of every block of `blocks`, which share their events: every row is read and written once per
/// launch, however many blocks write into it. Thread x: event e (blocks of 256 on the grid's x dimension), which
/// writes every column of its rows. For event e of sample s (first s with e < evOffsets[s+1]), polarization p and
/// block b, element ampOffsets[s] + ((e - evOffsets[s]) nPol + p) nAmps + b.ampOffset + c (c < b.nSLCombs) receives
///   sum over the terms t < b.nTerms of F_t x b.slAmps[((t b.nSLCombs + c) nEv + e) nPol + p],
/// F_t = `lineShapeProduct` on term t's vertex kinematics in b.kinematics (term 0 the topology, later terms its
/// identical-particle exchanges, whose SL-amplitude blocks carry their exchange sign; 1 <= nTerms <= kMaxAmpTerms),
/// evaluated once per group of b.groups (the table of `lineShapeGroups` with b.nGroups groups; null: every
/// combination its own group). Each product and the sum are formed in double (F_t widened) and stored as complex64.
/// Zero resonances are allowed. A block with b.writeColumns false writes no column.
__global__ void computeAmpsKernel(float2* amps, ColumnBlocks blocks, int nEv, int nPol, const int* ampOffsets,
                                  const int* evOffsets, int nOffsets, int nAmps, double d);

/// The line-shape derivatives of the blocks of `blocks` (thread x: event e < nEv, blocks of 256): every record j <
/// b.nDerivatives of a block gets, for each group u of b.groups and term t, the derivatives of `lineShapeProductVar`
/// (first combination of the group, variables of record j) for event e; N >= every record's nVars. Blocks without
/// records are skipped.
template <int N>
__global__ void lineShapeDerivativesKernel(ColumnBlocks blocks, int nEv, double d);

#if !defined(ORNEX_CUDA_BUILD)
/// Whether the host build writes the columns in its chunk form (columnChunkKernel; the default) or with
/// computeAmpsKernel, the CUDA build's kernel, which the tests compare it with.
bool columnChunkFormEnabled();
void setColumnChunkFormEnabled(bool enabled);

/// Ranges of events of one columnChunkKernel launch.
constexpr int kColumnChunks = 256;

/// The host build's form of computeAmpsKernel: block b (one thread) writes the columns of the b-th of gridDim.x
/// contiguous ranges of the nEv events, each sharing block's nominal break-up momenta formed once (nominalMomenta)
/// and its vertex factors shared between its groups (writeSharedBlockColumns): the same columns. Launch with
/// (chunks) blocks of one thread.
__global__ void columnChunkKernel(float2* amps, ColumnBlocks blocks, int nEv, int nPol, const int* ampOffsets,
                                  const int* evOffsets, int nOffsets, int nAmps, double d);
#endif

/// Launches computeAmpsKernel on the current device for the nBlocks blocks (host array of blocks whose arrays are
/// device arrays: kinematics nTerms x nEv x nVertices entries (`kinematicsIndex`), slAmps nTerms blocks of nSLCombs
/// x nEv x nPol; offsets rows of nOffsets ints), kMaxColumnBlocks per launch, and synchronises; blocks with
/// nSLCombs = 0 are skipped, nothing is launched for nEv = 0; the blocks' derivative records are written by
/// lineShapeDerivativesKernel with N the largest nVars of the launch's records (no columns when amps is null).
/// Allocates nothing. Throws std::runtime_error naming computeAmpsKernel for a launch error, nTerms outside 1 ..
/// kMaxAmpTerms, or derivative records without line-shape groups or with nVars outside 1 .. kMaxLineShapeParams
/// (blocks before the refused one may be written).
void computeResonanceColumns(float2* amps, const ColumnBlock* blocks, int nBlocks, int nEv, int nPol,
                             const int* ampOffsets, const int* evOffsets, int nOffsets, int nAmps, double d);

/// computeResonanceColumns for the one block of the given arrays, its columns ampOffset .. ampOffset + nSLCombs - 1.
void computeResonanceColumns(float2* amps, const VertexMassBreakup* kinematics, int nTerms, const SL* slCombs,
                             const int* groups, int nGroups, const thrust::complex<double>* slAmps,
                             const DeviceResonance* res, int nRes, const double* params, const double* channels,
                             const DecayNode* nodes, int nVertices, int nEv, int nSLCombs, int nPol,
                             const int* ampOffsets, const int* evOffsets, int nOffsets, int nAmps, int ampOffset,
                             double d);

/// Prints one "Warning: " line for every vertex k > 0 whose resonance (on the vertex's mother) has a nominal mass
/// below the sum of its daughters' nominal masses, and for the top vertex when resonances on its daughters lift their
/// nominal masses above the top mother's; the nominal break-up momentum then is |q0|. `vertexNames`
/// names each vertex ("mother -> d1 d2"). A resonance and vertex already in `warned` are not printed again; the
/// printed ones are added. Host data only.
void warnResonancesBelowThreshold(const std::vector<DecayNode>& nodes, const std::vector<std::string>& vertexNames,
                                  const ResonanceArrays& arrays, const std::vector<Resonance>& resonances,
                                  std::set<std::string>& warned);

}  // namespace ornex
