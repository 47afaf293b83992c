// The decay topology on the devices: momenta upload, refusal of malformed topologies, batching under a small
// memory budget, several devices, and the resonance line-shape columns.

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <set>

#include "amplitudes/AmpCalc.h"
#include "physics/LineShapes.h"
#include "amplitudes/ResonanceColumns.h"
#include "amplitudes/SpinOrbitAmplitudes.h"
#include "support/Kinematics.h"
#include "support/TopologyRunner.h"

namespace ornex {
namespace {

using testing::columns;
using testing::makeParticle;
using testing::TestModel;
using cplx = std::complex<double>;

/// D(0-) -> Kst(1-) pi0, Kst -> K pi; events in random laboratory frames.
TestModel kstarModel() {
  TestModel m;
  m.particles = {makeParticle("D", 1, -1, 1.87), makeParticle("K", 1, -1, 0.494), makeParticle("pi", 1, -1, 0.14),
                 makeParticle("pi0", 1, -1, 0.135)};
  m.intermediates = {{"Kst", {3, -1}}};
  m.vertices = {{"D", "Kst", "pi0"}, {"Kst", "K", "pi"}};
  return m;
}

/// J/psi(1-) -> Kst(1-) K, Kst -> K pi: three spin-orbit combinations, three helicities of the top.
TestModel psiModel() {
  TestModel m;
  m.particles = {makeParticle("Jpsi", 3, -1, 3.097), makeParticle("K1", 1, -1, 0.494),
                 makeParticle("K2", 1, -1, 0.494), makeParticle("pi", 1, -1, 0.14)};
  m.intermediates = {{"Kst", {3, -1}}};
  m.vertices = {{"Jpsi", "Kst", "K1", true}, {"Kst", "K2", "pi"}};
  return m;
}

MomentaMap kstarEvents(int n, unsigned seed, double M = 1.87, const char* k = "K", const char* bach = "pi0",
                       double mBach = 0.135) {
  std::mt19937_64 rng(seed);
  MomentaMap ev;
  for (int e = 0; e < n; ++e) {
    const testing::LorentzMatrix lab = testing::randomLorentz(rng, 0.6);
    const double mk = testing::randomMass(0.634, M - mBach, rng);
    auto [kst, b] = testing::randomTwoBody(LorentzVector(M, 0, 0, 0), mk, mBach, rng);
    auto [kk, pi] = testing::randomTwoBody(kst, 0.494, 0.14, rng);
    ev[k].push_back(lab(kk));
    ev["pi"].push_back(lab(pi));
    ev[bach].push_back(lab(b));
  }
  return ev;
}

/// The first n events of a map, or those from `from` on.
MomentaMap slice(const MomentaMap& all, std::size_t from, std::size_t n) {
  MomentaMap out;
  for (const auto& [name, v] : all) out[name].assign(v.begin() + from, v.begin() + from + n);
  return out;
}

// The kernels evaluate a line-shape product once per group of combinations with equal L at every vertex; S may
// differ within a group.
TEST(AmpCasDecay, LineShapeGroupsCollectTheCombinationsOfEqualOrbitalMomenta) {
  const struct {
    std::vector<SL> flat;  // combinations x vertices
    int nVertices;
    std::vector<int> table;
  } cases[] = {
      {{{1, 0}}, 1, {0, 1, 0}},
      {{{1, 0}, {3, 0}, {1, 1}, {3, 2}, {3, 1}}, 1, {0, 2, 4, 5, 0, 1, 2, 4, 3}},
      // Two vertices: equal top L but another second L is another group.
      {{{1, 1}, {1, 0}, {3, 1}, {1, 0}, {1, 1}, {1, 2}}, 2, {0, 2, 3, 0, 1, 2}},
  };
  for (const auto& c : cases) {
    int nGroups = -1;
    const std::vector<int> table = lineShapeGroups(c.flat, c.nVertices, &nGroups);
    EXPECT_EQ(table, c.table);
    EXPECT_EQ(nGroups + 1 + static_cast<int>(c.flat.size()) / c.nVertices, static_cast<int>(table.size()));
  }
}

/// A -> B C, B -> D E with spinless particles: A and B are rebuilt from the given C, D and E.
TestModel cascadeModel() {
  TestModel m;
  m.particles = {makeParticle("C", 1, 1, 0.1), makeParticle("D", 1, 1, 0.1), makeParticle("E", 1, 1, 0.1)};
  m.intermediates = {{"A", {1, 1}}, {"B", {1, 1}}};
  m.vertices = {{"A", "B", "C"}, {"B", "D", "E"}};
  return m;
}

TEST(AmpCasDecay, ReconstructsMissingMothersAndKeepsGivenOnes) {
  const TestModel m = cascadeModel();
  auto cas = m.topology();
  MomentaMap ev;
  ev["C"] = {LorentzVector(1, 0, 0, 0.5)};
  ev["D"] = {LorentzVector(2, 0.5, 0, 0)};
  ev["E"] = {LorentzVector(3, 0, 0.5, 0)};
  std::map<std::string, int> index{{"A", 0}, {"B", 1}, {"C", 2}, {"D", 3}, {"E", 4}};
  const std::size_t before = host::allocatedBytes(0);
  {
    auto records = cas->convertToDeviceMomenta({ev}, index, cas->getDecayNodesHost());
    const std::size_t one = host::allocatedBytes(0) - before;
    EXPECT_EQ(one, 5 * sizeof(LorentzVector) + sizeof(DeviceMomenta));
    DeviceMomenta rec;
    cudaMemcpy(&rec, records[0], sizeof(rec), cudaMemcpyDeviceToHost);
    const auto host = testing::fromDevice(rec.momenta, 5);
    EXPECT_EQ(host[1].E, 5.0);  // B = D + E
    EXPECT_EQ(host[0].E, 6.0);  // A = B + C
    EXPECT_EQ(host[0].pz, 0.5);
    ev["A"] = {LorentzVector(10, 0, 0, 0)};
    // The caller owns the uploads: assigning a new one frees the old one.
    records = cas->convertToDeviceMomenta({ev}, index, cas->getDecayNodesHost());
    EXPECT_EQ(host::allocatedBytes(0) - before, one);
    cudaMemcpy(&rec, records[0], sizeof(rec), cudaMemcpyDeviceToHost);
    EXPECT_EQ(testing::fromDevice(rec.momenta, 5)[0].E, 10.0);
  }
  EXPECT_EQ(host::allocatedBytes(0), before) << "the uploads are freed with their owner, the topology keeps none";
  EXPECT_EQ(cas->getParticleIndex("nobody"), -1);
}

// Every refusal comes before a device byte is taken: the refused topology, still alive, holds none.
TEST(AmpCasDecay, RefusesMalformedTopologiesBeforeAnyLaunch) {
  const std::size_t before = host::allocatedBytes(0);
  auto holdsNothing = [&](const AmpCasDecay& cas) {
    EXPECT_EQ(host::allocatedBytes(0), before);
    EXPECT_TRUE(cas.getSLAmps().empty());
    EXPECT_TRUE(cas.getNEventsVec().empty());
  };
  TestModel m = kstarModel();
  m.vertices = {{"D", "Kst", "pi0"}, {"X", "K", "pi"}};
  m.intermediates.push_back({"X", {3, -1}});
  auto cas = m.topology();
  try {
    cas->computeSLAmps({kstarEvents(4, 1)});
    FAIL() << "a vertex whose mother is not produced above must be refused";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Mother particle"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("not found in labels"), std::string::npos) << e.what();
  }
  holdsNothing(*cas);
  MomentaMap noPion = kstarEvents(4, 1);
  noPion.erase("pi");
  auto missing = kstarModel().topology();
  try {
    missing->computeSLAmps({noPion});
    FAIL() << "a final-state particle without momenta must be refused";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("No momenta for particle pi"), std::string::npos) << e.what();
  }
  holdsNothing(*missing);
  MomentaMap shortPion = kstarEvents(4, 1);
  shortPion["pi"].pop_back();
  auto unequal = kstarModel().topology();
  try {
    unequal->computeSLAmps({shortPion});
    FAIL() << "momenta of unequal length must be refused";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("pi"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("3 events"), std::string::npos) << e.what();
  }
  holdsNothing(*unequal);
  TestModel empty;
  empty.particles = kstarModel().particles;
  auto noVertex = empty.topology();
  EXPECT_THROW(noVertex->computeSLAmps({kstarEvents(4, 1)}), std::runtime_error);
  holdsNothing(*noVertex);
  // A polarization map with fewer entries than polarization configurations.
  auto shortMap = psiModel().topology();
  shortMap->setPolarizationMap({0, 2});
  try {
    shortMap->computeSLAmps({kstarEvents(4, 1, 3.097, "K2", "K1", 0.494)});
    FAIL() << "a polarization map shorter than the configuration count must be refused";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("polarization map"), std::string::npos) << e.what();
  }
  holdsNothing(*shortMap);
}

