// Fit weights, per-combination intensities and the packed interference matrix against a direct double-precision
// sum over a seeded random amplitude block; the chunks of events, the limits that are refused, the temporaries and
// the cases with nothing to add.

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

/// computeResults on `device` (made current) with S, P and I set to `initial` before the call, in chunks of
/// chunkEvents events (0: the automatic size).
Results run(const Block& b, double initial = 0.0, int device = 0, int chunkEvents = 0) {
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
                 b.nPol, chunkEvents);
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

void expectMatchesReference(const Block& b, int chunkEvents = 0) {
  const Results want = reference(b), got = run(b, 0.0, 0, chunkEvents);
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

struct ChunkCase {
  const char* name;
  int nEv, nPol, nRes, chunkEvents;  // chunkEvents 0: the automatic size
};

class ResultsInChunks : public ::testing::TestWithParam<ChunkCase> {};

// Chunks of one event, chunks that do not divide the events, a chunk larger than the events, and combinations
// beyond a thousand: every chunk's terms land once, at the right events of P.
TEST_P(ResultsInChunks, EqualTheReference) {
  const ChunkCase& c = GetParam();
  std::vector<int> counts(c.nRes, 1);
  counts[c.nRes / 2] = 2;
  counts[c.nRes - 1] = 0;
  expectMatchesReference(randomBlock(5 + c.nRes, c.nEv, c.nPol, counts), c.chunkEvents);
}

INSTANTIATE_TEST_SUITE_P(Chunks, ResultsInChunks,
                         ::testing::Values(ChunkCase{"one_event_chunks", 9, 2, 5, 1},
                                           ChunkCase{"uneven_chunks", 300, 3, 6, 7},
                                           ChunkCase{"chunk_beyond_the_events", 20, 2, 4, 64},
                                           ChunkCase{"fifty_one_combinations", 12, 2, 51, 0},
                                           ChunkCase{"over_a_thousand_combinations", 5, 2, 1200, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The chunk keeps the columns of one product within kInterferenceChunkColumns and the combination amplitudes and
// intensities within kInterferenceChunkBytes (per event nRes (nPol 8 + 8) bytes), and never exceeds the events.
TEST(ResultsInChunks, ChunkSizeFollowsTheColumnAndByteBounds) {
  struct Case {
    int nRes, nEv, nPol, events;
  };
  const std::size_t perEvent5000x1 = 5000 * (8 + 8);
  for (const Case& c : {Case{4, 100, 8, 100}, Case{4, 100000, 8, kInterferenceChunkColumns / 8},
                        Case{4, 100000, 1, kInterferenceChunkColumns}, Case{2, 0, 4, 0},
                        Case{5000, 100000, 1, static_cast<int>(kInterferenceChunkBytes / perEvent5000x1)},
                        Case{1, 10, 10000, 1}}) {
    EXPECT_EQ(interferenceChunkEvents(c.nRes, c.nEv, c.nPol), c.events) << c.nRes << " " << c.nEv << " " << c.nPol;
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
        Refusal{"no_combination", 0, 4, 4, 2, {}, "nRes = 0"},
        Refusal{"negative_events", 2, -1, 4, 2, {2, 2}, "nEv = -1"},
        Refusal{"no_polarization", 2, 4, 4, 0, {2, 2}, "nPol = 0"},
        Refusal{"counts_beyond_the_columns", 2, 4, 4, 2, {3, 2}, "sum to 5, more than the 4 amplitude columns"},
        Refusal{"negative_count", 2, 4, 4, 2, {5, -1}, "combination 1 has a negative count -1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The temporaries are the per-event totals (nEv nPol complex64, 8000 bytes here), freed before the chunk's buffers:
// B (nRes x chunk nPol complex64), the intensities (nRes x chunk doubles) and the nRes x nRes product. With chunks
// of 50 of the 500 events they take 50 x 2 x 10 x 8 + 10 x 50 x 8 + 10 x 10 x 8 = 12800 bytes, where the combination
// amplitudes of all events alone would take 80000: a budget one byte short fails naming device and bytes and frees
// what it took, the exact budget suffices and gives the reference.
TEST(ResultsMemory, TemporariesAreBoundedByTheChunk) {
  testsupport::DeviceSetup restore;
  std::vector<int> counts(10, 1);
  const Block b = randomBlock(2, 500, 2, counts);
  auto amps = toDevice(b.amps), couplings = toDevice(b.couplings);
  auto deviceCounts = toDevice(b.counts);
  auto w = toDevice(std::vector<double>(b.nEv, 0.0)), S = toDevice(std::vector<double>{0.0});
  auto P = toDevice(std::vector<double>(10 * b.nEv, 0.0)), I = toDevice(std::vector<double>(55, 0.0));
  const std::size_t before = host::allocatedBytes(0), chunkBytes = 12800;
  const auto call = [&] {
    computeResults(amps.get(), couplings.get(), w.get(), S.get(), P.get(), I.get(), deviceCounts.get(), 10, b.nEv,
                   b.nAmp, b.nPol, 50);
  };
  host::setDeviceMemoryBudget(before + chunkBytes - 1);
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("bytes on device 0"), std::string::npos) << e.what();
  }
  EXPECT_EQ(host::allocatedBytes(0), before);
  for (auto* buffer : {&w, &S, &P, &I}) cudaMemset(buffer->get(), 0, buffer->bytes());
  host::setDeviceMemoryBudget(before + chunkBytes);
  ASSERT_NO_THROW(call());
  const Results want = reference(b);
  EXPECT_NEAR(readBack(S.get(), 1)[0], want.S, 1e-5 * want.S);
  expectClose(readBack(I.get(), I.size()), want.I, 1.0, "I");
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
