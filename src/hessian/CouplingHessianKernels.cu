// Kernels and host routines of the coupling block of the Hessian.

#include "hessian/CouplingHessianKernels.h"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "DeviceBuffer.h"
#include "Workspace.h"
#include "likelihood/BlasHandle.h"

namespace ornex {

namespace {

constexpr unsigned int kHessianThreads = 256;

int hessianDevice() {
  int device = 0;
  cudaGetDevice(&device);
  return device;
}

unsigned int hessianBlocks(long long n) { return static_cast<unsigned int>((n + kHessianThreads - 1) / kHessianThreads); }

void checkHessianLaunch(cudaError_t err, const char* what) {
  if (err != cudaSuccess) {
    cudaGetLastError();
    throw std::runtime_error(std::string(what) + " failed on device " + std::to_string(hessianDevice()) + ": " +
                             cudaGetErrorString(err));
  }
}

/// Entry (r, s) of the Hessian of c M conj(c) for the Hermitian K x K matrix M read at element(r, s) = M(r, s).
template <typename Element>
__host__ __device__ double hermitianFormHessian(Element element, int r, int s, int K) {
  if (r < K && s < K) return 2.0 * element(r, s).x;
  if (r < K) return 2.0 * element(r, s - K).y;
  if (s < K) return -2.0 * element(r - K, s).y;
  return 2.0 * element(r - K, s - K).x;
}

}  // namespace

int hessianBatchSize(int K, int nEv, std::size_t freeBytes) {
  const unsigned long long perEvent = 8ULL * K * K + 8ULL * (2 * K + 2);
  const unsigned long long budget = std::min<unsigned long long>(kHessianBatchBytes, freeBytes / 4);
  const unsigned long long batch = std::min<unsigned long long>(budget / perEvent, static_cast<unsigned long long>(nEv));
  return static_cast<int>(std::max<unsigned long long>(batch, 1));
}

void checkHessianAmplitudeCount(int K, const char* where) {
  if (K < 1 || K > kMaxHessianAmplitudes)
    throw std::invalid_argument(std::string(where) + ": the coupling Hessian takes 1 to " +
                                std::to_string(kMaxHessianAmplitudes) + " amplitudes, got " + std::to_string(K));
}

namespace coupling_hessian_detail {

// b_e (2K doubles: Re and -Im of sum_p A_e(r, p) conj(S_p)) of one event with S_p = sum_k c_k A_e(k, p), all in
// double; returns I_e = sum_p |S_p|^2.
__host__ __device__ inline double eventGradient(const float2* Ae, const float2* c, int nPol, int K, double* be) {
  for (int r = 0; r < 2 * K; ++r) be[r] = 0.0;
  double intensity = 0.0;
  for (int p = 0; p < nPol; ++p) {
    const float2* Ap = Ae + static_cast<long long>(p) * K;
    double sRe = 0.0, sIm = 0.0;  // S_p = sum_k c_k A(k, p)
    for (int k = 0; k < K; ++k) {
      sRe += double(c[k].x) * Ap[k].x - double(c[k].y) * Ap[k].y;
      sIm += double(c[k].x) * Ap[k].y + double(c[k].y) * Ap[k].x;
    }
    intensity += sRe * sRe + sIm * sIm;
    // sum_j M(r, j) conj(c_j) = sum_p A(r, p) conj(S_p)
    for (int r = 0; r < K; ++r) {
      be[r] += double(Ap[r].x) * sRe + double(Ap[r].y) * sIm;
      be[K + r] -= double(Ap[r].y) * sRe - double(Ap[r].x) * sIm;
    }
  }
  return intensity;
}

// The coefficients 4 u / I^2 and u / I of an event, u = sign w_e, I floored at 1e-30 (a NaN stays NaN).
__host__ __device__ inline void eventCoefficients(double intensity, double u, double* coef) {
  if (!(intensity > 0.0) && intensity == intensity) intensity = 1e-30;
  coef[0] = 4.0 * u / (intensity * intensity);
  coef[1] = u / intensity;
}

}  // namespace coupling_hessian_detail

__global__ void eventGradientKernel(const float2* A, const float2* c, const double* w, double sign, double* b,
                                    double* coef, int nBatch, int nPol, int K) {
  using namespace coupling_hessian_detail;
  const int e = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (e >= nBatch) return;
  double* be = b + static_cast<long long>(e) * 2 * K;
  const double intensity = eventGradient(A + static_cast<long long>(e) * nPol * K, c, nPol, K, be);
  eventCoefficients(intensity, sign * (w != nullptr ? w[e] : 1.0), coef + 2 * e);
}

__global__ void accumulateEventHessianKernel(const float2* M, const double* b, const double* coef, double* H,
                                             int nBatch, int K) {
  const long long idx = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  const int n = 2 * K;
  if (idx >= static_cast<long long>(n) * n) return;
  const int r = static_cast<int>(idx / n), s = static_cast<int>(idx % n);
  const int first = static_cast<int>(blockIdx.y) * kHessianEventsPerThread;
  const int last = first + kHessianEventsPerThread < nBatch ? first + kHessianEventsPerThread : nBatch;
  double sum = 0.0;
  for (int e = first; e < last; ++e) {
    const float2* Me = M + static_cast<long long>(e) * K * K;
    const double* be = b + static_cast<long long>(e) * n;
    const auto element = [Me, K](int i, int j) { return Me[i + static_cast<long long>(j) * K]; };
    sum += coef[2 * e] * be[r] * be[s] - coef[2 * e + 1] * hermitianFormHessian(element, r, s, K);
  }
  if (last > first) atomicAdd(H + idx, sum);
}

namespace coupling_hessian_detail {

// Doubles of one chunk's partial sums: the upper triangle of sum coef0 b b^T (stored as the full (2K)^2 array),
// the upper triangle of sum coef1 M_e (K^2 complex as 2 K^2 doubles) and the event in hand's b (2K), rounded up to
// whole 64-byte lines so that chunks, which run on different CPU threads, never write to one cache line.
__host__ __device__ inline long long chunkHessianDoubles(int K) {
  return (4LL * K * K + 2LL * K * K + 2LL * K + 7) / 8 * 8;
}

// One event's terms of a chunk's sums: bb[r 2K + s] += coef0 b_r b_s for r <= s, and m[2 (i K + j)] += coef1
// M_e(i, j) (real, imaginary) for i <= j, with M_e = sum_p a_p a_p^H. The sums and b are distinct arrays, which
// lets the compiler keep the rows' updates in vector registers.
__host__ __device__ inline void addEventHessianTerms(const float2* __restrict__ Ae, const double* __restrict__ be,
                                                     const double* coef, int nPol, int K, double* __restrict__ bb,
                                                     double* __restrict__ m) {
  const int n = 2 * K;
  for (int r = 0; r < n; ++r) {
    const double scaled = coef[0] * be[r];
    double* __restrict__ row = bb + static_cast<long long>(r) * n;
    for (int s2 = r; s2 < n; ++s2) row[s2] += scaled * be[s2];
  }
  for (int p = 0; p < nPol; ++p) {
    const float2* __restrict__ Ap = Ae + static_cast<long long>(p) * K;
    for (int i = 0; i < K; ++i) {
      const double ar = coef[1] * Ap[i].x, ai = coef[1] * Ap[i].y;
      double* __restrict__ row = m + 2LL * i * K;
      for (int j = i; j < K; ++j) {  // coef1 a_i conj(a_j)
        row[2 * j] += ar * Ap[j].x + ai * Ap[j].y;
        row[2 * j + 1] += ai * Ap[j].x - ar * Ap[j].y;
      }
    }
  }
}

// The chunk's sums over events [first, last) (`addEventHessianTerms`), each product in double.
ORNEX_VECTOR_CLONES __host__ __device__ void chunkHessianSums(const float2* A, const float2* c, const double* w,
                                                             double sign, long long first, long long last, int nPol,
                                                             int K, double* partial) {
  double* bb = partial;
  double* m = partial + 4LL * K * K;
  double* be = m + 2LL * K * K;
  for (long long i = 0; i < 6LL * K * K; ++i) partial[i] = 0.0;
  for (long long e = first; e < last; ++e) {
    const float2* Ae = A + e * nPol * K;
    double coef[2];
    eventCoefficients(eventGradient(Ae, c, nPol, K, be), sign * (w != nullptr ? w[e] : 1.0), coef);
    addEventHessianTerms(Ae, be, coef, nPol, K, bb, m);
  }
}

}  // namespace coupling_hessian_detail

__global__ void chunkHessianKernel(const float2* A, const float2* c, const double* w, double sign, int nEv, int nPol,
                                   int K, double* partials) {
  using namespace coupling_hessian_detail;
  const long long b = blockIdx.x, chunks = gridDim.x;
  chunkHessianSums(A, c, w, sign, b * nEv / chunks, (b + 1) * nEv / chunks, nPol, K,
                   partials + b * chunkHessianDoubles(K));
}

__global__ void foldChunkHessianKernel(const double* partials, int chunks, int K, double* H) {
  using namespace coupling_hessian_detail;
  const long long idx = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  const int n = 2 * K;
  if (idx >= static_cast<long long>(n) * n) return;
  const int r = static_cast<int>(idx / n), s = static_cast<int>(idx % n);
  // The entry of M's upper triangle that (r, s) reads, conjugated below the diagonal.
  const int i = r % K, j = s % K;
  const int lo = i < j ? i : j, hi = i < j ? j : i;
  const long long bbAt = static_cast<long long>(r < s ? r : s) * n + (r < s ? s : r);
  const long long mAt = 4LL * K * K + 2LL * (static_cast<long long>(lo) * K + hi);
  double bb = 0.0, mr = 0.0, mi = 0.0;
  for (int k = 0; k < chunks; ++k) {
    const double* partial = partials + k * chunkHessianDoubles(K);
    bb += partial[bbAt];
    mr += partial[mAt];
    mi += partial[mAt + 1];
  }
  if (i > j) mi = -mi;
  const auto element = [mr, mi](int, int) { return make_double2(mr, mi); };
  H[idx] += bb - hermitianFormHessian(element, r, s, K);
}

__global__ void phspGradientKernel(const float2* G, const float2* c, double* yv, int K) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= K) return;
  double re = 0.0, im = 0.0;
  for (int j = 0; j < K; ++j) {
    const float2 g = G[j + static_cast<long long>(i) * K];
    re += double(g.x) * c[j].x - double(g.y) * c[j].y;
    im += double(g.x) * c[j].y + double(g.y) * c[j].x;
  }
  yv[i] = re;
  yv[K + i] = im;
}

