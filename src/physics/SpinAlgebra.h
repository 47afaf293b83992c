#pragma once
// Angular-momentum algebra evaluated per event in double precision, callable from device and host code alike:
// factorials of integers and half-integers, Clebsch-Gordan coefficients, associated Legendre polynomials,
// spherical harmonics, Wigner small-d and D functions, the daughter-frame (helicity) transformations and the
// two-body vertex tensor.
//
// Conventions: spins and spin projections are passed doubled (2j, 2m) so that half-integers are exact, unless a
// function says it takes multiplicities 2j+1; the orbital L and the projection of a spherical harmonic are plain
// integers. Spin matrices are row-major and ordered by descending projection: index l stands for m = j - l.
// D^j(alpha, beta, gamma) has the element exp(-i m alpha) d^j_{m m'}(beta) exp(-i m' gamma) in row m, column m',
// with the standard (Condon-Shortley) d^j_{m m'}, e.g. d^{1/2}_{1/2,-1/2}(beta) = -sin(beta/2).

#include <math.h>

#include "Backend.h"
#include "physics/PhysicsRecords.h"

namespace ornex {

/// x! = Gamma(x + 1) for x >= 0; 0 for x < 0 or NaN. Integers and half-integers up to 11.5 come from a table
/// (exact to double precision); integers from 12 on from Stirling's series sqrt(2 pi n) (n/e)^n
/// (1 + 1/(12n) + 1/(288n^2)), relative error about 1.5e-6 at 12 and falling as 1/n^3; anything else from the
/// Lanczos approximation (g = 7, nine terms, relative error near 1e-15).
__host__ __device__ inline double factorial(float x) {
  // Entry n is (n/2)! = Gamma(n/2 + 1).
  static constexpr double factorial_table[24] = {
      1.0,          8.8622692545275801e-1, 1.0,         1.329340388179137,  2.0,        3.3233509704478426,
      6.0,          11.631728396567449,    24.0,        52.34277778455352,  120.0,      287.88527781504436,
      720.0,        1871.2543057977883,    5040.0,      14034.407293483413, 40320.0,    119292.46199460901,
      362880.0,     1133278.3889487856,    3628800.0,   11899423.083962248, 39916800.0, 136843365.46556586};
  const double xd = static_cast<double>(x);
  if (!(xd >= 0.0)) return 0.0;
  const double n = ::round(xd);
  const bool isInteger = ::fabs(xd - n) <= 1e-10;
  const double k = ::round(2.0 * xd);
  const bool isHalf = ::fabs(2.0 * xd - k) <= 2e-10;
  if (xd <= 11.5 + 1e-10) {
    if (isInteger) return factorial_table[2 * static_cast<int>(n)];
    if (isHalf) return factorial_table[static_cast<int>(k)];
  }
  const double pi = 3.14159265358979323846;
  if (isInteger) {
    const double series = 1.0 + 1.0 / (12.0 * n) + 1.0 / (288.0 * n * n);
    return ::sqrt(2.0 * pi * n) * ::pow(n / 2.71828182845904523536, n) * series;
  }
  const double c[9] = {0.99999999999980993,  676.5203681218851,     -1259.1392167224028,
                       771.32342877765313,   -176.61502916214059,   12.507343278686905,
                       -0.13857109526572012, 9.9843695780195716e-6, 1.5056327351493116e-7};
  double sum = c[0];
  for (int i = 1; i < 9; ++i) sum += c[i] / (xd + i);
  const double t = xd + 7.0 + 0.5;
  return ::sqrt(2.0 * pi) * ::pow(t, xd + 0.5) * ::exp(-t) * sum;
}

/// The Clebsch-Gordan coefficient <j1 m1, j2 m2 | J M> (Condon-Shortley phases) by Racah's formula, with doubled
/// arguments. 0 unless m1 + m2 = M, |j1 - j2| <= J <= j1 + j2, |m| <= j for each pair, j1 + j2 + J is an integer
/// and every j + m is an integer. Factorials as in `factorial`, so coefficients whose factorial arguments exceed
/// 11.5 carry its Stirling error (relative ~1e-6).
__host__ __device__ inline double ClebschGordan(int twoJ1, int twoM1, int twoJ2, int twoM2, int twoJ, int twoM) {
  // Inconsistent parities (a half-integer projection of an integer spin, or j1 + j2 + J not an integer) have no
  // coefficient; Racah's sum would return a meaningless number for them.
  if (((twoJ1 + twoM1) & 1) || ((twoJ2 + twoM2) & 1) || ((twoJ + twoM) & 1) || ((twoJ1 + twoJ2 + twoJ) & 1))
    return 0.0;
  const float j1 = twoJ1 / 2.0f, m1 = twoM1 / 2.0f, j2 = twoJ2 / 2.0f, m2 = twoM2 / 2.0f;
  const float J = twoJ / 2.0f, M = twoM / 2.0f;
  if (::fabs(static_cast<double>(m1 + m2 - M)) > 1e-10) return 0.0;
  if (J < ::fabs(j1 - j2) || J > j1 + j2) return 0.0;
  if (::fabs(m1) > j1 || ::fabs(m2) > j2 || ::fabs(M) > J) return 0.0;
  const double pre = ::sqrt((2.0 * J + 1.0) * factorial(j1 + j2 - J) * factorial(j1 - j2 + J) *
                            factorial(-j1 + j2 + J) / factorial(j1 + j2 + J + 1.0f)) *
                     ::sqrt(factorial(j1 + m1) * factorial(j1 - m1) * factorial(j2 + m2) * factorial(j2 - m2) *
                            factorial(J + M) * factorial(J - M));
  float lo = 0.0f;
  lo = ::fmaxf(lo, j2 - J - m1);
  lo = ::fmaxf(lo, j1 - J + m2);
  float hi = j1 + j2 - J;
  hi = ::fminf(hi, j1 - m1);
  hi = ::fminf(hi, j2 + m2);
  const int kLo = static_cast<int>(::roundf(lo));
  const int kHi = static_cast<int>(::roundf(hi));
  double sum = 0.0;
  for (int k = kLo; k <= kHi; ++k) {
    const float kf = static_cast<float>(k);
    const double den = factorial(kf) * factorial(j1 + j2 - J - kf) * factorial(j1 - m1 - kf) *
                       factorial(j2 + m2 - kf) * factorial(J - j2 + m1 + kf) * factorial(J - j1 - m2 + kf);
    if (::fabs(den) <= 1e-15) continue;
    sum += ((k & 1) ? -1.0 : 1.0) / den;
  }
  return pre * sum;
}

/// The associated Legendre function P_l^m(x) for 0 <= m <= l and |x| <= 1, Condon-Shortley phase (-1)^m
/// included: P_1^1(x) = -sqrt(1 - x^2). Upward recursion in l from P_m^m.
__host__ __device__ inline double associated_legendre_poly(int l, int m, double x) {
  double pmm = ::pow(-1.0, static_cast<double>(m));
  const double somx2 = ::sqrt((1.0 - x) * (1.0 + x));
  for (int i = 1; i <= m; ++i) pmm *= (2.0 * i - 1.0) * somx2;
  if (l == m) return pmm;
  double pmmp1 = x * (2.0 * m + 1.0) * pmm;
  if (l == m + 1) return pmmp1;
  double pll = 0.0;
  for (int ll = m + 2; ll <= l; ++ll) {
    pll = (x * (2.0 * ll - 1.0) * pmmp1 - (ll + m - 1.0) * pmm) / (ll - m);
    pmm = pmmp1;
    pmmp1 = pll;
  }
  return pll;
}

/// Writes the spherical harmonic Y_l^m(theta, phi) = N P_l^|m|(cos theta) e^{i m phi} (times (-1)^m for
/// negative odd m, so that Y_l^{-m} = (-1)^m conj(Y_l^m)) to *re, *im; (0, 0) when l < 0 or |m| > l.
/// N = sqrt((2l+1) (l-|m|)! / (4 pi (l+|m|)!)), the factorials from `factorial` (Stirling above 11.5).
__host__ __device__ inline void spherical_harmonic(int l, int m, double theta, double phi, double* re, double* im) {
  if (l < 0 || m > l || -m > l) {
    *re = 0.0;
    *im = 0.0;
    return;
  }
  if (l == 0) {
    *re = 0.28209479177387814;
    *im = 0.0;
    return;
  }
  const int am = m < 0 ? -m : m;
  const double pi = 3.14159265358979323846;
  const double norm = ::sqrt((2.0 * l + 1.0) * factorial(static_cast<float>(l - am)) /
                             (4.0 * pi * factorial(static_cast<float>(l + am))));
  const double p = associated_legendre_poly(l, am, ::cos(theta));
  const double s = (m < 0 && (am & 1)) ? -1.0 : 1.0;
  *re = s * norm * p * ::cos(m * phi);
  *im = s * norm * p * ::sin(m * phi);
}

/// Wigner's small-d sum with doubled arguments: DFunc(j, m1, m2, beta) = d^j_{m2 m1}(beta) = d^j_{m1 m2}(-beta)
/// (standard d); 0 when |m1| > j or |m2| > j. Factorials up to (2j)!, exact for 2j <= 23.
__host__ __device__ inline double DFunc(int twoJ, int twoM1, int twoM2, double beta) {
  if (twoM1 > twoJ || -twoM1 > twoJ || twoM2 > twoJ || -twoM2 > twoJ) return 0.0;
  if (((twoJ + twoM1) & 1) || ((twoJ + twoM2) & 1)) return 0.0;
  const float j = twoJ / 2.0f, m1 = twoM1 / 2.0f, m2 = twoM2 / 2.0f;
  const double pre = ::sqrt(factorial(j + m1) * factorial(j - m1) * factorial(j + m2) * factorial(j - m2));
  const double c = ::cos(beta / 2.0);
  const double s = ::sin(beta / 2.0);
  const int kLo = (twoM1 - twoM2) / 2 > 0 ? (twoM1 - twoM2) / 2 : 0;
  const int kHi = (twoJ + twoM1) / 2 < (twoJ - twoM2) / 2 ? (twoJ + twoM1) / 2 : (twoJ - twoM2) / 2;
  double sum = 0.0;
  for (int k = kLo; k <= kHi; ++k) {
    const int signExp = k - (twoM1 - twoM2) / 2;
    const double sign = (signExp & 1) ? -1.0 : 1.0;
    const double cosExp = twoJ + (twoM1 - twoM2) / 2 - 2 * k;
    const double sinExp = 2 * k - (twoM1 - twoM2) / 2;
    const float kf = static_cast<float>(k);
    sum += sign * ::pow(c, cosExp) * ::pow(s, sinExp) /
           (factorial(j + m1 - kf) * factorial(kf) * factorial(j - m2 - kf) * factorial(kf - m1 + m2));
  }
  return pre * sum;
}

/// Element (m1, m2) of D^j(alpha, beta, gamma): exp(-i m1 alpha) d^j_{m1 m2}(beta) exp(-i m2 gamma), doubled spins.
__host__ __device__ inline thrust::complex<double> wignerD_element(int twoJ, int twoM1, int twoM2, double alpha,
                                                                  double beta, double gamma) {
  const double d = DFunc(twoJ, twoM1, twoM2, -beta);
  const double phase = -(0.5 * twoM1 * alpha + 0.5 * twoM2 * gamma);
  return thrust::complex<double>(d * ::cos(phase), d * ::sin(phase));
}

/// Fills the n x n matrix D^j(alpha, beta, gamma), n = 2j+1, row-major in descending projections.
__host__ __device__ inline void wignerDMatrix(thrust::complex<double>* D, int twoJ, double alpha, double beta,
                                              double gamma) {
  const int n = twoJ + 1;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) D[r * n + c] = wignerD_element(twoJ, twoJ - 2 * r, twoJ - 2 * c, alpha, beta, gamma);
}

