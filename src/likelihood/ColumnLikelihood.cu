#include "likelihood/ColumnLikelihood.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

namespace ornex {

namespace {
std::atomic<bool> gColumnLikelihoodEnabled{true};
std::atomic<bool> gSlopedFactorsEnabled{true};
}  // namespace

void setColumnLikelihoodEnabled(bool enabled) { gColumnLikelihoodEnabled = enabled; }
bool columnLikelihoodEnabled() { return gColumnLikelihoodEnabled; }
void setSlopedFactorsEnabled(bool enabled) { gSlopedFactorsEnabled = enabled; }
bool slopedFactorsEnabled() { return gSlopedFactorsEnabled; }

bool columnLikelihoodCovers(const AmpCalc& calc, const std::vector<std::vector<int>>& eventCounts,
                            const std::vector<std::vector<int>>& evOffsets,
                            const std::vector<ColumnLikelihoodSample>& samples) {
  for (std::size_t g = 0; g < eventCounts.size(); ++g) {
    long long covered = 0;
    for (std::size_t s = 0; s < eventCounts[g].size(); ++s) {
      const bool taken = std::any_of(samples.begin(), samples.end(),
                                     [s](const ColumnLikelihoodSample& x) { return x.index == s; });
      if (!taken && eventCounts[g][s] > 0) return false;
      if (g >= evOffsets.size() || s >= evOffsets[g].size() || evOffsets[g][s] != covered) return false;
      covered += eventCounts[g][s];
    }
    for (const ResBlock& block : calc.blocks()) {
      const std::vector<std::size_t>& held = calc.casList()[block.casIndex]->getNEventsVec();
      if (g >= held.size() || g >= block.params.size() || static_cast<long long>(held[g]) != covered) return false;
    }
  }
  return true;
}

#if !defined(ORNEX_CUDA_BUILD)

namespace column_likelihood_detail {

/// The variables of an item as lineShapeProductVar sets them: the record's parameters with the item's nVars ones
/// carrying unit derivatives.
template <int N>
struct ItemVariables {
  Var<double, N, false> vars[kMaxLineShapeParams];
  int n = 0;
  ItemVariables() = default;
  __device__ ORNEX_INLINE explicit ItemVariables(const ColumnLikelihoodItem& item) {
    const ColumnBlock& b = item.block;
    const DeviceResonance rr = b.res[item.res];
    const int nParams = rr.nParams < kMaxLineShapeParams ? rr.nParams : kMaxLineShapeParams;
    for (int j = 0; j < nParams; ++j) vars[j] = Var<double, N, false>(b.params[rr.paramOffset + j]);
    for (int k = 0; k < item.nVars && k < N; ++k) {
      const int p = item.paramIndex[k];
      if (p >= 0 && p < nParams) vars[p].grad[k] = 1.0;
    }
    n = nParams;
  }
  __device__ ORNEX_INLINE VariableParams<Var<double, N, false>> params(const ColumnLikelihoodItem& item) const {
    return {item.block.res, item.block.params, item.res, vars, n};
  }
};

/// sum_p a[p] conj(f[p]) over P polarizations, its four real products summed apart in two chains each (even and odd
/// p) so that the additions of neighbouring polarizations overlap instead of waiting on one another.
__device__ ORNEX_INLINE thrust::complex<double> polarizationSum(const thrust::complex<double>* __restrict__ a,
                                                                const float2* __restrict__ f, int P) {
  double rr0 = 0.0, ii0 = 0.0, ir0 = 0.0, ri0 = 0.0, rr1 = 0.0, ii1 = 0.0, ir1 = 0.0, ri1 = 0.0;
  int p = 0;
  for (; p + 1 < P; p += 2) {
    const double ar0 = a[p].real(), ai0 = a[p].imag(), fx0 = f[p].x, fy0 = f[p].y;
    const double ar1 = a[p + 1].real(), ai1 = a[p + 1].imag(), fx1 = f[p + 1].x, fy1 = f[p + 1].y;
    rr0 += ar0 * fx0;
    ii0 += ai0 * fy0;
    ir0 += ai0 * fx0;
    ri0 += ar0 * fy0;
    rr1 += ar1 * fx1;
    ii1 += ai1 * fy1;
    ir1 += ai1 * fx1;
    ri1 += ar1 * fy1;
  }
  if (p < P) {
    const double ar = a[p].real(), ai = a[p].imag(), fx = f[p].x, fy = f[p].y;
    rr0 += ar * fx;
    ii0 += ai * fy;
    ir0 += ai * fx;
    ri0 += ar * fy;
  }
  return {(rr0 + rr1) + (ii0 + ii1), (ir0 + ir1) - (ri0 + ri1)};
}

/// X = sum_{c in u} v[ampOffset + c] sum_p a(t, c, e, p) conj(f[p]) of group u and term t of item's block: the
/// group's share of the theta gradient is Re(dP_k X) for its line-shape derivatives dP_k.
__device__ ORNEX_INLINE thrust::complex<double> groupContraction(const ColumnLikelihoodItem& item, int u, int t,
                                                                 const float2* f, int e, int nEv, int P,
                                                                 const float2* v) {
  const ColumnBlock& b = item.block;
  const int* members = b.groups + b.nGroups + 1;
  thrust::complex<double> X(0.0, 0.0);
  for (int j = b.groups[u]; j < b.groups[u + 1]; ++j) {
    const int c = members[j];
    const thrust::complex<double>* a = b.slAmps + ((static_cast<long long>(t) * b.nSLCombs + c) * nEv + e) * P;
    X += thrust::complex<double>(v[b.ampOffset + c].x, v[b.ampOffset + c].y) * polarizationSum(a, f, P);
  }
  return X;
}

/// Stores the derivatives of the product P in the item's nVars variables at out[0 .. nVars).
template <int N>
__device__ ORNEX_INLINE void storeDerivatives(const ComplexVar<double, N, false>& P, int nVars,
                                              thrust::complex<double>* out) {
  for (int k = 0; k < nVars && k < N; ++k) out[k] = thrust::complex<double>(P.re.grad[k], P.im.grad[k]);
}

/// How one vertex factor F = B / Z (B the barrier factor, Z = D - i W the Breit-Wigner's denominator; B = 1 or Z = 1
/// where the factor has none) moves with the item's variables x_j, in numbers that depend on the parameters alone:
/// dB/dx_j = B beta_j, dD/dx_j = delta_j, dW/dx_j = W gamma_j. They hold because B^2 = Pq0 / Pq and W is an event
/// number times C = g0 m0^2 Pq0 / q0^(2L+1) (BWR; m0 g0 for BW), with Pq0 = F_L(q0 d) of the nominal momentum and
/// Pq = F_L(q d) of the event's: beta_j = d ln(Pq0)/dx_j / 2, gamma_j = d ln(C)/dx_j, delta_j = d(m0^2)/dx_j. Then
///   dF/dx_j = F beta_j - B Z^-2 (delta_j - i W gamma_j).
template <int N>
struct FactorSlopes {
  double beta[N];
  double delta[N];
  double gamma[N];
};

/// What a chunk keeps of an item whose block shares its vertex factors: its variables and its nominal break-up
/// momenta in them and, when every factor of the block has slopes (`sloped`), the nominal momenta in double (those
/// of the columns), each vertex's kind and the slopes of each vertex and line-shape group.
template <int N>
struct SharedItem {
  ItemVariables<N> vars;
  Var<double, N, false> q0[kSharedMaxVertices];
  bool sloped;
  double plainQ0[kSharedMaxVertices];
  FactorKind kind[kSharedMaxVertices];
  FactorSlopes<N> slopes[kSharedMaxVertices][kSharedMaxGroups];
};

/// The slopes of the factor of kind `kind` at vertex k for orbital angular momentum L (r: the resonance on the
/// vertex's mother); false when they do not exist (a width or C of 0, numbers that are not finite).
template <int N>
__device__ ORNEX_INLINE bool factorSlopes(const ColumnLikelihoodItem& item, const SharedItem<N>& s, FactorKind kind,
                                          int k, int r, int L, double d, FactorSlopes<N>* z) {
  using V = Var<double, N, false>;
  const bool breitWigner = kind == FactorKind::BarrierBreitWigner || kind == FactorKind::BreitWigner;
  const auto paramOf = s.vars.params(item);
  const FactorParameterParts<V> p = factorParameterParts<V>(kind, L, s.q0[k], breitWigner ? paramOf(r, 0) : V(0.0),
                                                            breitWigner ? paramOf(r, 1) : V(0.0), d);
  for (int j = 0; j < N; ++j) z->beta[j] = z->delta[j] = z->gamma[j] = 0.0;
  bool finite = true;
  if (kind == FactorKind::Barrier || kind == FactorKind::BarrierBreitWigner)
    for (int j = 0; j < item.nVars; ++j) {
      z->beta[j] = 0.5 * p.Pq0.grad[j] / p.Pq0.value;
      finite = finite && std::isfinite(z->beta[j]);
    }
  if (breitWigner) {
    if (!(p.C.value != 0.0)) return false;
    for (int j = 0; j < item.nVars; ++j) {
      z->delta[j] = p.m0sq.grad[j];
      z->gamma[j] = p.C.grad[j] / p.C.value;
      finite = finite && std::isfinite(z->delta[j]) && std::isfinite(z->gamma[j]);
    }
  }
  return finite;
}

/// Fills what s keeps for the slopes of item's block (s.vars and s.q0 set); false when a factor has none (the
/// generic derivative numbers then serve the item).
template <int N>
__device__ ORNEX_INLINE bool prepareSlopes(const ColumnLikelihoodItem& item, SharedItem<N>& s, double d) {
  const ColumnBlock& b = item.block;
  nominalMomenta(b, FlatParams{b.res, b.params}, s.plainQ0);
  const int* members = b.groups + b.nGroups + 1;
  for (int k = 0; k < b.nVertices; ++k) {
    const int r = findResonance(b.res, b.nRes, b.nodes[k].motherIndex);
    if (k > 0 && r < 0) continue;
    s.kind[k] = k == 0 ? FactorKind::Barrier : factorKind(b.res[r]);
    if (s.kind[k] == FactorKind::Flatte) return false;
    const bool breitWigner =
        s.kind[k] == FactorKind::BarrierBreitWigner || s.kind[k] == FactorKind::BreitWigner;
    if (breitWigner && b.res[r].nParams < 2) return false;
    for (int u = 0; u < b.nGroups; ++u)
      if (!factorSlopes<N>(item, s, s.kind[k], k, r, b.slCombs[members[b.groups[u]] * b.nVertices + k].L, d,
                           &s.slopes[k][u]))
        return false;
  }
  return true;
}

/// The factor F of one vertex of kind `kind` in double, as the columns form it (vertexFactorAt), at the event's mass
/// m and momentum q, nominal momentum q0 and parameters par of the vertex's resonance, and its derivatives dF[j] in
/// the item's nVars variables from the slopes z.
template <int N>
__device__ ORNEX_INLINE void slopedFactor(FactorKind kind, const FactorSlopes<N>& z, int nVars, int L, double m,
                                          double q, double q0, const double* par, double d,
                                          thrust::complex<double>* F, thrust::complex<double>* dF) {
  using C = thrust::complex<double>;
  if (kind == FactorKind::Unit) {
    *F = C(1.0, 0.0);
    for (int j = 0; j < nVars; ++j) dF[j] = C(0.0, 0.0);
    return;
  }
  if (kind == FactorKind::Barrier) {
    const double B = Bf(L, q, q0, d);
    *F = C(B, 0.0);
    for (int j = 0; j < nVars; ++j) dF[j] = C(B * z.beta[j], 0.0);
    return;
  }
  const bool barrier = kind == FactorKind::BarrierBreitWigner;
  const double B = barrier ? Bf(L, q, q0, d) : 1.0;
  const BreitWignerParts<double> p = barrier ? BWRParts(m, par[0], par[1], L, q, q0, B) : BWParts(m, par[0], par[1]);
  const double W = p.W, re = p.D * p.u, im = p.W * p.u;
  *F = barrier ? C(B * re, B * im) : C(re, im);
  const C BZ2(B * (re * re - im * im), B * (2.0 * re * im));  // B Z^-2
  for (int j = 0; j < nVars; ++j)
    dF[j] = *F * z.beta[j] - BZ2 * C(z.delta[j], -W * z.gamma[j]);
}

/// Event e's line-shape derivatives of term t of a sloped item (s) into out (group u at u nTerms nVars) and the
/// group's products rounded as the columns round them (r[u], i[u]): each factor once for the groups that share its
/// L at its vertex, the products and their derivatives by the product rule.
template <int N>
__device__ ORNEX_INLINE void slopedProducts(const ColumnLikelihoodItem& item, const SharedItem<N>& s,
                                            const VertexMassBreakup* ev, double d, thrust::complex<double>* out,
                                            float* r, float* i) {
  using C = thrust::complex<double>;
  const ColumnBlock& b = item.block;
  const int* members = b.groups + b.nGroups + 1;
  const int nVars = item.nVars;
  C P[kSharedMaxGroups], dP[kSharedMaxGroups][N];
  for (int u = 0; u < b.nGroups; ++u) {
    P[u] = C(1.0, 0.0);
    for (int j = 0; j < nVars; ++j) dP[u][j] = C(0.0, 0.0);
    r[u] = 1.0f;
    i[u] = 0.0f;
  }
  for (int k = 0; k < b.nVertices; ++k) {
    const int res = findResonance(b.res, b.nRes, b.nodes[k].motherIndex);
    if (k > 0 && res < 0) continue;
    const double* par = res >= 0 ? b.params + b.res[res].paramOffset : nullptr;
    C F[kSharedMaxGroups], dF[kSharedMaxGroups][N];
    int L[kSharedMaxGroups];
    for (int u = 0; u < b.nGroups; ++u) {
      const int same = groupWithSameL(b, members, k, u, L);
      if (same >= 0) {
        F[u] = F[same];
        for (int j = 0; j < nVars; ++j) dF[u][j] = dF[same][j];
      } else {
        slopedFactor<N>(s.kind[k], s.slopes[k][u], nVars, L[u], ev[k].m, ev[k].q, s.plainQ0[k], par, d, &F[u],
                        dF[u]);
      }
      roundedProductStep(F[u].real(), F[u].imag(), r[u], i[u]);
      if (k == 0) {  // the top vertex's factor starts every product
        for (int j = 0; j < nVars; ++j) dP[u][j] = dF[u][j];
        P[u] = F[u];
      } else {
        for (int j = 0; j < nVars; ++j) dP[u][j] = dP[u][j] * F[u] + P[u] * dF[u][j];
        P[u] = P[u] * F[u];
      }
    }
  }
  for (int u = 0; u < b.nGroups; ++u)
    for (int j = 0; j < nVars; ++j) out[u * b.nTerms * nVars + j] = dP[u][j];
}

/// Event e's line-shape derivatives of item into its record `out` (group u and term t at (u nTerms + t) nVars) and,
/// when the item writes its block's columns, the columns into the event's rows `row` from the same evaluation (the
/// factors in double of a sloped item, else the value parts of the derivative numbers), rounded between vertices as
/// lineShapeProduct rounds. `shared`: what the chunk keeps of the item when its block shares its vertex factors, else
/// null (and no columns).
template <int N>
__device__ ORNEX_INLINE void evaluateItem(const ColumnLikelihoodItem& item, const SharedItem<N>* shared, int e,
                                          int nEv, int P, int A, double d, thrust::complex<double>* out, float2* row) {
  using V = Var<double, N, false>;
  using CV = ComplexVar<double, N, false>;
  const ColumnBlock& b = item.block;
  const int* members = b.groups + b.nGroups + 1;
  if (!shared) {
    for (int u = 0; u < b.nGroups; ++u)
      for (int t = 0; t < b.nTerms; ++t)
        storeDerivatives<N>(lineShapeProductVar<N>(b.kinematics + kinematicsIndex(t, nEv, e, b.nVertices, 0),
                                                   members[b.groups[u]], b.slCombs, b.res, b.nRes, b.params,
                                                   b.channels, b.nodes, b.nVertices, d, item.res, item.paramIndex,
                                                   item.nVars),
                            item.nVars, out + (u * b.nTerms + t) * item.nVars);
    return;
  }
  if (item.writesColumns) {
    prefetchSpinOrbitAmplitudes(b.slAmps, b.nTerms, b.nSLCombs, nEv, e + kLineShapePrefetchEvents, P);
    prefetchVertexKinematics(b.kinematics, b.nTerms, nEv, e + kLineShapePrefetchEvents, b.nVertices);
  }
  float fr[kSharedMaxGroups][kMaxAmpTerms], fi[kSharedMaxGroups][kMaxAmpTerms];
  if (shared->sloped) {
    for (int t = 0; t < b.nTerms; ++t) {
      float r[kSharedMaxGroups], i[kSharedMaxGroups];
      slopedProducts<N>(item, *shared, b.kinematics + kinematicsIndex(t, nEv, e, b.nVertices, 0), d,
                        out + t * item.nVars, r, i);
      for (int u = 0; u < b.nGroups; ++u) {
        fr[u][t] = r[u];
        fi[u][t] = i[u];
      }
    }
    if (item.writesColumns)
      for (int u = 0; u < b.nGroups; ++u)
        writeGroupColumns(b, b.groups[u], b.groups[u + 1], fr[u], fi[u], e, nEv, P, A, row);
    return;
  }
  const auto paramOf = shared->vars.params(item);
  for (int t = 0; t < b.nTerms; ++t) {
    CV products[kSharedMaxGroups];
    bool started[kSharedMaxGroups];
    float r[kSharedMaxGroups], i[kSharedMaxGroups];
    for (int u = 0; u < b.nGroups; ++u) {
      products[u] = CV(V(1.0), V(0.0));
      started[u] = false;
      r[u] = 1.0f;
      i[u] = 0.0f;
    }
    sharedVertexFactors<V>(b, b.kinematics + kinematicsIndex(t, nEv, e, b.nVertices, 0), paramOf, shared->q0, d,
                           [&](int u, const CV& F) {
                             multiplyFactor(products[u], started[u], F);
                             roundedProductStep(F.re.value, F.im.value, r[u], i[u]);
                           });
    for (int u = 0; u < b.nGroups; ++u) {
      storeDerivatives<N>(products[u], item.nVars, out + (u * b.nTerms + t) * item.nVars);
      fr[u][t] = r[u];
      fi[u][t] = i[u];
    }
  }
  if (!item.writesColumns) return;
  for (int u = 0; u < b.nGroups; ++u)
    writeGroupColumns(b, b.groups[u], b.groups[u + 1], fr[u], fi[u], e, nEv, P, A, row);
}

/// What a chunk forms once for its events: the nominal break-up momenta of the stale blocks and (in their variables)
/// of the items that share their vertex factors.
template <int N>
struct ChunkConstants {
  double staleQ0[kSharedMaxBlocks][kSharedMaxVertices];
  SharedItem<N> items[kSharedMaxBlocks];

