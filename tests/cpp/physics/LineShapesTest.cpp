#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "physics/LineShapes.h"
#include "support/Kinematics.h"

using ornex::Bf;
using ornex::breakup_momentum;
using ornex::BWR;
using ornex::ComplexVar;
using ornex::computeNodeFactor;
using ornex::ResModelType;
using ornex::Var;

namespace {

using C = std::complex<double>;

C nodeFactor(int L, double m, double q, double q0, const double* params, int nParams, ResModelType model,
             const double* channels, int nChannels, double d) {
  auto r = computeNodeFactor<double>(L, m, q, q0, params, nParams, model, channels, nChannels, d);
  return C(r.real(), r.imag());
}

// F_L(z) = |theta_L(iz)|^2 with the reverse Bessel polynomial theta_L(x) = sum_k (L+k)! / ((L-k)! k! 2^k) x^(L-k),
// built here from its closed-form coefficients, independently of the tabulated polynomials of the engine.
double reverseBesselF(int L, double z) {
  std::complex<long double> x(0.0L, z), sum(0.0L, 0.0L);
  for (int k = 0; k <= L; ++k) {
    long double c = std::tgamma(static_cast<long double>(L + k + 1)) /
                    (std::tgamma(static_cast<long double>(L - k + 1)) * std::tgamma(static_cast<long double>(k + 1)) *
                     std::pow(2.0L, k));
    sum += c * std::pow(x, L - k);
  }
  return static_cast<double>(std::norm(sum));
}

TEST(BarrierFactor, MatchesReverseBesselConstruction) {
  const double d = 3.0;
  for (int L = 1; L <= 6; ++L) {
    for (double q0 : {0.05, 0.2, 0.8}) {
      for (double q : {0.0, 0.01, 0.1, 0.35, 1.2, 4.0}) {
        const double expected = std::sqrt(reverseBesselF(L, q0 * d) / reverseBesselF(L, q * d));
        EXPECT_NEAR(Bf(L, q, q0, d), expected, 1e-13 * expected) << "L=" << L << " q=" << q << " q0=" << q0;
      }
    }
  }
  // F_L(0) = ((2L-1)!!)^2; for L = 6 that is 10395^2.
  EXPECT_DOUBLE_EQ(reverseBesselF(6, 0.0), 108056025.0);
  EXPECT_NEAR(Bf(6, 0.0, 1.0, 1.0), std::sqrt(reverseBesselF(6, 1.0) / 108056025.0), 1e-15);
}

TEST(BarrierFactor, OneAtNominalMomentumAndOutsideTheTable) {
  for (int L = 1; L <= 6; ++L) EXPECT_NEAR(Bf(L, 0.37, 0.37, 3.0), 1.0, 1e-15) << L;
  // L = 1 at q -> 0: sqrt(1 + z0^2).
  EXPECT_NEAR(Bf(1, 0.0, 0.4, 3.0), std::sqrt(1.0 + 1.2 * 1.2), 1e-15);

  using V = Var<double, 2>;
  V q(0.2), q0(0.5);
  q.grad[0] = 1.0;
  q0.grad[1] = 1.0;
  for (int L : {0, 7, -1, 100}) {
    EXPECT_EQ(Bf(L, 0.2, 0.5, 3.0), 1.0);
    const V b = Bf(L, q, q0, 3.0);
    EXPECT_EQ(b.value, 1.0);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(b.grad[i], 0.0);
      for (int j = 0; j < 2; ++j) EXPECT_EQ(b.hess[i][j], 0.0);
    }
  }
}

