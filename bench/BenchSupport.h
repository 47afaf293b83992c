#pragma once
// Helpers shared by the benchmarks: writing event samples as the readers expect them (text and ROOT), timing
// their reading, and a multi-threaded streaming read that measures read bandwidth.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchTiming.h"
#include "analysis/EventReaders.h"
#include "analysis/RootHeaders.h"

namespace ornex::bench {

/// Writes event-major momenta (particle k of event e at nParticles e + k) as text, one four-momentum "E px py pz"
/// per line with `digits` significant digits; exits with a message when the file cannot be written.
inline void writeTextEvents(const std::string& path, const std::vector<LorentzVector>& v, int digits) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  for (const auto& p : v)
    std::fprintf(f, "%.*g %.*g %.*g %.*g\n", digits, p.E, digits, p.px, digits, p.py, digits, p.pz);
  if (std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

/// Writes event-major momenta as tree `tree` of the ROOT file `path`, one TLorentzVector branch per name of
/// `branches` (particle k of an event in branch k), one entry per event.
inline void writeRootEvents(const std::string& path, const std::string& tree,
                            const std::vector<std::string>& branches, const std::vector<LorentzVector>& v) {
  const std::size_t n = branches.size();
  std::vector<TLorentzVector> vectors(n);
  std::vector<TLorentzVector*> addresses(n);
  TFile out(path.c_str(), "RECREATE");
  TTree t(tree.c_str(), "four-momenta");
  for (std::size_t k = 0; k < n; ++k) {
    addresses[k] = &vectors[k];
    t.Branch(branches[k].c_str(), &addresses[k]);
  }
  for (std::size_t e = 0; e < v.size() / n; ++e) {
    for (std::size_t k = 0; k < n; ++k) {
      const auto& p = v[n * e + k];
      vectors[k].SetPxPyPzE(p.px, p.py, p.pz, p.E);
    }
    t.Fill();
  }
  t.Write();
}

/// Best wall time (s) of `repeats` reads of one sample with readMomentaFromDat (every event, the mother formed as
/// the sum); exits with a message when a read does not give all `n` events.
inline double timeRead(const std::vector<std::string>& fileinfo, const std::vector<std::string>& order,
                       const std::vector<std::string>& names, std::size_t n, int repeats) {
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const MomentaMap m = readMomentaFromDat(fileinfo, order, names, -1, 0);
    const auto t1 = std::chrono::steady_clock::now();
    if (eventCount(m) != n) {
      std::fprintf(stderr, "read %zu events of %zu from %s\n", eventCount(m), n, fileinfo.at(1).c_str());
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

}  // namespace ornex::bench
