#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "physics/LineShapes.h"
#include "physics/SpinAlgebra.h"
#include "reference/SpinReference.h"

using ornex::ClebschGordan;
using ornex::DFunc;
using ornex::factorial;
using ornex::LorentzVector;
using ornex::spherical_harmonic;
using ornex::wignerD_element;
using Cplx = thrust::complex<double>;

namespace {

const double kPi = 3.14159265358979323846;

// Relative error of Stirling's series, the largest at its first argument 12 (next term -139/(51840 n^3)).
constexpr double kStirlingTolerance = 2e-6;

TEST(Factorial, TableStirlingAndLanczosBranches) {
  EXPECT_EQ(factorial(0.0f), 1.0);
  EXPECT_EQ(factorial(0.5f), 0.886226925452758);
  for (int k = 0; k <= 23; ++k) {
    EXPECT_NEAR(factorial(k / 2.0f), std::tgamma(k / 2.0 + 1.0), 1e-15 * std::tgamma(k / 2.0 + 1.0)) << k;
  }
  const double f12 = 479001600.0;
  const double stirling = std::sqrt(2 * kPi * 12) * std::pow(12 / std::exp(1.0), 12) * (1 + 1.0 / 144 + 1.0 / 41472);
  EXPECT_NEAR(factorial(12.0f), stirling, 1e-14 * f12);
  EXPECT_NEAR(factorial(12.0f) / f12 - 1.0, 1.5e-6, 0.1e-6);
  // Half-integers above 11.5 and other non-integers take the Lanczos approximation.
  for (float x : {12.5f, 0.3f, 3.7f, 17.5f}) {
    EXPECT_NEAR(factorial(x), std::tgamma(x + 1.0), 1e-13 * std::tgamma(x + 1.0)) << x;
  }
  EXPECT_EQ(factorial(-1.0f), 0.0);
  EXPECT_EQ(factorial(-0.5f), 0.0);
  EXPECT_EQ(factorial(std::nanf("")), 0.0);
}

// A coefficient uses factorials of arguments up to j1 + j2 + J + 1; beyond 11.5 they carry Stirling's error.
bool exactFactorials(const spinref::CGEntry& e) { return e.twoJ1 + e.twoJ2 + e.twoJ + 2 <= 23; }

TEST(ClebschGordan, MatchesSympyUpToDoubledSpinEight) {
  int checked = 0;
  for (const auto& e : spinref::kClebschGordan) {
    const double got = ClebschGordan(e.twoJ1, e.twoM1, e.twoJ2, e.twoM2, e.twoJ, e.twoM);
    const double tol = exactFactorials(e) ? 1e-14 : 20 * kStirlingTolerance;
    EXPECT_NEAR(got, e.value, tol) << e.twoJ1 << " " << e.twoM1 << " " << e.twoJ2 << " " << e.twoM2 << " " << e.twoJ
                                   << " " << e.twoM;
    ++checked;
  }
  EXPECT_GT(checked, 4000);
  EXPECT_NEAR(ClebschGordan(1, 1, 1, -1, 0, 0), 1.0 / std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(ClebschGordan(1, 1, 1, 1, 2, 2), 1.0, 1e-15);
}

TEST(ClebschGordan, ZeroOutsideSelectionRules) {
  EXPECT_EQ(ClebschGordan(2, 0, 2, 0, 6, 0), 0.0);   // J above j1 + j2
  EXPECT_EQ(ClebschGordan(4, 0, 0, 0, 2, 0), 0.0);   // J below |j1 - j2|
  EXPECT_EQ(ClebschGordan(2, 2, 2, 0, 2, 0), 0.0);   // m1 + m2 != M
  EXPECT_EQ(ClebschGordan(2, 4, 2, -2, 2, 2), 0.0);  // |m1| > j1
  // Inconsistent parities: a half-integer projection of an integer spin, or j1 + j2 + J not an integer.
  EXPECT_EQ(ClebschGordan(2, 1, 2, -1, 2, 0), 0.0);
  EXPECT_EQ(ClebschGordan(2, 0, 2, 0, 1, 0), 0.0);
  EXPECT_EQ(ClebschGordan(2, 0, 2, 0, 3, 1), 0.0);
}

// sum_{m1,m2} <j1 m1 j2 m2|J M> <j1 m1 j2 m2|J' M'> = delta_JJ' delta_MM' and the converse over J, M.
TEST(ClebschGordan, Orthogonality) {
  for (int tj1 = 0; tj1 <= 6; ++tj1) {
    for (int tj2 = 0; tj2 <= 6; ++tj2) {
      // The largest factorial argument is j1 + j2 + J + 1 with J up to j1 + j2.
      const double tol = 2 * (tj1 + tj2) + 2 <= 23 ? 1e-13 : 40 * kStirlingTolerance;
      for (int tJ = std::abs(tj1 - tj2); tJ <= tj1 + tj2; tJ += 2)
        for (int tJp = std::abs(tj1 - tj2); tJp <= tj1 + tj2; tJp += 2)
          for (int tM = -tJ; tM <= tJ; tM += 2)
            for (int tMp = -tJp; tMp <= tJp; tMp += 2) {
              double sum = 0;
              for (int tm1 = -tj1; tm1 <= tj1; tm1 += 2)
                for (int tm2 = -tj2; tm2 <= tj2; tm2 += 2)
                  sum += ClebschGordan(tj1, tm1, tj2, tm2, tJ, tM) * ClebschGordan(tj1, tm1, tj2, tm2, tJp, tMp);
              EXPECT_NEAR(sum, (tJ == tJp && tM == tMp) ? 1.0 : 0.0, tol);
            }
      for (int tm1 = -tj1; tm1 <= tj1; tm1 += 2)
        for (int tm2 = -tj2; tm2 <= tj2; tm2 += 2) {
          double sum = 0;
          for (int tJ = std::abs(tj1 - tj2); tJ <= tj1 + tj2; tJ += 2)
            sum += std::pow(ClebschGordan(tj1, tm1, tj2, tm2, tJ, tm1 + tm2), 2);
          EXPECT_NEAR(sum, 1.0, tol);
        }
    }
  }
}

double smallD(int twoJ, int twoM, int twoMp, double beta) {
  return wignerD_element(twoJ, twoM, twoMp, 0.0, beta, 0.0).real();
}

// The convention, pinned by the closed forms of d^{1/2} and d^1 (rows m, columns m'):
// d^{1/2}_{1/2,1/2} = cos(b/2), d^{1/2}_{1/2,-1/2} = -sin(b/2); d^1_{11} = (1 + cos b)/2, d^1_{10} = -sin b/sqrt2,
// d^1_{1,-1} = (1 - cos b)/2, d^1_{00} = cos b.
TEST(WignerD, ClosedFormsPinTheConvention) {
  for (double b : {-2.7, -0.4, 0.0, 0.9, 1.6, 3.1}) {
    const double c = std::cos(b / 2), s = std::sin(b / 2);
    EXPECT_NEAR(smallD(1, 1, 1, b), c, 1e-15);
    EXPECT_NEAR(smallD(1, 1, -1, b), -s, 1e-15);
    EXPECT_NEAR(smallD(1, -1, 1, b), s, 1e-15);
    EXPECT_NEAR(smallD(1, -1, -1, b), c, 1e-15);
    EXPECT_NEAR(smallD(2, 2, 2, b), (1 + std::cos(b)) / 2, 1e-15);
    EXPECT_NEAR(smallD(2, 2, 0, b), -std::sin(b) / std::sqrt(2.0), 1e-15);
    EXPECT_NEAR(smallD(2, 0, 2, b), std::sin(b) / std::sqrt(2.0), 1e-15);
    EXPECT_NEAR(smallD(2, 2, -2, b), (1 - std::cos(b)) / 2, 1e-15);
    EXPECT_NEAR(smallD(2, 0, 0, b), std::cos(b), 1e-15);
    EXPECT_NEAR(smallD(2, -2, 0, b), std::sin(b) / std::sqrt(2.0), 1e-15);
    // DFunc is the transposed function: DFunc(j, m1, m2, b) = d_{m2 m1}(b).
    EXPECT_NEAR(DFunc(1, 1, -1, b), s, 1e-15);
    EXPECT_NEAR(DFunc(2, 2, 0, b), std::sin(b) / std::sqrt(2.0), 1e-15);
    EXPECT_EQ(DFunc(0, 0, 0, b), 1.0);
  }
}

TEST(WignerD, MatchesSympyTable) {
  for (const auto& e : spinref::kWignerSmallD) {
    EXPECT_NEAR(smallD(e.twoJ, e.twoM, e.twoMp, e.beta), e.value, 1e-13)
        << e.twoJ << " " << e.twoM << " " << e.twoMp << " " << e.beta;
  }
}

using Matrix = std::vector<std::complex<double>>;

Matrix dMatrix(int twoJ, double alpha, double beta, double gamma) {
  const int n = twoJ + 1;
  Matrix m(n * n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      const Cplx v = wignerD_element(twoJ, twoJ - 2 * r, twoJ - 2 * c, alpha, beta, gamma);
      m[r * n + c] = {v.real(), v.imag()};
    }
  return m;
}

Matrix product(const Matrix& a, const Matrix& b, int n) {
  Matrix out(n * n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c)
      for (int k = 0; k < n; ++k) out[r * n + c] += a[r * n + k] * b[k * n + c];
  return out;
}

double maxDiff(const Matrix& a, const Matrix& b) {
  double m = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = std::abs(a[i] - b[i]);
    if (std::isnan(d)) return d;  // NaN fails every comparison, so std::max would drop it
    m = std::max(m, d);
  }
  return m;
}

Matrix identity(int n) {
  Matrix m(n * n);
  for (int i = 0; i < n; ++i) m[i * n + i] = 1.0;
  return m;
}

Matrix adjoint(const Matrix& a, int n) {
  Matrix out(n * n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) out[c * n + r] = std::conj(a[r * n + c]);
  return out;
}

TEST(WignerD, GroupPropertiesAndIdentity) {
  for (int twoJ = 0; twoJ <= 8; ++twoJ) {
    const int n = twoJ + 1;
    EXPECT_LT(maxDiff(dMatrix(twoJ, 0, 0, 0), identity(n)), 1e-15) << twoJ;
    for (auto [b1, b2] : {std::pair{0.4, 1.1}, std::pair{-2.0, 0.7}, std::pair{2.9, 2.5}}) {
      // d(b1) d(b2) = d(b1 + b2): rotations about one axis compose.
      EXPECT_LT(maxDiff(product(dMatrix(twoJ, 0, b1, 0), dMatrix(twoJ, 0, b2, 0), n), dMatrix(twoJ, 0, b1 + b2, 0)),
                1e-13)
          << twoJ;
      // Unitarity of the full D.
      const Matrix D = dMatrix(twoJ, b1, b2, b1 - b2);
      EXPECT_LT(maxDiff(product(D, adjoint(D, n), n), identity(n)), 1e-13) << twoJ;
    }
    // D(alpha, beta, gamma) = D_z(alpha) d(beta) D_z(gamma) with the diagonal phases exp(-i m x).
    const Matrix full = dMatrix(twoJ, 0.8, 1.3, -2.2);
    const Matrix composed = product(product(dMatrix(twoJ, 0.8, 0, 0), dMatrix(twoJ, 0, 1.3, 0), n),
                                    dMatrix(twoJ, 0, 0, -2.2), n);
    EXPECT_LT(maxDiff(full, composed), 1e-14);
    for (int r = 0; r < n; ++r) {
      const double m = (twoJ - 2 * r) / 2.0;
      EXPECT_NEAR(std::abs(dMatrix(twoJ, 0.8, 0, 0)[r * n + r] - std::polar(1.0, -m * 0.8)), 0.0, 1e-15);
    }
  }
}

TEST(WignerD, MultiplyLeft) {
  const int twoJ = 3, n = 4;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<Cplx> M(n * n), out(n * n);
  Matrix Mc(n * n);
  for (int i = 0; i < n * n; ++i) {
    M[i] = Cplx(u(rng), u(rng));
    Mc[i] = {M[i].real(), M[i].imag()};
  }
  ornex::multiplyDFuncLeft(M.data(), twoJ, 0.3, -1.2, 2.0, out.data());
  const Matrix expected = product(dMatrix(twoJ, 0.3, -1.2, 2.0), Mc, n);
  Matrix got(n * n);
  for (int i = 0; i < n * n; ++i) got[i] = {out[i].real(), out[i].imag()};
  EXPECT_LT(maxDiff(got, expected), 1e-14);
}

std::complex<double> Y(int l, int m, double theta, double phi) {
  double re, im;
  spherical_harmonic(l, m, theta, phi, &re, &im);
  return {re, im};
}

TEST(SphericalHarmonics, ClosedForms) {
  for (double theta : {0.0, 0.4, 1.3, 2.2, kPi}) {
    for (double phi : {-2.5, 0.0, 0.9}) {
      const double c = std::cos(theta), s = std::sin(theta);
      const auto e = [&](int m) { return std::polar(1.0, m * phi); };
      const std::complex<double> expected[][5] = {
          {0.5 * std::sqrt(1 / kPi)},
          {std::sqrt(3 / (8 * kPi)) * s * e(-1), std::sqrt(3 / (4 * kPi)) * c, -std::sqrt(3 / (8 * kPi)) * s * e(1)},
          {0.25 * std::sqrt(15 / (2 * kPi)) * s * s * e(-2), 0.5 * std::sqrt(15 / (2 * kPi)) * s * c * e(-1),
           0.25 * std::sqrt(5 / kPi) * (3 * c * c - 1), -0.5 * std::sqrt(15 / (2 * kPi)) * s * c * e(1),
           0.25 * std::sqrt(15 / (2 * kPi)) * s * s * e(2)}};
      for (int l = 0; l <= 2; ++l)
        for (int m = -l; m <= l; ++m)
          EXPECT_NEAR(std::abs(Y(l, m, theta, phi) - expected[l][m + l]), 0.0, 1e-15) << l << " " << m;
      // Y_3^0 and Y_3^3.
      EXPECT_NEAR(std::abs(Y(3, 0, theta, phi) - 0.25 * std::sqrt(7 / kPi) * (5 * c * c * c - 3 * c)), 0.0, 1e-15);
      EXPECT_NEAR(std::abs(Y(3, 3, theta, phi) + 0.125 * std::sqrt(35 / kPi) * s * s * s * e(3)), 0.0, 1e-15);
    }
  }
  EXPECT_EQ(Y(0, 0, 1.0, 2.0), std::complex<double>(0.28209479177387814, 0.0));
  EXPECT_EQ(Y(1, 2, 1.0, 2.0), std::complex<double>(0.0, 0.0));
  EXPECT_EQ(Y(-1, 0, 1.0, 2.0), std::complex<double>(0.0, 0.0));
}

// Unsold's theorem: sum_m |Y_l^m|^2 = (2l+1)/(4 pi) for every direction; Y_l^{-m} = (-1)^m conj(Y_l^m).
TEST(SphericalHarmonics, SumRuleAndConjugation) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> ut(0, kPi), up(-kPi, kPi);
  for (int trial = 0; trial < 20; ++trial) {
    const double theta = ut(rng), phi = up(rng);
    for (int l = 0; l <= 6; ++l) {
      double sum = 0;
      for (int m = -l; m <= l; ++m) {
        sum += std::norm(Y(l, m, theta, phi));
        const double sign = (m % 2 == 0) ? 1.0 : -1.0;
        EXPECT_NEAR(std::abs(Y(l, -m, theta, phi) - sign * std::conj(Y(l, m, theta, phi))), 0.0, 1e-14);
      }
      // (l + |m|)! above 11.5 takes Stirling's series.
      const double expected = (2 * l + 1) / (4 * kPi);
      EXPECT_NEAR(sum, expected, (l >= 6 ? kStirlingTolerance : 1e-14) * expected) << l;
    }
  }
}

