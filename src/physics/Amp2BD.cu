#include "physics/Amp2BD.h"

#include <cstdlib>

namespace ornex {

Amp2BD::Amp2BD(std::array<int, 3> J, std::array<int, 3> P, bool identical_, bool boson_, int maxL_, bool p_break_,
               bool is_bf_)
    : jValues(J), parities(P), identical(identical_), boson(boson_), maxL(maxL_), p_break(p_break_), is_bf(is_bf_) {
  sl = ComSL(J, P);
}

std::vector<SL> Amp2BD::ComSL(const std::array<int, 3>& J, const std::array<int, 3>& P) const {
  const int j0 = J[0] - 1;
  const int j1 = J[1] - 1;
  const int j2 = J[2] - 1;
  std::vector<SL> result;
  for (int s2 = std::abs(j1 - j2); s2 <= j1 + j2; s2 += 2) {
    for (int l2 = std::abs(j0 - s2); l2 <= j0 + s2; l2 += 2) {
      const int L = l2 / 2;
      const int S = s2 / 2;
      const int orbitalParity = (L % 2 == 0) ? 1 : -1;
      if (!p_break && P[0] != P[1] * P[2] * orbitalParity) continue;
      // Exchange symmetry of identical daughters: (-1)^(L+2s-S) must be +1 for bosons and -1 for fermions;
      // with 2s even for bosons and odd for fermions both cases reduce to L+S even.
      if (identical && (L + S) % 2 != 0) continue;
      if (maxL > 0 && L > maxL) continue;
      result.emplace_back(s2 + 1, L);
    }
  }
  return result;
}

}  // namespace ornex
