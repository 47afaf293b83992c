#pragma once
// The two-body vertex of one decay step, as the decay-model expansion and the amplitude calculation both build it.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "config/ConfigRecords.h"
#include "physics/Amp2BD.h"
#include "physics/PhysicsRecords.h"

namespace ornex {

/// Particle name -> position in `particles` (the last position of a name listed twice).
std::map<std::string, std::size_t> particlePositions(const std::vector<Particle>& particles);

/// Placeholder name -> its record in `placeholders` (a later one of a name over an earlier one).
std::map<std::string, const Particle*> placeholderMap(const std::vector<Particle>& placeholders);

/// The vertex of `step` (mother -> daughters[0] + daughters[1]) for one placeholder combination: spins (2J+1) and
/// parities of mother and daughters are taken from the placeholders of the combination (placeholderMap of it), else
/// from the configured particles found through `positions` (particlePositions of `particles`), else 0.
/// With `symmetrize`, daughters that are configured particles of one identical group make an identical vertex
/// (boson unless their spin is half-integer). `maxL` <= 0 means no cap on L. The step must have two daughters.
Amp2BD stepVertex(const DecayStep& step, const std::vector<Particle>& particles,
                  const std::map<std::string, std::size_t>& positions,
                  const std::map<std::string, const Particle*>& placeholders, bool symmetrize, int maxL);

}  // namespace ornex
