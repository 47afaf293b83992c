// Spin-orbit amplitudes against physics computed here: textbook helicity formulas with the test's own boosts,
// Lorentz invariance of spin-summed intensities, and exchange symmetry of identical particles.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <random>
#include <set>

#include "amplitudes/SpinOrbitAmplitudes.h"
#include "support/Kinematics.h"
#include "support/TopologyRunner.h"

namespace ornex {
namespace {

using testing::LorentzMatrix;
using testing::makeParticle;
using testing::TestModel;
using cplx = std::complex<double>;

/// Events of a model: one four-vector per final-state particle (by name).
using EventGen = std::function<MomentaMap(std::mt19937_64&, int)>;

std::vector<cplx> runModel(const TestModel& model, const MomentaMap& events,
                           const std::vector<std::map<std::string, int>>& mappings = {}, bool bosonic = true) {
  auto cas = model.topology(mappings, bosonic);
  cas->computeSLAmps({events});
  return testing::slAmplitudes(*cas, 0, true);
}

MomentaMap transformed(const MomentaMap& events, const std::vector<LorentzMatrix>& perEvent) {
  MomentaMap out = events;
  for (auto& [name, vecs] : out)
    for (std::size_t e = 0; e < vecs.size(); ++e) vecs[e] = perEvent[e](vecs[e]);
  return out;
}

TEST(SpinOrbitAmplitudes, SingleScalarVertexIsTenTimesY00) {
  TestModel model;
  model.particles = {makeParticle("X", 1, 1, 3.0), makeParticle("a", 1, 1, 0.5), makeParticle("b", 1, 1, 0.7)};
  model.vertices = {{"X", "a", "b"}};
  std::mt19937_64 rng(1);
  MomentaMap events;
  for (int e = 0; e < 20; ++e) {
    const auto [a, b] = testing::randomTwoBody(testing::randomLorentz(rng, 0.8)(LorentzVector(3.0, 0, 0, 0)), 0.5,
                                               0.7, rng);
    events["a"].push_back(a);
    events["b"].push_back(b);
  }
  const auto amps = runModel(model, events);
  ASSERT_EQ(amps.size(), 20u);
  for (const auto& z : amps) {
    EXPECT_NEAR(z.real(), 10 * 0.28209479177387814, 1e-14);
    EXPECT_EQ(z.imag(), 0.0);
  }
}

// 0- -> V(1-) P, V -> P P: the only amplitude is C q q' cos(theta_h), with theta_h the angle of the V daughter in
// the V rest frame (reached from the mother's rest frame) against the V direction in the mother's rest frame.
TEST(SpinOrbitAmplitudes, VectorCascadeFollowsTheHelicityAngle) {
  TestModel model;
  model.particles = {makeParticle("D", 1, -1, 1.87), makeParticle("K", 1, -1, 0.494), makeParticle("pi", 1, -1, 0.14),
                     makeParticle("pi0", 1, -1, 0.135)};
  model.intermediates = {{"V", {3, -1}}};
  model.vertices = {{"D", "V", "pi0"}, {"V", "K", "pi"}};
  std::mt19937_64 rng(7);
  MomentaMap events;
  std::vector<double> expected;
  for (int e = 0; e < 200; ++e) {
    const double mV = testing::randomMass(0.494 + 0.14, 1.87 - 0.135, rng);
    const LorentzMatrix lab = testing::randomLorentz(rng, 0.9);
    auto [V, pi0] = testing::randomTwoBody(LorentzVector(1.87, 0, 0, 0), mV, 0.135, rng);
    auto [K, pi] = testing::randomTwoBody(V, 0.494, 0.14, rng);
    events["K"].push_back(lab(K));
    events["pi"].push_back(lab(pi));
    events["pi0"].push_back(lab(pi0));
    // Helicity angle by the test's own boosts, from the boosted event.
    const LorentzMatrix toD = testing::boostToRest(lab(K) + lab(pi) + lab(pi0));
    const LorentzVector Vd = toD(lab(K) + lab(pi));
    const LorentzVector Kv = testing::boostToRest(Vd)(toD(lab(K)));
    const double cosH = testing::dot3(Kv, Vd) / (testing::norm3(Kv) * testing::norm3(Vd));
    const double q = testing::norm3(Vd), qv = testing::norm3(Kv);
    expected.push_back(q * qv * cosH);
  }
  const auto amps = runModel(model, events);
  ASSERT_EQ(amps.size(), 200u);
  cplx ratio(0, 0);
  for (std::size_t e = 0; e < amps.size(); ++e)
    if (std::abs(expected[e]) > 1e-3) ratio = amps[e] / expected[e];
  ASSERT_GT(std::abs(ratio), 0.1);
  for (std::size_t e = 0; e < amps.size(); ++e) EXPECT_LT(std::abs(amps[e] - ratio * expected[e]), 1e-10) << e;
}

struct InvarianceCase {
  const char* name;
  TestModel model;
  EventGen generate;
};

std::vector<InvarianceCase> invarianceCases() {
  std::vector<InvarianceCase> cases;
  {
    // J/psi -> K* K, K* -> K pi
    TestModel m;
    m.particles = {makeParticle("Jpsi", 3, -1, 3.097), makeParticle("K1", 1, -1, 0.494),
                   makeParticle("K2", 1, -1, 0.494), makeParticle("pi", 1, -1, 0.14)};
    m.intermediates = {{"Kst", {3, -1}}};
    m.vertices = {{"Jpsi", "Kst", "K1"}, {"Kst", "K2", "pi"}};
    cases.push_back({"VectorCascade", m, [](std::mt19937_64& rng, int n) {
                       MomentaMap ev;
                       for (int e = 0; e < n; ++e) {
                         const double mk = testing::randomMass(0.634, 3.097 - 0.494, rng);
                         auto [kst, k1] = testing::randomTwoBody(LorentzVector(3.097, 0, 0, 0), mk, 0.494, rng);
                         auto [k2, pi] = testing::randomTwoBody(kst, 0.494, 0.14, rng);
                         ev["K1"].push_back(k1);
                         ev["K2"].push_back(k2);
                         ev["pi"].push_back(pi);
                       }
                       return ev;
                     }});
  }
  {
    // psi(2S) -> a1 pi, a1 -> rho pi, rho -> pi pi: three levels of spin-1 resonances
    TestModel m;
    m.particles = {makeParticle("psi", 3, -1, 3.686), makeParticle("p1", 1, -1, 0.14), makeParticle("p2", 1, -1, 0.14),
                   makeParticle("p3", 1, -1, 0.14), makeParticle("p4", 1, -1, 0.14)};
    m.intermediates = {{"a1", {3, 1}}, {"rho", {3, -1}}};
    m.vertices = {{"psi", "a1", "p1"}, {"a1", "rho", "p2"}, {"rho", "p3", "p4"}};
    cases.push_back({"ThreeLevelSpin1", m, [](std::mt19937_64& rng, int n) {
                       MomentaMap ev;
                       for (int e = 0; e < n; ++e) {
                         const double ma = testing::randomMass(0.42, 3.686 - 0.14, rng);
                         const double mr = testing::randomMass(0.28, ma - 0.14, rng);
                         auto [a1, p1] = testing::randomTwoBody(LorentzVector(3.686, 0, 0, 0), ma, 0.14, rng);
                         auto [rho, p2] = testing::randomTwoBody(a1, mr, 0.14, rng);
                         auto [p3, p4] = testing::randomTwoBody(rho, 0.14, 0.14, rng);
                         ev["p1"].push_back(p1);
                         ev["p2"].push_back(p2);
                         ev["p3"].push_back(p3);
                         ev["p4"].push_back(p4);
                       }
                       return ev;
                     }});
  }
  {
    // J/psi -> pbar N*(1/2+), N* -> p eta, both breaking parity (a polarized N*, S-P interference in its decay);
    // Lambda_c -> Delta++(3/2+) K, Delta -> p pi
    TestModel m;
    m.particles = {makeParticle("Jpsi", 3, -1, 3.097), makeParticle("pbar", 2, -1, 0.938),
                   makeParticle("p", 2, 1, 0.938), makeParticle("eta", 1, -1, 0.548)};
    m.intermediates = {{"Nst", {2, 1}}};
    m.vertices = {{"Jpsi", "Nst", "pbar", true}, {"Nst", "p", "eta", true}};
    cases.push_back({"SpinHalfChain", m, [](std::mt19937_64& rng, int n) {
                       MomentaMap ev;
                       for (int e = 0; e < n; ++e) {
                         const double mn = testing::randomMass(0.938 + 0.548, 3.097 - 0.938, rng);
                         auto [nst, pbar] = testing::randomTwoBody(LorentzVector(3.097, 0, 0, 0), mn, 0.938, rng);
                         auto [p, eta] = testing::randomTwoBody(nst, 0.938, 0.548, rng);
                         ev["pbar"].push_back(pbar);
                         ev["p"].push_back(p);
                         ev["eta"].push_back(eta);
                       }
                       return ev;
                     }});
    TestModel w;
    w.particles = {makeParticle("Lc", 2, 1, 2.286), makeParticle("p", 2, 1, 0.938), makeParticle("K", 1, -1, 0.494),
                   makeParticle("pi", 1, -1, 0.14)};
    w.intermediates = {{"Delta", {4, 1}}};
    w.vertices = {{"Lc", "Delta", "K", true}, {"Delta", "p", "pi"}};
    cases.push_back({"SpinThreeHalvesWeak", w, [](std::mt19937_64& rng, int n) {
                       MomentaMap ev;
                       for (int e = 0; e < n; ++e) {
                         const double md = testing::randomMass(0.938 + 0.14, 2.286 - 0.494, rng);
                         auto [d, k] = testing::randomTwoBody(LorentzVector(2.286, 0, 0, 0), md, 0.494, rng);
                         auto [p, pi] = testing::randomTwoBody(d, 0.938, 0.14, rng);
                         ev["p"].push_back(p);
                         ev["K"].push_back(k);
                         ev["pi"].push_back(pi);
                       }
                       return ev;
                     }});
  }
  {
    // J/psi -> omega pi0, omega -> gamma pi0: a photon from a moving resonance, polarization [1, -1]
    TestModel m;
    m.particles = {makeParticle("Jpsi", 3, -1, 3.097), makeParticle("gamma", 3, -1, 0.0, {2, -2}),
                   makeParticle("pa", 1, -1, 0.135), makeParticle("pb", 1, -1, 0.135)};
    m.intermediates = {{"omega", {3, -1}}};
    m.vertices = {{"Jpsi", "omega", "pa"}, {"omega", "gamma", "pb"}};
    cases.push_back({"PhotonFromResonance", m, [](std::mt19937_64& rng, int n) {
                       MomentaMap ev;
                       for (int e = 0; e < n; ++e) {
                         const double mo = testing::randomMass(0.135, 3.097 - 0.135, rng);
                         auto [om, pa] = testing::randomTwoBody(LorentzVector(3.097, 0, 0, 0), mo, 0.135, rng);
                         auto [g, pb] = testing::randomTwoBody(om, 0.0, 0.135, rng);
                         ev["gamma"].push_back(g);
                         ev["pa"].push_back(pa);
                         ev["pb"].push_back(pb);
                       }
                       return ev;
                     }});
    // J/psi -> gamma f0, f0 -> pi pi: a photon at the top vertex
    TestModel t;
    t.particles = {makeParticle("Jpsi", 3, -1, 3.097), makeParticle("gamma", 3, -1, 0.0, {2, -2}),
                   makeParticle("pa", 1, -1, 0.14), makeParticle("pb", 1, -1, 0.14)};
    t.intermediates = {{"f0", {1, 1}}};
    t.vertices = {{"Jpsi", "gamma", "f0"}, {"f0", "pa", "pb"}};
    cases.push_back({"PhotonAtTop", t, [](std::mt19937_64& rng, int n) {
                       MomentaMap ev;
                       for (int e = 0; e < n; ++e) {
                         const double mf = testing::randomMass(0.28, 3.097, rng);
                         auto [g, f0] = testing::randomTwoBody(LorentzVector(3.097, 0, 0, 0), 0.0, mf, rng);
                         auto [pa, pb] = testing::randomTwoBody(f0, 0.14, 0.14, rng);
                         ev["gamma"].push_back(g);
                         ev["pa"].push_back(pa);
                         ev["pb"].push_back(pb);
                       }
                       return ev;
                     }});
  }
  {
    // The photon as the second daughter: J/psi -> pi0 omega, omega -> pi0 gamma
    TestModel m;
    m.particles = {makeParticle("Jpsi", 3, -1, 3.097), makeParticle("gamma", 3, -1, 0.0, {2, -2}),
                   makeParticle("pa", 1, -1, 0.135), makeParticle("pb", 1, -1, 0.135)};
    m.intermediates = {{"omega", {3, -1}}};
    m.vertices = {{"Jpsi", "pa", "omega"}, {"omega", "pb", "gamma"}};
    cases.push_back({"PhotonSecondFromResonance", m, [](std::mt19937_64& rng, int n) {
                       MomentaMap ev;
                       for (int e = 0; e < n; ++e) {
                         const double mo = testing::randomMass(0.135, 3.097 - 0.135, rng);
                         auto [pa, om] = testing::randomTwoBody(LorentzVector(3.097, 0, 0, 0), 0.135, mo, rng);
                         auto [pb, g] = testing::randomTwoBody(om, 0.135, 0.0, rng);
                         ev["gamma"].push_back(g);
                         ev["pa"].push_back(pa);
                         ev["pb"].push_back(pb);
                       }
                       return ev;
                     }});
  }
  return cases;
}

void PrintTo(const InvarianceCase& c, std::ostream* os) { *os << c.name; }

class Invariance : public ::testing::TestWithParam<InvarianceCase> {};

// The spin-summed intensity of every column, and of a coherent sum of columns, is a Lorentz scalar: it does not
// change when the whole event is rotated and boosted.
TEST_P(Invariance, SpinSummedIntensityIsLorentzInvariant) {
  const InvarianceCase& c = GetParam();
  std::mt19937_64 rng(42);
  const int n = 60;
  // Events first in a random laboratory frame, then again after a further random transformation.
  MomentaMap events = c.generate(rng, n);
  std::vector<LorentzMatrix> lab(n), extra(n);
  for (int e = 0; e < n; ++e) {
    lab[e] = testing::randomLorentz(rng, 0.95);
    extra[e] = testing::randomLorentz(rng, 0.95);
  }
  events = transformed(events, lab);
  const MomentaMap moved = transformed(events, extra);
  auto cas = c.model.topology();
  const auto a = runModel(c.model, events);
  const auto b = runModel(c.model, moved);
  const std::size_t nSL = cas->getNSLCombs();
  int nPol = 0, nTotal = 0;
  c.model.polarizationMap(&nPol, &nTotal);
  ASSERT_GE(nSL, 1u);
  ASSERT_EQ(a.size(), nSL * n * nPol);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<cplx> coef(nSL);
  for (auto& z : coef) z = cplx(u(rng), u(rng));
  double worst = 0.0;
  for (int e = 0; e < n; ++e) {
    double sumA = 0, sumB = 0;
    for (std::size_t s = 0; s < nSL; ++s) {
      double ia = 0, ib = 0;
      for (int p = 0; p < nPol; ++p) {
        ia += std::norm(a[(s * n + e) * nPol + p]);
        ib += std::norm(b[(s * n + e) * nPol + p]);
      }
      EXPECT_NEAR(ib, ia, 1e-11 * (1 + ia)) << c.name << " column " << s << " event " << e;
    }
    for (int p = 0; p < nPol; ++p) {
      cplx za(0, 0), zb(0, 0);
      for (std::size_t s = 0; s < nSL; ++s) {
        za += coef[s] * a[(s * n + e) * nPol + p];
        zb += coef[s] * b[(s * n + e) * nPol + p];
      }
      sumA += std::norm(za);
      sumB += std::norm(zb);
    }
    worst = std::max(worst, std::abs(sumA - sumB) / (1 + sumA));
    EXPECT_GT(sumA, 0.0);
  }
  EXPECT_LT(worst, 1e-11) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Models, Invariance, ::testing::ValuesIn(invarianceCases()),
                         [](const ::testing::TestParamInfo<InvarianceCase>& info) { return info.param.name; });

// Two chains of one analysis interfere: J/psi -> N* pbar, N* -> p eta and J/psi -> Nbar* p, Nbar* -> pbar eta
// produce the final state in different orders. Both express every final-state spin in the same basis and in the
// configured particle order, so the spin-summed intensity of a coherent sum over the columns of both topologies is
// a Lorentz scalar as well.
TEST(SpinOrbitAmplitudes, CoherentSumOverTwoTopologiesIsLorentzInvariant) {
  TestModel np, npbar;
  np.particles = {makeParticle("Jpsi", 3, -1, 3.097), makeParticle("p", 2, 1, 0.938),
                  makeParticle("pbar", 2, -1, 0.938), makeParticle("eta", 1, -1, 0.548)};
  npbar.particles = np.particles;
  np.intermediates = {{"N", {2, -1}}};
  npbar.intermediates = {{"Nb", {2, 1}}};
  np.vertices = {{"Jpsi", "N", "pbar", true}, {"N", "p", "eta", true}};
  npbar.vertices = {{"Jpsi", "Nb", "p", true}, {"Nb", "pbar", "eta", true}};
  std::mt19937_64 rng(31);
  const int n = 40, nPol = 12;
  MomentaMap events;
  std::vector<LorentzMatrix> extra(n);
  for (int e = 0; e < n; ++e) {
    const LorentzMatrix lab = testing::randomLorentz(rng, 0.9);
    extra[e] = testing::randomLorentz(rng, 0.9);
    const double mn = testing::randomMass(1.486, 3.097 - 0.938, rng);
    auto [nst, pbar] = testing::randomTwoBody(LorentzVector(3.097, 0, 0, 0), mn, 0.938, rng);
    auto [p, eta] = testing::randomTwoBody(nst, 0.938, 0.548, rng);
    events["p"].push_back(lab(p));
    events["pbar"].push_back(lab(pbar));
    events["eta"].push_back(lab(eta));
  }
  const MomentaMap moved = transformed(events, extra);
  const auto a1 = runModel(np, events), b1 = runModel(np, moved);
  const auto a2 = runModel(npbar, events), b2 = runModel(npbar, moved);
  const std::size_t n1 = a1.size() / (n * nPol), n2 = a2.size() / (n * nPol);
  ASSERT_GE(n1, 2u);
  ASSERT_GE(n2, 2u);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<cplx> c1(n1), c2(n2);
  for (auto& z : c1) z = cplx(u(rng), u(rng));
  for (auto& z : c2) z = cplx(u(rng), u(rng));
  double worst = 0.0, interference = 0.0;
  for (int e = 0; e < n; ++e) {
    double sumA = 0, sumB = 0, incoherent = 0;
    for (int p = 0; p < nPol; ++p) {
      cplx za1(0, 0), za2(0, 0), zb(0, 0);
      for (std::size_t s = 0; s < n1; ++s) {
        za1 += c1[s] * a1[(s * n + e) * nPol + p];
        zb += c1[s] * b1[(s * n + e) * nPol + p];
      }
      for (std::size_t s = 0; s < n2; ++s) {
        za2 += c2[s] * a2[(s * n + e) * nPol + p];
        zb += c2[s] * b2[(s * n + e) * nPol + p];
      }
      sumA += std::norm(za1 + za2);
      sumB += std::norm(zb);
      incoherent += std::norm(za1) + std::norm(za2);
    }
    worst = std::max(worst, std::abs(sumA - sumB) / (1 + sumA));
    interference = std::max(interference, std::abs(sumA - incoherent) / (1 + sumA));
  }
  EXPECT_LT(worst, 1e-11);
  EXPECT_GT(interference, 1e-3) << "the two chains must interfere for the test to mean anything";
}

// Degenerate frames: the intermediate resonance collinear with its mother, or at rest in the laboratory.
TEST(SpinOrbitAmplitudes, DegenerateFramesKeepTheIntensity) {
  const InvarianceCase c = invarianceCases()[0];
  std::mt19937_64 rng(3);
  MomentaMap rest;
  std::vector<LorentzMatrix> frames;
  for (int e = 0; e < 8; ++e) {
    const double mk = testing::randomMass(0.634, 3.097 - 0.494, rng);
    auto [kst, k1] = testing::twoBody(LorentzVector(3.097, 0, 0, 0), mk, 0.494, 1.0, 0.0);
    auto [k2, pi] = testing::randomTwoBody(kst, 0.494, 0.14, rng);
    rest["K1"].push_back(k1);
    rest["K2"].push_back(k2);
    rest["pi"].push_back(pi);
    // along the K* line of flight, then the boost that stops the K*
    frames.push_back(e % 2 == 0 ? testing::boost(0, 0, 0.3 + 0.05 * e) : testing::boostToRest(kst));
  }
  const MomentaMap moved = transformed(rest, frames);
  const auto a = runModel(c.model, rest), b = runModel(c.model, moved);
  ASSERT_EQ(a.size(), b.size());
  const std::size_t nPol = 9, n = 8, nSL = a.size() / (nPol * n);
  for (std::size_t s = 0; s < nSL; ++s)
    for (std::size_t e = 0; e < n; ++e) {
      double ia = 0, ib = 0;
      for (std::size_t p = 0; p < nPol; ++p) {
        ia += std::norm(a[(s * n + e) * nPol + p]);
        ib += std::norm(b[(s * n + e) * nPol + p]);
      }
      EXPECT_TRUE(std::isfinite(ib));
      EXPECT_NEAR(ib, ia, 1e-10 * (1 + ia)) << "column " << s << " event " << e;
    }
}

/// The daughters of a pair at break-up momentum q in its mother's rest frame, daughter 1 along (cos theta, phi):
/// at q = 0 both at rest, the pair exactly at its threshold.
std::pair<LorentzVector, LorentzVector> restFramePair(double m1, double m2, double q, double cosTheta, double phi) {
  const double st = std::sqrt(1 - cosTheta * cosTheta);
  const double x = q * st * std::cos(phi), y = q * st * std::sin(phi), z = q * cosTheta;
  return {LorentzVector(std::sqrt(m1 * m1 + q * q), x, y, z), LorentzVector(std::sqrt(m2 * m2 + q * q), -x, -y, -z)};
}

/// Where a threshold event is seen from: the top mother's rest frame, a random frame, a frame moving along z, or
/// the rest frame of the mother of the pair at threshold (then its daughters are at rest in the laboratory).
enum class ThresholdFrame { TopAtRest, Random, AlongZ, PairAtRest };

/// The laboratory transformation of `frame` for an event whose threshold pair's mother has the four-momentum
/// `pairMother` in the top's rest frame. Always draws from rng, so that events do not depend on the frame.
LorentzMatrix thresholdFrame(ThresholdFrame frame, const LorentzVector& pairMother, std::mt19937_64& rng) {
  const LorentzMatrix random = testing::randomLorentz(rng, 0.9);
  switch (frame) {
    case ThresholdFrame::TopAtRest: return LorentzMatrix::identity();
    case ThresholdFrame::Random: return random;
    case ThresholdFrame::AlongZ: return testing::boost(0, 0, 0.7);
    case ThresholdFrame::PairAtRest: return testing::boostToRest(pairMother);
  }
  return random;
}

struct ThresholdCase {
  const char* name;
  TestModel model;
  int vertex;                          ///< the vertex whose daughters are at their threshold
  std::vector<Resonance> resonances;   ///< the resonance combination of the columns checked
  /// n events with the pair of `vertex` at break-up momentum q; the angles do not depend on q or the frame, and
  /// the first two events have the other vertex's decay along +z and -z.
  std::function<MomentaMap(double q, ThresholdFrame frame, int n)> generate;
  /// The L = 0 wave at the threshold by helicity configuration, where the vertex stands alone (its daughters at
  /// rest in its rest frame need no transformation: 10 CG CG Y00 / sqrt(2 j0 + 1)); empty otherwise.
  std::vector<cplx> closedForm;
  /// A massless daughter at the threshold: its helicity states are defined along its direction of flight, which
  /// has no limit at q = 0, so only the spin-summed intensities approach the threshold values.
  bool massless = false;
};

/// Events of a lone vertex mother -> a b at break-up momentum q, the mother at rest in the top frame.
std::function<MomentaMap(double, ThresholdFrame, int)> loneVertexEvents(unsigned seed, std::string a, double ma,
                                                                      std::string b, double mb) {
  return [=](double q, ThresholdFrame frame, int n) {
    const double pi = 3.14159265358979323846;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    MomentaMap ev;
    for (int e = 0; e < n; ++e) {
      auto [pa, pb] = restFramePair(ma, mb, q, 2 * u(rng) - 1, 2 * pi * u(rng));
      const LorentzMatrix lab = thresholdFrame(frame, LorentzVector(ma + mb, 0, 0, 0), rng);
      ev[a].push_back(lab(pa));
      ev[b].push_back(lab(pb));
    }
    return ev;
  };
}

std::vector<ThresholdCase> thresholdCases() {
  const double pi = 3.14159265358979323846;
  const double y00 = 0.28209479177387814, r2 = std::sqrt(0.5);
  std::vector<ThresholdCase> cases;
  {
    // J/psi -> p pbar with the pair at its threshold: (2S+1, L) = (3, 0) and (3, 2).
    TestModel m;
    m.particles = {makeParticle("Jpsi", 3, -1, 3.097), makeParticle("p", 2, 1, 0.938),
                   makeParticle("pbar", 2, -1, 0.938)};
    m.vertices = {{"Jpsi", "p", "pbar"}};
    // <1/2 m1, 1/2 m2 | 1 m0> at configuration (l0 2 + l1) 2 + l2, m = j - l.
    std::vector<cplx> closed(12, 0.0);
    closed[0] = closed[11] = 10 * y00 / std::sqrt(3.0);
    closed[5] = closed[6] = 10 * y00 / std::sqrt(3.0) * r2;
    cases.push_back({"TopVertex", m, 0, {},
                     loneVertexEvents(3, "p", 0.938, "pbar", 0.938), closed});
  }
  {
    // J/psi -> N*(1/2+) pbar, N* -> p eta with the N* at the p eta threshold, both vertices breaking parity, so the
    // inner vertex has an S and a P wave.
    TestModel m;
    m.particles = {makeParticle("Jpsi", 3, -1, 3.097), makeParticle("pbar", 2, -1, 0.938),
                   makeParticle("p", 2, 1, 0.938), makeParticle("eta", 1, -1, 0.548)};
    m.intermediates = {{"Nst", {2, 1}}};
    m.vertices = {{"Jpsi", "Nst", "pbar", true}, {"Nst", "p", "eta", true}};
    cases.push_back({"InnerVertex", m, 1, {Resonance("N1535", "Nst", 2, 1, "BWR", {1.535, 0.15}, {})},
                     [pi](double q, ThresholdFrame frame, int n) {
                       std::mt19937_64 rng(4);
                       std::uniform_real_distribution<double> u(0, 1);
                       MomentaMap ev;
                       const double mN = std::sqrt(0.938 * 0.938 + q * q) + std::sqrt(0.548 * 0.548 + q * q);
                       for (int e = 0; e < n; ++e) {
                         const double cosTop = e == 0 ? 1.0 : (e == 1 ? -1.0 : 2 * u(rng) - 1);
                         auto [nst, pbar] = testing::twoBody(LorentzVector(3.097, 0, 0, 0), mN, 0.938, cosTop,
                                                             2 * pi * u(rng));
                         auto [p, eta] = restFramePair(0.938, 0.548, q, 2 * u(rng) - 1, 2 * pi * u(rng));
                         const LorentzMatrix toNst = testing::boostFromRest(nst);
                         const LorentzMatrix lab = thresholdFrame(frame, nst, rng);
                         ev["pbar"].push_back(lab(pbar));
                         ev["p"].push_back(lab(toNst(p)));
                         ev["eta"].push_back(lab(toNst(eta)));
                       }
                       return ev;
                     },
                     {}});
  }
  {
    // J/psi -> gamma f0 with the f0 as heavy as the J/psi: the massless daughter has no momentum at the threshold.
    // (2S+1, L) = (3, 0) and (3, 2); the photon takes helicities +1 and -1.
    TestModel m;
    m.particles = {makeParticle("Jpsi", 3, -1, 3.097), makeParticle("gamma", 3, -1, 0.0, {2, -2}),
                   makeParticle("f0", 1, 1, 1.5)};
    m.vertices = {{"Jpsi", "gamma", "f0"}};
    // Configuration l0 2 + h (h = 0: helicity +1, h = 1: -1): the photon's projection equals the J/psi's.
    std::vector<cplx> closed(6, 0.0);
    closed[0] = closed[5] = 10 * y00 / std::sqrt(3.0);
    cases.push_back({"MasslessDaughter", m, 0, {},
                     loneVertexEvents(5, "gamma", 0.0, "f0", 1.5), closed, true});
  }
  return cases;
}

// A pair exactly at its threshold (q = 0, where the Kallen function rounds to either sign) gives finite amplitudes:
// the waves with L > 0 at that vertex vanish (they carry q^L) and the L = 0 wave is its limit, checked against the
// closed form of a lone vertex and against events 1e-7 GeV above the threshold. The resonance columns stay finite
// the same way. Seen from the top's rest frame, a random frame, a frame moving along z and the pair's rest frame.
TEST(SpinOrbitAmplitudes, PairsAtTheirThresholdGiveTheLimitOfTheirWaves) {
  const int n = 8;
  for (const ThresholdCase& c : thresholdCases()) {
    for (const ThresholdFrame frame :
         {ThresholdFrame::TopAtRest, ThresholdFrame::Random, ThresholdFrame::AlongZ, ThresholdFrame::PairAtRest}) {
      SCOPED_TRACE(std::string(c.name) + " frame " + std::to_string(static_cast<int>(frame)));
      auto at = c.model.topology(), near = c.model.topology();
      at->computeSLAmps({c.generate(0.0, frame, n)});
      near->computeSLAmps({c.generate(1e-7, frame, n)});
      const auto a = testing::slAmplitudes(*at, 0), b = testing::slAmplitudes(*near, 0);
      const auto combs = at->getSLCombinations();
      const std::size_t nSL = combs.size(), nPol = a.size() / (nSL * n);
      double scale = 0.0;
      for (std::size_t s = 0; s < nSL; ++s)
        if (combs[s][c.vertex].L == 0)
          for (std::size_t i = 0; i < n * nPol; ++i) scale = std::max(scale, std::abs(a[s * n * nPol + i]));
      ASSERT_GT(scale, 1.0) << "the L = 0 waves must not vanish at the threshold";
      int nonZeroL = 0;
      for (std::size_t s = 0; s < nSL; ++s) {
        const bool sWave = combs[s][c.vertex].L == 0;
        nonZeroL += sWave ? 0 : 1;
        for (int e = 0; e < n; ++e) {
          double intensityAt = 0, intensityNear = 0;
          for (std::size_t p = 0; p < nPol; ++p) {
            const cplx x = a[(s * n + e) * nPol + p], y = b[(s * n + e) * nPol + p];
            ASSERT_TRUE(std::isfinite(x.real()) && std::isfinite(x.imag())) << "combination " << s << " event " << e;
            intensityAt += std::norm(x);
            intensityNear += std::norm(y);
            if (!sWave) {
              EXPECT_LE(std::abs(x), 1e-12 * scale) << "combination " << s << " event " << e << " config " << p;
            } else {
              if (!c.massless) {
                EXPECT_LE(std::abs(x - y), 1e-5 * scale) << "combination " << s << " event " << e;
              }
              if (!c.closedForm.empty()) {
                EXPECT_LE(std::abs(x - c.closedForm[p]), 1e-12 * scale) << "config " << p;
              }
            }
          }
          if (sWave) {
            EXPECT_NEAR(intensityAt, intensityNear, 1e-5 * scale * scale) << "combination " << s;
          }
        }
      }
      EXPECT_GT(nonZeroL, 0);

      const auto colAt = testing::columns(*at, c.resonances, static_cast<int>(nSL), 0, 3.0);
      const auto colNear = testing::columns(*near, c.resonances, static_cast<int>(nSL), 0, 3.0);
      ASSERT_EQ(colAt.size(), n * nPol * nSL);
      float colScale = 0.0f;
      for (const auto& z : colAt) colScale = std::max(colScale, std::abs(z));
      ASSERT_GT(colScale, 0.0f);
      // Element (e, p, s) at (e nPol + p) nSL + s.
      for (std::size_t i = 0; i < colAt.size(); ++i) {
        const std::size_t s = i % nSL;
        ASSERT_TRUE(std::isfinite(colAt[i].real()) && std::isfinite(colAt[i].imag())) << i;
        if (combs[s][c.vertex].L > 0) {
          EXPECT_LE(std::abs(colAt[i]), 1e-12f * colScale) << i;
        } else if (!c.massless) {
          EXPECT_LE(std::abs(colAt[i] - colNear[i]), 1e-5f * colScale) << i;
        }
      }
    }
  }
}

// Directions at and near the z axis. In turn one vertex decays within `angle` of the z axis in its mother's rest
// frame, the others in random directions; or every vertex decays in the xy plane, tilted by `angle` (then the
// normal of a mother's and a daughter's momenta lies near the z axis). The spin-summed intensities are compared with
// those of the same events moved along z and moved by a random Lorentz transformation. Polar angles near the axis
// must not lose digits: acos(pz / |p|) keeps only the square root of the double precision there.
TEST(SpinOrbitAmplitudes, FrameInvarianceAlongTheZAxis) {
  const std::vector<InvarianceCase> all = invarianceCases();
  const double pi = 3.14159265358979323846;
  for (const char* name : {"VectorCascade", "SpinHalfChain", "PhotonAtTop", "ThreeLevelSpin1"}) {
    const InvarianceCase* c = nullptr;
    for (const auto& candidate : all)
      if (std::string(candidate.name) == name) c = &candidate;
    ASSERT_NE(c, nullptr) << name;
    const TestModel& m = c->model;
    auto massOf = [&](const std::string& x) {
      for (const auto& q : m.particles)
        if (q.name == x) return q.mass;
      return -1.0;
    };
    std::function<double(const std::string&)> threshold = [&](const std::string& x) {
      for (const auto& w : m.vertices)
        if (w.mother == x) return threshold(w.daughter1) + threshold(w.daughter2);
      return massOf(x);
    };
    const int nVertices = static_cast<int>(m.vertices.size());
    for (const double angle : {0.0, 1e-9, 1e-7, 1e-5, 1e-3}) {
      // placement v < nVertices: vertex v near the axis; placement nVertices: every vertex in the xy plane.
      for (int placement = 0; placement <= nVertices; ++placement) {
        SCOPED_TRACE(std::string(name) + " angle " + std::to_string(angle) +
                     (placement == nVertices ? " in the xy plane" : " at vertex " + std::to_string(placement)));
        std::mt19937_64 rng(19);
        std::uniform_real_distribution<double> u(0, 1);
        const int n = 16;
        MomentaMap ev;
        std::vector<LorentzMatrix> alongZ(n), random(n);
        for (int e = 0; e < n; ++e) {
          std::map<std::string, LorentzVector> p;
          p[m.vertices[0].mother] = LorentzVector(m.particles[0].mass, 0, 0, 0);
          for (int k = 0; k < nVertices; ++k) {
            const testing::TestVertex& v = m.vertices[k];
            const double M = testing::mass(p[v.mother]);
            double m1 = massOf(v.daughter1), m2 = massOf(v.daughter2);
            if (m1 < 0) m1 = testing::randomMass(threshold(v.daughter1), M - threshold(v.daughter2), rng);
            if (m2 < 0) m2 = testing::randomMass(threshold(v.daughter2), M - m1, rng);
            double cosTheta = 2 * u(rng) - 1;
            if (placement == nVertices) cosTheta = std::cos(pi / 2 - angle);
            if (placement == k) cosTheta = std::cos(e % 2 == 0 ? angle : pi - angle);
            auto [d1, d2] = testing::twoBody(p[v.mother], m1, m2, cosTheta, 2 * pi * u(rng));
            p[v.daughter1] = d1;
            p[v.daughter2] = d2;
          }
          for (const auto& q : m.particles)
            if (q.name != m.vertices[0].mother) ev[q.name].push_back(p[q.name]);
          alongZ[e] = testing::boost(0, 0, e % 2 == 0 ? 0.8 : -0.6);
          random[e] = testing::randomLorentz(rng, 0.9);
        }
        int nPol = 0, nTotal = 0;
        m.polarizationMap(&nPol, &nTotal);
        const auto a = runModel(m, ev);
        for (const auto* frames : {&alongZ, &random}) {
          const auto b = runModel(m, transformed(ev, *frames));
          ASSERT_EQ(a.size(), b.size());
          const std::size_t nSL = a.size() / (n * nPol);
          double worst = 0.0;
          for (std::size_t s = 0; s < nSL; ++s)
            for (int e = 0; e < n; ++e) {
              double ia = 0, ib = 0;
              for (int q = 0; q < nPol; ++q) {
                ia += std::norm(a[(s * n + e) * nPol + q]);
                ib += std::norm(b[(s * n + e) * nPol + q]);
              }
              ASSERT_TRUE(std::isfinite(ia) && std::isfinite(ib));
              worst = std::max(worst, std::abs(ia - ib) / (1 + ia));
            }
          EXPECT_LT(worst, 1e-12) << (frames == &alongZ ? "moved along z" : "moved at random");
        }
      }
    }
  }
}

// The literal form of the daughter transformation before the correction: omega with the plus sign, no conjugation.
void literalMassiveTransform(thrust::complex<double>* D, const LorentzVector& P, const LorentzVector& p, int twoJ) {
  const int n = twoJ + 1;
  const double nx = P.py * p.pz - P.pz * p.py, ny = P.pz * p.px - P.px * p.pz, nz = P.px * p.py - P.py * p.px;
  const double nl = std::sqrt(nx * nx + ny * ny + nz * nz);
  std::vector<thrust::complex<double>> left(n * n), right(n * n);
  if (nl < 1e-10) {
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) D[r * n + c] = thrust::complex<double>(r == c ? 1.0 : 0.0, 0.0);
    return;
  }
  const double gP = P.E / testing::mass(P), gp = p.E / testing::mass(p);
  const double ca = testing::dot3(P, p) / (testing::norm3(P) * testing::norm3(p));
  const double A = std::sqrt((gp - 1) * (gP - 1)), B = std::sqrt((gp + 1) * (gP + 1));
  const double omega = 2 * std::atan2(A * std::sqrt(1 - ca * ca), B + A * ca);
  wignerDMatrix(left.data(), twoJ, std::atan2(ny, nx), std::acos(nz / nl), omega);
  wignerDMatrix(right.data(), twoJ, 0.0, -std::acos(nz / nl), -std::atan2(ny, nx));
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      thrust::complex<double> acc(0.0, 0.0);
      for (int k = 0; k < n; ++k) acc += left[r * n + k] * right[k * n + c];
      D[r * n + c] = acc;
    }
}

