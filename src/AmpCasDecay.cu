#include "AmpCasDecay.h"

namespace ornex {

AmpCasDecay::AmpCasDecay(const std::vector<Particle>& particles) {
  for (const auto& particle : particles) {
    particleInfo[particle.name] = ParticleInfo{particle.J, particle.P, particle.mass};
    particleNames.push_back(particle.name);
  }
}

void AmpCasDecay::addDecay(const Amp2BD& vertex, const std::string& mother, const std::string& daughter1,
                           const std::string& daughter2) {
  decayNodesHost.emplace_back(vertex, mother, daughter1, daughter2);
  const auto& J = vertex.getJValues();
  const auto& P = vertex.getParities();
  addParticleIfNotExists(mother, J[0], P[0], -1.0);
  addParticleIfNotExists(daughter1, J[1], P[1], -1.0);
  addParticleIfNotExists(daughter2, J[2], P[2], -1.0);
  nSLCombs *= vertex.getSL().size();
}

void AmpCasDecay::addParticleIfNotExists(const std::string& name, int J, int P, double mass) {
  if (particleInfo.count(name) > 0) return;
  particleInfo[name] = ParticleInfo{J, P, mass};
  particleNames.push_back(name);
}

std::vector<std::vector<SL>> AmpCasDecay::getSLCombinations() const {
  std::vector<std::vector<SL>> combinations(1);
  for (const auto& node : decayNodesHost) {
    std::vector<std::vector<SL>> extended;
    for (const auto& combination : combinations) {
      for (const auto& sl : node.vertex.getSL()) {
        extended.push_back(combination);
        extended.back().push_back(sl);
      }
    }
    combinations = std::move(extended);
  }
  return combinations;
}

}  // namespace ornex
