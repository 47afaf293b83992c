#include "results/ResultKernels.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "DeviceBuffer.h"
#include "likelihood/BlasHandle.h"

namespace ornex {

// Named rather than anonymous: the module compiles every source into one translation unit.
namespace result_kernels_detail {

constexpr int kResultThreads = 128;

unsigned int resultBlocks(int nEv) { return static_cast<unsigned int>((nEv + kResultThreads - 1) / kResultThreads); }

void refuse(const std::string& what) { throw std::invalid_argument("computeResults: " + what); }

// Refuses arguments that the kernels could not handle safely, before anything is launched.
void checkResultArguments(const float2* amps, const float2* couplings, const double* w, const double* S,
                          const double* P, const double* I, const int* counts, int nRes, int nEv, int nAmp, int nPol,
                          int chunkEvents) {
  if (nRes < 1) refuse("nRes = " + std::to_string(nRes) + " (needs at least one resonance combination)");
  if (nEv < 0) refuse("nEv = " + std::to_string(nEv) + " is negative");
  if (chunkEvents < 0) refuse("chunkEvents = " + std::to_string(chunkEvents) + " is negative");
  if (nAmp < 1 || nPol < 1)
    refuse("nAmp = " + std::to_string(nAmp) + " and nPol = " + std::to_string(nPol) + " must be at least 1");
  if (static_cast<long long>(nAmp) * nEv * nPol >= (1LL << 31))
    refuse("the amplitude matrix of " + std::to_string(nAmp) + " x " + std::to_string(nEv) + " x " +
           std::to_string(nPol) + " entries exceeds 2^31 - 1 entries");
  if (nEv == 0) return;
  if (!amps || !couplings || !w || !S || !P || !I || !counts) refuse("a device pointer is null");
}

// Refuses counts that are negative or claim more columns than the amplitude matrix has.
void checkResultCounts(const int* counts, int nRes, int nAmp, int device) {
  std::vector<int> host(nRes);
  const cudaError_t err = cudaMemcpy(host.data(), counts, nRes * sizeof(int), cudaMemcpyDeviceToHost);
  if (err != cudaSuccess)
    throw std::runtime_error("computeResults on device " + std::to_string(device) +
                             ": cannot read the combination counts: " + cudaGetErrorString(err));
  long long total = 0;
  for (int r = 0; r < nRes; ++r) {
    if (host[r] < 0) refuse("combination " + std::to_string(r) + " has a negative count " + std::to_string(host[r]));
    total += host[r];
  }
  if (total > nAmp)
    refuse("the combination counts sum to " + std::to_string(total) + ", more than the " + std::to_string(nAmp) +
           " amplitude columns");
}

void checkKernel(cudaError_t err, int device) {
  if (err == cudaSuccess) return;
  cudaGetLastError();
  throw std::runtime_error(std::string("Kernel error: ") + cudaGetErrorString(err) + " (computeResults on device " +
                             std::to_string(device) + ")");
}

void checkBlas(cublasStatus_t status, const char* call, int device) {
  const cudaError_t err = cudaGetLastError();
  if (status != CUBLAS_STATUS_SUCCESS || err != cudaSuccess)
    throw std::runtime_error(
        std::string("cuBLAS error: ") + call + ": " +
        (status != CUBLAS_STATUS_SUCCESS ? cublasGetStatusString(status) : cudaGetErrorString(err)) +
        " (computeResults on device " + std::to_string(device) + ")");
}

// T = X^T c (transpose without conjugation) for the nAmp x n matrix X.
void computeTotals(const BlasHandle& handle, float2* T, const float2* amps, const float2* couplings, int nAmp, int n,
                   int device) {
  const cuComplex one{1.0f, 0.0f}, zero{0.0f, 0.0f};
  checkBlas(cublasCgemv_v2(handle.get(), CUBLAS_OP_T, nAmp, n, &one, amps, nAmp, couplings, 1, &zero, T, 1),
            "cublasCgemv", device);
}

double readSum(const double* S, int device) {
  double s = 0.0;
  const cudaError_t err = cudaMemcpy(&s, S, sizeof(double), cudaMemcpyDeviceToHost);
  if (err != cudaSuccess)
    throw std::runtime_error("computeResults on device " + std::to_string(device) +
                             ": cannot read the fit weight sum: " + cudaGetErrorString(err));
  return s;
}

// Adds the interference terms of the events in chunks of `chunk`: per chunk the combination amplitudes B and
// intensities Q, the Hermitian product M = B B^H, and M's and Q's terms into I.
void addInterference(const BlasHandle& handle, const float2* amps, const float2* couplings, const int* counts,
                     double* P, double* I, double s, int nRes, int nEv, int nAmp, int nPol, int chunk, int device) {
  const std::size_t columns = static_cast<std::size_t>(chunk) * nPol;
  DeviceBuffer<float2> B(device, static_cast<std::size_t>(nRes) * columns, "computeResults combination amplitudes");
  DeviceBuffer<double> Q(device, static_cast<std::size_t>(nRes) * chunk, "computeResults combination intensities");
  DeviceBuffer<float2> M(device, static_cast<std::size_t>(nRes) * nRes, "computeResults interference product");
  const cuComplex one{1.0f, 0.0f}, zero{0.0f, 0.0f};
  const long long pairs = static_cast<long long>(nRes) * nRes;
  const auto pairBlocks = static_cast<unsigned int>((pairs + kResultThreads - 1) / kResultThreads);
  for (int first = 0; first < nEv; first += chunk) {
    const int n = std::min(chunk, nEv - first);
    checkKernel(ORNEX_LAUNCH(combinationAmplitudesKernel, resultBlocks(n), kResultThreads, 0, amps, couplings, counts,
                             B.get(), Q.get(), P, nRes, nEv, first, n, nAmp, nPol),
                device);
    checkBlas(cublasCgemm_v2(handle.get(), CUBLAS_OP_N, CUBLAS_OP_C, nRes, nRes, n * nPol, &one, B.get(), nRes,
                             B.get(), nRes, &zero, M.get(), nRes),
              "cublasCgemm", device);
    checkKernel(ORNEX_LAUNCH(accumulateInterferenceKernel, pairBlocks, kResultThreads, 0, M.get(), Q.get(), I, nRes, n,
                             s),
                device);
  }
  checkKernel(cudaDeviceSynchronize(), device);
}

}  // namespace result_kernels_detail

int interferenceChunkEvents(int nRes, int nEv, int nPol) {
  const std::size_t perEvent = static_cast<std::size_t>(nRes) * (nPol * sizeof(float2) + sizeof(double));
  const std::size_t byBytes = std::max<std::size_t>(1, kInterferenceChunkBytes / perEvent);
  const std::size_t byColumns = std::max(1, kInterferenceChunkColumns / nPol);
  return static_cast<int>(std::min({static_cast<std::size_t>(nEv), byBytes, byColumns}));
}

__global__ void computeModTotalWeight(const float2* T, double* w, double* S, int nEv, int nPol) {
  const int e = blockIdx.x * blockDim.x + threadIdx.x;
  double sum = 0.0;  // threads past the events add zero: every thread takes part in the block sum
  if (e < nEv) {
    for (int p = 0; p < nPol; ++p) {
      const float2 t = T[static_cast<long long>(e) * nPol + p];
      sum += static_cast<double>(fmaf(t.x, t.x, t.y * t.y));
    }
    w[e] = sum;
  }
  blockSumAtomicAdd(S, sum);
}

__global__ void combinationAmplitudesKernel(const float2* amps, const float2* couplings, const int* counts, float2* B,
                                            double* Q, double* P, int nRes, int nEv, int first, int n, int nAmp,
                                            int nPol) {
  const int k = blockIdx.x * blockDim.x + threadIdx.x;
  if (k >= n) return;
  const long long e = static_cast<long long>(first) + k;
  int col = 0;
  for (int r = 0; r < nRes; ++r) {
    const int count = counts[r];
    double q = 0.0;
    for (int p = 0; p < nPol; ++p) {
      const float2* column = amps + (e * nPol + p) * nAmp;
      double sr = 0.0, si = 0.0;
      for (int c = col; c < col + count; ++c) {
        const float2 a = column[c], v = couplings[c];
        sr += static_cast<double>(a.x * v.x - a.y * v.y);
        si += static_cast<double>(a.x * v.y + a.y * v.x);
      }
      B[(static_cast<long long>(k) * nPol + p) * nRes + r] = float2{static_cast<float>(sr), static_cast<float>(si)};
      q += sr * sr + si * si;
    }
    P[static_cast<long long>(r) * nEv + e] += q;
    Q[static_cast<long long>(r) * n + k] = q;
    col += count;
  }
}

__global__ void accumulateInterferenceKernel(const float2* M, const double* Q, double* I, int nRes, int n, double s) {
  const long long t = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= static_cast<long long>(nRes) * nRes) return;
  const int i = static_cast<int>(t / nRes), j = static_cast<int>(t % nRes);
  if (j < i) return;
  double term = 0.0;
  if (i == j) {
    const double* row = Q + static_cast<long long>(i) * n;
    for (int k = 0; k < n; ++k) term += row[k];
  } else {
    term = 2.0 * static_cast<double>(M[static_cast<long long>(j) * nRes + i].x);
  }
  I[getInterferenceIndex(i, j, nRes)] += term / s;
}

