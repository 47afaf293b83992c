#include "host/Blas.h"

#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

struct OrnexBlasContext {
  int device;
};

namespace {

// Batched products below this many multiply-adds per matrix run one matrix per OpenMP thread (OpenBLAS then
// runs single-threaded inside); larger ones run one after another, each threaded by OpenBLAS.
constexpr long long kSmallGemmMacs = 1 << 18;
constexpr long long kParallelDgmmElements = 1 << 16;
// OpenBLAS threads a non-transposed gemv over its rows, so a short, wide one (the likelihood's gradient: 32 rows,
// millions of columns) runs on few cores. From this size on, and with at least kWideGemvRatio columns per row, the
// columns are split over the OpenMP threads instead, each summing its slice into a partial result.
constexpr long long kWideGemvElements = 1 << 16;
constexpr long long kWideGemvRatio = 16;

bool validOp(cublasOperation_t op) { return op == CUBLAS_OP_N || op == CUBLAS_OP_T || op == CUBLAS_OP_C; }

CBLAS_TRANSPOSE cblasOp(cublasOperation_t op) {
  return op == CUBLAS_OP_N ? CblasNoTrans : op == CUBLAS_OP_T ? CblasTrans : CblasConjTrans;
}

cublasStatus_t checkGemm(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                         int k, const cuComplex* alpha, int lda, int ldb, const cuComplex* beta, int ldc) {
  if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!validOp(transa) || !validOp(transb) || m < 0 || n < 0 || k < 0 || !alpha || !beta)
    return CUBLAS_STATUS_INVALID_VALUE;
  if (lda < std::max(1, transa == CUBLAS_OP_N ? m : k) || ldb < std::max(1, transb == CUBLAS_OP_N ? k : n) ||
      ldc < std::max(1, m))
    return CUBLAS_STATUS_INVALID_VALUE;
  return CUBLAS_STATUS_SUCCESS;
}

void gemm(cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k, const cuComplex* alpha,
          const cuComplex* A, int lda, const cuComplex* B, int ldb, const cuComplex* beta, cuComplex* C, int ldc) {
  cblas_cgemm(CblasColMajor, cblasOp(transa), cblasOp(transb), m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}

// y = alpha A x + beta y for a wide A (op N, incx > 0): thread t computes alpha A[:, cols_t] x[cols_t] into its
// own partial, and the partials are added in thread order (the same sum for the same thread count).
void wideGemvN(int m, int n, const cuComplex* alpha, const cuComplex* A, int lda, const cuComplex* x, int incx,
               const cuComplex* beta, cuComplex* y, int incy, int threads) {
  const cuComplex zero = make_cuComplex(0.0f, 0.0f);
  std::vector<cuComplex> partial(size_t(threads) * size_t(m));
#pragma omp parallel num_threads(threads)
  {
    const int t = omp_get_thread_num();
    const long long first = static_cast<long long>(n) * t / threads;
    const long long last = static_cast<long long>(n) * (t + 1) / threads;
    if (last > first)
      cblas_cgemv(CblasColMajor, CblasNoTrans, m, int(last - first), alpha, A + size_t(first) * size_t(lda), lda,
                  x + size_t(first) * size_t(incx), incx, &zero, partial.data() + size_t(t) * size_t(m), 1);
    else
      std::fill_n(partial.data() + size_t(t) * size_t(m), m, zero);
  }
  const bool readY = beta->x != 0.0f || beta->y != 0.0f;
  for (int i = 0; i < m; ++i) {
    cuComplex sum = partial[size_t(i)];
    for (int t = 1; t < threads; ++t) sum = cuCaddf(sum, partial[size_t(t) * size_t(m) + size_t(i)]);
    cuComplex& yi = y[size_t(incy > 0 ? i : m - 1 - i) * size_t(std::abs(incy))];
    yi = readY ? cuCaddf(sum, cuCmulf(*beta, yi)) : sum;
  }
}

}  // namespace