__global__ void phspHessianKernel(const float2* G, const double* yv, double invN, double nSignal, double* H, int K) {
  const long long idx = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  const int n = 2 * K;
  if (idx >= static_cast<long long>(n) * n) return;
  const int r = static_cast<int>(idx / n), s = static_cast<int>(idx % n);
  const auto element = [G, K](int i, int j) { return G[i + static_cast<long long>(j) * K]; };
  H[idx] += nSignal * (hermitianFormHessian(element, r, s, K) * invN - 4.0 * yv[r] * yv[s] * invN * invN);
}

__global__ void reduceHessianKernel(const double* Hfull, double* Hred, const int* ref, const int* mem,
                                    const double* ratioRe, const double* ratioIm, int nPairs, int nV, int K) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int j = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (i >= 2 * nV || j >= 2 * nV) return;
  const bool imI = i >= nV, imJ = j >= nV;
  const int baseI = imI ? i - nV : i, baseJ = imJ ? j - nV : j;
  const int fullI = imI ? K + baseI : baseI, fullJ = imJ ? K + baseJ : baseJ;
  const long long n = 2LL * K;
  double acc = Hfull[fullI * n + fullJ];
  for (int q = 0; q < nPairs; ++q) {
    if (ref[q] != baseJ) continue;
    acc += (imJ ? ratioIm[q] : ratioRe[q]) * Hfull[fullI * n + (imJ ? K + mem[q] : mem[q])];
  }
  for (int p = 0; p < nPairs; ++p) {
    if (ref[p] != baseI) continue;
    const double ratioP = imI ? ratioIm[p] : ratioRe[p];
    const long long rowP = (imI ? K + mem[p] : mem[p]) * n;
    acc += ratioP * Hfull[rowP + fullJ];
    for (int q = 0; q < nPairs; ++q) {
      if (ref[q] != baseJ) continue;
      acc += ratioP * (imJ ? ratioIm[q] : ratioRe[q]) * Hfull[rowP + (imJ ? K + mem[q] : mem[q])];
    }
  }
  Hred[static_cast<long long>(i) * 2 * nV + j] = acc;
}