// The helicity index of the stored amplitudes runs over the configured particle order, whatever order the cascade
// produces the particles in, also with a spinless configured particle that the topology does not use; a spinning
// one is refused, since the helicity configurations run over it as well.
TEST(AmpCasDecay, HelicitiesFollowTheConfiguredParticleOrder) {
  TestModel a;
  a.particles = {makeParticle("Jpsi", 3, -1, 3.097), makeParticle("p", 2, 1, 0.938),
                 makeParticle("pbar", 2, -1, 0.938), makeParticle("eta", 1, -1, 0.548),
                 makeParticle("pi0", 1, -1, 0.135)};
  a.intermediates = {{"Nst", {2, 1}}};
  a.vertices = {{"Jpsi", "Nst", "pbar", true}, {"Nst", "p", "eta", true}};
  TestModel b = a;
  std::swap(b.particles[1], b.particles[2]);
  std::mt19937_64 rng(8);
  MomentaMap ev;
  for (int e = 0; e < 5; ++e) {
    const double mn = testing::randomMass(1.486, 3.097 - 0.938, rng);
    auto [nst, pbar] = testing::randomTwoBody(LorentzVector(3.097, 0, 0, 0), mn, 0.938, rng);
    auto [p, eta] = testing::randomTwoBody(nst, 0.938, 0.548, rng);
    ev["p"].push_back(p);
    ev["pbar"].push_back(pbar);
    ev["eta"].push_back(eta);
  }
  auto ca = a.topology(), cb = b.topology();
  ca->computeSLAmps({ev});
  cb->computeSLAmps({ev});
  EXPECT_EQ(ca->getOutputParticleOrder(), (std::vector<std::string>{"Jpsi", "p", "pbar", "eta"}));
  EXPECT_EQ(cb->getOutputParticleOrder(), (std::vector<std::string>{"Jpsi", "pbar", "p", "eta"}));
  const auto va = testing::slAmplitudes(*ca, 0), vb = testing::slAmplitudes(*cb, 0);
  ASSERT_EQ(va.size(), vb.size());
  const std::size_t n = 5, nPol = 12, nSL = va.size() / (n * nPol);
  double differs = 0.0;
  for (std::size_t s = 0; s < nSL; ++s)
    for (std::size_t e = 0; e < n; ++e)
      for (int hPsi = 0; hPsi < 3; ++hPsi)
        for (int h1 = 0; h1 < 2; ++h1)
          for (int h2 = 0; h2 < 2; ++h2) {
            const cplx x = va[(s * n + e) * nPol + (hPsi * 2 + h1) * 2 + h2];
            EXPECT_EQ(x, vb[(s * n + e) * nPol + (hPsi * 2 + h2) * 2 + h1]);
            differs = std::max(differs, std::abs(x - va[(s * n + e) * nPol + (hPsi * 2 + h2) * 2 + h1]));
          }
  EXPECT_GT(differs, 1e-3) << "the test needs amplitudes that change when the two helicities are exchanged";
  TestModel spinning = a;
  spinning.particles.back() = makeParticle("omega", 3, -1, 0.782);
  try {
    spinning.topology()->computeSLAmps({ev});
    FAIL() << "a spinning configured particle outside the topology must be refused";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("omega"), std::string::npos) << e.what();
  }
}

/// The psi model's amplitudes of n K* events on an unlimited device, the bytes its topology holds there and the
/// bytes of one event's spin-orbit workspace, for the tests that compute them again under a memory budget.
struct BudgetCase {
  static constexpr int n = 1000;
  TestModel m = psiModel();
  MomentaMap ev = kstarEvents(n, 3, 3.097, "K2", "K1", 0.494);
  decltype(m.topology()) reference = m.topology();
  std::vector<cplx> expected = [this] {
    reference->computeSLAmps({ev});
    return testing::slAmplitudes(*reference, 0);
  }();
  std::size_t held = host::allocatedBytes(0);
  std::size_t perEvent = slWorkspaceLayout({{3, 3, 1}, {3, 1, 1}}, {2, 1}).stride * sizeof(thrust::complex<double>);
};

