// Reading throughput of the event readers: one sample of 3 final-state particles written as a text file and as a
// ROOT tree of TLorentzVector branches into a temporary directory, then read back with readMomentaFromDat (the
// mother formed as the sum). The files are removed at the end.
//
// Usage: bench_readers [events] [repeats]. Prints the file sizes and events per second of each reader (best of the
// repeats).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "analysis/EventReaders.h"
#include "analysis/RootHeaders.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kOrder = {"K", "pi", "p"};
const std::vector<std::string> kNames = {"Lc", "K", "pi", "p"};

/// Momenta of `n` events, event-major (particle k of event e at 3 e + k), uniform components with E above |p|.
std::vector<ornex::LorentzVector> randomEvents(int n) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<ornex::LorentzVector> v(static_cast<std::size_t>(n) * 3);
  for (auto& p : v) {
    p.px = u(rng);
    p.py = u(rng);
    p.pz = u(rng);
    p.E = 2.0 + u(rng);
  }
  return v;
}

void writeText(const std::string& path, const std::vector<ornex::LorentzVector>& v) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  for (const auto& p : v) std::fprintf(f, "%.17g %.17g %.17g %.17g\n", p.E, p.px, p.py, p.pz);
  std::fclose(f);
}

void writeRoot(const std::string& path, const std::vector<ornex::LorentzVector>& v) {
  std::vector<TLorentzVector> vectors(3);
  std::vector<TLorentzVector*> addresses(3);
  TFile out(path.c_str(), "RECREATE");
  TTree tree("events", "four-momenta");
  for (int k = 0; k < 3; ++k) {
    addresses[k] = &vectors[k];
    tree.Branch(kOrder[k].c_str(), &addresses[k]);
  }
  for (std::size_t e = 0; e < v.size() / 3; ++e) {
    for (int k = 0; k < 3; ++k) {
      const auto& p = v[3 * e + k];
      vectors[k].SetPxPyPzE(p.px, p.py, p.pz, p.E);
    }
    tree.Fill();
  }
  tree.Write();
}

/// Best wall time of `repeats` reads of `fileinfo`; exits when a read does not give all `n` events.
double timeRead(const std::vector<std::string>& fileinfo, int n, int repeats) {
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const ornex::MomentaMap m = ornex::readMomentaFromDat(fileinfo, kOrder, kNames, -1, 0);
    const auto t1 = std::chrono::steady_clock::now();
    if (m.at("Lc").size() != static_cast<std::size_t>(n)) {
      std::fprintf(stderr, "read %zu events of %d from %s\n", m.at("Lc").size(), n, fileinfo[1].c_str());
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  if (n < 1 || repeats < 1) {
    std::fprintf(stderr, "usage: bench_readers [events >= 1] [repeats >= 1]\n");
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / ("ornex_bench_readers_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string text = (dir / "events.dat").string();
  const std::string root = (dir / "events.root").string();
  const auto events = randomEvents(n);
  writeText(text, events);
  writeRoot(root, events);

  const double tText = timeRead({"dat", text}, n, repeats);
  const double tRoot = timeRead({"ROOT", root, "events"}, n, repeats);
  std::printf("event readers, %d events of 3 final-state particles (best of %d)\n", n, repeats);
  std::printf("  text  %8.1f MB  %8.3f s  %10.0f events/s\n", fs::file_size(text) / 1e6, tText, n / tText);
  std::printf("  ROOT  %8.1f MB  %8.3f s  %10.0f events/s\n", fs::file_size(root) / 1e6, tRoot, n / tRoot);
  fs::remove_all(dir);
  return 0;
}