cublasStatus_t cublasCreate_v2(cublasHandle_t* handle) {
  if (!handle) return CUBLAS_STATUS_INVALID_VALUE;
  int device = 0;
  cudaGetDevice(&device);
  *handle = new (std::nothrow) OrnexBlasContext{device};
  return *handle ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_ALLOC_FAILED;
}

cublasStatus_t cublasDestroy_v2(cublasHandle_t handle) {
  if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
  delete handle;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSetStream_v2(cublasHandle_t handle, cudaStream_t) {
  return handle ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_NOT_INITIALIZED;
}

cublasStatus_t cublasSetPointerMode_v2(cublasHandle_t handle, cublasPointerMode_t mode) {
  if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
  return mode == CUBLAS_POINTER_MODE_HOST ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_NOT_SUPPORTED;
}

cublasStatus_t cublasGetPointerMode_v2(cublasHandle_t handle, cublasPointerMode_t* mode) {
  if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!mode) return CUBLAS_STATUS_INVALID_VALUE;
  *mode = CUBLAS_POINTER_MODE_HOST;
  return CUBLAS_STATUS_SUCCESS;
}

const char* cublasGetStatusName(cublasStatus_t status) {
  switch (status) {
    case CUBLAS_STATUS_SUCCESS: return "CUBLAS_STATUS_SUCCESS";
    case CUBLAS_STATUS_NOT_INITIALIZED: return "CUBLAS_STATUS_NOT_INITIALIZED";
    case CUBLAS_STATUS_ALLOC_FAILED: return "CUBLAS_STATUS_ALLOC_FAILED";
    case CUBLAS_STATUS_INVALID_VALUE: return "CUBLAS_STATUS_INVALID_VALUE";
    case CUBLAS_STATUS_ARCH_MISMATCH: return "CUBLAS_STATUS_ARCH_MISMATCH";
    case CUBLAS_STATUS_MAPPING_ERROR: return "CUBLAS_STATUS_MAPPING_ERROR";
    case CUBLAS_STATUS_EXECUTION_FAILED: return "CUBLAS_STATUS_EXECUTION_FAILED";
    case CUBLAS_STATUS_INTERNAL_ERROR: return "CUBLAS_STATUS_INTERNAL_ERROR";
    case CUBLAS_STATUS_NOT_SUPPORTED: return "CUBLAS_STATUS_NOT_SUPPORTED";
    case CUBLAS_STATUS_LICENSE_ERROR: return "CUBLAS_STATUS_LICENSE_ERROR";
  }
  return "CUBLAS_STATUS_UNKNOWN";
}

const char* cublasGetStatusString(cublasStatus_t status) {
  switch (status) {
    case CUBLAS_STATUS_SUCCESS: return "success";
    case CUBLAS_STATUS_NOT_INITIALIZED: return "the library was not initialized";
    case CUBLAS_STATUS_ALLOC_FAILED: return "the resource allocation failed";
    case CUBLAS_STATUS_INVALID_VALUE: return "an invalid value was used as an argument";
    case CUBLAS_STATUS_ARCH_MISMATCH: return "an absent device architectural feature is required";
    case CUBLAS_STATUS_MAPPING_ERROR: return "an access to GPU memory space failed";
    case CUBLAS_STATUS_EXECUTION_FAILED: return "the GPU program failed to execute";
    case CUBLAS_STATUS_INTERNAL_ERROR: return "an internal operation failed";
    case CUBLAS_STATUS_NOT_SUPPORTED: return "the functionality requested is not supported";
    case CUBLAS_STATUS_LICENSE_ERROR: return "error detected trying to check the license";
  }
  return "unknown error";
}