// In the top mother's rest frame the corrected two-vertex amplitudes differ from the literal form only by a basis
// change of the final-state spins: every column's and every coherent sum's spin-summed intensity agree.
TEST(SpinOrbitAmplitudes, TwoVertexIntensitiesAtTopRestEqualTheLiteralForm) {
  const TestModel m = invarianceCases()[2].model;  // J/psi -> pbar N*, N* -> p eta
  std::mt19937_64 rng(17);
  const int n = 10, nPol = 12;
  std::vector<LorentzVector> nst, pbar, p, eta;
  MomentaMap ev;
  for (int e = 0; e < n; ++e) {
    const double mn = testing::randomMass(1.486, 3.097 - 0.938, rng);
    auto [a, b] = testing::randomTwoBody(LorentzVector(3.097, 0, 0, 0), mn, 0.938, rng);
    auto [c, d] = testing::randomTwoBody(a, 0.938, 0.548, rng);
    nst.push_back(a);
    pbar.push_back(b);
    p.push_back(c);
    eta.push_back(d);
    ev["pbar"].push_back(b);
    ev["p"].push_back(c);
    ev["eta"].push_back(d);
  }
  auto cas = m.topology();
  cas->computeSLAmps({ev});
  const auto got = testing::slAmplitudes(*cas, 0);
  const auto combs = cas->getSLCombinations();
  std::vector<cplx> coef(combs.size());
  std::uniform_real_distribution<double> u(-1, 1);
  for (auto& z : coef) z = cplx(u(rng), u(rng));
  using tc = thrust::complex<double>;
  for (int e = 0; e < n; ++e) {
    std::vector<cplx> sumEngine(nPol), sumLiteral(nPol);
    for (std::size_t s = 0; s < combs.size(); ++s) {
      const VertexKinematics k0 = vertexKinematics(nst[e], pbar[e]), k1 = vertexKinematics(p[e], eta[e]);
      tc V0[12], V1[4], Da[4], Db[4], Dp[4];
      for (int l0 = 0; l0 < 3; ++l0)
        for (int l1 = 0; l1 < 2; ++l1)
          for (int l2 = 0; l2 < 2; ++l2)
            V0[(l0 * 2 + l1) * 2 + l2] = vertexElement(k0, 3, 2, 2, combs[s][0].S, combs[s][0].L, l0, l1, l2);
      for (int l0 = 0; l0 < 2; ++l0)
        for (int l1 = 0; l1 < 2; ++l1)
          V1[l0 * 2 + l1] = vertexElement(k1, 2, 2, 1, combs[s][1].S, combs[s][1].L, l0, l1, 0);
      literalMassiveTransform(Da, nst[e] + pbar[e], nst[e], 1);
      literalMassiveTransform(Db, nst[e] + pbar[e], pbar[e], 1);
      literalMassiveTransform(Dp, p[e] + eta[e], p[e], 1);
      double iEngine = 0, iLiteral = 0;
      for (int l0 = 0; l0 < 3; ++l0)
        for (int lb = 0; lb < 2; ++lb)
          for (int lp = 0; lp < 2; ++lp) {
            tc amp(0, 0);
            for (int mN = 0; mN < 2; ++mN) {
              tc t0(0, 0), t1(0, 0);
              for (int x = 0; x < 2; ++x)
                for (int y = 0; y < 2; ++y) t0 += Da[x * 2 + mN] * Db[y * 2 + lb] * V0[(l0 * 2 + x) * 2 + y];
              for (int x = 0; x < 2; ++x) t1 += Dp[x * 2 + lp] * V1[mN * 2 + x];
              amp += 100.0 * t0 * t1;
            }
            const int idx = (l0 * 2 + lb) * 2 + lp;
            const cplx lit(amp.real(), amp.imag()), eng = got[(s * n + e) * nPol + idx];
            iEngine += std::norm(eng);
            iLiteral += std::norm(lit);
            sumEngine[idx] += coef[s] * eng;
            sumLiteral[idx] += coef[s] * lit;
          }
      EXPECT_NEAR(iEngine, iLiteral, 1e-12 * iLiteral) << "column " << s << " event " << e;
    }
    double sEngine = 0, sLiteral = 0;
    for (int i = 0; i < nPol; ++i) {
      sEngine += std::norm(sumEngine[i]);
      sLiteral += std::norm(sumLiteral[i]);
    }
    EXPECT_NEAR(sEngine, sLiteral, 1e-12 * sLiteral) << "event " << e;
  }
}

