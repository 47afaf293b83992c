#include "config/StepVertex.h"

#include <array>

namespace ornex {

std::map<std::string, std::size_t> particlePositions(const std::vector<Particle>& particles) {
  std::map<std::string, std::size_t> positions;
  for (std::size_t i = 0; i < particles.size(); ++i) positions[particles[i].name] = i;
  return positions;
}

std::map<std::string, const Particle*> placeholderMap(const std::vector<Particle>& placeholders) {
  std::map<std::string, const Particle*> map;
  for (const auto& placeholder : placeholders) map[placeholder.name] = &placeholder;
  return map;
}

Amp2BD stepVertex(const DecayStep& step, const std::vector<Particle>& particles,
                  const std::map<std::string, std::size_t>& positions,
                  const std::map<std::string, const Particle*>& placeholders, bool symmetrize, int maxL) {
  auto particleOf = [&](const std::string& name) -> const Particle* {
    const auto found = positions.find(name);
    return found == positions.end() ? nullptr : &particles[found->second];
  };
  const std::array<const std::string*, 3> names{&step.mother, &step.daughters[0], &step.daughters[1]};
  std::array<int, 3> J{}, P{};
  for (std::size_t k = 0; k < 3; ++k) {
    const auto placeholder = placeholders.find(*names[k]);
    const Particle* source = placeholder != placeholders.end() ? placeholder->second : particleOf(*names[k]);
    if (source != nullptr) {
      J[k] = source->J;
      P[k] = source->P;
    }
  }
  bool identical = false, boson = true;
  if (symmetrize) {
    const Particle* a = particleOf(*names[1]);
    const Particle* b = particleOf(*names[2]);
    if (a != nullptr && b != nullptr && !a->identicalGroup.empty() && a->identicalGroup == b->identicalGroup) {
      identical = true;
      boson = !a->is_fermion();
    }
  }
  return Amp2BD(J, P, identical, boson, maxL, step.p_break, step.is_bf);
}

}  // namespace ornex