LorentzVector boostZ(const LorentzVector& p, double beta) {
  const double g = 1 / std::sqrt(1 - beta * beta);
  return LorentzVector(g * (p.E + beta * p.pz), p.px, p.py, g * (p.pz + beta * p.E));
}

// Two-body decay in the rest frame of the mother, then boosted: daughter masses m1, m2, direction (theta, phi).
std::pair<LorentzVector, LorentzVector> decay(double M, double m1, double m2, double theta, double phi,
                                              double beta) {
  const double q = ornex::breakup_momentum(M, m1, m2);
  const double px = q * std::sin(theta) * std::cos(phi), py = q * std::sin(theta) * std::sin(phi),
               pz = q * std::cos(theta);
  LorentzVector a(std::sqrt(m1 * m1 + q * q), px, py, pz), b(std::sqrt(m2 * m2 + q * q), -px, -py, -pz);
  return {boostZ(a, beta), boostZ(b, beta)};
}

TEST(VertexTensor, ScalarsGiveY00AndVectorToScalarsGivesY1) {
  const auto [p1, p2] = decay(1.2, 0.14, 0.49, 1.1, -0.6, 0.5);
  std::vector<Cplx> out(3), scratch(ornex::pwaAmpScratchSize(3, 1, 1));
  ornex::pwa_amp(out.data(), p1, 1, p2, 1, 1, 1, 0, scratch.data());
  EXPECT_NEAR(out[0].real(), 10 * 0.28209479177387814, 1e-15);
  EXPECT_EQ(out[0].imag(), 0.0);

  // rho -> pi pi (J = 1, S = 0, L = 1): V[l0] = q / sqrt(3) Y_1^{m0}(theta*, phi*) in the rest frame of the
  // mother, with q = the breakup momentum; spin-0 daughters are not transformed.
  const auto [r1, r2] = decay(0.775, 0.1396, 0.1396, 2.0, 0.7, -0.3);
  const ornex::VertexKinematics k = ornex::vertexKinematics(r1, r2);
  EXPECT_NEAR(k.q, ornex::breakup_momentum(0.775, 0.1396, 0.1396), 1e-12);
  EXPECT_NEAR(k.theta, 2.0, 1e-12);
  EXPECT_NEAR(k.phi, 0.7, 1e-12);
  ornex::pwa_amp(out.data(), r1, 1, r2, 1, 3, 1, 1, scratch.data());
  for (int l0 = 0; l0 < 3; ++l0) {
    const std::complex<double> expected = 10 * k.q / std::sqrt(3.0) * Y(1, 1 - l0, 2.0, 0.7);
    EXPECT_NEAR(std::abs(std::complex<double>(out[l0].real(), out[l0].imag()) - expected), 0.0, 1e-13) << l0;
    const Cplx e = ornex::cmf_element(3, 1, 1, 1, 1, l0, 0, 0, r1, r2);
    EXPECT_NEAR(10 * e.real(), out[l0].real(), 1e-14);
  }
}

