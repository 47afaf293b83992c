#include "likelihood/ColumnLikelihood.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "amplitudes/FactorLanes.h"

namespace ornex {

namespace {
std::atomic<bool> gColumnLikelihoodEnabled{true};
std::atomic<bool> gSlopedFactorsEnabled{true};
}  // namespace

void setColumnLikelihoodEnabled(bool enabled) { gColumnLikelihoodEnabled = enabled; }
bool columnLikelihoodEnabled() { return gColumnLikelihoodEnabled; }
void setSlopedFactorsEnabled(bool enabled) { gSlopedFactorsEnabled = enabled; }
bool slopedFactorsEnabled() { return gSlopedFactorsEnabled; }

int columnLikelihoodSubEvents(int P, int A, int derivativeEntries) {
  const long long perEvent = 8LL * P * (A + 1) + 16LL * derivativeEntries;
  const long long fit = kColumnLikelihoodSubRangeBytes / std::max(perEvent, 1LL);
  return static_cast<int>(std::clamp<long long>(fit, kColumnLikelihoodMinSubEvents, kColumnLikelihoodMaxSubEvents)) &
         ~3;
}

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
/// p) so that the additions of neighbouring polarizations overlap instead of waiting on one another. A pair of
/// polarizations is one step of four lanes (their real and imaginary parts side by side, as they lie in memory),
/// which the compiler issues as vector instructions: lanes 0 and 1 hold the even chain, lanes 2 and 3 the odd one.
__device__ ORNEX_INLINE thrust::complex<double> polarizationSum(const thrust::complex<double>* __restrict__ a,
                                                                const float2* __restrict__ f, int P) {
  double same[4] = {0.0, 0.0, 0.0, 0.0};   // ar fx, ai fy of the even p, then of the odd p
  double cross[4] = {0.0, 0.0, 0.0, 0.0};  // ar fy, ai fx of the even p, then of the odd p
  int p = 0;
  for (; p + 1 < P; p += 2) {
    const double* x = reinterpret_cast<const double*>(a + p);
    const float* y = reinterpret_cast<const float*>(f + p);
    for (int l = 0; l < 4; ++l) same[l] += x[l] * static_cast<double>(y[l]);
    for (int l = 0; l < 4; ++l) cross[l] += x[l] * static_cast<double>(y[l ^ 1]);
  }
  if (p < P) {
    const double ar = a[p].real(), ai = a[p].imag(), fx = f[p].x, fy = f[p].y;
    same[0] += ar * fx;
    same[1] += ai * fy;
    cross[0] += ar * fy;
    cross[1] += ai * fx;
  }
  return {(same[0] + same[2]) + (same[1] + same[3]), (cross[1] + cross[3]) - (cross[0] + cross[2])};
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
  if (!laneFactorKinds(b, s.kind)) return false;
  const int* members = b.groups + b.nGroups + 1;
  for (int k = 0; k < b.nVertices; ++k) {
    const int r = findResonance(b.res, b.nRes, b.nodes[k].motherIndex);
    if (k > 0 && r < 0) continue;
    for (int u = 0; u < b.nGroups; ++u)
      if (!factorSlopes<N>(item, s, s.kind[k], k, r, b.slCombs[members[b.groups[u]] * b.nVertices + k].L, d,
                           &s.slopes[k][u]))
        return false;
  }
  return true;
}

/// The factor F of one vertex of kind `kind` in double, as the columns form it (factorLanes), for the events of every
/// lane (masses m[l], momenta q[l]; nominal momentum q0 and parameters par of the vertex's resonance), and its
/// derivatives dF[j] in the item's nVars variables from the slopes z: F = (Fr, Fi), dF[j] = (dFr[j], dFi[j]).
template <int N>
__device__ ORNEX_INLINE void slopedFactorLanes(FactorKind kind, const FactorSlopes<N>& z, int nVars, int L,
                                               const double* m, const double* q, double q0, const double* par,
                                               double d, double* Fr, double* Fi, double (*dFr)[kLanes],
                                               double (*dFi)[kLanes]) {
  FactorLaneParts parts;
  factorLanes(kind, L, m, q, q0, par, d, Fr, Fi, parts);
  if (kind == FactorKind::Unit) {
    for (int j = 0; j < nVars; ++j)
      for (int l = 0; l < kLanes; ++l) dFr[j][l] = dFi[j][l] = 0.0;
    return;
  }
  if (kind == FactorKind::Barrier) {
    for (int j = 0; j < nVars; ++j)
      for (int l = 0; l < kLanes; ++l) {
        dFr[j][l] = parts.B[l] * z.beta[j];
        dFi[j][l] = 0.0;
      }
    return;
  }
  const double *B = parts.B, *W = parts.W, *re = parts.re, *im = parts.im;
  for (int j = 0; j < nVars; ++j)
    for (int l = 0; l < kLanes; ++l) {
      // F beta_j - B Z^-2 (delta_j - i W gamma_j), as thrust's complex operators form it.
      const double zr = B[l] * (re[l] * re[l] - im[l] * im[l]), zi = B[l] * (2.0 * re[l] * im[l]);
      const double xr = z.delta[j], xi = -W[l] * z.gamma[j];
      dFr[j][l] = Fr[l] * z.beta[j] - (zr * xr - zi * xi);
      dFi[j][l] = Fi[l] * z.beta[j] - (zr * xi + zi * xr);
    }
}

/// The line-shape derivatives of term t of a sloped item (s) for the events e[l] of every lane, into the first
/// `lanes` lanes' records out[l] (group u at u nTerms nVars + t nVars), and the groups' products rounded as the
/// columns round them (at productsAt + u nTerms + t): each factor once for the groups that share its L at its vertex,
/// the products and their derivatives by the product rule.
template <int N>
__device__ ORNEX_INLINE void slopedProductsLanes(const ColumnLikelihoodItem& item, const SharedItem<N>& s, int t,
                                                 const int* e, int nEv, int lanes, double d, int productsAt,
                                                 thrust::complex<double>* const* out) {
  const ColumnBlock& b = item.block;
  const int* members = b.groups + b.nGroups + 1;
  const int nVars = item.nVars < N ? item.nVars : N;
  double Pr[kSharedMaxGroups][kLanes], Pi[kSharedMaxGroups][kLanes];
  double dPr[kSharedMaxGroups][N][kLanes], dPi[kSharedMaxGroups][N][kLanes];
  float r[kSharedMaxGroups][kLanes], im[kSharedMaxGroups][kLanes];
  for (int u = 0; u < b.nGroups; ++u)
    for (int l = 0; l < kLanes; ++l) {
      r[u][l] = 1.0f;
      im[u][l] = 0.0f;
    }
  for (int k = 0; k < b.nVertices; ++k) {
    const int res = findResonance(b.res, b.nRes, b.nodes[k].motherIndex);
    if (k > 0 && res < 0) continue;
    const double* par = res >= 0 ? b.params + b.res[res].paramOffset : nullptr;
    double m[kLanes], q[kLanes];
    laneKinematics(b, t, nEv, e, k, m, q);
    double Fr[kSharedMaxGroups][kLanes], Fi[kSharedMaxGroups][kLanes];
    double dFr[kSharedMaxGroups][N][kLanes], dFi[kSharedMaxGroups][N][kLanes];
    int L[kSharedMaxGroups];
    for (int u = 0; u < b.nGroups; ++u) {
      const int same = groupWithSameL(b, members, k, u, L);
      if (same >= 0) {
        for (int l = 0; l < kLanes; ++l) {
          Fr[u][l] = Fr[same][l];
          Fi[u][l] = Fi[same][l];
        }
        for (int j = 0; j < nVars; ++j)
          for (int l = 0; l < kLanes; ++l) {
            dFr[u][j][l] = dFr[same][j][l];
            dFi[u][j][l] = dFi[same][j][l];
          }
      } else {
        slopedFactorLanes<N>(s.kind[k], s.slopes[k][u], nVars, L[u], m, q, s.plainQ0[k], par, d, Fr[u], Fi[u],
                             dFr[u], dFi[u]);
      }
      for (int l = 0; l < kLanes; ++l) roundedProductStep(Fr[u][l], Fi[u][l], r[u][l], im[u][l]);
      if (k == 0) {  // the top vertex's factor starts every product
        for (int j = 0; j < nVars; ++j)
          for (int l = 0; l < kLanes; ++l) {
            dPr[u][j][l] = dFr[u][j][l];
            dPi[u][j][l] = dFi[u][j][l];
          }
        for (int l = 0; l < kLanes; ++l) {
          Pr[u][l] = Fr[u][l];
          Pi[u][l] = Fi[u][l];
        }
      } else {
        // dP = dP F + P dF and P = P F, as thrust's complex operators form them.
        for (int j = 0; j < nVars; ++j)
          for (int l = 0; l < kLanes; ++l) {
            const double ar = dPr[u][j][l] * Fr[u][l] - dPi[u][j][l] * Fi[u][l];
            const double ai = dPr[u][j][l] * Fi[u][l] + dPi[u][j][l] * Fr[u][l];
            const double br = Pr[u][l] * dFr[u][j][l] - Pi[u][l] * dFi[u][j][l];
            const double bi = Pr[u][l] * dFi[u][j][l] + Pi[u][l] * dFr[u][j][l];
            dPr[u][j][l] = ar + br;
            dPi[u][j][l] = ai + bi;
          }
        for (int l = 0; l < kLanes; ++l) {
          const double pr = Pr[u][l] * Fr[u][l] - Pi[u][l] * Fi[u][l];
          const double pi = Pr[u][l] * Fi[u][l] + Pi[u][l] * Fr[u][l];
          Pr[u][l] = pr;
          Pi[u][l] = pi;
        }
      }
    }
  }
  for (int l = 0; l < lanes; ++l)
    for (int u = 0; u < b.nGroups; ++u) {
      for (int j = 0; j < nVars; ++j)
        out[l][u * b.nTerms * item.nVars + t * item.nVars + j] = thrust::complex<double>(dPr[u][j][l], dPi[u][j][l]);
      out[l][productsAt + u * b.nTerms + t] = thrust::complex<double>(r[u][l], im[u][l]);
    }
}

/// The line-shape derivatives of a sloped item (s) for the sub-range's events [s0, s1) into their records (group u
/// and term t at (u nTerms + t) nVars), followed by the products rounded as the columns round them (at nGroups
/// nTerms nVars + u nTerms + t): kLanes events at a time (slopedProductsLanes), the last lanes of a short group
/// repeating its last event.
template <int N>
__device__ ORNEX_INLINE void slopedSubRange(const ColumnLikelihoodArgs& a, const ColumnLikelihoodItem& item,
                                            const SharedItem<N>& s, thrust::complex<double>* records, long long s0,
                                            long long s1) {
  const ColumnBlock& b = item.block;
  const int productsAt = b.nGroups * b.nTerms * item.nVars;
  for (long long i0 = s0; i0 < s1; i0 += kLanes) {
    const int lanes = static_cast<int>(std::min<long long>(kLanes, s1 - i0));
    int e[kLanes];
    thrust::complex<double>* out[kLanes];
    for (int l = 0; l < kLanes; ++l) {
      const long long i = i0 + (l < lanes ? l : lanes - 1);
      e[l] = static_cast<int>(a.first + i);
      out[l] = records + (i - s0) * a.derivativeEntries + item.derivativeOffset;
    }
    prefetchVertexKinematics(b.kinematics, b.nTerms, a.nEv, e[lanes - 1] + kLineShapePrefetchEvents, b.nVertices);
    for (int t = 0; t < b.nTerms; ++t) slopedProductsLanes<N>(item, s, t, e, a.nEv, lanes, a.d, productsAt, out);
  }
}

/// Event e's line-shape derivatives of item into its record `out` (group u and term t at (u nTerms + t) nVars) and,
/// when the item writes its block's columns, the columns into the event's rows `row` from the same evaluation (the
/// value parts of the derivative numbers), rounded between vertices as lineShapeProduct rounds. A sloped item's
/// record holds them already (slopedSubRange), with the products its columns are written from. `shared`: what the
/// chunk keeps of the item when its block shares its vertex factors, else null (and no columns).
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
  if (shared->sloped && !item.writesColumns) return;
  if (item.writesColumns)
    prefetchSpinOrbitAmplitudes(b.slAmps, b.nTerms, b.nSLCombs, nEv, e + kLineShapePrefetchEvents, P);
  float fr[kSharedMaxGroups][kMaxAmpTerms], fi[kSharedMaxGroups][kMaxAmpTerms];
  if (shared->sloped) {
    const thrust::complex<double>* products = out + b.nGroups * b.nTerms * item.nVars;
    for (int u = 0; u < b.nGroups; ++u) {
      for (int t = 0; t < b.nTerms; ++t) {
        fr[u][t] = static_cast<float>(products[u * b.nTerms + t].real());
        fi[u][t] = static_cast<float>(products[u * b.nTerms + t].imag());
      }
      writeGroupColumns(b, b.groups[u], b.groups[u + 1], fr[u], fi[u], e, nEv, P, A, row);
    }
    return;
  }
  if (item.writesColumns)
    prefetchVertexKinematics(b.kinematics, b.nTerms, nEv, e + kLineShapePrefetchEvents, b.nVertices);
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
/// from `records` on): the sloped items' factors of every event first, then event by event the columns, each event
/// asking for the rows of a later one (to be written) while it computes.
template <int N>
__device__ ORNEX_INLINE void evaluateSubRange(const ColumnLikelihoodArgs& a, const ChunkConstants<N>& constants,
                                              thrust::complex<double>* records, long long s0, long long s1) {
  const long long rowEntries = static_cast<long long>(a.P) * a.A;
  for (int j = 0; j < a.nItems; ++j) {
    const SharedItem<N>* shared = constants.item(a, j);
    if (shared && shared->sloped) slopedSubRange<N>(a, a.items[j], *shared, records, s0, s1);
  }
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
    double sum[2][N];  // the even and the odd events apart, so that neighbouring events' additions overlap
    for (int k = 0; k < N; ++k) sum[0][k] = sum[1][k] = 0.0;
    for (long long i = s0; i < s1; ++i) {
      const thrust::complex<double>* record = records + (i - s0) * a.derivativeEntries + item.derivativeOffset;
      double* to = sum[(i - s0) & 1];
      for (int u = 0; u < nGroups; ++u)
        for (int t = 0; t < nTerms; ++t) {
          const thrust::complex<double> X =
              groupContraction(item, u, t, f + (i - s0) * a.P, static_cast<int>(a.first + i), a.nEv, a.P, a.v);
          const thrust::complex<double>* dP = record + (u * nTerms + t) * item.nVars;
          for (int k = 0; k < N; ++k)
            if (k < item.nVars) to[k] += dP[k].real() * X.real() - dP[k].imag() * X.imag();
        }
    }
    for (int k = 0; k < N && k < item.nVars; ++k) theta[item.slot[k]] += sum[0][k] + sum[1][k];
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
  float2* f = a.factors + b * cacheLineStride<float2>(static_cast<long long>(a.subEvents) * a.P);
  float2* S = a.totals + b * cacheLineStride<float2>(a.P);
  for (int k = 0; k < a.A; ++k) grad[k] = make_double2(0.0, 0.0);
  for (int k = 0; k < a.nSlots; ++k) theta[k] = 0.0;
  double value = 0.0;
  const ChunkConstants<N> constants(a);
  thrust::complex<double>* records =
      a.derivatives +
      b * cacheLineStride<thrust::complex<double>>(static_cast<long long>(a.subEvents) * a.derivativeEntries);
  for (long long s0 = first; s0 < last; s0 += a.subEvents) {
    const long long s1 = std::min(s0 + a.subEvents, last);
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
    // The derivatives, then the products a sloped item's columns are written from.
    *entries += x.block.nGroups * x.block.nTerms * (x.nVars + 1);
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
                         int derivativeEntries, int subEvents, std::size_t outSize) {
  const std::size_t chunks = kEventPassChunks;
  ensureDeviceBuffer(dev.partialValue, device, chunks, "the column likelihood's partial event sums");
  ensureDeviceBuffer(dev.partialGrad, device, chunks * cacheLineStride<double2>(A),
                     "the column likelihood's partial gradients");
  ensureDeviceBuffer(dev.subGrad, device, chunks * cacheLineStride<double2>(A),
                     "the column likelihood's sub-range gradients");
  ensureDeviceBuffer(dev.partialTheta, device, chunks * cacheLineStride<double>(nSlots),
                     "the column likelihood's theta sums");
  ensureDeviceBuffer(dev.factors, device, chunks * cacheLineStride<float2>(static_cast<long long>(subEvents) * P),
                     "the column likelihood's factors");
  ensureDeviceBuffer(dev.totals, device, chunks * cacheLineStride<float2>(P), "the column likelihood's totals");
  ensureDeviceBuffer(dev.derivatives, device,
                     chunks * cacheLineStride<thrust::complex<double>>(static_cast<long long>(subEvents) *
                                                                            derivativeEntries),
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
    const int subEvents = ws.subEvents > 0 ? ws.subEvents : columnLikelihoodSubEvents(P, A, entries);
    reserveChunkScratch(dev, device, A, P, T, entries, subEvents, perSample * samples.size());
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
                                      subEvents,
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
