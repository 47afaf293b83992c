// The YAML configuration reader, the decay-chain section and the legends.

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "config/ConfigParser.h"
#include "config/ConfigTestSupport.h"
#include "config/DecayChainReader.h"
#include "config/Legends.h"

namespace ornex {
namespace {

using testing::TempYaml;
using testing::fixture;
using Strings = std::vector<std::string>;

// This block is the shared head of many test documents. It ends inside the Particles map with a
// newline, so a test can append a new top-level section at column zero, or a further particle line
// indented by two spaces. K has spin 1 and the others have spin 0.
const char* kParticlesABCD = R"(
Particles:
  K: {J: 1, P: -1, mass: 3.0, tex: K}
  A: {J: 0, P: -1, mass: 0.1, tex: A}
  B: {J: 0, P: -1, mass: 0.1, tex: B}
  C: {J: 0, P: -1, mass: 0.1, tex: C}
  D: {J: 0, P: -1, mass: 0.1, tex: D}
  E: {J: 0, P: -1, mass: 0.1, tex: E}
  F: {J: 0, P: -1, mass: 0.1, tex: F}
  G: {J: 0, P: -1, mass: 0.1, tex: G}
)";

// Flags are printed only when they differ from the common case: " nbf" for a false is_bf, " pb"
// for a true p_break. A step of K to A and R with is_bf true and p_break true gives "K: A R pb",
// so one string comparison covers the names, the daughter order and both flags.
std::string stepText(const DecayStep& step) {
  std::string text = step.mother + ":";
  for (const auto& d : step.daughters) text += " " + d;
  return text + (step.is_bf ? "" : " nbf") + (step.p_break ? " pb" : "");
}

// The order of the steps is kept, so a comparison with this list checks the order of expansion as
// well as the content.
Strings stepTexts(const DecayChainConfig& chain) {
  Strings out;
  for (const auto& step : chain.steps) out.push_back(stepText(step));
  return out;
}

// Duplicates are kept on purpose: two chains may carry the same name, as the
// SameExpandedDaughterTwice case expects.
Strings chainNames(const ConfigParser& parser) {
  Strings out;
  for (const auto& chain : parser.getDecayChains()) out.push_back(chain.name);
  return out;
}

// One spin text with its two integer encodings, 2J+1 and 2J; "3/2" gives 4 and 3.
struct SpinCase {
  const char* text;
  int multiplicity;
  int helicity;
};

class SpinTextTest : public ::testing::TestWithParam<SpinCase> {};

// The same text goes through both functions, and in each listed case the multiplicity is the
// doubled helicity plus one, also for negative input: "-1" gives -1 and -2.
TEST_P(SpinTextTest, EncodesMultiplicityAndDoubledHelicity) {
  const SpinCase& c = GetParam();
  EXPECT_EQ(spinMultiplicity(c.text), c.multiplicity) << c.text;
  EXPECT_EQ(doubledHelicity(c.text), c.helicity) << c.text;
}

// These rows pin the lenient reading. Leading blanks and trailing letters are ignored ("1abc" is
// 1), a text without a number is 0, and a zero denominator gives 0. Negative texts are passed on,
// so the multiplicity can be 0 or below; the checked functions tested further down refuse those.
INSTANTIATE_TEST_SUITE_P(Texts, SpinTextTest,
                         ::testing::Values(SpinCase{"0", 1, 0}, SpinCase{"1/2", 2, 1}, SpinCase{"1", 3, 2},
                                           SpinCase{"3/2", 4, 3}, SpinCase{"2", 5, 4}, SpinCase{"1.5", 4, 3},
                                           SpinCase{" 1/2", 2, 1}, SpinCase{"1/0", 1, 0}, SpinCase{"0/0", 1, 0},
                                           SpinCase{"1abc", 3, 2}, SpinCase{"abc", 1, 0}, SpinCase{"-1/2", 0, -1},
                                           SpinCase{"-1", -1, -2}));

// A text with a slash is stricter than a plain one: "abc" reads as 0, but a fraction lacking a
// number on either side throws. The message must quote the text so that a user can find it in the
// configuration.
TEST(SpinText, FractionWithoutNumberThrowsInvalidArgumentNamingTheText) {
  for (const char* text : {"a/2", "1/", "/2"}) {
    try {
      transJValue(text);
      FAIL() << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
  // Overflow has its own exception type. 1e60 would fit a double, so this also pins that the
  // numerator is held to a narrower range.
  EXPECT_THROW(transJValue("1e60/2"), std::out_of_range);
}

// A parser that has read nothing is neither valid nor in error, so a false isValid() alone doesn't
// mean that a reading failed. Callers need hasParseError() to tell the two apart.
TEST(ConfigParser, EmptyParserHasInitialValues) {
  ConfigParser parser;
  EXPECT_FALSE(parser.isValid());
  EXPECT_FALSE(parser.hasParseError());
  EXPECT_EQ(parser.getGlobalMaxL(), -1);
  EXPECT_DOUBLE_EQ(parser.getBfD(), 3.0);
  EXPECT_TRUE(parser.getParticles().empty());
  EXPECT_TRUE(parser.getDecayChains().empty());
  EXPECT_TRUE(parser.getResonances().empty());
  EXPECT_TRUE(parser.getConstraints().empty());
  EXPECT_TRUE(parser.getPlotConfigs().empty());
  EXPECT_TRUE(parser.getLegends().empty());
}

// The capture has to start before the parser is built, because the constructor does the whole
// reading and prints its warnings there.
TEST(ConfigParser, ReadsEverySectionOfTheFullFixture) {
  ::testing::internal::CaptureStderr();
  ConfigParser parser(fixture("full.yml"));
  // Comparing with the empty string makes any warning on the complete fixture a failure.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(parser.isValid());

  const auto& particles = parser.getParticles();
  ASSERT_EQ(particles.size(), 4u);
  EXPECT_EQ(particles[0].name, "A");
  // J is stored as the multiplicity 2J+1, so 3 means spin 1 here and the 2 further down means spin
  // 1/2.
  EXPECT_EQ(particles[0].J, 3);
  EXPECT_EQ(particles[0].P, -1);
  EXPECT_DOUBLE_EQ(particles[0].mass, 3.0969);
  // Polarizations are stored as doubled helicities: 2 and -2 stand for the states +1 and -1 of a
  // spin 1 particle.
  EXPECT_EQ(particles[0].polarization, (std::vector<int>{2, -2}));
  EXPECT_EQ(particles[1].J, 2);  // quoted "1/2"
  EXPECT_EQ(particles[2].J, 2);  // plain 1/2
  EXPECT_EQ(particles[3].J, 1);
  EXPECT_EQ(particles[1].tex, (Strings{"B", "^+"}));
  EXPECT_EQ(particles[2].tex, (Strings{"C"}));
  EXPECT_TRUE(particles[3].polarization.empty());  // a single text, not a list
  EXPECT_EQ(particles[1].identicalGroup, "identical1");
  EXPECT_EQ(particles[2].identicalGroup, "identical1");
  EXPECT_EQ(particles[0].identicalGroup, "");
  // Group labels are numbered from 1. The map from label to members must agree with the
  // identicalGroup field that each particle carries.
  EXPECT_EQ(parser.getIdenticalGroups(), (std::map<std::string, Strings>{{"identical1", {"B", "C"}}}));

  EXPECT_EQ(parser.getDataOrder(), (Strings{"B", "C", "D"}));
  const auto& files = parser.getDataFiles();
  EXPECT_EQ(files.size(), 5u);
  EXPECT_EQ(files.at("phsp"), (Strings{"ROOT", "phsp.root", "tree"}));
  EXPECT_EQ(files.at("bkg_weights"), (Strings{"0.5"}));
  EXPECT_EQ(files.count("other"), 0u);

  const auto& res = parser.getResonances();
  ASSERT_EQ(res.size(), 3u);
  EXPECT_EQ(res.at("K1").J, 3);
  EXPECT_EQ(res.at("K1").model, "BWR");
  EXPECT_EQ(res.at("K1").parameters, (std::vector<double>{0.892, 0.05, 3.0}));
  EXPECT_EQ(res.at("K1").freeIndices, (std::vector<int>{0, 1}));
  // The ranges run parallel to freeIndices: the first belongs to parameter 0, whose value 0.892
  // lies in 0.8 to 1.0, and the second to parameter 1, whose value 0.05 lies in 0.01 to 0.1.
  EXPECT_EQ(res.at("K1").freeRanges, (std::vector<std::vector<double>>{{0.8, 1.0}, {0.01, 0.1}}));
  EXPECT_EQ(res.at("K2").tex, (Strings{"K", "_2"}));
  EXPECT_EQ(res.at("K3").J, 5);
  EXPECT_EQ(res.at("K3").channels, (std::vector<std::vector<double>>{{0.1396, 0.1396}, {0.4937, 0.4937}}));
  EXPECT_EQ(res.at("K3").freeIndices, (std::vector<int>{-1}));

  EXPECT_EQ(parser.getGlobalMaxL(), 3);
  EXPECT_DOUBLE_EQ(parser.getBfD(), 5.0);

  using C = std::complex<double>;
  const auto& constraints = parser.getConstraints();
  ASSERT_EQ(constraints.size(), 6u);
  // Values are complex, so {C(0.5, 0), C(2, 0)} is two real values while {C(1, 2)} is the single
  // number 1+2i. The last three entries have no values, yet they keep their names and their place
  // in the list.
  const std::vector<std::pair<Strings, std::vector<C>>> expected = {
      {{"c2", "c1_R_BC"}, {C(0.5, 0)}},     {{"a", "b"}, {C(0.5, 0), C(2, 0)}}, {{"c", "d"}, {C(1, 2)}},
      {{"e", "f"}, {}},                     {{"g", "h"}, {}},                   {{"i", "j"}, {}}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(constraints[i].type, "trans");
    EXPECT_EQ(constraints[i].names, expected[i].first) << i;
    EXPECT_EQ(constraints[i].values, expected[i].second) << i;
  }

  const auto& plots = parser.getPlotConfigs();
  // The size is asserted before indexing, since a fatal failure leaves the test and avoids reading
  // past the end of the vector.
  ASSERT_EQ(plots.size(), 5u);
  EXPECT_EQ(plots[0].type, "mass");
  EXPECT_EQ(plots[0].inputs, (std::vector<Strings>{{"B", "C"}}));
  EXPECT_EQ(plots[0].bins, (std::vector<int>{50}));
  EXPECT_EQ(plots[0].ranges, (std::vector<std::vector<double>>{{1.0, 2.5}}));
  EXPECT_EQ(plots[0].display, (Strings{"M(BC)", "Events"}));
  EXPECT_EQ(plots[1].inputs, (std::vector<Strings>{{"B", "C"}, {"C", "D"}}));
  EXPECT_TRUE(plots[2].inputs.empty());
  EXPECT_EQ(plots[3].type, "cosbeta");
  EXPECT_EQ(plots[3].inputs, (std::vector<Strings>{{"A", "B"}}));
  EXPECT_EQ(plots[4].type, "dalitz");
  // A two-dimensional plot has one bin count and one range per axis, in matching order.
  EXPECT_EQ(plots[4].bins, (std::vector<int>{30, 30}));
  EXPECT_EQ(plots[4].ranges, (std::vector<std::vector<double>>{{1, 5}, {0.5, 4}}));
}

// The explicit form keeps the section name "c2" as the chain name and doesn't add a daughter to
// it, unlike the compact form.
TEST(DecayChainReader, ExplicitFormGivesOneChainWithItsPlaceholders) {
  ConfigParser parser(fixture("full.yml"));
  // This is a reference into the parser's own list, so the parser has to stay alive while it is
  // used.
  const auto& c2 = parser.getDecayChains().at(0);
  EXPECT_EQ(c2.name, "c2");
  EXPECT_EQ(stepTexts(c2), (Strings{"A: R_BC D", "R_BC: B C pb"}));
  ASSERT_EQ(c2.resonanceChains.size(), 1u);
  const auto& placeholder = c2.resonanceChains[0];
  EXPECT_EQ(placeholder.name, "R_BC");
  ASSERT_EQ(placeholder.spinChains.size(), 2u);
  // The pair jp holds the multiplicity and the parity: {3, -1} is spin 1 with negative parity, {5,
  // 1} is spin 2 with positive parity. Each pair has its own list of candidates.
  EXPECT_EQ(placeholder.spinChains[0].jp, (std::vector<int>{3, -1}));
  EXPECT_EQ(placeholder.spinChains[0].resonanceList, (Strings{"K1", "K2"}));
  EXPECT_EQ(placeholder.spinChains[1].jp, (std::vector<int>{5, 1}));
  EXPECT_EQ(placeholder.spinChains[1].resonanceList, (Strings{"K3"}));
  EXPECT_EQ(c2.legendTokens, (Strings{"R_BC", " ", "D"}));
  EXPECT_FALSE(c2.symmetrize);
}

// Each top decay becomes a chain named after the section and its decaying daughter, so "c1" yields
// "c1_R_BC" and "c1_R_CD". They follow "c2" in the list, which is why the indices below are 1 and
// 2.
TEST(DecayChainReader, CompactFormExpandsOneChainPerTopDecay) {
  ConfigParser parser(fixture("full.yml"));
  ASSERT_EQ(chainNames(parser), (Strings{"c2", "c1_R_BC", "c1_R_CD"}));
  const auto& bc = parser.getDecayChains()[1];
  EXPECT_EQ(stepTexts(bc), (Strings{"A: R_BC D", "R_BC: B C"}));
  ASSERT_EQ(bc.resonanceChains.size(), 1u);
  EXPECT_EQ(bc.resonanceChains[0].name, "R_BC");
  ASSERT_EQ(bc.resonanceChains[0].spinChains.size(), 1u);
  EXPECT_EQ(bc.resonanceChains[0].spinChains[0].jp, (std::vector<int>{3, -1}));
  EXPECT_EQ(bc.resonanceChains[0].spinChains[0].resonanceList, (Strings{"K1", "K2"}));
  EXPECT_EQ(bc.legendTokens, (Strings{"R_BC", " ", "D"}));
  EXPECT_TRUE(bc.symmetrize);  // B and C share an identical group

  const auto& cd = parser.getDecayChains()[2];
  EXPECT_EQ(stepTexts(cd), (Strings{"A: R_CD B", "R_CD: C D"}));  // the second is_bf value is not used
  EXPECT_EQ(cd.resonanceChains.at(0).spinChains.at(0).jp, (std::vector<int>{5, 1}));
  EXPECT_EQ(cd.legendTokens, (Strings{"B", " ", "R_CD"}));
  EXPECT_FALSE(cd.symmetrize);
}

// The chainMap text is placed under a section called N and must therefore be indented by four
// spaces. All chain names are compared, but steps only for the last chain.
struct CompactCase {
  const char* name;
  const char* chainMap;
  Strings chains;
  Strings stepsOfLast;
};

class CompactFormTest : public ::testing::TestWithParam<CompactCase> {};

// Expansion goes level by level, with the second daughter's decay ahead of the first's. For K: R S
// the result is S: U V, then R: X Y, and only after both of them U: D E and X: B C.
TEST_P(CompactFormTest, ExpandsVariantsBreadthFirst) {
  const CompactCase& c = GetParam();
  TempYaml yaml(std::string(kParticlesABCD) + "DecayChains:\n  N:\n" + c.chainMap);
  ConfigParser parser(yaml.path());
  // The parser reports such failures by a flag and not by an exception, so the message is printed
  // here; otherwise a bad case would show up only as a missing chain.
  ASSERT_FALSE(parser.hasParseError()) << parser.parseError();
  EXPECT_EQ(chainNames(parser), c.chains);
  // Calling back() on an empty vector is undefined, so an empty result has to end the test here.
  ASSERT_FALSE(parser.getDecayChains().empty());
  EXPECT_EQ(stepTexts(parser.getDecayChains().back()), c.stepsOfLast);
}

// In the skipped variant, R: [B, C] would repeat C, already the other daughter of K. The remaining
// variant keeps its index, hence "N_R_1". When both daughters decay, the second one gives the
// name, as in "N_S". In the is_bf case the first value goes to the top step and the second to the
// step of R, where it overrides R's own true; the single p_break reaches both steps. A decay may
// be written with or without the outer list brackets.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompactFormTest,
    ::testing::Values(
        CompactCase{"NoIntermediate", "    K: [[B, C]]\n", {"N_C"}, {"K: B C"}},
        CompactCase{"VariantWithOtherTopDaughterIsSkipped", "    K: [[R, C]]\n    R: [[B, C], [F, G]]\n",
                    {"N_R_1"}, {"K: R C", "R: F G"}},
        CompactCase{"BothDaughtersDecay",
                    "    K: [[R, S]]\n    R: [X, Y]\n    S: [U, V]\n    X: [B, C]\n    U: [D, E]\n",
                    {"N_S"}, {"K: R S", "S: U V", "R: X Y", "U: D E", "X: B C"}},
        CompactCase{"IsBfOptionsReachSecondDaughter",
                    "    K: [[B, C], [A, R, {is_bf: [true, false], p_break: true}]]\n    R: [[B, C, {is_bf: true}]]\n",
                    {"N_C", "N_R"}, {"K: A R pb", "R: B C nbf pb"}},
        CompactCase{"SameExpandedDaughterTwice", "    K: [[R, A], [R, B]]\n    R: [[C, D]]\n", {"N_R", "N_R"},
                    {"K: R B", "R: C D"}}),
    [](const auto& info) { return std::string(info.param.name); });

// B and C form an identical group, but both come straight from K. The automatic setting needs an
// intermediate decay, so the flag stays false.
TEST(DecayChainReader, NoAutomaticSymmetrisationWithoutIntermediateDecays) {
  TempYaml yaml(std::string(kParticlesABCD) +
                "DecayChains:\n  N:\n    K: [[B, C]]\nConstraints:\n  identical: [[B, C]]\n");
  ConfigParser parser(yaml.path());
  ASSERT_EQ(parser.getDecayChains().size(), 1u);
  EXPECT_FALSE(parser.getDecayChains()[0].symmetrize);
  // With no legend given, the tokens name the second daughter first: K: [B, C] gives "C", a space,
  // "B".
  EXPECT_EQ(parser.getDecayChains()[0].legendTokens, (Strings{"C", " ", "B"}));
}

// Entries of legends are matched to the expanded chains by index. Two entries for three chains
// leave the third with its default tokens, "C", a space, "T".
TEST(DecayChainReader, LegendsByPositionAndExplicitSymmetrize) {
  TempYaml yaml(std::string(kParticlesABCD) + R"(
DecayChains:
  N:
    K: [[R, A], [S, B], [T, C]]
    R: [[D, E]]
    S: [[D, F]]
    T: [[D, G]]
    legends: [[x], [y]]
  M:
    decay: [{K: [A, B]}]
    symmetrize: true
)");
  ConfigParser parser(yaml.path());
  const auto& chains = parser.getDecayChains();
  // Section N expands to three chains, one per top decay, and M adds the fourth, so index 3 below
  // is M.
  ASSERT_EQ(chains.size(), 4u);
  EXPECT_EQ(chains[0].legendTokens, (Strings{"x"}));
  EXPECT_EQ(chains[1].legendTokens, (Strings{"y"}));
  EXPECT_EQ(chains[2].legendTokens, (Strings{"C", " ", "T"}));
  EXPECT_TRUE(chains[3].symmetrize);
  EXPECT_TRUE(chains[3].resonanceChains.empty());
}

// The flat candidate list is split into groups by spin and parity. The groups come out sorted by
// multiplicity and then parity, not in the order of the list, while names inside a group keep
// their list order: K1 and K2 end up together although K3, X and K0 stand between them.
TEST(DecayChainReader, IntermediatesGroupCandidatesBySpinParityAndWarnOnUnknownNames) {
  TempYaml yaml(std::string(kParticlesABCD) + R"(
Resonances:
  K1: {J: 1, P: -1, model: BWR, parameters: [1, 0.1], tex: a}
  K0: {J: 0, P: 1, model: BWR, parameters: [1, 0.1], tex: b}
  K2: {J: 1, P: -1, model: BWR, parameters: [1, 0.1], tex: c}
  K3: {J: 1, P: 1, model: BWR, parameters: [1, 0.1], tex: d}
DecayChains:
  N:
    K: [[R_X, A]]
    R_X: [[B, C]]
    intermediates: {R_X: [[K1, K3, X, K0, K2]]}
)");
  ::testing::internal::CaptureStderr();
  ConfigParser parser(yaml.path());
  // The whole output is compared, so the unknown name must give exactly one warning and nothing
  // else. It is then left out and the remaining four names are still grouped.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Warning: resonance 'X' not found in Resonances section\n");
  const auto& spinChains = parser.getDecayChains().at(0).resonanceChains.at(0).spinChains;
  ASSERT_EQ(spinChains.size(), 3u);
  EXPECT_EQ(spinChains[0].jp, (std::vector<int>{1, 1}));
  EXPECT_EQ(spinChains[1].jp, (std::vector<int>{3, -1}));
  EXPECT_EQ(spinChains[1].resonanceList, (Strings{"K1", "K2"}));
  EXPECT_EQ(spinChains[2].jp, (std::vector<int>{3, 1}));
}

// R decays to S and S back to R, which would expand without end. The exception has to leave the
// constructor and is not turned into the parse error flag. Its message shows the loop only,
// without the top particle K that leads into it.
TEST(DecayChainReader, CycleAmongIntermediateDecaysIsRefusedNamingTheParticles) {
  TempYaml yaml(std::string(kParticlesABCD) + "DecayChains:\n  N:\n    K: [[R, A]]\n    R: [[S, B]]\n"
                                              "    S: [[C, R]]\n");
  try {
    ConfigParser parser(yaml.path());
    FAIL() << "a cycle must be refused";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("R -> S -> R"), std::string::npos) << e.what();
  }
}

// An options map in the first top decay makes the section count as the explicit form, whose layout
// this text doesn't have. The same kind of map in a later top decay is accepted, as in the
// IsBfOptionsReachSecondDaughter case. The failure is reported on stderr and by the flag, with no
// exception.
TEST(DecayChainReader, TopElementWithOptionsFirstIsReadAsExplicitAndFails) {
  TempYaml yaml(std::string(kParticlesABCD) + "DecayChains:\n  N:\n    K: [[B, C, {is_bf: false}]]\n");
  ::testing::internal::CaptureStderr();
  ConfigParser parser(yaml.path());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Error: Failed to parse config file"), std::string::npos);
  EXPECT_TRUE(parser.hasParseError());
  EXPECT_FALSE(parser.isValid());
}

// The count particlesKept says how many particles were stored before the reading stopped.
struct FailureCase {
  const char* name;
  const char* file;
  std::size_t particlesKept;
};

class ReaderFailureTest : public ::testing::TestWithParam<FailureCase> {};

// A file that cannot be opened or parsed, or stops at a missing key, is reported and makes the configuration
// invalid even when some particles were read before the error.
TEST_P(ReaderFailureTest, ReportsAnErrorLineAndIsInvalid) {
  const FailureCase& c = GetParam();
  // The path is kept in a variable because the expected message has to quote the very string given
  // to the parser.
  const std::string path = fixture(c.file);
  ::testing::internal::CaptureStderr();
  ConfigParser parser(path);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix; the rest of the line may vary.
  EXPECT_EQ(err.rfind("Error: Failed to parse config file \"" + path + "\": ", 0), 0u) << err;
  // One newline means the error takes exactly one line, even if the underlying message could span
  // several.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_FALSE(parser.isValid());
  EXPECT_TRUE(parser.hasParseError());
  // Particles read before the error stay in the parser, so code that skips isValid() could work
  // with a partial list. The missing_tex case keeps one.
  EXPECT_EQ(parser.getParticles().size(), c.particlesKept);
  EXPECT_TRUE(parser.getResonances().empty());
}

INSTANTIATE_TEST_SUITE_P(Files, ReaderFailureTest,
                         ::testing::Values(FailureCase{"MissingFile", "does-not-exist.yml", 0},
                                           FailureCase{"SyntaxError", "syntax_error.yml", 0},
                                           FailureCase{"MissingTexMidList", "missing_tex.yml", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A bad value is treated differently from a bad structure: it throws out of the constructor, where
// a missing key only sets the error flag. The message must hold both the quoted particle name and
// the offending text.
TEST(ConfigParser, MalformedSpinFractionThrowsInvalidArgumentNamingTheParticle) {
  try {
    ConfigParser parser(fixture("bad_spin.yml"));
    FAIL() << "a/2 must throw";
  } catch (const std::invalid_argument& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("\"A\""), std::string::npos) << what;
    EXPECT_NE(what.find("a/2"), std::string::npos) << what;
  }
}

// A file without content counts as having no particles, not as an error: invalid, but with no
// message and no flag.
TEST(ConfigParser, EmptyFileIsQuietlyInvalid) {
  TempYaml yaml("");
  ::testing::internal::CaptureStderr();
  ConfigParser parser(yaml.path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(parser.isValid());
  EXPECT_FALSE(parser.hasParseError());
}

// Validity depends on the particles alone. An empty map doesn't stop the reading, so the resonance
// and maxL are still there in a parser that reports itself invalid.
TEST(ConfigParser, WithoutParticlesOtherSectionsAreStillRead) {
  TempYaml yaml("Particles: {}\nResonances:\n  K1: {J: 1, P: -1, model: BW, parameters: [1, 0.1], tex: K}\n"
                "Constraints: {maxL: 2}\n");
  ConfigParser parser(yaml.path());
  EXPECT_FALSE(parser.isValid());
  EXPECT_FALSE(parser.hasParseError());
  EXPECT_EQ(parser.getResonances().size(), 1u);
  EXPECT_EQ(parser.getGlobalMaxL(), 2);
}

// Particle b is listed in both groups and the later label wins, which leaves "identical1" with a
// alone. The second group joins multiplicities 2 and 3, so it draws the warning, but it is kept.
TEST(ConfigParser, IdenticalGroupsTakeTheLastLabelAndWarnOnMixedSpins) {
  TempYaml yaml(R"(
Particles:
  a: {J: 1/2, P: 1, mass: 1, tex: a}
  b: {J: 1/2, P: 1, mass: 1, tex: b}
  c: {J: 1, P: 1, mass: 1, tex: c}
Constraints:
  identical: [[a, b], [b, c]]
)");
  ::testing::internal::CaptureStderr();
  ConfigParser parser(yaml.path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: identical group \"identical2\" contains particles with different spins\n");
  EXPECT_EQ(parser.getParticles()[1].identicalGroup, "identical2");
  EXPECT_EQ(parser.getIdenticalGroups(),
            (std::map<std::string, Strings>{{"identical1", {"a"}}, {"identical2", {"b", "c"}}}));
}

// The list starts with a number and is read as numbers, so the nested [1, 2] cannot be converted.
// The whole entry is dropped, including the 0.5 that was fine.
TEST(ConfigParser, TransValueWithNonNumberInNumberListStopsTheReading) {
  TempYaml yaml(
      "Particles:\n  a: {J: 0, P: 1, mass: 1, tex: a}\nConstraints:\n  trans:\n    - {[x, y]: [0.5, [1, 2]]}\n");
  ::testing::internal::CaptureStderr();
  ConfigParser parser(yaml.path());
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(parser.hasParseError());
  EXPECT_TRUE(parser.getConstraints().empty());
}

// The count follows from the chains: c2 has candidates K1 and K2 in one group and K3 in the other,
// giving three strings; c1_R_BC gives two and c1_R_CD one. The parts of a tex list are joined
// without a gap, so "B" and "^+" become "B^+".
TEST(Legends, FullFixtureGivesOneStringPerCandidateCombination) {
  ConfigParser parser(fixture("full.yml"));
  EXPECT_EQ(parser.getLegends(), (Strings{"K_1 D", "K_2 D", "K_3 D", "K_1 D", "K_2 D", "B^+ K_3"}));
}

// An index picks one part of the candidate's tex list: for r1 with [x, y], "R_X[1]" is "y". An
// index past the end gives nothing, as for r2 with its single part, and an index that is not a
// number gives the whole label.
TEST(Legends, PlaceholderTokensIndicesAndPlainTokens) {
  TempYaml yaml(R"(
Particles:
  K: {J: 1, P: -1, mass: 3.0, tex: K}
  A: {J: 0, P: -1, mass: 0.1, tex: [A, "'"]}
Resonances:
  r1: {J: 0, P: 1, model: ONE, parameters: [1], tex: [x, y]}
  r2: {J: 0, P: 1, model: ONE, parameters: [1], tex: z}
  s1: {J: 0, P: 1, model: ONE, parameters: [1], tex: s}
DecayChains:
  one:
    decay: [{K: [R_X, R_Y]}]
    R_X: [{[{J: 0, P: 1}]: [r1, r2]}]
    R_Y: [{[{J: 0, P: 1}]: [s1, missing, r2]}]
    legend: ["R_X[1]", "R_X[5]", "R_X[a]", "|", R_Y, "|", A, r1]
  none:
    decay: [{K: [A, A]}]
    legend: [A, r1, "-"]
  unbound:
    decay: [{K: [A, A]}]
    legend: [BR_x]
  nolegend:
    decay: [{K: [A, A]}]
)");
  ConfigParser parser(yaml.path());
  // Two candidates for R_X times three for R_Y give six strings, with R_Y changing fastest. A
  // candidate without a resonance entry shows its own name. The plain token r1 stays as text in
  // this chain, but becomes "xy" in the chain without placeholders. The last two sections add no
  // string, so seven are expected in all.
  EXPECT_EQ(parser.getLegends(), (Strings{"y" "xy" "|s|A'r1", "y" "xy" "|missing|A'r1", "y" "xy" "|z|A'r1",
                                          "" "z" "|s|A'r1", "" "z" "|missing|A'r1", "" "z" "|z|A'r1",
                                          "A'xy-"}));
}

// The value -1 marks a token without a usable index. Number parsing is lenient, so " -3x" reads as
// -3, while 99999999999 doesn't fit an int and falls back to -1. Without a closing bracket the
// whole text is taken as the base. The same info object is reused, so each successful call has to
// overwrite both fields.
TEST(Legends, PlaceholderTokenParsing) {
  PlaceholderInfo info;
  EXPECT_FALSE(parsePlaceholderToken("Kpi", info));
  ASSERT_TRUE(parsePlaceholderToken("R_BC[2]", info));
  EXPECT_EQ(info.base, "R_BC");
  EXPECT_EQ(info.index, 2);
  ASSERT_TRUE(parsePlaceholderToken("R_BC[ -3x]", info));
  EXPECT_EQ(info.index, -3);
  ASSERT_TRUE(parsePlaceholderToken("R_BC[99999999999]", info));
  EXPECT_EQ(info.index, -1);
  ASSERT_TRUE(parsePlaceholderToken("R_BC[1", info));
  EXPECT_EQ(info.base, "R_BC[1");
  EXPECT_EQ(info.index, -1);
}

// The reason is a fragment expected in the refusal message; accepted cases leave it empty because
// it isn't looked at.
struct CheckedSpinCase {
  const char* text;
  int multiplicity;  // 0: refused
  const char* reason;
};

class CheckedSpinTest : public ::testing::TestWithParam<CheckedSpinCase> {};

// Zero can mark a refusal because an accepted spin has a multiplicity of at least 1.
TEST_P(CheckedSpinTest, AcceptsHalfIntegersUpToTheBoundAndRefusesTheRestNamingWhere) {
  const CheckedSpinCase& c = GetParam();
  if (c.multiplicity > 0) {
    EXPECT_EQ(checkedSpinMultiplicity(c.text, "particle \"x\" J"), c.multiplicity) << c.text;
    return;
  }
  try {
    checkedSpinMultiplicity(c.text, "particle \"x\" J");
    ADD_FAILURE() << c.text << " must be refused";
  } catch (const std::invalid_argument& e) {
    const std::string what = e.what();
    // The message has to start with the location passed in, so that the caller's description of
    // the entry comes first.
    EXPECT_EQ(what.rfind("particle \"x\" J: ", 0), 0u) << what;
    EXPECT_NE(what.find(c.reason), std::string::npos) << what;
  }
}

// The bound is on J itself: 100 passes with multiplicity 201, while 201/2, which is 100.5, is
// refused. Texts that the lenient reading turns into 0, such as "abc" and "1/0", are still
// accepted. Overflow arrives here as invalid_argument, whereas transJValue throws out_of_range for
// it. A plain "nan" and the fraction "nan/1" are both refused, but with different reasons.
INSTANTIATE_TEST_SUITE_P(
    Texts, CheckedSpinTest,
    ::testing::Values(CheckedSpinCase{"0", 1, ""}, CheckedSpinCase{"1/2", 2, ""}, CheckedSpinCase{" 3/2", 4, ""},
                      CheckedSpinCase{"1.5", 4, ""}, CheckedSpinCase{"199/2", 200, ""},
                      CheckedSpinCase{"100", 201, ""}, CheckedSpinCase{"-0", 1, ""},
                      CheckedSpinCase{"abc", 1, ""},  // not a number: spin 0, as the plain reading gives
                      CheckedSpinCase{"1/0", 1, ""}, CheckedSpinCase{"3e9", 0, "above 100"},
                      CheckedSpinCase{"536870911", 0, "above 100"}, CheckedSpinCase{"201/2", 0, "above 100"},
                      CheckedSpinCase{"-1/2", 0, "negative"}, CheckedSpinCase{"-3e9", 0, "negative"},
                      CheckedSpinCase{"1/3", 0, "multiple of 1/2"}, CheckedSpinCase{"0.7", 0, "multiple of 1/2"},
                      CheckedSpinCase{"1e40", 0, "out of range"}, CheckedSpinCase{"1e40/1", 0, "out of range"},
                      CheckedSpinCase{"1/1e-40", 0, "out of range"}, CheckedSpinCase{"nan", 0, "out of range"},
                      CheckedSpinCase{"nan/1", 0, "not finite"}, CheckedSpinCase{"inf/1", 0, "not finite"},
                      CheckedSpinCase{"a/2", 0, "not a number"}));

TEST(CheckedHelicity, AcceptsExactlyTheStatesOfTheSpin) {
  // The states of spin J are m = -J, -J+1, ..., J; in doubled units 2m runs from -2J to 2J in steps of 2.
  for (int twiceJ = 0; twiceJ <= 6; ++twiceJ) {
    // The range goes beyond the largest 2J of 6 on both sides, so each spin meets values that are
    // too large, too small and off by half a step.
    for (int twiceM = -9; twiceM <= 9; ++twiceM) {
      // Odd values of 2m are written as fractions and even ones as integers: -3 becomes "-3/2" and
      // -4 becomes "-2". Comparing the remainder with 0 also works for negative values, where an
      // odd number leaves -1.
      const std::string text = twiceM % 2 == 0 ? std::to_string(twiceM / 2) : std::to_string(twiceM) + "/2";
      // For 2J = 3 the states are -3, -1, 1 and 3. The value 2 is within the bounds but fails the
      // second condition, as 3 - 2 is odd.
      const bool isState = std::abs(twiceM) <= twiceJ && (twiceJ - twiceM) % 2 == 0;
      if (isState) {
        EXPECT_EQ(checkedDoubledHelicity(text, twiceJ + 1, "particle \"x\" polarization"), twiceM) << text;
      } else {
        EXPECT_THROW(checkedDoubledHelicity(text, twiceJ + 1, "particle \"x\" polarization"), std::invalid_argument)
            << text << " for 2J = " << twiceJ;
      }
    }
  }
  // None of these may be rounded or cut to a state of spin 1, whose multiplicity is 3. Doubling
  // 0.3 gives 0.6, which would become the allowed state 0 if it were simply truncated.
  for (const char* text : {"0.3", "3e9", "-3e9", "1e40", "nan/1", "1/1e-40"})
    EXPECT_THROW(checkedDoubledHelicity(text, 3, "where"), std::invalid_argument) << text;
}

TEST(CheckedParity, OnlyPlusAndMinusOne) {
  EXPECT_NO_THROW(checkParity(1, "p"));
  EXPECT_NO_THROW(checkParity(-1, "p"));
  // The smallest int is written as a difference because 2147483648 doesn't fit an int as a
  // literal. Both ends of the range are tried along with the near misses 0, 2 and -2.
  for (int parity : {0, 2, -2, -2147483647 - 1, 2147483647}) {
    try {
      checkParity(parity, "particle \"x\" P");
      ADD_FAILURE() << parity;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("particle \"x\" P: parity " + std::to_string(parity)), std::string::npos)
          << e.what();
    }
  }
}

/// The message of the std::invalid_argument that reading `text` throws, or "" when it reads.
std::string refusal(const std::string& text) {
  TempYaml yaml(text);
  ::testing::internal::CaptureStderr();
  // GoogleTest allows one stderr capture at a time, so both ways out of this function have to end
  // it before the next call starts another. Exceptions of other types are not handled here and
  // pass to the caller.
  try {
    ConfigParser parser(yaml.path());
  } catch (const std::invalid_argument& e) {
    ::testing::internal::GetCapturedStderr();
    return e.what();
  }
  ::testing::internal::GetCapturedStderr();
  // An empty result also covers a document that only set the parse error flag. The callers search
  // for non-empty fragments, so they fail in that case too.
  return "";
}

TEST(ConfigParser, RefusesValuesTheModelCannotHoldNamingTheEntry) {
  struct Case {
    std::string yaml;
    Strings needles;
  };
  // The chain leaves the placeholder R undefined, and each case that uses this text supplies R as
  // the next line, indented by four spaces.
  const std::string placeholder = std::string(kParticlesABCD) + "DecayChains:\n  c:\n    decay: [{K: [R, D]}]\n";
  // Each entry pairs a document with fragments that must all be in the message: where the value
  // stands and what is wrong with it. The polarization cases show two ways to miss a state: 2 is
  // too large for spin 1, and 0 is no state of spin 1/2. One placeholder case spreads J and P over
  // two maps, and the check still has to name P.
  const std::vector<Case> cases = {
      {"Particles:\n  A: {J: 1, P: 0, mass: 1, tex: A}\n", {"particle \"A\" P", "parity 0"}},
      {"Particles:\n  A: {J: 1, P: -1, mass: 1, tex: A, polarization: [1, 2]}\n",
       {"particle \"A\" polarization", "\"2\"", "spin 1"}},
      {"Particles:\n  A: {J: 1/2, P: 1, mass: 1, tex: A, polarization: [0]}\n", {"particle \"A\"", "spin 1/2"}},
      {std::string(kParticlesABCD) + "Resonances:\n  r: {J: 1/4, P: 1, model: BW, parameters: [1, 1], tex: r}\n",
       {"resonance \"r\" J", "1/4"}},
      {std::string(kParticlesABCD) + "Resonances:\n  r: {J: 1, P: 3, model: BW, parameters: [1, 1], tex: r}\n",
       {"resonance \"r\" P", "parity 3"}},
      {placeholder + "    R: [{[{J: 101, P: 1}]: [r]}]\n", {"decay chain \"c\": placeholder \"R\" J", "above 100"}},
      {placeholder + "    R: [{[{J: 1}, {P: -2147483648}]: [r]}]\n", {"placeholder \"R\" P", "-2147483648"}},
      {std::string(kParticlesABCD) + "DecayChains:\n  c:\n    K: [[R, D]]\n    intermediates: {R: [{[{J: 1e40/1, "
       "P: 1}]: [r]}]}\n", {"decay chain \"c\": placeholder \"R\" J", "out of range"}},
      {std::string(kParticlesABCD) + "  B: {J: 0, P: -1, mass: 0.2, tex: B}\n",
       {"particle \"B\" is listed twice"}},
  };
  for (const auto& c : cases) {
    const std::string what = refusal(c.yaml);
    // A document that is accepted yields an empty message, so the YAML text is printed to show
    // which case it was.
    for (const auto& needle : c.needles) EXPECT_NE(what.find(needle), std::string::npos) << what << "\n" << c.yaml;
  }
}

TEST(ConfigParser, TextThatIsNotUtf8IsRefusedShowingItsBytesAndPlace) {
  struct Case {
    std::string yaml;
    std::string needle;
  };
  // Only the bytes that break the encoding are escaped: \xc3 opens a two-byte sequence that "("
  // can't continue, so the message shows \xc3 followed by a plain "(". The bytes ed a0 80 would
  // encode a surrogate, which UTF-8 excludes. The place is a path of keys and list positions from
  // 0, with "(key)" where the text sits inside a mapping key, and line numbers start at 1. Text
  // under an unrelated top-level key is checked as well.
  const std::vector<Case> cases = {
      {"Particles:\n  p\xff: {J: 0, P: 1, mass: 1, tex: p}\n", "line 2: the key \"p\\xff\" under Particles"},
      {"Particles:\n  p: {J: 0, P: 1, mass: 1, tex: [a, \"b\xc3\x28\"]}\n",
       "the value \"b\\xc3(\" under Particles > p > tex > [1]"},
      {"Particles:\n  p: {J: 0, P: 1, mass: 1, tex: p}\nDecayChains:\n  c:\n    decay: [{p: [a, b]}]\n"
       "    X: [{[{J: \"1\xed\xa0\x80\", P: 1}]: [r]}]\n",
       "\"1\\xed\\xa0\\x80\" under DecayChains > c > X > [0] > (key) > [0] > J"},
      {"Particles:\n  p: {J: 0, P: 1, mass: 1, tex: \"\xc0\xaf\"}\n", "\"\\xc0\\xaf\""},  // overlong "/"
      {"Extra: \"\xf4\x90\x80\x80\"\n", "\"\\xf4\\x90\\x80\\x80\""},                      // past U+10FFFF
  };
  for (const auto& c : cases) {
    const std::string what = refusal(c.yaml);
    EXPECT_NE(what.find(c.needle), std::string::npos) << what;
    EXPECT_NE(what.find("is not valid UTF-8"), std::string::npos) << what;
  }
  // Valid sequences of every length pass: é, →, the 4-byte U+1F600, in names and labels.
  TempYaml yaml("Particles:\n  \xc3\xa9\xe2\x86\x92: {J: 0, P: 1, mass: 1, tex: \"\xf0\x9f\x98\x80\"}\n");
  ConfigParser parser(yaml.path());
  ASSERT_TRUE(parser.isValid());
  // The name has to come back byte for byte, with no normalising or escaping of valid text.
  EXPECT_EQ(parser.getParticles()[0].name, "\xc3\xa9\xe2\x86\x92");
}

TEST(ConfigParser, AnchorsSharedManyTimesAreCheckedOnce) {
  // Forty levels of aliases, each listing the one below twice: 2^40 leaves if walked as a tree.
  std::string text = "Particles:\n  p: {J: 0, P: 1, mass: 1, tex: p}\nExtra:\n  l0: &l0 [x, x]\n";
  // An alias can refer only to an anchor that stands earlier in the document, so the levels are
  // written from the bottom up.
  for (int k = 1; k < 40; ++k)
    text += "  l" + std::to_string(k) + ": &l" + std::to_string(k) + " [*l" + std::to_string(k - 1) + ", *l" +
            std::to_string(k - 1) + "]\n";
  TempYaml yaml(text);
  ConfigParser parser(yaml.path());
  // The test can end in reasonable time only if nodes already visited are remembered.
  EXPECT_TRUE(parser.isValid());
}

// The step of K and those of X1 to X16 add up to 1 + (1 + 2 + ... + 32768) = 65536, which must
// still be accepted. One more level doubles this to 131072, so the limit has to lie between the
// two.
TEST(DecayChainReader, CompactChainsPastTheStepLimitAreRefusedBeforeTheyAreMade) {
  // K -> X1 A, X(k) -> X(k+1) X(k+1): 2^levels steps.
  auto chain = [](int levels) {
    std::string text = std::string(kParticlesABCD) + "DecayChains:\n  c:\n    K: [[X1, A]]\n";
    for (int k = 1; k < levels; ++k)
      text += "    X" + std::to_string(k) + ": [[X" + std::to_string(k + 1) + ", X" + std::to_string(k + 1) + "]]\n";
    return text + "    X" + std::to_string(levels) + ": [[B, C]]\n";
  };
  TempYaml small(chain(16));
  ConfigParser parser(small.path());
  ASSERT_EQ(parser.getDecayChains().size(), 1u);
  EXPECT_EQ(parser.getDecayChains()[0].steps.size(), 65536u);

  TempYaml large(chain(17));
  try {
    ConfigParser refused(large.path());
    FAIL() << "2^17 steps must be refused";
  } catch (const std::runtime_error& e) {
    // The message names the expanded chain and the limit itself. The number comes from
    // kMaxDecaySteps, so this check follows a change of the constant, but the level counts 16 and
    // 17 would need adjusting by hand.
    EXPECT_NE(std::string(e.what()).find("decay chain \"c_X1\""), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(std::to_string(kMaxDecaySteps)), std::string::npos) << e.what();
  }
}

// The chain has a single step, so a limit on steps alone would let it through. Each use of R
// brings the placeholder and its 60,000 candidates, 60,001 entries, and R is used twice.
TEST(DecayChainReader, StepLimitCountsThePlaceholdersEachStepBrings) {
  // Two top daughters without decays, both the placeholder R of 60,000 candidates: 120,002 entries.
  std::string names;
  for (int k = 0; k < 60000; ++k) names += (k > 0 ? ", r" : "r") + std::to_string(k);
  TempYaml yaml(std::string(kParticlesABCD) + "DecayChains:\n  c:\n    K: [[R, R]]\n    intermediates: {R: [{[{J: 1, "
                "P: -1}]: [" + names + "]}]}\n");
  EXPECT_THROW(ConfigParser parser(yaml.path()), std::runtime_error);
}

// Each X decays to the next X and C, and the last one to B and C. A call per level would need
// 20,000 nested frames, which could exhaust the stack.
TEST(DecayChainReader, DeepChainsExpandInOrderWithoutRecursion) {
  std::string text = std::string(kParticlesABCD) + "DecayChains:\n  c:\n    K: [[A, X0]]\n";
  const int depth = 20000;
  for (int k = 0; k < depth; ++k)
    text += "    X" + std::to_string(k) + ": [[" + (k + 1 < depth ? "X" + std::to_string(k + 1) : "B") + ", C]]\n";
  TempYaml yaml(text);
  ConfigParser parser(yaml.path());
  ASSERT_EQ(parser.getDecayChains().size(), 1u);
  const auto& steps = parser.getDecayChains()[0].steps;
  // The top decay adds one step to those of the X particles, so steps[0] belongs to K and the step
  // of X(k) is at index k + 1. The total of 20,001 stays below the step limit.
  ASSERT_EQ(steps.size(), static_cast<std::size_t>(depth + 1));
  for (int k = 0; k < depth; ++k) EXPECT_EQ(steps[k + 1].mother, "X" + std::to_string(k));
}

}  // namespace
}  // namespace ornex
