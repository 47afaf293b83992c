// The Gram matrix of a long sample against a double-precision sum, on one and two emulated devices, and over more
// chunk products than one batch holds; its exact Hermitian symmetry.

#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <stdexcept>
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

/// Amplitudes of `events` events (P polarizations, A columns) per device, from `seed`; columns `first` ..
/// `first + count - 1` redrawn from `moveSeed` when it is not 0.
std::vector<float2> gramAmplitudes(int events, int P, int A, unsigned seed, unsigned moveSeed, int first, int count) {
  std::mt19937_64 rng(seed), moved(moveSeed);
  std::normal_distribution<float> normal;
  std::vector<float2> host(static_cast<std::size_t>(events) * P * A);
  for (std::size_t i = 0; i < host.size(); ++i) {
    host[i] = float2{normal(rng), normal(rng)};
    const int column = static_cast<int>(i % A);
    if (moveSeed != 0 && column >= first && column < first + count) host[i] = float2{normal(moved), normal(moved)};
  }
  return host;
}

// Columns that move with the resonance parameters: after they change, the refresh (their entries summed again)
// gives to the bit the matrix a complete build of the new columns gives, on one and two devices and over more
// than one chunk, and both match the double-precision sum; the matrix stays exactly Hermitian.
TEST(Gram, RefreshOfMovingColumnsEqualsACompleteBuild) {
  const int A = 7, P = 2;
  const std::vector<GramColumns> moving = {{1, 2}, {5, 1}};
  for (const int G : {1, 2}) {
    const int perDevice = 40000 / G;
    host::setDeviceCount(G);
    std::vector<DeviceBuffer<float2>> buffers;
    std::vector<float2*> amps;
    std::vector<std::vector<float2>> moved;
    for (int g = 0; g < G; ++g) {
      const std::vector<float2> before = gramAmplitudes(perDevice, P, A, 11 + g, 0, 0, 0);
      moved.push_back(gramAmplitudes(perDevice, P, A, 11 + g, 21 + g, 1, 2));
      for (std::size_t i = 5; i < moved.back().size(); i += A) moved.back()[i] = float2{0.5f * moved.back()[i].y, 1.0f};
      buffers.emplace_back(g, before.size(), "test amplitudes");
      cudaSetDevice(g);
      cudaMemcpy(buffers.back().get(), before.data(), before.size() * sizeof(float2), cudaMemcpyHostToDevice);
      amps.push_back(buffers.back().get());
    }
    cudaSetDevice(0);
    const std::vector<int> counts(G, perDevice);
    const double scale = 1.0 / (G * perDevice);
    DeviceBuffer<float2> refreshed(0, A * A, "test Gram matrix"), built(0, A * A, "test Gram matrix");
    GramWorkspace kept, fresh;
    kept.moving = fresh.moving = moving;
    buildGramMatrix(refreshed.get(), amps, counts, P, A, scale, &kept);
    for (int g = 0; g < G; ++g) {
      cudaSetDevice(g);
      cudaMemcpy(amps[g], moved[g].data(), moved[g].size() * sizeof(float2), cudaMemcpyHostToDevice);
    }
    cudaSetDevice(0);
    refreshGramMatrix(refreshed.get(), amps, counts, P, A, scale, kept);
    buildGramMatrix(built.get(), amps, counts, P, A, scale, &fresh);
    std::vector<std::complex<float>> a(A * A), b(A * A);
    cudaMemcpy(a.data(), refreshed.get(), a.size() * sizeof(float2), cudaMemcpyDeviceToHost);
    cudaMemcpy(b.data(), built.get(), b.size() * sizeof(float2), cudaMemcpyDeviceToHost);
    EXPECT_EQ(a, b) << G << " devices";
    for (int i = 0; i < A; ++i)
      for (int j = 0; j < A; ++j) {
        std::complex<double> reference = 0.0;
        for (const auto& host : moved)
          for (std::size_t col = 0; col < host.size() / A; ++col)
            reference += std::complex<double>(host[col * A + i].x, host[col * A + i].y) *
                         std::conj(std::complex<double>(host[col * A + j].x, host[col * A + j].y));
        reference *= scale;
        EXPECT_NEAR(std::abs(std::complex<double>(a[i + j * A]) - reference), 0.0, 2e-6 * (1.0 + std::abs(reference)))
            << G << " devices: " << i << ", " << j;
        EXPECT_EQ(a[i + j * A], std::conj(a[j + i * A])) << G << " devices: " << i << ", " << j;
      }
    kept = GramWorkspace();
    fresh = GramWorkspace();
    buffers.clear();
    refreshed.reset();
    built.reset();
    host::setDeviceCount(1);
  }
}

// Moving ranges outside the columns or overlapping are refused before anything is summed.
TEST(Gram, RefusesMovingRangesOutsideOrOverlapping) {
  const int A = 4, E = 100;
  const std::vector<float2> host = gramAmplitudes(E, 1, A, 5, 0, 0, 0);
  DeviceBuffer<float2> amps(0, host.size(), "test amplitudes"), gram(0, A * A, "test Gram matrix");
  cudaMemcpy(amps.get(), host.data(), host.size() * sizeof(float2), cudaMemcpyHostToDevice);
  for (const auto& moving : {std::vector<GramColumns>{{3, 2}}, std::vector<GramColumns>{{0, 2}, {1, 1}},
                             std::vector<GramColumns>{{-1, 1}}, std::vector<GramColumns>{{2, 0}}}) {
    GramWorkspace ws;
    ws.moving = moving;
    EXPECT_THROW(buildGramMatrix(gram.get(), {amps.get()}, {E}, 1, A, 1.0 / E, &ws), std::invalid_argument);
  }
}

// 64 x 32768 + 100 columns: one full batch of chunk products and a short last chunk.
INSTANTIATE_TEST_SUITE_P(Devices, GramOnDevices,
                         ::testing::Values(GramCase{1, 300000}, GramCase{2, 150000}, GramCase{1, 1048626}));

}  // namespace
}  // namespace ornex