TEST(AmpCasDecay, SmallMemoryBudgetGivesSeveralBatchesWithTheSameAmplitudes) {
  const BudgetCase c;
  const TestModel& m = c.m;
  const int n = c.n;
  const MomentaMap& ev = c.ev;
  const auto& expected = c.expected;
  const std::size_t held = c.held, perEvent = c.perEvent;
  // Room for the topology's own arrays plus the workspace of about a quarter of the events.
  const std::size_t budget = 2 * held + 64 * 1024 + perEvent * (n / 4) * 10 / 9;
  host::setDeviceMemoryBudget(budget);
  {
    auto batched = m.topology();
    batched->computeSLAmps({ev});
    const std::size_t freeAtWorkspace = budget - 2 * held;
    EXPECT_LT(freeAtWorkspace / 10 * 9 / perEvent, static_cast<std::size_t>(n) / 2) << "must take several batches";
    const auto got = testing::slAmplitudes(*batched, 0);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << i;
  }
  // Not even one event's workspace: a clear error instead of computing on garbage.
  host::setDeviceMemoryBudget(2 * held + perEvent / 2);
  auto starved = m.topology();
  EXPECT_THROW(starved->computeSLAmps({ev}), std::runtime_error);
  host::resetDeviceMemoryBudget();
}

// On a GPU the spin-orbit kernel's launch reserves its local frame for every resident thread from the memory the
// workspace leaves free. Here that reservation equals the whole sample's workspace: a workspace sized from the free
// memory alone (90 % of it) leaves too little and the launch fails; sized beside the reservation, the batches
// launch and give the amplitudes of an unlimited device.
TEST(AmpCasDecay, WorkspaceLeavesRoomForTheSpinOrbitKernelsLocalMemory) {
  const BudgetCase c;
  const int n = c.n;
  const std::size_t held = c.held, perEvent = c.perEvent;
  cudaDeviceProp prop;
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  const std::size_t resident = std::size_t(prop.multiProcessorCount) * prop.maxThreadsPerMultiProcessor;
  const std::size_t frame = (perEvent * n + resident - 1) / resident;
  // The old sizing takes the whole sample's workspace and leaves 64 KiB + 0.28 perEvent n beside the reservation's
  // perEvent n: too little when the workspace is larger than the slack.
  ASSERT_GT(perEvent * n, std::size_t(2) * 64 * 1024);
  struct FrameGuard {
    ~FrameGuard() {
      host::resetKernelLocalBytes();
      host::resetDeviceMemoryBudget();
    }
  } guard;
  host::setKernelLocalBytes(computeSLAmpKernel, frame);
  const std::size_t budget = 2 * held + 64 * 1024 + frame * resident + perEvent * (n / 4) * 10 / 9;
  host::setDeviceMemoryBudget(budget);
  auto batched = c.m.topology();
  batched->computeSLAmps({c.ev});
  EXPECT_EQ(host::localMemoryReservation(0), frame * resident);
  const auto got = testing::slAmplitudes(*batched, 0);
  ASSERT_EQ(got.size(), c.expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], c.expected[i]) << i;
}

// A refused computation returns every device byte it took: a workspace that does not fit, or momenta missing on the
// second device after the first device's were uploaded.
TEST(AmpCasDecay, RefusedComputationLeavesNoDeviceMemoryBehind) {
  const TestModel m = psiModel();
  const MomentaMap ev = kstarEvents(50, 5, 3.097, "K2", "K1", 0.494);
  host::setDeviceCount(2);
  {
    const std::size_t before0 = host::allocatedBytes(0), before1 = host::allocatedBytes(1);
    auto holdsNothing = [&](const AmpCasDecay& cas) {
      EXPECT_EQ(host::allocatedBytes(0), before0);
      EXPECT_EQ(host::allocatedBytes(1), before1);
      EXPECT_TRUE(cas.getSLAmps().empty());
      EXPECT_TRUE(cas.getMomenta().empty());
      EXPECT_TRUE(cas.getNEventsVec().empty());
    };
    MomentaMap noPion = ev;
    noPion.erase("pi");
    auto refused = m.topology();
    EXPECT_THROW(refused->computeSLAmps({ev, noPion}), std::runtime_error);
    holdsNothing(*refused);

    std::size_t held = 0;
    {
      auto cas = m.topology();
      cas->computeSLAmps({ev, ev});
      held = host::allocatedBytes(0) - before0;
    }
    // Room for the topology's arrays and a few hundred bytes: its temporaries or its workspace do not fit.
    host::setDeviceMemoryBudget(before0 + held + 400);
    auto starved = m.topology();
    EXPECT_THROW(starved->computeSLAmps({ev, ev}), std::runtime_error);
    host::resetDeviceMemoryBudget();
    holdsNothing(*starved);

    // getAmps whose temporaries do not fit: the topology keeps exactly its own arrays.
    auto cas = m.topology();
    cas->computeSLAmps({ev, ev});
    const std::size_t own0 = host::allocatedBytes(0), own1 = host::allocatedBytes(1);
    const int nAmps = static_cast<int>(cas->getNSLCombs());
    const std::size_t bufferBytes = sizeof(float2) * 50 * 3 * nAmps;
    std::vector<float2*> bufs(2, nullptr);
    for (int g = 0; g < 2; ++g) {
      cudaSetDevice(g);
      ASSERT_EQ(cudaMalloc(&bufs[g], bufferBytes), cudaSuccess);
    }
    cudaSetDevice(0);
    host::setDeviceMemoryBudget(std::max(own0, own1) + bufferBytes + 40);
    const std::vector<Resonance> res = {Resonance("K892", "Kst", 3, -1, "BWR", {0.892, 0.05}, {})};
    const std::vector<std::vector<int>> evOffsets(2, {0, 50}), ampOffsets(2, {0, 50 * 3 * nAmps});
    EXPECT_THROW(cas->getAmps(bufs, res, 0, nAmps, evOffsets, ampOffsets, 3.0), std::runtime_error);
    host::resetDeviceMemoryBudget();
    for (int g = 0; g < 2; ++g) {
      cudaSetDevice(g);
      cudaFree(bufs[g]);
    }
    cudaSetDevice(0);
    EXPECT_EQ(host::allocatedBytes(0), own0);
    EXPECT_EQ(host::allocatedBytes(1), own1);
  }
  host::setDeviceCount(1);
}