/// out = D^j(alpha, beta, gamma) x M for n x n row-major matrices, n = 2j+1; out must not overlap M.
__host__ __device__ inline void multiplyDFuncLeft(const thrust::complex<double>* M, int twoJ, double alpha, double beta,
                                                  double gamma, thrust::complex<double>* out) {
  const int n = twoJ + 1;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      thrust::complex<double> acc(0.0, 0.0);
      for (int k = 0; k < n; ++k)
        acc += wignerD_element(twoJ, twoJ - 2 * r, twoJ - 2 * k, alpha, beta, gamma) * M[k * n + c];
      out[r * n + c] = acc;
    }
}

/// Rest-frame kinematics of a two-body vertex from the laboratory momenta of its daughters.
struct VertexKinematics {
  double mass1;  ///< daughter masses sqrt(p^2), 0 for a negative square
  double mass2;
  double M;      ///< mother mass
  double q;      ///< breakup momentum |p1*|, the momentum of daughter 1 in the mother's rest frame
  double theta;  ///< polar angle of daughter 1 in the mother's rest frame (axes parallel to the laboratory's)
  double phi;    ///< its azimuth, atan2 in (-pi, pi]
};

/// The kinematics of the vertex with daughters p1, p2 (laboratory). Daughter 1 reaches the mother's rest frame by
/// the pure boost along P = p1 + p2: p1* = p1 - f P, f = (M^2 + 2 M E1 + m1^2 - m2^2) / (2M (M + E_P)).
/// q = |p1*| equals the two-body formula sqrt(lambda(M^2, m1^2, m2^2)) / (2M), but stays exact at the threshold,
/// where lambda cancels to rounding noise of either sign (NaN, or q ~ 1e-8 M for a boosted pair, instead of
/// ~1e-16); every L > 0 term carries q^L and vanishes there. The polar angle is atan2(sqrt(x^2 + y^2), z) of p1*,
/// exact also near the z axis, where acos(z / q) loses half the digits. At q = 0 the direction is undefined and
/// theta = phi = 0.
__host__ __device__ inline VertexKinematics vertexKinematics(const LorentzVector& p1, const LorentzVector& p2) {
  VertexKinematics k;
  const double s1 = p1.E * p1.E - p1.px * p1.px - p1.py * p1.py - p1.pz * p1.pz;
  const double s2 = p2.E * p2.E - p2.px * p2.px - p2.py * p2.py - p2.pz * p2.pz;
  k.mass1 = s1 < 0.0 ? 0.0 : ::sqrt(s1);
  k.mass2 = s2 < 0.0 ? 0.0 : ::sqrt(s2);
  const double m1sq = k.mass1 * k.mass1, m2sq = k.mass2 * k.mass2;
  const double dot = p1.E * p2.E - p1.px * p2.px - p1.py * p2.py - p1.pz * p2.pz;
  const double M2 = m1sq + m2sq + 2.0 * dot;
  k.M = ::sqrt(M2);
  const double EP = p1.E + p2.E;
  const double f = (M2 + 2.0 * k.M * p1.E + m1sq - m2sq) / (2.0 * k.M * (k.M + EP));
  const double x = p1.px - f * (p1.px + p2.px);
  const double y = p1.py - f * (p1.py + p2.py);
  const double z = p1.pz - f * (p1.pz + p2.pz);
  const double transverse = ::sqrt(x * x + y * y);
  k.q = ::sqrt(x * x + y * y + z * z);
  k.theta = 0.0;
  k.phi = 0.0;
  if (k.q == 0.0) return k;
  k.theta = ::atan2(transverse, z);
  k.phi = ::atan2(y, x);
  return k;
}