// The top vertex's factor at an event's momentum (a plain number) and a nominal momentum in derivative numbers: the
// value of the general form to the bit (the columns are built from it), its derivatives to rounding.
TEST(BarrierFactor, EventFormEqualsTheGeneralForm) {
  using V = Var<double, 2>;
  V q0(0.47);
  q0.grad[0] = 1.3;
  q0.grad[1] = -0.4;
  q0.hess[0][1] = q0.hess[1][0] = 0.2;
  for (int L = -1; L <= 7; ++L)
    for (double q : {0.0, 0.12, 0.47, 1.9}) {
      const V general = Bf(L, V(q), q0, 3.0);
      const V event = Bf(L, q, q0, 3.0);
      EXPECT_EQ(event.value, general.value) << "L=" << L << " q=" << q;
      for (int i = 0; i < 2; ++i) {
        EXPECT_NEAR(event.grad[i], general.grad[i], 1e-15 * (1 + std::abs(general.grad[i]))) << L;
        for (int j = 0; j < 2; ++j)
          EXPECT_NEAR(event.hess[i][j], general.hess[i][j], 1e-14 * (1 + std::abs(general.hess[i][j]))) << L;
      }
    }
}

TEST(BreitWigner, PoleAndWidth) {
  const double m0 = 0.775, g0 = 0.149, d = 3.0;
  // At the pole with q = q0: 1 / (-i m0 g0) = i / (m0 g0), whatever L.
  for (int L = 0; L <= 6; ++L) {
    auto r = BWR(m0, m0, g0, L, 0.36, 0.36, d);
    EXPECT_EQ(r.real(), 0.0);
    EXPECT_NEAR(r.imag(), 1.0 / (m0 * g0), 1e-12);
  }
  // L = 0: Gamma = g0 (q/q0) (m0/m), no barrier.
  const double m = 0.7, q = 0.3, q0 = 0.36;
  const double gamma = g0 * (q / q0) * (m0 / m);
  const C expected = 1.0 / C(m0 * m0 - m * m, -m0 * gamma);
  auto r = BWR(m, m0, g0, 0, q, q0, d);
  EXPECT_NEAR(r.real(), expected.real(), 1e-12 * std::abs(expected));
  EXPECT_NEAR(r.imag(), expected.imag(), 1e-12 * std::abs(expected));
  // L = 2: Gamma = g0 (q/q0)^5 (m0/m) Bf^2.
  const double b2 = std::pow(Bf(2, q, q0, d), 2);
  const C expected2 = 1.0 / C(m0 * m0 - m * m, -m0 * g0 * std::pow(q / q0, 5) * (m0 / m) * b2);
  auto r2 = BWR(m, m0, g0, 2, q, q0, d);
  EXPECT_NEAR(r2.real(), expected2.real(), 1e-12 * std::abs(expected2));
  EXPECT_NEAR(r2.imag(), expected2.imag(), 1e-12 * std::abs(expected2));
}

TEST(NodeFactor, Models) {
  const double m = 0.9, q = 0.41, q0 = 0.37, d = 3.0;
  const double bwr[2] = {0.775, 0.149};
  const C expectedBwr = Bf(1, q, q0, d) * 1.0 /
                        C(0.775 * 0.775 - m * m, -0.775 * 0.149 * std::pow(q / q0, 3) * (0.775 / m) *
                                                     std::pow(Bf(1, q, q0, d), 2));
  const C gotBwr = nodeFactor(1, m, q, q0, bwr, 2, ResModelType::BWR, nullptr, 0, d);
  EXPECT_NEAR(std::abs(gotBwr - expectedBwr), 0.0, 1e-12 * std::abs(expectedBwr));

  // BW: fixed width, no barrier, independent of L, q, q0 and d.
  const C bw = nodeFactor(0, m, q, q0, bwr, 2, ResModelType::BW, nullptr, 0, d);
  const C expectedBw = 1.0 / C(0.775 * 0.775 - m * m, -0.775 * 0.149);
  EXPECT_NEAR(std::abs(bw - expectedBw), 0.0, 1e-12 * std::abs(expectedBw));
  EXPECT_EQ(nodeFactor(3, m, 0.1, 0.9, bwr, 2, ResModelType::BW, nullptr, 0, 5.0), bw);

  // ONE: the barrier factor alone, real.
  const C one = nodeFactor(2, m, q, q0, bwr, 1, ResModelType::ONE, nullptr, 0, d);
  EXPECT_EQ(one.imag(), 0.0);
  EXPECT_EQ(one.real(), Bf(2, q, q0, d));

  // A model value outside the enumeration gives exactly 1.
  for (int bad : {-1, 4, 17}) {
    EXPECT_EQ(nodeFactor(1, m, q, q0, bwr, 2, static_cast<ResModelType>(bad), nullptr, 0, d), C(1.0, 0.0));
  }
}