// A second computeSLAmps replaces the first one's device arrays: the same events leave the same bytes and
// amplitudes, other events give what a fresh topology gives. A refused second call keeps the first one's amplitudes;
// one whose allocations fail frees everything, and a later call computes again.
TEST(AmpCasDecay, SecondComputationReplacesTheFirst) {
  const TestModel m = psiModel();
  const MomentaMap ev = kstarEvents(40, 6, 3.097, "K2", "K1", 0.494);
  const MomentaMap other = kstarEvents(25, 7, 3.097, "K2", "K1", 0.494);
  host::setDeviceCount(2);
  {
    const std::vector<MomentaMap> first = {slice(ev, 0, 30), slice(ev, 30, 10)};
    const std::vector<MomentaMap> second = {slice(other, 0, 5), slice(other, 5, 20)};
    const std::size_t before0 = host::allocatedBytes(0), before1 = host::allocatedBytes(1);
    auto amplitudes = [](const AmpCasDecay& cas) {
      return std::vector<std::vector<cplx>>{testing::slAmplitudes(cas, 0), testing::slAmplitudes(cas, 1)};
    };
    auto cas = m.topology();
    cas->computeSLAmps(first);
    const std::size_t held0 = host::allocatedBytes(0), held1 = host::allocatedBytes(1);
    const auto firstAmps = amplitudes(*cas);
    cas->computeSLAmps(first);
    EXPECT_EQ(host::allocatedBytes(0), held0);
    EXPECT_EQ(host::allocatedBytes(1), held1);
    EXPECT_EQ(amplitudes(*cas), firstAmps);

    cas->computeSLAmps(second);
    const std::size_t recomputed0 = host::allocatedBytes(0), recomputed1 = host::allocatedBytes(1);
    auto fresh = m.topology();
    fresh->computeSLAmps(second);
    EXPECT_EQ(host::allocatedBytes(0) - recomputed0, recomputed0 - before0);
    EXPECT_EQ(host::allocatedBytes(1) - recomputed1, recomputed1 - before1);
    EXPECT_EQ(cas->getNEventsVec(), (std::vector<std::size_t>{5, 20}));
    EXPECT_EQ(amplitudes(*cas), amplitudes(*fresh));
    fresh.reset();

    // Refused: the second device's pions are missing. The topology keeps the previous computation.
    cas->computeSLAmps(first);
    std::vector<MomentaMap> broken = second;
    broken[1].erase("pi");
    EXPECT_THROW(cas->computeSLAmps(broken), std::runtime_error);
    EXPECT_EQ(host::allocatedBytes(0), held0);
    EXPECT_EQ(host::allocatedBytes(1), held1);
    EXPECT_EQ(cas->getNEventsVec(), (std::vector<std::size_t>{30, 10}));
    EXPECT_EQ(amplitudes(*cas), firstAmps);

    // Device memory for nothing beyond a quarter of the topology's arrays: everything is freed.
    host::setDeviceMemoryBudget(before0 + (held0 - before0) / 4);
    EXPECT_THROW(cas->computeSLAmps(first), std::runtime_error);
    host::resetDeviceMemoryBudget();
    EXPECT_EQ(host::allocatedBytes(0), before0);
    EXPECT_EQ(host::allocatedBytes(1), before1);
    EXPECT_TRUE(cas->getSLAmps().empty());
    EXPECT_TRUE(cas->getNEventsVec().empty());
    cas->computeSLAmps(first);
    EXPECT_EQ(amplitudes(*cas), firstAmps);
    EXPECT_EQ(host::allocatedBytes(0), held0);
  }
  host::setDeviceCount(1);
}

TEST(AmpCasDecay, UnevenSplitOverThreeDevicesGivesTheSameColumns) {
  const TestModel m = psiModel();
  const MomentaMap ev = kstarEvents(10, 4, 3.097, "K2", "K1", 0.494);
  const std::vector<Resonance> res = {Resonance("K892", "Kst", 3, -1, "BWR", {0.892, 0.05}, {})};
  auto one = m.topology();
  one->computeSLAmps({ev});
  const auto slOne = testing::slAmplitudes(*one, 0);
  const auto colOne = columns(*one, res, 4, 1, 3.0);

  host::setDeviceCount(3);
  {
    auto three = m.topology();
    three->computeSLAmps({slice(ev, 0, 6), slice(ev, 6, 0), slice(ev, 6, 4)});
    ASSERT_EQ(three->getNEventsVec(), (std::vector<std::size_t>{6, 0, 4}));
    const auto colThree = columns(*three, res, 4, 1, 3.0);
    ASSERT_EQ(colThree.size(), colOne.size());
    for (std::size_t i = 0; i < colOne.size(); ++i) {
      if (i % 4 == 0) continue;  // column 0 belongs to no combination here
      EXPECT_EQ(colThree[i], colOne[i]) << i;
    }
    // SL amplitudes per device are the single device's, event by event.
    const std::size_t nSL = three->getNSLCombs(), nPol = three->getNPolarizations();
    const std::size_t firsts[3] = {0, 6, 6};
    for (int g = 0; g < 3; ++g) {
      const auto sl = testing::slAmplitudes(*three, g);
      const std::size_t nEv = three->getNEventsVec()[g];
      for (std::size_t c = 0; c < nSL; ++c)
        for (std::size_t e = 0; e < nEv; ++e)
          for (std::size_t p = 0; p < nPol; ++p)
            EXPECT_EQ(sl[(c * nEv + e) * nPol + p], slOne[(c * 10 + firsts[g] + e) * nPol + p]);
    }
  }
  host::setDeviceCount(1);
}

