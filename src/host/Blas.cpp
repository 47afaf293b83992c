#include "host/Blas.h"

#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <complex>
#include <cstdlib>
#include <initializer_list>
#include <memory>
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
// OpenBLAS threads a gemm over its result, so one with a small result and a long summed dimension (the Gram matrix:
// a few hundred amplitudes squared from millions of columns) leaves most cores idle, and at 8 x 8 runs slower on
// eight threads than on one. From kLongGemmMacs multiply-adds on, with k at least kLongGemmRatio times the larger
// of m and n and a result of at most kLongGemmElements (the partials take that many times the threads), the
// summed dimension is split over the OpenMP threads instead.
constexpr long long kLongGemmMacs = 1 << 22;
constexpr long long kLongGemmRatio = 32;
constexpr long long kLongGemmElements = 1 << 18;
// Partial results of split products are added by all threads from this many terms on.
constexpr long long kParallelSumTerms = 1 << 18;

/// cuBLAS runs a call's kernels on its handle's device, so the call fails (CUBLAS_STATUS_EXECUTION_FAILED) while
/// another device is current, or when a matrix or vector is memory the handle's device cannot access.
cublasStatus_t checkDevice(cublasHandle_t handle, const char* call, std::initializer_list<const void*> pointers) {
  int current = 0;
  cudaGetDevice(&current);
  if (current != handle->device) {
    ornex::host::reportRefusal("%s with a cuBLAS handle of device %d while device %d is current", call, handle->device,
                               current);
    return CUBLAS_STATUS_EXECUTION_FAILED;
  }
  const int bad = ornex::host::inaccessiblePointer(pointers.begin(), int(pointers.size()), current);
  if (bad < 0) return CUBLAS_STATUS_SUCCESS;
  const void* p = pointers.begin()[bad];
  ornex::host::reportRefusal("%s on device %d: matrix or vector argument %d (%p) is %s", call, current, bad, p,
                             ornex::host::describeMemory(p));
  return CUBLAS_STATUS_EXECUTION_FAILED;
}

bool validOp(cublasOperation_t op) { return op == CUBLAS_OP_N || op == CUBLAS_OP_T || op == CUBLAS_OP_C; }

bool isZero(const cuComplex& z) { return z.x == 0.0f && z.y == 0.0f; }

CBLAS_TRANSPOSE cblasOp(cublasOperation_t op) {
  return op == CUBLAS_OP_N ? CblasNoTrans : op == CUBLAS_OP_T ? CblasTrans : CblasConjTrans;
}

/// OpenMP threads a product may split its work over: one inside a parallel region (where OpenBLAS, OpenMP flavour,
/// runs single-threaded as well), all of them otherwise.
int availableThreads() { return omp_in_parallel() ? 1 : omp_get_max_threads(); }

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

/// C = alpha sum_t P_t + beta C over the m x n products P_t = product(first_t, count_t, P_t) of the `threads`
/// contiguous slices [first_t, first_t + count_t) of a summed dimension of `length`, one slice per OpenMP thread in
/// order. P_t is column-major with leading dimension m; `product` writes it with alpha 1 and beta 0 (single
/// precision, OpenBLAS single-threaded inside the region). The partials are added in thread order in double
/// precision, so a given thread count gives the same result on every call. Element (i, j) of C is at
/// C[i rowStride + j colStride]; C is not read when beta is 0.
template <typename Product>
void splitSum(long long length, int threads, int m, int n, const cuComplex* alpha, const cuComplex* beta, cuComplex* C,
              long long rowStride, long long colStride, Product product) {
  const long long elements = static_cast<long long>(m) * n;
  // Left uninitialised: each thread writes all of its own partial.
  const std::unique_ptr<cuComplex[]> partial(new cuComplex[size_t(threads) * size_t(elements)]);
  const std::complex<double> a(alpha->x, alpha->y), b(beta->x, beta->y);
  const bool readC = !isZero(*beta);
#pragma omp parallel num_threads(threads)
  {
    const int t = omp_get_thread_num();
    const long long first = length * t / threads, last = length * (t + 1) / threads;
    cuComplex* mine = partial.get() + size_t(t) * size_t(elements);
    if (last > first)
      product(first, last - first, mine);
    else
      std::fill_n(mine, elements, make_cuComplex(0.0f, 0.0f));
  }
#pragma omp parallel for schedule(static) if (elements * threads >= kParallelSumTerms)
  for (long long e = 0; e < elements; ++e) {
    std::complex<double> sum = 0.0;
    for (int s = 0; s < threads; ++s) {
      const cuComplex& p = partial[size_t(s) * size_t(elements) + size_t(e)];
      sum += std::complex<double>(p.x, p.y);
    }
    cuComplex& c = C[(e % m) * rowStride + (e / m) * colStride];
    const std::complex<double> result = a * sum + (readC ? b * std::complex<double>(c.x, c.y) : 0.0);
    c = make_cuComplex(static_cast<float>(result.real()), static_cast<float>(result.imag()));
  }
}