// Flatte against an independent complex evaluation: rho_c = sqrt(1 - (ma+mb)^2/m^2) sqrt(1 - (ma-mb)^2/m^2) with
// the principal complex root, so a closed channel (first root imaginary) adds g |rho| to the real part.
C flatteReference(int L, double m, double q, double q0, const double* params, const double* channels, int n,
                  double d) {
  C sum(0.0, 0.0);
  for (int c = 0; c < n; ++c) {
    const double ma = channels[2 * c], mb = channels[2 * c + 1];
    const C s1 = std::sqrt(C(1.0 - (ma + mb) * (ma + mb) / (m * m), 0.0));
    const double x2 = 1.0 - (ma - mb) * (ma - mb) / (m * m);
    const double s2 = x2 > 0.0 ? std::sqrt(x2) : 0.0;
    sum += params[1 + c] * s1 * s2;
  }
  return Bf(L, q, q0, d) / (C(params[0] * params[0] - m * m, 0.0) - C(0.0, 1.0) * sum);
}

TEST(NodeFactor, FlatteChannels) {
  const double q = 0.3, q0 = 0.33, d = 3.0;
  const double params[5] = {0.98, 0.165, 0.69, 0.2, 0.05};
  const double channels[8] = {0.1396, 0.1396, 0.4937, 0.4937, 0.4976, 0.4976, 0.5, 0.3};

  // No channels: Bf / (m0^2 - m^2), real.
  const C none = nodeFactor(1, 0.9, q, q0, params, 5, ResModelType::Flatte, nullptr, 0, d);
  EXPECT_EQ(none.imag(), 0.0);
  EXPECT_NEAR(none.real(), Bf(1, q, q0, d) / (0.98 * 0.98 - 0.81), 1e-13);

  // m = 0.95: pi pi open, K+K- and K0K0 closed; m = 1.1: all open.
  for (double m : {0.95, 1.1, 0.3}) {
    for (int n = 1; n <= 4; ++n) {
      const C got = nodeFactor(1, m, q, q0, params, 5, ResModelType::Flatte, channels, n, d);
      const C expected = flatteReference(1, m, q, q0, params, channels, n, d);
      EXPECT_NEAR(std::abs(got - expected), 0.0, 1e-13 * std::abs(expected)) << "m=" << m << " n=" << n;
    }
  }

  // One closed channel: the denominator is real, m0^2 - m^2 + g |s1| s2.
  const double m = 0.95, g = params[2];
  const double kk[2] = {0.4937, 0.4937};
  const double singleParams[2] = {0.98, g};
  const double s1 = std::sqrt((2 * 0.4937) * (2 * 0.4937) / (m * m) - 1.0);
  const C closed = nodeFactor(0, m, q, q0, singleParams, 2, ResModelType::Flatte, kk, 1, d);
  EXPECT_EQ(closed.imag(), 0.0);
  EXPECT_NEAR(closed.real(), 1.0 / (0.98 * 0.98 - m * m + g * s1 * 1.0), 1e-12);

  // Channels without a coupling among the parameters are not read.
  EXPECT_EQ(nodeFactor(1, 1.1, q, q0, params, 2, ResModelType::Flatte, channels, 3, d),
            nodeFactor(1, 1.1, q, q0, params, 2, ResModelType::Flatte, channels, 1, d));
}

TEST(BreakupMomentum, ClosedFormsAndThreshold) {
  EXPECT_DOUBLE_EQ(breakup_momentum(1.0, 0.0, 0.0), 0.5);
  // Equal masses: sqrt(M^2/4 - m^2).
  EXPECT_NEAR(breakup_momentum(0.775, 0.1396, 0.1396), std::sqrt(0.775 * 0.775 / 4 - 0.1396 * 0.1396), 1e-15);
  // D0 -> K- pi+: 861 MeV (PDG listing).
  EXPECT_NEAR(breakup_momentum(1.86484, 0.493677, 0.13957), 0.861, 5e-4);
  EXPECT_EQ(breakup_momentum(0.6, 0.3, 0.3), 0.0);
  EXPECT_TRUE(std::isnan(breakup_momentum(0.5, 0.3, 0.3)));
}

