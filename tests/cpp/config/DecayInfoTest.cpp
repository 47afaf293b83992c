// The decay-model expansion, its names and summary, and the host side of the decay topology.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <set>
#include <stdexcept>

#include "physics/Amp2BD.h"
#include "amplitudes/AmpCalc.h"
#include "amplitudes/AmpCasDecay.h"
#include "config/ConfigTestSupport.h"
#include "config/DecayInfo.h"

namespace ornex {
namespace {

using testing::TempYaml;
using testing::fixture;
using Strings = std::vector<std::string>;

/// Builds the model of `path`, returning what it printed on standard output in `out` and on standard error in `err`.
std::unique_ptr<DecayInfo> build(const std::string& path, std::string* out = nullptr, std::string* err = nullptr) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Declared outside the try block so that both captures can be ended before the model is
  // returned.
  std::unique_ptr<DecayInfo> info;
  try {
    info = std::make_unique<DecayInfo>(path);
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    // Both captures have ended by now. Googletest allows one capture per stream at a time, so one
    // left open would abort the next call of build or printed.
    throw;
  }
  const std::string o = ::testing::internal::GetCapturedStdout();
  const std::string e = ::testing::internal::GetCapturedStderr();
  if (out != nullptr) *out = o;
  if (err != nullptr) *err = e;
  return info;
}

// Returns what print() writes. It starts a capture of its own, so it must not be called while
// another capture of standard output is open.
std::string printed(const DecayInfo& info) {
  ::testing::internal::CaptureStdout();
  info.print();
  return ::testing::internal::GetCapturedStdout();
}

/// Expects construction to throw std::runtime_error with every text of `needles` in its message.
void expectRefused(const std::string& yaml, const Strings& needles) {
  // The temporary file has to live until the constructor has read it, and goes when this helper
  // returns. `needles` must not be empty, because the failure text uses its first entry.
  TempYaml file(yaml);
  try {
    build(file.path());
    ADD_FAILURE() << "expected a refusal containing " << needles.front();
  } catch (const std::runtime_error& e) {
    for (const auto& needle : needles) EXPECT_NE(std::string(e.what()).find(needle), std::string::npos) << e.what();
  }
}

// Step keys in the order the steps were registered; several tests index into this list.
Strings stepKeys(const DecayInfo& info) {
  Strings keys;
  for (const auto& step : info.couplingMatrix().steps) keys.push_back(step.key);
  return keys;
}

// Ends inside the "Particles" map, so lines indented by two spaces can be appended as further
// particles before the resonances follow.
const char* kParticleList = R"(
Particles:
  psi: {J: 1, P: -1, mass: 3.0969, tex: psi}
  pi0: {J: 0, P: -1, mass: 0.135, tex: pi0}
  K+: {J: 0, P: -1, mass: 0.4937, tex: K+}
  K-: {J: 0, P: -1, mass: 0.4937, tex: K-}
  p: {J: 1/2, P: 1, mass: 0.938, tex: p}
  pbar: {J: 1/2, P: -1, mass: 0.938, tex: pbar}
  eta: {J: 0, P: -1, mass: 0.548, tex: eta}
)";

// `free` lists positions in `parameters`, and the names expected in the tests show its effect: a
// gives a mass alone, as its list has no position 2, b gives mass and r, c with -1 gives both of
// its parameters, and d gives none.
const char* kResonanceList = R"(
Resonances:
  a: {J: 1, P: -1, model: BWR, parameters: [1.0, 0.1], tex: a, free: [0, 2]}
  b: {J: 1, P: -1, model: BWR, parameters: [1.2, 0.1, 3.0], tex: b, free: [0, 2]}
  c: {J: 0, P: 1, model: BW, parameters: [1.4, 0.1], tex: c, free: [-1]}
  d: {J: 0, P: 1, model: ONE, parameters: [1.0], tex: d}
  N1: {J: 1/2, P: -1, model: BWR, parameters: [1.53, 0.15], tex: N1}
  N2: {J: 1/2, P: -1, model: BWR, parameters: [1.65, 0.12], tex: N2}
  N3: {J: 3/2, P: -1, model: BWR, parameters: [1.52, 0.11], tex: N3}
)";

/// The common particles (plus `extraParticles`, lines of the "Particles" map) and resonances.
std::string model(const std::string& extraParticles = "") {
  // The text ends inside the "Resonances" map, so a test may append more resonances before it
  // starts "DecayChains".
  return std::string(kParticleList) + extraParticles + kResonanceList;
}

const std::string kParticles = model();

TEST(DecayInfo, WorkedExampleNamesEveryItem) {
  std::string out;
  const auto info = build(fixture("psi_phi.yml"), &out);
  ASSERT_TRUE(info->isValid());
  // Spins are printed here as physical values, so the coupling reads (1,1). In keys and names the
  // spins stand as 2J+1, so the same coupling reads SL(3,1), and the spin-1 psi shows as 3.
  EXPECT_EQ(out, "psi(1-)→X(1-)pi0(0-) {(1,1)}, X(1-)→K+(0-)K-(0-) {(0,1)}\nRes: {phi}\n");
  EXPECT_EQ(info->chainLabels(), (std::map<std::string, std::string>{{"c1_X[phi]", "psi→phi+pi0_phi→K++K-"}}));
  EXPECT_EQ(info->resonanceNames(), (Strings{"psi→phi+pi0_phi→K++K-"}));
  EXPECT_EQ(info->paramNames(), (Strings{"psi→phi+pi0_phi→K++K-"}));
  EXPECT_EQ(stepKeys(*info), (Strings{"c1___psi>X,pi0_J3-3-1_P-1--1--1_Rphi", "c1___X>K+,K-_J3-1-1_P-1--1--1_Rphi"}));
  EXPECT_EQ(info->couplingMatrix().steps[0].label, "psi→phi+pi0");
  EXPECT_EQ(info->couplingMatrix().steps[1].label, "phi→K++K-");
  EXPECT_EQ(info->amplitudeNames(), (Strings{"psi→phi+pi0_SL(3,1)_phi→K++K-_SL(1,1)"}));
  EXPECT_EQ(info->nSLvectors(), (std::vector<int>{1}));
  EXPECT_EQ(info->resonanceParamNames(), (Strings{"phi_mass", "phi_width"}));
  ASSERT_EQ(info->chainInfos().size(), 1u);
  const auto& chain = info->chainInfos()[0];
  EXPECT_EQ(chain.name, "c1");
  ASSERT_EQ(chain.combinations.size(), 1u);
  EXPECT_EQ(chain.combinations[0].at(0).name, "X");
  // A placeholder has no mass of its own, and -1 marks that.
  EXPECT_DOUBLE_EQ(chain.combinations[0][0].mass, -1.0);
  // Candidates are filed under the placeholder name with its spin as 2J+1 and its parity: J = 1, P
  // = -1 becomes {3, -1}. The stored resonance carries the placeholder name as its tag.
  const auto& candidates = chain.resonanceMap.at({"X", {3, -1}});
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].getTag(), "X");
}

