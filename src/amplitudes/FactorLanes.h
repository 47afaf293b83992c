#pragma once

// Vertex factors of several events side by side (host build): every step runs lane by lane in the operations, and
// the order, of the columns' own forms (Bf, BWRParts, BWParts, roundedProductStep), which the compiler issues as
// vector instructions, so that kLanes events share each division and square root and the numbers are those of one
// event at a time.

#include <algorithm>
#include <cmath>

#include "amplitudes/ResonanceColumns.h"

#if !defined(ORNEX_CUDA_BUILD)

namespace ornex {

constexpr int kLanes = 4;

/// F_L(x[l]) of every lane for one L (barrierPolynomial).
template <int L>
__device__ ORNEX_INLINE void barrierPolynomialLanes(const double* x, double* out) {
  for (int l = 0; l < kLanes; ++l) out[l] = barrierPolynomial(L, x[l]);
}

/// F_L(x[l]) of every lane, the switch on L taken once.
__device__ ORNEX_INLINE void barrierPolynomialLanes(int L, const double* x, double* out) {
  switch (L) {
    case 1: return barrierPolynomialLanes<1>(x, out);
    case 2: return barrierPolynomialLanes<2>(x, out);
    case 3: return barrierPolynomialLanes<3>(x, out);
    case 4: return barrierPolynomialLanes<4>(x, out);
    case 5: return barrierPolynomialLanes<5>(x, out);
    default: return barrierPolynomialLanes<6>(x, out);
  }
}

/// Bf(L, q[l], q0, d) of every lane.
__device__ ORNEX_INLINE void barrierLanes(int L, const double* q, double q0, double d, double* B) {
  if (L < 1 || L > 6) {
    for (int l = 0; l < kLanes; ++l) B[l] = 1.0;
    return;
  }
  const double nominal = barrierPolynomial(L, q0 * d);
  double x[kLanes], event[kLanes];
  for (int l = 0; l < kLanes; ++l) x[l] = q[l] * d;
  barrierPolynomialLanes(L, x, event);
  for (int l = 0; l < kLanes; ++l) B[l] = std::sqrt(nominal / event[l]);
}

/// out[l] = integerPower(x[l], n) of every lane (x is squared in place on the way).
__device__ ORNEX_INLINE void integerPowerLanes(double* x, int n, double* out) {
  for (int l = 0; l < kLanes; ++l) out[l] = 1.0;
  for (; n > 0; n >>= 1) {
    if (n & 1)
      for (int l = 0; l < kLanes; ++l) out[l] *= x[l];
    for (int l = 0; l < kLanes; ++l) x[l] *= x[l];
  }
}

/// The parts of one vertex factor for the events of every lane that its derivatives reuse: the barrier factor B (1
/// without one), W = m0 Gamma and 1 / Z = (re, im) of the Breit-Wigner (unset without one).
struct FactorLaneParts {
  double B[kLanes], W[kLanes], re[kLanes], im[kLanes];
};

/// The factor F = (Fr, Fi) of one vertex of kind `kind` (not a Flatte) in double, as the columns form it
/// (vertexFactorAt), for the events of every lane (masses m[l], momenta q[l]; nominal momentum q0 and parameters
/// par of the vertex's resonance), and its parts.
__device__ ORNEX_INLINE void factorLanes(FactorKind kind, int L, const double* m, const double* q, double q0,
                                         const double* par, double d, double* Fr, double* Fi, FactorLaneParts& z) {
  if (kind == FactorKind::Unit) {
    for (int l = 0; l < kLanes; ++l) {
      Fr[l] = 1.0;
      Fi[l] = 0.0;
    }
    return;
  }
  const bool barrier = kind == FactorKind::Barrier || kind == FactorKind::BarrierBreitWigner;
  if (barrier) barrierLanes(L, q, q0, d, z.B);
  if (kind == FactorKind::Barrier) {
    for (int l = 0; l < kLanes; ++l) {
      Fr[l] = z.B[l];
      Fi[l] = 0.0;
    }
    return;
  }
  const double m0 = par[0], g0 = par[1];
  if (barrier) {
    double base[kLanes], power[kLanes];
    for (int l = 0; l < kLanes; ++l) base[l] = q[l] / q0;
    integerPowerLanes(base, 2 * L + 1, power);
    for (int l = 0; l < kLanes; ++l) {
      const double gamma = (g0 * power[l]) * (m0 / m[l]) * (z.B[l] * z.B[l]);
      const double D = m0 * m0 - m[l] * m[l];
      z.W[l] = m0 * gamma;
      const double u = 1.0 / (D * D + z.W[l] * z.W[l]);
      z.re[l] = D * u;
      z.im[l] = z.W[l] * u;
    }
  } else {
    for (int l = 0; l < kLanes; ++l) {
      const double D = m0 * m0 - m[l] * m[l];
      z.W[l] = m0 * g0;
      const double u = 1.0 / (D * D + z.W[l] * z.W[l]);
      z.re[l] = D * u;
      z.im[l] = z.W[l] * u;
      z.B[l] = 1.0;
    }
  }
  for (int l = 0; l < kLanes; ++l) {
    Fr[l] = barrier ? z.B[l] * z.re[l] : z.re[l];
    Fi[l] = barrier ? z.B[l] * z.im[l] : z.im[l];
  }
}

/// The kind of every vertex factor of block b that forms one into kind[k] (k < b.nVertices <= kSharedMaxVertices);
/// false when one of them has no lane form (a Flatte factor, a Breit-Wigner without its two parameters).
__device__ ORNEX_INLINE bool laneFactorKinds(const ColumnBlock& b, FactorKind* kind) {
  for (int k = 0; k < b.nVertices; ++k) {
    const int r = findResonance(b.res, b.nRes, b.nodes[k].motherIndex);
    if (k > 0 && r < 0) continue;
    kind[k] = k == 0 ? FactorKind::Barrier : factorKind(b.res[r]);
    if (kind[k] == FactorKind::Flatte) return false;
    const bool breitWigner = kind[k] == FactorKind::BarrierBreitWigner || kind[k] == FactorKind::BreitWigner;
    if (breitWigner && b.res[r].nParams < 2) return false;
  }
  return true;
}

/// The mother mass m[l] and break-up momentum q[l] at vertex k of block b's term t for the events e[l] of every lane.
__device__ ORNEX_INLINE void laneKinematics(const ColumnBlock& b, int t, int nEv, const int* e, int k, double* m,
                                            double* q) {
  for (int l = 0; l < kLanes; ++l) {
    const VertexMassBreakup& ev = b.kinematics[kinematicsIndex(t, nEv, e[l], b.nVertices, k)];
    m[l] = ev.m;
    q[l] = ev.q;
  }
}

/// What a chunk keeps of a block that shares its vertex factors between its groups (sharesFactors): the vertices'
/// nominal break-up momenta and, when every factor has a lane form (`lanes`), their kinds.
struct SharedBlock {
  double q0[kSharedMaxVertices];
  FactorKind kind[kSharedMaxVertices];
  bool lanes;
};

/// writeSharedBlockColumns for the events e[l] of the first `lanes` lanes (rows[l] their rows; the other lanes repeat
/// the last event) of a block with lane factors (s): the products of every group and term kLanes events at a time,
/// rounded between vertices as the columns round them, then each event's columns. The columns are those of one event
/// at a time.
__device__ ORNEX_INLINE void writeLaneBlockColumns(const ColumnBlock& b, const SharedBlock& s, const int* e, int lanes,
                                                   int nEv, int nPol, int nAmps, double d, float2* const* rows) {
  const int* members = b.groups + b.nGroups + 1;
  float fr[kLanes][kSharedMaxGroups][kMaxAmpTerms], fi[kLanes][kSharedMaxGroups][kMaxAmpTerms];
  for (int t = 0; t < b.nTerms; ++t) {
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
      int L[kSharedMaxGroups];
      for (int u = 0; u < b.nGroups; ++u) {
        const int same = groupWithSameL(b, members, k, u, L);
        if (same >= 0) {
          for (int l = 0; l < kLanes; ++l) {
            Fr[u][l] = Fr[same][l];
            Fi[u][l] = Fi[same][l];
          }
        } else {
          FactorLaneParts parts;
          factorLanes(s.kind[k], L[u], m, q, s.q0[k], par, d, Fr[u], Fi[u], parts);
        }
        for (int l = 0; l < kLanes; ++l) roundedProductStep(Fr[u][l], Fi[u][l], r[u][l], im[u][l]);
      }
    }
    for (int l = 0; l < lanes; ++l)
      for (int u = 0; u < b.nGroups; ++u) {
        fr[l][u][t] = r[u][l];
        fi[l][u][t] = im[u][l];
      }
  }
  for (int l = 0; l < lanes; ++l)
    for (int u = 0; u < b.nGroups; ++u)
      writeGroupColumns(b, b.groups[u], b.groups[u + 1], fr[l][u], fi[l][u], e[l], nEv, nPol, nAmps, rows[l]);
}

}  // namespace ornex

#endif