// Columns are the SL amplitudes times the line shapes computed here from the event's own masses.
// The momenta go to the device through a host staging block of a fixed number of events: a sample of several blocks
// and a partial one arrives whole, every mother the sum of its daughters.
TEST(AmpCasDecay, MomentaOfSeveralStagingBlocksArriveWhole) {
  const TestModel m = cascadeModel();
  auto cas = m.topology();
  const int n = 3 * 65536 + 17;
  MomentaMap ev;
  for (int e = 0; e < n; ++e) {
    ev["C"].emplace_back(e, 1, 0, 0);
    ev["D"].emplace_back(2.0 * e, 0, 1, 0);
    ev["E"].emplace_back(0.5, 0, 0, e);
  }
  const std::map<std::string, int> index{{"A", 0}, {"B", 1}, {"C", 2}, {"D", 3}, {"E", 4}};
  const auto records = cas->convertToDeviceMomenta({ev}, index, cas->getDecayNodesHost());
  DeviceMomenta rec;
  cudaMemcpy(&rec, records[0], sizeof(rec), cudaMemcpyDeviceToHost);
  ASSERT_EQ(rec.nEvents, n);
  const auto got = testing::fromDevice(rec.momenta, 5 * static_cast<std::size_t>(n));
  int wrong = 0;
  for (int e = 0; e < n; ++e) {
    const LorentzVector* p = &got[5 * static_cast<std::size_t>(e)];
    const bool ok = p[2].E == e && p[3].E == 2.0 * e && p[4].pz == e && p[1].E == 2.0 * e + 0.5 && p[1].py == 1 &&
                    p[0].E == 3.0 * e + 0.5 && p[0].px == 1 && p[0].pz == e;
    wrong += ok ? 0 : 1;
  }
  EXPECT_EQ(wrong, 0);
}

// The spin-orbit workspace holds at most kSLBatchWaves x the resident threads' events, however many events the
// device holds and however much memory is free: the device's peak is the topology's arrays and that workspace
// (a workspace of all events would exceed it by a quarter of the batch's).
TEST(AmpCasDecay, SpinOrbitWorkspaceIsBoundedByTheResidentThreads) {
  const int threads = omp_get_max_threads();
  omp_set_num_threads(2);
  cudaDeviceProp prop;
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  const std::size_t batch = std::size_t(kSLBatchWaves) * prop.multiProcessorCount * prop.maxThreadsPerMultiProcessor;
  const int n = static_cast<int>(batch) * 5 / 4;
  const TestModel m = psiModel();
  const MomentaMap ev = kstarEvents(n, 7, 3.097, "K2", "K1", 0.494);
  const std::size_t perEvent =
      slWorkspaceLayout({{3, 3, 1}, {3, 1, 1}}, {2, 1}).stride * sizeof(thrust::complex<double>);
  auto cas = m.topology();
  host::resetPeakAllocatedBytes();
  const std::size_t before = host::allocatedBytes(0);
  cas->computeSLAmps({ev});
  const std::size_t held = host::allocatedBytes(0) - before, peak = host::peakAllocatedBytes(0) - before;
  // Beside the workspace only the small tables of the launch (the spins, the coupling table, the index map).
  EXPECT_GE(peak, held + batch * perEvent);
  EXPECT_LE(peak, held + batch * perEvent + 4096);
  // Two batches give the amplitudes of one batch of all the events (four times the threads hold them all).
  omp_set_num_threads(8);
  auto whole = m.topology();
  whole->computeSLAmps({ev});
  omp_set_num_threads(threads);
  const auto got = testing::slAmplitudes(*cas, 0), expected = testing::slAmplitudes(*whole, 0);
  ASSERT_EQ(got.size(), expected.size());
  std::size_t differ = 0;
  for (std::size_t i = 0; i < got.size(); ++i) differ += got[i] == expected[i] ? 0 : 1;
  EXPECT_EQ(differ, 0u);
}

TEST(ResonanceColumns, ColumnsAreSpinOrbitAmplitudesTimesLineShapes) {
  const TestModel m = psiModel();
  const int n = 8;
  const MomentaMap ev = kstarEvents(n, 9, 3.097, "K2", "K1", 0.494);
  auto cas = m.topology();
  cas->computeSLAmps({ev});
  const auto sl = testing::slAmplitudes(*cas, 0);
  const auto combs = cas->getSLCombinations();
  const int nSL = static_cast<int>(combs.size()), nPol = 3, nAmps = nSL + 2, offset = 2;
  struct Case {
    const char* model;
    std::vector<double> values;
    double d;
  };
  const std::vector<Case> cases = {{"BWR", {0.892, 0.05}, 3.0}, {"BWR", {0.892, 0.05}, 5.0},
                                   {"BW", {0.892, 0.05}, 3.0}, {"ONE", {0.892}, 4.0}, {"Flatte", {0.892, 0.3}, 3.0}};
  for (const Case& c : cases) {
    std::vector<std::pair<double, double>> channels;
    if (std::string(c.model) == "Flatte") channels = {{0.494, 0.14}};
    const std::vector<Resonance> res = {Resonance("K892", "Kst", 3, -1, c.model, c.values, channels)};
    const auto got = columns(*cas, res, nAmps, offset, c.d);
    for (int e = 0; e < n; ++e) {
      const LorentzVector k1 = ev.at("K1")[e], k2 = ev.at("K2")[e], pi = ev.at("pi")[e];
      const double mKst = testing::mass(k2 + pi), mPsi = testing::mass(k1 + k2 + pi);
      const double q0top = std::sqrt(std::fabs((3.097 * 3.097 - std::pow(0.892 + 0.494, 2)) *
                                               (3.097 * 3.097 - std::pow(0.892 - 0.494, 2)))) / (2 * 3.097);
      const double qtop = breakup_momentum(mPsi, mKst, 0.494);
      const double q = breakup_momentum(mKst, 0.494, 0.14), q0 = breakup_momentum(0.892, 0.494, 0.14);
      for (int s = 0; s < nSL; ++s) {
        const int L0 = combs[s][0].L, L1 = combs[s][1].L;
        std::vector<double> par = res[0].getOrderedParams();
        std::vector<double> ch;
        for (auto& p : channels) ch.insert(ch.end(), {p.first, p.second});
        const thrust::complex<double> shape =
            computeNodeFactor<double>(L1, mKst, q, q0, par.data(), static_cast<int>(par.size()),
                                      res[0].getModelType(), ch.empty() ? nullptr : ch.data(),
                                      static_cast<int>(channels.size()), c.d);
        const cplx F = Bf(L0, qtop, q0top, c.d) * cplx(shape.real(), shape.imag());
        for (int p = 0; p < nPol; ++p) {
          const cplx want = F * sl[(s * n + e) * nPol + p];
          const std::complex<float> have = got[(e * nPol + p) * nAmps + offset + s];
          EXPECT_NEAR(have.real(), want.real(), 1e-5 * (1 + std::abs(want))) << c.model << " e" << e;
          EXPECT_NEAR(have.imag(), want.imag(), 1e-5 * (1 + std::abs(want))) << c.model << " e" << e;
        }
      }
    }
    // Columns outside the combination are not touched.
    EXPECT_TRUE(std::isnan(got[0].real()));
  }
}

