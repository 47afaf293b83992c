#pragma once
// One two-body vertex, mother -> daughter 1 + daughter 2, with the spin-orbit couplings (2S+1, L) it allows.

#include <array>
#include <vector>

#include "Backend.h"
#include "physics/PhysicsRecords.h"

namespace ornex {

/// A two-body vertex: spins (2J+1) and parities of mother, daughter 1 and daughter 2, the flags that restrict
/// its couplings, and the list of allowed spin-orbit couplings, computed once at construction. A value type,
/// never modified after construction.
class Amp2BD {
 public:
  /// Stores the vertex and computes its couplings with `ComSL`. J and P are ordered mother, daughter 1,
  /// daughter 2; spins as 2J+1, parities +1 or -1. `maxL` <= 0 means no cap on L; `p_break` lets the vertex
  /// break parity; `is_bf` is carried for the branching fractions and does not restrict the couplings.
  Amp2BD(std::array<int, 3> J, std::array<int, 3> P, bool identical, bool boson, int maxL, bool p_break, bool is_bf);

  /// The allowed couplings (2S+1, L), ordered by S ascending, then L ascending. With doubled spins j0, j1, j2
  /// (j = 2J), 2S runs over |j1-j2| .. j1+j2 and 2L over |j0-2S| .. j0+2S in steps of 2 (L = 2L/2 truncated).
  /// A pair is dropped when parity is conserved (`p_break` false) and P0 != P1 P2 (-1)^L; when the daughters are
  /// identical and (-1)^(L+S) != +1 (the exchange symmetry (-1)^(L+2s-S) of two identical particles must be +1
  /// for bosons and -1 for fermions, which is L+S even in both cases); and when `maxL` > 0 and L > `maxL`.
  std::vector<SL> ComSL(const std::array<int, 3>& J, const std::array<int, 3>& P) const;

  /// The allowed couplings, as computed at construction.
  const std::vector<SL>& getSL() const { return sl; }
  /// 2J+1 of mother, daughter 1, daughter 2.
  const std::array<int, 3>& getJValues() const { return jValues; }
  /// Parities of mother, daughter 1, daughter 2.
  const std::array<int, 3>& getParities() const { return parities; }

  /// True when the daughters are identical particles.
  bool isIdentical() const { return identical; }
  /// True when the daughters are bosons.
  bool isBoson() const { return boson; }
  /// Cap on L; 0 or less means none.
  int getMaxL() const { return maxL; }
  /// True when parity need not be conserved at this vertex.
  bool isParityBreaking() const { return p_break; }
  /// True when the vertex counts for branching fractions.
  bool isBranchingFraction() const { return is_bf; }

 private:
  std::array<int, 3> jValues;
  std::array<int, 3> parities;
  bool identical;
  bool boson;
  int maxL;
  bool p_break;
  bool is_bf;
  std::vector<SL> sl;
};

}  // namespace ornex
