// Times the host cublasCgemv_v2 (CUBLAS_OP_T) on a 32 x 1,000,000 complex64 matrix against calling
// cblas_cgemv directly and against the machine's streaming read bandwidth. Prints best and median over the
// repeats as time and as bytes read per second. Usage: bench_gemv [repeats] [columns]
#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "Backend.h"
#include "BenchSupport.h"

namespace {

using ornex::bench::sumWords;
using ornex::bench::Word;

struct Timing {
  double best, median;
};

Timing timeRepeats(int repeats, const std::function<void()>& run) {
  for (int i = 0; i < 3; ++i) run();
  std::vector<double> t(static_cast<size_t>(repeats));
  for (double& s : t) {
    const auto start = std::chrono::steady_clock::now();
    run();
    s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::sort(t.begin(), t.end());
  return {t.front(), t[t.size() / 2]};
}

// Best of the rounds' bests and median of the rounds' medians, from (best, median) pairs.
Timing bestOfRounds(const std::vector<double>& pairs) {
  std::vector<double> bests, medians;
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    bests.push_back(pairs[i]);
    medians.push_back(pairs[i + 1]);
  }
  std::sort(medians.begin(), medians.end());
  return {*std::min_element(bests.begin(), bests.end()), medians[medians.size() / 2]};
}

void print(const char* what, double bytes, Timing t) {
  std::printf("%-34s best %8.3f ms  %7.1f GB/s   median %8.3f ms  %7.1f GB/s\n", what, t.best * 1e3,
              bytes / t.best * 1e-9, t.median * 1e3, bytes / t.median * 1e-9);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const int columns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000000;
  const int rows = 32;

  // A: rows x columns, lda = rows; y = A^T x has one entry per column.
  const size_t elements = size_t(rows) * size_t(columns);
  cuComplex* A = nullptr;
  cuComplex* x = nullptr;
  cuComplex* y = nullptr;
  if (cudaMalloc(&A, elements * sizeof(cuComplex)) != cudaSuccess ||
      cudaMalloc(&x, rows * sizeof(cuComplex)) != cudaSuccess ||
      cudaMalloc(&y, size_t(columns) * sizeof(cuComplex)) != cudaSuccess) {
    std::fprintf(stderr, "bench_gemv: cannot allocate the %zu-byte matrix\n", elements * sizeof(cuComplex));
    return 1;
  }
#pragma omp parallel for schedule(static)
  for (long long i = 0; i < static_cast<long long>(elements); ++i)
    A[i] = make_cuFloatComplex(float(i % 17) * 0.1f, -float(i % 5) * 0.2f);
  for (int i = 0; i < rows; ++i) x[i] = make_cuFloatComplex(1.0f / float(i + 1), 0.5f);
  cudaMemset(y, 0, size_t(columns) * sizeof(cuComplex));

  // Streaming read bandwidth: every thread sums its contiguous slice. Read once over the matrix itself (the
  // limit for this gemv: same bytes, same cache residency; on machines whose last-level cache holds the matrix
  // this is cache bandwidth) and once over a buffer four times the matrix, at least 2 GiB (memory bandwidth).
  const Word* matrixWords = reinterpret_cast<const Word*>(A);
  const long long matrixWordCount = static_cast<long long>(elements);
  std::uint64_t sink = 0;
  const Timing readMatrix = timeRepeats(repeats, [&] {
    sink += sumWords(matrixWords, matrixWordCount);
  });
  const size_t words = std::max<size_t>(size_t(1) << 28, 4 * elements);
  std::vector<std::uint64_t> stream(words);
#pragma omp parallel for schedule(static)
  for (long long i = 0; i < static_cast<long long>(words); ++i) stream[size_t(i)] = std::uint64_t(i);
  const Timing readLarge = timeRepeats(std::min(repeats, 10), [&] {
    sink += sumWords(stream.data(), static_cast<long long>(words));
  });
  std::vector<std::uint64_t>().swap(stream);

  cublasHandle_t handle = nullptr;
  cublasCreate(&handle);
  const cuComplex alpha = make_cuFloatComplex(1, 0), beta = make_cuFloatComplex(0, 0);
  // Alternating rounds, so that drifting load on the machine affects both alike.
  std::vector<double> oursTimes, directTimes;
  for (int round = 0; round < 3; ++round) {
    const Timing o = timeRepeats(repeats, [&] {
      cublasCgemv_v2(handle, CUBLAS_OP_T, rows, columns, &alpha, A, rows, x, 1, &beta, y, 1);
    });
    const Timing d = timeRepeats(repeats, [&] {
      cblas_cgemv(CblasColMajor, CblasTrans, rows, columns, &alpha, A, rows, x, 1, &beta, y, 1);
    });
    oursTimes.push_back(o.best);
    oursTimes.push_back(o.median);
    directTimes.push_back(d.best);
    directTimes.push_back(d.median);
  }
  const Timing ours = bestOfRounds(oursTimes), direct = bestOfRounds(directTimes);
  cublasDestroy(handle);

  const double gemvBytes = double(elements + rows) * sizeof(cuComplex);
  std::printf("gemv %d x %d complex64 (lda %d), op T, %d threads, %d repeats; %.0f MB read per call\n", rows, columns,
              rows, omp_get_max_threads(), repeats, gemvBytes * 1e-6);
  print("streaming read of the matrix", double(elements) * sizeof(cuComplex), readMatrix);
  print("streaming read, large buffer", double(words) * sizeof(std::uint64_t), readLarge);
  print("cblas_cgemv (direct OpenBLAS)", gemvBytes, direct);
  print("cublasCgemv_v2 (host layer)", gemvBytes, ours);
  std::printf("host layer / direct: best %.3f, median %.3f   (checksum %llu)\n", ours.best / direct.best,
              ours.median / direct.median, static_cast<unsigned long long>(sink % 1000));
  cudaFree(A);
  cudaFree(x);
  cudaFree(y);
  return 0;
}
