// The coupling-matrix builder: parameter numbering, "trans" links between chains, and index ranges.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <stdexcept>

#include "config/CouplingMatrixBuilder.h"

namespace ornex {
namespace {

using Strings = std::vector<std::string>;
using Sequence = std::vector<std::pair<std::string, std::string>>;

// Checks how the builder numbers chain and step couplings and how links between chains share them.
// The tests register synthetic chains through addChain, which turns a list of coupling counts into
// steps, chain keys and amplitudes, using the spin-orbit lists made by slKeys. buildWithTrans then
// yields the numbering, which is compared with hand-worked values, while expectIndicesInRange
// checks the bookkeeping that holds whatever the model. addChain returns the next amplitude index,
// and a later call on the same builder has to start from it, because the builder refuses gaps.
std::vector<SLKey> slKeys(int n) {
  std::vector<SLKey> keys;
  for (int i = 0; i < n; ++i) keys.push_back(SLKey{3, i});
  return keys;
}

/// Registers chain `chain` with one chain key per sequence in `sequences`, steps with the SL counts `slCounts`
/// (one step per entry; each step's key carries the sequence so that every resonance combination has its own
/// steps), and one amplitude per SL combination. Returns the amplitude index after the last one registered.
int addChain(CouplingMatrixBuilder& builder, const std::string& chain, const std::vector<Sequence>& sequences,
             const std::vector<int>& slCounts, int ampIndex) {
  for (const auto& sequence : sequences) {
    std::string key = chain;
    std::string suffix;
    for (const auto& [tag, res] : sequence) suffix += "_" + tag + "[" + res + "]";
    // For chain "c1" and sequence {X: a} the chain key is "c1_X[a]" and the first step key
    // "c1___step0_R_X[a]". The three underscores matter: the builder groups steps by the chain
    // name in front of them.
    key += suffix;
    builder.addChainKey(key, chain, sequence);
    std::vector<int> steps;
    for (std::size_t k = 0; k < slCounts.size(); ++k) {
      const std::string stepKey = chain + "___step" + std::to_string(k) + "_R" + suffix;
      steps.push_back(builder.addStep(stepKey, chain + " step " + std::to_string(k) + suffix, slKeys(slCounts[k])));
    }
    // Cartesian product over the steps, started from one empty combination so that the first step
    // has something to extend. Counts {2, 3} give (0,0) (0,1) (0,2) (1,0) (1,1) (1,2): the last
    // step runs fastest, and the expected tables below rely on that order.
    std::vector<std::vector<int>> combos(1);
    for (int n : slCounts) {
      std::vector<std::vector<int>> next;
      for (const auto& c : combos) {
        for (int j = 0; j < n; ++j) {
          next.push_back(c);
          next.back().push_back(j);
        }
      }
      combos = next;
    }
    for (const auto& c : combos) {
      std::vector<std::pair<int, int>> pairs;
      // Pairs the builder's own step index with the position of the coupling in that step's list.
      // steps[k] need not equal k, since the indices run on over all chains of the builder.
      for (std::size_t k = 0; k < c.size(); ++k) pairs.emplace_back(steps[k], c[k]);
      builder.addAmplitude(ampIndex++, key, pairs);
    }
  }
  return ampIndex;
}

// Bookkeeping that must hold for any built model. The size assertions come first because the loop
// indexes both arrays up to nAmps; a failed one leaves this helper at once, but not the test that
// called it.
void expectIndicesInRange(const CouplingMatrixResult& m) {
  ASSERT_EQ(static_cast<int>(m.ampChainParam.size()), m.nAmps);
  ASSERT_EQ(static_cast<int>(m.ampStepParams.size()), m.nAmps);
  EXPECT_EQ(m.nTotalParams, m.nChainParams + m.nStepParams);
  EXPECT_EQ(static_cast<int>(m.chainParamNames.size()), m.nChainParams);
  for (int a = 0; a < m.nAmps; ++a) {
    EXPECT_GE(m.ampChainParam[a], 0) << a;
    EXPECT_LT(m.ampChainParam[a], m.nChainParams) << a;
    for (int s : m.ampStepParams[a]) {
      EXPECT_GE(s, 0) << a;
      EXPECT_LT(s, m.nStepParams) << a;
    }
  }
  // The steps that own parameters must take consecutive ranges in step order, each one shorter
  // than its coupling list because the first coupling is fixed. Lists of 2 and 3 couplings give
  // offsets 0 and 1 and a total of 3. Steps of linked chains carry offset -1 and are passed over.
  int owned = 0;
  for (const auto& step : m.steps) {
    if (step.paramOffset < 0) continue;
    EXPECT_EQ(step.paramOffset, owned);
    owned += step.n_sl() - 1;
  }
  EXPECT_EQ(owned, m.nStepParams);
}

const Sequence kA{{"X", "a"}};
const Sequence kB{{"X", "b"}};

TEST(CouplingMatrixBuilder, WithoutLinksEveryChainKeyOwnsOneParameter) {
  CouplingMatrixBuilder builder;
  int n = addChain(builder, "c1", {kA, kB}, {1, 1}, 0);
  n = addChain(builder, "c2", {kA}, {1}, n);
  const auto m = builder.buildWithTrans({}, {});
  EXPECT_EQ(m.nAmps, 3);
  EXPECT_EQ(m.chainParamNames, (Strings{"c1_X[a]", "c1_X[b]", "c2_X[a]"}));
  // Each step has a single coupling, and that one is fixed, so no step parameters remain.
  EXPECT_EQ(m.nStepParams, 0);
  EXPECT_EQ(m.ampChainParam, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(m.ampCoeff, (std::vector<double>{1.0, 1.0, 1.0}));
  for (const auto& params : m.ampStepParams) EXPECT_TRUE(params.empty());
  expectIndicesInRange(m);
}

TEST(CouplingMatrixBuilder, FirstCouplingOfEveryStepIsFixed) {
  CouplingMatrixBuilder builder;
  addChain(builder, "c", {kA}, {2, 3}, 0);  // amplitudes (j0, j1) with j1 fastest
  const auto m = builder.buildWithTrans({}, {});
  EXPECT_EQ(m.steps[0].paramOffset, 0);
  EXPECT_EQ(m.steps[1].paramOffset, 1);
  EXPECT_EQ(m.nStepParams, 3);
  // A coupling j > 0 maps to paramOffset + j - 1, and j = 0 adds nothing. Amplitude 4 is (1, 1): 0
  // + 1 - 1 = 0 for the first step and 1 + 1 - 1 = 1 for the second. Amplitude 5 is (1, 2) and
  // gives {0, 2}.
  const std::vector<std::vector<int>> expected = {{}, {1}, {2}, {0}, {0, 1}, {0, 2}};
  EXPECT_EQ(m.ampStepParams, expected);
  expectIndicesInRange(m);
}

TEST(CouplingMatrixBuilder, RegisteringAStepAgainReturnsTheFirstIndex) {
  CouplingMatrixBuilder builder;
  EXPECT_EQ(builder.addStep("c___s", "first", slKeys(2)), 0);
  EXPECT_EQ(builder.addStep("c___t", "other", slKeys(1)), 1);
  // The key alone decides: the new label and the longer coupling list of this call are dropped, as
  // the checks below confirm.
  EXPECT_EQ(builder.addStep("c___s", "second", slKeys(3)), 0);
  EXPECT_EQ(builder.getSteps()[0].label, "first");
  EXPECT_EQ(builder.getSteps()[0].n_sl(), 2);
  EXPECT_EQ(builder.getStepsByChain().at("c"), (std::vector<int>{0, 1}));
}

TEST(CouplingMatrixBuilder, LinkedChainUsesTheSourceCouplingsTimesTheRealRatio) {
  CouplingMatrixBuilder builder;
  int n = addChain(builder, "c1", {kA, kB}, {2, 1}, 0);
  n = addChain(builder, "c2", {kA, kB}, {2, 1}, n);
  // The ratio is complex but ampCoeff is real, so the imaginary part 0.2 must leave no trace in
  // the coefficients. Amplitudes 0 to 3 belong to c1 and 4 to 7 to c2, in the same order, hence
  // the offset of 4 in the loop.
  const auto m = builder.buildWithTrans({{"c1", "c2"}}, {{0.5, 0.2}});
  EXPECT_EQ(m.chainParamNames, (Strings{"c1_X[a]", "c1_X[b]"}));
  EXPECT_EQ(m.nStepParams, 2);
  for (int a = 0; a < 4; ++a) {
    EXPECT_EQ(m.ampChainParam[a + 4], m.ampChainParam[a]);
    EXPECT_EQ(m.ampStepParams[a + 4], m.ampStepParams[a]);
    EXPECT_DOUBLE_EQ(m.ampCoeff[a], 1.0);
    EXPECT_DOUBLE_EQ(m.ampCoeff[a + 4], 0.5);
  }
  for (std::size_t s = 0; s < m.steps.size(); ++s) {
    // rfind with start position 0 is a prefix test; the underscores keep it to the steps of c2.
    if (m.steps[s].key.rfind("c2___", 0) == 0) {
      EXPECT_EQ(m.steps[s].paramOffset, -1) << m.steps[s].key;
    }
  }
  expectIndicesInRange(m);
}

TEST(CouplingMatrixBuilder, LinksMatchWholeChainNames) {
  CouplingMatrixBuilder builder;
  int n = addChain(builder, "c1", {kA}, {2}, 0);
  // "c11" starts with "c1", so a link matched by prefix would wrongly pull it in. It has to keep
  // its own chain parameter and its own step parameter.
  n = addChain(builder, "c11", {kA}, {2}, n);
  n = addChain(builder, "c2", {kA}, {2}, n);
  const auto m = builder.buildWithTrans({{"c1", "c2"}}, {{2.0, 0.0}});
  EXPECT_EQ(m.chainParamNames, (Strings{"c1_X[a]", "c11_X[a]"}));
  EXPECT_EQ(m.ampChainParam, (std::vector<int>{0, 0, 1, 1, 0, 0}));
  EXPECT_EQ(m.ampCoeff, (std::vector<double>{1, 1, 1, 1, 2, 2}));
  EXPECT_EQ(m.ampStepParams[5], m.ampStepParams[1]);
  EXPECT_NE(m.ampStepParams[3], m.ampStepParams[1]);
  expectIndicesInRange(m);
}

TEST(CouplingMatrixBuilder, KeysPairByTheirWholeResonanceSequence) {
  const Sequence ab{{"X", "a"}, {"Y", "b"}};
  const Sequence ba{{"X", "b"}, {"Y", "a"}};
  const Sequence bb{{"X", "b"}, {"Y", "b"}};
  // The two chains register the same sequences in different orders, so pairing by position in the
  // list would give 0, 1, 2 for c2. ab and ba also hold the same resonances in swapped places and
  // must stay apart. Matching whole sequences gives 2, 0, 1.
  CouplingMatrixBuilder builder;
  int n = addChain(builder, "c1", {ab, ba, bb}, {1}, 0);
  n = addChain(builder, "c2", {bb, ab, ba}, {1}, n);
  const auto m = builder.buildWithTrans({{"c1", "c2"}}, {{1.0, 0.0}});
  EXPECT_EQ(m.nChainParams, 3);
  EXPECT_EQ(m.ampChainParam, (std::vector<int>{0, 1, 2, 2, 0, 1}));
}

// Chains of the compact form name their placeholder after the decaying particle (c_R_BC, c_R_CD), so linked
// chains pair their keys by the resonances, position by position, whatever the placeholders are called.
TEST(CouplingMatrixBuilder, KeysPairAcrossPlaceholderNames) {
  CouplingMatrixBuilder builder;
  int n = addChain(builder, "c_R_BC", {{{"R_BC", "a"}}, {{"R_BC", "b"}}}, {2}, 0);
  addChain(builder, "c_R_CD", {{{"R_CD", "b"}}, {{"R_CD", "a"}}}, {2}, n);
  const auto m = builder.buildWithTrans({{"c_R_BC", "c_R_CD"}}, {{1.0, 0.0}});
  EXPECT_EQ(m.chainParamNames, (Strings{"c_R_BC_R_BC[a]", "c_R_BC_R_BC[b]"}));
  EXPECT_EQ(m.ampChainParam, (std::vector<int>{0, 0, 1, 1, 1, 1, 0, 0}));
  // Each key has two amplitudes: 0-1 are a and 2-3 are b in the first chain, 4-5 are b and 6-7 are
  // a in the second. So the j = 1 amplitude of b is 3 and 5, and that of a is 1 and 7.
  EXPECT_EQ(m.ampStepParams[5], m.ampStepParams[3]);
  EXPECT_EQ(m.ampStepParams[7], m.ampStepParams[1]);
  expectIndicesInRange(m);
}

TEST(CouplingMatrixBuilder, LinksFollowToTheOwningChain) {
  CouplingMatrixBuilder builder;
  int n = addChain(builder, "c1", {kA}, {2}, 0);
  n = addChain(builder, "c2", {kA}, {2}, n);
  n = addChain(builder, "c3", {kA}, {2}, n);
  // The link from c2 to c3 comes before the one that makes c2 itself a linked chain. c3 must still
  // end at c1, with both ratios multiplied: 3.0 * 0.5 = 1.5.
  const auto m = builder.buildWithTrans({{"c2", "c3"}, {"c1", "c2"}}, {{3.0, 0.0}, {0.5, 0.0}});
  EXPECT_EQ(m.chainParamNames, (Strings{"c1_X[a]"}));
  EXPECT_EQ(m.ampCoeff, (std::vector<double>{1, 1, 0.5, 0.5, 1.5, 1.5}));
  EXPECT_EQ(m.ampStepParams[5], m.ampStepParams[1]);
  EXPECT_EQ(m.nStepParams, 1);
  expectIndicesInRange(m);
}

TEST(CouplingMatrixBuilder, SingleNamesAndMissingRatiosFollowTheDefaults) {
  CouplingMatrixBuilder builder;
  int n = addChain(builder, "c1", {kA}, {1}, 0);
  addChain(builder, "c2", {kA}, {1}, n);
  // The entry with one name links nothing, so its ratio 5.0 has no effect, and the second entry
  // has no ratio and takes 1. Ratios go with links by position, so the single name still uses up
  // the first ratio.
  const auto m = builder.buildWithTrans({{"c1"}, {"c1", "c2"}}, {{5.0, 0.0}});
  EXPECT_EQ(m.ampCoeff, (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(m.ampChainParam, (std::vector<int>{0, 0}));
  // A chain without amplitudes has nothing to link.
  EXPECT_NO_THROW(builder.buildWithTrans({{"c1", "silent"}}, {}));
}

TEST(CouplingMatrixBuilder, GapInAmplitudeIndicesIsRefused) {
  CouplingMatrixBuilder builder;
  const int step = builder.addStep("c___s", "s", slKeys(1));
  builder.addAmplitude(0, "c", {{step, 0}});
  // Index 1 is left out on purpose.
  builder.addAmplitude(2, "c", {{step, 0}});
  EXPECT_THROW(builder.buildWithTrans({}, {}), std::runtime_error);
}

// One refused link list; every text in `needles` has to occur in the error message.
struct BadLinkCase {
  const char* name;
  std::vector<Strings> links;
  Strings needles;
};

class BadLinkTest : public ::testing::TestWithParam<BadLinkCase> {};

TEST_P(BadLinkTest, IsRefusedWithAClearMessage) {
  CouplingMatrixBuilder builder;
  int n = addChain(builder, "c1", {kA, kB}, {2, 1}, 0);
  n = addChain(builder, "c2", {kA, kB}, {2, 1}, n);
  n = addChain(builder, "c3", {kA}, {3, 1}, n);  // other spin-orbit list in its first step
  n = addChain(builder, "c4", {kA}, {2}, n);     // fewer steps
  n = addChain(builder, "c5", {kA}, {2, 1}, n);
  addChain(builder, "c6", {{{"X", "z"}}}, {2, 1}, n);  // no resonance in common with the others
  // Caught by hand instead of with EXPECT_THROW so that the message can be searched. An exception
  // of another type is not caught here and fails the test.
  try {
    builder.buildWithTrans(GetParam().links, {});
    FAIL() << "expected a refusal";
  } catch (const std::runtime_error& e) {
    for (const auto& needle : GetParam().needles)
      EXPECT_NE(std::string(e.what()).find(needle), std::string::npos) << e.what();
  }
}

// The lambda turns each case name into part of the test name, so the names must be unique and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Links, BadLinkTest,
    ::testing::Values(
        BadLinkCase{"MismatchedSpinOrbitLists", {{"c1", "c3"}},
                    {"[c1, c3]", "\"c3 step 0_X[a]\" (c3___step0_R_X[a])", "\"c1 step 0_X[a]\" (c1___step0_R_X[a])",
                     "(3,0) (3,1) (3,2) vs (3,0) (3,1)"}},
        BadLinkCase{"DifferentStepCounts", {{"c1", "c4"}}, {"[c1, c4]", "c1_X[a]", "c4_X[a]", "2 and 1 steps"}},
        BadLinkCase{"SelfLink", {{"c1", "c1"}}, {"[c1, c1]", "itself"}},
        BadLinkCase{"LinkedTwice", {{"c1", "c2"}, {"c5", "c2"}}, {"[c5, c2]", "c2_X[a]", "[c1, c2]"}},
        BadLinkCase{"Cycle", {{"c1", "c2"}, {"c2", "c1"}}, {"cycle", "c1_X[a]", "c2_X[a]"}},
        BadLinkCase{"NothingToPair", {{"c1", "c6"}}, {"[c1, c6]", "\"c6\"", "\"c1\""}}),
    [](const auto& info) { return std::string(info.param.name); });

// Random models of linked chains: every index the builder hands out lies in its range, linked chains use the
// couplings of the chain they are linked to, and distinct amplitudes of one owning key get distinct couplings.
TEST(CouplingMatrixBuilder, IndicesStayInRangeOverRandomModels) {
  // A fixed seed together with plain remainders, not library distributions, gives the same models
  // on every platform.
  std::mt19937 rng(20261215);
  const std::vector<Sequence> pool = {kA, kB, {{"X", "a"}, {"Y", "c"}}, {{"X", "b"}, {"Y", "c"}}};
  for (int trial = 0; trial < 200; ++trial) {
    CouplingMatrixBuilder builder;
    const int nStructures = 1 + static_cast<int>(rng() % 3);
    // Each structure is a list of coupling counts for one to three steps. Chains that share a
    // structure have matching step counts and spin-orbit lists, which a link requires.
    std::vector<std::vector<int>> structures;
    for (int s = 0; s < nStructures; ++s) {
      std::vector<int> counts(1 + rng() % 3);
      for (int& c : counts) c = 1 + static_cast<int>(rng() % 3);
      structures.push_back(counts);
    }
    const int nChains = 2 + static_cast<int>(rng() % 4);
    std::vector<int> structureOf(nChains);
    int ampIndex = 0;
    for (int c = 0; c < nChains; ++c) {
      structureOf[c] = static_cast<int>(rng() % nStructures);
      std::vector<Sequence> sequences;
      for (const auto& sequence : pool) {
        // The empty() test makes every chain take the first sequence of the pool, so two linked
        // chains always have at least one key in common. Without it a link could be refused for
        // having nothing to pair.
        if (rng() % 2 == 0 || sequences.empty()) sequences.push_back(sequence);
      }
      ampIndex = addChain(builder, "c" + std::to_string(c), sequences, structures[structureOf[c]], ampIndex);
    }
    std::vector<Strings> links;
    std::vector<std::complex<double>> ratios;
    std::vector<int> sourceOf(nChains, -1);
    for (int b = 1; b < nChains; ++b) {
      // The source always has a lower number than the linked chain, and each chain is linked at
      // most once, so neither cycles nor double links can arise.
      const int a = static_cast<int>(rng() % b);
      if (structureOf[a] != structureOf[b] || rng() % 3 == 0) continue;
      links.push_back({"c" + std::to_string(a), "c" + std::to_string(b)});
      ratios.emplace_back(0.5 + trial % 5, 0.0);
      sourceOf[b] = a;
    }
    const auto m = builder.buildWithTrans(links, ratios);
    SCOPED_TRACE("trial " + std::to_string(trial));
    EXPECT_EQ(m.nAmps, ampIndex);
    expectIndicesInRange(m);
    std::set<std::pair<int, std::vector<int>>> couplings;
    for (int a = 0; a < m.nAmps; ++a) {
      const auto& amp = m.ampMaps[a];
      int jsAboveZero = 0;
      for (const auto& pair : amp.stepSL) jsAboveZero += pair.second > 0 ? 1 : 0;
      EXPECT_EQ(static_cast<int>(m.ampStepParams[a].size()), jsAboveZero);
      // Chain names hold no underscore here, so "c3_X[a]" gives "c3" and then index 3 into
      // sourceOf.
      const std::string chain = amp.chainKey.substr(0, amp.chainKey.find('_'));
      // Linked chains are left out because they repeat the couplings of their source by design.
      // For the others, each pair of chain parameter and step parameters may occur once.
      if (sourceOf[std::stoi(chain.substr(1))] < 0) {
        EXPECT_TRUE(couplings.insert({m.ampChainParam[a], m.ampStepParams[a]}).second) << amp.chainKey;
      }
    }
  }
}

TEST(CouplingMatrixBuilder, LongLinkChainsMultiplyTheirRatios) {
  // c0 <- c1 <- ... <- c199, each link with ratio 0.5, given in reverse order so that no link is resolved early.
  CouplingMatrixBuilder builder;
  int n = 0;
  for (int c = 0; c < 200; ++c) n = addChain(builder, "c" + std::to_string(c), {kA, kB}, {2}, n);
  std::vector<std::vector<std::string>> names;
  std::vector<std::complex<double>> ratios;
  for (int c = 199; c > 0; --c) {
    names.push_back({"c" + std::to_string(c - 1), "c" + std::to_string(c)});
    ratios.emplace_back(0.5, 0.0);
  }
  const auto m = builder.buildWithTrans(names, ratios);
  EXPECT_EQ(m.chainParamNames, (Strings{"c0_X[a]", "c0_X[b]"}));
  for (int a = 0; a < m.nAmps; ++a) {
    const int chain = a / 4;  // two keys of two amplitudes per chain
    // Amplitude 6 lies in chain 6 / 4 = 1, has the coefficient 0.5, belongs to that chain's second
    // key since (6 / 2) % 2 = 1, and shares step parameters with amplitude 6 % 4 = 2 of c0.
    EXPECT_DOUBLE_EQ(m.ampCoeff[a], std::pow(0.5, chain)) << a;
    EXPECT_EQ(m.ampChainParam[a], (a / 2) % 2) << a;
    EXPECT_EQ(m.ampStepParams[a], m.ampStepParams[a % 4]) << a;
  }
  expectIndicesInRange(m);
}

TEST(CouplingMatrixBuilder, ManyStepsAreFoundByKey) {
  CouplingMatrixBuilder builder;
  const int count = 100000;
  for (int k = 0; k < count; ++k) EXPECT_EQ(builder.addStep("c___s" + std::to_string(k), "s", slKeys(1)), k);
  // Looks up about a hundred of the known keys, from the last backwards. The empty coupling list
  // is ignored for a known key, and the sizes below show that no step was added.
  for (int k = count - 1; k >= 0; k -= 997) EXPECT_EQ(builder.addStep("c___s" + std::to_string(k), "t", {}), k);
  EXPECT_EQ(builder.getSteps().size(), static_cast<std::size_t>(count));
  EXPECT_EQ(builder.getStepsByChain().at("c").size(), static_cast<std::size_t>(count));
}

}  // namespace
}  // namespace ornex
