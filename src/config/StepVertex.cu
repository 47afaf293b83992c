#include "config/StepVertex.h"

#include <array>
#include <string>

namespace ornex {

Amp2BD stepVertex(const DecayStep& step, const std::vector<Particle>& particles,
                  const std::vector<Particle>& placeholders, bool symmetrize, int maxL) {
  const std::array<const std::string*, 3> names{&step.mother, &step.daughters[0], &step.daughters[1]};
  std::array<int, 3> J{}, P{};
  auto match = [&](const Particle& p) {
    for (std::size_t k = 0; k < 3; ++k) {
      if (p.name == *names[k]) {
        J[k] = p.J;
        P[k] = p.P;
      }
    }
  };
  for (const auto& particle : particles) match(particle);
  for (const auto& placeholder : placeholders) match(placeholder);

  bool identical = false, boson = true;
  if (symmetrize) {
    const Particle* a = nullptr;
    const Particle* b = nullptr;
    for (const auto& particle : particles) {
      if (particle.name == *names[1]) a = &particle;
      if (particle.name == *names[2]) b = &particle;
    }
    if (a != nullptr && b != nullptr && !a->identicalGroup.empty() && a->identicalGroup == b->identicalGroup) {
      identical = true;
      boson = !a->is_fermion();
    }
  }
  return Amp2BD(J, P, identical, boson, maxL, step.p_break, step.is_bf);
}

}  // namespace ornex