Matrix toMatrix(const std::vector<Cplx>& v) {
  Matrix m(v.size());
  for (size_t i = 0; i < v.size(); ++i) m[i] = {v[i].real(), v[i].imag()};
  return m;
}

// The daughter transformations are rotations: unitary; the identity when the daughter flies along the mother
// (massive) or when the mother is at rest and the daughter along z (massless).
TEST(DaughterTransformations, UnitaryAndTrivialCases) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> ut(0.1, 3.0), up(-3.0, 3.0), ub(-0.8, 0.8);
  for (int twoJ = 0; twoJ <= 4; ++twoJ) {
    const int n = twoJ + 1;
    std::vector<Cplx> D(n * n), scratch(2 * n * n);
    for (int trial = 0; trial < 5; ++trial) {
      auto [p1, p2] = decay(2.0, 0.5, 0.0, ut(rng), up(rng), ub(rng));
      for (int daughter : {1, 2}) {
        ornex::daughterTrans(D.data(), p1, p2, twoJ, daughter, scratch.data());
        const Matrix m = toMatrix(D);
        EXPECT_LT(maxDiff(product(m, adjoint(m, n), n), identity(n)), 1e-13) << twoJ << " " << daughter;
      }
    }
    auto [a1, a2] = decay(2.0, 0.5, 0.3, 0.0, 0.0, 0.6);
    ornex::MassiveTrans(D.data(), a1 + a2, a1, twoJ, scratch.data());
    EXPECT_LT(maxDiff(toMatrix(D), identity(n)), 1e-15);
    // Nearly collinear: n just above the cut-off, the cosine rounds to 1; the matrix stays finite and unitary.
    const LorentzVector P(5.0, -0.8405144390125274, 2.6292544227960004, 1.3962236673395647),
        q(3.0, -0.5956161457103369 + 1e-9, 1.8631760685357173, 0.989409963811665);
    ornex::MassiveTrans(D.data(), P, q, twoJ, scratch.data());
    const Matrix nearly = toMatrix(D);
    EXPECT_LT(maxDiff(product(nearly, adjoint(nearly, n), n), identity(n)), 1e-13);
    auto [b1, b2] = decay(2.0, 0.0, 0.3, 0.0, 0.0, 0.0);
    ornex::MasslessTrans(D.data(), b1, b2, twoJ, scratch.data(), 1);
    EXPECT_LT(maxDiff(toMatrix(D), identity(n)), 1e-15);
  }
}