/// The transformation matrix (n x n, n = 2j+1) of a massive daughter with laboratory momentum `p` in a vertex
/// whose mother has laboratory momentum `P`: the rotation by the Wigner angle omega about n = P x p,
/// D = D^j(phi_n, theta_n, omega) x D^j(0, -theta_n, -phi_n), with
/// tan(omega/2) = A sin(alpha) / (B - A cos(alpha)), A = sqrt((g_p - 1)(g_P - 1)), B = sqrt((g_p + 1)(g_P + 1)),
/// alpha the laboratory angle between P and p and g the Lorentz factors. This is the Wigner rotation
/// W = L(p*)^-1 B_P L(p) between the daughter's rest frame reached by the pure boost L(p) from the laboratory and
/// the one reached through the mother's rest frame (B_P the pure boost from the laboratory into it, p* = B_P p).
/// The boosts composed are v_p and -v_P, at the angle pi - alpha, hence the minus sign. The angles theta_n and
/// alpha are taken with atan2 of their sine and cosine parts, exact also near 0 and pi.
/// The identity when n vanishes.
/// `scratch` holds 2 n^2 entries.
__host__ __device__ inline void MassiveTrans(thrust::complex<double>* D, LorentzVector P, LorentzVector p, int twoJ,
                                             thrust::complex<double>* scratch) {
  const int n = twoJ + 1;
  const double nx = P.py * p.pz - P.pz * p.py;
  const double ny = P.pz * p.px - P.px * p.pz;
  const double nz = P.px * p.py - P.py * p.px;
  if (::fabs(nx) < 1e-10 && ::fabs(ny) < 1e-10 && ::fabs(nz) < 1e-10) {
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) D[r * n + c] = thrust::complex<double>(r == c ? 1.0 : 0.0, 0.0);
    return;
  }
  const double thetaN = ::atan2(::sqrt(nx * nx + ny * ny), nz);
  const double phiN = ::atan2(ny, nx);
  const double P2 = P.px * P.px + P.py * P.py + P.pz * P.pz;
  const double MP2 = P.E * P.E - P2;
  const double MP = MP2 < 0.0 ? 0.0 : ::sqrt(MP2);
  const double gammaP = P.E / MP;
  const double p2 = p.px * p.px + p.py * p.py + p.pz * p.pz;
  const double mp2 = p.E * p.E - p2;
  const double mp = mp2 < 0.0 ? 0.0 : ::sqrt(mp2);
  const double gammap = p.E / mp;
  // sin(alpha) and cos(alpha) scaled by |P| |p|: |n| and P.p. For nearly collinear momenta sqrt(1 - cos^2) would
  // keep only half the digits of the sine.
  const double sinAlphaScaled = ::sqrt(nx * nx + ny * ny + nz * nz);
  const double cosAlphaScaled = P.px * p.px + P.py * p.py + P.pz * p.pz;
  const double A = ::sqrt((gammap - 1.0) * (gammaP - 1.0));
  const double B = ::sqrt((gammap + 1.0) * (gammaP + 1.0));
  const double omega =
      2.0 * ::atan2(A * sinAlphaScaled, B * (::sqrt(P2) * ::sqrt(p2)) - A * cosAlphaScaled);
  thrust::complex<double>* left = scratch;
  thrust::complex<double>* right = scratch + n * n;
  wignerDMatrix(left, twoJ, phiN, thetaN, omega);
  wignerDMatrix(right, twoJ, 0.0, -thetaN, -phiN);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      thrust::complex<double> acc(0.0, 0.0);
      for (int k = 0; k < n; ++k) acc += left[r * n + k] * right[k * n + c];
      D[r * n + c] = acc;
    }
}