namespace {

void checkDataHessianShape(int nEv, int nPol, int K) {
  checkHessianAmplitudeCount(K, "computeDataHessianContrib");
  if (nEv < 0 || nPol < 1)
    throw std::invalid_argument("computeDataHessianContrib: bad event count " + std::to_string(nEv) +
                                " or polarization count " + std::to_string(nPol));
}

/// The array `what` of n elements on `device`: the workspace's when there is one, else `local`'s.
template <typename T>
T* scratchArray(CouplingHessianWorkspace* workspace, DeviceBuffer<T>& local, int device, std::size_t n,
                const char* what) {
  if (workspace) return workspace->buffers.get<T>(what, device, n);
  local = DeviceBuffer<T>(device, n, what);
  return local.get();
}

/// The bytes the workspace's arrays `what` hold on `device`: free for this call's arrays.
std::size_t heldBytes(const CouplingHessianWorkspace* workspace, int device, std::initializer_list<const char*> what) {
  std::size_t held = 0;
  if (workspace)
    for (const char* name : what) held += workspace->buffers.bytes(name, device);
  return held;
}

constexpr const char* kEventMatrices = "coupling Hessian event matrices";
constexpr const char* kEventGradients = "coupling Hessian event gradients";
constexpr const char* kEventCoefficients = "coupling Hessian event coefficients";
constexpr const char* kChunkSums = "coupling Hessian chunk sums";

// The batch form: event matrices from one strided batched product per batch, then one thread per block entry.
void dataHessianInBatches(const float2* A, const float2* c, const double* w, double sign, double* H, int nEv,
                          int nPol, int K, CouplingHessianWorkspace* workspace) {
  const int device = hessianDevice();
  const int batch = hessianBatchSize(
      K, nEv,
      workspaceFreeBytes({kernelAddress(eventGradientKernel), kernelAddress(accumulateEventHessianKernel)}) +
          heldBytes(workspace, device, {kEventMatrices, kEventGradients, kEventCoefficients}));
  DeviceBuffer<float2> localM;
  DeviceBuffer<double> localB, localCoef;
  float2* M = scratchArray(workspace, localM, device, static_cast<std::size_t>(batch) * K * K, kEventMatrices);
  double* b = scratchArray(workspace, localB, device, static_cast<std::size_t>(batch) * 2 * K, kEventGradients);
  double* coef = scratchArray(workspace, localCoef, device, static_cast<std::size_t>(batch) * 2, kEventCoefficients);
  BlasHandle localBlas;
  if (workspace) {
    if (workspace->blas.size() <= static_cast<std::size_t>(device)) workspace->blas.resize(device + 1);
    if (!workspace->blas[device].get() || workspace->blas[device].device() != device)
      workspace->blas[device] = BlasHandle(device);
  } else {
    localBlas = BlasHandle(device);
  }
  const BlasHandle& blas = workspace ? workspace->blas[device] : localBlas;
  const cuComplex one = make_cuComplex(1.0f, 0.0f), zero = make_cuComplex(0.0f, 0.0f);
  const long long stride = static_cast<long long>(nPol) * K;
  const long long entries = 4LL * K * K;
  for (int start = 0; start < nEv; start += batch) {
    const int n = std::min(batch, nEv - start);
    const float2* Ab = A + static_cast<long long>(start) * stride;
    // M_e = A_e A_e^H, column-major: element (r, s) at r + s K is M_e(r, s).
    if (cublasCgemmStridedBatched(blas.get(), CUBLAS_OP_N, CUBLAS_OP_C, K, K, nPol, &one, Ab, K, stride, Ab, K, stride,
                                  &zero, M, K, static_cast<long long>(K) * K, n) != CUBLAS_STATUS_SUCCESS)
      throw std::runtime_error("computeDataHessianContrib: cublasCgemmStridedBatched failed on device " +
                               std::to_string(device));
    checkHessianLaunch(ORNEX_LAUNCH(eventGradientKernel, dim3(hessianBlocks(n)), dim3(kHessianThreads), 0, Ab, c,
                             w != nullptr ? w + start : nullptr, sign, b, coef, n, nPol, K),
                "eventGradientKernel");
    const dim3 grid(hessianBlocks(entries), (n + kHessianEventsPerThread - 1) / kHessianEventsPerThread);
    checkHessianLaunch(ORNEX_LAUNCH(accumulateEventHessianKernel, grid, dim3(kHessianThreads), 0, M, b, coef, H, n, K),
                "accumulateEventHessianKernel");
  }
  ORNEX_CUDA_CHECK(cudaDeviceSynchronize(), "accumulateEventHessianKernel");
}

// The chunk form: each chunk of events sums its own partial block, folded into H in chunk order.
void dataHessianInChunks(const float2* A, const float2* c, const double* w, double sign, double* H, int nEv,
                         int nPol, int K, CouplingHessianWorkspace* workspace) {
  using namespace coupling_hessian_detail;
  const int device = hessianDevice();
  const int chunks = hessianChunkCount(
      K, nEv, workspaceFreeBytes({kernelAddress(chunkHessianKernel)}) + heldBytes(workspace, device, {kChunkSums}));
  DeviceBuffer<double> local;
  double* partials =
      scratchArray(workspace, local, device, static_cast<std::size_t>(chunks) * chunkHessianDoubles(K), kChunkSums);
  checkHessianLaunch(ORNEX_LAUNCH(chunkHessianKernel, dim3(chunks), dim3(1), 0, A, c, w, sign, nEv, nPol, K, partials),
                     "chunkHessianKernel");
  checkHessianLaunch(ORNEX_LAUNCH(foldChunkHessianKernel, dim3(hessianBlocks(4LL * K * K)), dim3(kHessianThreads), 0,
                                  partials, chunks, K, H),
                     "foldChunkHessianKernel");
  ORNEX_CUDA_CHECK(cudaDeviceSynchronize(), "foldChunkHessianKernel");
}

}  // namespace

