// Amplitude blocks: free-parameter slots and their names, shared and within-chain links, recomputation of the
// columns, effective couplings.

#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <set>

#include "amplitudes/AmpCalc.h"
#include "support/Kinematics.h"
#include "support/TopologyRunner.h"

namespace ornex {
namespace {

using testing::makeParticle;
using testing::TestModel;

/// J/psi -> R1 R2-like cascade with two placeholders: J/psi -> A pi0, A -> B K, B -> K pi (A, B placeholders).
TestModel twoPlaceholderModel() {
  TestModel m;
  m.particles = {makeParticle("Jpsi", 3, -1, 3.097), makeParticle("pi0", 1, -1, 0.135),
                 makeParticle("K", 1, -1, 0.494), makeParticle("Kb", 1, -1, 0.494), makeParticle("pi", 1, -1, 0.14)};
  m.intermediates = {{"A", {3, 1}}, {"B", {3, -1}}};
  m.vertices = {{"Jpsi", "A", "pi0"}, {"A", "B", "Kb"}, {"B", "K", "pi"}};
  return m;
}

MomentaMap events(int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  MomentaMap ev;
  for (int e = 0; e < n; ++e) {
    const double ma = testing::randomMass(1.3, 3.097 - 0.135, rng);
    const double mb = testing::randomMass(0.634, ma - 0.494, rng);
    auto [a, pi0] = testing::randomTwoBody(LorentzVector(3.097, 0, 0, 0), ma, 0.135, rng);
    auto [b, kb] = testing::randomTwoBody(a, mb, 0.494, rng);
    auto [k, pi] = testing::randomTwoBody(b, 0.494, 0.14, rng);
    ev["pi0"].push_back(pi0);
    ev["Kb"].push_back(kb);
    ev["K"].push_back(k);
    ev["pi"].push_back(pi);
  }
  return ev;
}

/// The first `firstCount` events of every particle on device 0, the rest on device 1.
std::vector<MomentaMap> splitOverTwoDevices(const MomentaMap& all, int firstCount) {
  std::vector<MomentaMap> perDevice(2);
  for (const auto& [name, v] : all) {
    perDevice[0][name].assign(v.begin(), v.begin() + firstCount);
    perDevice[1][name].assign(v.begin() + firstCount, v.end());
  }
  return perDevice;
}

Resonance bwr(const std::string& name, const std::string& tag, int J, int P, double m, double w) {
  return Resonance(name, tag, J, P, "BWR", {m, w}, {});
}

TEST(AmpCalc, ExpandFreeIndices) {
  const std::vector<double> two = {1.0, 0.1};
  EXPECT_EQ(expandFreeIndices(two, {}), std::vector<int>{});
  EXPECT_EQ(expandFreeIndices(two, {-1}), (std::vector<int>{0, 1}));
  EXPECT_EQ(expandFreeIndices(two, {1, 7, -3}), std::vector<int>{1});
  EXPECT_EQ(expandFreeIndices(two, {1, 1, 0, 1}), (std::vector<int>{1, 0}));
}

TEST(AmpCalc, SlotsTakeRangesByPositionOrFiftyPercent) {
  auto cas = TestModel{{makeParticle("X", 1, 1, 3.0), makeParticle("a", 1, 1, 0.5), makeParticle("b", 1, 1, 0.7)},
                       {},
                       {{"X", "a", "b"}}}
                 .topology();
  MomentaMap ev;
  ev["a"] = {LorentzVector(1.5, 0, 0, 1.0)};
  ev["b"] = {LorentzVector(1.5, 0, 0, -1.0)};
  cas->computeSLAmps({ev});
  AmpCalc calc;
  calc.addBlock(cas, {bwr("R", "X", 1, 1, 2.0, 0.0), bwr("S", "a", 1, 1, 1.0, 0.2)}, 0, {{-1}, {1, 1}},
                {{}, {{0.9, 1.1}}}, {}, {});
  calc.addBlock(cas, {bwr("T", "b", 1, 1, 1.0, 0.2)}, 1, {{0}}, {{{0.5}}}, {}, {});
  ASSERT_EQ(calc.nFreeResParams(), 4u);
  const auto& s = calc.slots();
  EXPECT_EQ(s[0].paramIndex, 0);
  EXPECT_DOUBLE_EQ(s[0].low, 1.0);
  EXPECT_DOUBLE_EQ(s[0].high, 3.0);
  EXPECT_EQ(s[1].paramIndex, 1);  // a value of 0 gives low = high = 0
  EXPECT_EQ(s[1].low, 0.0);
  EXPECT_EQ(s[1].high, 0.0);
  EXPECT_EQ(s[2].paramIndex, 1);  // [1, 1] is one slot
  EXPECT_DOUBLE_EQ(s[2].low, 0.9);
  EXPECT_DOUBLE_EQ(s[2].high, 1.1);
  EXPECT_DOUBLE_EQ(s[3].low, 0.5);  // a one-value range falls back to +- 50 %
  EXPECT_DOUBLE_EQ(s[3].high, 1.5);
  EXPECT_EQ(calc.slotNames(), (std::vector<std::string>{"R_mass", "R_width", "S_width", "T_mass"}));
  EXPECT_EQ(calc.casList().size(), 1u);
}

// Theta, its names and its bounds have one length: one set of slots per resonance and placeholder in a chain, none
// for resonances shared through links. Blocks are registered as the analysis does (placeholder combinations of
// chain c1: A in {a1, a2} x B in {b1}; chain c2 linked to c1 with its own names).
TEST(AmpCalc, OneSetOfSlotsPerResonanceInAChainAndNoneForSharedOnes) {
  const TestModel m = twoPlaceholderModel();
  auto cas = m.topology();
  cas->computeSLAmps({events(5, 1)});
  const int nSL = static_cast<int>(cas->getNSLCombs());
  struct Config {
    const char* name;
    std::vector<std::pair<std::string, std::vector<Resonance>>> blocks;  // chain, combination
    std::vector<std::set<std::string>> shared;
    std::vector<std::map<std::string, std::string>> renames;
    std::vector<std::string> expectedNames;
  };
  const Resonance a1 = bwr("a1", "A", 3, 1, 1.8, 0.2), a2 = bwr("a2", "A", 3, 1, 2.2, 0.3),
                  b1 = bwr("b1", "B", 3, -1, 0.892, 0.05), c1 = bwr("c1", "A", 3, 1, 1.8, 0.2);
  const std::vector<Config> configs = {
      {"TwoPlaceholders", {{"c1", {a1, b1}}, {"c1", {a2, b1}}}, {{}, {}}, {{}, {}},
       {"a1_mass", "a1_width", "b1_mass", "b1_width", "a2_mass", "a2_width"}},
      {"TwoChainsSameResonance", {{"c1", {a1, b1}}, {"c2", {a1, b1}}}, {{}, {}}, {{}, {}},
       {"a1_mass", "a1_width", "b1_mass", "b1_width", "a1_mass", "a1_width", "b1_mass", "b1_width"}},
      {"TransLinkedChain", {{"c1", {a1, b1}}, {"c1", {a2, b1}}, {"c2", {c1, b1}}}, {{}, {}, {"c1", "b1"}},
       {{}, {}, {{"c1", "a1"}}}, {"a1_mass", "a1_width", "b1_mass", "b1_width", "a2_mass", "a2_width"}},
  };
  for (const Config& c : configs) {
    AmpCalc calc;
    for (std::size_t b = 0; b < c.blocks.size(); ++b) {
      const auto& [chain, comb] = c.blocks[b];
      calc.addBlock(cas, comb, static_cast<int>(b) * nSL, {{-1}, {-1}}, {}, c.shared[b], c.renames[b], chain);
    }
    EXPECT_EQ(calc.slotNames(), c.expectedNames) << c.name;
    EXPECT_EQ(calc.nFreeResParams(), c.expectedNames.size()) << c.name;
    // Every resonance without slots is linked to an owner that has them.
    std::set<std::pair<int, int>> owners;
    for (const auto& s : calc.slots()) owners.insert({s.block, s.res});
    for (const auto& [dest, src] : calc.linkedResonances()) EXPECT_TRUE(owners.count(src)) << c.name;
  }
}

// A resonance shared through a "trans" link takes its parameters from the chain it is linked to, also when a third,
// unlinked chain registered the same resonance name (with its own slots) in between.
TEST(AmpCalc, SharedResonancesFollowTheLinkedChain) {
  const TestModel m = twoPlaceholderModel();
  auto cas = m.topology();
  cas->computeSLAmps({events(3, 6)});
  const int nSL = static_cast<int>(cas->getNSLCombs());
  const Resonance a1 = bwr("a1", "A", 3, 1, 1.8, 0.2), b1 = bwr("b1", "B", 3, -1, 0.892, 0.05),
                  c1 = bwr("c1", "A", 3, 1, 1.8, 0.2);
  AmpCalc calc;
  calc.addBlock(cas, {a1, b1}, 0, {{-1}, {-1}}, {}, {}, {}, "chainA");
  calc.addBlock(cas, {a1, b1}, nSL, {{-1}, {-1}}, {}, {}, {}, "chainB");
  calc.addBlock(cas, {c1, b1}, 2 * nSL, {{-1}, {-1}}, {}, {"c1", "b1"}, {{"c1", "a1"}}, "chainC",
                {{"c1", "chainA"}, {"b1", "chainA"}});
  using Key = std::pair<int, int>;
  EXPECT_EQ(calc.linkedResonances(), (std::map<Key, Key>{{{2, 0}, {0, 0}}, {{2, 1}, {0, 1}}}));
  EXPECT_EQ(calc.nFreeResParams(), 8u);
}

// A refused block leaves the calculator as it was: no block, slot, link or device byte is added, whether a link is
// refused or a device allocation fails on the second device after the first one's succeeded.
TEST(AmpCalc, RefusedBlocksChangeNothing) {
  host::setDeviceCount(2);
  {
    const TestModel m = twoPlaceholderModel();
    const std::vector<MomentaMap> perDevice = splitOverTwoDevices(events(6, 2), 3);
    auto cas = m.topology();
    cas->computeSLAmps(perDevice);
    AmpCalc calc;
    calc.addBlock(cas, {bwr("a1", "A", 3, 1, 1.8, 0.2), bwr("b1", "B", 3, -1, 0.9, 0.05)}, 0, {{-1}, {-1}}, {}, {}, {},
                  "c1");
    const std::vector<std::string> names = calc.slotNames();
    const std::size_t before0 = host::allocatedBytes(0), before1 = host::allocatedBytes(1);
    auto unchanged = [&](const char* what) {
      EXPECT_EQ(calc.blocks().size(), 1u) << what;
      EXPECT_EQ(calc.slotNames(), names) << what;
      EXPECT_TRUE(calc.linkedResonances().empty()) << what;
      EXPECT_EQ(host::allocatedBytes(0), before0) << what;
      EXPECT_EQ(host::allocatedBytes(1), before1) << what;
    };
    // A link from a ONE to a BWR resonance, after a resonance of the same block that would get slots.
    try {
      calc.addBlock(cas, {bwr("a2", "A", 3, 1, 2.2, 0.3), Resonance("x1", "B", 3, -1, "ONE", {0.9}, {})}, 0,
                    {{-1}, {}}, {}, {"x1"}, {{"x1", "b1"}}, "c2");
      FAIL() << "a link from a ONE to a BWR resonance must be refused";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("x1"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("b1"), std::string::npos) << e.what();
    }
    unchanged("refused link");

    // Device 1 full, device 0 with room for the block's arrays.
    const std::size_t budget = std::max(before0, before1) + 1024;
    host::setDeviceMemoryBudget(budget);
    cudaSetDevice(1);
    void* filler = nullptr;
    ASSERT_EQ(cudaMalloc(&filler, budget - before1), cudaSuccess);
    cudaSetDevice(0);
    const std::size_t full1 = host::allocatedBytes(1);
    EXPECT_THROW(calc.addBlock(cas, {bwr("a2", "A", 3, 1, 2.2, 0.3), bwr("b1", "B", 3, -1, 0.9, 0.05)}, 0,
                               {{-1}, {-1}}, {}, {}, {}, "c1"),
                 std::runtime_error);
    EXPECT_EQ(host::allocatedBytes(1), full1);
    cudaSetDevice(1);
    cudaFree(filler);
    cudaSetDevice(0);
    host::resetDeviceMemoryBudget();
    unchanged("failed allocation");
    EXPECT_EQ(calc.casList().size(), 1u);

    // The calculator still takes blocks afterwards.
    calc.addBlock(cas, {bwr("a2", "A", 3, 1, 2.2, 0.3), bwr("b1", "B", 3, -1, 0.9, 0.05)}, 0, {{-1}, {-1}}, {}, {},
                  {}, "c1");
    EXPECT_EQ(calc.slotNames(), (std::vector<std::string>{"a1_mass", "a1_width", "b1_mass", "b1_width", "a2_mass",
                                                          "a2_width"}));
  }
  host::setDeviceCount(1);
}

/// Amplitude buffers of every device with their event and amplitude offset rows; frees them when it goes.
struct Buffers {
  std::vector<float2*> amps;
  std::vector<std::vector<int>> ev, am;
  std::size_t size = 0;

