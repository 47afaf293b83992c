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
/// Chunks of one batched product (and of the chunk buffer).
constexpr int kGramBatchChunks = 64;

/// Thread i < n: acc[i] += sum over the chunk products c < nChunks of partial[c n + i], in double.
__global__ void accumulateGramKernel(double2* acc, const float2* partial, int n, int nChunks) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  double re = acc[i].x, im = acc[i].y;
  for (int c = 0; c < nChunks; ++c) {
    const float2 z = partial[static_cast<long long>(c) * n + i];
    re += z.x;
    im += z.y;
  }
  acc[i] = double2{re, im};
}

/// Thread i < nAmps^2, element (a, b) = (i % nAmps, i / nAmps): gram[i] = scale (acc(a, b) + conj(acc(b, a))) / 2,
/// rounded to complex64. The matrix is Hermitian by construction, but the products' roundings need not be (a BLAS
/// may sum (a, b) and (b, a) in different orders); averaging the two makes it exactly so, and with it every Hessian
/// formed from it symmetric.
__global__ void storeGramKernel(float2* gram, const double2* acc, double scale, int nAmps) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= static_cast<long long>(nAmps) * nAmps) return;
  const long long a = i % nAmps, b = i / nAmps;
  const double2 x = acc[i], y = acc[a * nAmps + b];
  gram[i] = float2{static_cast<float>(scale * (0.5 * (x.x + y.x))), static_cast<float>(scale * (0.5 * (x.y - y.y)))};
}

unsigned int gramBlocks(long long n) { return static_cast<unsigned int>((n + 255) / 256); }

void gramCheck(bool ok, const std::string& what, int device) {
  if (!ok)
    throw std::runtime_error("Gram matrix: " + what + " on device " + std::to_string(device) + " failed: " +
                             cudaGetErrorString(cudaGetLastError()));
}

void gramBlasCheck(cublasStatus_t status, int device) {
  if (status != CUBLAS_STATUS_SUCCESS)
    throw std::runtime_error("Gram matrix: the product on device " + std::to_string(device) +
                             " failed (cuBLAS status " + std::to_string(static_cast<int>(status)) + ")");
}

/// The columns r.first .. r.first + r.count - 1 of acc (nAmps^2, double, column-major) += X X_r^H for the nAmps x n
/// matrix X on the current device, X_r its rows r: batches of up to kGramBatchChunks chunk products of
/// kGramChunkColumns columns (the last chunk shorter), each batch's complex64 products added in double. The columns
/// of acc are contiguous, so a range is one slice of it.
void accumulateProducts(double2* acc, const float2* X, long long n, int nAmps, GramColumns r, int device,
                        cublasHandle_t handle, float2* chunks) {
  const int elements = nAmps * r.count;
  const cuComplex one{1.0f, 0.0f}, zero{0.0f, 0.0f};
  const long long batchColumns = kGramChunkColumns * kGramBatchChunks;
  double2* slice = acc + static_cast<long long>(r.first) * nAmps;
  for (long long first = 0; first < n; first += batchColumns) {
    const long long columns = std::min(batchColumns, n - first);
    const int full = static_cast<int>(columns / kGramChunkColumns);
    const int rest = static_cast<int>(columns % kGramChunkColumns);
    const float2* Xb = X + first * nAmps;
    const float2* Rb = Xb + r.first;
    const long long stride = kGramChunkColumns * nAmps;
    if (full > 0)
      gramBlasCheck(cublasCgemmStridedBatched(handle, CUBLAS_OP_N, CUBLAS_OP_C, nAmps, r.count,
                                              static_cast<int>(kGramChunkColumns), &one, Xb, nAmps, stride, Rb, nAmps,
                                              stride, &zero, chunks, nAmps, elements, full),
                    device);
    if (rest > 0)
      gramBlasCheck(cublasCgemm_v2(handle, CUBLAS_OP_N, CUBLAS_OP_C, nAmps, r.count, rest, &one, Xb + full * stride,
                                   nAmps, Rb + full * stride, nAmps, &zero,
                                   chunks + static_cast<long long>(full) * elements, nAmps),
                    device);
    gramCheck(ORNEX_LAUNCH(accumulateGramKernel, gramBlocks(elements), 256, 0, slice, chunks, elements,
                           full + (rest > 0 ? 1 : 0)) == cudaSuccess,
              "the chunk sum", device);
  }
}

