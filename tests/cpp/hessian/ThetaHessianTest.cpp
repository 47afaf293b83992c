// Second derivatives in the resonance parameters. Each of the three passes (data, weighted background, phase space)
// against independent truth computed on the host from the double evaluation of the amplitude columns (the engine's
// vertex factors): Richardson-extrapolated second differences of the sample's term for the theta-theta block,
// Richardson differences in theta of the term's closed-form coupling gradient for the coupling-theta block, the sums
// themselves for the intensity outputs; and the exact identities of a term invariant under a phase (and, for ln I, a
// scale) of the couplings. Cases: BWR mass and width, two resonances in a block, one free mass beside a fixed partner,
// one resonance free in two blocks, Flatte mass and coupling, linked blocks, a first resonance fixed, a chain with two
// multi-candidate placeholders, identical bosons and identical fermions, three free parameters of one resonance, blocks
// of three to seven variables (Flatte couplings, an unread radius), 81 polarizations, a fixed-width Breit-Wigner. The
// stages' slopes against their derivative numbers. Then chunking, devices, refusals and a block with an unread
// parameter.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "amplitudes/AmpCalc.h"
#include "hessian/ThetaHessianKernels.h"
#include "DeviceBuffer.h"
#include "support/ResonanceLikelihood.h"

namespace ornex {
namespace {

using namespace testing;

/// What one call of computeUnifiedHessian added, read back (theta-theta nT x nT, coupling rows 2K x nT).
struct PassResult {
  std::vector<double> H, cross, sum, gradTheta, hessTheta, crossSum, gradCoupling;
};

/// The pass's arguments for sample s of L: counts and offsets per device, weights (background: the negated
/// weights, so that the pass adds the derivatives of +sum w ln I), sign +1, -1 or 0.
class ThetaPass {
 public:
  ThetaPass(Likelihood& L, Sample s) : L_(L), s_(s) {
    for (int g = 0; g < L.devices(); ++g) {
      nEv_.push_back(L.count(g, s));
      offsets_.push_back(L.start(g, s));
      couplings_.push_back(L.couplings()[g]);
      amps_.push_back(L.amplitudeBuffers()[g]);
      if (s == kBackground) {
        std::vector<double> w;
        for (double x : L.weights(g)) w.push_back(-x);
        weightBuffers_.push_back(upload(g, w));
        weights_.push_back(weightBuffers_.back().get());
      }
    }
  }

  double sign() const { return s_ == kData ? 1.0 : (s_ == kBackground ? -1.0 : 0.0); }

  /// Calls the pass with every output given, each starting at `mark`, on the current device; returns what was
  /// added. With `allocations`, the count of device allocations the call made.
  PassResult run(double mark = 0.0, std::size_t* allocations = nullptr) {
    const std::size_t nT = L_.calc().nFreeResParams(), K2 = 2 * L_.amplitudes();
    int device = 0;
    cudaGetDevice(&device);
    std::vector<DeviceBuffer<double>> out;
    for (std::size_t n : {nT * nT, K2 * nT, std::size_t(1), nT, nT * nT, K2 * nT, K2})
      out.push_back(upload(device, std::vector<double>(n, mark)));
    const std::size_t before = host::allocationCount();
    L_.calc().computeUnifiedHessian(nEv_, out[0].get(), static_cast<int>(nT), offsets_, sign(), couplings_, amps_,
                                    static_cast<int>(L_.amplitudes()), weights_, out[2].get(), out[3].get(),
                                    out[4].get(), out[1].get(), out[5].get(), out[6].get(), L_.d());
    if (allocations) *allocations = host::allocationCount() - before;
    std::vector<std::vector<double>> r;
    for (const auto& b : out) {
      std::vector<double> v = fromDevice(b.get(), b.size());
      for (double& x : v) x -= mark;
      r.push_back(std::move(v));
    }
    return {r[0], r[1], r[2], r[3], r[4], r[5], r[6]};
  }

  std::vector<int> nEv_, offsets_;
  std::vector<const float2*> couplings_, amps_;
  std::vector<const double*> weights_;

