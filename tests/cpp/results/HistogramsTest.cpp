// Histograms filled on the device: bin edges, masses and Dalitz coordinates from hand-made four-vectors, helicity
// angles against an explicit boost into the rest frame of b, weights, the messages of failed requests, and the
// ROOT key names made from labels.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Backend.h"
#include "DeviceBuffer.h"
#include "likelihood/LikelihoodTestSupport.h"
#include "results/Histograms.h"
#include "support/Kinematics.h"

namespace ornex {
namespace {

using testsupport::readBack;
using testsupport::toDevice;

// Enters the tests three ways: as a value to bin, as the energy of a particle and as the low end
// of a range.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Serves as the upper end of a refused range, which the message prints as "inf".
constexpr double kInf = std::numeric_limits<double>::infinity();

/// Stderr of f().
std::string stderrOf(const std::function<void()>& f) {
  ::testing::internal::CaptureStderr();
  // googletest allows one stderr capture at a time, so f must not itself capture stderr.
  f();
  return ::testing::internal::GetCapturedStderr();
}

/// Bin contents of a one-dimensional histogram, under- and overflow included.
std::vector<double> contents(const TH1& h) {
  std::vector<double> out;
  // ROOT numbers the underflow 0, the bins 1 to N and the overflow N + 1, so a histogram of 2 bins
  // gives 4 numbers here.
  for (int j = 0; j <= h.GetNbinsX() + 1; ++j) out.push_back(h.GetBinContent(j));
  return out;
}

/// True when every cell of h, under- and overflow included, is empty.
bool isEmpty(const TH1& h) {
  // GetNcells counts the cells of all axes with their under- and overflow, so the same loop serves
  // TH2F: a 1 x 1 histogram has 3 x 3 = 9 cells. The test is on each cell and not on a sum, so a
  // positive and a negative entry cannot cancel to "empty".
  for (int k = 0; k < h.GetNcells(); ++k)
    if (h.GetBinContent(k) != 0.0) return false;
  return true;
}

// Common base of the plain and the parameterised histogram tests, which share the ROOT setting and
// the pre-filled histograms.
class HistogramsTest : public ::testing::Test {
 protected:
  // Keeps ROOT from registering histograms in the current directory. The tests hold several local
  // histograms of the same name, and for those ROOT would print a replacement warning to stderr,
  // where whole messages are compared.
  static void SetUpTestSuite() { TH1::AddDirectory(false); }

