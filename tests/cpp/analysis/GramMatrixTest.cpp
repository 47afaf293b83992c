// The Gram matrix of a long sample against a double-precision sum, on one and two emulated devices.

#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <vector>

#include "Backend.h"
#include "DeviceBuffer.h"
#include "analysis/GramMatrix.h"

namespace ornex {
namespace {

class GramOnDevices : public ::testing::TestWithParam<int> {};

// 600000 columns of unit-modulus amplitudes with random phases: a single-precision sum over all columns drifts by
// ~1e-4 relative on the diagonal; the chunked sum keeps the complex64 rounding of the result.
TEST_P(GramOnDevices, LongSamplesKeepSinglePrecisionEntries) {
  const int G = GetParam(), A = 3, P = 2;
  const int perDevice = 300000 / G;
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
  buildGramMatrix(gram.get(), amps, std::vector<int>(G, perDevice), P, A, scale);
  std::vector<std::complex<float>> out(A * A);
  cudaMemcpy(out.data(), gram.get(), out.size() * sizeof(float2), cudaMemcpyDeviceToHost);
  for (int i = 0; i < A * A; ++i) {
    const std::complex<double> expected = reference[i] * scale;
    EXPECT_NEAR(std::abs(std::complex<double>(out[i]) - expected), 0.0, 2e-7 * (1.0 + std::abs(expected))) << i;
  }
  buffers.clear();
  gram.reset();
  host::setDeviceCount(1);
}

INSTANTIATE_TEST_SUITE_P(Devices, GramOnDevices, ::testing::Values(1, 2));

}  // namespace
}  // namespace ornex
