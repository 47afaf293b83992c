// Start-up of the analysis object on generated events: the split over emulated devices, the amplitude buffers and
// the Gram matrix, weights, parameter names, and the failures that must leave nothing allocated.

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Backend.h"
#include "analysis/Analysis.h"
#include "support/AnalysisFixtures.h"

namespace ornex {
namespace {

using testing::bundledModel;
using testing::Devices;
using testing::replaceAll;
using testing::TempDir;
using testing::writeEvents;
using testing::writeModel;
using cfloat = std::complex<float>;

/// Device g's amplitudes of sample s as host values, event-major (events x nPol x nAmps).
std::vector<cfloat> sampleAmps(const analysis& a, int g, int s) {
  // Offsets count complex values, not bytes or events, and sample s ends where sample s + 1 would
  // begin. A device with no events of s therefore gives an empty range and an empty vector.
  const auto& offsets = a.gpuAmpOffsets().at(g);
  const std::size_t n = offsets.at(s + 1) - offsets.at(s);
  std::vector<cfloat> host(n);
  // An empty slice is not copied, because a device without events has a null buffer. Device 0 is
  // made current again after the copy, so callers can go on as if no device had been switched.
  if (n > 0) {
    cudaSetDevice(g);
    cudaMemcpy(host.data(), a.amplitudeBuffers().at(g) + offsets.at(s), n * sizeof(cfloat), cudaMemcpyDeviceToHost);
    cudaSetDevice(0);
  }
  return host;
}

// Sums the bytes still held on devices [0, devices); zero after a failed construction shows that
// no device kept a buffer.
std::size_t totalAllocated(int devices) {
  std::size_t bytes = 0;
  for (int g = 0; g < devices; ++g) bytes += host::allocatedBytes(g);
  return bytes;
}

// The parameter is the number of emulated devices.
class AnalysisOnDevices : public ::testing::TestWithParam<int> {};

// The same events on 1, 2 and 3 devices: contiguous slices (the first n mod G devices take one more), the same
// amplitudes in the same order, and the Gram matrix of all devices' phase-space amplitudes.
TEST_P(AnalysisOnDevices, SplitsSamplesAndSumsTheGramMatrixOverDevices) {
  TempDir dir;
  const std::string config = writeModel(dir, writeEvents(dir, "phsp.dat", 23, 1), writeEvents(dir, "data.dat", 7, 2));
  std::vector<cfloat> reference;
  {
    // The reference comes from an analysis made before the device count changes, and its block
    // ends its lifetime before `Devices` takes effect. Sample 0 is phase space and sample 1 is
    // data.
    analysis one(config);
    reference = sampleAmps(one, 0, 0);
  }
  const int G = GetParam();
  Devices devices(G);
  analysis a(config);
  ASSERT_TRUE(a.isValid());
  const int A = a.nAmplitudes(), P = a.getNPolarizations();
  ASSERT_EQ(P, 2 * 2 * 2);  // J/psi [1, -1] x p x pbar (eta is spinless)
  std::vector<cfloat> joined;
  for (int g = 0; g < G; ++g) {
    const auto& counts = a.gpuEventCounts().at(g);
    // With G = 3 the 23 phase-space events split as 8, 8, 7 and the 7 data events as 3, 2, 2; with
    // G = 2 they split as 12, 11 and 4, 3.
    EXPECT_EQ(counts[0], 23 / G + (g < 23 % G ? 1 : 0));
    EXPECT_EQ(counts[1], 7 / G + (g < 7 % G ? 1 : 0));
    // Event offsets are running sums inside one device, starting at 0 on each: device 0 of three
    // has {0, 8, 11}. The amplitude offsets follow the same order but are scaled by P * A values
    // per event.
    EXPECT_EQ(a.gpuEventOffsets()[g], (std::vector<int>{0, counts[0], counts[0] + counts[1]}));
    EXPECT_EQ(a.gpuAmpOffsets()[g].back(), (counts[0] + counts[1]) * P * A);
    const auto amps = sampleAmps(a, g, 0);
    joined.insert(joined.end(), amps.begin(), amps.end());
  }
  ASSERT_EQ(joined.size(), reference.size());
  // Equality is exact even for floats: an event's amplitudes must not depend on the device that
  // computes them or on its neighbours in the slice.
  for (std::size_t i = 0; i < joined.size(); ++i) ASSERT_EQ(joined[i], reference[i]) << i;

  std::vector<cfloat> gram(static_cast<std::size_t>(A) * A);
  cudaMemcpy(gram.data(), a.phspGram(), gram.size() * sizeof(cfloat), cudaMemcpyDeviceToHost);
  for (int i = 0; i < A; ++i) {
    for (int j = 0; j < A; ++j) {
      std::complex<double> expected = 0;
      // A column is one event with one polarization, so there are 23 * P of them, and amplitude i
      // of column col sits at col * A + i. The sum runs in double so that its own rounding stays
      // well below the tolerance.
      for (std::size_t col = 0; col < joined.size() / A; ++col)
        expected += std::complex<double>(joined[col * A + i]) * std::conj(std::complex<double>(joined[col * A + j]));
      // The divisor is the number of phase-space events on all devices, not the number of columns:
      // polarizations are summed, events are averaged.
      expected /= 23.0;
      // The Gram matrix is read column-major, with element (i, j) at i + j * A. The tolerance is
      // relative for large elements and falls back to 1e-5 for elements near zero.
      EXPECT_NEAR(std::abs(std::complex<double>(gram[i + j * A]) - expected), 0.0, 1e-5 * (1 + std::abs(expected)))
          << i << "," << j;
    }
  }
}

// The one-device case compares two separate runs of the same set-up, so it also shows that the
// amplitudes are reproducible.
INSTANTIATE_TEST_SUITE_P(Devices, AnalysisOnDevices, ::testing::Values(1, 2, 3));

TEST(Analysis, DevicesWithoutEventsWork) {
  TempDir dir;
  Devices devices(4);
  {
    // Devices 2 and 3 get phase space but no data here: 10 events give 3, 3, 2, 2 and 2 events
    // give 1, 1, 0, 0. The block frees these buffers before the next analysis is made.
    analysis a(writeModel(dir, writeEvents(dir, "phsp.dat", 10, 1), writeEvents(dir, "data.dat", 2, 2)));
    EXPECT_EQ(a.gpuEventCounts(), (std::vector<std::vector<int>>{{3, 1}, {3, 1}, {2, 0}, {2, 0}}));
  }
  // Now both samples have fewer events than there are devices, so devices 2 and 3 stay wholly idle
  // and must keep null buffers while the analysis remains valid.
  analysis a(writeModel(dir, writeEvents(dir, "phsp.dat", 2, 1), writeEvents(dir, "data.dat", 2, 2)));
  EXPECT_EQ(a.gpuEventCounts(), (std::vector<std::vector<int>>{{1, 1}, {1, 1}, {0, 0}, {0, 0}}));
  EXPECT_EQ(a.amplitudeBuffers()[2], nullptr);
  EXPECT_EQ(a.amplitudeBuffers()[3], nullptr);
  EXPECT_TRUE(a.isValid());
}

TEST(Analysis, ParameterNamesFollowTheSlotsOfTransLinkedResonances) {
  TempDir dir;
  const std::string phsp = writeEvents(dir, "phsp.dat", 12, 1), data = writeEvents(dir, "data.dat", 5, 2);
  analysis a(writeModel(dir, phsp, data));
  const auto names = a.getParamNames();
  const auto amps = a.getAmplitudeNames();
  // One name per amplitude comes first, then the two free line-shape parameters. The parameter
  // count differs from the name count because an amplitude takes two parameters: 2 * amps + 2.
  ASSERT_EQ(names.size(), amps.size() + 2);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + amps.size()), amps);
  EXPECT_EQ(names[amps.size()], "N1535_mass");
  EXPECT_EQ(names[amps.size() + 1], "N1535_width");
  EXPECT_EQ(a.getNFreeTheta(), 2);
  EXPECT_EQ(a.getNParams(), 2 * static_cast<int>(amps.size()) + 2);

