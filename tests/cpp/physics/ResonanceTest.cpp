/*
 * Pins how a Resonance turns a model name and a flat list of numbers into a model type with named,
 * ordered parameters, and which inputs its constructor refuses. Accepted lists run through the
 * CanonicalOrder table, one generated test per ParamCase. Refused ones go through
 * constructionError, which turns the exception into text for comparison. The remaining tests cover
 * the enum's numeric values, copying and replacing parameters.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "physics/Resonance.h"

using ornex::ResModelType;
using ornex::Resonance;

namespace {

using Names = std::vector<std::string>;
using Channels = std::vector<std::pair<double, double>>;

// Returns the exception's message, or an empty string when construction succeeds. Only
// std::runtime_error is caught, so another exception type escapes and fails the calling test. The
// fixed name f0_980 is what callers search for in messages.
std::string constructionError(const std::string& model, const std::vector<double>& values,
                              const Channels& channels = {}) {
  try {
    Resonance r("f0_980", "R", 1, 1, model, values, channels);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

struct ParamCase {
  // Becomes part of the generated test's name, so it must be unique in the table and use only
  // letters, digits and underscores.
  const char* label;
  const char* model;
  std::vector<double> values;
  ResModelType type;
  Names names;
  // Runs parallel to names, and is shorter than values when the model drops surplus entries.
  std::vector<double> ordered;
};

class CanonicalOrder : public ::testing::TestWithParam<ParamCase> {};

TEST_P(CanonicalOrder, NamesAndValues) {
  const ParamCase& c = GetParam();
  Resonance r("X", "R", 3, -1, c.model, c.values, {});
  EXPECT_EQ(r.getModelType(), c.type);
  EXPECT_EQ(r.getOrderedParamNames(), c.names);
  EXPECT_EQ(r.getOrderedParams(), c.ordered);
}

// The two-digit case guards against ordering names as text, which would put g10 before g2; its
// distinct values 1 to 11 reveal any such swap. Its ten couplings are accepted because no channels
// are passed, and the limit of four applies to channels.
INSTANTIATE_TEST_SUITE_P(
    Models, CanonicalOrder,
    ::testing::Values(
        ParamCase{"bwr", "BWR", {1.5, 0.1}, ResModelType::BWR, {"mass", "width"}, {1.5, 0.1}},
        ParamCase{"bwr_with_radius", "BWR", {1.5, 0.1, 3.0}, ResModelType::BWR, {"mass", "width", "r"},
                  {1.5, 0.1, 3.0}},
        ParamCase{"bwr_extra_dropped", "BWR", {1.5, 0.1, 3.0, 7.0}, ResModelType::BWR, {"mass", "width", "r"},
                  {1.5, 0.1, 3.0}},
        ParamCase{"bw_extra_dropped", "BW", {1.2, 0.3, 9.0}, ResModelType::BW, {"mass", "width"}, {1.2, 0.3}},
        ParamCase{"one_extra_dropped", "ONE", {0.5, 9.0}, ResModelType::ONE, {"mass"}, {0.5}},
        ParamCase{"flatte", "Flatte", {0.98, 0.2, 0.5, 0.1}, ResModelType::Flatte, {"mass", "g1", "g2", "g3"},
                  {0.98, 0.2, 0.5, 0.1}},
        ParamCase{"flatte_two_digit_index", "Flatte", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, ResModelType::Flatte,
                  {"mass", "g1", "g2", "g3", "g4", "g5", "g6", "g7", "g8", "g9", "g10"},
                  {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}),
    [](const ::testing::TestParamInfo<ParamCase>& info) { return std::string(info.param.label); });

TEST(Resonance, ModelValuesMatchDeviceRecordEncoding) {
  // The casts fix the numbers themselves, so reordering the enumerators fails here even though
  // name lookup would still work.
  EXPECT_EQ(static_cast<int>(Resonance::modelTypeFromString("BWR")), 0);
  EXPECT_EQ(static_cast<int>(Resonance::modelTypeFromString("BW")), 1);
  EXPECT_EQ(static_cast<int>(Resonance::modelTypeFromString("ONE")), 2);
  EXPECT_EQ(static_cast<int>(Resonance::modelTypeFromString("Flatte")), 3);
}

TEST(Resonance, ConstructionErrors) {
  // Model names are case-sensitive: lower-case bwr is unknown.
  EXPECT_EQ(constructionError("bwr", {1.5, 0.1}), "Unknown model type: bwr");
  EXPECT_EQ(constructionError("", {1.5, 0.1}), "Unknown model type: ");
  // The model name is checked before the parameter count.
  EXPECT_EQ(constructionError("Gauss", {}), "Unknown model type: Gauss");
  EXPECT_EQ(constructionError("BWR", {1.5}), "BWR model requires at least mass and width parameters");
  EXPECT_EQ(constructionError("BW", {1.5}), "BW model requires at least mass and width parameters");
  EXPECT_EQ(constructionError("ONE", {}), "One parameter model requires mass parameter");
  EXPECT_EQ(constructionError("Flatte", {0.98}), "Flatte model requires at least mass and one coupling parameter");
}

// The Flatte line shape reads the coupling of channel c at parameter 1 + c, from an array of four: a channel
// without its coupling, or a fifth channel, must be refused when the record is made.
TEST(Resonance, FlatteChannelsNeedTheirCouplings) {
  const Channels two = {{0.139, 0.139}, {0.494, 0.494}};
  // Two channels need three values: channel 1 reads its coupling at index 1 + 1 = 2, the last one
  // here.
  EXPECT_EQ(constructionError("Flatte", {0.98, 0.2, 0.5}, two), "");
  // Two values satisfy the general minimum of mass plus one coupling, so this error can only come
  // from comparing couplings with channels.
  const std::string tooFew = constructionError("Flatte", {0.98, 0.2}, two);
  EXPECT_NE(tooFew.find("f0_980"), std::string::npos) << tooFew;
  EXPECT_NE(tooFew.find("2 coupled channels"), std::string::npos) << tooFew;

  // Parentheses make five copies of the pair. Five couplings accompany them, so nothing is missing
  // and only the channel limit can cause the refusal.
  const Channels five(5, {0.139, 0.139});
  const std::string tooMany = constructionError("Flatte", {0.98, 1, 2, 3, 4, 5}, five);
  EXPECT_NE(tooMany.find("f0_980"), std::string::npos) << tooMany;
  EXPECT_NE(tooMany.find("at most 4"), std::string::npos) << tooMany;

  // More couplings than channels is harmless: the extra couplings are never read.
  EXPECT_EQ(constructionError("Flatte", {0.98, 0.2, 0.5}, {{0.139, 0.139}}), "");
}

TEST(Resonance, KeepsIdentityAndChannels) {
  const Channels ch = {{0.139, 0.139}, {0.494, 0.497}};
  Resonance r("f0_980", "R12", 1, 1, "Flatte", {0.98, 0.2, 0.5}, ch);
  // The getters are read from the copy, so the test also shows that copying keeps the identity and
  // the channels.
  Resonance copy = r;
  EXPECT_EQ(copy.getName(), "f0_980");
  EXPECT_EQ(copy.getTag(), "R12");
  EXPECT_EQ(copy.getJ(), 1);
  EXPECT_EQ(copy.getP(), 1);
  EXPECT_EQ(copy.getChannels(), ch);
}

TEST(Resonance, SetParamsReplacesThePreviousSet) {
  Resonance r("X", "R", 3, -1, "BWR", {1.5, 0.1, 3.0}, {});
  // The shorter list must also remove the old radius: a leftover r = 3.0 would show up as a third
  // name and value.
  r.setParamsByModelType({1.6, 0.2});
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
  // separate macro arguments.
  EXPECT_EQ(r.getOrderedParamNames(), (Names{"mass", "width"}));
  EXPECT_EQ(r.getOrderedParams(), (std::vector<double>{1.6, 0.2}));
}

}  // namespace