TEST(ResonanceColumns, CombinationWithoutResonancesIsWritten) {
  TestModel m;
  m.particles = {makeParticle("X", 1, 1, 3.0), makeParticle("a", 1, 1, 0.5), makeParticle("b", 1, 1, 0.7)};
  m.vertices = {{"X", "a", "b"}};
  auto cas = m.topology();
  std::mt19937_64 rng(2);
  MomentaMap ev;
  for (int e = 0; e < 5; ++e) {
    auto [a, b] = testing::randomTwoBody(LorentzVector(3.0, 0, 0, 0), 0.5, 0.7, rng);
    ev["a"].push_back(a);
    ev["b"].push_back(b);
  }
  cas->computeSLAmps({ev});
  const auto got = columns(*cas, {}, 1, 0, 3.0);
  ASSERT_EQ(got.size(), 5u);
  for (const auto& z : got) EXPECT_FLOAT_EQ(z.real(), static_cast<float>(10 * 0.28209479177387814));
}

// With three samples on one device, event e of sample s lands at ampOffsets[s] + ((e - evOffsets[s]) nPol + p) nAmps
// + ampOffset + c, which equals the flat (e nPol + p) nAmps + ampOffset + c since the offsets are cumulative.
TEST(ResonanceColumns, EventsOfLaterSamplesLandAtTheFlatElement) {
  const TestModel m = psiModel();
  const int n = 8, nAmps = 5, offset = 1;
  const MomentaMap ev = kstarEvents(n, 12, 3.097, "K2", "K1", 0.494);
  auto cas = m.topology();
  cas->computeSLAmps({ev});
  const int nSL = static_cast<int>(cas->getNSLCombs()), nPol = 3;
  const std::vector<Resonance> res = {Resonance("K892", "Kst", 3, -1, "BWR", {0.892, 0.05}, {})};
  const std::vector<std::vector<int>> evOff = {{0, 3, 5, 8}};
  std::vector<std::vector<int>> amOff = {{0, 3 * nPol * nAmps, 5 * nPol * nAmps, 8 * nPol * nAmps}};
  float2* buf = nullptr;
  cudaMalloc(&buf, sizeof(float2) * n * nPol * nAmps);
  cudaMemset(buf, 0xff, sizeof(float2) * n * nPol * nAmps);
  std::vector<float2*> bufs = {buf};
  cas->getAmps(bufs, res, offset, nAmps, evOff, amOff, 3.0);
  const auto threeSamples = testing::fromDevice(buf, n * nPol * nAmps);
  const auto oneSample = columns(*cas, res, nAmps, offset, 3.0);
  for (int e = 0; e < n; ++e)
    for (int p = 0; p < nPol; ++p)
      for (int c = 0; c < nSL; ++c) {
        const std::size_t flat = (static_cast<std::size_t>(e) * nPol + p) * nAmps + offset + c;
        EXPECT_EQ(threeSamples[flat].x, oneSample[flat].real());
        EXPECT_EQ(threeSamples[flat].y, oneSample[flat].imag());
      }
  cudaFree(buf);
}

// f0(980) -> K+ K-: the nominal mass lies below the nominal threshold; q0 is |q0| and one warning names it, also
// when several resonance combinations of the topology hold it.
TEST(ResonanceColumns, ResonanceBelowNominalThresholdStaysFiniteAndWarns) {
  TestModel m;
  m.particles = {makeParticle("Jpsi", 3, -1, 3.097), makeParticle("gamma", 3, -1, 0.0),
                 makeParticle("Kp", 1, -1, 0.4937), makeParticle("Km", 1, -1, 0.4937)};
  m.intermediates = {{"f0", {1, 1}}};
  m.vertices = {{"Jpsi", "gamma", "f0"}, {"f0", "Kp", "Km"}};
  auto cas = m.topology();
  std::mt19937_64 rng(11);
  MomentaMap ev;
  for (int e = 0; e < 6; ++e) {
    const double mf = testing::randomMass(0.9874, 1.3, rng);
    auto [g, f0] = testing::randomTwoBody(LorentzVector(3.097, 0, 0, 0), 0.0, mf, rng);
    auto [kp, km] = testing::randomTwoBody(f0, 0.4937, 0.4937, rng);
    ev["gamma"].push_back(g);
    ev["Kp"].push_back(kp);
    ev["Km"].push_back(km);
  }
  cas->computeSLAmps({ev});
  const std::vector<Resonance> res = {Resonance("f0_980", "f0", 1, 1, "BWR", {0.98, 0.06}, {})};
  ::testing::internal::CaptureStderr();
  const auto got = columns(*cas, res, static_cast<int>(cas->getNSLCombs()), 0, 3.0);
  columns(*cas, res, static_cast<int>(cas->getNSLCombs()), 0, 3.0);  // a second combination with the same f0
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Warning: "), std::string::npos);
  EXPECT_EQ(err.find("Warning: "), err.rfind("Warning: ")) << "one warning per resonance and vertex:\n" << err;
  EXPECT_NE(err.find("f0_980"), std::string::npos);
  EXPECT_NE(err.find("f0 -> Kp Km"), std::string::npos);
  for (const auto& z : got) EXPECT_TRUE(std::isfinite(z.real()) && std::isfinite(z.imag()));

  // The top vertex: D(1.0) -> rho pi with a rho of nominal mass 0.95 (P wave) lies below its nominal threshold.
  TestModel top;
  top.particles = {makeParticle("D", 1, -1, 1.0), makeParticle("pi", 1, -1, 0.14), makeParticle("pa", 1, -1, 0.14),
                   makeParticle("pb", 1, -1, 0.14)};
  top.intermediates = {{"rho", {3, -1}}};
  top.vertices = {{"D", "rho", "pi"}, {"rho", "pa", "pb"}};
  auto light = top.topology();
  MomentaMap lightEvents;
  for (int e = 0; e < 4; ++e) {
    const double mRho = testing::randomMass(0.28, 0.86, rng);
    auto [rho, pi] = testing::randomTwoBody(LorentzVector(1.0, 0, 0, 0), mRho, 0.14, rng);
    auto [pa, pb] = testing::randomTwoBody(rho, 0.14, 0.14, rng);
    lightEvents["pi"].push_back(pi);
    lightEvents["pa"].push_back(pa);
    lightEvents["pb"].push_back(pb);
  }
  light->computeSLAmps({lightEvents});
  ::testing::internal::CaptureStderr();
  const auto lightColumns = columns(*light, {Resonance("rho770", "rho", 3, -1, "BWR", {0.95, 0.15}, {})},
                                    static_cast<int>(light->getNSLCombs()), 0, 3.0);
  const std::string topErr = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(topErr.find("Warning: "), std::string::npos);
  EXPECT_NE(topErr.find("rho770"), std::string::npos) << topErr;
  EXPECT_NE(topErr.find("D -> rho pi"), std::string::npos) << topErr;
  for (const auto& z : lightColumns) EXPECT_TRUE(std::isfinite(z.real()) && std::isfinite(z.imag()));
}