// The masses of an event's pair at its threshold come from four-vectors: sqrt(P^2) of a boosted pair lands a few
// ulps on either side of m1 + m2, and the product under breakup_momentum's root turns negative (NaN) for some.
// eventBreakupMomentum gives 0 there, with zero derivatives, and breakup_momentum's value above the threshold.
TEST(BreakupMomentum, EventPairsAtTheirThresholdGiveZero) {
  auto massOf = [](const ornex::LorentzVector& p) {
    const double sq = p.E * p.E - p.px * p.px - p.py * p.py - p.pz * p.pz;
    return sq > 0.0 ? std::sqrt(sq) : 0.0;
  };
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> u(-0.6, 0.6);
  int negative = 0;
  for (const auto& [m1, m2] : std::vector<std::pair<double, double>>{{0.494, 0.14}, {0.938, 0.548}, {0.14, 0.14}}) {
    for (int e = 0; e < 200; ++e) {
      const ornex::testing::LorentzMatrix boost = ornex::testing::boost(u(rng), u(rng), u(rng));
      const ornex::LorentzVector p1 = boost(ornex::LorentzVector(m1, 0, 0, 0));
      const ornex::LorentzVector p2 = boost(ornex::LorentzVector(m2, 0, 0, 0));
      const double M = massOf(p1 + p2), a = massOf(p1), b = massOf(p2);
      const double q = ornex::eventBreakupMomentum(M, a, b);
      if (std::isnan(breakup_momentum(M, a, b))) {
        ++negative;
        EXPECT_EQ(q, 0.0);
      } else {
        EXPECT_EQ(q, breakup_momentum(M, a, b));
      }
      EXPECT_LT(q, 1e-7);
    }
  }
  EXPECT_GT(negative, 0) << "the test needs pairs whose product under the root rounds below zero";
  EXPECT_EQ(ornex::eventBreakupMomentum(1.86484, 0.493677, 0.13957), breakup_momentum(1.86484, 0.493677, 0.13957));
  EXPECT_EQ(ornex::eventBreakupMomentum(0.5, 0.3, 0.3), 0.0);

  using V = Var<double, 2>;
  V M(0.634), m1(0.494);
  M.grad[0] = 1.0;
  m1.grad[1] = 1.0;
  const V q = ornex::eventBreakupMomentum<V>(M, m1, V(0.14));
  EXPECT_EQ(q.value, 0.0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(q.grad[i], 0.0);
    for (int j = 0; j < 2; ++j) EXPECT_EQ(q.hess[i][j], 0.0);
  }
  const V above = ornex::eventBreakupMomentum<V>(V(0.9) + M, m1, V(0.14));
  const V plain = breakup_momentum<V>(V(0.9) + M, m1, V(0.14));
  EXPECT_EQ(above.value, plain.value);
  EXPECT_EQ(above.grad[0], plain.grad[0]);
  EXPECT_EQ(above.hess[0][1], plain.hess[0][1]);
}

// Derivative numbers, checked for every variable count the kernels use, against central finite differences of
// the same function evaluated in plain doubles. Each scenario maps four inputs onto a line shape; the first N of
// them are the variables, the rest constants.
struct Scenario {
  const char* label;
  std::array<double, 4> x;
};

