// Start-up throughput of the amplitude engine on the host build: spin-orbit amplitudes and the line-shape columns
// of one resonance combination, for J/psi -> pbar N*(1/2+), N* -> p eta (spin 1 and spin 1/2, 2 x 2 SL
// combinations with parity breaking at both vertices, 12 helicity configurations).
//
// Usage: bench_amplitudes [events] [repeats]. Prints events per second over all cores and per core.

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "../tests/cpp/support/Kinematics.h"
#include "../tests/cpp/support/TopologyRunner.h"

// Times two stages of the amplitude engine one after the other on randomly generated decays.
// Events are built once, outside the clock, and every repeat then asks the model for a topology,
// runs computeSLAmps on those events and lets getAmps fill a buffer sized from the counts the
// topology reports. The fastest time of each stage gives the printed rates.
int main(int argc, char** argv) {
  using namespace ornex;
  using ornex::testing::makeParticle;
  const int nEv = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;

  ornex::testing::TestModel m;
  m.particles = {makeParticle("Jpsi", 3, -1, 3.097), makeParticle("pbar", 2, -1, 0.938),
                 makeParticle("p", 2, 1, 0.938), makeParticle("eta", 1, -1, 0.548)};
  m.intermediates = {{"Nst", {2, 1}}};
  m.vertices = {{"Jpsi", "Nst", "pbar", true}, {"Nst", "p", "eta", true}};

  // The fixed seed makes runs with the same event count use the same sequence of random numbers.
  std::mt19937_64 rng(1);
  MomentaMap ev;
  for (int e = 0; e < nEv; ++e) {
    const auto lab = ornex::testing::randomLorentz(rng, 0.5);
    // The range 1.486 to 2.159 GeV keeps both decays open: at least the p eta threshold, at most
    // what the pbar leaves of 3.097.
    const double mn = ornex::testing::randomMass(0.938 + 0.548, 3.097 - 0.938, rng);
    auto [nst, pbar] = ornex::testing::randomTwoBody(LorentzVector(3.097, 0, 0, 0), mn, 0.938, rng);
    auto [p, eta] = ornex::testing::randomTwoBody(nst, 0.938, 0.548, rng);
    // One transform per event serves all three particles, so they stay consistent with a single
    // moving mother.
    ev["pbar"].push_back(lab(pbar));
    ev["p"].push_back(lab(p));
    ev["eta"].push_back(lab(eta));
  }
  const std::vector<Resonance> res = {Resonance("N1535", "Nst", 2, 1, "BWR", {1.535, 0.15}, {})};

  double bestSL = 1e30, bestCols = 1e30;
  std::size_t nSL = 0;
  for (int r = 0; r < repeats; ++r) {
    auto cas = m.topology();
    const auto t0 = std::chrono::steady_clock::now();
    cas->computeSLAmps({ev});
    const auto t1 = std::chrono::steady_clock::now();
    nSL = cas->getNSLCombs();
    const int nPol = static_cast<int>(cas->getNPolarizations()), nAmps = static_cast<int>(nSL);
    float2* amps = nullptr;
    // One entry per event, polarization and SL combination: 200000 events x 12 x 4 gives 9.6
    // million. Allocation falls between t1 and t2, so neither stage is charged for it.
    cudaMalloc(&amps, sizeof(float2) * static_cast<std::size_t>(nEv) * nPol * nAmps);
    std::vector<float2*> bufs = {amps};
    const auto t2 = std::chrono::steady_clock::now();
    cas->getAmps(bufs, res, 0, nAmps, {{0, nEv}}, {{0, nEv * nPol * nAmps}}, 3.0);
    const auto t3 = std::chrono::steady_clock::now();
    cudaFree(amps);
    bestSL = std::min(bestSL, std::chrono::duration<double>(t1 - t0).count());
    bestCols = std::min(bestCols, std::chrono::duration<double>(t3 - t2).count());
  }
  const int cores = omp_get_max_threads();
  // The two minima may come from different repeats, so this sum can be below any single repeat's
  // time.
  const double total = bestSL + bestCols;
  std::printf("amplitude start-up, %d events, %zu SL combinations, %d threads (best of %d)\n", nEv, nSL, cores,
              repeats);
  std::printf("  spin-orbit amplitudes  %8.3f s  %10.0f events/s  %9.0f events/s per core\n", bestSL, nEv / bestSL,
              nEv / bestSL / cores);
  std::printf("  line-shape columns     %8.3f s  %10.0f events/s  %9.0f events/s per core\n", bestCols,
              nEv / bestCols, nEv / bestCols / cores);
  std::printf("  together               %8.3f s  %10.0f events/s  %9.0f events/s per core\n", total, nEv / total,
              nEv / total / cores);
  return 0;
}