int hessianChunkCount(int K, int nEv, std::size_t freeBytes) {
  const unsigned long long perChunk = 8ULL * coupling_hessian_detail::chunkHessianDoubles(K);
  const unsigned long long budget = std::min<unsigned long long>(kHessianBatchBytes, freeBytes / 4);
  const unsigned long long chunks =
      std::min<unsigned long long>({budget / perChunk, static_cast<unsigned long long>(kHessianChunks),
                                    static_cast<unsigned long long>(nEv)});
  return static_cast<int>(std::max<unsigned long long>(chunks, 1));
}

void computeDataHessianContribAs(EventHessianForm form, const float2* A, const float2* c, const double* w, double sign,
                                 double* H, int nEv, int nPol, int K, CouplingHessianWorkspace* workspace) {
  checkDataHessianShape(nEv, nPol, K);
  if (nEv == 0) return;
  if (form == EventHessianForm::Chunks)
    dataHessianInChunks(A, c, w, sign, H, nEv, nPol, K, workspace);
  else
    dataHessianInBatches(A, c, w, sign, H, nEv, nPol, K, workspace);
}

void computeDataHessianContrib(const float2* A, const float2* c, const double* w, double sign, double* H, int nEv,
                               int nPol, int K, CouplingHessianWorkspace* workspace) {
  computeDataHessianContribAs(kPreferPlainReductions ? EventHessianForm::Chunks : EventHessianForm::Batches, A, c, w,
                              sign, H, nEv, nPol, K, workspace);
}