/// The angle psi of the massless transformation for a daughter with laboratory momentum p of a mother with
/// laboratory momentum P; 0 when |P| or |p| is below 1e-10.
__host__ __device__ inline double masslessPsi(const LorentzVector& P, const LorentzVector& p) {
  const double Plen = ::sqrt(P.px * P.px + P.py * P.py + P.pz * P.pz);
  const double plen = ::sqrt(p.px * p.px + p.py * p.py + p.pz * p.pz);
  if (Plen < 1e-10 || plen < 1e-10) return 0.0;
  const double ux = p.px / plen, uy = p.py / plen, uz = p.pz / plen;
  const double vx = -P.px / Plen, vy = -P.py / Plen, vz = -P.pz / Plen;
  const double beta = Plen / P.E;
  const double gamma = 1.0 / ::sqrt(1.0 - beta * beta);
  const double ch = ::sqrt((gamma + 1.0) / 2.0);
  const double sh = ::sqrt((gamma - 1.0) / 2.0);
  const double w = uy * vx - ux * vy;
  const double t = ux * vx + uy * vy + uz * vz;
  return ::atan2(sh * w, ch * (1.0 - uz) + sh * (t - vz)) + ::atan2(-sh * w, ch * (1.0 + uz) + sh * (t + vz));
}