/// Thread i < nAmps^2, element (a, b) = (i % nAmps, i / nAmps): for a column b that moves and a column a that does
/// not, acc(b, a) = conj(acc(a, b)), so that every entry of a moving column comes from its column's products.
__global__ void mirrorMovingColumnsKernel(double2* acc, const unsigned char* moving, int nAmps) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= static_cast<long long>(nAmps) * nAmps) return;
  const long long a = i % nAmps, b = i / nAmps;
  if (!moving[b] || moving[a]) return;
  const double2 x = acc[i];
  acc[a * nAmps + b] = double2{x.x, -x.y};
}

/// The columns r of the total sum (ws.sums[0], device 0) summed again over the devices: zeroed, each device's
/// products added (devices g > 0 through their own sums and a peer copy).
void sumColumns(GramWorkspace& ws, const std::vector<float2*>& amps, const std::vector<int>& phspCounts, int nPol,
                int nAmps, GramColumns r) {
  const std::size_t elements = static_cast<std::size_t>(nAmps) * nAmps;
  const std::size_t sliceElements = static_cast<std::size_t>(nAmps) * r.count;
  const std::size_t sliceStart = static_cast<std::size_t>(r.first) * nAmps;
  double2* total = ws.sums[0].get();
  ORNEX_CUDA_CHECK(cudaMemset(total + sliceStart, 0, sliceElements * sizeof(double2)), "cudaMemset");
  for (std::size_t g = 0; g < amps.size() && g < phspCounts.size(); ++g) {
    if (phspCounts[g] <= 0) continue;
    const int device = static_cast<int>(g);
    const long long n = static_cast<long long>(phspCounts[g]) * nPol;
    DeviceGuard onDevice(device);
    if (!ws.blas[g].get() || ws.blas[g].device() != device) ws.blas[g] = BlasHandle(device);
    float2* chunks = ensureDeviceBuffer(ws.chunks[g], device,
                             static_cast<std::size_t>(std::min<long long>(kGramBatchChunks,
                                                                          (n + kGramChunkColumns - 1) /
                                                                              kGramChunkColumns)) *
                                 elements,
                             "Gram matrix chunk products");
    if (device == 0) {
      accumulateProducts(total, amps[g], n, nAmps, r, 0, ws.blas[g].get(), chunks);
      continue;
    }
    double2* partial = ensureDeviceBuffer(ws.sums[g], device, elements, "Gram matrix partial sum");
    ORNEX_CUDA_CHECK(cudaMemset(partial + sliceStart, 0, sliceElements * sizeof(double2)), "cudaMemset");
    accumulateProducts(partial, amps[g], n, nAmps, r, device, ws.blas[g].get(), chunks);
    cudaSetDevice(0);
    double2* copy = ensureDeviceBuffer(ws.landing, 0, elements, "Gram matrix partial sum copy");
    gramCheck(cudaMemcpyPeer(copy, 0, partial + sliceStart, device, sliceElements * sizeof(double2)) == cudaSuccess,
              "the copy of the partial sum to device 0 from", device);
    const int n2 = static_cast<int>(2 * sliceElements);
    gramCheck(ORNEX_LAUNCH(daxpy_kernel, gramBlocks(n2), 256, 0, reinterpret_cast<double*>(total + sliceStart),
                           reinterpret_cast<const double*>(copy), 1.0, n2) == cudaSuccess,
              "the sum of the partial sums", 0);
  }
}

