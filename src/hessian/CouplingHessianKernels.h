#pragma once
// The coupling block of the Hessian: exact second derivatives of
//
//   NLL(c) = -sum_{data e} ln I_e + sum_{bkg e} w_e ln I_e + nSignal ln N(c)
//
// in the real and imaginary parts of the extended coupling vector c (K complex entries), with the amplitudes held.
// I_e = sum_{r,s} c_r M_e(r, s) conj(c_s) with the event matrix M_e(r, s) = sum_p A_e(r, p) conj(A_e(s, p)), and
// N(c) = sum_{a,b} c_a G(a, b) conj(c_b) with the Hermitian, column-major Gram matrix G.
//
// Block layout: float64, (2K) x (2K), row-major; index r < K is Re c_r, index K + k is Im c_k. Every routine adds
// into the block; the caller zeroes it. Amplitudes of a sample: event e is the K x nPol column-major matrix A_e at
// e nPol K complex64 entries from the sample's start. Everything runs on the current device and its default stream;
// all sums are accumulated in double from the single-precision inputs. Kernels are plain launches (no barriers or
// shared memory).

#include <cstddef>
#include <vector>

#include "Backend.h"
#include "DeviceBuffer.h"
#include "likelihood/BlasHandle.h"

namespace ornex {

/// What computeDataHessianContrib and computePhspHessian keep between calls when given one, so that repeated calls
/// (a fit's Hessians) allocate nothing: their device arrays and a cuBLAS handle per device, made on demand.
struct CouplingHessianWorkspace {
  ScratchBuffers buffers;
  std::vector<BlasHandle> blas;
};

/// Largest coupling count of the coupling block: its (2K)^2 entries are indexed by one launch grid of 256-thread
/// blocks; memory, not this bound, limits real models.
constexpr int kMaxHessianAmplitudes = 1 << 18;
/// Upper bound in bytes of the event batch buffers of computeDataHessianContrib (also at most a quarter of the
/// device memory free beside the batch kernels' local memory), so that memory does not grow with the sample.
constexpr std::size_t kHessianBatchBytes = std::size_t(64) << 20;
/// Events one thread of accumulateEventHessianKernel sums before its atomic addition.
constexpr int kHessianEventsPerThread = 128;

/// Events per batch of computeDataHessianContrib for K couplings and nEv events: the bytes of one event's batch
/// entries (8 K^2 + 8 (2K + 2)) into min(kHessianBatchBytes, freeBytes / 4), then at most nEv and at least 1.
int hessianBatchSize(int K, int nEv, std::size_t freeBytes);

/// Throws std::invalid_argument naming `where` when K is below 1 or above kMaxHessianAmplitudes.
void checkHessianAmplitudeCount(int K, const char* where);

/// H += sum_e (sign w_e) Hess(-ln I_e) over the nEv events of A (complex64, nEv nPol K entries), c (complex64, K),
/// w (nEv doubles, or null for unit weights) on the current device; sign = -1 gives the background term
/// +w_e ln I_e. Intensities that are not positive are taken as 1e-30 (a NaN stays NaN). The CUDA build works in
/// batches of hessianBatchSize events (one strided batched complex product forms the event matrices, then
/// eventGradientKernel and accumulateEventHessianKernel), the host build in chunks (EventHessianForm). nEv = 0
/// leaves H unchanged. Throws std::invalid_argument for K outside [1, kMaxHessianAmplitudes] or negative nEv or nPol
/// below 1, std::runtime_error naming the device and bytes when a batch buffer cannot be allocated, and naming the
/// call when cuBLAS or a launch fails. With `workspace` its arrays and handles serve the call (the batches and
/// chunks are sized with the memory its arrays hold counted as free, as without it).
void computeDataHessianContrib(const float2* A, const float2* c, const double* w, double sign, double* H, int nEv,
                               int nPol, int K, CouplingHessianWorkspace* workspace = nullptr);

/// The two forms of computeDataHessianContrib.
///   Batches: the event matrices M_e = A_e A_e^H of a batch from one strided batched complex product, then one
///            thread per block entry sums its events (GPUs; the host build's tests).
///   Chunks:  kHessianChunks (or fewer, see hessianChunkCount) blocks of one thread, each summing its contiguous
///            range of events into a private partial block (the upper triangles of sum coef0 b b^T and of
///            sum coef1 M_e, every product in double), folded into H in chunk order: the host build's form, which
///            forms no event matrices.
enum class EventHessianForm { Batches, Chunks };

/// computeDataHessianContrib in the given form (the host build takes Chunks, the CUDA build Batches).
void computeDataHessianContribAs(EventHessianForm form, const float2* A, const float2* c, const double* w, double sign,
                                 double* H, int nEv, int nPol, int K, CouplingHessianWorkspace* workspace = nullptr);

/// Chunks of the chunk form.
constexpr int kHessianChunks = 256;

/// Chunks of the chunk form for K couplings and nEv events: as many as kHessianChunks, nEv and
/// min(kHessianBatchBytes, freeBytes / 4) over the bytes of one chunk's partial sums allow, at least 1.
int hessianChunkCount(int K, int nEv, std::size_t freeBytes);

/// Chunk form: block b (one thread) sums events [b nEv / gridDim.x, (b + 1) nEv / gridDim.x) into its partial sums
/// at partials + b (6 K^2 + 2 K rounded up to a multiple of 8). Launched plainly.
__global__ void chunkHessianKernel(const float2* A, const float2* c, const double* w, double sign, int nEv, int nPol,
                                   int K, double* partials);

/// H[r 2K + s] += the chunks' sums of coef0 b_r b_s minus the Hessian of the form of their summed coef1 M_e, one
/// thread per entry, the chunks added in order.
__global__ void foldChunkHessianKernel(const double* partials, int chunks, int K, double* H);

/// H += Hess(nSignal ln N(c)) for the K x K column-major complex64 Gram matrix G and couplings c on the current
/// device, with N given (the value of N(c)). Throws std::invalid_argument for K outside [1, kMaxHessianAmplitudes],
/// std::runtime_error when the scratch cannot be allocated or a launch fails. With `workspace` its arrays serve the
/// call.
void computePhspHessian(const float2* G, const float2* c, double N, double nSignal, double* H, int K,
                        CouplingHessianWorkspace* workspace = nullptr);

/// Hred = E^T Hfull E for constraint pairs (reference ref[p], member mem[p], Re c_mem = ratioRe[p] Re c_ref,
/// Im c_mem = ratioIm[p] Im c_ref) over the reduced coordinates [Re v (nV) | Im v (nV)], the first nV entries of c.
/// Hfull is (2K)^2, Hred (2nV)^2 (overwritten), both row-major double; the four pair arrays hold nPairs entries on
/// the current device. Throws std::invalid_argument for nV outside [0, K] and std::runtime_error when the launch
/// fails.
void reduceHessianWithConstraints(const double* Hfull, double* Hred, const int* ref, const int* mem,
                                  const double* ratioRe, const double* ratioIm, int nPairs, int nV, int K);

/// Per event e < nBatch of a batch (A: the batch's amplitudes, event e the K x nPol column-major matrix at e nPol K):
/// from the per-polarization sums S_p = sum_k c_k A_e(k, p) formed in double, I_e = sum_p |S_p|^2 and b_e = half
/// the gradient of I_e in [Re c | Im c] (2K doubles at e 2K: Re and -Im of sum_p A_e(r, p) conj(S_p)), and with I_e
/// floored at 1e-30 and u = sign w_e (w_e = 1 for null w) the coefficients coef[2e] = 4 u / I_e^2 and coef[2e + 1]
/// = u / I_e. One thread per event, in double, so that I_e keeps its precision near a zero of the amplitude.
__global__ void eventGradientKernel(const float2* A, const float2* c, const double* w, double sign, double* b,
                                    double* coef, int nBatch, int nPol, int K);

/// H[r 2K + s] += sum_e (coef[2e] b_e[r] b_e[s] - coef[2e + 1] h_e(r, s)), the exact block of -u ln I_e, with the
/// Hessian of I_e h_e = 2 [[Re M_e, Im M_e], [-Im M_e, Re M_e]] by quadrant. Thread x of block (x, y) takes entry
/// blockIdx.x blockDim.x + threadIdx.x < (2K)^2 and the events [y, y + 1) kHessianEventsPerThread of the batch,
/// sums them in double and adds the sum to H with one atomic double addition.
__global__ void accumulateEventHessianKernel(const float2* M, const double* b, const double* coef, double* H,
                                             int nBatch, int K);

/// yv = [Re y | Im y] with y_i = sum_j G(j, i) c_j in double: half the gradient of N(c). One thread per i < K.
__global__ void phspGradientKernel(const float2* G, const float2* c, double* yv, int K);

/// H[r 2K + s] += nSignal (Hess(N)[r][s] / N - 4 yv_r yv_s / N^2) with invN = 1/N; one thread per entry.
__global__ void phspHessianKernel(const float2* G, const double* yv, double invN, double nSignal, double* H, int K);

/// The constraint reduction of reduceHessianWithConstraints: thread (i, j) of a 2-D grid writes Hred[i 2nV + j].
__global__ void reduceHessianKernel(const double* Hfull, double* Hred, const int* ref, const int* mem,
                                    const double* ratioRe, const double* ratioIm, int nPairs, int nV, int K);

}  // namespace ornex
