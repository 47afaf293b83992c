#pragma once
// Fit weights, per-combination intensities and the interference matrix of the fitted model on one device's
// phase-space events.
//
// The amplitude matrix X of the device is nAmp x (nEv nPol) complex64 (float2: x real, y imaginary part),
// column-major (lda = nAmp): column j = e nPol + p holds the nAmp amplitudes A(e, p, a) of event e, polarization p.
// Resonance combination r owns counts[r] consecutive amplitude columns, starting at the sum of the earlier counts.
// Products of amplitudes and couplings are complex64; every sum is formed in double. All work runs on the current
// device and its default stream.

#include "Backend.h"

namespace ornex {

/// Largest number of resonance combinations computeResults accepts: the capacity of the largest instance of
/// computeModWithInterference.
constexpr int kMaxResultCombinations = 1000;

/// Position of element (i, j) of an n x n symmetric matrix in its packed upper triangle (diagonal included, rows one
/// after another): with a = min(i, j), b = max(i, j), a n - a (a - 1) / 2 + (b - a). The packed size is
/// n (n + 1) / 2.
__host__ __device__ inline int getInterferenceIndex(int i, int j, int n) {
  const int a = i < j ? i : j;
  const int b = i < j ? j : i;
  return a * n - a * (a - 1) / 2 + (b - a);
}

/// Capacity N of the computeModWithInterference instance that computeResults launches for nRes combinations: 50
/// up to 50, 200 up to 200, 1000 up to kMaxResultCombinations. Throws std::invalid_argument for nRes outside
/// 1 .. kMaxResultCombinations.
int interferenceInstanceCapacity(int nRes);

/// Fit weights and interference sums of the device's phase-space events for the couplings c (nAmp complex64):
///   T(e, p) = sum_a A(e, p, a) c_a (complex64, cuBLAS gemv),
///   w[e] = sum_p |T(e, p)|^2 (nEv doubles, overwritten),
///   *S += sum_e w[e] (double),
///   A_r(e, p) = sum over the columns a of combination r of c_a A(e, p, a) (complex64 products, summed in double),
///   P[r nEv + e] += sum_p |A_r(e, p)|^2 (nRes x nEv doubles, resonance-major),
///   I[getInterferenceIndex(i, j, nRes)] += sum_(e, p) |A_i|^2 / S for i = j and 2 Re(A_i conj(A_j)) / S for i < j
///   (nRes (nRes + 1) / 2 doubles), with S the value of *S after the weights of this call are added.
/// When that S is not greater than 0, P and I are left unchanged. counts holds nRes ints in device memory; all
/// pointers are on the current device and the caller zeroes S, P and I before the first call that adds into them.
/// nEv = 0 does nothing. Throws std::invalid_argument, before any work, for nRes above kMaxResultCombinations or
/// below 1, nEv below 0, nAmp or nPol below 1, a matrix of 2^31 entries or more, a null pointer, or counts that
/// are negative or sum to more than nAmp; std::runtime_error naming the device and bytes when a temporary cannot be
/// allocated, and "cuBLAS error: ..." or "Kernel error: ..." when the product or a kernel fails. Temporaries (T,
/// nEv nPol complex64, and a cuBLAS handle) are freed on every exit. Blocks until the results are complete.
void computeResults(const float2* amps, const float2* couplings, double* w, double* S, double* P, double* I,
                    int* counts, int nRes, int nEv, int nAmp, int nPol);

/// Thread e < nEv (one per event): w[e] = sum_p |T[e nPol + p]|^2, each |T|^2 formed in single precision
/// (fmaf(x, x, y y)) and added in double, and w[e] added to *S with a double-precision atomic add.
__global__ void computeModTotalWeight(const float2* T, double* w, double* S, int nEv, int nPol);

/// Thread e < nEv (one per event) of the instance for up to N combinations: for each polarization p, the complex
/// double sums A_r(e, p) = sum over the columns a of combination r of c_a A(e, p, a) (c_a A formed in complex64
/// inside the kernel, no product buffer), then P[r nEv + e] += |A_r|^2 and, for i <= j, the interference terms of
/// computeResults added to I with double-precision atomic adds (the diagonal in double; an off-diagonal term from
/// the single-precision parts of A_i and A_j, fmaf(re_i, re_j, im_i im_j) in single precision, doubled in double).
/// Does nothing when *S is not greater than 0, or nRes is outside 1 .. N, or nPol < 1. Per-thread arrays of N
/// complex doubles; instantiated for N = 50, 200 and 1000 (computeResults refuses nRes above 1000 beforehand).
template <int N>
__global__ void computeModWithInterference(const float2* amps, const float2* couplings, double* P, double* I,
                                           int* counts, double* S, int nRes, int nEv, int nAmp, int nPol);

}  // namespace ornex