/// The transformation matrix (n x n, n = 2j+1) of a massless daughter of the vertex with daughters p1, p2
/// (laboratory): D = D^j(phi_d, theta_d, psi), with (theta_d, phi_d) the daughter's direction in the mother's rest
/// frame, (theta, phi) of `vertexKinematics` for daughter 1 and (pi - theta, phi + pi) for daughter 2, and psi
/// from `masslessPsi`. `daughter` is 1 or 2. The phases exp(-i m' psi) multiply D^j(phi_d, theta_d, 0) from the
/// right. `scratch` is unused (kept for the same call shape as `MassiveTrans`).
__host__ __device__ inline void MasslessTrans(thrust::complex<double>* D, LorentzVector p1, LorentzVector p2, int twoJ,
                                              thrust::complex<double>* scratch, int daughter) {
  (void)scratch;
  const double pi = 3.14159265358979323846;
  const VertexKinematics k = vertexKinematics(p1, p2);
  const double thetaD = daughter == 2 ? pi - k.theta : k.theta;
  const double phiD = daughter == 2 ? k.phi + pi : k.phi;
  const double psi = masslessPsi(p1 + p2, daughter == 2 ? p2 : p1);
  const int n = twoJ + 1;
  wignerDMatrix(D, twoJ, phiD, thetaD, 0.0);
  for (int c = 0; c < n; ++c) {
    const double phase = -0.5 * (twoJ - 2 * c) * psi;
    const thrust::complex<double> e(::cos(phase), ::sin(phase));
    for (int r = 0; r < n; ++r) D[r * n + c] *= e;
  }
}

