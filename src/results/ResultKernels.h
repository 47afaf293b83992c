#pragma once
// Fit weights, per-combination intensities and the interference matrix of the fitted model on one device's
// phase-space events.
//
// The amplitude matrix X of the device is nAmp x (nEv nPol) complex64 (float2: x real, y imaginary part),
// column-major (lda = nAmp): column j = e nPol + p holds the nAmp amplitudes A(e, p, a) of event e, polarization p.
// Resonance combination r owns counts[r] consecutive amplitude columns, starting at the sum of the earlier counts.
// Products of amplitudes and couplings are complex64; every sum over events is formed in double (the interference
// terms of one chunk of events in single precision inside a Hermitian product first). All work runs on the current
// device and its default stream.

#include <cstddef>

#include "Backend.h"

namespace ornex {

/// Columns (events x polarizations) of one chunk of the interference product: the single-precision sums of one
/// Hermitian product run over at most this many terms before they are added in double.
constexpr int kInterferenceChunkColumns = 4096;
/// Bytes of one chunk's combination amplitudes and intensities, which bounds the temporaries for many combinations.
constexpr std::size_t kInterferenceChunkBytes = std::size_t{64} << 20;

/// Position of element (i, j) of an n x n symmetric matrix in its packed upper triangle (diagonal included, rows one
/// after another): with a = min(i, j), b = max(i, j), a n - a (a - 1) / 2 + (b - a). The packed size is
/// n (n + 1) / 2.
__host__ __device__ inline int getInterferenceIndex(int i, int j, int n) {
  const int a = i < j ? i : j;
  const int b = i < j ? j : i;
  return a * n - a * (a - 1) / 2 + (b - a);
}

/// Events of one chunk of computeResults' interference sums for nRes combinations, nEv events and nPol
/// polarizations: the largest count whose columns stay within kInterferenceChunkColumns and whose combination
/// amplitudes (nRes complex64 per column) and intensities (nRes doubles per event) stay within
/// kInterferenceChunkBytes; at least 1 and at most nEv (0 for nEv = 0). Arguments are at least 1 (nEv at least 0).
int interferenceChunkEvents(int nRes, int nEv, int nPol);

/// Fit weights and interference sums of the device's phase-space events for the couplings c (nAmp complex64):
///   T(e, p) = sum_a A(e, p, a) c_a (complex64, cuBLAS gemv),
///   w[e] = sum_p |T(e, p)|^2 (nEv doubles, overwritten),
///   *S += sum_e w[e] (double),
///   A_r(e, p) = sum over the columns a of combination r of c_a A(e, p, a) (complex64 products, summed in double),
///   P[r nEv + e] += sum_p |A_r(e, p)|^2 (nRes x nEv doubles, resonance-major),
///   I[getInterferenceIndex(i, j, nRes)] += sum_(e, p) |A_i|^2 / S for i = j and 2 Re(A_i conj(A_j)) / S for i < j
///   (nRes (nRes + 1) / 2 doubles), with S the value of *S after the weights of this call are added.
/// The events are taken in chunks of chunkEvents (0: interferenceChunkEvents; the argument exists for tests): per
/// chunk, the combination amplitudes B (nRes x columns, complex64, rounded from the double sums) give the
/// off-diagonal terms through one Hermitian product B B^H (cuBLAS cgemm, single-precision sums over the chunk's
/// columns), and the double intensities |A_r|^2 the diagonal; each chunk's terms are added to I in double.
/// When that S is not greater than 0, P and I are left unchanged. counts holds nRes ints in device memory; all
/// pointers are on the current device and the caller zeroes S, P and I before the first call that adds into them.
/// nEv = 0 does nothing. Throws std::invalid_argument, before any work, for nRes below 1, nEv below 0, nAmp or nPol
/// below 1, chunkEvents below 0, a matrix of 2^31 entries or more, a null pointer, or counts that are negative or
/// sum to more than nAmp; std::runtime_error naming the device and bytes when a temporary cannot be allocated, and
/// "cuBLAS error: ..." or "Kernel error: ..." when a product or a kernel fails. Temporaries (T, nEv nPol complex64;
/// a chunk's B, its intensities, nRes x chunk events doubles, and the nRes x nRes complex64 product; a cuBLAS
/// handle) are freed on every exit. Blocks until the results are complete.
void computeResults(const float2* amps, const float2* couplings, double* w, double* S, double* P, double* I,
                    int* counts, int nRes, int nEv, int nAmp, int nPol, int chunkEvents = 0);

/// Thread e < nEv (one per event): w[e] = sum_p |T[e nPol + p]|^2, each |T|^2 formed in single precision
/// (fmaf(x, x, y y)) and added in double, and w[e] added to *S, summed over the block first (blockSumAtomicAdd:
/// launch 1-D blocks of a multiple of 32 threads).
__global__ void computeModTotalWeight(const float2* T, double* w, double* S, int nEv, int nPol);

/// Thread k < n (one per event e = first + k of a chunk of n events): for each combination r and polarization p the
/// double sum A_r(e, p) = sum over the columns a of combination r of c_a A(e, p, a) (c_a A formed in complex64),
/// stored rounded to complex64 as B[(k nPol + p) nRes + r] (nRes x n nPol, column-major); q = sum_p |A_r(e, p)|^2 in
/// double is added to P[r nEv + e] and stored as Q[r n + k]. Every element it writes belongs to this thread.
__global__ void combinationAmplitudesKernel(const float2* amps, const float2* couplings, const int* counts, float2* B,
                                            double* Q, double* P, int nRes, int nEv, int first, int n, int nAmp,
                                            int nPol);

/// Thread t < nRes^2, for i = t / nRes <= j = t % nRes: adds to I[getInterferenceIndex(i, j, nRes)] one chunk's
/// term divided by s, in double: for i = j the sum of Q[i n + k] over the chunk's n events (in event order), for
/// i < j twice the real part of M[j nRes + i] (the chunk's B B^H, complex64, column-major). Every element of I
/// belongs to one thread.
__global__ void accumulateInterferenceKernel(const float2* M, const double* Q, double* I, int nRes, int n, double s);

}  // namespace ornex
