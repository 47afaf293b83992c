#pragma once
// The two-body vertex of one decay step, as the decay-model expansion and the amplitude calculation both build it.

#include <vector>

#include "config/ConfigRecords.h"
#include "physics/Amp2BD.h"
#include "physics/PhysicsRecords.h"

namespace ornex {

/// The vertex of `step` (mother -> daughters[0] + daughters[1]) for one placeholder combination: spins (2J+1) and
/// parities of mother and daughters are taken from the configured particles, matched by name, then from the
/// placeholders of the combination (0 for a name that matches neither). With `symmetrize`, daughters that are
/// configured particles of one identical group make an identical vertex (boson unless their spin is
/// half-integer). `maxL` <= 0 means no cap on L. The step must have two daughters.
Amp2BD stepVertex(const DecayStep& step, const std::vector<Particle>& particles,
                  const std::vector<Particle>& placeholders, bool symmetrize, int maxL);

}  // namespace ornex