/// The transformation matrix of daughter 1 or 2 (`daughter`) of the vertex with laboratory daughter momenta
/// p1, p2, spin 2j = `twoJ`: the massless form when m^2 <= 1e-9 E^2 (a boosted photon carries |m^2| of order 1e-8
/// from rounding), else the massive form. The vertex tensor contracts with its element-wise conjugate (`pwa_amp`).
/// `scratch` holds 2 n^2 entries.
__host__ __device__ inline void daughterTrans(thrust::complex<double>* D, const LorentzVector& p1,
                                              const LorentzVector& p2, int twoJ, int daughter,
                                              thrust::complex<double>* scratch) {
  const LorentzVector& p = daughter == 2 ? p2 : p1;
  const double s = p.E * p.E - p.px * p.px - p.py * p.py - p.pz * p.pz;
  if (s > 1e-9 * p.E * p.E) {
    MassiveTrans(D, p1 + p2, p, twoJ, scratch);
  } else {
    MasslessTrans(D, p1, p2, twoJ, scratch, daughter);
  }
}

/// One element of the raw vertex tensor, from precomputed kinematics: with multiplicities a (mother), b, c
/// (daughters), spin-orbit coupling (2S+1 = `S`, L) and indices l0, l1, l2 (m = j - l),
/// q^L / sqrt(2 j0 + 1) <j1 m1, j2 m2 | s mS> <s mS, L mL | j0 m0> Y_L^mL(theta, phi), mS = m1 + m2,
/// mL = m0 - mS; 0 when mL is not an integer.
__host__ __device__ inline thrust::complex<double> vertexElement(const VertexKinematics& k, int a, int b, int c, int S,
                                                                 int L, int l0, int l1, int l2) {
  const int twoJ0 = a - 1, twoJ1 = b - 1, twoJ2 = c - 1, twoS = S - 1;
  const int twoM0 = twoJ0 - 2 * l0, twoM1 = twoJ1 - 2 * l1, twoM2 = twoJ2 - 2 * l2;
  const int twoMS = twoM1 + twoM2;
  const int twoML = twoM0 - twoMS;
  if (twoML & 1) return thrust::complex<double>(0.0, 0.0);
  const double cg = ClebschGordan(twoJ1, twoM1, twoJ2, twoM2, twoS, twoMS) *
                    ClebschGordan(twoS, twoMS, 2 * L, twoML, twoJ0, twoM0);
  if (cg == 0.0) return thrust::complex<double>(0.0, 0.0);
  double yRe, yIm;
  spherical_harmonic(L, twoML / 2, k.theta, k.phi, &yRe, &yIm);
  const double f = ::pow(k.q, static_cast<double>(L)) / ::sqrt(twoJ0 + 1.0) * cg;
  return thrust::complex<double>(f * yRe, f * yIm);
}

