#pragma once
// Host stand-in for the cuBLAS subset the engine uses, over CBLAS (OpenBLAS). Matrices are column-major with
// cuBLAS's conventions and argument checks; scalars are read through host pointers (pointer mode host). Every
// call completes before it returns. A call fails with CUBLAS_STATUS_EXECUTION_FAILED, as its kernels would on a GPU,
// while another device than its handle's is current or when a matrix or vector is memory the handle's device cannot
// access (see ornex::host::inaccessiblePointer); arguments are checked first. With beta == 0 the output is
// written without being read, so NaN or uninitialised memory in it does not leak into the result.

#include "host/Runtime.h"

/// cuBLAS status codes, with cuBLAS's numeric values.
enum cublasStatus_t {
  CUBLAS_STATUS_SUCCESS = 0,
  CUBLAS_STATUS_NOT_INITIALIZED = 1,
  CUBLAS_STATUS_ALLOC_FAILED = 3,
  CUBLAS_STATUS_INVALID_VALUE = 7,
  CUBLAS_STATUS_ARCH_MISMATCH = 8,
  CUBLAS_STATUS_MAPPING_ERROR = 11,
  CUBLAS_STATUS_EXECUTION_FAILED = 13,
  CUBLAS_STATUS_INTERNAL_ERROR = 14,
  CUBLAS_STATUS_NOT_SUPPORTED = 15,
  CUBLAS_STATUS_LICENSE_ERROR = 16,
};

/// op(A): A, its transpose, or its conjugate transpose.
enum cublasOperation_t { CUBLAS_OP_N = 0, CUBLAS_OP_T = 1, CUBLAS_OP_C = 2 };
/// Side of the diagonal matrix in cublasCdgmm.
enum cublasSideMode_t { CUBLAS_SIDE_LEFT = 0, CUBLAS_SIDE_RIGHT = 1 };
/// Where alpha and beta live; only CUBLAS_POINTER_MODE_HOST is supported.
enum cublasPointerMode_t { CUBLAS_POINTER_MODE_HOST = 0, CUBLAS_POINTER_MODE_DEVICE = 1 };

/// Opaque handle; remembers the device that was current when it was created.
typedef struct OrnexBlasContext* cublasHandle_t;

/// Creates a handle on the current device.
cublasStatus_t cublasCreate_v2(cublasHandle_t* handle);
/// Destroys a handle; CUBLAS_STATUS_NOT_INITIALIZED for a null handle.
cublasStatus_t cublasDestroy_v2(cublasHandle_t handle);
/// Accepts any stream (all work is synchronous).
cublasStatus_t cublasSetStream_v2(cublasHandle_t handle, cudaStream_t stream);
/// Only CUBLAS_POINTER_MODE_HOST is accepted; CUBLAS_STATUS_NOT_SUPPORTED otherwise.
cublasStatus_t cublasSetPointerMode_v2(cublasHandle_t handle, cublasPointerMode_t mode);
/// Writes CUBLAS_POINTER_MODE_HOST.
cublasStatus_t cublasGetPointerMode_v2(cublasHandle_t handle, cublasPointerMode_t* mode);
/// cuBLAS's name of a status ("CUBLAS_STATUS_INVALID_VALUE", ...).
const char* cublasGetStatusName(cublasStatus_t status);
/// cuBLAS's description of a status ("an invalid value was used as an argument", ...).
const char* cublasGetStatusString(cublasStatus_t status);

/// y = alpha op(A) x + beta y for the m x n column-major complex64 matrix A (leading dimension lda >= max(1, m));
/// x has n (op N) or m (op T, C) elements with stride incx, y the other count with stride incy. Accumulates in
/// single precision like cuBLAS; a wide op N product sums slices of columns per thread, in single precision, and
/// adds the slices in double precision in a fixed order (the same result for the same thread count).
cublasStatus_t cublasCgemv_v2(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const cuComplex* alpha,
                              const cuComplex* A, int lda, const cuComplex* x, int incx, const cuComplex* beta,
                              cuComplex* y, int incy);

/// C = alpha op(A) op(B) + beta C with op(A) m x k, op(B) k x n, C m x n, all column-major complex64. Accumulates
/// in single precision like cuBLAS; a product with a small C and a long k (k >= 32 max(m, n)) sums contiguous
/// slices of k per thread, in single precision, and adds the slices in double precision in a fixed order (the same
/// result for the same thread count).
cublasStatus_t cublasCgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                              int k, const cuComplex* alpha, const cuComplex* A, int lda, const cuComplex* B, int ldb,
                              const cuComplex* beta, cuComplex* C, int ldc);

/// batchCount independent cublasCgemm_v2 products; matrix i of A, B and C starts at A + i strideA, etc.
cublasStatus_t cublasCgemmStridedBatched(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                                         int m, int n, int k, const cuComplex* alpha, const cuComplex* A, int lda,
                                         long long int strideA, const cuComplex* B, int ldb, long long int strideB,
                                         const cuComplex* beta, cuComplex* C, int ldc, long long int strideC,
                                         int batchCount);

/// C = A diag(x) (CUBLAS_SIDE_RIGHT, x has n elements) or diag(x) A (CUBLAS_SIDE_LEFT, x has m elements) for
/// the m x n column-major complex64 A and C (C may be A). x has stride incx; a negative stride walks x from its
/// end, zero repeats x[0].
cublasStatus_t cublasCdgmm(cublasHandle_t handle, cublasSideMode_t mode, int m, int n, const cuComplex* A, int lda,
                           const cuComplex* x, int incx, cuComplex* C, int ldc);

/// y = alpha x + y over n doubles with strides incx and incy.
cublasStatus_t cublasDaxpy_v2(cublasHandle_t handle, int n, const double* alpha, const double* x, int incx,
                              double* y, int incy);

namespace ornex {
namespace host {
/// Device that was current when `handle` was created (-1 for a null handle).
int blasHandleDevice(cublasHandle_t handle);
}  // namespace host
}  // namespace ornex

#define cublasCreate cublasCreate_v2
#define cublasDestroy cublasDestroy_v2
#define cublasSetStream cublasSetStream_v2
#define cublasSetPointerMode cublasSetPointerMode_v2
#define cublasGetPointerMode cublasGetPointerMode_v2
#define cublasCgemv cublasCgemv_v2
#define cublasCgemm cublasCgemm_v2
#define cublasDaxpy cublasDaxpy_v2
