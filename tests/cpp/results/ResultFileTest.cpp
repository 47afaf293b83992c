// The result file on one and on three emulated devices (every number of the file agrees), and the small rules of
// the writer: signal count and weight-branch names.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <TKey.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analysis/Analysis.h"
#include "analysis/RootHeaders.h"
#include "results/ResultFile.h"
#include "support/AnalysisFixtures.h"

namespace ornex {
namespace {

using testing::Devices;
using testing::TempDir;
using testing::writeEvents;
using testing::writeModel;

/// The bundled model on 61 phase-space, 41 data and 17 weighted background events: three devices get uneven shares.
std::string modelWithBackground(const TempDir& dir) {
  const std::string bkg = writeEvents(dir, "bkg.dat", 17, 3);
  {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> weight(0.2, 0.8);
    std::ofstream out(dir.file("w.dat"));
    out.precision(17);
    for (int e = 0; e < 17; ++e) out << weight(rng) << "\n";
  }
  return writeModel(dir, writeEvents(dir, "phsp.dat", 61, 1), writeEvents(dir, "data.dat", 41, 2),
                    "  bkg: [dat, " + bkg + "]\n  bkg_weights: [dat, " + dir.file("w.dat") + "]\n");
}

/// Every number of a result file by name: "interference" (elements), "saved_weight/<branch>" (entries in order)
/// and "<directory>/<key>" (every bin of a histogram, under- and overflow included).
std::map<std::string, std::vector<double>> readNumbers(const std::string& path) {
  std::map<std::string, std::vector<double>> numbers;
  TFile file(path.c_str(), "READ");
  EXPECT_FALSE(file.IsZombie()) << path;
  // Objects read from a file are the reader's, unless ROOT registers them in a directory (trees, directories);
  // a histogram leaves its directory when deleted.
  std::unique_ptr<TMatrixT<double>> matrix(file.Get<TMatrixT<double>>("interference"));
  numbers["interference"].assign(matrix->GetMatrixArray(), matrix->GetMatrixArray() + matrix->GetNoElements());
  auto* tree = file.Get<TTree>("saved_weight");
  const int nBranches = tree->GetListOfBranches()->GetEntries();
  std::vector<double> values(nBranches);
  for (int b = 0; b < nBranches; ++b) tree->SetBranchAddress(tree->GetListOfBranches()->At(b)->GetName(), &values[b]);
  for (Long64_t i = 0; i < tree->GetEntries(); ++i) {
    tree->GetEntry(i);
    for (int b = 0; b < nBranches; ++b)
      numbers[std::string("saved_weight/") + tree->GetListOfBranches()->At(b)->GetName()].push_back(values[b]);
  }
  for (TObject* key : *file.GetListOfKeys()) {
    TDirectory* dir = std::string(static_cast<TKey*>(key)->GetClassName()) == "TDirectoryFile"
                          ? file.GetDirectory(key->GetName())
                          : nullptr;
    if (dir == nullptr) continue;
    for (TObject* inner : *dir->GetListOfKeys()) {
      if (std::string(static_cast<TKey*>(inner)->GetClassName()).rfind("TH", 0) != 0) continue;
      std::unique_ptr<TH1> hist(dir->Get<TH1>(inner->GetName()));
      std::vector<double>& bins = numbers[std::string(dir->GetName()) + "/" + inner->GetName()];
      for (int c = 0; c < hist->GetNcells(); ++c) bins.push_back(hist->GetBinContent(c));
    }
  }
  return numbers;
}

std::map<std::string, std::vector<double>> writeOn(int nDevices, const TempDir& dir, const std::string& config) {
  Devices devices(nDevices);
  analysis a(config);
  EXPECT_EQ(a.nGpus(), nDevices);
  const int n = a.getNVector();
  std::mt19937_64 rng(19);
  std::normal_distribution<double> normal;
  std::vector<double> params(2 * n);
  for (double& x : params) x = normal(rng);
  const at::Tensor theta = a.getFreeResParams()[0];
  for (int t = 0; t < theta.numel(); ++t) params.push_back(theta[t].item<double>());
  const std::string path = dir.file("result" + std::to_string(nDevices) + ".root");
  a.writeResult(at::tensor(params, at::kDouble), path, 1);
  int current = -1;
  cudaGetDevice(&current);
  EXPECT_EQ(current, 0);
  return readNumbers(path);
}

TEST(ResultFile, ThreeDevicesWriteTheNumbersOfOne) {
  TempDir dir;
  const std::string config = modelWithBackground(dir);
  const auto one = writeOn(1, dir, config);
  const auto three = writeOn(3, dir, config);
  ASSERT_EQ(one.size(), three.size());
  EXPECT_EQ(one.at("saved_weight/totalweight").size(), 61u);
  // The matrix, 5 weight branches, 3 + 4 histograms in each mass and angle directory, 3 in the Dalitz one.
  EXPECT_EQ(one.size(), 1u + 5u + 4u * 7u + 3u);
  for (const auto& [name, values] : one) {
    ASSERT_EQ(three.count(name), 1u) << name;
    const std::vector<double>& other = three.at(name);
    ASSERT_EQ(values.size(), other.size()) << name;
    double sum = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_NEAR(other[i], values[i], 1e-5 * std::abs(values[i]) + 1e-9) << name << " [" << i << "]";
      sum += std::abs(values[i]);
    }
    EXPECT_GT(sum, 0.0) << name;
  }
}

TEST(ResultFile, DirectoriesAreNumberedPerKindAndNeverNested) {
  PlotConfig mass{{{"K/S", "pi+"}}, {10}, {{0.5, 1.5}}, {"x", "y"}, "mass", ""};
  PlotConfig angle{{{"a:1"}, {"b;2", "c"}, {"d.e f"}}, {10}, {{-1.0, 1.0}}, {"x", "y"}, "cosbeta", ""};
  const PlotRequests requests = buildPlotRequests({mass, mass, angle});
  ASSERT_EQ(requests.labels.size(), 3u);
  EXPECT_EQ(requests.labels[0].first, "mass0_K_S_pi+");
  EXPECT_EQ(requests.labels[1].first, "mass1_K_S_pi+");
  EXPECT_EQ(requests.labels[2].first, "cosbeta0_a_1_b_2c_d.e f");
}

// The cell bound counts the bins a request asks for (x times y for a Dalitz plot), not under- and overflow; the
// reader's problem with an entry comes before every other reason.
TEST(ResultFile, PlotRequestsBeyondTheCellBoundAreRefused) {
  struct Case {
    const char* type;
    std::vector<int> bins;
    const char* refusal;  // "" when drawn
  };
  const std::vector<Case> cases = {
      {"mass", {10000000}, ""},
      {"mass", {10000001}, "10000001 bins exceed the 10000000 cells a histogram may have"},
      {"cosbeta", {2147483647}, "2147483647 bins exceed the 10000000 cells"},
      {"dalitz", {3162, 3162}, ""},
      {"dalitz", {3163, 3162}, "3163 x 3162 = 10001406 bins exceed the 10000000 cells"},
      {"dalitz", {2147483647, 2147483647}, "2147483647 x 2147483647 = 4611686014132420609 bins exceed"},
  };
  for (const Case& c : cases) {
    const bool dalitz = std::string(c.type) == "dalitz";
    PlotConfig plot;
    plot.type = c.type;
    plot.inputs = dalitz ? std::vector<std::vector<std::string>>{{"a", "b"}, {"b", "c"}}
                         : std::vector<std::vector<std::string>>{{"a"}, {"b"}, {"c"}};
    plot.bins = c.bins;
    plot.ranges = dalitz ? std::vector<std::vector<double>>{{0.0, 1.0}, {0.0, 1.0}}
                         : std::vector<std::vector<double>>{{0.0, 1.0}};
    plot.display = {"x", "y"};
    const std::string refusal = plotRefusal(plot);
    if (std::string(c.refusal).empty())
      EXPECT_EQ(refusal, "") << c.type << " " << c.bins[0];
    else
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    plot.problem = "no \"range\"";
    EXPECT_EQ(plotRefusal(plot), "no \"range\"");
  }
}

TEST(ResultFile, SignalCountIsTheIntegerPartOfDataLessBackground) {
  EXPECT_EQ(signalCount(100, 12.7), 87);
  EXPECT_EQ(signalCount(100, 0.0), 100);
  EXPECT_EQ(signalCount(100, 7.0), 93);
}

TEST(ResultFile, WeightBranchesKeepRawNamesAndSeparateEqualOnes) {
  EXPECT_EQ(weightBranchNames({"a→b", "K*(892)", "a→b", "a→b_1"}),
            (std::vector<std::string>{"totalweight", "weight_a→b", "weight_K*(892)", "weight_a→b_1",
                                      "weight_a→b_1_1"}));
  EXPECT_EQ(weightBranchNames({}), (std::vector<std::string>{"totalweight"}));
}

}  // namespace
}  // namespace ornex