// A photon boosted into the laboratory keeps a rounding mass far above 1e-10 (m^2 of order 1e-16 E^2); it must still
// take the massless form.
TEST(DaughterTransformations, BoostedPhotonTakesTheMasslessForm) {
  std::vector<Cplx> D(9), expected(9), scratch(18);
  int rounded = 0;
  for (int trial = 0; trial < 20; ++trial) {
    auto [gamma, other] = decay(3.1, 0.0, 2.98, 0.3 + 0.13 * trial, -2.0 + 0.2 * trial, 0.9 - 0.05 * trial);
    const double s = gamma.E * gamma.E - gamma.px * gamma.px - gamma.py * gamma.py - gamma.pz * gamma.pz;
    if (std::sqrt(std::fabs(s)) > 1e-10) ++rounded;
    ornex::daughterTrans(D.data(), gamma, other, 2, 1, scratch.data());
    ornex::MasslessTrans(expected.data(), gamma, other, 2, scratch.data(), 1);
    EXPECT_LT(maxDiff(toMatrix(D), toMatrix(expected)), 1e-12) << trial;
  }
  EXPECT_GT(rounded, 0);
}

// The massive form against a direct construction with 4x4 boosts: the Wigner rotation W = L(p*)^-1 B L(p), with
// L(k) the pure boost from rest to k and B the pure boost from the laboratory to the mother's rest frame (p* = B p),
// is the rotation whose spin-1 matrix the massive form must be.
using M4 = std::array<std::array<double, 4>, 4>;