// Every combination computed alone (no tensors kept from a previous combination) equals the same combination within
// the full list, where the kernel reuses the tensors of unchanged vertices.
TEST(SpinOrbitAmplitudes, EachCombinationAloneEqualsTheFullList) {
  TestModel m = invarianceCases()[1].model;  // three levels of spin-1 resonances
  for (auto& v : m.vertices) v.parityBreaking = true;
  std::mt19937_64 rng(21);
  const int n = 6;
  const MomentaMap ev = invarianceCases()[1].generate(rng, n);
  auto cas = m.topology();
  cas->computeSLAmps({ev});
  ASSERT_EQ(cas->getOutputParticleOrder(), (std::vector<std::string>{"psi", "p1", "p2", "p3", "p4"}));
  const auto full = testing::slAmplitudes(*cas, 0);
  const auto combs = cas->getSLCombinations();
  ASSERT_GT(combs.size(), 8u);
  const std::vector<std::array<int, 3>> spins = {{3, 3, 1}, {3, 3, 1}, {3, 1, 1}};
  std::vector<int> maxL(3, 0);
  for (const auto& c : combs)
    for (int k = 0; k < 3; ++k) maxL[k] = std::max(maxL[k], c[k].L);
  const SLWorkspaceLayout layout = slWorkspaceLayout(spins, maxL);
  const int nPol = 3;
  std::vector<int> a = {3, 3, 3}, b = {3, 3, 1}, c = {1, 1, 1};
  int *da, *db, *dc;
  cudaMalloc(&da, 3 * sizeof(int));
  cudaMalloc(&db, 3 * sizeof(int));
  cudaMalloc(&dc, 3 * sizeof(int));
  cudaMemcpy(da, a.data(), 3 * sizeof(int), cudaMemcpyHostToDevice);
  cudaMemcpy(db, b.data(), 3 * sizeof(int), cudaMemcpyHostToDevice);
  cudaMemcpy(dc, c.data(), 3 * sizeof(int), cudaMemcpyHostToDevice);
  SL* dComb;
  double* dCoef;
  thrust::complex<double>* dOut;
  cudaMalloc(&dComb, 3 * sizeof(SL));
  cudaMalloc(&dCoef, layout.coefficientsPerCombination * sizeof(double));
  cudaMalloc(&dOut, n * nPol * sizeof(thrust::complex<double>));
  for (std::size_t s = 0; s < combs.size(); ++s) {
    const std::vector<double> coef = slCouplingTable({combs[s]}, spins);
    cudaMemcpy(dComb, combs[s].data(), 3 * sizeof(SL), cudaMemcpyHostToDevice);
    cudaMemcpy(dCoef, coef.data(), coef.size() * sizeof(double), cudaMemcpyHostToDevice);
    const SLAmpDeviceArgs args{cas->getDecayNodes()[0], da, db, dc, dComb, dCoef, nullptr, 1, 3, nPol, layout};
    computeSLAmpsInBatches(dOut, cas->getMomenta()[0], n, args);
    const auto alone = testing::fromDevice(dOut, n * nPol);
    for (int i = 0; i < n * nPol; ++i) {
      const std::complex<double> x(alone[i].real(), alone[i].imag());
      EXPECT_EQ(x, full[s * n * nPol + i]) << "combination " << s;
    }
  }
  for (void* p : {static_cast<void*>(da), static_cast<void*>(db), static_cast<void*>(dc), static_cast<void*>(dComb),
                  static_cast<void*>(dCoef), static_cast<void*>(dOut)})
    cudaFree(p);
}

