#include "analysis/GramMatrix.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "DeviceBuffer.h"
#include "likelihood/BlasHandle.h"
#include "likelihood/LikelihoodKernels.h"

namespace ornex {

namespace {

/// Columns of one complex64 product: the products' single-precision sums run over at most this many columns, and
/// the chunks are added in double, so the Gram matrix of a long sample keeps the precision of its entries.
constexpr long long kGramChunkColumns = 32768;

/// Thread i < n: acc[i] += partial[i], in double.
__global__ void accumulateGramKernel(double2* acc, const float2* partial, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  acc[i].x += partial[i].x;
  acc[i].y += partial[i].y;
}

/// Thread i < n: gram[i] = scale acc[i], rounded to complex64.
__global__ void storeGramKernel(float2* gram, const double2* acc, double scale, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  gram[i] = float2{static_cast<float>(scale * acc[i].x), static_cast<float>(scale * acc[i].y)};
}

unsigned int gramBlocks(long long n) { return static_cast<unsigned int>((n + 255) / 256); }

void gramCheck(bool ok, const std::string& what, int device) {
  if (!ok)
    throw std::runtime_error("Gram matrix: " + what + " on device " + std::to_string(device) + " failed: " +
                             cudaGetErrorString(cudaGetLastError()));
}

/// acc (nAmps^2, double, zeroed by the caller) += X X^H for the nAmps x n matrix X on the current device, in chunks
/// of kGramChunkColumns columns whose complex64 products are added in double.
void accumulateProducts(double2* acc, const float2* X, long long n, int nAmps, int device) {
  const int elements = nAmps * nAmps;
  BlasHandle handle(device);
  DeviceBuffer<float2> partial(device, elements, "Gram matrix chunk product");
  const cuComplex one{1.0f, 0.0f}, zero{0.0f, 0.0f};
  for (long long first = 0; first < n; first += kGramChunkColumns) {
    const int k = static_cast<int>(std::min(kGramChunkColumns, n - first));
    const cublasStatus_t status = cublasCgemm_v2(handle.get(), CUBLAS_OP_N, CUBLAS_OP_C, nAmps, nAmps, k, &one,
                                                 X + first * nAmps, nAmps, X + first * nAmps, nAmps, &zero,
                                                 partial.get(), nAmps);
    if (status != CUBLAS_STATUS_SUCCESS)
      throw std::runtime_error("Gram matrix: the product on device " + std::to_string(device) +
                               " failed (cuBLAS status " + std::to_string(static_cast<int>(status)) + ")");
    gramCheck(ORNEX_LAUNCH(accumulateGramKernel, gramBlocks(elements), 256, 0, acc, partial.get(), elements) ==
              cudaSuccess,
          "the chunk sum", device);
  }
}

}  // namespace

void buildGramMatrix(float2* gram, const std::vector<float2*>& amps, const std::vector<int>& phspCounts, int nPol,
                     int nAmps, double scale) {
  const std::size_t elements = static_cast<std::size_t>(nAmps) * nAmps;
  if (elements == 0) return;
  DeviceGuard restore(0);
  DeviceBuffer<double2> total(0, elements, "Gram matrix sum");
  ORNEX_CUDA_CHECK(cudaMemset(total.get(), 0, elements * sizeof(double2)), "cudaMemset");
  for (std::size_t g = 0; g < amps.size() && g < phspCounts.size(); ++g) {
    if (phspCounts[g] <= 0) continue;
    const int device = static_cast<int>(g);
    const long long n = static_cast<long long>(phspCounts[g]) * nPol;
    if (device == 0) {
      accumulateProducts(total.get(), amps[g], n, nAmps, 0);
      continue;
    }
    DeviceBuffer<double2> partial(device, elements, "Gram matrix partial sum");
    {
      DeviceGuard onDevice(device);
      ORNEX_CUDA_CHECK(cudaMemset(partial.get(), 0, elements * sizeof(double2)), "cudaMemset");
      accumulateProducts(partial.get(), amps[g], n, nAmps, device);
    }
    DeviceBuffer<double2> copy(0, elements, "Gram matrix partial sum copy");
    gramCheck(cudaMemcpyPeer(copy.get(), 0, partial.get(), device, elements * sizeof(double2)) == cudaSuccess,
          "the copy of the partial sum to device 0 from", device);
    const int n2 = static_cast<int>(2 * elements);
    gramCheck(ORNEX_LAUNCH(daxpy_kernel, gramBlocks(n2), 256, 0, reinterpret_cast<double*>(total.get()),
                       reinterpret_cast<const double*>(copy.get()), 1.0, n2) == cudaSuccess,
          "the sum of the partial sums", 0);
  }
  gramCheck(ORNEX_LAUNCH(storeGramKernel, gramBlocks(elements), 256, 0, gram, total.get(), scale,
                     static_cast<int>(elements)) == cudaSuccess,
        "storing the matrix", 0);
  ORNEX_CUDA_CHECK(cudaDeviceSynchronize(), "storeGramKernel");
}

}  // namespace ornex
