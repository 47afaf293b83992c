#pragma once
// Building blocks of the negative log-likelihood on one device: the per-event sum with its coupling gradient, the
// phase-space normalisation as a quadratic form of the Gram matrix, the per-event amplitude scaling that builds
// Gram matrices, and small vector kernels.
//
// Amplitudes, couplings, gradients and the Gram matrix are complex64 (float2: x real, y imaginary part). Every
// sum that enters the likelihood value (intensities, logarithms, event sums, row sums of the quadratic form and
// the form itself) is accumulated in double: in single precision the normalisation of a large sample moves in
// steps far coarser than a minimiser's tolerance.
//
// The amplitude matrix X of a sample on one device is A x (E P), column-major (lda = A), column j = e P + p for
// event e and polarization p. All work runs on the current device and its default stream.

#include <cstddef>

#include "Backend.h"

namespace ornex {

/// Bound on the magnitude of each component of a per-event factor.
constexpr double kFactorClamp = 1e10;
/// ln(1e10): what an event of zero intensity contributes per unit weight to -sum_e w_e ln I_e.
constexpr double kZeroIntensityContribution = 23.025850929940457;

/// Event sum and coupling gradient of one sample:
///   S[j] = sum_a X[a, j] v[a]  (complex64, single-precision fused multiply-adds),
///   I_e = sum_p |S[e P + p]|^2  (double),
///   returns -sum_e w_e ln I_e  (double; an event with I_e = 0 contributes w_e ln 1e10),
///   F[j] = w_e S[j] / I_e  (formed in double, each component clamped to [-1e10, 1e10], a NaN component to -1e10;
///          0 for I_e = 0), written to factors[0 .. E P) as complex64 when `factors` is not null,
///   grad[a] = -sum_j conj(X[a, j]) F[j]  (complex64, length A): the derivative of the sum by conj(v_a).
/// One pass over X: each event's rows are read from memory once and serve its totals, its factors and its share of
/// the gradient, which is summed in double per block (or chunk) and then over the blocks in a fixed order, so the
/// results do not depend on scheduling. X holds A x (E P) complex64 entries (lda = A), v has A entries, w has E
/// event weights or is null (unit weights). All pointers are on the current device. The scratch (the per-block
/// partial sums) is kept per device across calls, shared by all callers, grown on demand and never freed; its size
/// depends on A and P only, so a call allocates nothing once the device has seen its A and P. Blocks until the
/// event sum is on the host. The host build takes the chunk form, the CUDA build the tile form (the chunk form for
/// P above kEventPassTileColumns).
/// Throws std::invalid_argument for E, P or A below 1 or an amplitude matrix of 2^31 entries or more, and
/// std::runtime_error naming the device and bytes when the scratch cannot be allocated (the device's scratch is
/// then empty and the next call allocates it again), or naming the call when a launch or copy fails.
double computeFactorNLL(const float2* X, const float2* v, float2* grad, int E, int P, int A, const double* w,
                        float2* factors);

/// computeFactorNLL without waiting: the event sum is written to *sum (one double on the current device) by the
/// last of the queued kernels, so the passes of several devices can run at once. The same checks and errors.
void queueFactorNLL(const float2* X, const float2* v, float2* grad, int E, int P, int A, const double* w,
                    float2* factors, double* sum);

/// The phase-space sums of the same pass, for a normalisation formed without the Gram matrix:
///   S[j] as above, written to totals[0 .. E P) when `totals` is not null,
///   *sum = sum_e I_e  (double),
///   grad[a] = -sum_j conj(X[a, j]) S[j]  (complex64): minus the derivative of the sum by conj(v_a).
/// Queued like queueFactorNLL, with the same scratch, checks and errors.
void queueIntensitySums(const float2* X, const float2* v, float2* grad, int E, int P, int A, float2* totals,
                        double* sum);

/// What a pass sums per event: -w ln I_e with the factors w S / I_e (computeFactorNLL), or I_e with the totals S
/// as factors (queueIntensitySums).
enum class EventSum { LogIntensity, Intensity };

/// The two forms of computeFactorNLL's pass.
///   Tiles:  blocks of kEventPassTileColumns threads, each taking tiles of floor(256 / P) events in turn: thread j
///           forms the total of column j of the tile, one thread per event its factors, then the threads share the
///           gradient's products over (amplitude, column) pairs; barriers between the steps (cooperative launch).
///   Chunks: kEventPassChunks blocks of one thread, each taking a contiguous range of events one after another
///           (plain launch, no barriers): the form for the host build, where a block's threads run in sequence.
enum class EventPassForm { Tiles, Chunks };

/// computeFactorNLL and queueFactorNLL in the given form (for tests and benchmarks; the Tiles form needs
/// P <= kEventPassTileColumns).
double computeFactorNLLAs(EventPassForm form, const float2* X, const float2* v, float2* grad, int E, int P, int A,
                          const double* w, float2* factors);
void queueFactorNLLAs(EventPassForm form, const float2* X, const float2* v, float2* grad, int E, int P, int A,
                      const double* w, float2* factors, double* sum);
void queueIntensitySumsAs(EventPassForm form, const float2* X, const float2* v, float2* grad, int E, int P, int A,
                          float2* totals, double* sum);

/// Threads per block (and columns per tile) of the tile form, and its largest grid.
constexpr int kEventPassTileColumns = 256;
constexpr int kEventPassMaxTileBlocks = 1024;
/// Blocks (chunks of events) of the chunk form.
constexpr int kEventPassChunks = 256;
/// Entries between the chunk form's per-block totals: P rounded up to whole 64-byte lines, so that the blocks,
/// which run on different CPU threads, never write to one cache line.
__host__ __device__ inline long long eventPassTotalsStride(int P) { return (P + 7LL) / 8 * 8; }

/// Tile form: block b takes tiles b, b + gridDim.x, ... of floor(256 / P) events; it writes its gradient sum
/// (without the minus sign) to partialGrad[b A .. b A + A) and its event sum to partialValue[b], the sum and the
/// factors being those `term` names. Launched cooperatively with kEventPassTileColumns threads per block.
__global__ void eventPassTileKernel(const float2* X, const float2* v, int E, int P, int A, const double* w,
                                    float2* factors, double2* partialGrad, double* partialValue, EventSum term);

/// Chunk form: block b (one thread) takes events [b E / gridDim.x, (b + 1) E / gridDim.x) and writes its sums as the
/// tile form does (its gradient products in double); totals holds the P complex64 totals of the event in hand at
/// totals + b eventPassTotalsStride(P); `term` as in the tile form. Launched plainly.
__global__ void eventPassChunkKernel(const float2* X, const float2* v, int E, int P, int A, const double* w,
                                     float2* factors, double2* partialGrad, double* partialValue, float2* totals,
                                     EventSum term);

#if !defined(ORNEX_CUDA_BUILD)
/// The arithmetic of one chunk of the chunk form, for host passes that form their rows themselves: events [first,
/// last) of X (A x (E P) as above), the gradient's sums sum_j conj(X[a, j]) F[j] in double (without the minus sign)
/// written to grad[0 .. A), the factors (or, for EventSum::Intensity, the totals) to factors + e P when `factors` is
/// not null, S the room for one event's P totals. Returns the range's event sum. Host build only.
double chunkEventSums(const float2* X, const float2* v, long long first, long long last, int P, int A,
                      const double* w, float2* factors, double2* grad, float2* S, EventSum term);
#endif

/// Sums the blocks' partial sums in block order: grad[a] = -sum_b partialGrad[b A + a] (rounded to complex64) for
/// a = blockIdx.x blockDim.x + threadIdx.x < A, and *sum = sum_b partialValue[b] by thread 0. Launched plainly.
__global__ void eventPassFinishKernel(const double2* partialGrad, const double* partialValue, int blocks, int A,
                                      float2* grad, double* sum);

/// Quadratic form of an n x n complex64 matrix M: out[r] = sum_j M[r n + j] x[j] (row sums in double, stored as
/// complex64), *re = sum_r Re(conj(x[r]) out[r]) and *im = sum_r Im(x[r] conj(out[r])), both in double from the
/// double row sums. For the column-major Gram matrix G, element r n + j is G(j, r), so with M = G and x = v:
/// out = dN/dconj(v) and *re = N = sum_{a,b} v_a G(a, b) conj(v_b). M, x, out, re and im are on the current
/// device. Queues the work without synchronising. The host build takes the plain row form
/// (computeQuadraticFormRows), the CUDA build the block form (computeQuadraticFormBlocks). Throws
/// std::invalid_argument for n < 0 or n above kQuadraticFormMaxN.
void computeQuadraticForm(const float2* M, const float2* x, float2* out, double* re, double* im, int n);

/// Largest n of the single-block kernel, which keeps all of M in static shared memory.
constexpr int kQuadraticFormSmallMaxN = 64;
/// Dynamic shared memory the many-block kernel may use per block (of the 48 KiB a block has without opting in;
/// the rest holds its static arrays).
constexpr std::size_t kQuadraticFormDynamicSharedBytes = 47 * 1024;
/// Largest n the many-block kernel supports: each of its 256 blocks keeps one double-precision complex row sum per
/// row it owns in shared memory, next to at least one 32-entry tile of x.
constexpr int kQuadraticFormMaxN = 256 * int((kQuadraticFormDynamicSharedBytes - 32 * sizeof(float2)) / 16);

/// Launch shape of the block form for n: the single-block kernel (`small`, 32 threads up to n = 32, else 128,
/// no dynamic shared memory) or the many-block kernel with clamp(ceil(n/8), 16, 256) blocks of 256 threads, each
/// owning rowsPerBlock = ceil(n/blocks) rows, reading x in tiles of tileEntries entries, with sharedBytes =
/// 16 rowsPerBlock + 8 tileEntries bytes of dynamic shared memory. x fits in one tile up to n = 5968; above,
/// x is read tile by tile.
struct QuadraticFormShape {
  bool small;
  unsigned int blocks;
  unsigned int threads;
  int rowsPerBlock;
  int tileEntries;
  std::size_t sharedBytes;
};

/// Rows each block of the many-block kernel owns with `blocks` blocks: ceil(n / blocks).
__host__ __device__ inline int quadraticFormRowsPerBlock(int n, int blocks) { return (n + blocks - 1) / blocks; }

/// Entries of x per tile of the many-block kernel: all n when they fit beside the row sums in
/// kQuadraticFormDynamicSharedBytes, else the largest multiple of 32 that fits (0 when not even 32 fit).
__host__ __device__ inline int quadraticFormTileEntries(int n, int blocks) {
  const long long rowBytes = 16LL * quadraticFormRowsPerBlock(n, blocks);
  const long long room = (static_cast<long long>(kQuadraticFormDynamicSharedBytes) - rowBytes) / 8;
  if (room >= n) return n;
  return room < 32 ? 0 : static_cast<int>(room / 32 * 32);
}

/// The launch shape computeQuadraticFormBlocks uses for n; throws std::invalid_argument for n < 0 or above
/// kQuadraticFormMaxN.
QuadraticFormShape quadraticFormShape(int n);

/// Block form of computeQuadraticForm: `quadratic_form_small` for n <= 64, else *re and *im zeroed and
/// `quadratic_form_large` (shape from quadraticFormShape). Cooperative launches; queued without synchronising.
void computeQuadraticFormBlocks(const float2* M, const float2* x, float2* out, double* re, double* im, int n);

/// Plain form of computeQuadraticForm: *re and *im zeroed, then quadraticFormRowsKernel with ceil(n/256) blocks of
/// 256 threads. The same sums in double, in another order; no barriers or shuffles.
void computeQuadraticFormRows(const float2* M, const float2* x, float2* out, double* re, double* im, int n);

/// Single-block quadratic form (n <= 64, 32 or 128 threads): M and x are copied to static shared memory; warp w
/// takes rows w, w + warps, ...; lane l sums j = l, l + 32, ... in double, a shuffle tree adds the lanes; the
/// warps' sums of the two form terms are added by warp 0, which stores *re and *im. Launched cooperatively.
__global__ void quadratic_form_small(const float2* M, const float2* x, float2* out, double* re, double* im, int n);

/// Many-block quadratic form (n > 64, 256 threads per block, dynamic shared memory as quadraticFormShape says):
/// block b owns rows [b R, min((b + 1) R, n)), R = ceil(n / gridDim.x); x passes through shared memory in tiles,
/// and each row's double sum over the tiles is kept in shared memory; warp w of the block takes the block's rows
/// w, w + 8, ...; the block's two form terms are added to *re and *im (zeroed by the caller) with one
/// double-precision atomic add each. Launched cooperatively.
__global__ void quadratic_form_large(const float2* M, const float2* x, float2* out, double* re, double* im, int n);

/// Plain row form: thread r < n computes row r in double and its two form terms; blockSumAtomicAdd adds them to
/// *re and *im (zeroed by the caller). Launched plainly, 1-D blocks of a multiple of 32 threads.
__global__ void quadraticFormRowsKernel(const float2* M, const float2* x, float2* out, double* re, double* im, int n);

/// Scales element i < E P A of a sample's amplitude matrix (A x (E P), column-major) by f = sqrt(w[e] s), formed
/// in double, with e = (i / A) / P; f = sqrt(s) when w is null. With s = 1/W this scales every amplitude by
/// sqrt(w_e / W), so that the matrix times its own conjugate transpose is the weighted Gram matrix. The last
/// argument is ignored (callers pass 0). Launch with ceil(E P A / 256) blocks of 256 threads.
__global__ void scalePhspAmpsKernel(float2* amps, const double* w, int E, int P, int A, double s, int reserved);

/// Launches scalePhspAmpsKernel on the current device (ceil(E P A / 256) blocks of 256 threads, nothing for an
/// empty matrix) and returns the launch error.
cudaError_t scalePhspAmps(float2* amps, const double* w, int E, int P, int A, double s);

/// y[i] += x[i] a for i < n, complex64, each component as two single-precision fused multiply-adds:
/// re = fma(-x.im, a.im, fma(x.re, a.re, y.re)), im = fma(x.re, a.im, fma(x.im, a.re, y.im)). Thread t of the
/// (single) block handles i = t, t + blockDim.x, ...; the block index is not used.
__global__ void axpyComplexKernel(float2* y, const float2* x, float2 a, int n);

/// Queues axpyComplexKernel with 1 block of 64 threads on the current device's default stream (no
/// synchronisation).
void axpyComplex(float2* y, const float2* x, float2 a, int n);

/// y[i] = fma(x[i], a, y[i]) in double for i = blockIdx.x blockDim.x + threadIdx.x < n. Launch with ceil(n/256)
/// blocks of 256 threads.
__global__ void daxpy_kernel(double* y, const double* x, double a, int n);

}  // namespace ornex