void computePhspHessian(const float2* G, const float2* c, double N, double nSignal, double* H, int K,
                        CouplingHessianWorkspace* workspace) {
  checkHessianAmplitudeCount(K, "computePhspHessian");
  DeviceBuffer<double> local;
  double* yv = scratchArray(workspace, local, hessianDevice(), static_cast<std::size_t>(2 * K),
                            "coupling Hessian normalisation gradient");
  checkHessianLaunch(ORNEX_LAUNCH(phspGradientKernel, dim3(hessianBlocks(K)), dim3(kHessianThreads), 0, G, c, yv, K),
                     "phspGradientKernel");
  checkHessianLaunch(ORNEX_LAUNCH(phspHessianKernel, dim3(hessianBlocks(4LL * K * K)), dim3(kHessianThreads), 0, G, yv,
                                  1.0 / N, nSignal, H, K),
              "phspHessianKernel");
  ORNEX_CUDA_CHECK(cudaDeviceSynchronize(), "phspHessianKernel");
}

void reduceHessianWithConstraints(const double* Hfull, double* Hred, const int* ref, const int* mem,
                                  const double* ratioRe, const double* ratioIm, int nPairs, int nV, int K) {
  if (nV < 0 || nV > K)
    throw std::invalid_argument("reduceHessianWithConstraints: " + std::to_string(nV) + " free couplings of " +
                                std::to_string(K));
  if (nV == 0) return;
  const unsigned int tiles = static_cast<unsigned int>((2 * nV + 15) / 16);
  checkHessianLaunch(ORNEX_LAUNCH(reduceHessianKernel, dim3(tiles, tiles), dim3(16, 16), 0, Hfull, Hred, ref, mem, ratioRe,
                           ratioIm, nPairs, nV, K),
              "reduceHessianKernel");
  ORNEX_CUDA_CHECK(cudaDeviceSynchronize(), "reduceHessianKernel");
}

}  // namespace ornex