  /// Histograms of another binning, with something in them, so that the routines must reset and re-bin them.
  static TH1F stale1D() {
    // Ends with contents {1, 3, 0}: weight 3 in the only bin and one entry in the underflow. The 3
    // in bin 1 is what HistogramFrame looks for when a histogram must stay untouched.
    TH1F h("stale", "", 1, 5.0, 6.0);
    h.Fill(5.5, 3.0);
    h.Fill(-100.0);
    return h;
  }
  static TH2F stale2D() {
    // The second entry lies below the x range but inside the y range, so a reset that cleared only
    // the inner bin would leave cell (0, 1) filled.
    TH2F h("stale2", "", 1, 5.0, 6.0, 1, 5.0, 6.0);
    h.Fill(5.5, 5.5, 3.0);
    h.Fill(-100.0, 5.5);
    return h;
  }
};

// Four events of two particles a, b: masses m(a) = 0 (m^2 < 0), 0.6, NaN, 1 and m(a + b) = 2, 1.2, NaN, 4.
std::vector<LorentzVector> massEvents() {
  // Two consecutive vectors make one event. In the first, a has m^2 = 0.25 - 1 = -0.75, while the
  // momenta of a and b cancel and leave m(a + b) = 0.5 + 1.5 = 2.
  return {{0.5, 1.0, 0.0, 0.0},  {1.5, -1.0, 0.0, 0.0}, {0.6, 0.0, 0.0, 0.0}, {0.6, 0.0, 0.0, 0.0},
          {kNaN, 0.0, 0.0, 0.0}, {1.0, 0.0, 0.0, 0.0},  {1.0, 0.0, 0.0, 0.0}, {3.0, 0.0, 0.0, 0.0}};
}

// Does no checking of its own, so an empty particle list reaches the routine under test as it is.
MassHistConfig massRequest(std::vector<std::string> particles, int bins, double low, double high) {
  return MassHistConfig{"m", "", std::move(particles), bins, {low, high}, {"m", "events"}};
}

// low edge in bin 0, upper edge excluded, a value whose quotient rounds up to nBins clamped into the last bin,
// below the range and NaN skipped; unit weights count, weights add with their sign.
TEST_F(HistogramsTest, FillKernelEdgesClampingAndWeights) {
  // The largest double below 1. The double nearest 1/3 is slightly too small, so the exact
  // quotient lies just under 3 and rounds to 3, one past the last index of three bins. The
  // assertion after it confirms this on the platform at hand.
  const double below = std::nextafter(1.0, 0.0);
  ASSERT_EQ(static_cast<int>((below - 0.0) / (1.0 / 3)), 3) << "the clamped case needs a quotient of 3";
  // Expected bins: 0.0 in 0, 0.5 in 1 (0.5 x 3 = 1.5), the value just below 1 in 2. The value
  // -1e-300 divided by the width truncates to index 0, so a check on the index alone would wrongly
  // count it.
  const std::vector<double> values{0.0, 1.0, below, -1e-300, kNaN, 0.5};
  // The weights 5, 7 and 11 belong to the values that must be skipped; each is distinct, so a
  // wrong bin content tells which value slipped in.
  const std::vector<double> weights{2.0, 5.0, -3.0, 7.0, 11.0, 0.5};
  auto deviceValues = toDevice(values), deviceWeights = toDevice(weights);
  const int n = static_cast<int>(values.size());
  for (const bool weighted : {false, true}) {
    // Fresh zeros in each round, so that the counts of the unweighted round cannot enter the
    // weighted one.
    DeviceBuffer<double> bins = toDevice(std::vector<double>(3, 0.0));
    // A null weight pointer selects unit weights. One block of 256 threads is more than the six
    // values need, so threads beyond n must add nothing.
    ASSERT_EQ(ORNEX_LAUNCH(fillHistogramKernel, 1, 256, 0, deviceValues.get(), weighted ? deviceWeights.get() : nullptr,
                           n, bins.get(), 3, 0.0, 1.0, 1.0 / 3),
              cudaSuccess);
    // All these sums are exact in binary, which permits comparison without a tolerance.
    const std::vector<double> want = weighted ? std::vector<double>{2.0, 0.5, -3.0} : std::vector<double>{1, 1, 1};
    EXPECT_EQ(readBack(bins.get(), 3), want) << (weighted ? "weighted" : "unit weights");
  }
}

TEST_F(HistogramsTest, MassesOfSummedParticlesWithNegativeSquaresAtZero) {
  const auto events = toDevice(massEvents());
  const std::map<std::string, int> index{{"a", 0}, {"b", 1}};
  // The masses of a are 0, 0.6, NaN and 1. The first request puts 0 and 0.6 in separate bins and
  // excludes 1; the second has bins of width 1, so 1.2 and 2 fall in ROOT bins 2 and 3 and 4 is
  // excluded.
  const std::vector<MassHistConfig> requests{massRequest({"a"}, 2, 0.0, 1.0), massRequest({"a", "b"}, 4, 0.0, 4.0),
                                             massRequest({"a"}, 1, 0.1, 1.0)};
  // 4 and 8 weight the event with NaN and the one at the upper edge of the ranges, so either would
  // stand out in a bin or in the overflow.
  const auto weights = toDevice(std::vector<double>{1.0, -2.5, 4.0, 8.0});
  for (const bool weighted : {false, true}) {
    TH1F h0 = stale1D(), h1 = stale1D(), h2 = stale1D();
    // Histogram k receives request k; the routine matches the two lists by position.
    std::vector<TH1F*> out{&h0, &h1, &h2};
    const std::string log = stderrOf(
        [&] { CalculateMassHist(events.get(), index, requests, weighted ? weights.get() : nullptr, out, 4, 2); });
    // Values outside the range and NaN are dropped without a message.
    EXPECT_EQ(log, "");
    const double w0 = 1.0, w1 = weighted ? -2.5 : 1.0;
    EXPECT_EQ(contents(h0), (std::vector<double>{0, w0, w1, 0}));
    EXPECT_EQ(contents(h1), (std::vector<double>{0, 0, w1, w0, 0, 0}));
    EXPECT_EQ(contents(h2), (std::vector<double>{0, w1, 0}));  // m = 0 lies below 0.1
    // The stale histogram had one bin on [5, 6), so these three checks show that the axis was
    // replaced and not only the contents.
    EXPECT_EQ(h1.GetNbinsX(), 4);
    EXPECT_EQ(h1.GetXaxis()->GetXmin(), 0.0);
    EXPECT_EQ(h1.GetXaxis()->GetXmax(), 4.0);
  }
}

// Three particles at rest with energies (E0, E1, E2): x = (E0 + E1)^2, y = (E1 + E2)^2 in GeV^2.
TEST_F(HistogramsTest, DalitzPlotBinsSquaredMasses) {
  // Events 0 and 3 are equal and share a cell, event 2 gives x = 1 and y = 0.25, and event 1 has x
  // = 1.5^2 = 2.25, beyond the range.
  const double energies[4][3] = {{0.3, 0.4, 0.9}, {1.0, 0.5, 0.1}, {0.6, 0.4, 0.1}, {0.3, 0.4, 0.9}};
  std::vector<LorentzVector> host;
  for (const auto& e : energies)
    for (double E : e) host.emplace_back(E, 0.0, 0.0, 0.0);
  const auto events = toDevice(host);
  // The shared cell gets 1.5 - 0.5 = 1, and 9 belongs to the event outside the range.
  const auto weights = toDevice(std::vector<double>{1.5, 9.0, 1.0, -0.5});
  const std::map<std::string, int> index{{"p0", 0}, {"p1", 1}, {"p2", 2}};
  // In the nested lists the x axis comes first and the y axis second. Four bins on [0, 2) are 0.5
  // wide, so x = 0.49 is bin 1 and y = 1.69 is bin 4.
  const std::vector<DalitzHistConfig> requests{
      {"d", "", {{"p0", "p1"}, {"p1", "p2"}}, {4, 4}, {{0.0, 2.0}, {0.0, 2.0}}, {"x", "y"}}};
  for (const bool weighted : {false, true}) {
    TH2F h = stale2D();
    std::vector<TH2F*> out{&h};
    CalculateDalitzHist(events.get(), index, requests, weighted ? weights.get() : nullptr, out, 4, 3);
    ASSERT_EQ(h.GetNbinsX(), 4);
    ASSERT_EQ(h.GetNbinsY(), 4);
    EXPECT_EQ(h.GetYaxis()->GetXmax(), 2.0);
    // x = 0.49 (m = 0.7 would be x bin 2), y = 1.69 (m = 1.3 would be y bin 3); x = 1, y = 0.25; x = 2.25 is out.
    EXPECT_EQ(h.GetBinContent(1, 4), weighted ? 1.0 : 2.0);
    EXPECT_EQ(h.GetBinContent(3, 1), 1.0);
    // Indices 0 to 5 take in under- and overflow, so the total also shows that the event at x =
    // 2.25 was not put in an overflow cell: 1 + 1 = 2 weighted, 2 + 1 = 3 counted.
    EXPECT_EQ(h.Integral(0, 5, 0, 5), weighted ? 2.0 : 3.0);
  }
}

// Random massive particles; a = p0, b = p0 + p1 + p2, c = p3. The cosine of the angle between a and -c after the
// boost that brings b to rest.
TEST_F(HistogramsTest, HelicityAngleEqualsTheAngleInTheRestFrameOfB) {
  const int nEvents = 500, nParticles = 4;
  std::mt19937_64 rng(21);
  // Masses of at least 0.1 keep every vector timelike, so the sum of three has a rest frame to
  // boost to.
  std::uniform_real_distribution<double> momentum(-2.0, 2.0), mass(0.1, 1.0);
  std::vector<LorentzVector> host;
  std::vector<double> expected;
  for (int e = 0; e < nEvents; ++e) {
    LorentzVector p[4];
    for (auto& q : p) {
      // The declarators are evaluated from left to right, so the seeded generator hands out px,
      // py, pz and m in a fixed order.
      const double px = momentum(rng), py = momentum(rng), pz = momentum(rng), m = mass(rng);
      q = LorentzVector(std::sqrt(m * m + px * px + py * py + pz * pz), px, py, pz);
      host.push_back(q);
    }
    // The same boost must act on both a and c, since the angle is defined in the rest frame of b.
    const testing::LorentzMatrix toRest = testing::boostToRest(p[0] + p[1] + p[2]);
    const LorentzVector a = toRest(p[0]), c = toRest(p[3]);
    const double dot = a.px * c.px + a.py * c.py + a.pz * c.pz;
    // The minus sign turns c around: the angle is measured against -c, the direction opposite to c
    // in the rest frame of b.
    expected.push_back(
        -dot / std::sqrt((a.px * a.px + a.py * a.py + a.pz * a.pz) * (c.px * c.px + c.py * c.py + c.pz * c.pz)));
  }
  const auto events = toDevice(host);
  // The indices of the groups a, b and c stand one after another and the sizes cut them apart: {0,
  // 0, 1, 2, 3} with {1, 3, 1} reads as a = 0, b = 0 + 1 + 2, c = 3.
  const auto cosines = [&](const std::vector<int>& indices, const std::vector<int>& sizes) {
    const auto deviceIndices = toDevice(indices), deviceSizes = toDevice(sizes);
    DeviceBuffer<double> out(0, nEvents, "test cosines");
    // The block count is rounded up: 500 events need (500 + 255) / 256 = 2 blocks, and the last 12
    // of the 512 threads have no event.
    EXPECT_EQ(ORNEX_LAUNCH(AngleCalculator, (nEvents + 255) / 256, 256, 0, events.get(), deviceIndices.get(),
                           deviceSizes.get(), nParticles, nEvents, out.get()),
              cudaSuccess);
    return readBack(out.get(), nEvents);
  };
  const std::vector<double> got = cosines({0, 0, 1, 2, 3}, {1, 3, 1});
  for (int e = 0; e < nEvents; ++e) EXPECT_NEAR(got[e], expected[e], 1e-9) << e;
  // a (and then c) at rest in b's frame: b = a, then b = c.
  for (double x : cosines({1, 1, 3}, {1, 1, 1})) EXPECT_EQ(x, 0.0);
  // A particle at rest has no direction and the formula would be 0 / 0; the kernel must give
  // exactly 0, not NaN.
  for (double x : cosines({0, 1, 1}, {1, 1, 1})) EXPECT_EQ(x, 0.0);

  const std::map<std::string, int> index{{"p0", 0}, {"p1", 1}, {"p2", 2}, {"p3", 3}};
  const std::vector<AngleHistConfig> requests{
      {"cos", "", {{"p0"}, {"p0", "p1", "p2"}, {"p3"}}, 10, {-1.0, 1.0}, {"cos", "events"}}};
  TH1F h = stale1D();
  std::vector<TH1F*> out{&h};
  CalculateAngleHist(events.get(), index, requests, nullptr, out, nEvents, nParticles);
  // Ten bins plus under- and overflow.
  std::vector<double> want(12, 0.0);
  // The bins are 0.2 wide and start at -1, and the 1 skips the underflow: x = 0.35 gives 1.35 /
  // 0.2 = 6.75, hence ROOT bin 7.
  for (double x : expected) want[1 + static_cast<int>((x + 1.0) / 0.2)] += 1.0;
  EXPECT_EQ(contents(h), want);
}

// One call of CalculateMassHist with its expected outcome. The number of requests and the number
// of histograms are set separately because one case needs them to differ.
struct FrameCase {
  const char* name;
  std::vector<MassHistConfig> requests;
  int histograms;  // histograms passed (the first may be null)
  bool firstNull;  // pass a null pointer as histogram 0
  int nEvents;
  std::string log;   // the whole standard error
  bool firstFilled;  // histogram 0 (when not null) holds the good request's entries afterwards
};

// Takes the parameter through WithParamInterface because HistogramsTest already brings in
// ::testing::Test.
class HistogramFrame : public HistogramsTest, public ::testing::WithParamInterface<FrameCase> {};

// Request 1 (when present) is always a good one, so every failure shows that the next request still runs.
TEST_P(HistogramFrame, MessagesAndWhatIsLeft) {
  const FrameCase& c = GetParam();
  const auto events = toDevice(massEvents());
  // "beyond" is a known name, but its index 2 lies outside events of two particles, which takes a
  // different path from an unknown name.
  const std::map<std::string, int> index{{"a", 0}, {"b", 1}, {"beyond", 2}};
  std::vector<TH1F> hists;
  for (int k = 0; k < c.histograms; ++k) hists.push_back(stale1D());
  std::vector<TH1F*> out;
  // Pointers are taken only after the vector is complete, since a later push_back could move the
  // histograms and leave them dangling.
  for (auto& h : hists) out.push_back(&h);
  if (c.firstNull) out[0] = nullptr;
  EXPECT_EQ(stderrOf([&] { CalculateMassHist(events.get(), index, c.requests, nullptr, out, c.nEvents, 2); }), c.log);
  if (!c.firstNull && c.histograms > 0) {
    // Three outcomes are told apart: a good request fills bin 2 with the event at 0.6, a refused
    // request leaves its histogram reset, and a call refused as a whole does not touch it.
    if (c.firstFilled) {
      EXPECT_EQ(hists[0].GetBinContent(2), 1.0);
    } else if (c.requests.size() == hists.size() && c.nEvents > 0) {
      EXPECT_TRUE(isEmpty(hists[0]));
    } else {
      EXPECT_EQ(hists[0].GetBinContent(1), 3.0) << "left untouched";
    }
  }
  // The good request must give the same contents whatever happened to request 0, including a null
  // histogram: m = 0 in bin 1 and m = 0.6 in bin 2.
  if (c.histograms > 1 && c.requests.size() == hists.size() && c.nEvents > 0) {
    EXPECT_EQ(contents(hists[1]), (std::vector<double>{0, 1, 1, 0}));
  }
}

// Must stay above the instantiation that copies it, because namespace-scope objects of one source
// file are initialised in order of definition.
const MassHistConfig kGoodMass = massRequest({"a"}, 2, 0.0, 1.0);

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Mass, HistogramFrame,
    ::testing::Values(
        FrameCase{"unknown_particle",
                  {massRequest({"a", "X"}, 2, 0, 1), kGoodMass},
                  2,
                  false,
                  4,
                  "Error: Particle 'X' not found in particleToIndex map!\nWarning: Config 0 has no valid particles!\n",
                  false},
        FrameCase{"index_beyond_the_event",
                  {massRequest({"beyond"}, 2, 0, 1), kGoodMass},
                  2,
                  false,
                  4,
                  "Error: Particle 'beyond' has index 2, outside the 2 particles of an event!\n"
                  "Warning: Config 0 has no valid particles!\n",
                  false},
        FrameCase{"no_particles",
                  {massRequest({}, 2, 0, 1), kGoodMass},
                  2,
                  false,
                  4,
                  "Warning: Config 0 has no valid particles!\n",
                  false},
        FrameCase{"null_histogram", {kGoodMass, kGoodMass}, 2, true, 4, "Error: outputHistograms[0] is null!\n", false},
        FrameCase{"size_mismatch",
                  {kGoodMass, kGoodMass},
                  1,
                  false,
                  4,
                  "Error: outputHistograms size (1) does not match histConfigs size (2)\n",
                  false},
        FrameCase{"no_events", {kGoodMass}, 1, false, 0, "Warning: No events to process!\n", false},
        FrameCase{"negative_events", {kGoodMass}, 1, false, -4, "Error: nEvents (-4) is negative!\n", false},
        FrameCase{"all_good", {kGoodMass, kGoodMass}, 2, false, 4, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

/// A request that cannot be binned, run as request 0 before a good request 1 of the same kind.
struct RefusedRequest {
  // A name starting with "dalitz" makes the test inspect the two-dimensional histograms, so the
  // prefix has a function.
  const char* name;
  std::function<void(std::vector<TH1*>&)> run;  // fills the two histograms it is given
  // Without the final newline, which the test appends.
  std::string line;                             // the one line printed
};

// One fixture for mass, angle and Dalitz requests, which differ only in the function stored in the
// case.
class HistogramRefusals : public HistogramsTest, public ::testing::WithParamInterface<RefusedRequest> {};

TEST_P(HistogramRefusals, PrintOneErrorLineAndLeaveTheHistogramEmpty) {
  const RefusedRequest& c = GetParam();
  TH1F a = stale1D(), b = stale1D();
  TH2F a2 = stale2D(), b2 = stale2D();
  // The order is a contract with the case builders: mass and angle cases cast elements 0 and 1 to
  // TH1F, Dalitz cases cast 2 and 3 to TH2F.
  std::vector<TH1*> hists{&a, &b, &a2, &b2};
  // The comparison covers everything printed, so the good second request must add no line of its
  // own.
  EXPECT_EQ(stderrOf([&] { c.run(hists); }), c.line + "\n");
  const bool twoD = std::string(c.name).rfind("dalitz", 0) == 0;
  // The histogram starts out filled, so emptiness proves that a refusal still resets it. The cast
  // gives both branches the common type TH1.
  EXPECT_TRUE(isEmpty(twoD ? static_cast<TH1&>(a2) : a));
  EXPECT_GT((twoD ? static_cast<TH1&>(b2) : b).Integral(), 0.0) << "the next request runs";
}

// The indices follow the order in which smallEvents appends the vectors of an event.
const std::map<std::string, int> kThreeParticles{{"p0", 0}, {"p1", 1}, {"p2", 2}};

// Four copies of one event of three moving particles with m^2 = 0.16, 0.32, 0.40: the good requests below find
// every value in range (m(p0) = 0.4, m^2(p0 + p1) = 1.08, m^2(p1 + p2) = 1.56, a cosine).
DeviceBuffer<LorentzVector> smallEvents() {
  std::vector<LorentzVector> host;
  // The case builders pass 4 events of 3 particles, which must agree with the 12 vectors made
  // here.
  for (int e = 0; e < 4; ++e) {
    host.emplace_back(0.5, 0.3, 0.0, 0.0);
    host.emplace_back(0.6, 0.0, 0.2, 0.0);
    host.emplace_back(0.7, 0.0, 0.0, 0.3);
  }
  return toDevice(host);
}

// The lambda copies bins and range because it runs long after this function has returned.
RefusedRequest massCase(const char* name, int bins, std::vector<double> range, std::string line) {
  return {name,
          [bins, range](std::vector<TH1*>& h) {
            // Events are uploaded when the case runs, not when it is listed, and are released when
            // the lambda ends.
            const auto events = smallEvents();
            const std::vector<MassHistConfig> requests{{"m", "", {"p0"}, bins, range, {}},
                                                       {"m", "", {"p0"}, 2, {0.0, 1.0}, {}}};
            // These downcasts are valid only because the test puts TH1F objects in the first two
            // places.
            std::vector<TH1F*> out{static_cast<TH1F*>(h[0]), static_cast<TH1F*>(h[1])};
            CalculateMassHist(events.get(), kThreeParticles, requests, nullptr, out, 4, 3);
          },
          std::move(line)};
}

// The groups are variable so that a case can pass the wrong number of them; bins and range are
// fixed to good values, leaving one reason for refusal.
RefusedRequest angleCase(const char* name, std::vector<std::vector<std::string>> groups, std::string line) {
  return {name,
          [groups](std::vector<TH1*>& h) {
            const auto events = smallEvents();
            const std::vector<AngleHistConfig> requests{{"c", "", groups, 2, {-1.0, 1.0}, {}},
                                                        {"c", "", {{"p0"}, {"p1"}, {"p2"}}, 2, {-1.0, 1.0}, {}}};
            std::vector<TH1F*> out{static_cast<TH1F*>(h[0]), static_cast<TH1F*>(h[1])};
            CalculateAngleHist(events.get(), kThreeParticles, requests, nullptr, out, 4, 3);
          },
          std::move(line)};
}

// Bin counts and ranges are lists here, so a case can leave out an axis or one end of a range.
RefusedRequest dalitzCase(const char* name, std::vector<std::vector<std::string>> groups, std::vector<int> bins,
                          std::vector<std::vector<double>> ranges, std::string line) {
  return {name,
          [groups, bins, ranges](std::vector<TH1*>& h) {
            const auto events = smallEvents();
            const std::vector<DalitzHistConfig> requests{
                {"d", "", groups, bins, ranges, {}},
                {"d", "", {{"p0", "p1"}, {"p1", "p2"}}, {2, 2}, {{0.0, 2.0}, {0.0, 2.0}}, {}}};
            // The places 2 and 3 hold the TH2F objects of the test.
            std::vector<TH2F*> out{static_cast<TH2F*>(h[2]), static_cast<TH2F*>(h[3])};
            CalculateDalitzHist(events.get(), kThreeParticles, requests, nullptr, out, 4, 3);
          },
          std::move(line)};
}

const std::vector<std::vector<std::string>> kPairs{{"p0", "p1"}, {"p1", "p2"}};
// Appears only in refused requests, so it does not matter that the pair masses of smallEvents
// squared, 1.08 and 1.56, lie above it.
const std::vector<std::vector<double>> kUnitRanges{{0.0, 1.0}, {0.0, 1.0}};

// Each case has a single flaw, so its message is unambiguous. For the width overflow both ends are
// finite, but 1e308 + 1e308 exceeds the largest double. With 2147483647 bins, adding under- and
// overflow no longer fits an int. In the last case each axis alone is acceptable, but 100000 x
// 100000 = 10^10 cells are beyond the int range.
INSTANTIATE_TEST_SUITE_P(
    Requests, HistogramRefusals,
    ::testing::Values(massCase("mass_zero_bins", 0, {0.0, 1.0}, "Error: Config 0 has 0 bins (needs at least 1)!"),
                      massCase("mass_negative_bins", -3, {0.0, 1.0}, "Error: Config 0 has -3 bins (needs at least 1)!"),
                      massCase("mass_one_range_value", 2, {0.5}, "Error: Config 0 range size < 2!"),
                      massCase("mass_nan_low", 2, {kNaN, 1.0},
                               "Error: Config 0 range [nan, 1) is not a finite interval with low < high!"),
                      massCase("mass_infinite_high", 2, {0.0, kInf},
                               "Error: Config 0 range [0, inf) is not a finite interval with low < high!"),
                      massCase("mass_empty_range", 2, {1.0, 1.0},
                               "Error: Config 0 range [1, 1) is not a finite interval with low < high!"),
                      massCase("mass_reversed_range", 2, {2.0, 1.0},
                               "Error: Config 0 range [2, 1) is not a finite interval with low < high!"),
                      massCase("mass_width_overflows", 1, {-1e308, 1e308},
                               "Error: Config 0 range [-1e+308, 1e+308) over 1 bins gives no usable bin width!"),
                      massCase("mass_too_many_bins", 2147483647, {0.0, 1.0},
                               "Error: Config 0 has too many bins (2147483647) for a histogram!"),
                      angleCase("angle_two_groups", {{"p0"}, {"p1"}},
                                "Error: Config 0 has 2 particle groups (needs 3)!"),
                      dalitzCase("dalitz_one_bin_count", kPairs, {2}, kUnitRanges, "Error: Config 0 bins size < 2!"),
                      dalitzCase("dalitz_one_range", kPairs, {2, 2}, {{0.0, 1.0}}, "Error: Config 0 range size < 2!"),
                      dalitzCase("dalitz_one_group", {{"p0", "p1"}}, {2, 2}, kUnitRanges,
                                 "Error: Config 0 has 1 particle groups (needs 2)!"),
                      dalitzCase("dalitz_short_y_range", kPairs, {2, 2}, {{0.0, 1.0}, {0.0}},
                                 "Error: Config 0 y axis range size < 2!"),
                      dalitzCase("dalitz_zero_x_bins", kPairs, {0, 2}, kUnitRanges,
                                 "Error: Config 0 x axis has 0 bins (needs at least 1)!"),
                      dalitzCase("dalitz_too_many_cells", kPairs, {100000, 100000}, kUnitRanges,
                                 "Error: Config 0 has too many bins (100000 x 100000) for a histogram!")),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RootNames, SanitisedByteByByte) {
  // The complete three-byte arrow becomes one underscore, while other bytes are replaced singly:
  // the two-byte rho and the parenthesis give three, and an arrow cut after two bytes gives two.
  // Letters, digits and underscores stay.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"K*(892)", "K__892_"}, {"a\u2192b", "a_b"}, {"\u03c1(770)", "___770_"}, {"x/y", "x_y"},
      {"D_s1", "D_s1"},       {"\xe2\x86", "__"},  {"\u2192\u2192", "__"},     {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitizeROOTName(in), out) << in;
}

TEST(RootNames, UniqueAfterSanitising) {
  using Names = std::vector<std::string>;
  // The first label with a given sanitised name keeps it and later ones get the next free number.
  // Names further down the list count as taken: in {a, a, a_1} the second a becomes a_2, because
  // a_1 belongs to the third label. Order and length of the list are kept.
  const std::vector<std::pair<Names, Names>> cases{{{"K*+", "K*-"}, {"K__", "K___1"}},
                                                   {{"a", "a", "a_1"}, {"a", "a_2", "a_1"}},
                                                   {{"a_1", "a", "a", "a"}, {"a_1", "a", "a_2", "a_3"}},
                                                   {{"x/y", "x_y", "x y"}, {"x_y", "x_y_1", "x_y_2"}},
                                                   {{"b", "c"}, {"b", "c"}}};
  for (const auto& [in, out] : cases) EXPECT_EQ(uniqueROOTNames(in), out);
}

}  // namespace
}  // namespace ornex