cublasStatus_t cublasCgemv_v2(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const cuComplex* alpha,
                              const cuComplex* A, int lda, const cuComplex* x, int incx, const cuComplex* beta,
                              cuComplex* y, int incy) {
  if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!validOp(trans) || m < 0 || n < 0 || lda < std::max(1, m) || incx == 0 || incy == 0 || !alpha || !beta)
    return CUBLAS_STATUS_INVALID_VALUE;
  if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
  const int threads = omp_in_parallel() ? 1 : omp_get_max_threads();
  if (trans == CUBLAS_OP_N && incx > 0 && threads > 1 && static_cast<long long>(m) * n >= kWideGemvElements &&
      n >= kWideGemvRatio * m) {
    wideGemvN(m, n, alpha, A, lda, x, incx, beta, y, incy, threads);
    return CUBLAS_STATUS_SUCCESS;
  }
  cblas_cgemv(CblasColMajor, cblasOp(trans), m, n, alpha, A, lda, x, incx, beta, y, incy);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasCgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                              int k, const cuComplex* alpha, const cuComplex* A, int lda, const cuComplex* B, int ldb,
                              const cuComplex* beta, cuComplex* C, int ldc) {
  const cublasStatus_t status = checkGemm(handle, transa, transb, m, n, k, alpha, lda, ldb, beta, ldc);
  if (status != CUBLAS_STATUS_SUCCESS) return status;
  if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
  gemm(transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasCgemmStridedBatched(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                                         int m, int n, int k, const cuComplex* alpha, const cuComplex* A, int lda,
                                         long long int strideA, const cuComplex* B, int ldb, long long int strideB,
                                         const cuComplex* beta, cuComplex* C, int ldc, long long int strideC,
                                         int batchCount) {
  const cublasStatus_t status = checkGemm(handle, transa, transb, m, n, k, alpha, lda, ldb, beta, ldc);
  if (status != CUBLAS_STATUS_SUCCESS) return status;
  if (batchCount < 0) return CUBLAS_STATUS_INVALID_VALUE;
  if (m == 0 || n == 0 || batchCount == 0) return CUBLAS_STATUS_SUCCESS;
  const long long macs = static_cast<long long>(m) * n * std::max(k, 1);
#pragma omp parallel for schedule(dynamic) if (batchCount > 1 && macs < kSmallGemmMacs && !omp_in_parallel())
  for (int i = 0; i < batchCount; ++i)
    gemm(transa, transb, m, n, k, alpha, A + i * strideA, lda, B + i * strideB, ldb, beta, C + i * strideC, ldc);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasCdgmm(cublasHandle_t handle, cublasSideMode_t mode, int m, int n, const cuComplex* A, int lda,
                           const cuComplex* x, int incx, cuComplex* C, int ldc) {
  if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
  if ((mode != CUBLAS_SIDE_LEFT && mode != CUBLAS_SIDE_RIGHT) || m < 0 || n < 0 || lda < std::max(1, m) ||
      ldc < std::max(1, m))
    return CUBLAS_STATUS_INVALID_VALUE;
  if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
  const long long length = mode == CUBLAS_SIDE_LEFT ? m : n;
  const long long first = incx >= 0 ? 0 : (1 - length) * incx;
  const bool parallel = static_cast<long long>(m) * n >= kParallelDgmmElements && !omp_in_parallel();
#pragma omp parallel for schedule(static) if (parallel)
  for (int j = 0; j < n; ++j) {
    const cuComplex* a = A + static_cast<long long>(j) * lda;
    cuComplex* c = C + static_cast<long long>(j) * ldc;
    if (mode == CUBLAS_SIDE_RIGHT) {
      const cuComplex s = x[first + static_cast<long long>(j) * incx];
      for (int i = 0; i < m; ++i) c[i] = cuCmulf(a[i], s);
    } else {
      for (int i = 0; i < m; ++i) c[i] = cuCmulf(x[first + static_cast<long long>(i) * incx], a[i]);
    }
  }
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasDaxpy_v2(cublasHandle_t handle, int n, const double* alpha, const double* x, int incx,
                              double* y, int incy) {
  if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!alpha) return CUBLAS_STATUS_INVALID_VALUE;
  if (n <= 0) return CUBLAS_STATUS_SUCCESS;
  cblas_daxpy(n, *alpha, x, incx, y, incy);
  return CUBLAS_STATUS_SUCCESS;
}

namespace ornex {
namespace host {
int blasHandleDevice(cublasHandle_t handle) { return handle ? handle->device : -1; }
}  // namespace host
}  // namespace ornex
