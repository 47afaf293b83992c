// Times one likelihood evaluation on one device: computeFactorNLL (event sum, factors and coupling gradient) plus
// computeQuadraticForm (normalisation from the A x A Gram matrix), for E events, P polarizations and A amplitudes.
// Prints the time per evaluation next to the bandwidth bound: the bytes of the amplitude matrix, which the event
// pass reads once, divided by the machine's streaming read bandwidth, measured here over that matrix. Also times the two parts alone and both forms of the quadratic form.
// Usage: bench_likelihood [events] [polarizations] [amplitudes] [repeats]
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "Backend.h"
#include "BenchTiming.h"
#include "DeviceBuffer.h"
#include "likelihood/LikelihoodKernels.h"

namespace {

// Deterministic values in [-1, 1) from an index (a 64-bit mix), so that the fill runs in parallel.
float mixToUnit(std::uint64_t i) {
  i += 0x9e3779b97f4a7c15ull;
  i = (i ^ (i >> 30)) * 0xbf58476d1ce4e5b9ull;
  i = (i ^ (i >> 27)) * 0x94d049bb133111ebull;
  i ^= i >> 31;
  return float(i >> 40) / float(1 << 23) - 1.0f;
}

void print(const char* what, bench::Timing t) {
  std::printf("%-44s best %9.3f ms   median %9.3f ms\n", what, t.best * 1e3, t.median * 1e3);
}

int run(int E, int P, int A, int repeats) {
  const long long columns = static_cast<long long>(E) * P;
  const std::size_t entries = static_cast<std::size_t>(columns) * static_cast<std::size_t>(A);
  ornex::DeviceBuffer<float2> X(0, entries, "amplitude matrix"), v(0, std::size_t(A), "couplings"),
      grad(0, std::size_t(A), "gradient"), G(0, std::size_t(A) * A, "Gram matrix"), out(0, std::size_t(A), "dN/dv");
  ornex::DeviceBuffer<double> sums(0, 2, "normalisation");
  // Host build: device memory is host memory, so the buffers are filled in place.
  float2* x = X.get();
#pragma omp parallel for schedule(static)
  for (long long i = 0; i < static_cast<long long>(entries); ++i)
    x[i] = make_float2(mixToUnit(2 * std::uint64_t(i)), mixToUnit(2 * std::uint64_t(i) + 1));
  for (int a = 0; a < A; ++a) v.get()[a] = make_float2(1.0f / float(a + 1), 0.25f);
  for (int r = 0; r < A; ++r)
    for (int c = 0; c < A; ++c) {
      const std::uint64_t k = 3 * std::uint64_t(std::min(r, c) * A + std::max(r, c));
      const float im = r == c ? 0.0f : (r < c ? 1.0f : -1.0f) * mixToUnit(k + 1);
      G.get()[std::size_t(r) * A + c] = make_float2(mixToUnit(k) + (r == c ? float(A) : 0.0f), im);
    }

  std::uint64_t sink = 0;
  const bench::Timing read = bench::timeRepeats(repeats, [&] {
    sink += bench::sumWords(reinterpret_cast<const bench::Word*>(X.get()), static_cast<long long>(entries));
  });
  double nll = 0.0, norm = 0.0;
  const auto normalisation = [&](void (*form)(const float2*, const float2*, float2*, double*, double*, int)) {
    form(G.get(), v.get(), out.get(), sums.get(), sums.get() + 1, A);
    cudaMemcpy(&norm, sums.get(), sizeof(double), cudaMemcpyDeviceToHost);
  };
  const auto eventSum = [&] { nll = ornex::computeFactorNLL(X.get(), v.get(), grad.get(), E, P, A, nullptr, nullptr); };
  const bench::Timing both = bench::timeRepeats(repeats, [&] {
    eventSum();
    normalisation(&ornex::computeQuadraticForm);
  });
  const bench::Timing eventOnly = bench::timeRepeats(repeats, eventSum);
  const int formRepeats = std::max(repeats, 200);
  const bench::Timing rows = bench::timeRepeats(formRepeats, [&] { normalisation(&ornex::computeQuadraticFormRows); });
  const bench::Timing blocks =
      bench::timeRepeats(formRepeats, [&] { normalisation(&ornex::computeQuadraticFormBlocks); });

  const double matrixBytes = double(entries) * sizeof(float2);
  const double bandwidth = matrixBytes / read.best;
  const double bound = matrixBytes / bandwidth;
  std::printf("likelihood evaluation: E = %d events, P = %d, A = %d, %d threads, %d repeats\n", E, P, A,
              omp_get_max_threads(), repeats);
  std::printf("amplitude matrix %.0f MB, read once per evaluation; streaming read %.1f GB/s (best of %d)\n",
              matrixBytes * 1e-6, bandwidth * 1e-9, repeats);
  print("computeFactorNLL + computeQuadraticForm", both);
  std::printf("%-44s      %9.3f ms   (ours / bound: best %.2f, median %.2f)\n", "bandwidth bound", bound * 1e3,
              both.best / bound, both.median / bound);
  print("computeFactorNLL alone", eventOnly);
  print("quadratic form, row form (host dispatch)", rows);
  print("quadratic form, block form (fibers on the host)", blocks);
  std::printf("NLL %.6f, N %.6f   (checksum %llu)\n", nll, norm, static_cast<unsigned long long>(sink % 1000));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int E = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000000;
  const int P = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  const int A = argc > 3 ? std::max(1, std::atoi(argv[3])) : 32;
  const int repeats = argc > 4 ? std::max(1, std::atoi(argv[4])) : 20;
  try {
    return run(E, P, A, repeats);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_likelihood: %s\n", e.what());
    return 1;
  }
}