/// y = alpha A x + beta y for a wide A (op N, incx > 0): thread t multiplies its contiguous slice of A's columns by
/// the matching slice of x.
void wideGemvN(int m, int n, const cuComplex* alpha, const cuComplex* A, int lda, const cuComplex* x, int incx,
               const cuComplex* beta, cuComplex* y, int incy, int threads) {
  const cuComplex one = make_cuComplex(1.0f, 0.0f), zero = make_cuComplex(0.0f, 0.0f);
  cuComplex* y0 = incy > 0 ? y : y + static_cast<long long>(m - 1) * -incy;
  splitSum(n, threads, m, 1, alpha, beta, y0, incy, 0, [&](long long first, long long count, cuComplex* partial) {
    cblas_cgemv(CblasColMajor, CblasNoTrans, m, int(count), &one, A + size_t(first) * size_t(lda), lda,
                x + size_t(first) * size_t(incx), incx, &zero, partial, 1);
  });
}

/// Whether the m x n x k product splits k over `threads` threads (see kLongGemmMacs).
bool splitsSummedDimension(int m, int n, int k, int threads) {
  return threads > 1 && static_cast<long long>(m) * n * k >= kLongGemmMacs &&
         k >= kLongGemmRatio * std::max(m, n) && static_cast<long long>(m) * n <= kLongGemmElements;
}

/// Start of entry `first` along the summed dimension of the matrix M with leading dimension ld: op(M) is m x k for
/// the left factor (k runs along M's columns when op is N) and k x n for the right one (along its rows when op is N).
const cuComplex* summedOffset(const cuComplex* M, int ld, cublasOperation_t op, bool left, long long first) {
  const bool alongColumns = (op == CUBLAS_OP_N) == left;
  return M + (alongColumns ? size_t(first) * size_t(ld) : size_t(first));
}

/// C = alpha op(A) op(B) + beta C on checked arguments: threaded by OpenBLAS, or with k split over the OpenMP
/// threads when the result is small and k long (splitsSummedDimension).
void gemm(cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k, const cuComplex* alpha,
          const cuComplex* A, int lda, const cuComplex* B, int ldb, const cuComplex* beta, cuComplex* C, int ldc) {
  const int threads = availableThreads();
  if (isZero(*alpha) || !splitsSummedDimension(m, n, k, threads)) {
    cblas_cgemm(CblasColMajor, cblasOp(transa), cblasOp(transb), m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
    return;
  }
  const cuComplex one = make_cuComplex(1.0f, 0.0f), zero = make_cuComplex(0.0f, 0.0f);
  splitSum(k, threads, m, n, alpha, beta, C, 1, ldc, [&](long long first, long long count, cuComplex* partial) {
    cblas_cgemm(CblasColMajor, cblasOp(transa), cblasOp(transb), m, n, int(count), &one,
                summedOffset(A, lda, transa, true, first), lda, summedOffset(B, ldb, transb, false, first), ldb, &zero,
                partial, m);
  });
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
  if (const cublasStatus_t s = checkDevice(handle, "cublasCgemv_v2", {A, x, y}); s != CUBLAS_STATUS_SUCCESS) return s;
  // OpenBLAS's kernels read an element before x when its stride is negative; hand them x in forward order.
  std::vector<cuComplex> forward;
  if (incx < 0) {
    const int length = trans == CUBLAS_OP_N ? n : m;
    forward.resize(size_t(length));
    for (int i = 0; i < length; ++i) forward[size_t(i)] = x[size_t(length - 1 - i) * size_t(-incx)];
    x = forward.data();
    incx = 1;
  }
  const int threads = availableThreads();
  if (trans == CUBLAS_OP_N && incx > 0 && threads > 1 && !isZero(*alpha) &&
      static_cast<long long>(m) * n >= kWideGemvElements && n >= kWideGemvRatio * m) {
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
  if (const cublasStatus_t s = checkDevice(handle, "cublasCgemm_v2", {A, B, C}); s != CUBLAS_STATUS_SUCCESS) return s;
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
  if (const cublasStatus_t s = checkDevice(handle, "cublasCgemmStridedBatched", {A, B, C}); s != CUBLAS_STATUS_SUCCESS)
    return s;
  const long long macs = static_cast<long long>(m) * n * std::max(k, 1);
  // Small products, or at least one per thread: the batches run in parallel, each product on one thread.
  const bool parallel = batchCount > 1 && !omp_in_parallel() &&
                        (macs < kSmallGemmMacs || batchCount >= omp_get_max_threads());
#pragma omp parallel for schedule(dynamic) if (parallel)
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
  if (const cublasStatus_t s = checkDevice(handle, "cublasCdgmm", {A, x, C}); s != CUBLAS_STATUS_SUCCESS) return s;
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
  if (const cublasStatus_t s = checkDevice(handle, "cublasDaxpy_v2", {x, y}); s != CUBLAS_STATUS_SUCCESS) return s;
  cblas_daxpy(n, *alpha, x, incx, y, incy);
  return CUBLAS_STATUS_SUCCESS;
}

namespace ornex {
namespace host {
int blasHandleDevice(cublasHandle_t handle) { return handle ? handle->device : -1; }
}  // namespace host
}  // namespace ornex
