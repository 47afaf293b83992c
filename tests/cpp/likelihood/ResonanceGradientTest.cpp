// Resonance-parameter gradient. The three passes of the likelihood (data, weighted background, phase space) summed
// into one vector against central finite differences of the same likelihood, evaluated in double from the complex64
// amplitude columns that AmpCalc::reComputeAmps writes at the same barrier radius. Cases: two resonances in a block,
// linked resonances, a Flatte resonance with channels below threshold, masses that enter only as nominal masses,
// identical particles with two and three amplitude terms, on one and two emulated devices (non-zero event offsets:
// every device holds the three samples one after another). Then the contract of the call.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "amplitudes/AmpCalc.h"
#include "amplitudes/ResonanceColumns.h"
#include "DeviceBuffer.h"
#include "support/Kinematics.h"
#include "support/ResonanceLikelihood.h"
#include "support/TopologyRunner.h"

namespace ornex {
namespace {

using namespace testing;

double largestMagnitude(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

// Every slot's derivative of the likelihood from the three passes matches central finite differences of the
// likelihood: to 1e-6 for the double evaluation of the columns (which the stored complex64 columns reproduce to
// single precision), and for the stored columns themselves to what their single-precision rounding leaves of a
// difference quotient. A slot on a parameter no line shape reads gets exactly 0.
TEST(ResonanceGradient, ThreePassesMatchFiniteDifferencesOfTheLikelihood) {
  for (const GradientCase& c : gradientCases()) {
    SCOPED_TRACE(c.name);
    host::setDeviceCount(c.devices);
    {
      Likelihood L(c, {300, 120, 500}, 17);
      const std::vector<double> theta = L.initialTheta();
      ASSERT_FALSE(theta.empty());
      std::vector<double> moved = theta;
      for (double& x : moved) x *= 1.03;
      for (const auto& at : {theta, moved}) {
        L.recompute(at);
        const auto stored = L.storedColumns(), exact = L.exactColumns();
        for (std::size_t g = 0; g < exact.size(); ++g) {
          // Each element to single precision of the largest element of its column.
          const std::size_t nAmps = L.amplitudes();
          std::vector<double> columnMax(nAmps, 0.0);
          for (std::size_t i = 0; i < exact[g].size(); ++i)
            columnMax[i % nAmps] = std::max(columnMax[i % nAmps], std::abs(exact[g][i]));
          double worst = 0.0;
          for (std::size_t i = 0; i < exact[g].size(); ++i)
            worst = std::max(worst, std::abs(stored[g][i] - exact[g][i]) / columnMax[i % nAmps]);
          EXPECT_LT(worst, 1e-6) << "device " << g;
        }
      }
      const std::vector<double> exactGrad = L.gradient(theta, true), storedGrad = L.gradient(theta, false);
      const double largest = largestMagnitude(exactGrad);
      ASSERT_GT(largest, 1.0);
      for (std::size_t k = 0; k < theta.size(); ++k) {
        const std::string& name = L.calc().slots()[k].name;
        const double scale = std::max(std::fabs(theta[k]), 0.05);
        const double fd = L.finiteDifference(theta, k, 1e-4 * scale, true);
        const double fdStored = L.finiteDifference(theta, k, 2e-3 * scale, false);
        if (name == "a1_r") {
          EXPECT_EQ(exactGrad[k], 0.0);
          EXPECT_EQ(storedGrad[k], 0.0);
          EXPECT_EQ(fd, 0.0);
          continue;
        }
        EXPECT_NEAR(exactGrad[k], fd, 1e-6 * std::fabs(fd) + 1e-8 * largest) << name;
        EXPECT_NEAR(storedGrad[k], fdStored, 2e-4 * largest) << name;
      }
    }
    host::setDeviceCount(1);
  }
}

// The line-shape derivatives the passes contract are those of the parameters the blocks hold: on a calculator whose
// columns are still those of the start-up (derivatives formed by a pass of their own), after the recomputation moved
// the parameters, and back, also when the last recomputation did not write derivatives: calculators that reach the
// same parameters along different paths agree.
TEST(ResonanceGradient, FollowsTheParametersOfTheLastRecomputation) {
  const std::vector<GradientCase> cases = gradientCases();
  for (const GradientCase& c : {cases[0], cases[1], cases[4]}) {
    SCOPED_TRACE(c.name);
    host::setDeviceCount(c.devices);
    Likelihood fresh(c, {200, 80, 300}, 31), walked(c, {200, 80, 300}, 31);
    const std::vector<double> theta = fresh.initialTheta();
    std::vector<double> moved = theta;
    for (double& x : moved) x *= 1.05;
    auto expectClose = [](const std::vector<double>& a, const std::vector<double>& b, const char* what) {
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], b[k], 1e-11 * std::fabs(b[k]) + 1e-12) << what;
    };
    const std::vector<double> atStart = fresh.passes(fresh.totals(fresh.storedColumns(), fresh.couplingValues()));
    const std::vector<double> recomputed = walked.gradient(theta, false);
    expectClose(atStart, recomputed, "start-up columns against recomputed ones");
    const std::vector<double> away = walked.gradient(moved, false);
    double change = 0.0;
    for (std::size_t k = 0; k < away.size(); ++k) change = std::max(change, std::fabs(away[k] - recomputed[k]));
    EXPECT_GT(change, 1e-3 * largestMagnitude(recomputed));
    // A calculator whose first columns are those of the moved parameters.
    Likelihood direct(c, {200, 80, 300}, 31);
    expectClose(away, direct.gradient(moved, false), "at the moved parameters");
    expectClose(fresh.gradient(moved, false), away, "at the moved parameters after the start-up's");
    expectClose(walked.gradient(theta, false), recomputed, "back at the start");
    // Columns recomputed without their derivatives (as the Hessian and the results recompute them).
    walked.recompute(moved, false);
    expectClose(walked.passes(walked.totals(walked.storedColumns(), walked.couplingValues())), away,
                "after a recomputation without derivatives");
  }
  host::setDeviceCount(1);
}

/// A case's likelihood on two devices with the totals of the stored columns at the initial parameters.
struct TwoDeviceSetup {
  Likelihood L;
  std::vector<double> theta;
  std::vector<std::vector<std::complex<double>>> S;