  // The candidates of the second chain in the other order: the same columns under the same names, so every
  // resonance keeps its own line shape, and still one set of N1535 slots.
  std::string swapped = bundledModel();
  const std::string candidates = "[{J: 1/2, P: 1}]: [N1535, N1650]";
  // Without this check a changed bundled model would leave the text unswapped, and the comparison
  // below would pass by comparing a model with itself.
  ASSERT_NE(swapped.find(candidates), std::string::npos);
  replaceAll(swapped, candidates, "[{J: 1/2, P: 1}]: [N1650, N1535]");
  TempDir dir2;
  analysis b(writeModel(dir2, phsp, data, "", swapped));
  EXPECT_EQ(b.getNFreeTheta(), 2);
  const auto ampsB = b.getAmplitudeNames();
  const auto colsA = sampleAmps(a, 0, 1), colsB = sampleAmps(b, 0, 1);
  const std::size_t A = amps.size();
  ASSERT_EQ(ampsB.size(), A);
  for (std::size_t j = 0; j < A; ++j) {
    // Amplitudes are matched by name because the swap may move their columns. An unknown name
    // gives i == A, which the assertion stops before it is used as an index.
    const std::size_t i = std::find(amps.begin(), amps.end(), ampsB[j]) - amps.begin();
    ASSERT_LT(i, A) << ampsB[j];
    for (std::size_t col = 0; col < colsA.size() / A; ++col)
      ASSERT_EQ(colsA[col * A + i], colsB[col * A + j]) << ampsB[j];
  }
}