void computeResults(const float2* amps, const float2* couplings, double* w, double* S, double* P, double* I,
                    int* counts, int nRes, int nEv, int nAmp, int nPol, int chunkEvents) {
  using namespace result_kernels_detail;
  checkResultArguments(amps, couplings, w, S, P, I, counts, nRes, nEv, nAmp, nPol, chunkEvents);
  if (nEv == 0) return;
  int device = 0;
  cudaGetDevice(&device);
  checkResultCounts(counts, nRes, nAmp, device);
  const BlasHandle handle(device);
  {
    DeviceBuffer<float2> T(device, static_cast<std::size_t>(nEv) * nPol, "computeResults per-event totals");
    computeTotals(handle, T.get(), amps, couplings, nAmp, nEv * nPol, device);
    checkKernel(ORNEX_LAUNCH(computeModTotalWeight, resultBlocks(nEv), kResultThreads, 0, T.get(), w, S, nEv, nPol),
                device);
  }
  const double s = readSum(S, device);
  if (!(s > 0.0)) return;
  const int chunk = chunkEvents > 0 ? std::min(chunkEvents, nEv) : interferenceChunkEvents(nRes, nEv, nPol);
  addInterference(handle, amps, couplings, counts, P, I, s, nRes, nEv, nAmp, nPol, chunk, device);
}

}  // namespace ornex