TEST(DecayInfo, WorkedExampleSummary) {
  const auto info = build(fixture("psi_phi.yml"));
  // The whole text is compared, so spacing counts too. J is given as 2J+1 and masses have four
  // decimals.
  EXPECT_EQ(printed(*info),
            "=== DecayInfo ===\n"
            "Particles: 4\n"
            "  psi J=3 P=-1 mass=3.0969\n"
            "  pi0 J=1 P=-1 mass=0.1350\n"
            "  K+ J=1 P=-1 mass=0.4937\n"
            "  K- J=1 P=-1 mass=0.4937\n"
            "Chains: 1\n"
            "  c1: psi→X+pi0_X→K++K-\n"
            "Amplitudes: 1\n"
            "  [0] psi→phi+pi0_SL(3,1)_phi→K++K-_SL(1,1)\n"
            "Constraints (0):\n"
            "Param names (1):\n"
            "  [0] psi→phi+pi0_phi→K++K-\n"
            "Resonance theta params (2):\n"
            "  [0] phi_mass\n"
            "  [1] phi_width\n");
}

TEST(DecayInfo, BuiltFromAParserPrintsNoChainLines) {
  ::testing::internal::CaptureStdout();
  ConfigParser parser(fixture("psi_phi.yml"));
  DecayInfo info(parser);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(info.isValid());
  EXPECT_EQ(info.nAmplitudes(), 1);
  const std::string text = printed(info);
  // The "Chains" line is directly followed by "Amplitudes": the count is there, but the line per
  // chain that a model built from a path prints is not.
  EXPECT_NE(text.find("Chains: 1\nAmplitudes: 1\n"), std::string::npos) << text;
}

TEST(DecayInfo, ConstraintLinesShowTheFirstRatioWithOneDecimal) {
  // The three chains list different daughters or a different order, because the same amplitude in
  // two chains is refused. The ratio 0.26 is shown as 0.3, and an empty ratio list drops the "=
  // (...)" part.
  TempYaml yaml(std::string(kParticles) + R"(
DecayChains:
  x: {decay: [{psi: [pi0, eta]}]}
  y: {decay: [{psi: [eta, pi0]}]}
  z: {decay: [{psi: [eta, eta]}]}
Constraints:
  trans:
    - {[x, y]: 0.26}
    - {[x, z]: []}
)");
  const auto info = build(yaml.path());
  const std::string text = printed(*info);
  EXPECT_NE(text.find("Constraints (2):\n  trans: [x, y] = (0.3)\n  trans: [x, z]\n"), std::string::npos) << text;
}

TEST(DecayInfo, InvalidObjectsPrintOnlyHeaders) {
  // A missing file, broken YAML and a missing field take the same route: a line on standard error
  // and an object that reports itself invalid, with no exception.
  for (const std::string& path : {fixture("does-not-exist.yml"), fixture("syntax_error.yml"),
                                 fixture("missing_tex.yml")}) {
    std::string err;
    const auto info = build(path, nullptr, &err);
    EXPECT_NE(err.find("Error: "), std::string::npos) << path;
    EXPECT_FALSE(info->isValid()) << path;
    EXPECT_EQ(info->nAmplitudes(), 0);
    EXPECT_EQ(info->nFreeParams(), 0);
    EXPECT_FALSE(info->hasCouplingMatrix());
    EXPECT_EQ(printed(*info),
              "=== DecayInfo ===\nParticles: 0\nChains: 0\nAmplitudes: 0\nConstraints (0):\nParam names (0):\n"
              "Resonance theta params (0):\n");
  }
}

TEST(DecayInfo, TwoPlaceholdersVaryTheLastFastest) {
  TempYaml yaml(std::string(kParticles) + R"(
DecayChains:
  t:
    decay: [{psi: [X, Y]}, {X: [K+, K-]}, {Y: [pi0, eta]}]
    X: [{[{J: 1, P: -1}]: [a, b]}]
    Y: [{[{J: 0, P: 1}]: [c, d]}]
)");
  std::string out;
  const auto info = build(yaml.path(), &out);
  // The first placeholder is the outer loop. Resonance names, and with them amplitude blocks,
  // follow this order.
  EXPECT_NE(out.find("Res: {a, c} {a, d} {b, c} {b, d}\n"), std::string::npos) << out;
  EXPECT_EQ(info->resonanceNames(), (Strings{"psi→a+c_a→K++K-_c→pi0+eta", "psi→a+d_a→K++K-_d→pi0+eta",
                                             "psi→b+c_b→K++K-_c→pi0+eta", "psi→b+d_b→K++K-_d→pi0+eta"}));
  EXPECT_EQ(info->couplingMatrix().chainParamNames.front(), "t_X[a]_Y[c]");
  // One set of free parameters per placeholder candidate, however many combinations use it, named where the
  // candidate is first used.
  EXPECT_EQ(info->resonanceParamNames(), (Strings{"a_mass", "c_mass", "c_width", "b_mass", "b_r"}));
}

