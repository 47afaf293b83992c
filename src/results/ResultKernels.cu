#include "results/ResultKernels.h"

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
                          const double* P, const double* I, const int* counts, int nRes, int nEv, int nAmp, int nPol) {
  if (nRes > kMaxResultCombinations)
    refuse(std::to_string(nRes) + " resonance combinations exceed the supported maximum of " +
           std::to_string(kMaxResultCombinations));
  if (nRes < 1) refuse("nRes = " + std::to_string(nRes) + " (needs at least one resonance combination)");
  if (nEv < 0) refuse("nEv = " + std::to_string(nEv) + " is negative");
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

// T = X^T c (transpose without conjugation) for the nAmp x n matrix X.
void computeTotals(float2* T, const float2* amps, const float2* couplings, int nAmp, int n, int device) {
  BlasHandle handle(device);
  const cuComplex one{1.0f, 0.0f}, zero{0.0f, 0.0f};
  const cublasStatus_t status =
      cublasCgemv_v2(handle.get(), CUBLAS_OP_T, nAmp, n, &one, amps, nAmp, couplings, 1, &zero, T, 1);
  const cudaError_t err = cudaGetLastError();
  if (status != CUBLAS_STATUS_SUCCESS || err != cudaSuccess)
    throw std::runtime_error(
        std::string("cuBLAS error: ") +
        (status != CUBLAS_STATUS_SUCCESS ? cublasGetStatusString(status) : cudaGetErrorString(err)) +
        " (computeResults on device " + std::to_string(device) + ")");
}

template <int N>
cudaError_t launchInterference(const float2* amps, const float2* couplings, double* P, double* I, int* counts,
                               double* S, int nRes, int nEv, int nAmp, int nPol) {
  return ORNEX_LAUNCH(computeModWithInterference<N>, resultBlocks(nEv), kResultThreads, 0, amps, couplings, P, I,
                      counts, S, nRes, nEv, nAmp, nPol);
}

}  // namespace result_kernels_detail

int interferenceInstanceCapacity(int nRes) {
  using namespace result_kernels_detail;
  if (nRes < 1 || nRes > kMaxResultCombinations)
    refuse(std::to_string(nRes) + " resonance combinations are outside the supported 1 to " +
           std::to_string(kMaxResultCombinations));
  if (nRes <= 50) return 50;
  if (nRes <= 200) return 200;
  return 1000;
}

__global__ void computeModTotalWeight(const float2* T, double* w, double* S, int nEv, int nPol) {
  const int e = blockIdx.x * blockDim.x + threadIdx.x;
  if (e >= nEv) return;
  double sum = 0.0;
  for (int p = 0; p < nPol; ++p) {
    const float2 t = T[static_cast<long long>(e) * nPol + p];
    sum += static_cast<double>(fmaf(t.x, t.x, t.y * t.y));
  }
  w[e] = sum;
  atomicAdd(S, sum);
}

template <int N>
__global__ void computeModWithInterference(const float2* amps, const float2* couplings, double* P, double* I,
                                           int* counts, double* S, int nRes, int nEv, int nAmp, int nPol) {
  const int e = blockIdx.x * blockDim.x + threadIdx.x;
  if (e >= nEv) return;
  const double s = *S;
  if (!(s > 0.0) || nRes < 1 || nRes > N || nPol < 1) return;
  double re[N], im[N];
  for (int p = 0; p < nPol; ++p) {
    const float2* column = amps + (static_cast<long long>(e) * nPol + p) * nAmp;
    int col = 0;
    for (int r = 0; r < nRes; ++r) {
      const int k = counts[r];
      double sr = 0.0, si = 0.0;
      for (int c = col; c < col + k; ++c) {
        const float2 a = column[c], v = couplings[c];
        sr += static_cast<double>(a.x * v.x - a.y * v.y);
        si += static_cast<double>(a.x * v.y + a.y * v.x);
      }
      re[r] = sr;
      im[r] = si;
      col += k;
    }
    for (int r = 0; r < nRes; ++r) P[static_cast<long long>(r) * nEv + e] += re[r] * re[r] + im[r] * im[r];
    for (int i = 0; i < nRes; ++i) {
      atomicAdd(&I[getInterferenceIndex(i, i, nRes)], (re[i] * re[i] + im[i] * im[i]) / s);
      const float ri = static_cast<float>(re[i]), ii = static_cast<float>(im[i]);
      for (int j = i + 1; j < nRes; ++j) {
        const float cross = fmaf(ri, static_cast<float>(re[j]), ii * static_cast<float>(im[j]));
        atomicAdd(&I[getInterferenceIndex(i, j, nRes)], 2.0 * static_cast<double>(cross) / s);
      }
    }
  }
}

template __global__ void computeModWithInterference<50>(const float2*, const float2*, double*, double*, int*, double*,
                                                        int, int, int, int);
template __global__ void computeModWithInterference<200>(const float2*, const float2*, double*, double*, int*, double*,
                                                         int, int, int, int);
template __global__ void computeModWithInterference<1000>(const float2*, const float2*, double*, double*, int*, double*,
                                                          int, int, int, int);

void computeResults(const float2* amps, const float2* couplings, double* w, double* S, double* P, double* I,
                    int* counts, int nRes, int nEv, int nAmp, int nPol) {
  using namespace result_kernels_detail;
  checkResultArguments(amps, couplings, w, S, P, I, counts, nRes, nEv, nAmp, nPol);
  if (nEv == 0) return;
  int device = 0;
  cudaGetDevice(&device);
  checkResultCounts(counts, nRes, nAmp, device);
  const int capacity = interferenceInstanceCapacity(nRes);
  const int columns = nEv * nPol;
  {
    DeviceBuffer<float2> T(device, static_cast<std::size_t>(columns), "computeResults per-event totals");
    computeTotals(T.get(), amps, couplings, nAmp, columns, device);
    checkKernel(ORNEX_LAUNCH(computeModTotalWeight, resultBlocks(nEv), kResultThreads, 0, T.get(), w, S, nEv, nPol),
                device);
  }
  cudaError_t err = cudaSuccess;
  if (capacity == 50)
    err = launchInterference<50>(amps, couplings, P, I, counts, S, nRes, nEv, nAmp, nPol);
  else if (capacity == 200)
    err = launchInterference<200>(amps, couplings, P, I, counts, S, nRes, nEv, nAmp, nPol);
  else
    err = launchInterference<1000>(amps, couplings, P, I, counts, S, nRes, nEv, nAmp, nPol);
  checkKernel(err, device);
  checkKernel(cudaDeviceSynchronize(), device);
}

}  // namespace ornex
