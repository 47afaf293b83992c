#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "physics/Amp2BD.h"

using ornex::Amp2BD;
using ornex::SL;

namespace {

struct VertexCase {
  const char* label;
  std::array<int, 3> J;
  std::array<int, 3> P;
  bool identical;
  bool boson;
  int maxL;
  bool p_break;
  std::vector<std::pair<int, int>> expected;  // (2S+1, L) in order
};

std::vector<std::pair<int, int>> pairsOf(const std::vector<SL>& sl) {
  std::vector<std::pair<int, int>> out;
  for (const SL& c : sl) out.emplace_back(c.S, c.L);
  return out;
}

class AllowedCouplings : public ::testing::TestWithParam<VertexCase> {};

TEST_P(AllowedCouplings, MatchesSelectionRules) {
  const VertexCase& c = GetParam();
  Amp2BD vertex(c.J, c.P, c.identical, c.boson, c.maxL, c.p_break, false);
  EXPECT_EQ(pairsOf(vertex.getSL()), c.expected);
  EXPECT_EQ(vertex.getJValues(), c.J);
  EXPECT_EQ(vertex.getParities(), c.P);
}

// Expected lists worked out by hand from angular-momentum addition, parity P0 = P1 P2 (-1)^L and, for identical
// daughters, the exchange symmetry (-1)^(L+2s-S) = +1 (bosons) / -1 (fermions), i.e. L+S even.
INSTANTIATE_TEST_SUITE_P(
    Vertices, AllowedCouplings,
    ::testing::Values(
        VertexCase{"vector_to_two_pseudoscalars", {3, 1, 1}, {-1, -1, -1}, false, true, 0, false, {{1, 1}}},
        VertexCase{"vector_to_vector_scalar", {3, 3, 1}, {-1, -1, 1}, false, true, 0, false, {{3, 0}, {3, 2}}},
        VertexCase{"capped_at_L1", {3, 3, 1}, {-1, -1, 1}, false, true, 1, false, {{3, 0}}},
        VertexCase{"cap_zero_means_none", {3, 3, 1}, {-1, -1, 1}, false, true, 0, false, {{3, 0}, {3, 2}}},
        VertexCase{"parity_break", {3, 3, 1}, {-1, -1, 1}, false, true, 0, true, {{3, 0}, {3, 1}, {3, 2}}},
        VertexCase{"scalar_to_identical_pseudoscalars", {1, 1, 1}, {1, -1, -1}, true, true, 0, false, {{1, 0}}},
        VertexCase{"vector_to_identical_pseudoscalars", {3, 1, 1}, {-1, -1, -1}, true, true, 0, false, {}},
        // Two identical spin-1/2 fermions: only L+S even survives (3S1, 1S0, 3P1 like in positronium).
        VertexCase{"vector_minus_to_identical_fermions", {3, 2, 2}, {-1, 1, 1}, true, false, 0, false, {{3, 1}}},
        VertexCase{"scalar_plus_to_identical_fermions", {1, 2, 2}, {1, 1, 1}, true, false, 0, false, {{1, 0}}},
        VertexCase{"scalar_minus_to_identical_fermions", {1, 2, 2}, {-1, 1, 1}, true, false, 0, false, {{3, 1}}},
        // Parity leaves even L only; S = 1 with L = 2 then fails the exchange symmetry.
        VertexCase{"tensor_to_identical_vectors", {5, 3, 3}, {1, -1, -1}, true, true, 0, false,
                   {{1, 2}, {5, 0}, {5, 2}, {5, 4}}},
        VertexCase{"tensor_to_distinct_vectors", {5, 3, 3}, {1, -1, -1}, false, true, 0, false,
                   {{1, 2}, {3, 2}, {5, 0}, {5, 2}, {5, 4}}},
        // j0 + j1 + j2 odd: odd 2L values are visited and truncated.
        VertexCase{"odd_doubled_spin_sum", {2, 1, 1}, {1, 1, 1}, false, true, 0, false, {{1, 0}}},
        VertexCase{"spin_half_to_spin_half_scalar", {2, 2, 1}, {1, 1, -1}, false, true, 0, false, {{2, 1}}}),
    [](const ::testing::TestParamInfo<VertexCase>& info) { return std::string(info.param.label); });

// Without parity, identity or cap rules the (S, L) basis and the helicity basis of a vertex have the same size:
// the number of (S, L) pairs equals the number of helicity pairs (l1, l2) with |l1 - l2| <= J.
TEST(Amp2BD, CountingIdentityWithHelicityBasis) {
  for (int J0 = 1; J0 <= 7; ++J0) {
    for (int J1 = 1; J1 <= 6; ++J1) {
      for (int J2 = 1; J2 <= 6; ++J2) {
        const int j0 = J0 - 1, j1 = J1 - 1, j2 = J2 - 1;
        if ((j0 + j1 + j2) % 2 != 0) continue;
        Amp2BD vertex({J0, J1, J2}, {1, 1, 1}, false, true, 0, true, false);
        int helicityPairs = 0;
        for (int l1 = -j1; l1 <= j1; l1 += 2)
          for (int l2 = -j2; l2 <= j2; l2 += 2)
            if (std::abs(l1 - l2) <= j0) ++helicityPairs;
        EXPECT_EQ(static_cast<int>(vertex.getSL().size()), helicityPairs) << J0 << " " << J1 << " " << J2;
      }
    }
  }
}

TEST(Amp2BD, CopyKeepsCouplingsAndFlags) {
  Amp2BD vertex({3, 3, 1}, {-1, -1, 1}, false, true, 0, true, true);
  Amp2BD copy = vertex;
  EXPECT_EQ(pairsOf(copy.getSL()), pairsOf(vertex.getSL()));
  EXPECT_TRUE(copy.isBranchingFraction());
  EXPECT_TRUE(copy.isParityBreaking());
}

}  // namespace
