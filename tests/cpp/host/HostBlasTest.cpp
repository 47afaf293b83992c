// cuBLAS subset of the host layer against naive double-precision loops: column-major, non-square shapes,
// leading dimensions above the row count, strides, every transpose mode, and beta = 0 over NaN-filled outputs.
// Products with a small result and a long summed dimension, which the layer splits over the threads, are checked
// exactly on small-integer data (every partial sum exact in single precision) at several thread counts.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "Backend.h"

namespace {

using Cd = std::complex<double>;

// Device memory, as cuBLAS needs, that the test also reads and writes directly: the host layer's device allocations
// are addressable from the host.
template <typename T>
struct DeviceAllocator {
  using value_type = T;
  DeviceAllocator() = default;
  // Containers rebind their allocator to other element types, so the allocator must convert from
  // any DeviceAllocator. There is no state to copy, hence the empty body.
  template <typename U>
  DeviceAllocator(const DeviceAllocator<U>&) {}
  T* allocate(size_t n) {
    T* p = nullptr;
    // A failed allocation has to surface as an exception, because std::vector writes its elements
    // through the returned pointer straight away and never checks it for null.
    if (cudaMalloc(&p, n * sizeof(T)) != cudaSuccess) throw std::bad_alloc();
    return p;
  }
  void deallocate(T* p, size_t) { cudaFree(p); }
  // Allocators hold no state, so memory from one may be freed through another. Reporting them
  // equal lets vector assignment and swap exchange buffers instead of copying elements.
  template <typename U>
  bool operator==(const DeviceAllocator<U>&) const {
    return true;
  }
};
template <typename T>
using DeviceVector = std::vector<T, DeviceAllocator<T>>;

// Fills all n elements, including padding rows below the matrix and the gaps of strided vectors.
// The generator is seeded on each call, so the same n and seed give the same data within a build,
// and callers use different seeds to keep operands independent. Both parts lie in [-1, 1).
DeviceVector<cuComplex> randomMatrix(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  DeviceVector<cuComplex> v(n);
  for (cuComplex& z : v) z = make_cuFloatComplex(u(rng), u(rng));
  return v;
}

Cd toD(cuComplex z) { return Cd(z.x, z.y); }

// op(M)(i, j) of the column-major M with leading dimension ld.
Cd opAt(const cuComplex* M, int ld, cublasOperation_t op, int i, int j) {
  // With ld = 8, element (1, 2) is M[1 + 2 * 8] = M[17] without transposition, while the
  // transposed modes read M[2 + 1 * 8] = M[10]. The cast to size_t comes before the product so
  // that long matrices do not overflow int.
  if (op == CUBLAS_OP_N) return toD(M[i + size_t(j) * ld]);
  const Cd v = toD(M[j + size_t(i) * ld]);
  return op == CUBLAS_OP_C ? std::conj(v) : v;
}

// Element i of a strided vector of `len` elements, BLAS convention for negative strides.
size_t strided(int i, int len, int inc) { return size_t(inc > 0 ? i : len - 1 - i) * size_t(std::abs(inc)); }

// Marks output elements whose old value must not be read: NaN survives multiplication by zero, so
// a layer that computes 0 * y instead of skipping y leaves NaN in the result.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The bound is absolute for small values and relative for large ones: 2e-5 at want = 0 and 2e-3 at
// |want| = 99. Both parts are measured against the modulus of the whole number, since cancellation
// can leave one part much smaller than the terms it came from. A NaN in got fails, as no
// comparison with NaN holds.
void expectNear(cuComplex got, Cd want, const std::string& where) {
  EXPECT_NEAR(got.x, want.real(), 2e-5 * (1 + std::abs(want))) << where;
  EXPECT_NEAR(got.y, want.imag(), 2e-5 * (1 + std::abs(want))) << where;
}

class Blas : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test calls the layer with a
  // handle that was not created.
  void SetUp() override { ASSERT_EQ(cublasCreate(&handle), CUBLAS_STATUS_SUCCESS); }
  void TearDown() override { EXPECT_EQ(cublasDestroy(handle), CUBLAS_STATUS_SUCCESS); }
  cublasHandle_t handle = nullptr;
};

class Gemv : public Blas, public ::testing::WithParamInterface<cublasOperation_t> {};