// Identical particles: the sum of the topology's amplitude terms (itself and its signed exchange) is unchanged for
// bosons and flips sign for fermions when the two particles' momenta are exchanged, with their helicities.
TEST(SpinOrbitAmplitudes, IdenticalParticlesHaveExchangeSymmetry) {
  struct Case {
    TestModel model;
    std::string x, y;  // the identical pair
    double spectatorMass;
    bool bosonic;
  };
  std::vector<Case> cases;
  {
    TestModel m;  // D -> K* pi1, K* -> K pi2 with identical pions
    m.particles = {makeParticle("D", 1, -1, 1.87), makeParticle("K", 1, -1, 0.494), makeParticle("pi1", 1, -1, 0.14),
                   makeParticle("pi2", 1, -1, 0.14)};
    m.intermediates = {{"Kst", {3, -1}}};
    m.vertices = {{"D", "Kst", "pi1"}, {"Kst", "K", "pi2"}};
    cases.push_back({m, "pi1", "pi2", 0.494, true});
  }
  {
    TestModel m;  // X(1-) -> N*(1/2+) p1, N* -> p2 pi with identical spin-1/2 protons
    m.particles = {makeParticle("X", 3, -1, 3.1), makeParticle("p1", 2, 1, 0.938), makeParticle("p2", 2, 1, 0.938),
                   makeParticle("pi", 1, -1, 0.14)};
    m.intermediates = {{"Nst", {2, 1}}};
    m.vertices = {{"X", "Nst", "p1"}, {"Nst", "p2", "pi"}};
    cases.push_back({m, "p1", "p2", 0.14, false});
  }
  for (const Case& c : cases) {
    const double M = c.model.particles[0].mass;
    const std::string spectator = c.model.particles[1].name == c.x || c.model.particles[1].name == c.y
                                      ? c.model.particles[3].name
                                      : c.model.particles[1].name;
    const double mId = c.model.particles[2].mass;
    std::mt19937_64 rng(5);
    MomentaMap events, swapped;
    for (int e = 0; e < 30; ++e) {
      const LorentzMatrix lab = testing::randomLorentz(rng, 0.7);
      const double mr = testing::randomMass(mId + c.spectatorMass, M - mId, rng);
      auto [r, x] = testing::randomTwoBody(LorentzVector(M, 0, 0, 0), mr, mId, rng);
      auto [y, s] = testing::randomTwoBody(r, mId, c.spectatorMass, rng);
      events[c.x].push_back(lab(x));
      events[c.y].push_back(lab(y));
      events[spectator].push_back(lab(s));
      swapped[c.x].push_back(lab(y));
      swapped[c.y].push_back(lab(x));
      swapped[spectator].push_back(lab(s));
    }
    // An unrelated particle in the sample numbers the topology's particles differently from the chain's own name
    // index, from which the exchanged mapping is made (names in byte order, the pair's indices swapped).
    events["Aextra"] = events[spectator];
    swapped["Aextra"] = swapped[spectator];
    std::set<std::string> chainNames;
    for (const auto& v : c.model.vertices) chainNames.insert({v.mother, v.daughter1, v.daughter2});
    std::map<std::string, int> exchange;
    for (const auto& name : chainNames) exchange.emplace(name, static_cast<int>(exchange.size()));
    std::swap(exchange[c.x], exchange[c.y]);
    auto cas = c.model.topology();
    cas->computeSLAmps({events});
    const auto a = runModel(c.model, events, {exchange}, c.bosonic);
    const auto b = runModel(c.model, swapped, {exchange}, c.bosonic);
    // Configured order: top, then particles 1..3; the identical pair are configured particles 1 and 2 or 2 and 3.
    std::vector<int> dims;
    for (const auto& p : c.model.particles) dims.push_back(p.J);
    int ix = -1, iy = -1;
    for (int i = 0; i < 4; ++i) {
      if (c.model.particles[i].name == c.x) ix = i;
      if (c.model.particles[i].name == c.y) iy = i;
    }
    const int nPol = dims[0] * dims[1] * dims[2] * dims[3];
    ASSERT_EQ(a.size(), static_cast<std::size_t>(30 * nPol * cas->getNSLCombs()));
    double largest = 0.0;
    for (std::size_t s = 0; s < cas->getNSLCombs(); ++s)
      for (int e = 0; e < 30; ++e)
        for (int p = 0; p < nPol; ++p) {
          int digits[4], r = p;
          for (int i = 3; i >= 0; --i) {
            digits[i] = r % dims[i];
            r /= dims[i];
          }
          std::swap(digits[ix], digits[iy]);
          const int q = ((digits[0] * dims[1] + digits[1]) * dims[2] + digits[2]) * dims[3] + digits[3];
          const cplx va = a[(s * 30 + e) * nPol + p];
          const cplx vb = b[(s * 30 + e) * nPol + q];
          largest = std::max(largest, std::abs(va));
          EXPECT_LT(std::abs(vb - (c.bosonic ? 1.0 : -1.0) * va), 1e-10 * (1 + std::abs(va)));
        }
    EXPECT_GT(largest, 1e-3);
  }
}

}  // namespace
}  // namespace ornex