// psi(1-) -> X(1-) Y(0+) allows (3,0) and (3,2): psi -> a c and psi -> a d are different decays with their own
// spin-orbit couplings, while a -> K+ K- is one decay in both combinations.
TEST(DecayInfo, StepWithTwoPlaceholdersHasCouplingsPerResonancePair) {
  TempYaml yaml(std::string(kParticles) + R"(
DecayChains:
  t:
    decay: [{psi: [X, Y]}, {X: [K+, K-]}, {Y: [pi0, eta]}]
    X: [{[{J: 1, P: -1}]: [a, b]}]
    Y: [{[{J: 0, P: 1}]: [c, d]}]
)");
  const auto info = build(yaml.path());
  const Strings names = info->paramNames();
  // Chain parameters come first in paramNames, so the rest are step parameters. Each resonance
  // pair has the couplings (3,0) and (3,2) for the first step; (3,0) is fixed and (3,2) is left as
  // the one free parameter. The other steps have a single coupling and add none.
  EXPECT_EQ(Strings(names.begin() + info->nChainParams(), names.end()),
            (Strings{"psi→a+c_SL(3,2)", "psi→a+d_SL(3,2)", "psi→b+c_SL(3,2)", "psi→b+d_SL(3,2)"}));
  const Strings keys = stepKeys(*info);
  // The key holds mother and daughters, their spins as 2J+1, their parities, and then the
  // resonance of each placeholder in the step. This step has two placeholders, hence both _Ra and
  // _Rc.
  EXPECT_EQ(keys[0], "t___psi>X,Y_J3-3-1_P-1--1-1_Ra_Rc");
  EXPECT_EQ(keys[1], "t___X>K+,K-_J3-1-1_P-1--1--1_Ra");
  // a decays in the same way whether it comes with c or d, so the step must be registered once and
  // its couplings shared.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "t___X>K+,K-_J3-1-1_P-1--1--1_Ra"), 1);
}

/// The free resonance parameters of the fit: the slots of the amplitude blocks, registered as the amplitude
/// calculation registers them (one block per resonance combination, in amplitude order, first placeholder slowest).
Strings slotNamesOfTheFit(const DecayInfo& info, const ConfigParser& config) {
  AmpCalc calc;
  int offset = 0;
  std::size_t block = 0;
  for (const auto& chain : info.chainInfos()) {
    for (const auto& placeholders : chain.combinations) {
      // No decay is added to this topology: the blocks are registered for their parameter slots,
      // and no amplitude is computed.
      auto topology = std::make_shared<AmpCasDecay>(config.getParticles());
      // Product over the placeholders, begun with one empty combination. A chain without
      // placeholders therefore still gives one block, and a placeholder without candidates leaves
      // no combinations at all.
      std::vector<std::vector<Resonance>> combinations(1);
      for (const auto& placeholder : placeholders) {
        const auto found = chain.resonanceMap.find({placeholder.name, {placeholder.J, placeholder.P}});
        std::vector<std::vector<Resonance>> extended;
        for (const auto& combination : combinations) {
          if (found == chain.resonanceMap.end()) continue;
          for (const auto& candidate : found->second) {
            extended.push_back(combination);
            extended.back().push_back(candidate);
          }
        }
        combinations = extended;
      }
      for (const auto& combination : combinations) {
        std::vector<std::vector<int>> free;
        for (const auto& r : combination) free.push_back(config.getResonances().at(r.getName()).freeIndices);
        calc.addBlock(topology, combination, offset, free, {}, {}, {}, chain.name);
        // nSLvectors has one entry per block, zeros included, so `block` advances even where no
        // amplitude is added. at() throws if there are more blocks than entries, and the check
        // after the loops catches fewer.
        offset += info.nSLvectors().at(block++);
      }
    }
  }
  EXPECT_EQ(block, info.nSLvectors().size());
  return calc.slotNames();
}

TEST(DecayInfo, ResonanceParameterNamesAreTheSlotsOfTheFit) {
  const std::vector<std::string> configs = {
      std::string(kParticles) + "DecayChains:\n  t:\n    decay: [{psi: [X, Y]}, {X: [K+, K-]}, {Y: [pi0, eta]}]\n"
                                "    X: [{[{J: 1, P: -1}]: [a, b]}]\n    Y: [{[{J: 0, P: 1}]: [c, d]}]\n",
      // Two spin chains of X times a second placeholder; c is a candidate of both placeholders.
      std::string(kParticles) + "DecayChains:\n  t:\n    decay: [{psi: [X, Y]}, {X: [K+, K-]}, {Y: [pi0, eta]}]\n"
                                "    X: [{[{J: 1, P: -1}]: [b, a]}, {[{J: 0, P: 1}]: [c]}]\n"
                                "    Y: [{[{J: 0, P: 1}]: [d, c]}]\n",
      // Free indices out of order and repeated.
      std::string(kParticles) + "  e: {J: 1, P: -1, model: BWR, parameters: [1.1, 0.1, 3.0], tex: e, free: [2, 0, 2]}\n"
                                "DecayChains:\n  u:\n    decay: [{psi: [X, pi0]}, {X: [K+, K-]}]\n"
                                "    X: [{[{J: 1, P: -1}]: [e, b]}]\n"};
  for (const auto& config : configs) {
    TempYaml yaml(config);
    const auto info = build(yaml.path());
    // The free indices are taken from a separate parse of the same file, so the expected names do
    // not come from the list under test.
    ConfigParser parser(yaml.path());
    const Strings slots = slotNamesOfTheFit(*info, parser);
    // Without this check, two empty lists would compare equal and the test would prove nothing.
    EXPECT_FALSE(slots.empty());
    EXPECT_EQ(info->resonanceParamNames(), slots) << config;
  }
}