template <typename T>
typename ornex::ResResult<T>::type evaluate(int which, const std::array<T, 4>& x) {
  const double d = 3.0;
  switch (which) {
    case 0: {  // BWR in (m0, g0, q0, m), L = 2; q = q0 + 0.05 moves with q0.
      const T params[2] = {x[0], x[1]};
      const T q = x[2] + 0.05;
      return computeNodeFactor<T>(2, x[3], q, x[2], params, 2, ResModelType::BWR, nullptr, 0, d);
    }
    case 1: {  // BW in (m0, g0, m, -)
      const T params[2] = {x[0], x[1]};
      return computeNodeFactor<T>(1, x[2], x[3], x[3], params, 2, ResModelType::BW, nullptr, 0, d);
    }
    case 2: {  // Flatte in (m0, g1, g2, g3): one open and two closed channels at m = 0.95
      const T params[4] = {x[0], x[1], x[2], x[3]};
      const double channels[6] = {0.1396, 0.1396, 0.4937, 0.4937, 0.4976, 0.4976};
      return computeNodeFactor<T>(1, T(0.95), T(0.3), T(0.33), params, 4, ResModelType::Flatte, channels, 3, d);
    }
    case 3: {  // Flatte in (m0, g1, m, q0), all channels open, L = 3
      const T params[3] = {x[0], x[1], T(0.4)};
      const double channels[4] = {0.1396, 0.1396, 0.4937, 0.4937};
      return computeNodeFactor<T>(3, x[2], T(0.45), x[3], params, 3, ResModelType::Flatte, channels, 2, d);
    }
    case 4: {  // ONE in (q, q0, -, -), L = 6
      const T params[1] = {x[2]};
      return computeNodeFactor<T>(6, T(1.0), x[0], x[1], params, 1, ResModelType::ONE, nullptr, 0, d);
    }
    case 5: {  // BWR with the nominal momentum from nominal masses: (m0, g0, m1, m), L = 1
      const T params[2] = {x[0], x[1]};
      const T q0 = breakup_momentum<T>(x[0], x[2], T(0.1396));
      const T q = breakup_momentum<T>(x[3], x[2], T(0.1396));
      return computeNodeFactor<T>(1, x[3], q, q0, params, 2, ResModelType::BWR, nullptr, 0, d);
    }
    default: {  // every elementary operation: a/b, pow (real, int), sqrt, c + a, c a, a - b
      const T a = x[0] * x[1] + 2.0;
      const T b = 0.5 * x[2] - x[3];
      const T re = pow(a, 1.7) / b + sqrt(a * x[3]);
      const T im = pow(b, 3) * (1.5 + x[0]) / (a * a);
      return ornex::ResResult<T>::make(re, im);
    }
  }
}

constexpr int kScenarios = 7;
const std::array<double, 4> kPoints[kScenarios] = {
    {0.775, 0.149, 0.36, 0.82}, {1.2, 0.3, 1.05, 0.4}, {0.98, 0.165, 0.69, 0.3}, {0.98, 0.2, 1.1, 0.5},
    {0.4, 0.33, 1.0, 0.0},      {1.525, 0.073, 0.4937, 1.6}, {0.7, 1.3, 2.1, 0.4}};

std::array<double, 2> parts(int which, const std::array<double, 4>& x) {
  auto r = evaluate<double>(which, x);
  return {r.real(), r.imag()};
}

// The four inputs as derivative numbers, the first N of them seeded as variables.
template <int N>
std::array<Var<double, N>, 4> seeded(const std::array<double, 4>& x) {
  std::array<Var<double, N>, 4> v;
  for (int k = 0; k < 4; ++k) {
    v[k] = Var<double, N>(x[k]);
    if (k < N) v[k].grad[k] = 1.0;
  }
  return v;
}

template <typename N>
class DerivativeNumbers : public ::testing::Test {};
using VariableCounts = ::testing::Types<std::integral_constant<int, 1>, std::integral_constant<int, 2>,
                                        std::integral_constant<int, 3>, std::integral_constant<int, 4>>;
TYPED_TEST_SUITE(DerivativeNumbers, VariableCounts);

