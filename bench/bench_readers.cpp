// Reading throughput of the event readers: one sample of 3 final-state particles written as a text file and as a
// ROOT tree of TLorentzVector branches into a temporary directory, then read back with readMomentaFromDat (the
// mother formed as the sum). The files are removed at the end.
//
// Usage: bench_readers [events] [repeats]. Prints the file sizes and events per second of each reader (best of the
// repeats).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "analysis/EventReaders.h"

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
  ornex::bench::writeTextEvents(text, events, 17);
  ornex::bench::writeRootEvents(root, "events", kOrder, events);

  const double tText = ornex::bench::timeRead({"dat", text}, kOrder, kNames, n, repeats);
  const double tRoot = ornex::bench::timeRead({"ROOT", root, "events"}, kOrder, kNames, n, repeats);
  std::printf("event readers, %d events of 3 final-state particles (best of %d)\n", n, repeats);
  std::printf("  text  %8.1f MB  %8.3f s  %10.0f events/s\n", fs::file_size(text) / 1e6, tText, n / tText);
  std::printf("  ROOT  %8.1f MB  %8.3f s  %10.0f events/s\n", fs::file_size(root) / 1e6, tRoot, n / tRoot);
  fs::remove_all(dir);
  return 0;
}