 private:
  Likelihood& L_;
  Sample s_;
  std::vector<DeviceBuffer<double>> weightBuffers_;
};

/// The sample's term and its gradient in [Re v | Im v] at (theta, v), from the double evaluation of the columns.
double termAndCouplingGradient(Likelihood& L, const std::vector<double>& theta,
                               const std::vector<std::complex<double>>& v, Sample s, std::vector<double>* grad) {
  L.recompute(theta);
  const auto A = L.exactColumns();
  const auto S = L.totals(A, v);
  const std::size_t K = v.size();
  grad->assign(2 * K, 0.0);
  double f = 0.0;
  for (int g = 0; g < L.devices(); ++g) {
    const std::size_t np = S[g].size() / static_cast<std::size_t>(L.start(g, kPhaseSpace) + L.count(g, kPhaseSpace));
    for (int i = 0; i < L.count(g, s); ++i) {
      const int e = L.start(g, s) + i;
      const double I = L.intensity(S[g], e);
      // f = weight x ln I (data: weight -1, background: w_e) or I; df/dI:
      const double weight = s == kData ? -1.0 : (s == kBackground ? L.weights(g)[i] : 1.0);
      f += s == kPhaseSpace ? I : weight * std::log(I);
      const double dfdI = s == kPhaseSpace ? 1.0 : weight / I;
      for (std::size_t k = 0; k < K; ++k) {
        std::complex<double> z(0.0, 0.0);
        for (std::size_t p = 0; p < np; ++p) z += std::conj(S[g][e * np + p]) * A[g][(e * np + p) * K + k];
        (*grad)[k] += dfdI * 2.0 * z.real();
        (*grad)[K + k] += -dfdI * 2.0 * z.imag();
      }
    }
  }
  return f;
}

double term(Likelihood& L, const std::vector<double>& theta, Sample s) {
  std::vector<double> unused;
  return termAndCouplingGradient(L, theta, L.couplingValues(), s, &unused);
}

double step(double x) { return 2e-4 * std::max(std::fabs(x), 0.05); }

/// d2 term / dtheta_a dtheta_b: central second differences, Richardson-extrapolated from steps h and h/2.
double secondDifference(Likelihood& L, const std::vector<double>& theta, std::size_t a, std::size_t b, Sample s) {
  auto at = [&](double da, double db) {
    std::vector<double> x = theta;
    x[a] += da;
    x[b] += db;
    return term(L, x, s);
  };
  auto D = [&](double ha, double hb) {
    if (a == b) return (at(ha, 0) - 2.0 * term(L, theta, s) + at(-ha, 0)) / (ha * ha);
    return (at(ha, hb) - at(ha, -hb) - at(-ha, hb) + at(-ha, -hb)) / (4.0 * ha * hb);
  };
  const double ha = step(theta[a]), hb = step(theta[b]);
  return (4.0 * D(ha / 2, hb / 2) - D(ha, hb)) / 3.0;
}

/// d/dtheta_t of the coupling gradient (2K entries) and of the term: Richardson central differences.
std::vector<double> couplingGradientDerivative(Likelihood& L, const std::vector<double>& theta, std::size_t t, Sample s,
                                               double* dTerm) {
  auto central = [&](double h, double* df) {
    std::vector<double> up = theta, down = theta, gu, gd;
    up[t] += h;
    down[t] -= h;
    const double fu = termAndCouplingGradient(L, up, L.couplingValues(), s, &gu);
    const double fd = termAndCouplingGradient(L, down, L.couplingValues(), s, &gd);
    *df = (fu - fd) / (2 * h);
    for (std::size_t k = 0; k < gu.size(); ++k) gu[k] = (gu[k] - gd[k]) / (2 * h);
    return gu;
  };
  const double h = step(theta[t]);
  double f1 = 0, f2 = 0;
  const std::vector<double> d1 = central(h, &f1), d2 = central(h / 2, &f2);
  std::vector<double> out(d1.size());
  for (std::size_t k = 0; k < d1.size(); ++k) out[k] = (4.0 * d2[k] - d1[k]) / 3.0;
  *dTerm = (4.0 * f2 - f1) / 3.0;
  return out;
}

double largest(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

struct HessianCase {
  GradientCase c;
  bool bosonic;
};

/// X -> R p1, R -> p2 k with two identical spin-1/2 particles p1, p2 and a spin-3/2 placeholder R.
TestModel fermionModel() {
  TestModel m;
  m.particles = {makeParticle("X", 3, -1, 3.097), makeParticle("p1", 2, 1, 0.938), makeParticle("p2", 2, 1, 0.938),
                 makeParticle("k", 1, -1, 0.494)};
  m.intermediates = {{"R", {4, 1}}};
  m.vertices = {{"X", "R", "p1"}, {"R", "p2", "k"}};
  return m;
}

/// X -> R V1, R -> V2 V3 with four spin-1 particles: 81 polarizations.
TestModel vectorModel() {
  TestModel m;
  m.particles = {makeParticle("X", 3, -1, 3.0), makeParticle("V1", 3, -1, 0.78), makeParticle("V2", 3, -1, 0.78),
                 makeParticle("V3", 3, -1, 0.78)};
  m.intermediates = {{"R", {3, -1}}};
  m.vertices = {{"X", "R", "V1"}, {"R", "V2", "V3"}};
  return m;
}

std::vector<HessianCase> hessianCases() {
  const TestModel cascade = cascadeModel(), pions = threePionModel();
  const Resonance a1 = bwr("a1", "A", 3, 1, {1.9, 0.25}), a2 = bwr("a2", "A", 3, 1, {2.3, 0.3}),
                  b1 = bwr("b1", "B", 3, -1, {0.892, 0.06}), b2 = bwr("b2", "B", 3, -1, {1.4, 0.2}),
                  c1 = bwr("c1", "A", 3, 1, {1.9, 0.25});
  const Resonance flatte("f0", "B", 3, -1, "Flatte", {0.98, 0.25, 0.4, 0.3, 0.2},
                         {{0.494, 0.14}, {0.6, 0.5}, {0.9, 0.9}, {1.5, 1.5}});
  const Resonance rho = bwr("rho", "R", 3, -1, {0.775, 0.149}), rhoR = bwr("rho", "R", 3, -1, {0.775, 0.149, 3.0});
  const Resonance nst = bwr("Nst", "R", 4, 1, {1.52, 0.12});
  const Resonance a1r = bwr("a1", "A", 3, 1, {1.9, 0.25, 3.0}), r = bwr("r", "R", 3, -1, {1.7, 0.2});
  const Resonance b1fixedWidth("b1", "B", 3, -1, "BW", {0.892, 0.06}, {});
  return {
      {{"BWRMassAndWidth", pions, {}, {block({rho}, {{-1}}, "c1")}, 1, 3.0}, true},
      {{"TwoResonancesInABlock", cascade, {}, {block({a1, b1}, {{-1}, {-1}}, "c1")}, 2, 4.0}, true},
      {{"OneFreeMassBesideAFixedPartner", cascade, {}, {block({a1, b1}, {{0}, {}}, "c1")}, 1, 3.0}, true},
      {{"OneResonanceFreeInTwoBlocks",
        cascade,
        {},
        {block({a1, b1}, {{}, {-1}}, "c1"), block({a2, b1}, {{}, {-1}}, "c1")},
        1,
        3.0},
       true},
      {{"FlatteMassAndCoupling", cascade, {}, {block({a1, flatte}, {{1}, {0, 2}}, "c1")}, 1, 3.0}, true},
      {{"FirstResonanceFixedSecondWithMore",
        cascade,
        {},
        {block({a1, b1}, {{}, {-1}}, "c1"), block({a2, b2}, {{0}, {-1}}, "c1")},
        1,
        3.0},
       true},
      {{"LinkedBlocks",
        cascade,
        {},
        {block({a1, b1}, {{-1}, {0}}, "c1"), block({a2, b1}, {{1}, {0}}, "c1"),
         block({c1, b1}, {{-1}, {-1}}, "c2", {"c1", "b1"}, {{"c1", "a1"}})},
        2,
        3.0},
       true},
      {{"TwoMultiCandidatePlaceholders",
        cascade,
        {},
        {block({a1, b1}, {{-1}, {-1}}, "c1"), block({a1, b2}, {{-1}, {0}}, "c1"), block({a2, b1}, {{0}, {-1}}, "c1"),
         block({a2, b2}, {{0}, {0}}, "c1")},
        1,
        3.0},
       true},
      {{"IdenticalBosons", pions, {{"pi1", "pi2"}, {"pi1", "pi3"}}, {block({rho}, {{-1}}, "c1")}, 2, 5.0}, true},
      {{"IdenticalFermions", fermionModel(), {{"p1", "p2"}}, {block({nst}, {{-1}}, "c1")}, 1, 3.0}, false},
      {{"ThreeParametersWithUnreadRadius", pions, {}, {block({rhoR}, {{-1}}, "c1")}, 1, 3.0}, true},
      // Blocks of 3, 4 and 7 variables: a Flatte freeing three parameters beside a fixed partner, a BWR with an
      // unread radius beside a free partner, a Flatte with four, and every parameter of two resonances.
      {{"FlatteFreesThreeBesideAFixedPartner", cascade, {}, {block({a1, flatte}, {{}, {0, 1, 2}}, "c1")}, 1, 3.0},
       true},
      {{"UnreadRadiusBesideAFreePartner", cascade, {}, {block({a1r, b1}, {{-1}, {-1}}, "c1")}, 1, 3.0}, true},
      {{"FlatteWithFourFree", cascade, {}, {block({a1, flatte}, {{}, {0, 1, 2, 3}}, "c1")}, 1, 3.0}, true},
      {{"EveryParameterOfTwoResonances", cascade, {}, {block({a1, flatte}, {{-1}, {-1}}, "c1")}, 2, 3.0}, true},
      {{"EightyOnePolarizations", vectorModel(), {}, {block({r}, {{-1}}, "c1")}, 1, 3.0}, true},
      {{"FixedWidthBreitWignerBesideABWR", cascade, {}, {block({a1, b1fixedWidth}, {{-1}, {-1}}, "c1")}, 1, 3.0},
       true},
  };
}

/// Every entry within tol of the largest wanted entry, or of `floor` when that is larger (blocks that vanish).
void expectClose(const std::vector<double>& got, const std::vector<double>& want, double tol, const char* what,
                 double floor = 0.0) {
  ASSERT_EQ(got.size(), want.size()) << what;
  const double scale = std::max(largest(want), floor);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol * scale) << what << " entry " << i;
}

// Every pass against the host truth, and the exact phase and scale identities of its coupling-theta rows.
TEST(ThetaHessian, PassesMatchFiniteDifferencesOfEachSampleTerm) {
  for (const HessianCase& hc : hessianCases()) {
    SCOPED_TRACE(hc.c.name);
    host::setDeviceCount(hc.c.devices);
    {
      Likelihood L(hc.c, {120, 50, 150}, 31, hc.bosonic);
      std::vector<double> theta = L.initialTheta();
      for (double& x : theta) x *= 1.02;
      const std::size_t nT = theta.size(), K = L.amplitudes();
      ASSERT_GT(nT, 0u);
      const std::vector<std::complex<double>> v = L.couplingValues();
      for (Sample s : {kData, kBackground, kPhaseSpace}) {
        SCOPED_TRACE(s);
        L.recompute(theta);
        ThetaPass pass(L, s);
        const PassResult r = pass.run(0.5);
        std::vector<double> hess(nT * nT), cross(2 * K * nT), gradTheta(nT), gradCoupling;
        const double value = termAndCouplingGradient(L, theta, v, s, &gradCoupling);
        for (std::size_t a = 0; a < nT; ++a)
          for (std::size_t b = a; b < nT; ++b)
            hess[a * nT + b] = hess[b * nT + a] = secondDifference(L, theta, a, b, s);
        for (std::size_t t = 0; t < nT; ++t) {
          const std::vector<double> d = couplingGradientDerivative(L, theta, t, s, &gradTheta[t]);
          for (std::size_t k = 0; k < 2 * K; ++k) cross[k * nT + t] = d[k];
        }
        const std::vector<double> zerosTT(nT * nT, 0.0), zerosCT(2 * K * nT, 0.0);
        if (s != kPhaseSpace) {
          expectClose(r.H, hess, 2e-5, "theta-theta");
          // With one column, or one line shape for all columns, the term separates and the block vanishes.
          expectClose(r.cross, cross, 2e-5, "coupling-theta", largest(gradCoupling) * 1e-3);
          EXPECT_EQ(r.sum, std::vector<double>(1, 0.0));
          EXPECT_EQ(r.hessTheta, zerosTT);
          EXPECT_EQ(r.crossSum, zerosCT);
        } else {
          EXPECT_NEAR(r.sum[0], value, 1e-6 * value);
          std::vector<double> minusGrad = gradTheta, half = cross, halfGrad = gradCoupling;
          for (double& x : minusGrad) x = -x;
          for (std::size_t k = 0; k < K; ++k) {
            halfGrad[k] *= 0.5;
            halfGrad[K + k] *= -0.5;
            for (std::size_t t = 0; t < nT; ++t) {
              half[k * nT + t] *= 0.5;
              half[(K + k) * nT + t] *= -0.5;
            }
          }
          expectClose(r.gradTheta, minusGrad, 2e-5, "intensity gradient");
          expectClose(r.hessTheta, hess, 2e-5, "intensity Hessian");
          expectClose(r.crossSum, half, 2e-5, "intensity coupling-theta");
          expectClose(r.gradCoupling, halfGrad, 1e-6, "intensity coupling gradient");
          EXPECT_EQ(r.H, zerosTT);
          EXPECT_EQ(r.cross, zerosCT);
        }
        // A phase of the couplings leaves every term unchanged, a scale leaves ln I's theta gradient unchanged and
        // doubles that of sum I.
        const std::vector<double>& rows = s == kPhaseSpace ? r.crossSum : r.cross;
        const double imSign = s == kPhaseSpace ? -1.0 : 1.0;
        const double size = std::max(largest(rows), 1e-3 * largest(gradCoupling));
        for (std::size_t t = 0; t < nT; ++t) {
          double phase = 0.0, scale = 0.0;
          for (std::size_t k = 0; k < K; ++k) {
            const double re = rows[k * nT + t], im = imSign * rows[(K + k) * nT + t];
            phase += -v[k].imag() * re + v[k].real() * im;
            scale += v[k].real() * re + v[k].imag() * im;
          }
          EXPECT_NEAR(phase, 0.0, 1e-9 * size) << "theta " << t;
          EXPECT_NEAR(scale, s == kPhaseSpace ? -r.gradTheta[t] : 0.0, 1e-9 * size) << "theta " << t;
        }
        // A slot on a parameter no line shape reads gets exact zeros.
        for (std::size_t t = 0; t < nT; ++t) {
          if (L.calc().slots()[t].name != "rho_r") continue;
          for (std::size_t u = 0; u < nT; ++u) EXPECT_EQ((s == kPhaseSpace ? r.hessTheta : r.H)[t * nT + u], 0.0);
          for (std::size_t k = 0; k < 2 * K; ++k) EXPECT_EQ(rows[k * nT + t], 0.0);
        }
      }
    }
    host::setDeviceCount(1);
  }
}

GradientCase caseNamed(const std::string& name) {
  for (const HessianCase& hc : hessianCases())
    if (hc.c.name == name) return hc.c;
  throw std::logic_error("no case " + name);
}

/// Every output of r against `want`, to `tol` of the largest entry of each, or of `floor` when that is larger.
void expectSameSums(const PassResult& r, const PassResult& want, double tol, double floor = 0.0) {
  expectClose(r.H, want.H, tol, "H", floor);
  expectClose(r.cross, want.cross, tol, "crossHessian", floor);
  expectClose(r.sum, want.sum, tol, "intensitySum", floor);
  expectClose(r.gradTheta, want.gradTheta, tol, "intensityGradTheta", floor);
  expectClose(r.hessTheta, want.hessTheta, tol, "intensityHessTheta", floor);
  expectClose(r.crossSum, want.crossSum, tol, "intensityCrossSum", floor);
  expectClose(r.gradCoupling, want.gradCoupling, tol, "intensityGradCoupling", floor);
}

// Every form of the pass against the separate kernels in derivative numbers, every case and sample, at a theta away
// from the start: the host build's chunk form and the CUDA build's separate kernels, each with the stages'
// derivatives from the factors' slopes and from the derivative numbers (a Flatte block, or one of more than four
// variables, takes the derivative numbers either way). The same sums up to rounding: the forms sum the events in
// different orders. The samples give the chunk form's chunks several events each, so that its stages with slopes
// take whole and part-filled fours of events.
TEST(ThetaHessian, EveryFormAgreesWithTheSeparateKernelsInDerivativeNumbers) {
  struct Form {
    bool chunk, slopes;
  };
  const Form forms[] = {{true, true}, {true, false}, {false, true}};
  for (const HessianCase& hc : hessianCases()) {
    SCOPED_TRACE(hc.c.name);
    host::setDeviceCount(hc.c.devices);
    {
      Likelihood L(hc.c, {1100, 450, 1300}, 37, hc.bosonic);
      std::vector<double> theta = L.initialTheta();
      for (double& x : theta) x *= 0.97;
      L.recompute(theta);
      for (Sample s : {kData, kBackground, kPhaseSpace}) {
        SCOPED_TRACE(s);
        ThetaPass pass(L, s);
        setThetaHessianChunkFormEnabled(false);
        setThetaHessianSlopesEnabled(false);
        const PassResult reference = pass.run(0.5);
        // A block that vanishes (one column) holds rounding alone: compared on the scale of the theta block.
        const double floor = largest(s == kPhaseSpace ? reference.hessTheta : reference.H);
        ASSERT_GT(floor, 1e-3);
        for (const Form& form : forms) {
          SCOPED_TRACE(std::string(form.chunk ? "chunk form" : "separate kernels") +
                       (form.slopes ? ", slopes" : ", derivative numbers"));
          setThetaHessianChunkFormEnabled(form.chunk);
          setThetaHessianSlopesEnabled(form.slopes);
          expectSameSums(pass.run(0.5), reference, 1e-11, floor);
        }
        setThetaHessianChunkFormEnabled(true);
        setThetaHessianSlopesEnabled(true);
      }
    }
    host::setDeviceCount(1);
  }
}

// The same samples on one device and on two, in chunks of a few events under a tight memory budget (the separate
// kernels), and with device 1 current (the outputs there): the same sums up to rounding in both forms, and the
// caller's device stays current. A device that cannot allocate its chunk throws naming it and adds nothing.
void chunksAndDevicesGiveTheSameSums() {
  GradientCase c = caseNamed("LinkedBlocks");
  c.devices = 1;
  std::vector<PassResult> single;
  {
    Likelihood L(c, {150, 60, 170}, 41);
    L.recompute(L.initialTheta());
    for (Sample s : {kData, kBackground, kPhaseSpace}) single.push_back(ThetaPass(L, s).run());
  }
  host::setDeviceCount(2);
  {
    c.devices = 2;
    Likelihood L(c, {150, 60, 170}, 41);
    L.recompute(L.initialTheta());
    for (Sample s : {kData, kBackground, kPhaseSpace}) {
      SCOPED_TRACE(s);
      ThetaPass pass(L, s);
      expectSameSums(pass.run(), single[s], 1e-10);
      ASSERT_GT(largest(s == kPhaseSpace ? single[s].hessTheta : single[s].H), 1.0);
      {
        // About 50 kB of chunk per device: a few dozen events per chunk (a model of its own, whose passes have
        // kept no arrays yet).
        Likelihood tight(c, {150, 60, 170}, 41);
        tight.recompute(tight.initialTheta());
        ThetaPass tightPass(tight, s);
        const std::size_t held = std::max(host::allocatedBytes(0), host::allocatedBytes(1));
        DeviceBuffer<char> filler0(0, held - host::allocatedBytes(0), "filler");
        DeviceBuffer<char> filler1(1, held - host::allocatedBytes(1), "filler");
        host::setDeviceMemoryBudget(held + (std::size_t(200) << 10));
        expectSameSums(tightPass.run(), single[s], 1e-10);
        host::resetDeviceMemoryBudget();
      }
      cudaSetDevice(1);
      expectSameSums(pass.run(), single[s], 1e-10);
      EXPECT_EQ(currentDevice(), 1);
      cudaSetDevice(0);
    }
    Likelihood refused(c, {150, 60, 170}, 41);
    refused.recompute(refused.initialTheta());
    ThetaPass pass(refused, kData);
    const std::size_t budget = std::max(host::allocatedBytes(0), host::allocatedBytes(1)) + (std::size_t(1) << 20);
    host::setDeviceMemoryBudget(budget);
    DeviceBuffer<char> full1(1, budget - host::allocatedBytes(1) - 64, "filler");
    try {
      pass.run(0.25);
      ADD_FAILURE() << "a device without room for its chunk must be refused";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("device 1"), std::string::npos) << e.what();
    }
    EXPECT_EQ(currentDevice(), 0);
    host::resetDeviceMemoryBudget();
  }
  host::setDeviceCount(1);
}

TEST(ThetaHessian, ChunksAndDevicesGiveTheSameSums) {
  for (bool chunkForm : {true, false}) {
    SCOPED_TRACE(chunkForm ? "chunk form" : "separate kernels");
    setThetaHessianChunkFormEnabled(chunkForm);
    chunksAndDevicesGiveTheSameSums();
  }
  setThetaHessianChunkFormEnabled(true);
}

/// A block of a1 (BWR with a free radius: three free parameters, two of them read) and b1, both free, then a2
/// (mass and width free) with b2 fixed.
GradientCase unreadRadiusCase() {
  const Resonance a1r = bwr("a1", "A", 3, 1, {1.9, 0.25, 3.0}), b1 = bwr("b1", "B", 3, -1, {0.892, 0.06}),
                  a2 = bwr("a2", "A", 3, 1, {2.3, 0.3}), b2 = bwr("b2", "B", 3, -1, {1.4, 0.2});
  return {"UnreadRadius",
          cascadeModel(),
          {},
          {block({a1r, b1}, {{-1}, {-1}}, "c1"), block({a2, b2}, {{-1}, {}}, "c1")},
          1,
          3.0};
}

// After its first call a pass takes no device memory of its own (its arrays are kept for the next), on one device
// and on two, in both forms, for every sample; the sums stay those of the first call.
TEST(ThetaHessian, RepeatedPassesAllocateNothing) {
  GradientCase c = caseNamed("LinkedBlocks");
  for (const int devices : {1, 2}) {
    host::setDeviceCount(devices);
    c.devices = devices;
    for (bool chunkForm : {true, false}) {
      SCOPED_TRACE(std::string(chunkForm ? "chunk form, " : "separate kernels, ") + std::to_string(devices) +
                   " devices");
      setThetaHessianChunkFormEnabled(chunkForm);
      Likelihood L(c, {150, 60, 170}, 41);
      L.recompute(L.initialTheta());
      for (Sample s : {kData, kBackground, kPhaseSpace}) {
        ThetaPass pass(L, s);
        const PassResult first = pass.run();
        std::size_t allocations = 0;
        expectSameSums(pass.run(0.0, &allocations), first, 0.0);
        EXPECT_EQ(allocations, 0u) << "sample " << s;
      }
    }
  }
  setThetaHessianChunkFormEnabled(true);
  host::setDeviceCount(1);
}

// Every block is differentiated, whatever its count of free parameters, and prints nothing: the theta-theta entries
// of both blocks and across them match finite differences, the radius (read by no line shape) has exact zeros.
TEST(ThetaHessian, EveryBlockIsDifferentiatedAndUnreadParametersGiveZeros) {
  Likelihood L(unreadRadiusCase(), {100, 40, 120}, 43);
  const std::vector<double> theta = L.initialTheta();
  ASSERT_EQ(theta.size(), 7u);  // a1: mass, width, radius; b1: mass, width; a2: mass, width
  const std::size_t nT = theta.size(), K = L.amplitudes();
  for (Sample s : {kData, kPhaseSpace}) {
    SCOPED_TRACE(s);
    L.recompute(theta);
    ThetaPass pass(L, s);
    ::testing::internal::CaptureStdout();
    const PassResult r = pass.run();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    const std::vector<double>& tt = s == kPhaseSpace ? r.hessTheta : r.H;
    const std::vector<double>& ct = s == kPhaseSpace ? r.crossSum : r.cross;
    const double scale = largest(tt);
    ASSERT_GT(scale, 0.0);
    for (std::size_t a = 0; a < nT; ++a) {
      for (std::size_t b = 0; b < nT; ++b) {
        if (a == 2 || b == 2) {
          EXPECT_EQ(tt[a * nT + b], 0.0) << a << " " << b;
          continue;
        }
        const double want = secondDifference(L, theta, a, b, s);
        EXPECT_NEAR(tt[a * nT + b], want, 2e-5 * scale) << a << " " << b;
      }
      if (a != 2) continue;
      for (std::size_t k = 0; k < 2 * K; ++k) EXPECT_EQ(ct[k * nT + a], 0.0) << k;
    }
    if (s == kPhaseSpace) {
      EXPECT_NEAR(r.sum[0], term(L, theta, s), 1e-6 * r.sum[0]);
    }
  }
}

// Refused calls add nothing: nT other than the slot count, fewer coupling arrays than devices with events, a pass
// beyond a device's events, a negative count. Events with zero intensity (all
// couplings 0) add nothing and no NaN; a calculator without slots touches nothing.
TEST(ThetaHessian, RefusesInconsistentCallsAndSkipsEmptyIntensities) {
  GradientCase c = caseNamed("TwoResonancesInABlock");
  c.devices = 1;
  Likelihood L(c, {60, 20, 70}, 47);
  L.recompute(L.initialTheta());
  ThetaPass pass(L, kData);
  const int nT = static_cast<int>(L.calc().nFreeResParams()), K = static_cast<int>(L.amplitudes());
  const std::vector<double> marks(static_cast<std::size_t>(nT * nT), 0.5);
  DeviceBuffer<double> H = upload(0, marks);
  auto call = [&](AmpCalc& calc, const std::vector<int>& nEv, int n, const std::vector<int>& offsets,
                  const std::vector<const float2*>& couplings, double sign) {
    calc.computeUnifiedHessian(nEv, H.get(), n, offsets, sign, couplings, pass.amps_, K, {}, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, L.d());
  };
  EXPECT_THROW(call(L.calc(), pass.nEv_, nT + 1, pass.offsets_, pass.couplings_, 1.0), std::invalid_argument);
  EXPECT_THROW(call(L.calc(), {pass.nEv_[0], 5}, nT, {}, pass.couplings_, 1.0), std::invalid_argument);
  EXPECT_THROW(call(L.calc(), {-1}, nT, {}, pass.couplings_, 1.0), std::invalid_argument);
  EXPECT_THROW(
      call(L.calc(), {pass.nEv_[0]}, nT, {L.start(0, kPhaseSpace) + L.count(0, kPhaseSpace) - 1}, pass.couplings_, 1.0),
      std::invalid_argument);
  EXPECT_EQ(fromDevice(H.get(), marks.size()), marks);

  const std::vector<float2> zero(static_cast<std::size_t>(K), make_float2(0.0f, 0.0f));
  const DeviceBuffer<float2> zeroCouplings = upload(0, zero);
  pass.couplings_ = {zeroCouplings.get()};
  EXPECT_EQ(pass.run(0.5).H, std::vector<double>(marks.size(), 0.0));
  ThetaPass phsp(L, kPhaseSpace);
  phsp.couplings_ = {zeroCouplings.get()};
  const PassResult r = phsp.run(0.5);
  EXPECT_EQ(r.sum, std::vector<double>(1, 0.0));
  EXPECT_EQ(r.gradCoupling, std::vector<double>(2 * static_cast<std::size_t>(K), 0.0));

  std::mt19937_64 rng(3);
  AmpCalc fixed;
  auto cas = cascadeModel().topology();
  cas->computeSLAmps({cascadeEvents(cascadeModel(), 4, rng)});
  fixed.addBlock(cas, {bwr("a1", "A", 3, 1, {1.9, 0.25}), bwr("b1", "B", 3, -1, {0.892, 0.06})}, 0, {{}, {}}, {}, {},
                 {});
  call(fixed, {4}, 0, {}, {L.couplings()[0]}, 1.0);
  EXPECT_EQ(fromDevice(H.get(), marks.size()), marks);

}

// Both reductions of the per-event contributions give every output entry the sum of its slots over the events,
// outputs that are not formed stay untouched, and the entries keep what they held before.
TEST(ThetaHessian, BothContributionReductionsSumEverySlotIntoItsEntry) {
  const int nT = 2, K = 3, nEv = 1000;
  std::vector<DeviceBuffer<double>> buffers;
  ThetaOutputs out{};
  double** entries[] = {&out.H, &out.hessSum, &out.gradTheta, &out.sum, &out.cross, &out.crossSum, &out.gradCoupling};
  const bool formed[] = {true, false, true, true, false, true, true};
  for (int o = 0; o < kThetaOutputCount; ++o) {
    buffers.push_back(upload(0, std::vector<double>(std::size_t(thetaOutputSize(o, nT, K)), 0.5)));
    *entries[o] = formed[o] ? buffers.back().get() : nullptr;
  }
  ThetaContributions c = thetaContributionLayout(out, nT, K);
  c.nEv = nEv;
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  const long long padded = (c.nSlots + 7) / 8 * 8;
  std::vector<double> values(std::size_t(padded) * nEv);
  for (double& v : values) v = value(rng);
  const DeviceBuffer<double> dValues = upload(0, values);
  c.values = dValues.get();
  // Each reduction over both layouts: a slot's rows adjacent (GPU) and a row's slots adjacent (host build).
  for (const bool ranges : {false, true})
    for (const bool rowsOfSlots : {false, true}) {
      c.slotStride = rowsOfSlots ? 1 : nEv;
      c.rowStride = rowsOfSlots ? padded : 1;
      for (auto& b : buffers) {
        const std::vector<double> fill(b.size(), 0.5);
        ASSERT_EQ(cudaMemcpy(b.get(), fill.data(), b.bytes(), cudaMemcpyHostToDevice), cudaSuccess);
      }
      const cudaError_t err =
          ranges ? ORNEX_LAUNCH(reduceThetaContributionsRangesKernel, dim3(kThetaReductionRanges, c.nSlots), dim3(1), 0,
                                c, out, 0)
                 : ORNEX_LAUNCH(reduceThetaContributionsKernel, dim3((nEv + 255) / 256, c.nSlots), dim3(256), 0, c, out,
                                0);
      ASSERT_EQ(err, cudaSuccess);
      for (int o = 0; o < kThetaOutputCount; ++o) {
        std::vector<double> got(buffers[o].size());
        ASSERT_EQ(cudaMemcpy(got.data(), buffers[o].get(), buffers[o].bytes(), cudaMemcpyDeviceToHost), cudaSuccess);
        for (int j = 0; j < thetaOutputSize(o, nT, K); ++j) {
          double expected = 0.5;
          if (formed[o])
            for (int i = 0; i < nEv; ++i)
              expected += values[std::size_t((c.offset[o] + j) * c.slotStride + i * c.rowStride)];
          EXPECT_NEAR(got[std::size_t(j)], expected, 1e-12)
              << (ranges ? "ranges" : "blocks") << (rowsOfSlots ? ", rows of slots" : ", slots of rows") << ", output "
              << o << " entry " << j;
        }
      }
    }
}

}  // namespace
}  // namespace ornex