// Identical particles with a resonance that decays into one of them: the full amplitude columns (line shapes
// included, the exchanged term's line shape taken at its own masses) are unchanged for bosons and flip sign for
// fermions, event by event, when the two particles' momenta (and helicities) are exchanged in the input. Checked
// for the start-up columns and for columns recomputed at moved resonance parameters. Summing the terms before the
// line shapes, with the line shape of the unexchanged masses, fails this: |BWR(m(K pi1))| != |BWR(m(K pi2))|.
TEST(ResonanceColumns, IdenticalParticlesThroughAResonanceHaveExchangeSymmetry) {
  struct Case {
    const char* name;
    TestModel model;
    Resonance resonance;
    std::string x, y, spectator;  // the identical pair (x at the top vertex, y from the resonance), the other one
    double spectatorMass;
    bool bosonic;
  };
  std::vector<Case> cases;
  {
    TestModel m;  // D+ -> K*0 pi+, K*0 -> K- pi+ with identical pions
    m.particles = {makeParticle("D", 1, -1, 1.87), makeParticle("K", 1, -1, 0.494), makeParticle("pi1", 1, -1, 0.14),
                   makeParticle("pi2", 1, -1, 0.14)};
    m.intermediates = {{"Kst", {3, -1}}};
    m.vertices = {{"D", "Kst", "pi1"}, {"Kst", "K", "pi2"}};
    cases.push_back({"KstarPiPi", m, Resonance("K892", "Kst", 3, -1, "BWR", {0.892, 0.05}, {}), "pi1", "pi2", "K",
                     0.494, true});
  }
  {
    TestModel m;  // X(1-) -> N*(1/2+) p, N* -> p pi with identical protons
    m.particles = {makeParticle("X", 3, -1, 3.1), makeParticle("p1", 2, 1, 0.938), makeParticle("p2", 2, 1, 0.938),
                   makeParticle("pi", 1, -1, 0.14)};
    m.intermediates = {{"Nst", {2, 1}}};
    m.vertices = {{"X", "Nst", "p1", true}, {"Nst", "p2", "pi"}};
    cases.push_back({"NstarProtons", m, Resonance("N1535", "Nst", 2, 1, "BWR", {1.535, 0.15}, {}), "p1", "p2", "pi",
                     0.14, false});
  }
  const int n = 24;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double M = c.model.particles[0].mass, mId = c.model.particles[2].mass;
    std::mt19937_64 rng(17);
    MomentaMap events, swapped;
    for (int e = 0; e < n; ++e) {
      const testing::LorentzMatrix lab = testing::randomLorentz(rng, 0.7);
      const double mr = testing::randomMass(mId + c.spectatorMass, M - mId, rng);
      auto [r, x] = testing::randomTwoBody(LorentzVector(M, 0, 0, 0), mr, mId, rng);
      auto [y, s] = testing::randomTwoBody(r, mId, c.spectatorMass, rng);
      for (MomentaMap* map : {&events, &swapped}) (*map)[c.spectator].push_back(lab(s));
      events[c.x].push_back(lab(x));
      events[c.y].push_back(lab(y));
      swapped[c.x].push_back(lab(y));
      swapped[c.y].push_back(lab(x));
    }
    std::set<std::string> chainNames;
    for (const auto& v : c.model.vertices) chainNames.insert({v.mother, v.daughter1, v.daughter2});
    std::map<std::string, int> exchange;
    for (const auto& name : chainNames) exchange.emplace(name, static_cast<int>(exchange.size()));
    std::swap(exchange[c.x], exchange[c.y]);

    std::vector<int> dims;
    for (const auto& p : c.model.particles) dims.push_back(p.J);
    const int nPol = dims[0] * dims[1] * dims[2] * dims[3];
    // Configuration p of the swapped input holds the helicities of configuration q of the original, x's and y's
    // digits exchanged (x and y are configured particles 1 and 2).
    auto exchangedConfiguration = [&](int p) {
      int digits[4], r = p;
      for (int i = 3; i >= 0; --i) {
        digits[i] = r % dims[i];
        r /= dims[i];
      }
      std::swap(digits[1], digits[2]);
      return ((digits[0] * dims[1] + digits[1]) * dims[2] + digits[2]) * dims[3] + digits[3];
    };
    auto expectSymmetric = [&](const std::vector<std::complex<float>>& a, const std::vector<std::complex<float>>& b,
                               int nAmps, const char* what) {
      ASSERT_EQ(a.size(), static_cast<std::size_t>(n * nPol * nAmps));
      const double sign = c.bosonic ? 1.0 : -1.0;
      double largest = 0.0;
      int wrong = 0;
      for (int e = 0; e < n; ++e)
        for (int p = 0; p < nPol; ++p)
          for (int k = 0; k < nAmps; ++k) {
            const std::complex<float> va = a[(e * nPol + p) * nAmps + k];
            const std::complex<float> vb = b[(e * nPol + exchangedConfiguration(p)) * nAmps + k];
            largest = std::max(largest, static_cast<double>(std::abs(va)));
            if (std::abs(vb - static_cast<float>(sign) * va) > 2e-5 * (1 + std::abs(va))) ++wrong;
          }
      EXPECT_EQ(wrong, 0) << what;
      EXPECT_GT(largest, 1e-2) << what;
    };

    auto original = c.model.topology({exchange}, c.bosonic);
    auto exchanged = c.model.topology({exchange}, c.bosonic);
    original->computeSLAmps({events});
    exchanged->computeSLAmps({swapped});
    ASSERT_EQ(original->getNTerms(), 2u);
    const int nAmps = static_cast<int>(original->getNSLCombs());
    const auto a = columns(*original, {c.resonance}, nAmps, 0, 3.0);
    const auto b = columns(*exchanged, {c.resonance}, nAmps, 0, 3.0);
    expectSymmetric(a, b, nAmps, "start-up columns");

    // Recomputed at a moved mass and width.
    std::vector<std::vector<std::complex<float>>> recomputed;
    for (const auto& cas : {original, exchanged}) {
      AmpCalc calc;
      calc.addBlock(cas, {c.resonance}, 0, {{-1}}, {}, {}, {}, "chain");
      const std::vector<double> theta = {c.resonance.getOrderedParams()[0] * 1.05,
                                         c.resonance.getOrderedParams()[1] * 2.0};
      ASSERT_EQ(calc.nFreeResParams(), theta.size());
      double* dTheta = nullptr;
      float2* dAmps = nullptr;
      const std::size_t size = static_cast<std::size_t>(n) * nPol * nAmps;
      cudaMalloc(&dTheta, sizeof(double) * theta.size());
      cudaMalloc(&dAmps, sizeof(float2) * size);
      cudaMemcpy(dTheta, theta.data(), sizeof(double) * theta.size(), cudaMemcpyHostToDevice);
      std::vector<float2*> amps = {dAmps};
      calc.reComputeAmps(amps, dTheta, nAmps, {{0, n}}, {{0, static_cast<int>(size)}}, nPol, 3.0);
      std::vector<std::complex<float>> out;
      for (const auto& z : testing::fromDevice(dAmps, size)) out.emplace_back(z.x, z.y);
      recomputed.push_back(out);
      cudaFree(dTheta);
      cudaFree(dAmps);
    }
    expectSymmetric(recomputed[0], recomputed[1], nAmps, "recomputed columns");
    EXPECT_NE(recomputed[0], a);
  }
}