  __device__ ORNEX_INLINE explicit ChunkConstants(const ColumnLikelihoodArgs& a) {
    for (int k = 0; k < a.nStale && k < kSharedMaxBlocks; ++k)
      if (sharesFactors(a.stale[k], k))
        nominalMomenta(a.stale[k], FlatParams{a.stale[k].res, a.stale[k].params}, staleQ0[k]);
    for (int j = 0; j < a.nItems && j < kSharedMaxBlocks; ++j)
      if (sharesFactors(a.items[j].block, j)) {
        items[j].vars = ItemVariables<N>(a.items[j]);
        nominalMomenta(a.items[j].block, items[j].vars.params(a.items[j]), items[j].q0);
        items[j].sloped = slopedFactorsEnabled() && prepareSlopes<N>(a.items[j], items[j], a.d);
      }
  }
  __device__ ORNEX_INLINE const double* stale(const ColumnLikelihoodArgs& a, int k) const {
    return sharesFactors(a.stale[k], k) ? staleQ0[k] : nullptr;
  }
  __device__ ORNEX_INLINE const SharedItem<N>* item(const ColumnLikelihoodArgs& a, int j) const {
    return sharesFactors(a.items[j].block, j) ? &items[j] : nullptr;
  }
};

/// The items' derivatives and the stale columns of the sample's events [s0, s1) (the items' records one per event
/// from `records` on), each event asking for the rows of a later one (to be written) while it computes.
template <int N>
__device__ ORNEX_INLINE void evaluateSubRange(const ColumnLikelihoodArgs& a, const ChunkConstants<N>& constants,
                                              thrust::complex<double>* records, long long s0, long long s1) {
  const long long rowEntries = static_cast<long long>(a.P) * a.A;
  for (long long i = s0; i < s1; ++i) {
    float2* row = a.rows + i * rowEntries;
    if (i + kLineShapePrefetchEvents < a.E) {
      const char* ahead = reinterpret_cast<const char*>(row + kLineShapePrefetchEvents * rowEntries);
      for (long long byte = 0; byte < 8 * rowEntries; byte += 64) __builtin_prefetch(ahead + byte, 1);
    }
    const int e = static_cast<int>(a.first + i);
    thrust::complex<double>* record = records + (i - s0) * a.derivativeEntries;
    for (int j = 0; j < a.nItems; ++j)
      evaluateItem<N>(a.items[j], constants.item(a, j), e, a.nEv, a.P, a.A, a.d, record + a.items[j].derivativeOffset,
                      row);
    for (int k = 0; k < a.nStale; ++k)
      writeChunkBlockColumns(a.stale[k], constants.stale(a, k), e, a.nEv, a.P, a.A, a.d, row);
  }
}

/// Adds the theta shares of the sample's events [s0, s1) from their derivative records and factors f (P per event),
/// each item's summed over the events in registers (N >= its nVars) and added to its slots once.
template <int N>
__device__ ORNEX_INLINE void contractSubRange(const ColumnLikelihoodArgs& a, const thrust::complex<double>* records,
                                              const float2* f, long long s0, long long s1, double* theta) {
  for (int j = 0; j < a.nItems; ++j) {
    const ColumnLikelihoodItem& item = a.items[j];
    const int nGroups = item.block.nGroups, nTerms = item.block.nTerms;
    double sum[N];
    for (int k = 0; k < N; ++k) sum[k] = 0.0;
    for (long long i = s0; i < s1; ++i) {
      const thrust::complex<double>* record = records + (i - s0) * a.derivativeEntries + item.derivativeOffset;
      for (int u = 0; u < nGroups; ++u)
        for (int t = 0; t < nTerms; ++t) {
          const thrust::complex<double> X =
              groupContraction(item, u, t, f + (i - s0) * a.P, static_cast<int>(a.first + i), a.nEv, a.P, a.v);
          const thrust::complex<double>* dP = record + (u * nTerms + t) * item.nVars;
          for (int k = 0; k < N; ++k)
            if (k < item.nVars) sum[k] += dP[k].real() * X.real() - dP[k].imag() * X.imag();
        }
    }
    for (int k = 0; k < N && k < item.nVars; ++k) theta[item.slot[k]] += sum[k];
  }
}

}  // namespace column_likelihood_detail

template <int N>
ORNEX_SCALAR_CLONES __global__ void columnLikelihoodChunkKernel(ColumnLikelihoodArgs a) {
  using namespace column_likelihood_detail;
  const long long b = blockIdx.x, chunks = gridDim.x;
  const long long first = b * a.E / chunks, last = (b + 1) * a.E / chunks;
  const long long rowEntries = static_cast<long long>(a.P) * a.A;
  double2* grad = a.partialGrad + b * cacheLineStride<double2>(a.A);
  double2* subGrad = a.subGrad + b * cacheLineStride<double2>(a.A);
  double* theta = a.partialTheta + b * cacheLineStride<double>(a.nSlots);
  float2* f = a.factors + b * cacheLineStride<float2>(kColumnLikelihoodSubEvents * a.P);
  float2* S = a.totals + b * cacheLineStride<float2>(a.P);
  for (int k = 0; k < a.A; ++k) grad[k] = make_double2(0.0, 0.0);
  for (int k = 0; k < a.nSlots; ++k) theta[k] = 0.0;
  double value = 0.0;
  const ChunkConstants<N> constants(a);
  thrust::complex<double>* records =
      a.derivatives +
      b * cacheLineStride<thrust::complex<double>>(kColumnLikelihoodSubEvents * a.derivativeEntries);
  for (long long s0 = first; s0 < last; s0 += kColumnLikelihoodSubEvents) {
    const long long s1 = std::min(s0 + kColumnLikelihoodSubEvents, last);
    evaluateSubRange(a, constants, records, s0, s1);
    value += chunkEventSums(a.rows + s0 * rowEntries, a.v, 0, s1 - s0, a.P, a.A, a.w ? a.w + s0 : nullptr, f,
                            subGrad, S, a.term);
    for (int k = 0; k < a.A; ++k) {
      grad[k].x += subGrad[k].x;
      grad[k].y += subGrad[k].y;
    }
    contractSubRange<N>(a, records, f, s0, s1, theta);
  }
  a.partialValue[b] = value;
}

__global__ void columnLikelihoodFinishKernel(const double* partialValue, const double2* partialGrad,
                                             const double* partialTheta, int chunks, int A, int nSlots, double* out) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i == 0) {
    double total = 0.0;
    for (int b = 0; b < chunks; ++b) total += partialValue[b];
    out[0] = total;
  }
  if (i < A) {
    double gr = 0.0, gi = 0.0;
    for (int b = 0; b < chunks; ++b) {
      gr += partialGrad[b * cacheLineStride<double2>(A) + i].x;
      gi += partialGrad[b * cacheLineStride<double2>(A) + i].y;
    }
    out[1 + 2 * i] = gr;
    out[2 + 2 * i] = gi;
  }
  if (i < nSlots) {
    double sum = 0.0;
    for (int b = 0; b < chunks; ++b) sum += partialTheta[b * cacheLineStride<double>(nSlots) + i];
    out[1 + 2 * A + i] = sum;
  }
}

