// The likelihood over several emulated devices: the same value and gradient as on one device, and no device
// allocation after the first evaluation.

#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <torch/torch.h>

#include <random>
#include <vector>

#include "analysis/Analysis.h"
#include "likelihood/ColumnLikelihood.h"
#include "support/AnalysisFixtures.h"

namespace ornex {
namespace {

using testing::Devices;
using testing::TempDir;
using testing::writeEvents;
using testing::writeModel;

struct Evaluation {
  double value;
  std::vector<double> gradient;
};

/// NLL and gradient at fixed random couplings and the model's line-shape values times `shift`.
Evaluation evaluate(analysis& a, double shift = 1.01) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal;
  const int A = a.getNVector(), T = a.getNFreeTheta();
  at::Tensor params = at::empty({2 * A + T}, at::kDouble);
  for (int i = 0; i < 2 * A; ++i) params[i] = normal(rng);
  const at::Tensor start = a.getFreeResParams();
  for (int t = 0; t < T; ++t) params[2 * A + t] = start[0][t].item<double>() * shift;
  params.requires_grad_(true);
  at::Tensor nll = a.getNLL(params);
  nll.backward();
  const at::Tensor g = params.grad().contiguous();
  return {nll.item<double>(), std::vector<double>(g.data_ptr<double>(), g.data_ptr<double>() + g.numel())};
}

class NLLOnDevices : public ::testing::TestWithParam<int> {};

TEST_P(NLLOnDevices, AgreesWithOneDeviceAndAllocatesOnlyOnce) {
  TempDir dir;
  const std::string bkg = writeEvents(dir, "bkg.dat", 11, 3);
  const std::string config = writeModel(dir, writeEvents(dir, "phsp.dat", 40, 1), writeEvents(dir, "data.dat", 13, 2),
                                        "  bkg: [dat, " + bkg + "]\n  bkg_weights: [\"0.3\"]\n");
  Evaluation one;
  {
    analysis a(config);
    one = evaluate(a);
  }
  const int G = GetParam();
  Devices devices(G);
  analysis a(config);
  const Evaluation first = evaluate(a);
  std::vector<std::size_t> bytes;
  for (int g = 0; g < G; ++g) bytes.push_back(host::allocatedBytes(g));
  const Evaluation second = evaluate(a);
  for (int g = 0; g < G; ++g) EXPECT_EQ(host::allocatedBytes(g), bytes[g]) << "device " << g;

  // The Gram matrix is complex64: its per-device partial sums add in another order.
  EXPECT_NEAR(first.value, one.value, 1e-6 * std::abs(one.value));
  EXPECT_NEAR(second.value, one.value, 1e-6 * std::abs(one.value));
  ASSERT_EQ(first.gradient.size(), one.gradient.size());
  double scale = 0;
  for (double x : one.gradient) scale = std::max(scale, std::abs(x));
  for (std::size_t i = 0; i < one.gradient.size(); ++i)
    EXPECT_NEAR(first.gradient[i], one.gradient[i], 1e-5 * scale) << i;
}

// With free line shapes the host build takes the one-pass likelihood; the separate passes (the CUDA build's) give the
// same value, gradient and columns, along a walk of the line-shape parameters and back.
TEST_P(NLLOnDevices, OnePassAgreesWithTheSeparatePasses) {
  TempDir dir;
  const std::string bkg = writeEvents(dir, "bkg.dat", 17, 3);
  const std::string config = writeModel(dir, writeEvents(dir, "phsp.dat", 70, 1), writeEvents(dir, "data.dat", 23, 2),
                                        "  bkg: [dat, " + bkg + "]\n  bkg_weights: [\"0.3\"]\n");
  Devices devices(GetParam());
  analysis onePass(config), separate(config);
  ASSERT_GT(onePass.getNFreeTheta(), 0);
  for (double shift : {1.02, 1.02, 0.97, 1.0}) {
    SCOPED_TRACE(shift);
    const Evaluation got = evaluate(onePass, shift);
    setColumnLikelihoodEnabled(false);
    const Evaluation want = evaluate(separate, shift);
    setColumnLikelihoodEnabled(true);
    EXPECT_NEAR(got.value, want.value, 1e-9 * std::abs(want.value));
    double scale = 0;
    for (double x : want.gradient) scale = std::max(scale, std::abs(x));
    ASSERT_EQ(got.gradient.size(), want.gradient.size());
    for (std::size_t i = 0; i < want.gradient.size(); ++i)
      EXPECT_NEAR(got.gradient[i], want.gradient[i], 1e-5 * scale) << i;
    EXPECT_TRUE(at::equal(onePass.getPhspTensor(), separate.getPhspTensor()));
    EXPECT_TRUE(at::equal(onePass.getDataTensor(), separate.getDataTensor()));
  }
}

INSTANTIATE_TEST_SUITE_P(Devices, NLLOnDevices, ::testing::Values(1, 2, 3));

}  // namespace
}  // namespace ornex
