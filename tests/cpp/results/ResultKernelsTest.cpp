// Fit weights, per-combination intensities and the packed interference matrix against a direct double-precision
// sum over a seeded random amplitude block; the instance choice, the limits that are refused and the cases with
// nothing to add.

#include <gtest/gtest.h>

#include <complex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Backend.h"
#include "DeviceBuffer.h"
#include "likelihood/LikelihoodTestSupport.h"
#include "results/ResultKernels.h"

namespace ornex {
namespace {

using testsupport::readBack;
using testsupport::toDevice;
using cd = std::complex<double>;

/// One device's amplitude block: A(e, p, a) at (e nPol + p) nAmp + a, couplings and combination counts.
struct Block {
  int nEv = 0, nAmp = 0, nPol = 0;
  std::vector<int> counts;
  std::vector<float2> amps, couplings;

  cd amp(int e, int p, int a) const {
    const float2 x = amps[(static_cast<std::size_t>(e) * nPol + p) * nAmp + a];
    return cd(x.x, x.y);
  }
  cd coupling(int a) const { return cd(couplings[a].x, couplings[a].y); }
};

Block randomBlock(unsigned seed, int nEv, int nPol, std::vector<int> counts, int nAmp = -1) {
  Block b;
  b.nEv = nEv;
  b.nPol = nPol;
  b.counts = std::move(counts);
  b.nAmp = nAmp >= 0 ? nAmp : std::accumulate(b.counts.begin(), b.counts.end(), 0);
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  b.amps.resize(static_cast<std::size_t>(nEv) * nPol * b.nAmp);
  for (auto& x : b.amps) x = float2{gauss(rng), gauss(rng)};
  b.couplings.resize(b.nAmp);
  for (auto& x : b.couplings) x = float2{gauss(rng), gauss(rng)};
  return b;
}

struct Results {
  std::vector<double> w, P, I;
  double S = 0.0;
};

/// The sums written out one by one in double: w, S, P, and I packed row by row (i <= j) by enumeration.
Results reference(const Block& b) {
  const int nRes = static_cast<int>(b.counts.size());
  Results r;
  r.w.assign(b.nEv, 0.0);
  r.P.assign(static_cast<std::size_t>(nRes) * b.nEv, 0.0);
  std::vector<std::vector<double>> M(nRes, std::vector<double>(nRes, 0.0));
  for (int e = 0; e < b.nEv; ++e)
    for (int p = 0; p < b.nPol; ++p) {
      cd total = 0.0;
      std::vector<cd> partial(nRes, 0.0);
      for (int rr = 0, a = 0; rr < nRes; ++rr)
        for (int c = 0; c < b.counts[rr]; ++c, ++a) {
          partial[rr] += b.coupling(a) * b.amp(e, p, a);
        }
      for (int a = 0; a < b.nAmp; ++a) total += b.coupling(a) * b.amp(e, p, a);
      r.w[e] += std::norm(total);
      for (int i = 0; i < nRes; ++i) {
        r.P[static_cast<std::size_t>(i) * b.nEv + e] += std::norm(partial[i]);
        M[i][i] += std::norm(partial[i]);
        for (int j = i + 1; j < nRes; ++j) M[i][j] += 2.0 * std::real(partial[i] * std::conj(partial[j]));
      }
    }
  r.S = std::accumulate(r.w.begin(), r.w.end(), 0.0);
  for (int i = 0; i < nRes; ++i)
    for (int j = i; j < nRes; ++j) r.I.push_back(M[i][j] / r.S);
  return r;
}

/// computeResults on `device` (made current) with S, P and I set to `initial` before the call.
Results run(const Block& b, double initial = 0.0, int device = 0) {
  DeviceGuard onDevice(device);
  const int nRes = static_cast<int>(b.counts.size());
  const std::size_t nI = static_cast<std::size_t>(nRes) * (nRes + 1) / 2;
  auto amps = toDevice(b.amps, device), couplings = toDevice(b.couplings, device);
  auto counts = toDevice(b.counts, device);
  auto w = toDevice(std::vector<double>(b.nEv, initial), device);
  auto S = toDevice(std::vector<double>{initial}, device);
  auto P = toDevice(std::vector<double>(static_cast<std::size_t>(nRes) * b.nEv, initial), device);
  auto I = toDevice(std::vector<double>(nI, initial), device);
  computeResults(amps.get(), couplings.get(), w.get(), S.get(), P.get(), I.get(), counts.get(), nRes, b.nEv, b.nAmp,
                 b.nPol);
  Results r;
  r.w = readBack(w.get(), w.size());
  r.S = readBack(S.get(), 1)[0];
  r.P = readBack(P.get(), P.size());
  r.I = readBack(I.get(), I.size());
  return r;
}

/// Products are complex64, sums double: agreement to single-precision rounding of the terms.
void expectClose(const std::vector<double>& got, const std::vector<double>& want, double scale, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 2e-6 * scale) << what << " " << k;
}

void expectMatchesReference(const Block& b) {
  const Results want = reference(b), got = run(b);
  const double perEvent = want.S / b.nEv;
  expectClose(got.w, want.w, perEvent, "w");
  EXPECT_NEAR(got.S, want.S, 2e-6 * want.S);
  expectClose(got.P, want.P, perEvent, "P");
  expectClose(got.I, want.I, 1.0, "I");
}

struct BlockCase {
  const char* name;
  int nEv, nPol;
  std::vector<int> counts;
  int nAmp;  // -1: the counts cover all columns
};

class ResultsAgainstReference : public ::testing::TestWithParam<BlockCase> {};

// Several blocks of 128 threads, a combination without columns in the middle, counts covering fewer columns than
// the matrix has.
TEST_P(ResultsAgainstReference, WeightsIntensitiesAndPackedInterference) {
  const BlockCase& c = GetParam();
  expectMatchesReference(randomBlock(11, c.nEv, c.nPol, c.counts, c.nAmp));
}

INSTANTIATE_TEST_SUITE_P(Blocks, ResultsAgainstReference,
                         ::testing::Values(BlockCase{"three_blocks", 300, 2, {2, 3, 1, 4}, -1},
                                           BlockCase{"zero_count", 77, 3, {2, 0, 3}, -1},
                                           BlockCase{"unpolarised", 129, 1, {1, 1, 5}, -1},
                                           BlockCase{"columns_left_over", 40, 2, {2, 1}, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// Row by row through the upper triangle, diagonal included, counts 0, 1, 2, ...; (j, i) finds the same element.
TEST(ResultsPacking, InterferenceIndexEnumeratesTheUpperTriangle) {
  for (int n : {1, 2, 7}) {
    int next = 0;
    for (int i = 0; i < n; ++i)
      for (int j = i; j < n; ++j) {
        EXPECT_EQ(getInterferenceIndex(i, j, n), next) << n << " " << i << " " << j;
        EXPECT_EQ(getInterferenceIndex(j, i, n), next) << n << " " << j << " " << i;
        ++next;
      }
    EXPECT_EQ(next, n * (n + 1) / 2);
  }
}

// The instance switches at 50 and 200 combinations; the results are the same on both sides of each switch.
TEST(ResultsInstances, ChoiceAtTheCapacitiesAndResultsEqualTheReference) {
  EXPECT_EQ(interferenceInstanceCapacity(1), 50);
  EXPECT_EQ(interferenceInstanceCapacity(50), 50);
  EXPECT_EQ(interferenceInstanceCapacity(51), 200);
  EXPECT_EQ(interferenceInstanceCapacity(200), 200);
  EXPECT_EQ(interferenceInstanceCapacity(201), 1000);
  EXPECT_EQ(interferenceInstanceCapacity(1000), 1000);
  for (int nRes : {50, 51, 201}) {
    SCOPED_TRACE(nRes);
    std::vector<int> counts(nRes, 1);
    counts[nRes / 2] = 2;
    expectMatchesReference(randomBlock(5 + nRes, 6, 2, counts));
  }
}

TEST(ResultsSums, OneCombinationOfAllColumnsGivesTheWeightsAndUnitInterference) {
  const Block b = randomBlock(3, 50, 2, {7});
  const Results got = run(b);
  for (int e = 0; e < b.nEv; ++e) EXPECT_NEAR(got.P[e], got.w[e], 2e-6 * got.w[e]) << e;
  ASSERT_EQ(got.I.size(), 1u);
  EXPECT_NEAR(got.I[0], 1.0, 1e-6);
}

// sum_(i <= j) I(i, j) = sum |sum_r A_r|^2 / S = 1 when the counts cover every column.
TEST(ResultsSums, InterferenceMatrixSumsToOne) {
  const Results got = run(randomBlock(8, 90, 2, {1, 2, 0, 3, 1}));
  EXPECT_NEAR(std::accumulate(got.I.begin(), got.I.end(), 0.0), 1.0, 1e-6);
}

TEST(ResultsSums, ZeroCouplingsAddZerosNotNaN) {
  Block b = randomBlock(4, 20, 2, {2, 2});
  for (auto& c : b.couplings) c = float2{0.0f, 0.0f};
  const Results got = run(b);
  EXPECT_EQ(got.S, 0.0);
  for (double x : got.w) EXPECT_EQ(x, 0.0);
  for (double x : got.P) EXPECT_EQ(x, 0.0);
  for (double x : got.I) EXPECT_EQ(x, 0.0);
}

TEST(ResultsSums, NoEventsAddNothing) {
  const Results got = run(randomBlock(4, 0, 2, {2, 2}), 7.0);
  EXPECT_EQ(got.S, 7.0);
  for (double x : got.I) EXPECT_EQ(x, 7.0);
}

struct Refusal {
  const char* name;
  int nRes, nEv, nAmp, nPol;
  std::vector<int> counts;  // uploaded as the counts (nRes entries are read)
  const char* message;      // part of the exception text
};

class ResultsRefusals : public ::testing::TestWithParam<Refusal> {};

// Refused before any kernel runs: the caller's buffers keep their contents.
TEST_P(ResultsRefusals, ThrowInvalidArgumentAndTouchNothing) {
  const Refusal& c = GetParam();
  const std::size_t nRes = static_cast<std::size_t>(std::max(c.nRes, 1));
  auto amps = toDevice(std::vector<float2>(4 * 4 * 2, float2{1.0f, 0.0f}));
  auto couplings = toDevice(std::vector<float2>(4, float2{1.0f, 0.0f}));
  std::vector<int> counts = c.counts;
  counts.resize(nRes, 0);
  auto deviceCounts = toDevice(counts);
  auto w = toDevice(std::vector<double>(4, 7.0)), S = toDevice(std::vector<double>{7.0});
  auto P = toDevice(std::vector<double>(nRes * 4, 7.0)), I = toDevice(std::vector<double>(nRes * (nRes + 1) / 2, 7.0));
  try {
    computeResults(amps.get(), couplings.get(), w.get(), S.get(), P.get(), I.get(), deviceCounts.get(), c.nRes, c.nEv,
                   c.nAmp, c.nPol);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
  for (const auto* buffer : {&w, &S, &P, &I})
    for (double x : readBack(buffer->get(), buffer->size())) EXPECT_EQ(x, 7.0);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ResultsRefusals,
    ::testing::Values(
        Refusal{
            "more_than_1000", 1001, 4, 4, 2, {4}, "1001 resonance combinations exceed the supported maximum of 1000"},
        Refusal{"no_combination", 0, 4, 4, 2, {}, "nRes = 0"},
        Refusal{"negative_events", 2, -1, 4, 2, {2, 2}, "nEv = -1"},
        Refusal{"no_polarization", 2, 4, 4, 0, {2, 2}, "nPol = 0"},
        Refusal{"counts_beyond_the_columns", 2, 4, 4, 2, {3, 2}, "sum to 5, more than the 4 amplitude columns"},
        Refusal{"negative_count", 2, 4, 4, 2, {5, -1}, "combination 1 has a negative count -1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The per-event totals (nEv nPol complex64, 16000 bytes here) are the one temporary: a budget one byte short of
// them fails naming device and bytes and frees what it took; a budget of exactly them suffices, where a buffer of
// the coupling-scaled amplitudes (four times larger) would not fit.
TEST(ResultsMemory, OnlyThePerEventTotalsAreAllocated) {
  testsupport::DeviceSetup restore;
  const Block b = randomBlock(2, 1000, 2, {2, 2});
  auto amps = toDevice(b.amps), couplings = toDevice(b.couplings);
  auto counts = toDevice(b.counts);
  auto w = toDevice(std::vector<double>(b.nEv, 0.0)), S = toDevice(std::vector<double>{0.0});
  auto P = toDevice(std::vector<double>(2 * b.nEv, 0.0)), I = toDevice(std::vector<double>(3, 0.0));
  const std::size_t before = host::allocatedBytes(0), totals = 16000;
  const auto call = [&] {
    computeResults(amps.get(), couplings.get(), w.get(), S.get(), P.get(), I.get(), counts.get(), 2, b.nEv, b.nAmp,
                   b.nPol);
  };
  host::setDeviceMemoryBudget(before + totals - 1);
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("16000 bytes on device 0"), std::string::npos) << e.what();
  }
  EXPECT_EQ(host::allocatedBytes(0), before);
  host::setDeviceMemoryBudget(before + totals);
  ASSERT_NO_THROW(call());
  EXPECT_NEAR(readBack(S.get(), 1)[0], reference(b).S, 1e-5 * reference(b).S);
}

// On the second of two devices: the call works on the current device, where the inputs are.
TEST(ResultsDevices, RunsOnTheCurrentDevice) {
  testsupport::DeviceSetup restore;
  host::setDeviceCount(2);
  const Block b = randomBlock(6, 140, 2, {3, 1, 2});
  const Results want = reference(b);
  const Results got = run(b, 0.0, 1);
  expectClose(got.w, want.w, want.S / b.nEv, "w");
  expectClose(got.I, want.I, 1.0, "I");
}

}  // namespace
}  // namespace ornex