M4 pureBoost(const LorentzVector& k, double sign) {
  const double m = std::sqrt(k.E * k.E - k.px * k.px - k.py * k.py - k.pz * k.pz);
  const double g = k.E / m;
  const double b[3] = {sign * k.px / k.E, sign * k.py / k.E, sign * k.pz / k.E};
  const double b2 = b[0] * b[0] + b[1] * b[1] + b[2] * b[2];
  M4 L{};
  L[0][0] = g;
  for (int i = 0; i < 3; ++i) {
    L[0][i + 1] = L[i + 1][0] = g * b[i];
    for (int j = 0; j < 3; ++j) L[i + 1][j + 1] = (i == j ? 1.0 : 0.0) + (g - 1) * b[i] * b[j] / b2;
  }
  return L;
}

M4 mul(const M4& a, const M4& b) {
  M4 c{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) c[i][j] += a[i][k] * b[k][j];
  return c;
}

LorentzVector applyBoost(const M4& L, const LorentzVector& p) {
  const double v[4] = {p.E, p.px, p.py, p.pz};
  double r[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) r[i] += L[i][j] * v[j];
  return LorentzVector(r[0], r[1], r[2], r[3]);
}

// A cascade built from vertex tensors: A(0) -> X(1) c(0), X -> a(0) b(0), amplitude sum_l V_A[0][l][0] V_X[l][0][0].
// With a scalar at the top and scalars at the end the amplitude of each (S, L) is a Lorentz scalar, so its size
// must not change when the whole event is boosted (the daughter transformation of X carries the Wigner rotation).
std::complex<double> cascadeAmplitude(const LorentzVector& a, const LorentzVector& b, const LorentzVector& c) {
  std::vector<Cplx> top(3), inner(3), scratch(ornex::pwaAmpScratchSize(3, 3, 1));
  ornex::pwa_amp(top.data(), a + b, 3, c, 1, 1, 3, 1, scratch.data());
  ornex::pwa_amp(inner.data(), a, 1, b, 1, 3, 1, 1, scratch.data());
  std::complex<double> sum = 0;
  for (int l = 0; l < 3; ++l) sum += std::complex<double>((top[l] * inner[l]).real(), (top[l] * inner[l]).imag());
  return sum;
}