namespace column_likelihood_detail {

using ChunkKernel = void (*)(ColumnLikelihoodArgs);

template <int... Ns>
std::array<ChunkKernel, sizeof...(Ns)> chunkKernels(std::integer_sequence<int, Ns...>) {
  return {&columnLikelihoodChunkKernel<Ns + 1>...};
}

/// columnLikelihoodChunkKernel<N> at entry N - 1.
const std::array<ChunkKernel, kMaxLineShapeParams> kChunkKernels =
    chunkKernels(std::make_integer_sequence<int, kMaxLineShapeParams>());

/// Makes `buffer` hold `host` on `device` (current), uploading only when its contents changed.
template <typename T>
T* uploadWhenChanged(DeviceBuffer<T>& buffer, std::vector<unsigned char>& copy, int device, const std::vector<T>& host,
                     const std::string& what) {
  const std::size_t bytes = host.size() * sizeof(T);
  const bool same = copy.size() == bytes && buffer.size() >= host.size() &&
                    (bytes == 0 || std::memcmp(copy.data(), host.data(), bytes) == 0);
  if (same || host.empty()) return host.empty() ? nullptr : buffer.get();
  copy.clear();
  ensureDeviceBuffer(buffer, device, host.size(), what);
  ORNEX_CUDA_CHECK(cudaMemcpy(buffer.get(), host.data(), bytes, cudaMemcpyHostToDevice), what.c_str());
  copy.assign(reinterpret_cast<const unsigned char*>(host.data()),
              reinterpret_cast<const unsigned char*>(host.data()) + bytes);
  return buffer.get();
}

/// The items of device g: every derivative item whose topology has SL combinations and events there, their
/// records' layout (*entries complex entries per event) and the largest variable count (*maxVars). The first item
/// of a block among `stale` that shares its vertex factors writes the block's columns, and the block leaves `stale`.
std::vector<ColumnLikelihoodItem> deviceItems(AmpCalc& calc, std::size_t g, std::vector<ColumnBlock>& stale,
                                              int* maxVars, int* entries) {
  std::vector<ColumnLikelihoodItem> out;
  const std::vector<DerivativeItem>& items = calc.derivativeItems();
  *entries = 0;
  for (std::size_t j = 0; j < items.size(); ++j) {
    const DerivativeItem& item = items[j];
    const AmpCasDecay& t = *calc.casList()[calc.blocks()[item.block].casIndex];
    if (t.getNSLCombs() == 0 || g >= t.getNEventsVec().size() || t.getNEventsVec()[g] == 0) continue;
    ColumnLikelihoodItem x{};
    x.block = calc.itemBlock(j, g);
    x.res = item.res;
    x.nVars = static_cast<int>(item.paramIndex.size());
    for (int k = 0; k < kMaxLineShapeParams; ++k) {
      x.paramIndex[k] = k < x.nVars ? item.paramIndex[k] : -1;
      x.slot[k] = k < x.nVars ? item.slotIndex[k] : 0;
    }
    x.derivativeOffset = *entries;
    *entries += x.block.nGroups * x.block.nTerms * x.nVars;
    const auto mine = std::find_if(stale.begin(), stale.end(), [&x](const ColumnBlock& b) {
      return b.ampOffset == x.block.ampOffset && b.slAmps == x.block.slAmps;
    });
    if (mine != stale.end() && sharesFactors(x.block, static_cast<int>(out.size()))) {
      x.writesColumns = 1;
      stale.erase(mine);
    }
    *maxVars = std::max(*maxVars, x.nVars);
    out.push_back(x);
  }
  return out;
}

/// The scratch of one device for A amplitudes, P polarizations and nSlots slots, every chunk of a launch.
void reserveChunkScratch(ColumnLikelihoodWorkspace::Device& dev, int device, int A, int P, int nSlots,
                         int derivativeEntries, std::size_t outSize) {
  const std::size_t chunks = kEventPassChunks;
  ensureDeviceBuffer(dev.partialValue, device, chunks, "the column likelihood's partial event sums");
  ensureDeviceBuffer(dev.partialGrad, device, chunks * cacheLineStride<double2>(A),
                     "the column likelihood's partial gradients");
  ensureDeviceBuffer(dev.subGrad, device, chunks * cacheLineStride<double2>(A),
                     "the column likelihood's sub-range gradients");
  ensureDeviceBuffer(dev.partialTheta, device, chunks * cacheLineStride<double>(nSlots),
                     "the column likelihood's theta sums");
  ensureDeviceBuffer(dev.factors, device, chunks * cacheLineStride<float2>(kColumnLikelihoodSubEvents * P),
                     "the column likelihood's factors");
  ensureDeviceBuffer(dev.totals, device, chunks * cacheLineStride<float2>(P), "the column likelihood's totals");
  ensureDeviceBuffer(dev.derivatives, device,
                     chunks * cacheLineStride<thrust::complex<double>>(kColumnLikelihoodSubEvents *
                                                                            static_cast<long long>(derivativeEntries)),
                     "the column likelihood's line-shape derivatives");
  ensureDeviceBuffer(dev.sums, device, outSize, "the column likelihood's sums");
}

}  // namespace column_likelihood_detail

