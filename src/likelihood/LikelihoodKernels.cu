#include "likelihood/LikelihoodKernels.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "DeviceBuffer.h"

namespace ornex {

// Named rather than anonymous: the module compiles every source into one translation unit.
namespace likelihood_kernels_detail {

// Per-device scratch of computeFactorNLL: the blocks' partial sums, the chunk form's per-block totals and the event
// sum, shared by every caller on the device.
struct FactorNLLScratch {
  std::mutex mutex;     // the partial sums' growth
  std::mutex sumMutex;  // the event sum of computeFactorNLL, from its pass until it is on the host
  DeviceBuffer<double2> partialGrad;
  DeviceBuffer<double> partialValue;
  DeviceBuffer<float2> totals;
  DeviceBuffer<double> sum;
};

// The scratch of `device`, created empty on first use. The table is never freed: its buffers must outlive every
// caller, including static destructors that run after the runtime's own state is gone.
FactorNLLScratch& factorNLLScratch(int device) {
  static std::mutex tableMutex;
  static auto* table = new std::map<int, std::unique_ptr<FactorNLLScratch>>;
  std::lock_guard<std::mutex> lock(tableMutex);
  std::unique_ptr<FactorNLLScratch>& entry = (*table)[device];
  if (!entry) entry = std::make_unique<FactorNLLScratch>();
  return *entry;
}

// Makes room on `device` (the current device) for `blocks` partial sums of A gradient entries and `totals` chunk
// totals.
void reserveScratch(FactorNLLScratch& s, int device, int blocks, int A, std::size_t totals) {
  ensureDeviceBuffer(s.partialValue, device, static_cast<std::size_t>(blocks), "computeFactorNLL partial event sums");
  ensureDeviceBuffer(s.partialGrad, device, static_cast<std::size_t>(blocks) * A, "computeFactorNLL partial gradients");
  ensureDeviceBuffer(s.totals, device, totals, "computeFactorNLL chunk totals");
}

unsigned int blocksFor(long long n) { return static_cast<unsigned int>((n + 255) / 256); }

// Clamps a factor component to [-kFactorClamp, kFactorClamp]; a NaN component fails both comparisons and becomes
// -kFactorClamp. (Comparisons rather than fmin/fmax, which the host build calls through the library.)
__host__ __device__ inline double clampFactor(double x) {
  return x > kFactorClamp ? kFactorClamp : (x >= -kFactorClamp ? x : -kFactorClamp);
}

// Adds the row sum of one complex64 product m * xj to (sr, si) in double (each float product is exact in double).
__host__ __device__ inline void addProduct(float2 m, float2 xj, double& sr, double& si) {
  sr += static_cast<double>(m.x) * xj.x - static_cast<double>(m.y) * xj.y;
  si += static_cast<double>(m.x) * xj.y + static_cast<double>(m.y) * xj.x;
}

// Lane 0 of the warp gets the sums of a and b over the warp's 32 lanes.
__device__ inline void warpSum(double& a, double& b) {
  for (int offset = 16; offset > 0; offset /= 2) {
    a += __shfl_down_sync(0xffffffffu, a, offset);
    b += __shfl_down_sync(0xffffffffu, b, offset);
  }
}

// Stores row r's sum (sr, si) as complex64 and adds its two form terms Re(conj(x_r) s_r), Im(x_r conj(s_r)).
__host__ __device__ inline void finishRow(float2* out, int r, float2 xr, double sr, double si, double& termRe,
                                          double& termIm) {
  out[r] = make_float2(static_cast<float>(sr), static_cast<float>(si));
  termRe += xr.x * sr + xr.y * si;
  termIm += xr.y * sr - xr.x * si;
}

// Sum of the warps' (termRe, termIm) over the block into (*re, *im) of thread 0: stored, or added atomically.
__device__ inline void finishBlock(double termRe, double termIm, double* re, double* im, bool atomic) {
  __shared__ double warpRe[32], warpIm[32];
  const unsigned int lane = threadIdx.x % 32, warp = threadIdx.x / 32;
  if (lane == 0) {
    warpRe[warp] = termRe;
    warpIm[warp] = termIm;
  }
  __syncthreads();
  if (warp != 0) return;
  termRe = lane < blockDim.x / 32 ? warpRe[lane] : 0.0;
  termIm = lane < blockDim.x / 32 ? warpIm[lane] : 0.0;
  warpSum(termRe, termIm);
  if (lane != 0) return;
  if (atomic) {
    atomicAdd(re, termRe);
    atomicAdd(im, termIm);
  } else {
    *re = termRe;
    *im = termIm;
  }
}

void checkQuadraticFormSize(int n) {
  if (n < 0 || n > kQuadraticFormMaxN)
    throw std::invalid_argument("computeQuadraticForm: n = " + std::to_string(n) + " is outside the supported 0 to " +
                                std::to_string(kQuadraticFormMaxN));
}

// a b + c in single precision: one fused multiply-add on a GPU. The host build compiles for x86-64 without FMA
// instructions, where fmaf is a library call, so it multiplies and adds.
__host__ __device__ inline float multiplyAdd(float a, float b, float c) {
#if defined(ORNEX_CUDA_BUILD)
  return fmaf(a, b, c);
#else
  return a * b + c;
#endif
}

// Total of one column: sum_a X[a] v[a] in single precision.
__host__ __device__ inline float2 columnTotal(const float2* x, const float2* v, int A) {
  float sr = 0.0f, si = 0.0f;
  for (int a = 0; a < A; ++a) {
    sr = multiplyAdd(-x[a].y, v[a].y, multiplyAdd(x[a].x, v[a].x, sr));
    si = multiplyAdd(x[a].x, v[a].y, multiplyAdd(x[a].y, v[a].x, si));
  }
  return make_float2(sr, si);
}

// The factor entry (clampFactor(S.x factor), clampFactor(S.y factor)) in complex64, one component at a time.
struct ScaledEntry {
  __host__ __device__ float2 operator()(float2 S, double factor) const {
    return make_float2(static_cast<float>(clampFactor(S.x * factor)), static_cast<float>(clampFactor(S.y * factor)));
  }
};

// One event's factors from its P totals S and its intensity I = sum_p |S[p]|^2, in place: S[p] becomes F[p] =
// w S[p] / I (double, clamped: `scaled`(S[p], w / I)), also stored to f when it is not null; zero factors for I = 0
// or NaN. Returns whether the factors were formed (I != 0, also for NaN).
template <typename Scaled>
__host__ __device__ ORNEX_INLINE bool scaleToFactors(float2* S, int P, double wt, float2* f, double intensity,
                                                     Scaled scaled) {
  const bool finite = intensity != 0.0;  // also for NaN
  const double factor = finite ? wt / intensity : 0.0;
  for (int p = 0; p < P; ++p) {
    const float2 F = finite ? scaled(S[p], factor) : make_float2(0.0f, 0.0f);
    if (f) f[p] = F;
    S[p] = F;
  }
  return finite;
}

// scaleToFactors, returning the event's contribution -w ln I (w ln 1e10 for I = 0 or NaN). For EventSum::Intensity
// the factors are the totals themselves (stored to f) and the contribution is I.
template <typename Scaled>
__host__ __device__ ORNEX_INLINE double factorsOfIntensity(float2* S, int P, double wt, float2* f, EventSum term,
                                                           double intensity, Scaled scaled) {
  if (term == EventSum::Intensity) {
    if (f)
      for (int p = 0; p < P; ++p) f[p] = S[p];
    return intensity;
  }
  return scaleToFactors(S, P, wt, f, intensity, scaled) ? -(wt * log(intensity)) : wt * kZeroIntensityContribution;
}

// factorsOfIntensity with the intensity summed here in double.
__host__ __device__ inline double eventFactors(float2* S, int P, double wt, float2* f, EventSum term) {
  double intensity = 0.0;
  for (int p = 0; p < P; ++p)
    intensity = (static_cast<double>(S[p].x) * S[p].x + static_cast<double>(S[p].y) * S[p].y) + intensity;
  return factorsOfIntensity(S, P, wt, f, term, intensity, ScaledEntry{});
}

// conj(x) F added to (gr, gi) in single precision.
__host__ __device__ inline void addConjProduct(float2 x, float2 F, float& gr, float& gi) {
  gr = multiplyAdd(x.y, F.y, multiplyAdd(x.x, F.x, gr));
  gi = multiplyAdd(-x.y, F.x, multiplyAdd(x.x, F.y, gi));
}

}  // namespace likelihood_kernels_detail

__global__ void eventPassTileKernel(const float2* X, const float2* v, int E, int P, int A, const double* w,
                                    float2* factors, double2* partialGrad, double* partialValue, EventSum term) {
  using namespace likelihood_kernels_detail;
  __shared__ float2 sColumns[kEventPassTileColumns];  // the tile's totals, then its factors
  __shared__ float2 sSlices[kEventPassTileColumns];   // the gradient's partial sums per (slice, amplitude)
  __shared__ double sValues[kEventPassTileColumns / 32];
  const int t = static_cast<int>(threadIdx.x);
  const int eventsPerTile = kEventPassTileColumns / P;
  const long long tiles = (static_cast<long long>(E) + eventsPerTile - 1) / eventsPerTile;
  // For A below the block size, thread t takes amplitude t % A of every slices-th column from t / A on.
  const int slices = A < kEventPassTileColumns ? kEventPassTileColumns / A : 1;
  double2* blockGrad = partialGrad + static_cast<long long>(blockIdx.x) * A;
  for (int a = t; a < A; a += kEventPassTileColumns) blockGrad[a] = make_double2(0.0, 0.0);
  double value = 0.0;
  for (long long tile = blockIdx.x; tile < tiles; tile += gridDim.x) {
    const long long e0 = tile * eventsPerTile;
    const int events = static_cast<int>(min(static_cast<long long>(eventsPerTile), E - e0));
    const int columns = events * P;
    const float2* Xt = X + e0 * P * A;
    if (t < columns) sColumns[t] = columnTotal(Xt + static_cast<long long>(t) * A, v, A);
    __syncthreads();
    if (t < events)
      value += eventFactors(sColumns + t * P, P, w ? w[e0 + t] : 1.0, factors ? factors + (e0 + t) * P : nullptr,
                            term);
    __syncthreads();
    if (slices > 1) {
      const int a = t % A, slice = t / A;
      float gr = 0.0f, gi = 0.0f;
      if (slice < slices)
        for (int j = slice; j < columns; j += slices) addConjProduct(Xt[static_cast<long long>(j) * A + a], sColumns[j], gr, gi);
      sSlices[t] = make_float2(gr, gi);
      __syncthreads();
      if (t < A) {
        double sr = 0.0, si = 0.0;
        for (int k = 0; k < slices; ++k) {
          sr += sSlices[k * A + t].x;
          si += sSlices[k * A + t].y;
        }
        blockGrad[t].x += sr;
        blockGrad[t].y += si;
      }
    } else {
      for (int a = t; a < A; a += kEventPassTileColumns) {
        float gr = 0.0f, gi = 0.0f;
        for (int j = 0; j < columns; ++j) addConjProduct(Xt[static_cast<long long>(j) * A + a], sColumns[j], gr, gi);
        blockGrad[a].x += gr;
        blockGrad[a].y += gi;
      }
    }
    __syncthreads();  // the tile's factors and slices are no longer read
  }
  // The block's event sum, in a fixed order: the warps' shuffle trees, then warp 0 over the warps.
  const int lane = t % 32, warp = t / 32;
  for (int offset = 16; offset > 0; offset /= 2) value += __shfl_down_sync(0xffffffffu, value, offset);
  if (lane == 0) sValues[warp] = value;
  __syncthreads();
  if (warp != 0) return;
  value = lane < kEventPassTileColumns / 32 ? sValues[lane] : 0.0;
  for (int offset = 16; offset > 0; offset /= 2) value += __shfl_down_sync(0xffffffffu, value, offset);
  if (lane == 0) partialValue[blockIdx.x] = value;
}

namespace likelihood_kernels_detail {

// How many events ahead the chunk form asks for rows.
constexpr long long kPrefetchEvents = 4;

// The chunk form's arithmetic, written for a CPU core: four partial sums per total break the chain of dependent
// additions, and restrict-qualified rows let the compiler keep the gradient's sums in vector registers.
__host__ __device__ inline void chunkEventTotals(const float2* __restrict__ x, const float2* __restrict__ v, int P, int A,
                             float2* __restrict__ S) {
  for (int p = 0; p < P; ++p) {
    const float2* __restrict__ xp = x + static_cast<long long>(p) * A;
    float r[4] = {0.0f, 0.0f, 0.0f, 0.0f}, i[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    int a = 0;
    for (; a + 4 <= A; a += 4)
      for (int k = 0; k < 4; ++k) {
        r[k] += xp[a + k].x * v[a + k].x - xp[a + k].y * v[a + k].y;
        i[k] += xp[a + k].x * v[a + k].y + xp[a + k].y * v[a + k].x;
      }
    for (; a < A; ++a) {
      r[0] += xp[a].x * v[a].x - xp[a].y * v[a].y;
      i[0] += xp[a].x * v[a].y + xp[a].y * v[a].x;
    }
    S[p] = make_float2((r[0] + r[1]) + (r[2] + r[3]), (i[0] + i[1]) + (i[2] + i[3]));
  }
}

// grad[a] += sum_p conj(x[p A + a]) F[p], each product in double.
__host__ __device__ inline void chunkEventGradient(const float2* __restrict__ x, const float2* __restrict__ F, int P, int A,
                               double2* __restrict__ grad) {
  for (int p = 0; p < P; ++p) {
    const float2* __restrict__ xp = x + static_cast<long long>(p) * A;
    const double fr = F[p].x, fi = F[p].y;
    for (int a = 0; a < A; ++a) {
      const double xr = xp[a].x, xi = xp[a].y;
      grad[a].x += xr * fr + xi * fi;
      grad[a].y += xr * fi - xi * fr;
    }
  }
}

// Asks for the rows kPrefetchEvents events ahead of x (rowFloats floats per event), within the `remaining` float2
// entries from x on.
__host__ __device__ ORNEX_INLINE void prefetchRows(const float2* x, long long rowFloats, long long remaining) {
  const long long ahead = kPrefetchEvents * rowFloats / 2;
  if (ahead >= remaining) return;
  const char* next = reinterpret_cast<const char*>(x + ahead);
  for (long long byte = 0; byte < rowFloats * 4; byte += 64) ORNEX_PREFETCH(next + byte);
}

#if !defined(ORNEX_CUDA_BUILD)
// The chunk pass for A = 4, 8, 12, 16, 24 or 32 (`passFor`), on whole vectors of four complex64 entries taken as
// eight interleaved floats u: the totals as S_r = sum u (v_r, -v_i) and S_i = sum u (v_i, v_r) over the lanes, the
// gradient's products as g1 += u F_r and g2 += u F_i in double, combined once per chunk into
// sum conj(x) F = (g1[even] + g2[odd], g2[even] - g1[odd]). The loops permute no lanes (the gradient only splits a
// vector into its halves), and with the vectors per row a compile-time count the sums stay in registers.
namespace vector_chunk {

// Every function here is inlined into chunkPass's clones: no vector crosses a call, whatever the target.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

typedef float Floats __attribute__((vector_size(32)));
typedef double Doubles __attribute__((vector_size(32)));

// Eight floats from p, on any alignment.
ORNEX_INLINE Floats load(const float* p) {
  Floats u;
  __builtin_memcpy(&u, p, sizeof u);
  return u;
}

typedef float Floats4 __attribute__((vector_size(16)));
typedef double Doubles2 __attribute__((vector_size(16)));

// (sum of m's lanes, sum of c's lanes), both reduced at once.
ORNEX_INLINE float2 laneSums(Floats m, Floats c) {
  const Floats4 t = __builtin_shufflevector(m, m, 0, 1, 2, 3) + __builtin_shufflevector(m, m, 4, 5, 6, 7);
  const Floats4 s = __builtin_shufflevector(c, c, 0, 1, 2, 3) + __builtin_shufflevector(c, c, 4, 5, 6, 7);
  const Floats4 pairs = __builtin_shufflevector(t, s, 0, 2, 4, 6) + __builtin_shufflevector(t, s, 1, 3, 5, 7);
  const Floats4 sums = pairs + __builtin_shufflevector(pairs, pairs, 1, 0, 3, 2);
  return make_float2(sums[0], sums[2]);
}

// ScaledEntry on a two-double vector: both components at once, without a branch (a NaN takes the low end, as there).
struct ScaledVector {
  ORNEX_INLINE float2 operator()(float2 S, double factor) const {
    const Doubles2 high = {kFactorClamp, kFactorClamp}, low = -high;
    const Doubles2 d = Doubles2{S.x, S.y} * Doubles2{factor, factor};
    const Doubles2 clamped = d > high ? high : (d >= low ? d : low);
    return make_float2(static_cast<float>(clamped[0]), static_cast<float>(clamped[1]));
  }
};

// The intensity sum_p |S[p]|^2 in double, the squares summed per component.
ORNEX_INLINE double intensityOf(const float2* S, int P) {
  Doubles2 squares = {0.0, 0.0};
  for (int p = 0; p < P; ++p) {
    const Doubles2 d = {S[p].x, S[p].y};
    squares += d * d;
  }
  return squares[0] + squares[1];
}

// -sum ln I_e over unit-weight events, the logarithms taken two at a time: ln I1 + ln I2 = ln(I1 I2). A nonzero
// intensity of P complex64 totals lies between 2e-90 (the smallest float, squared) and 2.4e77 P, so the product of
// two stays well within double's range.
struct PairedLogs {
  double sum = 0.0, pending = 1.0;
  bool half = false;
  ORNEX_INLINE void add(double intensity) {
    if (half) sum -= log(pending * intensity);
    else pending = intensity;
    half = !half;
  }
  ORNEX_INLINE double total() const { return half ? sum - log(pending) : sum; }
};

// chunkPass for A = 4 NV amplitudes: events [first, last), the gradient's sums into grad, S the P totals in hand.
template <int NV>
ORNEX_INLINE double pass(const float2* X, const float2* v, long long first, long long last, int P, const double* w,
                         float2* f, double2* grad, float2* S, EventSum term) {
  constexpr int A = 4 * NV;
  Floats V[NV], VSwap[NV];
  for (int j = 0; j < NV; ++j)
    for (int l = 0; l < 4; ++l) {
      const float2 c = v[4 * j + l];
      V[j][2 * l] = c.x;
      V[j][2 * l + 1] = -c.y;
      VSwap[j][2 * l] = c.y;
      VSwap[j][2 * l + 1] = c.x;
    }
  Doubles g1[2 * NV] = {}, g2[2 * NV] = {};
  double value = 0.0;
  const bool pairLogs = w == nullptr && term == EventSum::LogIntensity;
  PairedLogs logs;
  const long long rowFloats = 2LL * P * A;
  for (long long e = first; e < last; ++e) {
    const float* x = reinterpret_cast<const float*>(X + e * P * A);
    prefetchRows(X + e * P * A, rowFloats, last * P * A - e * P * A);
    for (int p = 0; p < P; ++p) {
      Floats m = {}, c = {};
      for (int j = 0; j < NV; ++j) {
        const Floats u = load(x + 2 * A * p + 8 * j);
        m += u * V[j];
        c += u * VSwap[j];
      }
      S[p] = laneSums(m, c);
    }
    const double intensity = intensityOf(S, P);
    if (!pairLogs)
      value += factorsOfIntensity(S, P, w ? w[e] : 1.0, f ? f + e * P : nullptr, term, intensity, ScaledVector{});
    else if (scaleToFactors(S, P, 1.0, f ? f + e * P : nullptr, intensity, ScaledVector{}))
      logs.add(intensity);
    else
      value += kZeroIntensityContribution;
    for (int p = 0; p < P; ++p) {
      const double fr = S[p].x, fi = S[p].y;
      const Doubles FR = {fr, fr, fr, fr}, FI = {fi, fi, fi, fi};
      for (int j = 0; j < NV; ++j) {
        const Floats u = load(x + 2 * A * p + 8 * j);
        const Doubles lo = __builtin_convertvector(__builtin_shufflevector(u, u, 0, 1, 2, 3), Doubles);
        const Doubles hi = __builtin_convertvector(__builtin_shufflevector(u, u, 4, 5, 6, 7), Doubles);
        g1[2 * j] += lo * FR;
        g1[2 * j + 1] += hi * FR;
        g2[2 * j] += lo * FI;
        g2[2 * j + 1] += hi * FI;
      }
    }
  }
  for (int a = 0; a < A; ++a) {
    const int k = 2 * a;  // the flat position of x_r; the vectors hold four doubles
    grad[a] = make_double2(g1[k / 4][k % 4] + g2[(k + 1) / 4][(k + 1) % 4],
                           g2[k / 4][k % 4] - g1[(k + 1) / 4][(k + 1) % 4]);
  }
  return value + logs.total();
}

// pass<NV> for the first NV with A = 4 NV, its event sum to *value; false when A is none of them.
template <int... NV>
ORNEX_INLINE bool passFor(int A, double* value, const float2* X, const float2* v, long long first, long long last,
                          int P, const double* w, float2* f, double2* grad, float2* S, EventSum term) {
  return ((A == 4 * NV && (*value = pass<NV>(X, v, first, last, P, w, f, grad, S, term), true)) || ...);
}

#pragma GCC diagnostic pop

}  // namespace vector_chunk
#endif

// Events [first, last) of the chunk form: the gradient sums into grad (A entries, zeroed here), S holds P totals.
// Returns the chunk's event sum.
ORNEX_VECTOR_CLONES __host__ __device__ double chunkPass(const float2* X, const float2* v, long long first,
                                                        long long last, int P, int A, const double* w,
                                                        float2* factors, double2* grad, float2* S, EventSum term) {
  double value = 0.0;
#if !defined(ORNEX_CUDA_BUILD)
  if (vector_chunk::passFor<1, 2, 3, 4, 6, 8>(A, &value, X, v, first, last, P, w, factors, grad, S, term))
    return value;
#endif
  for (int a = 0; a < A; ++a) grad[a] = make_double2(0.0, 0.0);
  const long long rowFloats = 2LL * P * A;
  for (long long e = first; e < last; ++e) {
    const float2* x = X + e * P * A;
    prefetchRows(x, rowFloats, last * P * A - e * P * A);
    chunkEventTotals(x, v, P, A, S);
    value += eventFactors(S, P, w ? w[e] : 1.0, factors ? factors + e * P : nullptr, term);
    chunkEventGradient(x, S, P, A, grad);
  }
  return value;
}

}  // namespace likelihood_kernels_detail

#if !defined(ORNEX_CUDA_BUILD)
double chunkEventSums(const float2* X, const float2* v, long long first, long long last, int P, int A,
                      const double* w, float2* factors, double2* grad, float2* S, EventSum term) {
  return likelihood_kernels_detail::chunkPass(X, v, first, last, P, A, w, factors, grad, S, term);
}
#endif

__global__ void eventPassChunkKernel(const float2* X, const float2* v, int E, int P, int A, const double* w,
                                     float2* factors, double2* partialGrad, double* partialValue, float2* totals,
                                     EventSum term) {
  using namespace likelihood_kernels_detail;
  const long long b = blockIdx.x, chunks = gridDim.x;
  partialValue[b] = chunkPass(X, v, b * E / chunks, (b + 1) * E / chunks, P, A, w, factors, partialGrad + b * A,
                              totals + b * eventPassTotalsStride(P), term);
}

__global__ void eventPassFinishKernel(const double2* partialGrad, const double* partialValue, int blocks, int A,
                                      float2* grad, double* sum) {
  const long long a = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (a < A) {
    double gr = 0.0, gi = 0.0;
    for (int b = 0; b < blocks; ++b) {
      gr += partialGrad[static_cast<long long>(b) * A + a].x;
      gi += partialGrad[static_cast<long long>(b) * A + a].y;
    }
    grad[a] = make_float2(static_cast<float>(-gr), static_cast<float>(-gi));
  }
  if (a == 0) {
    double total = 0.0;
    for (int b = 0; b < blocks; ++b) total += partialValue[b];
    *sum = total;
  }
}

namespace likelihood_kernels_detail {

// The scratch of the current device, whose number goes to *device.
FactorNLLScratch& currentScratch(int* device) {
  cudaGetDevice(device);
  return factorNLLScratch(*device);
}

void checkEventPass(EventPassForm form, int E, int P, int A) {
  if (E < 1 || P < 1 || A < 1)
    throw std::invalid_argument("computeFactorNLL: E = " + std::to_string(E) + ", P = " + std::to_string(P) +
                                ", A = " + std::to_string(A) + " (each must be at least 1)");
  const long long entries = static_cast<long long>(E) * P * A;
  if (entries > 2147483647LL)
    throw std::invalid_argument("computeFactorNLL: the amplitude matrix of " + std::to_string(entries) +
                                " entries exceeds 2^31 - 1");
  if (form == EventPassForm::Tiles && P > kEventPassTileColumns)
    throw std::invalid_argument("computeFactorNLL: the tile form takes at most " +
                                std::to_string(kEventPassTileColumns) + " polarizations, not " + std::to_string(P));
}

EventPassForm defaultEventPassForm(int P) {
  return kPreferPlainReductions || P > kEventPassTileColumns ? EventPassForm::Chunks : EventPassForm::Tiles;
}

}  // namespace likelihood_kernels_detail

namespace likelihood_kernels_detail {

void queueEventPass(EventPassForm form, EventSum term, const float2* X, const float2* v, float2* grad, int E, int P,
                    int A, const double* w, float2* factors, double* sum) {
  checkEventPass(form, E, P, A);
  int device = 0;
  FactorNLLScratch& scratch = currentScratch(&device);
  // Work queued on one device's stream runs in order, so the next caller's pass cannot overwrite the partial sums
  // before this call's finishing kernel has read them; the lock only guards the buffers' growth.
  std::lock_guard<std::mutex> lock(scratch.mutex);
  const bool tiles = form == EventPassForm::Tiles;
  const int eventsPerTile = tiles ? kEventPassTileColumns / P : 1;
  const int blocks = tiles ? static_cast<int>(std::min<long long>((E + eventsPerTile - 1) / eventsPerTile,
                                                                  kEventPassMaxTileBlocks))
                           : std::min(E, kEventPassChunks);
  reserveScratch(scratch, device, blocks, A, tiles ? 1 : static_cast<std::size_t>(blocks) * eventPassTotalsStride(P));
  if (tiles)
    ORNEX_CUDA_CHECK(ORNEX_LAUNCH_COOPERATIVE(eventPassTileKernel, dim3(blocks), dim3(kEventPassTileColumns), 0, X, v,
                                              E, P, A, w, factors, scratch.partialGrad.get(),
                                              scratch.partialValue.get(), term),
                     "eventPassTileKernel");
  else
    ORNEX_CUDA_CHECK(ORNEX_LAUNCH(eventPassChunkKernel, dim3(blocks), dim3(1), 0, X, v, E, P, A, w, factors,
                                  scratch.partialGrad.get(), scratch.partialValue.get(), scratch.totals.get(),
                                  term),
                     "eventPassChunkKernel");
  ORNEX_CUDA_CHECK(ORNEX_LAUNCH(eventPassFinishKernel, dim3(blocksFor(A)), dim3(256), 0, scratch.partialGrad.get(),
                                scratch.partialValue.get(), blocks, A, grad, sum),
                   "eventPassFinishKernel");
}

}  // namespace likelihood_kernels_detail

void queueFactorNLLAs(EventPassForm form, const float2* X, const float2* v, float2* grad, int E, int P, int A,
                      const double* w, float2* factors, double* sum) {
  likelihood_kernels_detail::queueEventPass(form, EventSum::LogIntensity, X, v, grad, E, P, A, w, factors, sum);
}

void queueIntensitySumsAs(EventPassForm form, const float2* X, const float2* v, float2* grad, int E, int P, int A,
                          float2* totals, double* sum) {
  likelihood_kernels_detail::queueEventPass(form, EventSum::Intensity, X, v, grad, E, P, A, nullptr, totals, sum);
}

void queueIntensitySums(const float2* X, const float2* v, float2* grad, int E, int P, int A, float2* totals,
                        double* sum) {
  queueIntensitySumsAs(likelihood_kernels_detail::defaultEventPassForm(P), X, v, grad, E, P, A, totals, sum);
}

void queueFactorNLL(const float2* X, const float2* v, float2* grad, int E, int P, int A, const double* w,
                    float2* factors, double* sum) {
  queueFactorNLLAs(likelihood_kernels_detail::defaultEventPassForm(P), X, v, grad, E, P, A, w, factors, sum);
}

double computeFactorNLLAs(EventPassForm form, const float2* X, const float2* v, float2* grad, int E, int P, int A,
                          const double* w, float2* factors) {
  using namespace likelihood_kernels_detail;
  checkEventPass(form, E, P, A);
  int device = 0;
  FactorNLLScratch& scratch = currentScratch(&device);
  std::lock_guard<std::mutex> lock(scratch.sumMutex);
  double* sum = ensureDeviceBuffer(scratch.sum, device, 1, "computeFactorNLL event sum");
  queueFactorNLLAs(form, X, v, grad, E, P, A, w, factors, sum);
  double total = 0.0;
  ORNEX_CUDA_CHECK(cudaMemcpy(&total, sum, sizeof(double), cudaMemcpyDeviceToHost), "cudaMemcpy (event sum)");
  return total;
}

double computeFactorNLL(const float2* X, const float2* v, float2* grad, int E, int P, int A, const double* w,
                        float2* factors) {
  return computeFactorNLLAs(likelihood_kernels_detail::defaultEventPassForm(P), X, v, grad, E, P, A, w, factors);
}

QuadraticFormShape quadraticFormShape(int n) {
  using namespace likelihood_kernels_detail;
  checkQuadraticFormSize(n);
  QuadraticFormShape shape{};
  if (n <= kQuadraticFormSmallMaxN) {
    shape.small = true;
    shape.blocks = 1;
    shape.threads = n <= 32 ? 32 : 128;
    shape.rowsPerBlock = n;
    shape.tileEntries = n;
    return shape;
  }
  const int blocks = std::clamp((n + 7) / 8, 16, 256);
  shape.blocks = static_cast<unsigned int>(blocks);
  shape.threads = 256;
  shape.rowsPerBlock = quadraticFormRowsPerBlock(n, blocks);
  shape.tileEntries = quadraticFormTileEntries(n, blocks);
  shape.sharedBytes =
      16 * static_cast<std::size_t>(shape.rowsPerBlock) + 8 * static_cast<std::size_t>(shape.tileEntries);
  return shape;
}

__global__ void quadratic_form_small(const float2* M, const float2* x, float2* out, double* re, double* im, int n) {
  using namespace likelihood_kernels_detail;
  __shared__ float2 sM[kQuadraticFormSmallMaxN * kQuadraticFormSmallMaxN];
  __shared__ float2 sx[kQuadraticFormSmallMaxN];
  for (int i = static_cast<int>(threadIdx.x); i < n * n; i += static_cast<int>(blockDim.x)) sM[i] = M[i];
  for (int i = static_cast<int>(threadIdx.x); i < n; i += static_cast<int>(blockDim.x)) sx[i] = x[i];
  __syncthreads();
  const int lane = static_cast<int>(threadIdx.x % 32), warp = static_cast<int>(threadIdx.x / 32);
  const int warps = static_cast<int>(blockDim.x / 32);
  double termRe = 0.0, termIm = 0.0;
  for (int r = warp; r < n; r += warps) {
    double sr = 0.0, si = 0.0;
    for (int j = lane; j < n; j += 32) addProduct(sM[r * n + j], sx[j], sr, si);
    warpSum(sr, si);
    if (lane == 0) finishRow(out, r, sx[r], sr, si, termRe, termIm);
  }
  finishBlock(termRe, termIm, re, im, false);
}

__global__ void quadratic_form_large(const float2* M, const float2* x, float2* out, double* re, double* im, int n) {
  using namespace likelihood_kernels_detail;
  ORNEX_DYNAMIC_SHARED(double2, quadraticFormShared);
  const int blocks = static_cast<int>(gridDim.x);
  const int rows = quadraticFormRowsPerBlock(n, blocks), tile = quadraticFormTileEntries(n, blocks);
  const int first = static_cast<int>(blockIdx.x) * rows, last = min(first + rows, n);
  if (first >= n) return;  // the whole block: no barrier is left waiting
  double2* rowSums = quadraticFormShared;
  float2* sx = reinterpret_cast<float2*>(quadraticFormShared + rows);
  const int lane = static_cast<int>(threadIdx.x % 32), warp = static_cast<int>(threadIdx.x / 32);
  const int warps = static_cast<int>(blockDim.x / 32);
  for (int i = static_cast<int>(threadIdx.x); i < rows; i += static_cast<int>(blockDim.x))
    rowSums[i] = make_double2(0.0, 0.0);
  for (int start = 0; start < n; start += tile) {
    const int count = min(tile, n - start);
    __syncthreads();  // the previous tile is no longer read
    for (int i = static_cast<int>(threadIdx.x); i < count; i += static_cast<int>(blockDim.x)) sx[i] = x[start + i];
    __syncthreads();
    for (int r = first + warp; r < last; r += warps) {
      const float2* row = M + static_cast<long long>(r) * n + start;
      double sr = 0.0, si = 0.0;
      for (int j = lane; j < count; j += 32) addProduct(row[j], sx[j], sr, si);
      warpSum(sr, si);
      if (lane == 0) {
        rowSums[r - first].x += sr;
        rowSums[r - first].y += si;
      }
    }
  }
  double termRe = 0.0, termIm = 0.0;
  if (lane == 0)
    for (int r = first + warp; r < last; r += warps)
      finishRow(out, r, x[r], rowSums[r - first].x, rowSums[r - first].y, termRe, termIm);
  finishBlock(termRe, termIm, re, im, true);
}

__global__ void quadraticFormRowsKernel(const float2* M, const float2* x, float2* out, double* re, double* im, int n) {
  using namespace likelihood_kernels_detail;
  const int r = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  double termRe = 0.0, termIm = 0.0;
  if (r < n) {
    const float2* row = M + static_cast<long long>(r) * n;
    double sr = 0.0, si = 0.0;
    for (int j = 0; j < n; ++j) addProduct(row[j], x[j], sr, si);
    finishRow(out, r, x[r], sr, si, termRe, termIm);
  }
  blockSumAtomicAdd(re, termRe);
  blockSumAtomicAdd(im, termIm);
}

void computeQuadraticFormBlocks(const float2* M, const float2* x, float2* out, double* re, double* im, int n) {
  const QuadraticFormShape shape = quadraticFormShape(n);
  if (shape.small) {
    ORNEX_CUDA_CHECK(
        ORNEX_LAUNCH_COOPERATIVE(quadratic_form_small, dim3(1), dim3(shape.threads), 0, M, x, out, re, im, n),
        "quadratic_form_small");
    return;
  }
  ORNEX_CUDA_CHECK(cudaMemsetAsync(re, 0, sizeof(double), 0), "cudaMemsetAsync (quadratic form)");
  ORNEX_CUDA_CHECK(cudaMemsetAsync(im, 0, sizeof(double), 0), "cudaMemsetAsync (quadratic form)");
  ORNEX_CUDA_CHECK(ORNEX_LAUNCH_COOPERATIVE(quadratic_form_large, dim3(shape.blocks), dim3(shape.threads),
                                            shape.sharedBytes, M, x, out, re, im, n),
                   "quadratic_form_large");
}

void computeQuadraticFormRows(const float2* M, const float2* x, float2* out, double* re, double* im, int n) {
  using namespace likelihood_kernels_detail;
  checkQuadraticFormSize(n);
  ORNEX_CUDA_CHECK(cudaMemsetAsync(re, 0, sizeof(double), 0), "cudaMemsetAsync (quadratic form)");
  ORNEX_CUDA_CHECK(cudaMemsetAsync(im, 0, sizeof(double), 0), "cudaMemsetAsync (quadratic form)");
  if (n == 0) return;
  ORNEX_CUDA_CHECK(ORNEX_LAUNCH(quadraticFormRowsKernel, dim3(blocksFor(n)), dim3(256), 0, M, x, out, re, im, n),
                   "quadraticFormRowsKernel");
}

void computeQuadraticForm(const float2* M, const float2* x, float2* out, double* re, double* im, int n) {
  if constexpr (kPreferPlainReductions)
    computeQuadraticFormRows(M, x, out, re, im, n);
  else
    computeQuadraticFormBlocks(M, x, out, re, im, n);
}

__global__ void scalePhspAmpsKernel(float2* amps, const double* w, int E, int P, int A, double s, int /*reserved*/) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= static_cast<long long>(E) * P * A) return;
  const long long e = (i / A) / P;
  const float f = static_cast<float>(w ? sqrt(w[e] * s) : sqrt(s));
  amps[i] = make_float2(amps[i].x * f, amps[i].y * f);
}