/// One element V[l0][l1][l2] of the raw vertex tensor of the vertex with laboratory daughter momenta p1, p2
/// (see `vertexElement`; arguments are multiplicities a, b, c, 2S+1, L and the indices l0, l1, l2).
__host__ __device__ inline thrust::complex<double> cmf_element(int a, int b, int c, int S, int L, int l0, int l1,
                                                               int l2, LorentzVector p1, LorentzVector p2) {
  return vertexElement(vertexKinematics(p1, p2), a, b, c, S, L, l0, l1, l2);
}

/// Number of complex entries of the `pwa_amp` scratch: the raw tensor, the two daughter matrices, the tensor
/// with daughter 1 transformed and the scratch of the transformations, 2abc + b^2 + c^2 + 2 max(b, c)^2.
__host__ __device__ inline int pwaAmpScratchSize(int a, int b, int c) {
  const int mx = b > c ? b : c;
  return 2 * a * b * c + b * b + c * c + 2 * mx * mx;
}

/// The final vertex tensor out[l0][l1][l2] (a x b x c, row-major, l2 fastest) of one vertex: the raw tensor
/// V (`vertexElement`), transformed on the daughter-1 index with D1 and on the daughter-2 index with D2
/// (`daughterTrans`), V''[l0][l1][l2] = sum_{k1,k2} conj(D1[k1][l1]) conj(D2[k2][l2]) V[l0][k1][k2], times 10.
/// The conjugates are the transposed representation of the Wigner rotations that this contraction needs; with them
/// the amplitude of a cascade built from these tensors is Lorentz invariant.
/// p1, p2: laboratory daughter momenta; b, c: their multiplicities 2j+1; a: the mother's; S: 2S+1; L orbital.
/// `scratch` holds `pwaAmpScratchSize`(a, b, c) entries, laid out as V, D1, D2, V', transformation scratch.
__host__ __device__ inline void pwa_amp(thrust::complex<double>* out, LorentzVector p1, int b, LorentzVector p2, int c,
                                        int a, int S, int L, thrust::complex<double>* scratch) {
  const int abc = a * b * c;
  thrust::complex<double>* V = scratch;
  thrust::complex<double>* D1 = V + abc;
  thrust::complex<double>* D2 = D1 + b * b;
  thrust::complex<double>* V1 = D2 + c * c;
  thrust::complex<double>* work = V1 + abc;
  const VertexKinematics k = vertexKinematics(p1, p2);
  for (int i = 0; i < abc; ++i) V[i] = thrust::complex<double>(0.0, 0.0);
  for (int l0 = 0; l0 < a; ++l0)
    for (int l1 = 0; l1 < b; ++l1)
      for (int l2 = 0; l2 < c; ++l2) V[(l0 * b + l1) * c + l2] = vertexElement(k, a, b, c, S, L, l0, l1, l2);
  daughterTrans(D1, p1, p2, b - 1, 1, work);
  daughterTrans(D2, p1, p2, c - 1, 2, work);
  for (int l0 = 0; l0 < a; ++l0)
    for (int l1 = 0; l1 < b; ++l1)
      for (int l2 = 0; l2 < c; ++l2) {
        thrust::complex<double> acc(0.0, 0.0);
        for (int k1 = 0; k1 < b; ++k1) acc += thrust::conj(D1[k1 * b + l1]) * V[(l0 * b + k1) * c + l2];
        V1[(l0 * b + l1) * c + l2] = acc;
      }
  for (int l0 = 0; l0 < a; ++l0)
    for (int l1 = 0; l1 < b; ++l1)
      for (int l2 = 0; l2 < c; ++l2) {
        thrust::complex<double> acc(0.0, 0.0);
        for (int k2 = 0; k2 < c; ++k2) acc += thrust::conj(D2[k2 * c + l2]) * V1[(l0 * b + l1) * c + k2];
        out[(l0 * b + l1) * c + l2] = 10.0 * acc;
      }
}

}  // namespace ornex
