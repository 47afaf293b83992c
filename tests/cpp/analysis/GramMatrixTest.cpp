// The Gram matrix of a long sample against a double-precision sum, on one and two emulated devices, and over more
// chunk products than one batch holds; its exact Hermitian symmetry.

#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <vector>

#include "Backend.h"
#include "DeviceBuffer.h"
#include "analysis/GramMatrix.h"

namespace ornex {
namespace {

struct GramCase {
  int devices;
  int eventsPerDevice;
};

class GramOnDevices : public ::testing::TestWithParam<GramCase> {};

// Unit-modulus amplitudes with random phases: a single-precision sum over all columns drifts by ~1e-4 relative on
// the diagonal; the chunked sum keeps the complex64 rounding of the result. A workspace kept for a second call
// gives the same matrix.
TEST_P(GramOnDevices, LongSamplesKeepSinglePrecisionEntries) {
  const int G = GetParam().devices, A = 3, P = 2;
  const int perDevice = GetParam().eventsPerDevice;
  host::setDeviceCount(G);
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> phase(0.0, 6.283185307179586);
  std::vector<std::complex<double>> reference(A * A);
  std::vector<DeviceBuffer<float2>> buffers;
  std::vector<float2*> amps;
  for (int g = 0; g < G; ++g) {
    std::vector<float2> host(static_cast<std::size_t>(perDevice) * P * A);
    for (auto& x : host) {
      const double f = phase(rng);
      x = float2{static_cast<float>(std::cos(f)), static_cast<float>(std::sin(f))};
    }
    for (std::size_t col = 0; col < host.size() / A; ++col)
      for (int a = 0; a < A; ++a)
        for (int b = 0; b < A; ++b)
          reference[a + b * A] += std::complex<double>(host[col * A + a].x, host[col * A + a].y) *
                                  std::conj(std::complex<double>(host[col * A + b].x, host[col * A + b].y));
    buffers.emplace_back(g, host.size(), "test amplitudes");
    cudaSetDevice(g);
    cudaMemcpy(buffers.back().get(), host.data(), host.size() * sizeof(float2), cudaMemcpyHostToDevice);
    amps.push_back(buffers.back().get());
  }
  cudaSetDevice(0);
  DeviceBuffer<float2> gram(0, A * A, "test Gram matrix");
  const double scale = 1.0 / (G * perDevice);
  GramWorkspace workspace;
  std::vector<std::complex<float>> first;
  for (GramWorkspace* ws : {static_cast<GramWorkspace*>(nullptr), &workspace, &workspace}) {
    buildGramMatrix(gram.get(), amps, std::vector<int>(G, perDevice), P, A, scale, ws);
    std::vector<std::complex<float>> out(A * A);
    cudaMemcpy(out.data(), gram.get(), out.size() * sizeof(float2), cudaMemcpyDeviceToHost);
    for (int i = 0; i < A * A; ++i) {
      const std::complex<double> expected = reference[i] * scale;
      EXPECT_NEAR(std::abs(std::complex<double>(out[i]) - expected), 0.0, 2e-7 * (1.0 + std::abs(expected))) << i;
    }
    if (first.empty()) first = out;
    EXPECT_EQ(out, first);
  }
  workspace = GramWorkspace();
  buffers.clear();
  gram.reset();
  host::setDeviceCount(1);
}

// The matrix is exactly Hermitian, whatever order the products summed (a, b) and (b, a) in: a Hessian formed from
// it is then symmetric. Sample sizes for one product, a product with its columns split over the threads, and
// more than one chunk.
TEST(Gram, IsExactlyHermitian) {
  const int A = 16, P = 2;
  for (const int E : {1000, 5000, 16384, 40000}) {
    std::mt19937_64 rng(3);
    std::normal_distribution<float> normal;
    std::vector<float2> host(static_cast<std::size_t>(E) * P * A);
    for (auto& x : host) x = float2{normal(rng), normal(rng)};
    DeviceBuffer<float2> amps(0, host.size(), "test amplitudes"), gram(0, A * A, "test Gram matrix");
    cudaMemcpy(amps.get(), host.data(), host.size() * sizeof(float2), cudaMemcpyHostToDevice);
    buildGramMatrix(gram.get(), {amps.get()}, {E}, P, A, 1.0 / E, nullptr);
    std::vector<float2> out(A * A);
    cudaMemcpy(out.data(), gram.get(), out.size() * sizeof(float2), cudaMemcpyDeviceToHost);
    for (int a = 0; a < A; ++a)
      for (int b = 0; b < A; ++b) {
        EXPECT_EQ(out[a + b * A].x, out[b + a * A].x) << E << " events: " << a << ", " << b;
        EXPECT_EQ(out[a + b * A].y, -out[b + a * A].y) << E << " events: " << a << ", " << b;
      }
  }
}

// 64 x 32768 + 100 columns: one full batch of chunk products and a short last chunk.
INSTANTIATE_TEST_SUITE_P(Devices, GramOnDevices,
                         ::testing::Values(GramCase{1, 300000}, GramCase{2, 150000}, GramCase{1, 1048626}));

}  // namespace
}  // namespace ornex