std::vector<ColumnLikelihoodSums> columnLikelihoodPasses(ColumnLikelihoodWorkspace& ws, AmpCalc& calc,
                                                         const ColumnPlan& plan, const std::vector<float2*>& amps,
                                                         const std::vector<std::vector<int>>& eventCounts,
                                                         const std::vector<std::vector<int>>& evOffsets,
                                                         const std::vector<std::vector<int>>& ampOffsets,
                                                         const std::vector<const float2*>& couplings,
                                                         const std::vector<ColumnLikelihoodSample>& samples, int P,
                                                         int A, double d) {
  using namespace column_likelihood_detail;
  const std::size_t G = amps.size();
  const int T = static_cast<int>(calc.nFreeResParams());
  const std::size_t perSample = 1 + 2 * static_cast<std::size_t>(A) + T;
  if (ws.devices.size() < G) ws.devices.resize(G);
  const DeviceGuard restore;
  // Every device's launches first, then the sums: the devices work at once.
  for (std::size_t g = 0; g < G; ++g) {
    const int device = static_cast<int>(g);
    cudaSetDevice(device);
    ColumnLikelihoodWorkspace::Device& dev = ws.devices[g];
    int vars = 1, entries = 0;
    std::vector<ColumnBlock> staleBlocks = plan.stale[g];
    const std::vector<ColumnLikelihoodItem> items = deviceItems(calc, g, staleBlocks, &vars, &entries);
    const ColumnBlock* stale = uploadWhenChanged(dev.stale, dev.staleHost, device, staleBlocks,
                                                 "uploading the column likelihood's blocks");
    const ColumnLikelihoodItem* dItems = uploadWhenChanged(dev.items, dev.itemsHost, device, items,
                                                           "uploading the column likelihood's items");
    reserveChunkScratch(dev, device, A, P, T, entries, perSample * samples.size());
    for (std::size_t k = 0; k < samples.size(); ++k) {
      const std::size_t s = samples[k].index;
      const int E = eventCounts[g][s];
      double* out = dev.sums.get() + k * perSample;
      if (E <= 0) {
        ORNEX_CUDA_CHECK(cudaMemset(out, 0, perSample * sizeof(double)), "cudaMemset");
        continue;
      }
      const double* w = g < samples[k].weights.size() ? samples[k].weights[g] : nullptr;
      const ColumnLikelihoodArgs args{amps[g] + ampOffsets[g][s],
                                      evOffsets[g][s],
                                      E,
                                      plan.nEv[g],
                                      P,
                                      A,
                                      w,
                                      samples[k].term,
                                      couplings[g],
                                      stale,
                                      static_cast<int>(staleBlocks.size()),
                                      dItems,
                                      static_cast<int>(items.size()),
                                      entries,
                                      T,
                                      d,
                                      dev.partialValue.get(),
                                      dev.partialGrad.get(),
                                      dev.partialTheta.get(),
                                      dev.subGrad.get(),
                                      dev.factors.get(),
                                      dev.totals.get(),
                                      dev.derivatives.get()};
      const int chunks = std::min(E, kEventPassChunks);
      ORNEX_CUDA_CHECK(ORNEX_LAUNCH(kChunkKernels[vars - 1], dim3(chunks), dim3(1), 0, args),
                       "columnLikelihoodChunkKernel");
      const int threads = std::max({A, T, 1});
      ORNEX_CUDA_CHECK(ORNEX_LAUNCH(columnLikelihoodFinishKernel, dim3((threads + 255) / 256), dim3(256), 0,
                                    static_cast<const double*>(dev.partialValue.get()),
                                    static_cast<const double2*>(dev.partialGrad.get()),
                                    static_cast<const double*>(dev.partialTheta.get()), chunks, A, T, out),
                       "columnLikelihoodFinishKernel");
    }
  }
  std::vector<ColumnLikelihoodSums> sums(samples.size());
  for (auto& x : sums) {
    x.grad.assign(static_cast<std::size_t>(A), std::complex<double>(0.0, 0.0));
    x.theta.assign(static_cast<std::size_t>(T), 0.0);
  }
  ws.sumsHost.resize(perSample * samples.size());
  for (std::size_t g = 0; g < G; ++g) {
    cudaSetDevice(static_cast<int>(g));
    ORNEX_CUDA_CHECK(cudaMemcpy(ws.sumsHost.data(), ws.devices[g].sums.get(), ws.sumsHost.size() * sizeof(double),
                                cudaMemcpyDeviceToHost),
                     "copying the column likelihood's sums");
    for (std::size_t k = 0; k < samples.size(); ++k) {
      const double* in = ws.sumsHost.data() + k * perSample;
      sums[k].value += in[0];
      for (int a = 0; a < A; ++a) sums[k].grad[a] += std::complex<double>(in[1 + 2 * a], in[2 + 2 * a]);
      for (int t = 0; t < T; ++t) sums[k].theta[t] += in[1 + 2 * A + t];
    }
  }
  calc.columnsWritten(amps);
  return sums;
}

#endif

}  // namespace ornex