// More events than 65535 blocks of 256 on one device: every event's column is written (events run on the grid's x
// dimension). One particle per event and L = 0 keep it small: F = Bf(0, ...) = 1, so the column is the SL amplitude.
TEST(ResonanceColumns, MoreEventsThanOneGridDimensionOf65535BlocksAreAllWritten) {
  const int nEv = 65535 * 256 + 300;
  std::vector<LorentzVector> mom(nEv, LorentzVector(1.0, 0, 0, 0));
  std::vector<thrust::complex<double>> sl(nEv);
  for (int e = 0; e < nEv; ++e) sl[e] = thrust::complex<double>(1.0 + (e % 1000), 0.0);
  LorentzVector* dMom = nullptr;
  thrust::complex<double>* dSl = nullptr;
  float2* dAmps = nullptr;
  DeviceMomenta* dRec = nullptr;
  ASSERT_EQ(cudaMalloc(&dMom, sizeof(LorentzVector) * nEv), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dSl, sizeof(thrust::complex<double>) * nEv), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dAmps, sizeof(float2) * nEv), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dRec, sizeof(DeviceMomenta)), cudaSuccess);
  cudaMemcpy(dMom, mom.data(), sizeof(LorentzVector) * nEv, cudaMemcpyHostToDevice);
  cudaMemcpy(dSl, sl.data(), sizeof(thrust::complex<double>) * nEv, cudaMemcpyHostToDevice);
  cudaMemset(dAmps, 0, sizeof(float2) * nEv);
  DeviceMomenta rec;
  rec.momenta = dMom;
  rec.nEvents = nEv;
  rec.nParticles = 1;
  cudaMemcpy(dRec, &rec, sizeof(rec), cudaMemcpyHostToDevice);
  DecayNode node;
  node.motherIndex = node.daughter1Index = node.daughter2Index = 0;
  const SL comb(1, 0);
  const std::vector<int> offsets = {0, nEv};
  DecayNode* dNode = nullptr;
  SL* dComb = nullptr;
  int *dEv = nullptr, *dAm = nullptr;
  cudaMalloc(&dNode, sizeof(DecayNode));
  cudaMalloc(&dComb, sizeof(SL));
  cudaMalloc(&dEv, 2 * sizeof(int));
  cudaMalloc(&dAm, 2 * sizeof(int));
  cudaMemcpy(dNode, &node, sizeof(node), cudaMemcpyHostToDevice);
  cudaMemcpy(dComb, &comb, sizeof(comb), cudaMemcpyHostToDevice);
  cudaMemcpy(dEv, offsets.data(), 2 * sizeof(int), cudaMemcpyHostToDevice);
  cudaMemcpy(dAm, offsets.data(), 2 * sizeof(int), cudaMemcpyHostToDevice);
  const DeviceMomenta** dTerms = nullptr;
  cudaMalloc(&dTerms, sizeof(DeviceMomenta*));
  cudaMemcpy(dTerms, &dRec, sizeof(DeviceMomenta*), cudaMemcpyHostToDevice);
  VertexMassBreakup* dKin = nullptr;
  cudaMalloc(&dKin, nEv * sizeof(VertexMassBreakup));
  computeVertexKinematics(dTerms, 1, dNode, 1, nEv, dKin);
  EXPECT_NO_THROW(computeResonanceColumns(dAmps, dKin, 1, dComb, nullptr, 0, dSl, nullptr, 0, nullptr, nullptr, dNode, 1, nEv,
                                          1, 1, dAm, dEv, 2, 1, 0, 3.0));
  const auto out = testing::fromDevice(dAmps, nEv);
  int wrong = 0;
  for (int e = 0; e < nEv; ++e)
    if (out[e].x != static_cast<float>(1.0 + (e % 1000)) || out[e].y != 0.0f) ++wrong;
  EXPECT_EQ(wrong, 0);
  for (void* p : {static_cast<void*>(dMom), static_cast<void*>(dSl), static_cast<void*>(dAmps),
                  static_cast<void*>(dRec), static_cast<void*>(dNode), static_cast<void*>(dComb),
                  static_cast<void*>(dEv), static_cast<void*>(dAm), static_cast<void*>(dTerms),
                  static_cast<void*>(dKin)})
    cudaFree(p);
}

}  // namespace
}  // namespace ornex