TEST(DecayInfo, SpinChainsOfOnePlaceholderGiveSuccessivePlaceholderCombinations) {
  // The spin and parity of c are written as two maps, those of a and b as one. Both spellings are
  // accepted and mean the same.
  TempYaml yaml(std::string(kParticles) + R"(
DecayChains:
  s:
    decay: [{psi: [X, pi0]}, {X: [K+, K-]}]
    X: [{[{J: 1, P: -1}]: [a, b]}, {[{J: 0}, {P: 1}]: [c]}]
)");
  std::string out;
  const auto info = build(yaml.path(), &out);
  EXPECT_EQ(info->chainInfos().at(0).combinations.size(), 2u);
  // psi(1-) -> c(0+) pi0 breaks parity and J=0 -> 0 0 needs L=0, parity +: no coupling, so c gives no amplitude.
  EXPECT_EQ(out,
            "psi(1-)→X(1-)pi0(0-) {(1,1)}, X(1-)→K+(0-)K-(0-) {(0,1)}\nRes: {a} {b}\n"
            "psi(1-)→X(0+)pi0(0-) {}, X(0+)→K+(0-)K-(0-) {(0,0)}\nRes: {c}\n");
  EXPECT_EQ(info->resonanceNames(),
            (Strings{"psi→a+pi0_a→K++K-", "psi→b+pi0_b→K++K-", "psi→c+pi0_c→K++K-"}));
  // The zero for c keeps the counts in step with the three resonance names, even though c adds no
  // amplitude.
  EXPECT_EQ(info->nSLvectors(), (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(info->nAmplitudes(), 2);
}

TEST(DecayInfo, NamesMatchingNothingAreReportedOncePerChain) {
  // "Kminus" is a daughter in two steps and also decays itself, yet one message is expected for
  // the chain. Chain g shows that the rest of the model is still built.
  TempYaml yaml(kParticles + R"(
DecayChains:
  f:
    decay: [{psi: [X, pi0]}, {X: [K+, Kminus]}, {Kminus: [Kminus, pi0]}]
    X: [{[{J: 1, P: -1}]: [a]}]
  g:
    decay: [{psi: [pi0, eta]}]
)");
  std::string out, err;
  const auto info = build(yaml.path(), &out, &err);
  EXPECT_EQ(err,
            "Error: decay chain \"f\": \"Kminus\" is neither a configured particle nor a placeholder of the chain; "
            "its decay steps allow no spin-orbit coupling and give no amplitudes\n");
  // The unknown name is printed with spin -1/2 and no parity sign, and its coupling list is empty.
  EXPECT_NE(out.find("X(1-)→K+(0-)Kminus(-1/2) {}"), std::string::npos) << out;
  EXPECT_EQ(info->nSLvectors(), (std::vector<int>{0, 1}));
  EXPECT_EQ(info->nAmplitudes(), 1);
}

TEST(DecayInfo, StepKeySuffixes) {
  // eta2 has the same properties as eta, and the two are declared identical below. Chains f and h
  // share the decay X -> eta eta2 and differ in "symmetrize", which separates its effect from that
  // of the declaration.
  TempYaml yaml(model("  eta2: {J: 0, P: -1, mass: 0.548, tex: eta}\n") + R"(
DecayChains:
  f:
    decay: [{psi: {daughters: [X, pi0], is_bf: false, p_break: true}}, {X: [eta, eta2]}]
    X: [{[{J: 1, P: -1}]: [a]}]
    symmetrize: true
  h:
    decay: [{psi: [X, pi0]}, {X: [eta, eta2]}]
    X: [{[{J: 1, P: -1}]: [a]}]
  k:
    decay: [{psi: [pi0, eta]}]
Constraints:
  identical: [[eta, eta2]]
)");
  const auto info = build(yaml.path());
  const Strings keys = stepKeys(*info);
  ASSERT_FALSE(keys.empty());
  // "pb" comes from p_break: true and "nbf" from is_bf: false. Chain h, with neither option set,
  // has no such suffix.
  EXPECT_EQ(keys[0], "f___psi>X,pi0_J3-3-1_P-1--1--1_pb_nbf_Ra");
  // Identical bosons only under "symmetrize". For 1- -> 0- 0- the exchange symmetry leaves no coupling, so the
  // symmetrised chain has steps but no amplitudes; the same step without "symmetrize" keeps its (1,1).
  EXPECT_EQ(keys[1], "f___X>eta,eta2_J3-1-1_P-1--1--1_idB_Ra");
  // A step without couplings is still registered, which is why the steps of chain h start at index
  // 2.
  EXPECT_TRUE(info->couplingMatrix().steps[1].slKeys.empty());
  EXPECT_EQ(keys[3], "h___X>eta,eta2_J3-1-1_P-1--1--1_Ra");
  EXPECT_EQ(info->nSLvectors(), (std::vector<int>{0, 1, 1}));
  // Without a placeholder nothing follows the "R".
  EXPECT_EQ(keys.back(), "k___psi>pi0,eta_J3-1-1_P-1--1--1_R");
}

TEST(DecayInfo, ResonanceUsedInTwoChainsIsNamedOncePerChain) {
  TempYaml yaml(std::string(kParticles) + R"(
DecayChains:
  u:
    decay: [{psi: [X, pi0]}, {X: [K+, K-]}]
    X: [{[{J: 1, P: -1}]: [b]}]
  v:
    decay: [{psi: [X, eta]}, {X: [K+, K-]}]
    X: [{[{J: 1, P: -1}]: [b]}]
)");
  const auto info = build(yaml.path());
  // The parameters of b are listed again for the second chain: names are merged inside a chain,
  // not across chains.
  EXPECT_EQ(info->resonanceParamNames(), (Strings{"b_mass", "b_r", "b_mass", "b_r"}));
}

// Model names are case-sensitive. Unlike a file that cannot be read, an unknown model is not
// turned into an invalid object: the exception reaches the caller.
TEST(DecayInfo, InvalidResonanceModelLeavesTheConstructor) {
  expectRefused(std::string(kParticles) + R"(
  bad: {J: 1, P: -1, model: bwr, parameters: [1.0, 0.1], tex: bad}
DecayChains:
  u:
    decay: [{psi: [X, pi0]}, {X: [K+, K-]}]
    X: [{[{J: 1, P: -1}]: [bad]}]
)",
                {"Unknown model type: bwr"});
}

// `config` is appended to the common particles and resonances, so it starts at "DecayChains". All
// of `needles` must occur in the message.
struct RefusalCase {
  const char* name;
  const char* config;
  Strings needles;
};

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, NamesWhatIsWrong) { expectRefused(kParticles + GetParam().config, GetParam().needles); }

