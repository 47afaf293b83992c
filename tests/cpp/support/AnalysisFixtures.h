#pragma once
// Generated samples and configurations for the tests that start an analysis: J/psi -> p pbar eta events in the
// text format and the bundled example model pointed at them.

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "Backend.h"
#include "support/Kinematics.h"

namespace ornex::testing {

namespace fs = std::filesystem;
constexpr double kJpsi = 3.0969, kProton = 0.93827, kEta = 0.54786;

/// A per-test folder for event files and configurations, removed afterwards.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/ornex-analysis-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

/// Writes n events of J/psi (at rest) -> p pbar eta in the text format, particles in the order p, pbar, eta.
inline std::string writeEvents(const TempDir& dir, const std::string& name, int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::ofstream out(dir.file(name));
  out.precision(17);
  for (int e = 0; e < n; ++e) {
    const double mPEta = randomMass(kProton + kEta, kJpsi - kProton, rng);
    const auto [pEta, pbar] = randomTwoBody(LorentzVector(kJpsi, 0, 0, 0), mPEta, kProton, rng);
    const auto [p, eta] = randomTwoBody(pEta, kProton, kEta, rng);
    for (const LorentzVector& v : {p, pbar, eta}) out << v.E << " " << v.px << " " << v.py << " " << v.pz << "\n";
  }
  return dir.file(name);
}

/// The bundled example's text.
inline std::string bundledModel() {
  std::ifstream in(std::string(ORNEX_SOURCE_DIR) + "/examples/model.yml");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

/// The bundled model with its samples replaced: phase space and data files, and extra "Data" lines.
inline std::string writeModel(const TempDir& dir, const std::string& phsp, const std::string& data,
                       const std::string& extraData = "", std::string text = bundledModel()) {
  replaceAll(text, "examples/data/phsp.dat", phsp);
  replaceAll(text, "examples/data/data.dat", data);
  replaceAll(text, "  phsp_truth: [dat, examples/data/truth.dat]\n", extraData);
  const std::string path = dir.file("model.yml");
  std::ofstream(path) << text;
  return path;
}

/// Sets the number of emulated devices for one test and restores one device and the memory budget.
class Devices {
 public:
  explicit Devices(int n) { host::setDeviceCount(n); }
  ~Devices() {
    host::resetDeviceMemoryBudget();
    host::setDeviceCount(1);
    cudaSetDevice(0);
  }
};

}  // namespace ornex::testing