TYPED_TEST(DerivativeNumbers, MatchCentralFiniteDifferences) {
  constexpr int N = TypeParam::value;
  using V = Var<double, N>;
  for (int which = 0; which < kScenarios; ++which) {
    const std::array<double, 4>& x = kPoints[which];
    const ComplexVar<double, N> r = evaluate<V>(which, seeded<N>(x));
    const V* part[2] = {&r.re, &r.im};
    const auto f0 = parts(which, x);
    for (int p = 0; p < 2; ++p) {
      EXPECT_NEAR(part[p]->value, f0[p], 1e-14 * std::abs(f0[p])) << "scenario " << which;
      for (int i = 0; i < N; ++i) {
        const double h1 = 1e-6 * std::max(std::abs(x[i]), 0.1);
        auto x1p = x, x1m = x;
        x1p[i] += h1;
        x1m[i] -= h1;
        const double fd = (parts(which, x1p)[p] - parts(which, x1m)[p]) / (2 * h1);
        const double scale = std::max(std::abs(fd), std::abs(f0[p]) + 1e-3);
        EXPECT_NEAR(part[p]->grad[i], fd, 1e-6 * scale) << "scenario " << which << " part " << p << " d/dx" << i;
        // Second derivatives: central differences, in x_i, of the gradient (itself checked above).
        const auto gp = evaluate<V>(which, seeded<N>(x1p));
        const auto gm = evaluate<V>(which, seeded<N>(x1m));
        const V* partP[2] = {&gp.re, &gp.im};
        const V* partM[2] = {&gm.re, &gm.im};
        for (int j = 0; j < N; ++j) {
          const double fd2 = (partP[p]->grad[j] - partM[p]->grad[j]) / (2 * h1);
          const double scale2 = std::max(std::abs(fd2), std::abs(f0[p]) + 1e-3);
          EXPECT_NEAR(part[p]->hess[i][j], fd2, 1e-6 * scale2)
              << "scenario " << which << " part " << p << " d2/dx" << i << "dx" << j;
          // Both triangles are computed; the quotient rule is symmetric up to rounding only.
          EXPECT_NEAR(part[p]->hess[i][j], part[p]->hess[j][i], 1e-13 * (1 + std::abs(part[p]->hess[i][j])))
              << "scenario " << which << " part " << p;
        }
      }
    }
  }
}

TEST(DerivativeNumbers, QuotientRuleEqualsProductWithReciprocal) {
  using V = Var<double, 3>;
  std::mt19937 rng(20261215);
  std::uniform_real_distribution<double> u(0.5, 2.0);
  for (int trial = 0; trial < 20; ++trial) {
    V x[3];
    for (int k = 0; k < 3; ++k) {
      x[k] = V(u(rng));
      x[k].grad[k] = 1.0;
    }
    const V a = x[0] * x[1] + x[2];
    const V b = x[1] * x[2] * x[2] + 0.3;
    const V q = a / b;
    const V p = a * (V(1.0) / b);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(q.grad[i], p.grad[i], 1e-12 * (1 + std::abs(p.grad[i])));
      for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(q.hess[i][j], p.hess[i][j], 1e-12 * (1 + std::abs(p.hess[i][j])));
        EXPECT_NEAR(q.hess[i][j], q.hess[j][i], 1e-13 * (1 + std::abs(q.hess[i][j])));
      }
    }
  }
}

// An event exactly at a channel's threshold: the root of a constant stays a constant, so the derivatives in the
// couplings stay finite.
TEST(DerivativeNumbers, ConstantAtThresholdStaysFinite) {
  using V = Var<double, 2>;
  V params[2] = {V(0.98), V(0.5)};
  params[0].grad[0] = 1.0;
  params[1].grad[1] = 1.0;
  const double channels[2] = {0.45, 0.45};
  const auto r = computeNodeFactor<V>(1, V(0.9), V(0.3), V(0.33), params, 2, ResModelType::Flatte, channels, 1, 3.0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(std::isfinite(r.re.grad[i]));
    EXPECT_TRUE(std::isfinite(r.im.grad[i]));
    for (int j = 0; j < 2; ++j) EXPECT_TRUE(std::isfinite(r.re.hess[i][j]));
  }
}

// The line shapes in a kernel of the host build, in double and in derivative numbers, against the direct call.
struct LineShapeCase {
  int L;
  int model;
  double m, q, q0;
};
struct LineShapeResult {
  thrust::complex<double> value;
  ComplexVar<double, 2> derivatives;
};

