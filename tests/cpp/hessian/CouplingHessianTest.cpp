// The coupling-only Hessian: against central differences of the likelihood's coupling gradient, on one and two
// emulated devices, with weighted background, in small batches, and its refusals.

#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <torch/torch.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/Analysis.h"
#include "hessian/CouplingHessianKernels.h"
#include "support/AnalysisFixtures.h"

namespace ornex {
namespace {

using testing::Devices;
using testing::TempDir;
using testing::bundledModel;
using testing::replaceAll;
using testing::writeEvents;
using testing::writeModel;

/// The bundled model with the line shape held (no free resonance parameter).
std::string heldModel() {
  std::string text = bundledModel();
  replaceAll(text, ", free: [0, 1],\n          free_range: [[1.48, 1.58], [0.08, 0.25]]}", "}");
  return text;
}

/// A model with phase space, data and a background with one weight per event, written to `dir`.
std::string weightedModel(const TempDir& dir, std::string text = heldModel()) {
  const int nBkg = 17;
  const std::string bkg = writeEvents(dir, "bkg.dat", nBkg, 3);
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> weight(0.1, 0.9);
  {
    std::ofstream out(dir.file("w.dat"));
    out.precision(17);
    for (int e = 0; e < nBkg; ++e) out << weight(rng) << "\n";
  }
  return writeModel(dir, writeEvents(dir, "phsp.dat", 60, 1), writeEvents(dir, "data.dat", 41, 2),
                    "  bkg: [dat, " + bkg + "]\n  bkg_weights: [dat, " + dir.file("w.dat") + "]\n", text);
}

std::vector<std::complex<float>> randomCouplings(int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<std::complex<float>> v(n);
  for (auto& x : v) x = {normal(rng), normal(rng)};
  return v;
}

at::Tensor couplingTensor(const std::vector<std::complex<float>>& v) {
  at::Tensor t = at::empty({static_cast<long>(v.size())}, at::kComplexFloat);
  std::copy(v.begin(), v.end(), t.data_ptr<c10::complex<float>>());
  return t;
}

/// Gradient of getNLL in [Re v | Im v] at the given real parameters.
std::vector<double> nllGradient(analysis& a, const std::vector<double>& params) {
  at::Tensor p = at::tensor(params, at::kDouble).requires_grad_(true);
  a.getNLL(p).backward();
  const at::Tensor g = p.grad().contiguous();
  return std::vector<double>(g.data_ptr<double>(), g.data_ptr<double>() + g.numel());
}

/// Central differences of the coupling gradient: column i is (g(x + h e_i) - g(x - h e_i)) / 2h, row-major.
std::vector<double> differenceHessian(analysis& a, const std::vector<std::complex<float>>& v, double h) {
  const int n = static_cast<int>(v.size());
  std::vector<double> x(2 * n);
  for (int k = 0; k < n; ++k) x[k] = v[k].real(), x[n + k] = v[k].imag();
  std::vector<double> H(4 * n * n);
  for (int i = 0; i < 2 * n; ++i) {
    std::vector<double> up = x, down = x;
    up[i] += h;
    down[i] -= h;
    const std::vector<double> gUp = nllGradient(a, up), gDown = nllGradient(a, down);
    for (int r = 0; r < 2 * n; ++r) H[r * 2 * n + i] = (gUp[r] - gDown[r]) / (2 * h);
  }
  return H;
}

std::vector<double> toVector(const at::Tensor& t) {
  const at::Tensor c = t.contiguous();
  return std::vector<double>(c.data_ptr<double>(), c.data_ptr<double>() + c.numel());
}

double maxAbs(const std::vector<double>& x) {
  double m = 0;
  for (double v : x) m = std::max(m, std::abs(v));
  return m;
}

class CouplingHessianOnDevices : public ::testing::TestWithParam<int> {};

TEST_P(CouplingHessianOnDevices, MatchesDifferencesOfTheGradientAndIsSymmetric) {
  TempDir dir;
  const std::string config = weightedModel(dir);
  std::vector<double> single;
  {
    analysis a(config);
    single = toVector(a.computeCouplingHessian(couplingTensor(randomCouplings(a.getNVector(), 7))));
  }
  Devices devices(GetParam());
  analysis a(config);
  ASSERT_EQ(a.getNFreeTheta(), 0);
  ASSERT_GT(a.bkgWeightSum(), 0.0);
  const int n = a.getNVector();
  const auto v = randomCouplings(n, 7);
  cudaSetDevice(GetParam() - 1);
  const at::Tensor H = a.computeCouplingHessian(couplingTensor(v));
  int current = -1;
  cudaGetDevice(&current);
  EXPECT_EQ(current, GetParam() - 1);
  ASSERT_EQ(H.sizes(), (at::IntArrayRef{2 * n, 2 * n}));
  EXPECT_EQ(H.scalar_type(), at::kDouble);
  const std::vector<double> exact = toVector(H);
  const double scale = maxAbs(exact);
  ASSERT_GT(scale, 0.0);

  const std::vector<double> diff = differenceHessian(a, v, 1e-3);
  for (int r = 0; r < 2 * n; ++r)
    for (int s = 0; s < 2 * n; ++s) {
      EXPECT_NEAR(exact[r * 2 * n + s], diff[r * 2 * n + s], 2e-3 * scale) << "entry " << r << ", " << s;
      EXPECT_NEAR(exact[r * 2 * n + s], exact[s * 2 * n + r], 1e-10 * scale) << "asymmetry at " << r << ", " << s;
      // The Gram matrix is complex64 and adds its per-device partials in another order.
      EXPECT_NEAR(exact[r * 2 * n + s], single[r * 2 * n + s], 1e-6 * scale) << "one device differs at " << r << ", "
                                                                               << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, CouplingHessianOnDevices, ::testing::Values(1, 2));

TEST(CouplingHessian, SmallBatchesGiveTheSameBlockAndAllocationFailuresRaise) {
  TempDir dir;
  Devices devices(1);
  analysis a(weightedModel(dir));
  const at::Tensor v = couplingTensor(randomCouplings(a.getNVector(), 9));
  const std::vector<double> whole = toVector(a.computeCouplingHessian(v));
  const std::size_t before = host::allocatedBytes(0);

  // A budget that leaves room for a few events per batch: the data and background samples take several batches.
  const int K = a.nAmplitudes();
  const std::size_t perEvent = 8 * K * K + 8 * (2 * K + 2);
  host::setDeviceMemoryBudget(before + 16 * (3 * perEvent) + 4 * 4 * K * K * sizeof(double));
  ASSERT_LT(hessianBatchSize(K, 41, 16 * (3 * perEvent)), 41);
  const std::vector<double> batched = toVector(a.computeCouplingHessian(v));
  const double scale = maxAbs(whole);
  for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(batched[i], whole[i], 1e-11 * scale) << i;
  EXPECT_EQ(host::allocatedBytes(0), before);

  host::setDeviceMemoryBudget(before + 64);
  EXPECT_THROW(a.computeCouplingHessian(v), std::runtime_error);
  EXPECT_EQ(host::allocatedBytes(0), before);
  host::resetDeviceMemoryBudget();
}

TEST(CouplingHessian, FewerCouplingsGiveTheBlockOfTheLeadingOnes) {
  TempDir dir;
  analysis a(weightedModel(dir));
  const int K = a.getNVector();
  ASSERT_GE(K, 3);
  auto v = randomCouplings(K, 4);
  const int n = K - 2;
  for (int k = n; k < K; ++k) v[k] = 0;
  const std::vector<double> full = toVector(a.computeCouplingHessian(couplingTensor(v)));
  const std::vector<double> part =
      toVector(a.computeCouplingHessian(couplingTensor(std::vector<std::complex<float>>(v.begin(), v.begin() + n))));
  ASSERT_EQ(part.size(), static_cast<std::size_t>(4 * n * n));
  const auto fullIndex = [&](int i) { return i < n ? i : K + (i - n); };
  for (int i = 0; i < 2 * n; ++i)
    for (int j = 0; j < 2 * n; ++j)
      EXPECT_NEAR(part[i * 2 * n + j], full[fullIndex(i) * 2 * K + fullIndex(j)], 1e-12 * maxAbs(full)) << i << ", " << j;
}

TEST(CouplingHessian, RefusesBadVectorsInOrder) {
  TempDir dir;
  analysis a(weightedModel(dir));
  const int n = a.getNVector();
  const struct {
    at::Tensor vector;
    const char* message;
  } cases[] = {
      {at::zeros({n}, at::kComplexDouble), "vector must be ComplexFloat"},
      {at::zeros({n}, at::kFloat), "vector must be ComplexFloat"},
      {at::zeros({1, n}, at::kComplexFloat), "vector must be 1-dimensional"},
      {at::zeros({n + 1}, at::kComplexFloat), "amplitudes"},
  };
  for (const auto& c : cases) {
    try {
      a.computeCouplingHessian(c.vector);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const c10::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(CouplingHessian, RefusesMoreThan64Amplitudes) {
  std::string text = heldModel();
  std::string names = "N1535, N1650", lines;
  for (int k = 0; k < 40; ++k) {
    const std::string name = "X" + std::to_string(k);
    names += ", " + name;
    lines += "  " + name + ": {J: 1/2, P: -1, model: BWR, parameters: [" + std::to_string(1.5 + 0.01 * k) +
             ", 0.1], tex: \"" + name + "\"}\n";
  }
  replaceAll(text, "[N1535, N1650]", "[" + names + "]");
  replaceAll(text, "\nDecayChains:", lines + "\nDecayChains:");
  TempDir dir;
  analysis a(writeModel(dir, writeEvents(dir, "phsp.dat", 10, 1), writeEvents(dir, "data.dat", 5, 2), "", text));
  ASSERT_GT(a.nAmplitudes(), kMaxHessianAmplitudes);
  try {
    a.computeCouplingHessian(at::zeros({a.getNVector()}, at::kComplexFloat));
    FAIL() << "accepted " << a.nAmplitudes() << " amplitudes";
  } catch (const c10::Error& e) {
    EXPECT_NE(std::string(e.what()).find("at most 64 amplitudes"), std::string::npos) << e.what();
  }
  EXPECT_THROW(computeDataHessianContrib(nullptr, nullptr, nullptr, 1.0, nullptr, 1, 1, 65), std::invalid_argument);
  EXPECT_THROW(computePhspHessian(nullptr, nullptr, 1.0, 1.0, nullptr, 65), std::invalid_argument);
}

}  // namespace
}  // namespace ornex
