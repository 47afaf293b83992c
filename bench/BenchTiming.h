#pragma once
// Timing and streaming-read helpers shared by the benchmarks.

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace bench {

/// 64-bit words that may alias any buffer, for streaming reads of it.
typedef std::uint64_t __attribute__((may_alias)) Word;

/// Sum of n words, read by every OpenMP thread over its contiguous slice (a streaming read of 8 n bytes).
inline std::uint64_t sumWords(const Word* p, long long n) {
  std::uint64_t total = 0;
#pragma omp parallel for simd schedule(static) reduction(+ : total)
  for (long long i = 0; i < n; ++i) total += p[i];
  return total;
}

/// Best and median of a set of timed runs, in seconds.
struct Timing {
  double best, median;
};

/// Runs `run` three times untimed, then `repeats` times timed.
inline Timing timeRepeats(int repeats, const std::function<void()>& run) {
  for (int i = 0; i < 3; ++i) run();
  std::vector<double> t(static_cast<size_t>(std::max(1, repeats)));
  for (double& s : t) {
    const auto start = std::chrono::steady_clock::now();
    run();
    s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::sort(t.begin(), t.end());
  return {t.front(), t[t.size() / 2]};
}

}  // namespace bench