  explicit TwoDeviceSetup(GradientCase c) : L((c.devices = 2, c), {200, 80, 300}, 23) {
    theta = L.initialTheta();
    S = L.totalsAt(theta, false);
  }
};

std::vector<float2*> pointers(const std::vector<DeviceBuffer<float2>>& buffers) {
  std::vector<float2*> out;
  for (const auto& b : buffers) out.push_back(b.get());
  return out;
}

// The call adds to grad and leaves it as it was when it does nothing or refuses its arguments: no slots, scale 0,
// counts or coupling lists of the wrong length, a pass beyond a device's events, a negative count, a null factor
// array. An empty offset list starts every device's pass at its first event.
TEST(ResonanceGradient, AddsToTheGradientAndRefusesInconsistentPasses) {
  host::setDeviceCount(2);
  {
    TwoDeviceSetup t(gradientCases().front());
    AmpCalc& calc = t.L.calc();
    const auto f = t.L.factors(t.S, kData);
    const std::vector<float2*> fp = pointers(f);
    const std::vector<int> n = {t.L.count(0, kData), t.L.count(1, kData)}, zero = {0, 0};
    const std::vector<double> initial = {1.0, -2.0, 3.0, 0.5};
    ASSERT_EQ(initial.size(), t.theta.size());
    DeviceBuffer<double> grad = upload(0, initial);
    auto read = [&] { return fromDevice(grad.get(), initial.size()); };
    auto call = [&](const std::vector<float2*>& factors, const std::vector<int>& counts, double scale,
                    const std::vector<int>& offsets, const std::vector<float2*>& couplings) {
      calc.computeResonanceGradient(factors, counts, grad.get(), scale, offsets, couplings, t.L.d());
    };

    call(fp, n, 0.0, zero, t.L.couplings());
    EXPECT_EQ(read(), initial) << "scale 0";
    const std::vector<float2*> oneCoupling = {t.L.couplings()[0]};
    const std::vector<float2*> nullFactors = {fp[0], nullptr};
    EXPECT_THROW(call(fp, {n[0]}, 1.0, zero, t.L.couplings()), std::invalid_argument);
    EXPECT_THROW(call(fp, n, 1.0, zero, oneCoupling), std::invalid_argument);
    EXPECT_THROW(call(fp, {n[0], -1}, 1.0, zero, t.L.couplings()), std::invalid_argument);
    EXPECT_THROW(call(nullFactors, n, 1.0, zero, t.L.couplings()), std::invalid_argument);
    // Device 1's data pass moved to end one event behind its last event.
    const int beyond = t.L.start(1, kPhaseSpace) + t.L.count(1, kPhaseSpace) - n[1] + 1;
    EXPECT_THROW(call(fp, n, 1.0, {0, beyond}, t.L.couplings()), std::invalid_argument);
    EXPECT_EQ(read(), initial) << "refused calls";

    call(fp, n, 1.0, zero, t.L.couplings());
    const std::vector<double> once = read();
    call(fp, n, 1.0, {}, t.L.couplings());
    const std::vector<double> twice = read();
    for (std::size_t k = 0; k < initial.size(); ++k) {
      EXPECT_NE(once[k], initial[k]);
      EXPECT_NEAR(twice[k] - once[k], once[k] - initial[k], 1e-9 * std::fabs(once[k] - initial[k])) << k;
    }

    // Without slots nothing is touched.
    AmpCalc fixed;
    auto cas = cascadeModel().topology();
    std::mt19937_64 rng(5);
    cas->computeSLAmps({cascadeEvents(cascadeModel(), 4, rng), cascadeEvents(cascadeModel(), 3, rng)});
    fixed.addBlock(cas, {bwr("a1", "A", 3, 1, {1.9, 0.25})}, 0, {{}}, {}, {}, {});
    fixed.computeResonanceGradient(fp, n, grad.get(), 1.0, zero, t.L.couplings(), t.L.d());
    EXPECT_EQ(read(), twice) << "no slots";
  }
  host::setDeviceCount(1);
}

// The main device is the current one: from device 1 the sum lands in a vector on device 1, equal to the sum on
// device 0, and device 1 stays current. The scratch is kept: with every device's memory budget at what the device
// holds, later calls still run. A call that cannot allocate its scratch throws with the device named, leaves grad
// as it was and the caller's device current.
TEST(ResonanceGradient, GathersOnTheCurrentDeviceAndKeepsItsScratch) {
  host::setDeviceCount(2);
  {
    TwoDeviceSetup t(gradientCases().front());
    const auto f = t.L.factors(t.S, kPhaseSpace);
    const std::vector<float2*> fp = pointers(f);
    const std::vector<int> n = {t.L.count(0, kPhaseSpace), t.L.count(1, kPhaseSpace)};
    const std::vector<int> offsets = {t.L.start(0, kPhaseSpace), t.L.start(1, kPhaseSpace)};
    const std::vector<double> zeros(t.theta.size(), 0.0);
    auto gradientOn = [&](int device) {
      DeviceBuffer<double> grad = upload(device, zeros);
      cudaSetDevice(device);
      t.L.calc().computeResonanceGradient(fp, n, grad.get(), -1.0, offsets, t.L.couplings(), t.L.d());
      EXPECT_EQ(currentDevice(), device);
      cudaSetDevice(0);
      return fromDevice(grad.get(), zeros.size());
    };
    const std::vector<double> on0 = gradientOn(0), on1 = gradientOn(1);
    for (std::size_t k = 0; k < zeros.size(); ++k) {
      EXPECT_NE(on0[k], 0.0);
      EXPECT_NEAR(on1[k], on0[k], 1e-12 * std::fabs(on0[k])) << k;
    }

    // Lower every budget to what its device holds, the gradient vector included.
    DeviceBuffer<double> grad = upload(0, zeros);
    const std::size_t held = std::max(host::allocatedBytes(0), host::allocatedBytes(1));
    DeviceBuffer<char> filler0(0, held - host::allocatedBytes(0), "filler");
    DeviceBuffer<char> filler1(1, held - host::allocatedBytes(1), "filler");
    host::setDeviceMemoryBudget(held);
    EXPECT_NO_THROW(t.L.calc().computeResonanceGradient(fp, n, grad.get(), -1.0, offsets, t.L.couplings(), t.L.d()));
    const std::vector<double> tight = fromDevice(grad.get(), zeros.size());
    for (std::size_t k = 0; k < zeros.size(); ++k) EXPECT_NEAR(tight[k], on0[k], 1e-12 * std::fabs(on0[k])) << k;

    // More slots than any call so far: the scratch must grow, which the budget does not allow on device 1.
    host::resetDeviceMemoryBudget();
    AmpCalc wide;
    auto cas = cascadeModel().topology();
    std::mt19937_64 rng(9);
    cas->computeSLAmps({cascadeEvents(cascadeModel(), 4, rng), cascadeEvents(cascadeModel(), 3, rng)});
    std::vector<Resonance> comb;
    for (int r = 0; r < 8; ++r)
      comb.push_back(bwr("x" + std::to_string(r), r < 4 ? "A" : "B", 3, r < 4 ? 1 : -1, {r < 4 ? 1.9 : 0.9, 0.1}));
    wide.addBlock(cas, comb, 0, std::vector<std::vector<int>>(comb.size(), {-1}), {}, {}, {});
    ASSERT_EQ(wide.nFreeResParams(), 16u);
    cudaSetDevice(0);
    const std::vector<double> marks(16, 0.25);
    DeviceBuffer<double> wideGrad = upload(0, marks);
    const std::size_t budget = std::max(host::allocatedBytes(0), host::allocatedBytes(1)) + (1 << 16);
    host::setDeviceMemoryBudget(budget);
    DeviceBuffer<char> full1(1, budget - host::allocatedBytes(1), "filler");
    const std::vector<int> few = {4, 3};
    try {
      wide.computeResonanceGradient(fp, few, wideGrad.get(), 1.0, {}, t.L.couplings(), t.L.d());
      ADD_FAILURE() << "a scratch that cannot grow must be refused";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("device 1"), std::string::npos) << e.what();
    }
    EXPECT_EQ(currentDevice(), 0);
    EXPECT_EQ(fromDevice(wideGrad.get(), marks.size()), marks);
    host::resetDeviceMemoryBudget();
  }
  host::setDeviceCount(1);
}

}  // namespace
}  // namespace ornex