cudaError_t scalePhspAmps(float2* amps, const double* w, int E, int P, int A, double s) {
  using namespace likelihood_kernels_detail;
  const long long n = static_cast<long long>(E) * P * A;
  if (n <= 0) return cudaSuccess;
  return ORNEX_LAUNCH(scalePhspAmpsKernel, dim3(blocksFor(n)), dim3(256), 0, amps, w, E, P, A, s, 0);
}

__global__ void axpyComplexKernel(float2* y, const float2* x, float2 a, int n) {
  for (int i = static_cast<int>(threadIdx.x); i < n; i += static_cast<int>(blockDim.x)) {
    const float2 xi = x[i];
    float2 yi = y[i];
    yi.x = fmaf(-xi.y, a.y, fmaf(xi.x, a.x, yi.x));
    yi.y = fmaf(xi.x, a.y, fmaf(xi.y, a.x, yi.y));
    y[i] = yi;
  }
}

void axpyComplex(float2* y, const float2* x, float2 a, int n) {
  ORNEX_CUDA_CHECK(ORNEX_LAUNCH(axpyComplexKernel, dim3(1), dim3(64), 0, y, x, a, n), "axpyComplexKernel");
}

__global__ void daxpy_kernel(double* y, const double* x, double a, int n) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < n) y[i] = fma(x[i], a, y[i]);
}

}  // namespace ornex
