#include "analysis/GramMatrix.h"

#include <cstddef>
#include <stdexcept>
#include <string>

#include "DeviceBuffer.h"
#include "likelihood/BlasHandle.h"
#include "likelihood/LikelihoodKernels.h"

namespace ornex {

namespace {

/// out = scale X X^H for the nAmps x n matrix X on the current device `device`.
void gramProduct(float2* out, const float2* X, int n, int nAmps, double scale, int device) {
  BlasHandle handle(device);
  const cuComplex alpha{static_cast<float>(scale), 0.0f};
  const cuComplex beta{0.0f, 0.0f};
  const cublasStatus_t status = cublasCgemm_v2(handle.get(), CUBLAS_OP_N, CUBLAS_OP_C, nAmps, nAmps, n, &alpha, X,
                                               nAmps, X, nAmps, &beta, out, nAmps);
  if (status != CUBLAS_STATUS_SUCCESS)
    throw std::runtime_error("Gram matrix: the product on device " + std::to_string(device) + " failed (cuBLAS status " +
                             std::to_string(static_cast<int>(status)) + ")");
}

}  // namespace

void buildGramMatrix(float2* gram, const std::vector<float2*>& amps, const std::vector<int>& phspCounts, int nPol,
                     int nAmps, double scale) {
  const std::size_t elements = static_cast<std::size_t>(nAmps) * nAmps;
  if (elements == 0) return;
  DeviceGuard restore(0);
  cudaMemset(gram, 0, elements * sizeof(float2));
  for (std::size_t g = 0; g < amps.size() && g < phspCounts.size(); ++g) {
    if (phspCounts[g] <= 0) continue;
    const int device = static_cast<int>(g);
    const int n = phspCounts[g] * nPol;
    if (device == 0) {  // the first product: it overwrites the zeroed matrix
      gramProduct(gram, amps[g], n, nAmps, scale, 0);
      continue;
    }
    DeviceBuffer<float2> partial(device, elements, "Gram matrix partial sum");
    {
      DeviceGuard onDevice(device);
      gramProduct(partial.get(), amps[g], n, nAmps, scale, device);
    }
    DeviceBuffer<float2> copy(0, elements, "Gram matrix partial sum copy");
    if (cudaMemcpyPeer(copy.get(), 0, partial.get(), device, elements * sizeof(float2)) != cudaSuccess)
      throw std::runtime_error("Gram matrix: cannot copy device " + std::to_string(device) +
                               "'s partial sum to device 0: " + cudaGetErrorString(cudaGetLastError()));
    partial.reset();
    axpyComplex(gram, copy.get(), float2{1.0f, 0.0f}, static_cast<int>(elements));
  }
  cudaDeviceSynchronize();
}

}  // namespace ornex