TEST(VertexTensor, CascadeAmplitudeIsLorentzInvariant) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> ut(0.2, 2.9), up(-3.0, 3.0), ub(-0.7, 0.7);
  for (int trial = 0; trial < 10; ++trial) {
    // X (1.0) c (0.5) from A (3.0) at rest; a b (0.14 each) from X in its rest frame, then boosted with X.
    const double thetaX = ut(rng), phiX = up(rng);
    auto [x, c] = decay(3.0, 1.0, 0.5, thetaX, phiX, 0.0);
    auto [a0, b0] = decay(1.0, 0.14, 0.14, ut(rng), up(rng), 0.0);
    const M4 toLab = pureBoost(x, +1.0);
    const LorentzVector a = applyBoost(toLab, a0), b = applyBoost(toLab, b0);
    const double rest = std::abs(cascadeAmplitude(a, b, c));
    ASSERT_GT(rest, 1e-6);
    // The whole event boosted along a direction that is neither z nor the direction of X.
    const double px = 0.3 + ub(rng);
    const M4 B = pureBoost(LorentzVector(std::sqrt(1.0 + px * px + 0.4 * 0.4 + 0.6 * 0.6), px, 0.4, 0.6), +1.0);
    const double moved = std::abs(cascadeAmplitude(applyBoost(B, a), applyBoost(B, b), applyBoost(B, c)));
    EXPECT_NEAR(moved, rest, 1e-9 * rest) << trial;
  }
}