// Runs each shape with both betas for one transpose mode and compares y element by element with a
// double-precision sum built from opAt and strided. The increments cover contiguous, spread and
// reversed vectors.
TEST_P(Gemv, MatchesNaiveLoop) {
  const cublasOperation_t op = GetParam();
  struct Shape {
    int m, n, lda, incx, incy;
  };
  // The last two are wide enough for op N to split the columns over the threads.
  const Shape shapes[] = {{5, 3, 8, 1, 1},         {3, 7, 3, 2, 3},        {32, 1000, 35, 1, 1},
                          {6, 4, 9, -1, 2},        {8, 20000, 9, 1, 2},    {4, 30001, 4, 2, -1}};
  // Zero selects the path that must overwrite y without reading it. The second value has both
  // parts nonzero, so an error in the complex product with y shows.
  const cuComplex betas[] = {make_cuFloatComplex(0, 0), make_cuFloatComplex(0.5f, -0.25f)};
  for (const Shape& s : shapes)
    for (const cuComplex beta : betas) {
      // m and n describe A as stored, so the transposed modes swap the vector lengths: for the 5 x
      // 3 shape, op N takes 3 elements of x and gives 5 of y, and op T takes 5 and gives 3.
      const int xLen = op == CUBLAS_OP_N ? s.n : s.m, yLen = op == CUBLAS_OP_N ? s.m : s.n;
      const DeviceVector<cuComplex> A = randomMatrix(size_t(s.lda) * s.n, 1);
      // The highest index strided can return is (xLen - 1) * |incx|, which is inside this size for
      // either sign of the increment.
      const DeviceVector<cuComplex> x = randomMatrix(size_t(xLen) * std::abs(s.incx), 2);
      DeviceVector<cuComplex> y = randomMatrix(size_t(yLen) * std::abs(s.incy), 3);
      if (beta.x == 0 && beta.y == 0)
        for (cuComplex& z : y) z = make_cuFloatComplex(kNaN, kNaN);
      // The call overwrites y, so the expected value needs the old contents from this copy.
      const DeviceVector<cuComplex> y0 = y;
      const cuComplex alpha = make_cuFloatComplex(0.75f, 1.5f);
      ASSERT_EQ(cublasCgemv(handle, op, s.m, s.n, &alpha, A.data(), s.lda, x.data(), s.incx, &beta, y.data(), s.incy),
                CUBLAS_STATUS_SUCCESS);
      for (int i = 0; i < yLen; ++i) {
        Cd sum = 0;
        // A negative increment walks the vector from its far end: with incx = -1 and xLen = 4,
        // element 0 is x[3] and element 3 is x[0].
        for (int j = 0; j < xLen; ++j) sum += opAt(A.data(), s.lda, op, i, j) * toD(x[strided(j, xLen, s.incx)]);
        Cd want = toD(alpha) * sum;
        // The reference has to skip the term as well: with beta = 0 the old y is NaN, and adding 0
        // * NaN would turn the expected value into NaN.
        if (beta.x != 0 || beta.y != 0) want += toD(beta) * toD(y0[strided(i, yLen, s.incy)]);
        expectNear(y[strided(i, yLen, s.incy)], want,
                   "m=" + std::to_string(s.m) + " n=" + std::to_string(s.n) + " i=" + std::to_string(i));
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, Gemv, ::testing::Values(CUBLAS_OP_N, CUBLAS_OP_T, CUBLAS_OP_C));

// C (m x n, leading dimension ldc) = alpha op(A) op(B) + beta C0, in double precision.
std::vector<Cd> naiveGemm(cublasOperation_t ta, cublasOperation_t tb, int m, int n, int k, Cd alpha,
                          const cuComplex* A, int lda, const cuComplex* B, int ldb, Cd beta, const cuComplex* C0,
                          int ldc) {
  // The result is packed with leading dimension m, while C0 is read with ldc. Callers must
  // therefore index the two differently.
  std::vector<Cd> C(size_t(m) * n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i) {
      Cd sum = 0;
      // With k = 0 the loop does not run and the sum stays zero, so the result is beta C0 alone.
      for (int l = 0; l < k; ++l) sum += opAt(A, lda, ta, i, l) * opAt(B, ldb, tb, l, j);
      // C0 is dereferenced only when beta is nonzero, which is why callers with beta = 0 may pass
      // a null pointer for it.
      C[i + size_t(j) * m] = alpha * sum + (beta != 0.0 ? beta * toD(C0[i + size_t(j) * ldc]) : 0.0);
    }
  return C;
}

class Gemm : public Blas, public ::testing::WithParamInterface<std::tuple<cublasOperation_t, cublasOperation_t>> {};

TEST_P(Gemm, MatchesNaiveLoop) {
  const auto [ta, tb] = GetParam();
  struct Shape {
    int m, n, k;
  };
  // The last shape has k = 0, an empty sum: C must become beta C, which means exact zeros written
  // over the NaN fill when beta is zero as well.
  const Shape shapes[] = {{5, 3, 4}, {1, 6, 2}, {9, 2, 13}, {4, 3, 0}};
  const cuComplex betas[] = {make_cuFloatComplex(0, 0), make_cuFloatComplex(-0.5f, 2.0f)};
  for (const Shape& s : shapes)
    for (const cuComplex beta : betas) {
      // Dimensions of A and B as stored, before op is applied. For m, n, k = 5, 3, 4 with ta = T,
      // A is stored as 4 x 5 and lda becomes 6.
      const int aRows = ta == CUBLAS_OP_N ? s.m : s.k, aCols = ta == CUBLAS_OP_N ? s.k : s.m;
      const int bRows = tb == CUBLAS_OP_N ? s.k : s.n, bCols = tb == CUBLAS_OP_N ? s.n : s.k;
      // Each leading dimension exceeds its row count by a different amount, so using the wrong
      // one, or the row count itself, addresses wrong elements.
      const int lda = aRows + 2, ldb = bRows + 1, ldc = s.m + 3;
      // With k = 0 and op N the matrix has no columns. Keeping at least one column of storage
      // gives the call a real pointer in that case too.
      const DeviceVector<cuComplex> A = randomMatrix(size_t(lda) * std::max(aCols, 1), 4);
      const DeviceVector<cuComplex> B = randomMatrix(size_t(ldb) * std::max(bCols, 1), 5);
      DeviceVector<cuComplex> C = randomMatrix(size_t(ldc) * s.n, 6);
      const bool betaZero = beta.x == 0 && beta.y == 0;
      if (betaZero)
        for (cuComplex& z : C) z = make_cuFloatComplex(kNaN, kNaN);
      const DeviceVector<cuComplex> C0 = C;
      const cuComplex alpha = make_cuFloatComplex(1.25f, -0.5f);
      ASSERT_EQ(cublasCgemm(handle, ta, tb, s.m, s.n, s.k, &alpha, A.data(), lda, B.data(), ldb, &beta, C.data(), ldc),
                CUBLAS_STATUS_SUCCESS);
      const std::vector<Cd> want =
          naiveGemm(ta, tb, s.m, s.n, s.k, toD(alpha), A.data(), lda, B.data(), ldb, toD(beta), C0.data(), ldc);
      // want is packed with m rows per column, whereas C keeps its padding rows, hence the two
      // index formulas.
      for (int j = 0; j < s.n; ++j)
        for (int i = 0; i < s.m; ++i)
          expectNear(C[i + size_t(j) * ldc], want[i + size_t(j) * s.m],
                     "m=" + std::to_string(s.m) + " k=" + std::to_string(s.k) + " (" + std::to_string(i) + "," +
                         std::to_string(j) + ")");
      // Rows between m and ldc are not part of C and stay untouched.
      for (int j = 0; j < s.n; ++j)
        for (int i = s.m; i < ldc; ++i) {
          // The comparison is by bytes because the padding holds NaN in the beta = 0 runs, and NaN
          // never compares equal to itself.
          const cuComplex got = C[i + size_t(j) * ldc], was = C0[i + size_t(j) * ldc];
          EXPECT_TRUE(std::memcmp(&got, &was, sizeof(got)) == 0);
        }
    }
}

// All nine pairs of modes run, so a mix-up between the handling of A and of B cannot hide behind
// equal modes.
INSTANTIATE_TEST_SUITE_P(Ops, Gemm,
                         ::testing::Combine(::testing::Values(CUBLAS_OP_N, CUBLAS_OP_T, CUBLAS_OP_C),
                                            ::testing::Values(CUBLAS_OP_N, CUBLAS_OP_T, CUBLAS_OP_C)));

// Each batch is checked against its own naiveGemm at its own offset, so a wrong stride in any of
// the three matrices shows from batch 1 onwards.
TEST_F(Blas, StridedBatchedGemmMatchesNaiveLoopPerBatch) {
  struct Case {
    cublasOperation_t ta, tb;
    int m, n, k, batches;
  };
  // Small products run one per thread, large ones one after another (the last with its k split over the threads);
  // all paths are covered.
  const Case cases[] = {{CUBLAS_OP_N, CUBLAS_OP_C, 6, 4, 5, 9},
                        {CUBLAS_OP_T, CUBLAS_OP_N, 70, 65, 60, 2},
                        {CUBLAS_OP_N, CUBLAS_OP_C, 6, 5, 140003, 2}};
  for (const Case& c : cases) {
    const int lda = (c.ta == CUBLAS_OP_N ? c.m : c.k) + 1, ldb = (c.tb == CUBLAS_OP_N ? c.k : c.n) + 2, ldc = c.m + 1;
    // The strides leave a gap after each matrix, so they differ from leading dimension times
    // columns. In the first case lda = 7, ldb = 6 and ldc = 7 give strides 7 * 5 + 7 = 42, 6 * 5 +
    // 3 = 33 and 7 * 4 + 5 = 33. The products are formed in int before widening; the largest here
    // is 7 * 140003 = 980021, and added cases must stay below 2^31.
    const long long strideA = lda * (c.ta == CUBLAS_OP_N ? c.k : c.m) + 7;
    const long long strideB = ldb * (c.tb == CUBLAS_OP_N ? c.n : c.k) + 3;
    const long long strideC = ldc * c.n + 5;
    const DeviceVector<cuComplex> A = randomMatrix(size_t(strideA) * c.batches, 7);
    const DeviceVector<cuComplex> B = randomMatrix(size_t(strideB) * c.batches, 8);
    DeviceVector<cuComplex> C(size_t(strideC) * c.batches, make_cuFloatComplex(kNaN, kNaN));
    const cuComplex alpha = make_cuFloatComplex(0.5f, 0.5f), beta = make_cuFloatComplex(0, 0);
    ASSERT_EQ(cublasCgemmStridedBatched(handle, c.ta, c.tb, c.m, c.n, c.k, &alpha, A.data(), lda, strideA, B.data(),
                                        ldb, strideB, &beta, C.data(), ldc, strideC, c.batches),
              CUBLAS_STATUS_SUCCESS);
    for (int b = 0; b < c.batches; ++b) {
      // beta is zero, so naiveGemm reads neither the null C0 nor ldc.
      const std::vector<Cd> want = naiveGemm(c.ta, c.tb, c.m, c.n, c.k, toD(alpha), A.data() + b * strideA, lda,
                                             B.data() + b * strideB, ldb, 0.0, nullptr, ldc);
      for (int j = 0; j < c.n; ++j)
        for (int i = 0; i < c.m; ++i)
          expectNear(C[b * strideC + i + size_t(j) * ldc], want[i + size_t(j) * c.m],
                     "batch " + std::to_string(b) + " (" + std::to_string(i) + "," + std::to_string(j) + ")");
    }
  }
}

// Sets the OpenMP thread count for its lifetime.
class ThreadCount {
 public:
  // previous_ is initialised before the body runs, so it captures the count in force before the
  // change. Objects of this type must be destroyed in reverse order of creation for the outer
  // count to come back, which block scope ensures.
  explicit ThreadCount(int threads) : previous_(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~ThreadCount() { omp_set_num_threads(previous_); }
  // A copy would restore the old count a second time, possibly in the middle of another object's
  // lifetime.
  ThreadCount(const ThreadCount&) = delete;
  ThreadCount& operator=(const ThreadCount&) = delete;

 private:
  int previous_;
};

// Like randomMatrix, but with integer parts from -2 to 2, both ends included, so that products and
// long sums have no rounding error.
DeviceVector<cuComplex> smallIntegerMatrix(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> u(-2, 2);
  DeviceVector<cuComplex> v(n);
  for (cuComplex& z : v) z = make_cuFloatComplex(float(u(rng)), float(u(rng)));
  return v;
}

// A gemm shape with its leading dimensions (each above the least allowed) and element counts.
struct LongGemm {
  cublasOperation_t ta, tb;
  int m, n, k;
  // For the first entry of kLongGemms (N, C, 8 x 8, k = 70001) these give lda = 11, ldb = 9 and
  // ldc = 10, with 11 * 70001 = 770011 elements in A and 9 * 70001 = 630009 in B. A change to a
  // leading dimension carries over to the sizes, which are computed from it.
  int lda() const { return (ta == CUBLAS_OP_N ? m : k) + 3; }
  int ldb() const { return (tb == CUBLAS_OP_N ? k : n) + 1; }
  int ldc() const { return m + 2; }
  size_t aSize() const { return size_t(lda()) * (ta == CUBLAS_OP_N ? k : m); }
  size_t bSize() const { return size_t(ldb()) * (tb == CUBLAS_OP_N ? n : k); }
  std::string name() const {
    return "op " + std::to_string(ta) + "/" + std::to_string(tb) + " " + std::to_string(m) + " x " + std::to_string(n) +
           " x " + std::to_string(k);
  }
};

// Long k, small m and n: the layer splits k over the threads (k is not a multiple of any thread count used).
const LongGemm kLongGemms[] = {{CUBLAS_OP_N, CUBLAS_OP_C, 8, 8, 70001},
                               {CUBLAS_OP_N, CUBLAS_OP_T, 5, 7, 125003},
                               {CUBLAS_OP_T, CUBLAS_OP_N, 12, 3, 140001},
                               {CUBLAS_OP_C, CUBLAS_OP_T, 3, 11, 130003}};

// The product is computed once per shape and reused for every thread count and beta. Each part of
// one complex term is at most 2 * 2 + 2 * 2 = 8 in magnitude, so the longest sum reaches at most 8
// * 140001 = 1120008, below 2^21 = 2097152. Larger entries or a longer k must keep this bound, or
// the equality checks lose their basis.
TEST_F(Blas, LongSummedDimensionIsExactOnSmallIntegers) {
  // Entries -2..2 in both parts: every sum of products is an integer below 2^21 in magnitude and alpha and beta are
  // quarters and halves, so every intermediate and the result are exact in single precision, whatever the order of
  // summation: a slice lost, doubled or misplaced shows as an exact mismatch.
  const cuComplex alpha = make_cuFloatComplex(0.5f, -0.25f);
  const cuComplex betas[] = {make_cuFloatComplex(0, 0), make_cuFloatComplex(-1.5f, 2.0f)};
  for (const LongGemm& g : kLongGemms) {
    const DeviceVector<cuComplex> A = smallIntegerMatrix(g.aSize(), 11), B = smallIntegerMatrix(g.bSize(), 12);
    const DeviceVector<cuComplex> C0 = smallIntegerMatrix(size_t(g.ldc()) * g.n, 13);
    // alpha = 1 and beta = 0 give the bare product; the scaling is applied later for each beta.
    const std::vector<Cd> product =
        naiveGemm(g.ta, g.tb, g.m, g.n, g.k, 1.0, A.data(), g.lda(), B.data(), g.ldb(), 0.0, nullptr, g.ldc());
    for (const int threads : {1, 2, 3, 8})
      for (const cuComplex beta : betas) {
        // Must stay alive across the cublasCgemm call below. It ends with the iteration, so the
        // old count is back before the next one is set, even if an assertion returns early.
        ThreadCount team(threads);
        const bool betaZero = beta.x == 0 && beta.y == 0;
        // Every run starts from the same C0. Only the m x n part is then replaced by NaN, so the
        // padding rows can still be compared with C0 in either case.
        DeviceVector<cuComplex> C = C0;
        if (betaZero)
          for (int j = 0; j < g.n; ++j)
            for (int i = 0; i < g.m; ++i) C[i + size_t(j) * g.ldc()] = make_cuFloatComplex(kNaN, kNaN);
        ASSERT_EQ(cublasCgemm(handle, g.ta, g.tb, g.m, g.n, g.k, &alpha, A.data(), g.lda(), B.data(), g.ldb(), &beta,
                              C.data(), g.ldc()),
                  CUBLAS_STATUS_SUCCESS);
        const std::string where = g.name() + ", " + std::to_string(threads) + " threads, beta " +
                                  std::to_string(beta.x) + (betaZero ? " over NaN" : "");
        for (int j = 0; j < g.n; ++j)
          for (int i = 0; i < g.ldc(); ++i) {
            const size_t at = i + size_t(j) * g.ldc();
            if (i >= g.m) {  // rows between m and ldc are not part of C
              EXPECT_EQ(std::memcmp(&C[at], &C0[at], sizeof(cuComplex)), 0) << where;
              continue;
            }
            const Cd want = toD(alpha) * product[i + size_t(j) * g.m] + (betaZero ? 0.0 : toD(beta) * toD(C0[at]));
            // Exact equality is intended: alpha times the product is a multiple of 1/4 below 2^20,
            // which needs fewer than 24 bits, so converting want to float does not round.
            EXPECT_EQ(C[at].x, float(want.real())) << where << " (" << i << "," << j << ")";
            EXPECT_EQ(C[at].y, float(want.imag())) << where << " (" << i << "," << j << ")";
          }
      }
  }
}

// Real-valued data makes the result depend on the order of summation, so this test asks for two
// weaker properties: repeated runs with the same thread count agree bit for bit, and both the
// split and the single-thread result stay within a rounding bound of the double-precision
// reference.
TEST_F(Blas, LongSummedDimensionIsDeterministicAndAsCloseAsOneThread) {
  const cuComplex alpha = make_cuFloatComplex(1.25f, 0.75f), beta = make_cuFloatComplex(0.5f, -0.5f);
  for (const LongGemm& g : kLongGemms) {
    const DeviceVector<cuComplex> A = randomMatrix(g.aSize(), 14), B = randomMatrix(g.bSize(), 15);
    const DeviceVector<cuComplex> C0 = randomMatrix(size_t(g.ldc()) * g.n, 16);
    // Each run works on its own copy of C0 under its own thread count. The status check is EXPECT
    // and not ASSERT because ASSERT returns without a value, which a lambda returning C does not
    // allow.
    const auto run = [&](int threads) {
      ThreadCount team(threads);
      DeviceVector<cuComplex> C = C0;
      EXPECT_EQ(cublasCgemm(handle, g.ta, g.tb, g.m, g.n, g.k, &alpha, A.data(), g.lda(), B.data(), g.ldb(), &beta,
                            C.data(), g.ldc()),
                CUBLAS_STATUS_SUCCESS);
      return C;
    };
    const DeviceVector<cuComplex> split = run(7), again = run(7), single = run(1);
    // Comparing bytes is stricter than comparing values, since it also tells 0 from -0. It covers
    // the padding rows too, which both runs copied from C0.
    EXPECT_EQ(std::memcmp(split.data(), again.data(), split.size() * sizeof(cuComplex)), 0) << g.name();
    const std::vector<Cd> want = naiveGemm(g.ta, g.tb, g.m, g.n, g.k, toD(alpha), A.data(), g.lda(), B.data(), g.ldb(),
                                           toD(beta), C0.data(), g.ldc());
    double splitError = 0, singleError = 0;
    for (int j = 0; j < g.n; ++j)
      for (int i = 0; i < g.m; ++i) {
        const size_t at = i + size_t(j) * g.ldc();
        splitError = std::max(splitError, std::abs(toD(split[at]) - want[i + size_t(j) * g.m]));
        singleError = std::max(singleError, std::abs(toD(single[at]) - want[i + size_t(j) * g.m]));
      }
    // Terms of size ~1 and sums of size ~sqrt(k): single-precision summation, split or not, is off by a few ulps of
    // the sums (each ~6e-8 sqrt(k)), far below one term lost or counted twice.
    const double tolerance = 5e-6 * std::sqrt(double(g.k));
    // The tolerance is about 1.3e-3 for k = 70001 and 1.9e-3 for k = 140001. The single-thread run
    // is held to the same limit, so a failure of the split alone points at the splitting and not
    // at the bound.
    EXPECT_LT(splitError, tolerance) << g.name() << " split over 7 threads";
    EXPECT_LT(singleError, tolerance) << g.name() << " one thread";
  }
}

TEST_F(Blas, LongProductWithZeroAlphaOnlyScalesC) {
  // alpha = 0: A and B are not read (NaN there does not reach C), C becomes beta C, also on the long shape.
  const LongGemm g = kLongGemms[0];
  // NaN in the inputs makes any read of them visible, because 0 * NaN is NaN and would reach C
  // through the sum.
  const DeviceVector<cuComplex> A(g.aSize(), make_cuFloatComplex(kNaN, kNaN));
  const DeviceVector<cuComplex> B(g.bSize(), make_cuFloatComplex(kNaN, 0));
  const DeviceVector<cuComplex> C0 = smallIntegerMatrix(size_t(g.ldc()) * g.n, 17);
  DeviceVector<cuComplex> C = C0;
  const cuComplex alpha = make_cuFloatComplex(0, 0), beta = make_cuFloatComplex(0.5f, -1.0f);
  ASSERT_EQ(cublasCgemm(handle, g.ta, g.tb, g.m, g.n, g.k, &alpha, A.data(), g.lda(), B.data(), g.ldb(), &beta,
                        C.data(), g.ldc()),
            CUBLAS_STATUS_SUCCESS);
  for (int j = 0; j < g.n; ++j)
    for (int i = 0; i < g.m; ++i) {
      const size_t at = i + size_t(j) * g.ldc();
      // C0 holds integers up to 2 in magnitude, so beta C0 consists of multiples of 1/2 no larger
      // than 0.5 * 2 + 1 * 2 = 3, and the exact comparison holds in single precision.
      const Cd want = toD(beta) * toD(C0[at]);
      EXPECT_EQ(C[at].x, float(want.real())) << i << "," << j;
      EXPECT_EQ(C[at].y, float(want.imag())) << i << "," << j;
    }
}

// Every combination of side and increment runs twice, once into a separate C with a different
// leading dimension and once with the output on top of the input. Both must give the same
// products.
TEST_F(Blas, DgmmScalesRowsOrColumns) {
  const int m = 5, n = 3, lda = 7, ldc = 6;
  const DeviceVector<cuComplex> A = randomMatrix(size_t(lda) * n, 9);
  for (const cublasSideMode_t side : {CUBLAS_SIDE_LEFT, CUBLAS_SIDE_RIGHT})
    for (const int incx : {1, 2, -1, 0}) {
      // The left side scales row i by element i of x and needs m elements; the right side scales
      // column j and needs n.
      const int len = side == CUBLAS_SIDE_LEFT ? m : n;
      // An increment of 0 would give a size of zero, yet x[0] is still read, so the factor is kept
      // at 1 or more.
      const DeviceVector<cuComplex> x = randomMatrix(size_t(len) * std::max(1, std::abs(incx)), 10);
      // The operation has no beta: C is pure output, and any element left unwritten or accumulated
      // into stays NaN and fails.
      DeviceVector<cuComplex> C(size_t(ldc) * n, make_cuFloatComplex(kNaN, kNaN));
      ASSERT_EQ(cublasCdgmm(handle, side, m, n, A.data(), lda, x.data(), incx, C.data(), ldc), CUBLAS_STATUS_SUCCESS);
      // A copy is scaled in place so that A keeps the original values for the expected products.
      DeviceVector<cuComplex> inPlace = A;
      ASSERT_EQ(cublasCdgmm(handle, side, m, n, inPlace.data(), lda, x.data(), incx, inPlace.data(), lda),
                CUBLAS_STATUS_SUCCESS);
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < m; ++i) {
          const int e = side == CUBLAS_SIDE_LEFT ? i : j;
          // Increment 0 applies x[0] to every row or column. With incx = -1 on the left side, row
          // 0 takes x[4] and row 4 takes x[0].
          const Cd xe = toD(x[incx == 0 ? 0 : strided(e, len, incx)]);
          const Cd want = toD(A[i + size_t(j) * lda]) * xe;
          const std::string where = "side " + std::to_string(side) + " incx " + std::to_string(incx);
          expectNear(C[i + size_t(j) * ldc], want, where);
          expectNear(inPlace[i + size_t(j) * lda], want, where + " in place");
        }
    }
}

TEST_F(Blas, DaxpyWithStrides) {
  const int n = 1000, incx = 2, incy = 3;
  DeviceVector<double> x(size_t(n) * incx), y(size_t(n) * incy);
  // All values are integers or halves of small size, so the double-precision results are exact and
  // can be compared with EXPECT_EQ.
  for (size_t i = 0; i < x.size(); ++i) x[i] = double(i) * 0.5;
  for (size_t i = 0; i < y.size(); ++i) y[i] = -double(i);
  const DeviceVector<double> y0 = y;
  const double alpha = 4.0;
  ASSERT_EQ(cublasDaxpy(handle, n, &alpha, x.data(), incx, y.data(), incy), CUBLAS_STATUS_SUCCESS);
  // Walks every stored element, so the gaps between strided elements are checked as unchanged. For
  // i = 9, a multiple of incy, the vector element is 3, x is read at 3 * 2 = 6 and holds 3.0, and
  // the result is -9 + 4 * 3 = 3; y[10] must still be -10.
  for (size_t i = 0; i < y.size(); ++i)
    EXPECT_EQ(y[i], i % incy == 0 ? y0[i] + alpha * x[i / incy * incx] : y0[i]) << i;
}

TEST_F(Blas, InvalidArgumentsAreRejectedLikeCublas) {
  DeviceVector<cuComplex> buf(64);
  // One buffer serves as every matrix and vector. The overlap does not matter, because each call
  // is expected to be refused for its arguments before any data is used.
  cuComplex* p = buf.data();
  const cuComplex one = make_cuFloatComplex(1, 0);
  const double dOne = 1.0;
  double d[4] = {};
  const cublasOperation_t N = CUBLAS_OP_N, T = CUBLAS_OP_T;
  // Each entry breaks one rule and keeps the other arguments valid, so a rejection can be traced
  // to that rule. "gemv lda 0" uses m = 0 to show that a leading dimension must be at least 1 even
  // for an empty matrix, and the transposed gemm entries use a value that would suffice without
  // transposition. The lambdas capture locals by reference and run only in the loop below, while
  // those locals are alive.
  const std::pair<const char*, std::function<cublasStatus_t()>> invalid[] = {
      {"gemv m < 0", [&] { return cublasCgemv(handle, N, -1, 2, &one, p, 1, p, 1, &one, p, 1); }},
      {"gemv n < 0", [&] { return cublasCgemv(handle, T, 2, -1, &one, p, 2, p, 1, &one, p, 1); }},
      {"gemv lda < m", [&] { return cublasCgemv(handle, N, 4, 2, &one, p, 3, p, 1, &one, p, 1); }},
      {"gemv lda 0", [&] { return cublasCgemv(handle, N, 0, 2, &one, p, 0, p, 1, &one, p, 1); }},
      {"gemv incx 0", [&] { return cublasCgemv(handle, N, 2, 2, &one, p, 2, p, 0, &one, p, 1); }},
      {"gemv bad op", [&] { return cublasCgemv(handle, cublasOperation_t(5), 2, 2, &one, p, 2, p, 1, &one, p, 1); }},
      {"gemm k < 0", [&] { return cublasCgemm(handle, N, N, 2, 2, -1, &one, p, 2, p, 1, &one, p, 2); }},
      {"gemm lda < m (N)", [&] { return cublasCgemm(handle, N, N, 3, 2, 2, &one, p, 2, p, 2, &one, p, 3); }},
      {"gemm lda < k (T)", [&] { return cublasCgemm(handle, T, N, 2, 2, 3, &one, p, 2, p, 3, &one, p, 2); }},
      {"gemm ldb < k (N)", [&] { return cublasCgemm(handle, N, N, 2, 2, 3, &one, p, 2, p, 2, &one, p, 2); }},
      {"gemm ldb < n (T)", [&] { return cublasCgemm(handle, N, T, 2, 3, 2, &one, p, 2, p, 2, &one, p, 2); }},
      {"gemm ldc < m", [&] { return cublasCgemm(handle, N, N, 3, 2, 2, &one, p, 3, p, 2, &one, p, 2); }},
      {"batched count < 0",
       [&] { return cublasCgemmStridedBatched(handle, N, N, 2, 2, 2, &one, p, 2, 4, p, 2, 4, &one, p, 2, 4, -1); }},
      {"dgmm lda < m", [&] { return cublasCdgmm(handle, CUBLAS_SIDE_LEFT, 3, 2, p, 2, p, 1, p, 3); }},
      {"dgmm ldc < m", [&] { return cublasCdgmm(handle, CUBLAS_SIDE_RIGHT, 3, 2, p, 3, p, 1, p, 2); }},
      {"dgmm n < 0", [&] { return cublasCdgmm(handle, CUBLAS_SIDE_RIGHT, 3, -2, p, 3, p, 1, p, 3); }},
  };
  for (const auto& [what, call] : invalid) EXPECT_EQ(call(), CUBLAS_STATUS_INVALID_VALUE) << what;
  // The remaining arguments are valid here, so the null handle is the only reason to refuse the
  // call, and it has a status of its own.
  EXPECT_EQ(cublasCgemv(nullptr, N, 2, 2, &one, p, 2, p, 1, &one, p, 1), CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(cublasDaxpy(nullptr, 2, &dOne, d, 1, d + 2, 1), CUBLAS_STATUS_NOT_INITIALIZED);
  // The tests pass alpha and beta by host address. The request for scalars in device memory must
  // be refused openly, not accepted and ignored.
  EXPECT_EQ(cublasSetPointerMode(handle, CUBLAS_POINTER_MODE_DEVICE), CUBLAS_STATUS_NOT_SUPPORTED);
}

// Does not use the Blas fixture, whose handle would be created before the test could select a
// device.
TEST(BlasHandle, RemembersTheDeviceCurrentAtCreation) {
  // Device 1 can be selected only once the layer reports two devices, so this comes before
  // cudaSetDevice.
  ornex::host::setDeviceCount(2);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  cublasHandle_t h = nullptr;
  ASSERT_EQ(cublasCreate(&h), CUBLAS_STATUS_SUCCESS);
  // Moving back to device 0 before the query makes the two possible answers differ: 1 can come
  // only from what the handle stored, not from the device current now.
  cudaSetDevice(0);
  EXPECT_EQ(ornex::host::blasHandleDevice(h), 1);
  EXPECT_EQ(cublasDestroy(h), CUBLAS_STATUS_SUCCESS);
  // The device count outlives this test, so it is set to 1 for the tests that follow.
  ornex::host::setDeviceCount(1);
}

}  // namespace