TEST(Analysis, BackgroundWeightsAreSummedAndMismatchedListsRefused) {
  TempDir dir;
  Devices devices(2);
  const std::string phsp = writeEvents(dir, "phsp.dat", 6, 1), data = writeEvents(dir, "data.dat", 5, 2);
  const std::string bkg = writeEvents(dir, "bkg.dat", 3, 3);
  {
    // The extra text goes into the configuration as it stands, so its indentation and line ends
    // matter. A constant weight applies per event: 3 * 0.5 = 1.5, summed over both devices.
    analysis a(writeModel(dir, phsp, data, "  bkg: [dat, " + bkg + "]\n  bkg_weights: [\"0.5\"]\n"));
    EXPECT_DOUBLE_EQ(a.bkgWeightSum(), 1.5);
  }
  {
    // Without a weight list each background event counts as 1, hence 3.0.
    analysis a(writeModel(dir, phsp, data, "  bkg: [dat, " + bkg + "]\n"));
    EXPECT_DOUBLE_EQ(a.bkgWeightSum(), 3.0);
  }
  // Two weights for three background events; the message has to name the file and both numbers.
  std::ofstream(dir.file("w.dat")) << "0.1 0.2\n";
  try {
    analysis a(writeModel(dir, phsp, data, "  bkg: [dat, " + bkg + "]\n  bkg_weights: [dat, " + dir.file("w.dat") + "]\n"));
    FAIL() << "a short weight list was accepted";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("w.dat"), std::string::npos) << what;
    EXPECT_NE(what.find("2"), std::string::npos) << what;
    EXPECT_NE(what.find("3"), std::string::npos) << what;
  }
  // A constructor that throws gets no destructor call, so whatever it had put on either device
  // must be released by its members.
  EXPECT_EQ(totalAllocated(2), 0u);
}

TEST(Analysis, PolarizedSpinHalfParticleSelectsItsHelicity) {
  TempDir dir;
  std::string text = bundledModel();
  replaceAll(text, "p: {J: 1/2, P: 1, mass: 0.93827, tex: \"p\"}",
             "p: {J: 1/2, P: 1, mass: 0.93827, tex: \"p\", polarization: [1/2]}");
  analysis a(writeModel(dir, writeEvents(dir, "phsp.dat", 4, 1), writeEvents(dir, "data.dat", 3, 2), "", text));
  // Configured order Jpsi (3, polarized [1, -1]), p (2, polarized [1]), pbar (2), eta (1): 2 x 1 x 2 x 1 = 4
  // configurations out of 3 x 2 x 2 x 1 = 12 helicity states, p always at its index 0 (helicity +1/2).
  EXPECT_EQ(a.getNPolarizations(), 4);
  // The last particle runs fastest, so the strides are 4 for Jpsi, 2 for p and 1 for pbar. Jpsi
  // keeps its indices 0 and 2, p its index 0: 0 + 0 + {0, 1} and 8 + 0 + {0, 1}.
  EXPECT_EQ(a.polarizationMap(), (std::vector<int>{0, 1, 8, 9}));
}

