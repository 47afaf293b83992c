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

// Per-device scratch of computeFactorNLL. The mutex serialises calls on one device, which share the buffers.
struct FactorNLLScratch {
  std::mutex mutex;
  DeviceBuffer<float2> totals;
  DeviceBuffer<double> sum;
  cublasHandle_t handle = nullptr;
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

std::string onDevice(int device) { return "computeFactorNLL on device " + std::to_string(device) + ": "; }

// Makes room for `n` totals on `device` (the current device). A growing buffer is freed before the larger one is
// allocated, so a failed allocation leaves the scratch empty, never pointing at freed memory.
void reserveScratch(FactorNLLScratch& s, int device, long long n) {
  if (!s.handle) {
    const cublasStatus_t status = cublasCreate_v2(&s.handle);
    if (status != CUBLAS_STATUS_SUCCESS) {
      s.handle = nullptr;
      throw std::runtime_error(onDevice(device) + "cannot create a cuBLAS handle: " + cublasGetStatusString(status));
    }
  }
  if (!s.sum) s.sum = DeviceBuffer<double>(device, 1, "computeFactorNLL event sum");
  if (s.totals.size() < static_cast<std::size_t>(n)) {
    s.totals.reset();
    s.totals = DeviceBuffer<float2>(device, static_cast<std::size_t>(n), "computeFactorNLL per-event totals");
  }
}

unsigned int blocksFor(long long n) { return static_cast<unsigned int>((n + 255) / 256); }

// Clamps a factor component to [-kFactorClamp, kFactorClamp]; fmax returns the other operand for NaN, so a NaN
// component becomes -kFactorClamp.
__host__ __device__ inline double clampFactor(double x) { return fmin(fmax(x, -kFactorClamp), kFactorClamp); }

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

}  // namespace likelihood_kernels_detail

__global__ void computeFactorsAndWeightsKernel(float2* S, double* sum, const double* w, int E, int P,
                                               float2* factors) {
  using namespace likelihood_kernels_detail;
  const long long e = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  double contribution = 0.0;
  if (e < E) {
    float2* s = S + e * P;
    float2* f = factors ? factors + e * P : nullptr;
    double intensity = 0.0;
    for (int p = 0; p < P; ++p)
      intensity = (static_cast<double>(s[p].x) * s[p].x + static_cast<double>(s[p].y) * s[p].y) + intensity;
    const double wt = w ? w[e] : 1.0;
    const bool finite = intensity != 0.0;  // also for NaN
    contribution = finite ? -(wt * log(intensity)) : wt * kZeroIntensityContribution;
    const double factor = finite ? wt / intensity : 0.0;
    for (int p = 0; p < P; ++p) {
      const float2 F = finite ? make_float2(static_cast<float>(clampFactor(s[p].x * factor)),
                                            static_cast<float>(clampFactor(s[p].y * factor)))
                              : make_float2(0.0f, 0.0f);
      if (f) f[p] = F;
      s[p] = make_float2(F.x, -F.y);
    }
  }
  blockSumAtomicAdd(sum, contribution);
}

double computeFactorNLL(const float2* X, const float2* v, float2* grad, int E, int P, int A, const double* w,
                        float2* factors) {
  using namespace likelihood_kernels_detail;
  if (E < 1 || P < 1 || A < 1)
    throw std::invalid_argument("computeFactorNLL: E = " + std::to_string(E) + ", P = " + std::to_string(P) +
                                ", A = " + std::to_string(A) + " (each must be at least 1)");
  const long long n = static_cast<long long>(E) * P;
  if (n * A > 2147483647LL)
    throw std::invalid_argument("computeFactorNLL: the amplitude matrix of " + std::to_string(n * A) +
                                " entries exceeds 2^31 - 1");
  int device = 0;
  cudaGetDevice(&device);
  FactorNLLScratch& scratch = factorNLLScratch(device);
  std::lock_guard<std::mutex> lock(scratch.mutex);
  reserveScratch(scratch, device, n);
  float2* S = scratch.totals.get();
  const int columns = static_cast<int>(n);

  const cuComplex one = make_cuComplex(1.0f, 0.0f), minusOne = make_cuComplex(-1.0f, 0.0f),
                  zero = make_cuComplex(0.0f, 0.0f);
  ORNEX_CUDA_CHECK(cublasCgemv_v2(scratch.handle, CUBLAS_OP_T, A, columns, &one, X, A, v, 1, &zero, S, 1),
                   "cublasCgemv_v2 (per-event totals)");
  ORNEX_CUDA_CHECK(cudaMemset(scratch.sum.get(), 0, sizeof(double)), "cudaMemset (event sum)");
  ORNEX_CUDA_CHECK(
      ORNEX_LAUNCH(computeFactorsAndWeightsKernel, dim3(blocksFor(E)), dim3(256), 0, S, scratch.sum.get(), w, E, P,
                   factors),
      "computeFactorsAndWeightsKernel");
  double total = 0.0;
  ORNEX_CUDA_CHECK(cudaMemcpy(&total, scratch.sum.get(), sizeof(double), cudaMemcpyDeviceToHost),
                   "cudaMemcpy (event sum)");
  // grad = conj(-X conj(F)) with S = conj(F): cuBLAS has no conjugate-without-transpose operation.
  ORNEX_CUDA_CHECK(cublasCgemv_v2(scratch.handle, CUBLAS_OP_N, A, columns, &minusOne, X, A, S, 1, &zero, grad, 1),
                   "cublasCgemv_v2 (coupling gradient)");
  ORNEX_CUDA_CHECK(ORNEX_LAUNCH(conjugateKernel, dim3(blocksFor(A)), dim3(256), 0, grad, A), "conjugateKernel");
  return total;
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

__global__ void conjugateKernel(float2* x, int n) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < n) x[i].y = -x[i].y;
}

__global__ void daxpy_kernel(double* y, const double* x, double a, int n) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < n) y[i] = fma(x[i], a, y[i]);
}

}  // namespace ornex
