// The one-pass likelihood with free line shapes against what it stands for: the columns of the recomputation (to the
// bit), and each sample's event sum, coupling-gradient sums and theta sums against double references from those
// columns (the theta sums through the resonance gradient of the separate passes). The resonance-gradient cases:
// linked resonances, Flatte channels, nominal masses, identical particles; one and two devices, three samples per
// device. At moved parameters (every free block stale), at the same parameters again (no column written, the
// derivatives still contracted) and back at the start.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "DeviceBuffer.h"
#include "likelihood/ColumnLikelihood.h"
#include "support/ResonanceLikelihood.h"

namespace ornex {
namespace {

using namespace testing;

/// Sums of the double reference for sample s from the totals S of the stored columns.
ColumnLikelihoodSums referenceSums(Likelihood& L, const std::vector<std::vector<std::complex<double>>>& columns,
                                   const std::vector<std::vector<std::complex<double>>>& S, Sample s) {
  const int P = L.polarizations(), A = static_cast<int>(L.amplitudes());
  ColumnLikelihoodSums out{0.0, std::vector<std::complex<double>>(A), {}};
  for (int g = 0; g < L.devices(); ++g)
    for (int i = 0; i < L.count(g, s); ++i) {
      const int e = L.start(g, s) + i;
      const double I = L.intensity(S[g], e);
      const double w = s == kBackground ? L.weights(g)[i] : 1.0;
      out.value += s == kPhaseSpace ? I : -w * std::log(I);
      const double scale = s == kPhaseSpace ? 1.0 : w / I;
      for (int p = 0; p < P; ++p) {
        const std::size_t j = static_cast<std::size_t>(e) * P + p;
        for (int a = 0; a < A; ++a) out.grad[a] += std::conj(columns[g][j * A + a]) * scale * S[g][j];
      }
    }
  // The resonance gradient adds -2 scale times the theta sums.
  DeviceBuffer<double> theta = upload(0, std::vector<double>(L.calc().nFreeResParams(), 0.0));
  {
    DeviceGuard main(0);
    L.pass(S, s, -0.5, theta.get());
  }
  out.theta = fromDevice(theta.get(), L.calc().nFreeResParams());
  return out;
}

double largest(const std::vector<std::complex<double>>& v) {
  double m = 0.0;
  for (const auto& z : v) m = std::max(m, std::abs(z));
  return m;
}

double largest(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

/// Bounds of the differences between two sums: the value's, the coupling gradient's and the theta sums' (relative to
/// the largest entry of the reference's, the theta sums' with an absolute floor).
struct SumTolerances {
  double value, grad, theta, thetaFloor;
};

void expectSumsWithin(const ColumnLikelihoodSums& got, const ColumnLikelihoodSums& want, const SumTolerances& tol) {
  EXPECT_NEAR(got.value, want.value, tol.value);
  ASSERT_EQ(got.grad.size(), want.grad.size());
  const double g = largest(want.grad);
  for (std::size_t a = 0; a < want.grad.size(); ++a) EXPECT_LT(std::abs(got.grad[a] - want.grad[a]), tol.grad * g) << a;
  ASSERT_EQ(got.theta.size(), want.theta.size());
  const double t = largest(want.theta);
  for (std::size_t k = 0; k < want.theta.size(); ++k)
    EXPECT_NEAR(got.theta[k], want.theta[k], tol.theta * t + tol.thetaFloor) << k;
}

/// got against the double reference want, whose event sum has the size valueScale.
void expectSumsNear(const ColumnLikelihoodSums& got, const ColumnLikelihoodSums& want, double valueScale) {
  expectSumsWithin(got, want, {2e-6 * valueScale, 1e-5, 1e-5, 1e-12});
}

/// got and want the same sums to rounding: value and coupling gradient to 1e-12 of their size, the theta sums to
/// thetaTolerance of the largest.
void expectSumsToRounding(const ColumnLikelihoodSums& got, const ColumnLikelihoodSums& want, double thetaTolerance) {
  expectSumsWithin(got, want, {1e-12 * std::fabs(want.value), 1e-12, thetaTolerance, 0.0});
}

void expectSumsEqual(const ColumnLikelihoodSums& a, const ColumnLikelihoodSums& b) {
  EXPECT_EQ(a.value, b.value);
  EXPECT_EQ(a.grad, b.grad);
  EXPECT_EQ(a.theta, b.theta);
}

/// The pass over a likelihood's three samples (data, weighted background, phase space) at a theta.
class FusedPass {
 public:
  FusedPass(Likelihood& L, double d) : L_(L), d_(d) {
    std::vector<const double*> weightPtrs;
    for (int g = 0; g < L.devices(); ++g) {
      weights_.push_back(upload(g, L.weights(g)));
      weightPtrs.push_back(weights_.back().get());
      couplings_.push_back(L.couplings()[g]);
    }
    samples_ = {{kData, EventSum::LogIntensity, {}},
                {kBackground, EventSum::LogIntensity, weightPtrs},
                {kPhaseSpace, EventSum::Intensity, {}}};
  }
  const std::vector<ColumnLikelihoodSample>& samples() const { return samples_; }
  /// Takes each chunk in sub-ranges of n events (0: the pass's own length).
  void setSubEvents(int n) { ws_.subEvents = n; }
  /// Each sample's sums at theta; *wrote: whether the plan wrote columns.
  std::vector<ColumnLikelihoodSums> run(const std::vector<double>& theta, bool* wrote) {
    const DeviceBuffer<double> t = upload(0, theta);
    const ColumnPlan plan = L_.calc().planColumns(L_.amplitudeBuffers(), t.get(), L_.eventOffsets(), L_.ampOffsets());
    *wrote = plan.wrote;
    return columnLikelihoodPasses(ws_, L_.calc(), plan, L_.amplitudeBuffers(), L_.eventCounts(), L_.eventOffsets(),
                                  L_.ampOffsets(), couplings_, samples_, L_.polarizations(),
                                  static_cast<int>(L_.amplitudes()), d_);
  }

 private:
  Likelihood& L_;
  double d_;
  std::vector<DeviceBuffer<double>> weights_;
  std::vector<const float2*> couplings_;
  std::vector<ColumnLikelihoodSample> samples_;
  ColumnLikelihoodWorkspace ws_;
};

TEST(ColumnLikelihood, WritesTheRecomputedColumnsAndSumsWhatTheSeparatePassesSum) {
  for (const GradientCase& c : gradientCases()) {
    SCOPED_TRACE(c.name);
    host::setDeviceCount(c.devices);
    {
      const std::vector<int> sizes = {300, 120, 500};
      Likelihood fused(c, sizes, 23), separate(c, sizes, 23);
      FusedPass pass(fused, c.d);
      const std::vector<ColumnLikelihoodSample>& samples = pass.samples();
      ASSERT_TRUE(columnLikelihoodCovers(fused.calc(), fused.eventCounts(), fused.eventOffsets(), samples));
      const std::vector<double> start = fused.initialTheta();
      std::vector<double> moved = start;
      for (double& x : moved) x *= 1.04;
      std::vector<ColumnLikelihoodSums> previous;
      const std::vector<std::vector<double>> path = {moved, moved, start};
      for (std::size_t step = 0; step < path.size(); ++step) {
        SCOPED_TRACE(step);
        bool wrote = false;
        const std::vector<ColumnLikelihoodSums> sums = pass.run(path[step], &wrote);
        EXPECT_EQ(wrote, step != 1);
        separate.recompute(path[step]);
        const auto columns = separate.storedColumns();
        EXPECT_EQ(fused.storedColumns(), columns);
        const auto S = separate.totals(columns);
        for (std::size_t k = 0; k < samples.size(); ++k) {
          SCOPED_TRACE(k);
          const Sample s = static_cast<Sample>(samples[k].index);
          const ColumnLikelihoodSums want = referenceSums(separate, columns, S, s);
          double scale = 0.0;
          for (int g = 0; g < fused.devices(); ++g)
            for (int i = 0; i < fused.count(g, s); ++i) {
              const double I = fused.intensity(S[g], fused.start(g, s) + i);
              scale += s == kPhaseSpace ? I : std::fabs(std::log(I));
            }
          expectSumsNear(sums[k], want, scale);
          if (step == 1) expectSumsEqual(sums[k], previous[k]);
        }
        previous = sums;
      }
      // The calculator knows its columns are those of the last pass: a recomputation there writes nothing.
      const DeviceBuffer<double> t = upload(0, start);
      EXPECT_FALSE(fused.calc().planColumns(fused.amplitudeBuffers(), t.get(), fused.eventOffsets(),
                                            fused.ampOffsets())
                       .wrote);
    }
    host::setDeviceCount(1);
  }
}

// The line-shape derivatives from the factors' slopes against those of derivative numbers throughout, on every
// resonance-gradient case (a Flatte block keeps the derivative numbers) and a Breit-Wigner of fixed width with its
// width free: the same columns and sums to rounding, at two points away from the start and back at the start.
TEST(ColumnLikelihood, SlopedFactorsSumWhatTheDerivativeNumbersSum) {
  std::vector<GradientCase> cases = gradientCases();
  const Resonance a1bw("a1", "A", 3, 1, "BW", {1.9, 0.25}, {}), b1 = bwr("b1", "B", 3, -1, {0.892, 0.06});
  cases.push_back({"FixedWidthBreitWignerWithItsWidthFree", cascadeModel(), {}, {block({a1bw, b1}, {{-1}, {-1}},
                  "c1")}, 1, 3.0});
  for (const GradientCase& c : cases) {
    SCOPED_TRACE(c.name);
    host::setDeviceCount(c.devices);
    {
      const std::vector<int> sizes = {200, 80, 300};
      Likelihood sloped(c, sizes, 29), numbers(c, sizes, 29);
      FusedPass slopedPass(sloped, c.d), numbersPass(numbers, c.d);
      const std::vector<double> start = sloped.initialTheta();
      std::vector<double> up = start, down = start;
      for (double& x : up) x *= 1.05;
      for (double& x : down) x *= 0.96;
      for (const std::vector<double>& theta : {up, down, start}) {
        bool wrote = false;
        const std::vector<ColumnLikelihoodSums> got = slopedPass.run(theta, &wrote);
        setSlopedFactorsEnabled(false);
        const std::vector<ColumnLikelihoodSums> want = numbersPass.run(theta, &wrote);
        setSlopedFactorsEnabled(true);
        EXPECT_EQ(sloped.storedColumns(), numbers.storedColumns());
        for (std::size_t k = 0; k < want.size(); ++k) {
          SCOPED_TRACE(k);
          ASSERT_GT(largest(want[k].theta), 0.0);
          expectSumsToRounding(got[k], want[k], 1e-10);
        }
      }
    }
    host::setDeviceCount(1);
  }
}

// Chunks of several sub-ranges, the last one short, against chunks of one: the same columns, and the same sums to
// rounding (the events' sums are grouped otherwise), at a moved theta and back at the start.
TEST(ColumnLikelihood, SumsDoNotDependOnTheSubRangeLength) {
  for (const GradientCase& c : gradientCases()) {
    SCOPED_TRACE(c.name);
    host::setDeviceCount(c.devices);
    {
      const std::vector<int> sizes = {1700, 600, 2900};  // 2 to 12 events per chunk
      Likelihood whole(c, sizes, 31), split(c, sizes, 31);
      FusedPass wholePass(whole, c.d), splitPass(split, c.d);
      splitPass.setSubEvents(3);
      const std::vector<double> start = whole.initialTheta();
      std::vector<double> moved = start;
      for (double& x : moved) x *= 0.97;
      for (const std::vector<double>& theta : {moved, start}) {
        bool wrote = false;
        const std::vector<ColumnLikelihoodSums> want = wholePass.run(theta, &wrote);
        const std::vector<ColumnLikelihoodSums> got = splitPass.run(theta, &wrote);
        EXPECT_EQ(split.storedColumns(), whole.storedColumns());
        for (std::size_t k = 0; k < want.size(); ++k) {
          SCOPED_TRACE(k);
          expectSumsToRounding(got[k], want[k], 1e-12);
        }
      }
    }
    host::setDeviceCount(1);
  }
}

// Samples that leave events of the blocks' topologies out, or that do not follow one another, are not the pass's.
TEST(ColumnLikelihood, CoversOnlySamplesThatHoldEveryEventInOrder) {
  const GradientCase c = gradientCases()[0];
  Likelihood L(c, {30, 12, 50}, 5);
  const std::vector<ColumnLikelihoodSample> all = {{kData, EventSum::LogIntensity, {}},
                                                   {kBackground, EventSum::LogIntensity, {}},
                                                   {kPhaseSpace, EventSum::Intensity, {}}};
  EXPECT_TRUE(columnLikelihoodCovers(L.calc(), L.eventCounts(), L.eventOffsets(), all));
  EXPECT_FALSE(columnLikelihoodCovers(L.calc(), L.eventCounts(), L.eventOffsets(), {all[0], all[2]}));
  std::vector<std::vector<int>> shifted = L.eventOffsets();
  shifted[0][1] += 1;
  EXPECT_FALSE(columnLikelihoodCovers(L.calc(), L.eventCounts(), shifted, all));
  std::vector<std::vector<int>> fewer = L.eventCounts();
  fewer[0][2] -= 1;
  EXPECT_FALSE(columnLikelihoodCovers(L.calc(), fewer, L.eventOffsets(), all));
}

}  // namespace
}  // namespace ornex