// In the last case p_break decides the outcome. psi(1-) -> a(1-) eta(0-) allows L = 1 alone when
// parity is kept, and L = 0, 1 and 2 when it is not. Chain v then has three couplings where chain
// u has one, so the two cannot share parameters.
INSTANTIATE_TEST_SUITE_P(
    Configurations, RefusalTest,
    ::testing::Values(
        RefusalCase{"SameSpinParityTwice",
                    "DecayChains:\n  s:\n    decay: [{psi: [X, pi0]}, {X: [K+, K-]}]\n"
                    "    X: [{[{J: 1, P: -1}]: [a]}, {[{J: 1, P: -1}]: [b]}]\n",
                    {"\"s\"", "placeholder \"X\"", "[J=1, P=-1]"}},
        RefusalCase{"CandidateListedTwice",
                    "DecayChains:\n  s:\n    decay: [{psi: [X, pi0]}, {X: [K+, K-]}]\n"
                    "    X: [{[{J: 1, P: -1}]: [a, b, a]}]\n",
                    {"\"s\"", "\"a\"", "placeholder \"X\""}},
        RefusalCase{"CandidateInTwoParities",
                    "DecayChains:\n  s:\n    decay: [{psi: [X, pi0]}, {X: [K+, K-]}]\n"
                    "    X: [{[{J: 1, P: -1}]: [a]}, {[{J: 1, P: 1}]: [a]}]\n",
                    {"\"a\"", "placeholder \"X\""}},
        RefusalCase{"TwoChainsOfOneName",
                    "DecayChains:\n  N:\n    psi: [[R, pi0], [R, eta]]\n    R: [[K+, K-]]\n",
                    {"\"N_R\"", "unique"}},
        RefusalCase{"StepWithThreeDaughters", "DecayChains:\n  s:\n    decay: [{psi: [pi0, eta, eta]}]\n",
                    {"\"s\"", "\"psi\"", "3 daughters"}},
        RefusalCase{"SpinParityWithoutParity",
                    "DecayChains:\n  s:\n    decay: [{psi: [X, pi0]}, {X: [K+, K-]}]\n    X: [{[{J: 1}]: [a]}]\n",
                    {"\"s\"", "placeholder \"X\"", "1 values"}},
        RefusalCase{"ChainWithoutSteps", "DecayChains:\n  s:\n    legend: [x]\n", {"\"s\"", "no decay steps"}},
        RefusalCase{"SameAmplitudeInTwoChains",
                    "DecayChains:\n  x: {decay: [{psi: [pi0, eta]}]}\n  y: {decay: [{psi: [pi0, eta]}]}\n",
                    {"\"x\"", "\"y\"", "psi→pi0+eta_SL(1,1)"}},
        RefusalCase{"TransNamingNoChain",
                    "DecayChains:\n  x: {decay: [{psi: [pi0, eta]}]}\nConstraints:\n  trans:\n    - {[x, z]: 1}\n",
                    {"[x, z]", "\"z\""}},
        RefusalCase{"TransWithDifferentSpinOrbitLists",
                    "DecayChains:\n"
                    "  u:\n    decay: [{psi: [X, pi0]}, {X: [K+, K-]}]\n    X: [{[{J: 1, P: -1}]: [a]}]\n"
                    "  v:\n    decay: [{psi: {daughters: [X, eta], p_break: true}}, {X: [K+, K-]}]\n"
                    "    X: [{[{J: 1, P: -1}]: [a]}]\n"
                    "Constraints:\n  trans:\n    - {[u, v]: 1}\n",
                    {"[u, v]", "\"psi→a+eta\" (v___psi>X,eta_J3-3-1_P-1--1--1_pb_Ra)",
                     "\"psi→a+pi0\" (u___psi>X,pi0_J3-3-1_P-1--1--1_Ra)", "(3,0) (3,1) (3,2) vs (3,1)"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ModelCase {
  const char* name;
  std::string path;
};

/// Checks the invariants every model keeps: counts add up, names and chain keys are unique, and every index of
/// the coupling matrix lies in its range.
void expectModelInvariants(const DecayInfo& info) {
  const auto& counts = info.nSLvectors();
  // One count per resonance combination, and together they must give all amplitudes.
  EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), info.nAmplitudes());
  EXPECT_EQ(counts.size(), info.resonanceNames().size());
  const Strings& names = info.amplitudeNames();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  // A model without amplitudes has no coupling matrix, so the checks below would have nothing to
  // read.
  if (!info.hasCouplingMatrix()) return;
  const auto& m = info.couplingMatrix();
  std::set<std::string> keys;
  for (const auto& amp : m.ampMaps) keys.insert(amp.chainKey);
  EXPECT_EQ(keys.size(), info.chainLabels().size());
  EXPECT_EQ(m.nAmps, info.nAmplitudes());
  // Recounts the free parameters from the steps themselves: an owning step gives one less than its
  // number of couplings, and a step of a linked chain, marked by a negative offset, gives none.
  int stepParams = 0;
  for (const auto& step : m.steps) {
    if (step.paramOffset >= 0) stepParams += step.n_sl() - 1;
  }
  EXPECT_EQ(info.nFreeParams(), info.nChainParams() + stepParams);
  EXPECT_EQ(info.nFreeParams(), m.nTotalParams);
  for (int a = 0; a < m.nAmps; ++a) {
    EXPECT_GE(m.ampChainParam[a], 0);
    EXPECT_LT(m.ampChainParam[a], m.nChainParams);
    for (int s : m.ampStepParams[a]) {
      EXPECT_GE(s, 0);
      EXPECT_LT(s, m.nStepParams);
    }
  }
}

TEST(DecayInfo, ExampleModelLinksTheChargeConjugateChain) {
  const auto info = build(std::string(ORNEX_SOURCE_DIR) + "/examples/model.yml");
  ASSERT_TRUE(info->isValid());
  expectModelInvariants(*info);
  EXPECT_EQ(info->nAmplitudes(), 8);
  const auto& m = info->couplingMatrix();
  // Both chains have amplitudes, but the second borrows all its couplings, so only keys of the
  // first appear. The four amplitudes of a chain are two resonances times two couplings, which
  // leaves one free step parameter per resonance.
  EXPECT_EQ(m.chainParamNames, (Strings{"Np_R_N[N1535]", "Np_R_N[N1650]"}));
  EXPECT_EQ(m.nStepParams, 2);
  for (int a = 0; a < 4; ++a) {
    EXPECT_EQ(m.ampChainParam[a + 4], m.ampChainParam[a]) << a;
    EXPECT_EQ(m.ampStepParams[a + 4], m.ampStepParams[a]) << a;
  }
  EXPECT_EQ(info->paramNames(), (Strings{"Jpsi→N1535+pbar_N1535→p+eta", "Jpsi→N1650+pbar_N1650→p+eta",
                                         "Jpsi→N1535+pbar_SL(3,1)", "Jpsi→N1650+pbar_SL(3,1)"}));
}

TEST(DecayInfo, InvariantsHoldOverSeveralModels) {
  // The models cover two placeholders in one step, the compact form with "intermediates", and a
  // linked pair. In the pair, chain v swaps p for pbar and also flips the parity of X, which keeps
  // its spin-orbit lists equal to those of u; otherwise the link would be refused.
  const std::vector<std::string> configs = {
      std::string(kParticles) + "DecayChains:\n  t:\n    decay: [{psi: [X, Y]}, {X: [K+, K-]}, {Y: [pi0, eta]}]\n"
                                "    X: [{[{J: 1, P: -1}]: [a, b]}]\n    Y: [{[{J: 0, P: 1}]: [c, d]}]\n",
      std::string(kParticles) + "DecayChains:\n  n:\n    psi: [[R_N, pbar], [R_M, p]]\n    R_N: [[p, eta]]\n"
                                "    R_M: [[pbar, eta]]\n    intermediates: {R_N: [[N1, N2, N3]], R_M: [[N1, N3]]}\n",
      std::string(kParticles) + "DecayChains:\n"
                                "  u:\n    decay: [{psi: [X, pbar]}, {X: [p, eta]}]\n"
                                "    X: [{[{J: 1/2, P: -1}]: [N1, N2]}, {[{J: 3/2, P: -1}]: [N3]}]\n"
                                "  v:\n    decay: [{psi: [X, p]}, {X: [pbar, eta]}]\n"
                                "    X: [{[{J: 1/2, P: 1}]: [N1, N2]}, {[{J: 3/2, P: 1}]: [N3]}]\n"
                                "Constraints:\n  trans:\n    - {[u, v]: -1}\n"};
  for (const auto& config : configs) {
    TempYaml yaml(config);
    const auto info = build(yaml.path());
    ASSERT_TRUE(info->isValid());
    // Rules out a model that meets the invariants merely by being empty.
    EXPECT_GT(info->nAmplitudes(), 0);
    expectModelInvariants(*info);
  }
  expectModelInvariants(*build(fixture("psi_phi.yml")));
}

TEST(AmpCasDecayTopology, CombinationsRunFirstVertexSlowest) {
  AmpCasDecay topology({});
  const Amp2BD two({3, 3, 1}, {-1, -1, 1}, false, true, 0, false, true);    // (3,0) (3,2)
  const Amp2BD one({3, 1, 1}, {-1, -1, -1}, false, true, 0, false, true);   // (1,1)
  const Amp2BD three({3, 3, 1}, {-1, -1, 1}, false, true, 0, true, true);   // (3,0) (3,1) (3,2)
  // The expected table depends on these list sizes, so the test stops here if one of them changes.
  ASSERT_EQ(two.getSL().size(), 2u);
  ASSERT_EQ(one.getSL().size(), 1u);
  ASSERT_EQ(three.getSL().size(), 3u);
  topology.addDecay(two, "A", "B", "C");
  topology.addDecay(one, "B", "D", "E");
  topology.addDecay(three, "C", "F", "G");
  // 2 * 1 * 3 combinations.
  EXPECT_EQ(topology.getNSLCombs(), 6u);
  const auto combinations = topology.getSLCombinations();
  ASSERT_EQ(combinations.size(), 6u);
  std::vector<std::array<int, 3>> got;
  for (const auto& c : combinations) got.push_back({c[0].L, c[1].L, c[2].L});
  // Entries are the L values in the order the vertices were added. Combination 4 takes entry 4 / 3
  // = 1 of the first vertex, L = 2, and entry 4 % 3 = 1 of the third, L = 1.
  EXPECT_EQ(got, (std::vector<std::array<int, 3>>{{0, 1, 0}, {0, 1, 1}, {0, 1, 2}, {2, 1, 0}, {2, 1, 1}, {2, 1, 2}}));
}

TEST(AmpCasDecayTopology, EmptyVertexEmptiesTheProductAndKnownNamesKeepTheirRecord) {
  Particle b;
  b.name = "B";
  b.J = 3;
  b.P = -1;
  b.mass = 0.77;
  // Same name, different mass: the later record must win in the lookup by name, while the list of
  // names keeps both entries.
  Particle b2 = b;
  b2.mass = 0.78;
  AmpCasDecay topology({b, b2});
  EXPECT_EQ(topology.getSLCombinations().size(), 1u);  // no vertices: one empty combination
  EXPECT_EQ(topology.getParticleNames(), (Strings{"B", "B"}));
  const Amp2BD none({3, 1, 1}, {-1, -1, -1}, true, true, 0, false, true);  // identical pair: no coupling
  ASSERT_TRUE(none.getSL().empty());
  topology.addDecay(none, "A", "B", "C");
  // One vertex without couplings makes the whole product zero. That differs from having no
  // vertices, which gives one empty combination.
  EXPECT_EQ(topology.getNSLCombs(), 0u);
  EXPECT_TRUE(topology.getSLCombinations().empty());
  EXPECT_DOUBLE_EQ(topology.getParticleInfo().at("B").mass, 0.78);
  // "A" was not among the particles given, so it is recorded from the vertex: spin 3 as 2J+1 and
  // mass -1 for unknown. Its index is -1 because it has no place in the given list. "B" was known
  // and keeps its mass.
  EXPECT_DOUBLE_EQ(topology.getParticleInfo().at("A").mass, -1.0);
  EXPECT_EQ(topology.getParticleInfo().at("A").J, 3);
  EXPECT_EQ(topology.getParticleIndex("A"), -1);
}

TEST(DecayInfo, PrintJWritesSpins) {
  ::testing::internal::CaptureStdout();
  for (int m : {1, 2, 3, 4}) printJ(m);
  // The argument is 2J+1, and nothing separates the outputs: 0, 1/2, 1 and 3/2 run together.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "01/213/2");
}

/// Expects construction to throw std::runtime_error naming the chain and the limit.
void expectPastLimit(const std::string& yaml, const std::string& chain, const std::string& what) {
  // Asks for the chain name as well as the limit, so that a refusal blamed on another chain fails
  // the test.
  expectRefused(yaml, {"decay chain \"" + chain + "\"", what});
}

/// A chain "name" psi -> pi0 eta with `placeholders` placeholders (not in its steps) of `hypotheses` spin-parity
/// hypotheses each (J = 0, 1/2, 1, ...), without candidates: hypotheses^placeholders topologies.
std::string placeholderChain(const std::string& name, int placeholders, int hypotheses) {
  // Four placeholders with ten hypotheses each give 10^4 topologies. The number grows with little
  // text and without any amplitude, so a test can reach the topology limit by itself.
  std::string text = "  " + name + ":\n    decay: [{psi: [pi0, eta]}]\n";
  for (int p = 0; p < placeholders; ++p) {
    text += "    R_" + std::to_string(p) + ": [";
    for (int h = 0; h < hypotheses; ++h)
      text += (h > 0 ? ", " : "") + std::string("{[{J: ") + std::to_string(h) + "/2, P: 1}]: []}";
    text += "]\n";
  }
  return text;
}

TEST(DecayInfoLimits, TopologiesOverAllChainsStopAtTheLimit) {
  const std::string chainA = placeholderChain("a", 4, 10);  // exactly kMaxTopologies
  // The messages expected below spell out 10000, so a changed limit should fail here first.
  ASSERT_EQ(kMaxTopologies, 10000u);
  TempYaml atLimit(kParticles + "DecayChains:\n" + chainA);
  const auto info = build(atLimit.path());
  EXPECT_EQ(info->chainInfos()[0].combinations.size(), 10000u);
  // A full model is accepted, and a single further topology is not: the count runs over all
  // chains, and the chain that crosses the limit is the one named.
  expectPastLimit(kParticles + "DecayChains:\n" + chainA + placeholderChain("b", 1, 1), "b",
                  "to the 10000 of the model before it, past the 10000");
  expectPastLimit(kParticles + "DecayChains:\n" + placeholderChain("c", 16, 2), "c", "adds 65536 topologies");
  // 2^70 does not fit in 64 bits. The count has to notice this itself instead of wrapping round to
  // a small number that would pass.
  expectPastLimit(kParticles + "DecayChains:\n" + placeholderChain("d", 70, 2), "d", "too many to count");
}

TEST(DecayInfoLimits, ResonanceCombinationsAreCountedBeforeTheyAreMade) {
  std::string resonances = "Resonances:\n";
  std::string names;
  // The candidates need different names, since a name listed twice for one placeholder is refused.
  for (int k = 0; k < 400; ++k) {
    resonances += "  r" + std::to_string(k) + ": {J: 1, P: -1, model: BWR, parameters: [1.0, 0.1], tex: r}\n";
    names += (k > 0 ? ", r" : "r") + std::to_string(k);
  }
  // 400 x 400 combinations of the two placeholders.
  expectPastLimit(std::string(kParticleList) + resonances + "DecayChains:\n  two:\n"
                  "    decay: [{psi: [X, Y]}, {X: [K+, K-]}, {Y: [K+, K-]}]\n"
                  "    X: [{[{J: 1, P: -1}]: [" + names + "]}]\n    Y: [{[{J: 1, P: -1}]: [" + names + "]}]\n",
                  "two", "resonance combinations");
}

TEST(DecayInfoLimits, AmplitudeColumnsStopAtTheLimitAndLargeVerticesMapTheirCouplings) {
  // A(100) -> b(100) c(100) allows 15,150 couplings; six such chains fit in 100,000 columns, seven do not.
  auto model = [](int chains) {
    std::string text = "Particles:\n  A: {J: 100, P: -1, mass: 3.0, tex: A}\n";
    for (int k = 0; k < chains; ++k)
      text += "  b" + std::to_string(k) + ": {J: 100, P: -1, mass: 0.1, tex: b}\n  c" + std::to_string(k) +
              ": {J: 100, P: -1, mass: 0.1, tex: c}\n";
    text += "DecayChains:\n";
    // Each chain gets its own pair of daughters, because the same amplitude in two chains would be
    // refused before the column limit is reached.
    for (int k = 0; k < chains; ++k) {
      const std::string n = std::to_string(k);
      text += "  c" + n + ": {decay: [{A: [b" + n + ", c" + n + "]}]}\n";
    }
    return text;
  };
  TempYaml six(model(6));
  const auto info = build(six.path());
  // 6 * 15,150 = 90,900 columns are within the limit; a seventh chain would make 106,050.
  ASSERT_EQ(info->nAmplitudes(), 6 * 15150);
  const auto& m = info->couplingMatrix();
  for (int a = 0; a < m.nAmps; ++a) {
    ASSERT_EQ(m.ampMaps[a].stepSL.size(), 1u);
    // Every chain has one step, and its amplitudes follow the order of the coupling list.
    // Amplitude 15150 is therefore coupling 0 of the second chain.
    EXPECT_EQ(m.ampMaps[a].stepSL[0].second, a % 15150) << a;  // the k-th coupling of the one step
  }
  expectModelInvariants(*info);
  expectPastLimit(model(7), "c6", "amplitude columns");
}

TEST(DecayInfoLimits, ExpansionWorkCountsTheParticlesOfEveryTopology) {
  std::string particles;
  for (int k = 0; k < 1000; ++k) particles += "  x" + std::to_string(k) + ": {J: 0, P: 1, mass: 1, tex: x}\n";
  // 10,000 topologies, each with the 1,007 configured particles: past 10^7 entries before any is built.
  std::string out;
  // The same shape of chain passes with the seven common particles, at 10,000 * 7 = 70,000
  // entries. With 1,007 particles it comes to 10,070,000, so the particle count alone causes the
  // refusal.
  TempYaml yaml(model(particles) + "DecayChains:\n" + placeholderChain("w", 4, 10));
  try {
    build(yaml.path(), &out);
    FAIL() << "must be refused";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("decay chain \"w\""), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("vertex entries"), std::string::npos) << e.what();
  }
}

TEST(DecayInfo, InvalidModelPrintsNoChainsItsReadingKept) {
  // "maxL" is not a number: the reading stops after the chains were read.
  TempYaml yaml(kParticles + "DecayChains:\n  c1: {decay: [{psi: [pi0, eta]}]}\nConstraints:\n  maxL: many\n");
  // The failed reading is reported and the object marked invalid. The chain that had been read by
  // then must not show up in the summary.
  const auto info = build(yaml.path());
  ASSERT_FALSE(info->isValid());
  const std::string text = printed(*info);
  EXPECT_NE(text.find("Chains: 0\nAmplitudes: 0\n"), std::string::npos) << text;
}

/// A(0+) -> X1 s, X(k) -> X(k+1) X(k+1), X(levels) -> K+ K-, every X(k) a placeholder with the one candidate r(k):
/// X(k) is attached once per step it decays in, 2^(k-1) times.
std::string placeholderTree(int levels) {
  std::string text = "Particles:\n  A: {J: 0, P: 1, mass: 5, tex: A}\n  s: {J: 0, P: 1, mass: 0.5, tex: s}\n"
                     "  K+: {J: 0, P: -1, mass: 0.49, tex: K}\n  K-: {J: 0, P: -1, mass: 0.49, tex: K}\nResonances:\n";
  // Each level has its own resonance, so the suffixes of a step key tell which level a copy comes
  // from.
  for (int k = 1; k <= levels; ++k)
    text += "  r" + std::to_string(k) + ": {J: 0, P: 1, model: BWR, parameters: [1.0, 0.1], tex: r}\n";
  text += "DecayChains:\n  c:\n    A: [[X1, s]]\n";
  for (int k = 1; k <= levels; ++k) {
    const std::string next = "X" + std::to_string(k + 1);
    // A level decays into two copies of the next, and the last into K+ K-. With three levels that
    // means one X1, two X2 and four X3.
    text += "    X" + std::to_string(k) + ": [[" + (k < levels ? next + ", " + next : std::string("K+, K-")) + "]]\n";
  }
  text += "    intermediates: {";
  for (int k = 1; k <= levels; ++k)
    text += (k > 1 ? ", X" : "X") + std::to_string(k) + ": [[r" + std::to_string(k) + "]]";
  return text + "}\n";
}

TEST(DecayInfoLimits, PlaceholdersAttachedManyTimesCountTowardsTheWork) {
  TempYaml small(placeholderTree(3));
  const auto info = build(small.path());
  ASSERT_EQ(info->nAmplitudes(), 1);
  // The key of a step holds, in combination order, the resonance of every placeholder copy named like one of its
  // particles: X1 -> X2 X2 has the one X1 and both copies of X2.
  const Strings keys = stepKeys(*info);
  // Four distinct steps: A, X1, X2 and X3 each decay in one way, and the copies of a level share
  // their key.
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[1], "c_X1___X1>X2,X2_J1-1-1_P1-1-1_Rr1_Rr2_Rr2");
  // X2 -> X3 X3 names both copies of X2 and all four of X3, six suffixes in all. Key length
  // therefore doubles with depth, although the model still has a single amplitude.
  EXPECT_EQ(keys[2], "c_X1___X2>X3,X3_J1-1-1_P1-1-1_Rr2_Rr2_Rr3_Rr3_Rr3_Rr3");

  // 2^13 steps, each naming up to 2^13 copies: refused before the keys are made.
  expectPastLimit(placeholderTree(14), "c_X1", "vertex entries");
}