/// The moving columns' entries of the total sum formed again from their columns' products alone, and the matrix
/// stored from the total.
void storeWithMovingColumns(float2* gram, GramWorkspace& ws, const std::vector<float2*>& amps,
                            const std::vector<int>& phspCounts, int nPol, int nAmps, double scale) {
  const std::size_t elements = static_cast<std::size_t>(nAmps) * nAmps;
  if (!ws.moving.empty()) {
    for (const GramColumns& r : ws.moving) sumColumns(ws, amps, phspCounts, nPol, nAmps, r);
    gramCheck(ORNEX_LAUNCH(mirrorMovingColumnsKernel, gramBlocks(elements), 256, 0, ws.sums[0].get(),
                           static_cast<const unsigned char*>(ws.movingMask.get()), nAmps) == cudaSuccess,
              "mirroring the moving columns", 0);
  }
  gramCheck(ORNEX_LAUNCH(storeGramKernel, gramBlocks(elements), 256, 0, gram, ws.sums[0].get(), scale, nAmps) ==
                cudaSuccess,
            "storing the matrix", 0);
  ORNEX_CUDA_CHECK(cudaDeviceSynchronize(), "storeGramKernel");
}

/// Refuses moving column ranges outside the nAmps columns or overlapping one another, and uploads the mask of the
/// moving columns (ws.movingMask, device 0) that mirrorMovingColumnsKernel reads.
void prepareMovingColumns(GramWorkspace& ws, int nAmps) {
  std::vector<unsigned char> seen(static_cast<std::size_t>(nAmps), 0);
  for (const GramColumns& r : ws.moving) {
    if (r.first < 0 || r.count < 1 || r.first + r.count > nAmps)
      throw std::invalid_argument("Gram matrix: moving columns " + std::to_string(r.first) + " .. " +
                                  std::to_string(r.first + r.count - 1) + " are not within the " +
                                  std::to_string(nAmps) + " columns");
    for (int k = r.first; k < r.first + r.count; ++k) {
      if (seen[static_cast<std::size_t>(k)])
        throw std::invalid_argument("Gram matrix: column " + std::to_string(k) + " is in two moving ranges");
      seen[static_cast<std::size_t>(k)] = 1;
    }
  }
  if (ws.moving.empty()) return;
  unsigned char* mask = ensureDeviceBuffer(ws.movingMask, 0, seen.size(), "Gram matrix moving columns");
  ORNEX_CUDA_CHECK(cudaMemcpy(mask, seen.data(), seen.size(), cudaMemcpyHostToDevice), "cudaMemcpy");
}

}  // namespace

void buildGramMatrix(float2* gram, const std::vector<float2*>& amps, const std::vector<int>& phspCounts, int nPol,
                     int nAmps, double scale, GramWorkspace* workspace) {
  const std::size_t elements = static_cast<std::size_t>(nAmps) * nAmps;
  if (elements == 0) return;
  DeviceGuard restore(0);
  GramWorkspace temporary;
  GramWorkspace& ws = workspace ? *workspace : temporary;
  prepareMovingColumns(ws, nAmps);
  ws.built = GramWorkspace::Built{};
  const std::size_t G = amps.size();
  if (ws.blas.size() < G) ws.blas.resize(G);
  if (ws.chunks.size() < G) ws.chunks.resize(G);
  if (ws.sums.size() < G) ws.sums.resize(G);
  ensureDeviceBuffer(ws.sums[0], 0, elements, "Gram matrix sum");
  sumColumns(ws, amps, phspCounts, nPol, nAmps, GramColumns{0, nAmps});
  storeWithMovingColumns(gram, ws, amps, phspCounts, nPol, nAmps, scale);
  ws.built = GramWorkspace::Built{true, amps, phspCounts, nPol, nAmps};
}

void refreshGramMatrix(float2* gram, const std::vector<float2*>& amps, const std::vector<int>& phspCounts, int nPol,
                       int nAmps, double scale, GramWorkspace& workspace) {
  const GramWorkspace::Built& b = workspace.built;
  if (!(b.valid && b.amps == amps && b.phspCounts == phspCounts && b.nPol == nPol && b.nAmps == nAmps))
    return buildGramMatrix(gram, amps, phspCounts, nPol, nAmps, scale, &workspace);
  DeviceGuard restore(0);
  workspace.built.valid = false;
  storeWithMovingColumns(gram, workspace, amps, phspCounts, nPol, nAmps, scale);
  workspace.built.valid = true;
}

}  // namespace ornex