  Buffers() = default;
  Buffers(Buffers&& o) noexcept : amps(std::move(o.amps)), ev(std::move(o.ev)), am(std::move(o.am)), size(o.size) {
    o.amps.clear();
  }
  Buffers(const Buffers&) = delete;
  Buffers& operator=(const Buffers&) = delete;
  ~Buffers() {
    for (std::size_t g = 0; g < amps.size(); ++g) {
      cudaSetDevice(static_cast<int>(g));
      cudaFree(amps[g]);
    }
    cudaSetDevice(0);
  }
};

Buffers makeBuffers(const AmpCasDecay& cas, int nAmps) {
  Buffers b;
  const std::size_t nGpus = cas.getSLAmps().size();
  for (std::size_t g = 0; g < nGpus; ++g) {
    const int n = static_cast<int>(cas.getNEventsVec()[g]);
    b.ev.push_back({0, n});
    b.am.push_back({0, n * static_cast<int>(cas.getNPolarizations()) * nAmps});
    cudaSetDevice(static_cast<int>(g));
    float2* p = nullptr;
    cudaMalloc(&p, sizeof(float2) * b.am.back()[1]);
    b.amps.push_back(p);
  }
  cudaSetDevice(0);
  b.size = b.am[0][1];
  return b;
}

std::vector<std::complex<float>> read(const Buffers& b, int g = 0) {
  std::vector<std::complex<float>> out;
  for (const auto& z : testing::fromDevice(b.amps[g], b.am[g][1])) out.emplace_back(z.x, z.y);
  return out;
}

// reComputeAmps at the initial parameters reproduces the start-up columns; at new parameters it equals start-up
// columns computed with those parameters; linked resonances carry their owner's parameters afterwards.
TEST(AmpCalc, RecomputationMatchesStartUpColumnsOnEveryDevice) {
  host::setDeviceCount(2);
  {
    const TestModel m = twoPlaceholderModel();
    const std::vector<MomentaMap> perDevice = splitOverTwoDevices(events(9, 3), 5);
    auto cas = m.topology();
    cas->computeSLAmps(perDevice);
    const int nSL = static_cast<int>(cas->getNSLCombs()), nAmps = 3 * nSL;
    const std::vector<Resonance> comb1 = {bwr("a1", "A", 3, 1, 1.8, 0.2), bwr("b1", "B", 3, -1, 0.892, 0.05)};
    const std::vector<Resonance> comb2 = {bwr("a2", "A", 3, 1, 2.2, 0.3), bwr("b1", "B", 3, -1, 0.892, 0.05)};
    const std::vector<Resonance> comb3 = {bwr("c1", "A", 3, 1, 1.8, 0.2), bwr("b1", "B", 3, -1, 0.892, 0.05)};
    Buffers start = makeBuffers(*cas, nAmps);
    cas->getAmps(start.amps, comb1, 0, nAmps, start.ev, start.am, 3.0);
    cas->getAmps(start.amps, comb2, nSL, nAmps, start.ev, start.am, 3.0);
    cas->getAmps(start.amps, comb3, 2 * nSL, nAmps, start.ev, start.am, 3.0);
    AmpCalc calc;
    calc.addBlock(cas, comb1, 0, {{-1}, {0}}, {}, {}, {}, "c1");
    calc.addBlock(cas, comb2, nSL, {{1}, {0}}, {}, {}, {}, "c1");
    calc.addBlock(cas, comb3, 2 * nSL, {{-1}, {0}}, {}, {"c1", "b1"}, {{"c1", "a1"}}, "c2");
    ASSERT_EQ(calc.slotNames(), (std::vector<std::string>{"a1_mass", "a1_width", "b1_mass", "a2_width"}));

    Buffers again = makeBuffers(*cas, nAmps);
    for (int g = 0; g < 2; ++g) {
      cudaSetDevice(g);
      cudaMemcpy(again.amps[g], start.amps[g], sizeof(float2) * again.am[g][1], cudaMemcpyDeviceToDevice);
    }
    cudaSetDevice(0);
    std::vector<double> theta;
    for (const auto& s : calc.slots()) theta.push_back(s.value);
    double* dTheta = nullptr;
    cudaMalloc(&dTheta, theta.size() * sizeof(double));
    cudaMemcpy(dTheta, theta.data(), theta.size() * sizeof(double), cudaMemcpyHostToDevice);
    calc.reComputeAmps(again.amps, dTheta, nAmps, again.ev, again.am, 3, 3.0);
    for (int g = 0; g < 2; ++g) EXPECT_EQ(read(again, g), read(start, g)) << "device " << g;

    // New values: a1 mass/width, b1 mass, a2 width.
    const std::vector<double> moved = {1.9, 0.25, 0.9, 0.35};
    cudaMemcpy(dTheta, moved.data(), moved.size() * sizeof(double), cudaMemcpyHostToDevice);
    calc.reComputeAmps(again.amps, dTheta, nAmps, again.ev, again.am, 3, 3.0);
    Buffers truth = makeBuffers(*cas, nAmps);
    cas->getAmps(truth.amps, {bwr("a1", "A", 3, 1, 1.9, 0.25), bwr("b1", "B", 3, -1, 0.9, 0.05)}, 0, nAmps, truth.ev,
                 truth.am, 3.0);
    // b1 of the second block is the same resonance of the same chain: it follows the first block's slot.
    cas->getAmps(truth.amps, {bwr("a2", "A", 3, 1, 2.2, 0.35), bwr("b1", "B", 3, -1, 0.9, 0.05)}, nSL, nAmps,
                 truth.ev, truth.am, 3.0);
    // c1 and b1 of chain c2 are linked to a1 and b1 of chain c1, all parameters included.
    cas->getAmps(truth.amps, {bwr("c1", "A", 3, 1, 1.9, 0.25), bwr("b1", "B", 3, -1, 0.9, 0.05)}, 2 * nSL, nAmps,
                 truth.ev, truth.am, 3.0);
    for (int g = 0; g < 2; ++g) EXPECT_EQ(read(again, g), read(truth, g)) << "device " << g;

    // Effective couplings on device 1: sum over the block's columns of SL amplitude x coupling.
    std::vector<float2> v(nAmps);
    for (int a = 0; a < nAmps; ++a) v[a] = make_float2(0.5f + a, -0.25f * a);
    cudaSetDevice(1);
    float2* dv = nullptr;
    cudaMalloc(&dv, sizeof(float2) * nAmps);
    cudaMemcpy(dv, v.data(), sizeof(float2) * nAmps, cudaMemcpyHostToDevice);
    calc.computeEffectiveCoupling(dv, 0);
    const auto sl = testing::slAmplitudes(*cas, 1);
    const std::size_t n = 4 * 3;
    const auto eff = testing::fromDevice(calc.blocks()[1].effCoupling[1], n);
    for (std::size_t i = 0; i < n; ++i) {
      std::complex<double> want(0, 0);
      for (int c = 0; c < nSL; ++c) want += sl[c * n + i] * std::complex<double>(v[nSL + c].x, v[nSL + c].y);
      EXPECT_NEAR(eff[i].x, want.real(), 1e-5 * (1 + std::abs(want)));
      EXPECT_NEAR(eff[i].y, want.imag(), 1e-5 * (1 + std::abs(want)));
    }
    cudaFree(dv);
    cudaSetDevice(0);
    cudaFree(dTheta);
  }
  host::setDeviceCount(1);
}

// With identical kaons (B -> K pi decays into one of them) the recomputation weights each amplitude term with its
// own line shapes: at the initial parameters it reproduces the start-up columns exactly. A first call that cannot
// allocate its device arrays throws and leaves nothing half-made. After its first call it allocates nothing: with
// every device's budget lowered to what it holds, later calls still run and agree. The effective couplings hold one
// block per term.
TEST(AmpCalc, RecomputationWithExchangedTermsReproducesStartUpAndAllocatesNothing) {
  host::setDeviceCount(2);
  {
    const TestModel m = twoPlaceholderModel();
    const std::vector<MomentaMap> perDevice = splitOverTwoDevices(events(7, 8), 4);
    std::map<std::string, int> exchange;
    for (const auto& name : {"A", "B", "Jpsi", "K", "Kb", "pi", "pi0"}) exchange.emplace(name, exchange.size());
    std::swap(exchange["K"], exchange["Kb"]);
    auto cas = m.topology({exchange}, true);
    cas->computeSLAmps(perDevice);
    ASSERT_EQ(cas->getNTerms(), 2u);
    const int nSL = static_cast<int>(cas->getNSLCombs()), nAmps = nSL;
    const std::vector<Resonance> comb = {bwr("a1", "A", 3, 1, 1.8, 0.2), bwr("b1", "B", 3, -1, 0.892, 0.05)};
    Buffers start = makeBuffers(*cas, nAmps), again = makeBuffers(*cas, nAmps);
    cas->getAmps(start.amps, comb, 0, nAmps, start.ev, start.am, 3.0);
    AmpCalc calc;
    calc.addBlock(cas, comb, 0, {{-1}, {-1}}, {}, {}, {}, "c1");
    const std::vector<double> initial = {1.8, 0.2, 0.892, 0.05}, moved = {1.9, 0.25, 0.95, 0.08};
    double* dTheta = nullptr;
    cudaMalloc(&dTheta, initial.size() * sizeof(double));
    auto recompute = [&](const std::vector<double>& theta) {
      cudaMemcpy(dTheta, theta.data(), theta.size() * sizeof(double), cudaMemcpyHostToDevice);
      calc.reComputeAmps(again.amps, dTheta, nAmps, again.ev, again.am, 3, 3.0);
    };
    // A first call without room for its device arrays on device 1 throws, leaves device 0 current and frees what it
    // allocated; a later call with room works.
    {
      const std::size_t before0 = host::allocatedBytes(0), before1 = host::allocatedBytes(1);
      const std::size_t budget = std::max(host::allocatedBytes(0), host::allocatedBytes(1)) + 64;
      host::setDeviceMemoryBudget(budget);
      cudaSetDevice(1);
      void* full = nullptr;
      ASSERT_EQ(cudaMalloc(&full, budget - host::allocatedBytes(1)), cudaSuccess);
      cudaSetDevice(0);
      EXPECT_THROW(recompute(moved), std::runtime_error);
      int device = -1;
      cudaGetDevice(&device);
      EXPECT_EQ(device, 0);
      cudaSetDevice(1);
      cudaFree(full);
      cudaSetDevice(0);
      host::resetDeviceMemoryBudget();
      EXPECT_EQ(host::allocatedBytes(0), before0);
      EXPECT_EQ(host::allocatedBytes(1), before1);
    }
    recompute(moved);
    const auto movedColumns = read(again, 0);
    EXPECT_NE(movedColumns, read(start, 0));

    // Lower every budget to what its device holds (a filler evens out the devices).
    const std::size_t held = std::max(host::allocatedBytes(0), host::allocatedBytes(1));
    const int smaller = host::allocatedBytes(0) < held ? 0 : 1;
    void* filler = nullptr;
    cudaSetDevice(smaller);
    if (host::allocatedBytes(smaller) < held) cudaMalloc(&filler, held - host::allocatedBytes(smaller));
    cudaSetDevice(0);
    host::setDeviceMemoryBudget(std::max(host::allocatedBytes(0), host::allocatedBytes(1)));
    void* probe = nullptr;
    EXPECT_NE(cudaMalloc(&probe, 256), cudaSuccess);
    cudaGetLastError();
    EXPECT_NO_THROW(recompute(initial));
    for (int g = 0; g < 2; ++g) EXPECT_EQ(read(again, g), read(start, g)) << "device " << g;
    EXPECT_NO_THROW(recompute(moved));
    EXPECT_EQ(read(again, 0), movedColumns);
    host::resetDeviceMemoryBudget();
    cudaSetDevice(smaller);
    cudaFree(filler);

    // Effective couplings on device 1, term t at (t nEv + e) nPol + p.
    std::vector<float2> v(nAmps);
    for (int a = 0; a < nAmps; ++a) v[a] = make_float2(0.5f + a, -0.25f * a);
    cudaSetDevice(1);
    float2* dv = nullptr;
    cudaMalloc(&dv, sizeof(float2) * nAmps);
    cudaMemcpy(dv, v.data(), sizeof(float2) * nAmps, cudaMemcpyHostToDevice);
    calc.computeEffectiveCoupling(dv, 0);
    const std::size_t n = 3 * 3, stride = cas->getTermStride(1);
    const auto sl = testing::fromDevice(cas->getSLAmps()[1], 2 * stride);
    const auto eff = testing::fromDevice(calc.blocks()[0].effCoupling[1], 2 * n);
    for (std::size_t t = 0; t < 2; ++t)
      for (std::size_t i = 0; i < n; ++i) {
        std::complex<double> want(0, 0);
        for (int c = 0; c < nSL; ++c) {
          const auto z = sl[t * stride + c * n + i];
          want += std::complex<double>(z.real(), z.imag()) * std::complex<double>(v[c].x, v[c].y);
        }
        EXPECT_NEAR(eff[t * n + i].x, want.real(), 1e-5 * (1 + std::abs(want)));
        EXPECT_NEAR(eff[t * n + i].y, want.imag(), 1e-5 * (1 + std::abs(want)));
      }
    cudaFree(dv);
    cudaSetDevice(0);
    cudaFree(dTheta);
  }
  host::setDeviceCount(1);
}

// Topologies, blocks and all their temporaries give back every device byte: after the objects are gone the devices
// hold what they held before.
TEST(AmpCalc, DeviceMemoryIsReturnedOnEveryDevice) {
  host::setDeviceCount(2);
  {
    const std::size_t before0 = host::allocatedBytes(0), before1 = host::allocatedBytes(1);
    {
      const TestModel m = twoPlaceholderModel();
      const std::vector<MomentaMap> perDevice = splitOverTwoDevices(events(6, 4), 4);
      std::map<std::string, int> exchange;
      for (const auto& name : {"A", "B", "Jpsi", "K", "Kb", "pi", "pi0"}) exchange.emplace(name, exchange.size());
      std::swap(exchange["K"], exchange["Kb"]);
      auto cas = m.topology({exchange}, true);
      cas->computeSLAmps(perDevice);
      const int nAmps = static_cast<int>(cas->getNSLCombs());
      Buffers b = makeBuffers(*cas, nAmps);
      const std::vector<Resonance> comb = {bwr("a1", "A", 3, 1, 1.8, 0.2), bwr("b1", "B", 3, -1, 0.892, 0.05)};
      cas->getAmps(b.amps, comb, 0, nAmps, b.ev, b.am, 3.0);
      AmpCalc calc;
      calc.addBlock(cas, comb, 0, {{-1}, {0}}, {}, {}, {}, "c1");
      std::vector<double> theta = {1.9, 0.2, 0.9};
      double* dTheta = nullptr;
      cudaMalloc(&dTheta, theta.size() * sizeof(double));
      cudaMemcpy(dTheta, theta.data(), theta.size() * sizeof(double), cudaMemcpyHostToDevice);
      calc.reComputeAmps(b.amps, dTheta, nAmps, b.ev, b.am, 3, 3.0);
      std::vector<float2> v(nAmps, make_float2(1.0f, 0.0f));
      float2* dv = nullptr;
      cudaMalloc(&dv, sizeof(float2) * nAmps);
      cudaMemcpy(dv, v.data(), sizeof(float2) * nAmps, cudaMemcpyHostToDevice);
      calc.computeEffectiveCoupling(dv, 0);
      cudaFree(dv);
      cudaFree(dTheta);
      EXPECT_GT(host::allocatedBytes(0), before0);
      EXPECT_GT(host::allocatedBytes(1), before1);
    }
    EXPECT_EQ(host::allocatedBytes(0), before0);
    EXPECT_EQ(host::allocatedBytes(1), before1);
  }
  host::setDeviceCount(1);
}

}  // namespace
}  // namespace ornex