// One edit of the bundled model that must make construction fail; an empty `change` would leave
// the model as it is.
struct Refusal {
  std::string name;
  std::string change;       ///< text replaced in the bundled model ...
  std::string replacement;  ///< ... by this
  std::string message;      ///< a part of the error
};

class AnalysisRefuses : public ::testing::TestWithParam<Refusal> {};

// Refused models and samples raise a clear error and leave no device memory behind.
TEST_P(AnalysisRefuses, WithAClearErrorAndNothingAllocated) {
  const Refusal& c = GetParam();
  TempDir dir;
  std::string text = bundledModel();
  if (!c.change.empty()) {
    // A case whose text is no longer in the bundled model must fail here, otherwise it would test
    // the unedited model.
    ASSERT_NE(text.find(c.change), std::string::npos) << c.change;
    replaceAll(text, c.change, c.replacement);
  }
  std::ofstream(dir.file("empty.dat")) << "";
  const std::string config =
      writeModel(dir, writeEvents(dir, "phsp.dat", 6, 1), writeEvents(dir, "data.dat", 4, 2), "", text);
  try {
    analysis a(config);
    FAIL() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
  EXPECT_EQ(host::allocatedBytes(0), 0u);
}

// The order must leave exactly one configured particle out, which is then the mother: [p, pbar]
// leaves Jpsi and eta, the full list leaves none. The lambda turns each case's name into the test
// name, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnalysisRefuses,
    ::testing::Values(
        Refusal{"UnreadableDataAfterPhaseSpace", "data: [dat, examples/data/data.dat]",
                "data: [dat, /nonexistent/data.dat]", "/nonexistent/data.dat"},
        Refusal{"OrderWithUnknownName", "order: [p, pbar, eta]", "order: [p, pbar, eta, K]", "\"K\""},
        Refusal{"OrderWithoutMother", "order: [p, pbar, eta]", "order: [p, pbar]", "leaves 2 out"},
        Refusal{"OrderWithEveryParticle", "order: [p, pbar, eta]", "order: [Jpsi, p, pbar, eta]", "leaves 0 out"},
        Refusal{"OrderTwice", "order: [p, pbar, eta]", "order: [p, p, eta]", "twice"},
        Refusal{"PolarizationOutsideTheSpin", "polarization: [1, -1]", "polarization: [1, -3]", "Jpsi"}),
    [](const auto& info) { return info.param.name; });

TEST(Analysis, EmptyFileNamedAsSampleIsRefused) {
  TempDir dir;
  std::ofstream(dir.file("empty.dat")) << "";
  // The phase-space sample is the empty one; the data file is good, so the error can only come
  // from the former.
  EXPECT_THROW(analysis(writeModel(dir, dir.file("empty.dat"), writeEvents(dir, "data.dat", 4, 2))),
               std::runtime_error);
  EXPECT_EQ(host::allocatedBytes(0), 0u);
}

TEST(Analysis, TooSmallDeviceMemoryFailsCleanly) {
  TempDir dir;
  Devices devices(1);
  const std::string config = writeModel(dir, writeEvents(dir, "phsp.dat", 200, 1), writeEvents(dir, "data.dat", 20, 2));
  // The budget is 65536 bytes. The 220 events with 8 polarizations need 220 * 8 * 8 = 14080 bytes
  // for each amplitude, on top of the four-vectors.
  host::setDeviceMemoryBudget(64 * 1024);
  EXPECT_THROW(analysis a(config), std::runtime_error);
  EXPECT_EQ(host::allocatedBytes(0), 0u);
}

TEST(Analysis, NoDeviceRaisesAfterSayingSo) {
  TempDir dir;
  const std::string config = writeModel(dir, writeEvents(dir, "phsp.dat", 5, 1), writeEvents(dir, "data.dat", 3, 2));
  // The files are written first, so the missing device is the sole reason for the failure. The
  // notice on standard error speaks of the CPU, yet the constructor still throws.
  Devices devices(0);
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(analysis a(config), std::runtime_error);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("No GPUs available. Running on CPU."), std::string::npos);
}

}  // namespace
}  // namespace ornex