TEST(DaughterTransformations, MassiveAngleIsTheWignerRotation) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> ut(0.2, 2.9), up(-3.0, 3.0);
  for (int trial = 0; trial < 10; ++trial) {
    // Decay at rest, then the mother is given a motion that is neither along z nor along the daughter.
    auto [p1, p2] = decay(2.5, 0.9, 0.4, ut(rng), up(rng), 0.0);
    const LorentzVector P(std::sqrt(2.5 * 2.5 + 1.2 * 1.2 + 0.7 * 0.7 + 2.1 * 2.1), 1.2, -0.7, 2.1);
    const M4 boostP = pureBoost(P, +1.0);
    const LorentzVector l1 = applyBoost(boostP, p1), l2 = applyBoost(boostP, p2);
    const LorentzVector Plab = l1 + l2;
    const LorentzVector pStar = applyBoost(pureBoost(Plab, -1.0), l1);
    const M4 W = mul(mul(pureBoost(pStar, -1.0), pureBoost(Plab, -1.0)), pureBoost(l1, +1.0));
    // Spin 1: D^1_{m m'}(R) = e_m^* . R e_m' with the spherical basis e_{+1} = -(x + iy)/sqrt2, e_0 = z,
    // e_{-1} = (x - iy)/sqrt2, rows and columns in descending m.
    const double r2 = 1 / std::sqrt(2.0);
    const std::complex<double> e[3][3] = {{-r2, {0, -r2}, 0}, {0, 0, 1}, {r2, {0, -r2}, 0}};
    std::vector<Cplx> D(9), scratch(18);
    ornex::MassiveTrans(D.data(), Plab, l1, 2, scratch.data());
    for (int m = 0; m < 3; ++m)
      for (int mp = 0; mp < 3; ++mp) {
        std::complex<double> expected = 0;
        for (int a = 0; a < 3; ++a)
          for (int b = 0; b < 3; ++b) expected += std::conj(e[m][a]) * W[a + 1][b + 1] * e[mp][b];
        EXPECT_NEAR(std::abs(std::complex<double>(D[m * 3 + mp].real(), D[m * 3 + mp].imag()) - expected), 0.0, 1e-12)
            << trial << " " << m << " " << mp;
      }
  }
}

M4 rotZ(double a) {
  M4 R{};
  R[0][0] = R[3][3] = 1;
  R[1][1] = R[2][2] = std::cos(a);
  R[1][2] = -std::sin(a);
  R[2][1] = std::sin(a);
  return R;
}

M4 rotY(double a) {
  M4 R{};
  R[0][0] = R[2][2] = 1;
  R[1][1] = R[3][3] = std::cos(a);
  R[1][3] = std::sin(a);
  R[3][1] = -std::sin(a);
  return R;
}

M4 boostZ4(double eta) {
  M4 L{};
  L[1][1] = L[2][2] = 1;
  L[0][0] = L[3][3] = std::cosh(eta);
  L[0][3] = L[3][0] = std::sinh(eta);
  return L;
}

// The massless form, consistent with the massive one: a helicity state built through the mother's rest frame,
// Bm R(phi*, theta*) Bz(eta*) |k>, equals the laboratory helicity state R(phi, theta) Bz(eta) |k> times the
// little-group element Lambda of k = (1, 0, 0, 1), whose rotation about z by psi' gives the phase; the massless
// form's psi is -psi' (as the massive form is the D of W, not of W^-1).
TEST(DaughterTransformations, MasslessPhaseIsTheLittleGroupRotation) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> ut(0.2, 2.9), up(-3.0, 3.0), u(-1.0, 1.0);
  for (int trial = 0; trial < 10; ++trial) {
    const double M = 2.0, theta = ut(rng), phi = up(rng);
    auto [gamma, other] = decay(M, 0.0, 0.5, theta, phi, 0.0);
    const double px = 1.2 * u(rng), pz = 2.1 * u(rng);
    const LorentzVector P(std::sqrt(M * M + px * px + 0.49 + pz * pz), px, -0.7, pz);
    const M4 Bm = pureBoost(P, +1.0);
    const LorentzVector lab = applyBoost(Bm, gamma);
    const double plen = std::sqrt(lab.px * lab.px + lab.py * lab.py + lab.pz * lab.pz);
    const double thetaLab = std::acos(lab.pz / plen), phiLab = std::atan2(lab.py, lab.px);
    const M4 labInverse = mul(mul(boostZ4(-std::log(plen)), rotY(-thetaLab)), rotZ(-phiLab));
    const M4 chain = mul(mul(mul(Bm, rotZ(phi)), rotY(theta)), boostZ4(std::log(gamma.E)));
    const M4 lambda = mul(labInverse, chain);
    const double psiPrime = std::atan2(lambda[2][1], lambda[1][1]);
    EXPECT_NEAR(ornex::masslessPsi(P, lab), -psiPrime, 1e-9) << trial;
  }
}

// Evaluates the spin algebra in a kernel of the host build; each thread handles one case.
struct KernelCase {
  int twoJ1, twoM1, twoJ2, twoM2, twoJ, twoM;
  double theta, phi, beta;
};
struct KernelResult {
  double factorial, cg, yRe, yIm, dfunc;
  Cplx wigner;
  Cplx tensor[12];
};