__global__ void lineShapeKernel(const LineShapeCase* cases, const double* params, const double* channels,
                                LineShapeResult* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const LineShapeCase c = cases[i];
  const ResModelType model = static_cast<ResModelType>(c.model);
  out[i].value = computeNodeFactor<double>(c.L, c.m, c.q, c.q0, params, 4, model, channels, 3, 3.0);
  using V = Var<double, 2>;
  V p[4] = {V(params[0]), V(params[1]), V(params[2]), V(params[3])};
  p[0].grad[0] = 1.0;
  p[1].grad[1] = 1.0;
  out[i].derivatives = computeNodeFactor<V>(c.L, V(c.m), V(c.q), V(c.q0), p, 4, model, channels, 3, 3.0);
}

TEST(LineShapeKernel, DeviceEvaluationMatchesHostCall) {
  const std::vector<LineShapeCase> cases = {{0, 0, 0.9, 0.3, 0.33}, {2, 0, 0.7, 0.2, 0.33}, {1, 1, 1.1, 0.4, 0.33},
                                            {3, 2, 1.0, 0.5, 0.33}, {1, 3, 0.95, 0.3, 0.33}, {6, 3, 1.2, 0.6, 0.33},
                                            {1, 9, 1.0, 0.4, 0.33}};
  const double params[4] = {0.98, 0.165, 0.69, 0.2};
  const double channels[6] = {0.1396, 0.1396, 0.4937, 0.4937, 0.4976, 0.4976};
  const int n = static_cast<int>(cases.size());
  LineShapeCase* dCases;
  double *dParams, *dChannels;
  LineShapeResult* dOut;
  ASSERT_EQ(cudaMalloc(&dCases, n * sizeof(LineShapeCase)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dParams, sizeof(params)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dChannels, sizeof(channels)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dOut, n * sizeof(LineShapeResult)), cudaSuccess);
  cudaMemcpy(dCases, cases.data(), n * sizeof(LineShapeCase), cudaMemcpyHostToDevice);
  cudaMemcpy(dParams, params, sizeof(params), cudaMemcpyHostToDevice);
  cudaMemcpy(dChannels, channels, sizeof(channels), cudaMemcpyHostToDevice);
  ASSERT_EQ(ORNEX_LAUNCH(lineShapeKernel, dim3(2), dim3(4), 0, dCases, dParams, dChannels, dOut, n), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<LineShapeResult> out(n);
  cudaMemcpy(out.data(), dOut, n * sizeof(LineShapeResult), cudaMemcpyDeviceToHost);
  cudaFree(dCases);
  cudaFree(dParams);
  cudaFree(dChannels);
  cudaFree(dOut);

  using V = Var<double, 2>;
  for (int i = 0; i < n; ++i) {
    const LineShapeCase& c = cases[i];
    const ResModelType model = static_cast<ResModelType>(c.model);
    EXPECT_EQ(out[i].value, computeNodeFactor<double>(c.L, c.m, c.q, c.q0, params, 4, model, channels, 3, 3.0)) << i;
    V p[4] = {V(params[0]), V(params[1]), V(params[2]), V(params[3])};
    p[0].grad[0] = 1.0;
    p[1].grad[1] = 1.0;
    const auto h = computeNodeFactor<V>(c.L, V(c.m), V(c.q), V(c.q0), p, 4, model, channels, 3, 3.0);
    const auto& d = out[i].derivatives;
    EXPECT_EQ(d.re.value, h.re.value) << i;
    EXPECT_EQ(d.im.value, h.im.value) << i;
    for (int a = 0; a < 2; ++a) {
      EXPECT_EQ(d.re.grad[a], h.re.grad[a]) << i;
      EXPECT_EQ(d.im.grad[a], h.im.grad[a]) << i;
      for (int b = 0; b < 2; ++b) {
        EXPECT_EQ(d.re.hess[a][b], h.re.hess[a][b]) << i;
        EXPECT_EQ(d.im.hess[a][b], h.im.hess[a][b]) << i;
      }
    }
    // Derivative numbers form quotients as a times 1/b, so their value agrees with the double one to rounding.
    EXPECT_NEAR(d.re.value, out[i].value.real(), 1e-14 * thrust::abs(out[i].value)) << i;
  }
}

}  // namespace