TEST(DecayInfoLimits, CouplingsRegisteredForEveryResonanceCombinationCountTowardsTheWork) {
  // A(100) -> X(100) Y(100) has 15,150 couplings; X -> u v none, so there are no amplitudes, but each of the
  // 316 x 316 resonance combinations would register the top step with all its couplings.
  auto model = [](int candidates) {
    std::string text = "Particles:\n  A: {J: 100, P: -1, mass: 3.0, tex: A}\nResonances:\n";
    std::string names;
    for (int k = 0; k < candidates; ++k) {
      text += "  r" + std::to_string(k) + ": {J: 100, P: -1, model: BWR, parameters: [1.0, 0.1], tex: r}\n";
      names += (k > 0 ? ", r" : "r") + std::to_string(k);
    }
    return text + "DecayChains:\n  c:\n    decay: [{A: [X, Y]}, {X: [u, v]}]\n    X: [{[{J: 100, P: -1}]: [" +
           names + "]}]\n    Y: [{[{J: 100, P: -1}]: [" + names + "]}]\n";
  };
  TempYaml small(model(20));
  // 20 * 20 = 400 combinations of 15,150 couplings are 6,060,000 entries, which is still accepted.
  // The resonance names are listed in full even though no amplitude exists.
  const auto info = build(small.path());
  EXPECT_EQ(info->nAmplitudes(), 0);
  EXPECT_EQ(info->resonanceNames().size(), 400u);
  EXPECT_EQ(info->couplingMatrix().steps.size(), 0u);  // no amplitudes: no coupling matrix
  // 316 * 316 = 99,856 combinations times 15,150 couplings are about 1.5 * 10^9 entries. A limit
  // on amplitudes would not stop this model, as it has none, so the work itself has to be counted.
  expectPastLimit(model(316), "c", "vertex entries");
}

}  // namespace
}  // namespace ornex