__global__ void spinAlgebraKernel(const KernelCase* cases, const LorentzVector* momenta, KernelResult* results,
                                  int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const KernelCase c = cases[i];
  KernelResult& r = results[i];
  r.factorial = factorial(c.twoJ / 2.0f + 3.0f);
  r.cg = ClebschGordan(c.twoJ1, c.twoM1, c.twoJ2, c.twoM2, c.twoJ, c.twoM);
  spherical_harmonic(c.twoJ / 2 + 1, c.twoM / 2, c.theta, c.phi, &r.yRe, &r.yIm);
  r.dfunc = DFunc(c.twoJ, c.twoM, -c.twoM, c.beta);
  r.wigner = wignerD_element(c.twoJ1, c.twoM1, c.twoM1, c.phi, c.beta, c.theta);
  Cplx scratch[64];
  ornex::pwa_amp(r.tensor, momenta[2 * i], 2, momenta[2 * i + 1], 2, 3, 3, 1, scratch);
}

TEST(SpinAlgebraKernel, DeviceEvaluationMatchesHostCall) {
  std::vector<KernelCase> cases = {{1, 1, 1, -1, 0, 0, 0.3, 1.0, 0.5},  {2, 0, 2, 2, 4, 2, 1.2, -2.0, 2.0},
                                   {3, -1, 2, 2, 3, 1, 2.8, 0.1, -1.0}, {4, 2, 4, -2, 6, 0, 0.0, 3.0, 3.1},
                                   {8, 4, 8, 0, 8, 4, 1.7, 0.4, 0.8},   {6, -6, 5, 3, 11, -3, 0.9, -0.4, 1.4}};
  const int n = static_cast<int>(cases.size());
  std::vector<LorentzVector> momenta;
  for (int i = 0; i < n; ++i) {
    auto [a, b] = decay(1.9, 0.94, 0.0 + 0.3 * (i % 2), 0.4 + 0.4 * i, -2.0 + 0.7 * i, 0.1 * i);
    momenta.push_back(a);
    momenta.push_back(b);
  }
  KernelCase* dCases;
  LorentzVector* dMomenta;
  KernelResult* dResults;
  ASSERT_EQ(cudaMalloc(&dCases, n * sizeof(KernelCase)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dMomenta, 2 * n * sizeof(LorentzVector)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dResults, n * sizeof(KernelResult)), cudaSuccess);
  cudaMemcpy(dCases, cases.data(), n * sizeof(KernelCase), cudaMemcpyHostToDevice);
  cudaMemcpy(dMomenta, momenta.data(), 2 * n * sizeof(LorentzVector), cudaMemcpyHostToDevice);
  ASSERT_EQ(ORNEX_LAUNCH(spinAlgebraKernel, dim3(2), dim3(4), 0, dCases, dMomenta, dResults, n), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<KernelResult> results(n);
  cudaMemcpy(results.data(), dResults, n * sizeof(KernelResult), cudaMemcpyDeviceToHost);
  cudaFree(dCases);
  cudaFree(dMomenta);
  cudaFree(dResults);

  for (int i = 0; i < n; ++i) {
    const KernelCase& c = cases[i];
    const KernelResult& r = results[i];
    EXPECT_EQ(r.factorial, factorial(c.twoJ / 2.0f + 3.0f));
    EXPECT_EQ(r.cg, ClebschGordan(c.twoJ1, c.twoM1, c.twoJ2, c.twoM2, c.twoJ, c.twoM));
    double re, im;
    spherical_harmonic(c.twoJ / 2 + 1, c.twoM / 2, c.theta, c.phi, &re, &im);
    EXPECT_EQ(r.yRe, re);
    EXPECT_EQ(r.yIm, im);
    EXPECT_EQ(r.dfunc, DFunc(c.twoJ, c.twoM, -c.twoM, c.beta));
    EXPECT_EQ(r.wigner, wignerD_element(c.twoJ1, c.twoM1, c.twoM1, c.phi, c.beta, c.theta));
    Cplx tensor[12], scratch[64];
    ornex::pwa_amp(tensor, momenta[2 * i], 2, momenta[2 * i + 1], 2, 3, 3, 1, scratch);
    for (int k = 0; k < 12; ++k) EXPECT_EQ(r.tensor[k], tensor[k]) << i << " " << k;
  }
  // The cases are not trivial.
  EXPECT_NEAR(results[0].cg, 1 / std::sqrt(2.0), 1e-15);
  EXPECT_NE(results[4].tensor[5], Cplx(0.0, 0.0));
}

}  // namespace
