#pragma once
// One decay topology: a cascade of two-body vertices with a fixed assignment of particle names to the mother and
// daughters of every vertex, and the spin-orbit combinations it allows.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "Amp2BD.h"
#include "Backend.h"
#include "PhysicsRecords.h"

namespace ornex {

/// A decay topology. Holds the host description (vertices, particle records, counters); it lives in a shared
/// pointer and is neither copied nor moved.
class AmpCasDecay {
 public:
  /// One vertex with the names of its mother and daughters.
  struct DecayNodeHost {
    Amp2BD vertex;
    std::string mother;
    std::string daughter1;
    std::string daughter2;

    DecayNodeHost(const Amp2BD& v, const std::string& m, const std::string& d1, const std::string& d2)
        : vertex(v), mother(m), daughter1(d1), daughter2(d2) {}
  };

  /// Spin (2J+1), parity and mass of one particle of the topology; mass -1.0 when not given.
  struct ParticleInfo {
    int J = 1;
    int P = 1;
    double mass = -1.0;
  };

  /// Registers every configured particle (name -> {J, P, mass}); a later duplicate name overwrites the record
  /// and is listed again in the name list.
  explicit AmpCasDecay(const std::vector<Particle>& particles);

  AmpCasDecay(const AmpCasDecay&) = delete;
  AmpCasDecay& operator=(const AmpCasDecay&) = delete;

  /// Appends a vertex mother -> daughter1 + daughter2; registers the three names with the vertex's spins and
  /// parities (mass -1.0) unless already known; multiplies the SL-combination count by the vertex's SL count.
  void addDecay(const Amp2BD& vertex, const std::string& mother, const std::string& daughter1,
                const std::string& daughter2);

  /// Inserts {J, P, mass} under `name` when the name is not yet known; otherwise nothing.
  void addParticleIfNotExists(const std::string& name, int J, int P, double mass);

  /// The SL combinations: one SL per vertex in vertex order, the first vertex varying slowest and the last
  /// fastest. A vertex without couplings gives none; no vertices give the one empty combination.
  std::vector<std::vector<SL>> getSLCombinations() const;

  /// Stores the map polarization configuration -> flat helicity index (empty = none).
  void setPolarizationMap(const std::vector<int>& map) { polarizationMap = map; }
  /// Stores the exchanged particle indices for identical particles, and whether they are bosons (+1) or not (-1).
  void setPermutedMappings(const std::vector<std::map<std::string, int>>& mappings, bool bosonic) {
    permutedMappings = mappings;
    permutedBosonic = bosonic;
  }
  /// Stores the number of polarization configurations.
  void setNPolarizations(int n) { nPolarizations = static_cast<std::size_t>(n); }
  /// Stores the product of the multiplicities 2J+1 of all particles.
  void setNPolarizationsTotal(int n) { nPolarizationsTotal = static_cast<std::size_t>(n); }

  /// Number of SL combinations (product of the vertices' SL counts; 1 before any vertex).
  std::size_t getNSLCombs() const { return nSLCombs; }
  /// Number of polarization configurations.
  std::size_t getNPolarizations() const { return nPolarizations; }
  /// Number of vertices.
  std::size_t getDecayChainSize() const { return decayNodesHost.size(); }
  /// The vertices in the order of addDecay.
  const std::vector<DecayNodeHost>& getDecayNodesHost() const { return decayNodesHost; }
  /// Spin, parity and mass per particle name.
  const std::map<std::string, ParticleInfo>& getParticleInfo() const { return particleInfo; }
  /// The particle names in registration order.
  const std::vector<std::string>& getParticleNames() const { return particleNames; }
  /// The name's index in the topology's particle index, -1 when absent.
  int getParticleIndex(const std::string& name) const {
    const auto found = particleIndex.find(name);
    return found == particleIndex.end() ? -1 : found->second;
  }

 private:
  std::vector<int> polarizationMap;
  std::size_t nPolarizationsTotal = 0;
  std::vector<std::map<std::string, int>> permutedMappings;
  bool permutedBosonic = true;
  std::map<std::string, int> particleIndex;
  std::vector<DecayNodeHost> decayNodesHost;
  std::map<std::string, ParticleInfo> particleInfo;
  std::vector<std::string> particleNames;
  std::size_t nSLCombs = 1;
  std::size_t nPolarizations = 0;
};

}  // namespace ornex
