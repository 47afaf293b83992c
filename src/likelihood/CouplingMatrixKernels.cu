// Device side of coupling-matrix mode: couplings from the parameter array, the chain rule that takes coupling
// gradients and Hessians back to the parameters, and the derivative tables the Hessian transform reads.
//
// Every coupling is a product of factors, v_a = ampCoeff[a] * f_0 * f_1 * ..., factor 0 the amplitude's chain
// parameter and factor i >= 1 the parameter of its (i-1)-th step entry. Derivatives are sums over the factors
// that are the parameter in question of the product of all other factors, and second derivatives sums over
// ordered pairs of distinct factors of the product of the remaining ones. No division is involved, so a
// parameter at 0 keeps its derivatives, and a parameter listed twice (a squared factor) is differentiated as
// such.

#include <c10/util/Exception.h>

#include "likelihood/Parameters.h"

namespace ornex {

namespace {

/// Complex double of the coupling arithmetic.
using ComplexD = thrust::complex<double>;

constexpr int kCouplingThreads = 256;
constexpr int kCouplingTile = 16;

/// The coupling-matrix arrays as the kernels read them; C = K - S is the number of chain parameters.
struct CouplingLists {
  const int* chain;
  const int* offsets;
  const int* steps;
  const double* coeff;
  int C;
  int K;

  /// Number of factors of amplitude a: its chain parameter and its step entries.
  __host__ __device__ int factorCount(int a) const { return 1 + offsets[a + 1] - offsets[a]; }

  /// Parameter index (0 .. K-1) of factor f of amplitude a.
  __host__ __device__ int factorParam(int a, int f) const { return f == 0 ? chain[a] : C + steps[offsets[a] + f - 1]; }

  /// Derivative-table entry of factor f of amplitude a: its CSR position for a step factor, nStepEntries + a for
  /// the chain factor.
  __host__ __device__ int tableEntry(int a, int f, int nStepEntries) const {
    return f == 0 ? nStepEntries + a : offsets[a] + f - 1;
  }

  /// ampCoeff[a] times the product, in factor order, of a's factors other than `skip1` and `skip2` (-1 skips
  /// none), in double from the parameter array [Re p | Im p | ...].
  __host__ __device__ ComplexD productExcept(const double* params, int a, int skip1, int skip2) const {
    ComplexD z(coeff[a], 0.0);
    const int n = factorCount(a);
    for (int f = 0; f < n; ++f) {
      if (f == skip1 || f == skip2) continue;
      const int k = factorParam(a, f);
      z *= ComplexD(params[k], params[K + k]);
    }
    return z;
  }

  /// dv_a/dp_k (0 when p_k is not a factor of a); `found` tells whether it is one.
  __host__ __device__ ComplexD derivative(const double* params, int a, int k, bool& found) const {
    ComplexD d(0.0, 0.0);
    found = false;
    const int n = factorCount(a);
    for (int f = 0; f < n; ++f) {
      if (factorParam(a, f) != k) continue;
      d += productExcept(params, a, f, -1);
      found = true;
    }
    return d;
  }

  /// d2 v_a / dp_k dp_l: the sum over ordered pairs of distinct factors (p_k, p_l) of the product of the others.
  __host__ __device__ ComplexD secondDerivative(const double* params, int a, int k, int l, bool& found) const {
    ComplexD d(0.0, 0.0);
    found = false;
    const int n = factorCount(a);
    for (int f = 0; f < n; ++f) {
      if (factorParam(a, f) != k) continue;
      for (int g = 0; g < n; ++g) {
        if (g == f || factorParam(a, g) != l) continue;
        d += productExcept(params, a, f, g);
        found = true;
      }
    }
    return d;
  }
};

/// Derivative of (Re v_a, Im v_a) in the real parameter x of [Re p | Im p] (x < 2K), from the derivative tables:
/// (Re D, Im D) for a real part, (-Im D, Re D) for an imaginary part, D = dv_a/dp_k. False (and zeros) when p_k
/// is not a factor of a.
__host__ __device__ bool tableDerivative(const CouplingLists& m, const double* jacRe, const double* jacIm,
                                         int nStepEntries, int a, int x, double& dRe, double& dIm) {
  const bool imaginary = x >= m.K;
  const int k = imaginary ? x - m.K : x;
  double re = 0.0, im = 0.0;
  bool found = false;
  const int n = m.factorCount(a);
  for (int f = 0; f < n; ++f) {
    if (m.factorParam(a, f) != k) continue;
    const int j = m.tableEntry(a, f, nStepEntries);
    re += jacRe[j];
    im += jacIm[j];
    found = true;
  }
  dRe = imaginary ? -im : re;
  dIm = imaginary ? re : im;
  return found;
}

/// v[a] = the coupling of amplitude a, computed in double, stored as complex64. One thread per amplitude.
__global__ void multiplicativeCouplingKernel(float2* v, const double* params, const int* chain, const int* offsets,
                                             const int* steps, const double* coeff, int A, int S, int K) {
  const int a = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (a >= A) return;
  const CouplingLists m{chain, offsets, steps, coeff, K - S, K};
  const ComplexD z = m.productExcept(params, a, -1, -1);
  v[a] = make_float2(static_cast<float>(z.real()), static_cast<float>(z.imag()));
}

/// out = [Re v | Im v | theta] (2A + T doubles): thread i < A writes coupling i, thread A + t copies theta t from
/// params[2K + t].
__global__ void extendCouplingParamsKernel(double* out, const double* params, const int* chain, const int* offsets,
                                           const int* steps, const double* coeff, int A, int S, int K, int T) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= A + T) return;
  if (i >= A) {
    out[A + i] = params[2 * K + (i - A)];
    return;
  }
  const CouplingLists m{chain, offsets, steps, coeff, K - S, K};
  const ComplexD z = m.productExcept(params, i, -1, -1);
  out[i] = z.real();
  out[A + i] = z.imag();
}

/// out[k] = 2 Re G_k, out[K + k] = 2 Im G_k with G_k = sum_a grad[a] conj(dv_a/dp_k), grad = dNLL/dconj(v)
/// (complex64, converted to double), summed in double over ascending a. One thread per parameter k.
__global__ void multiplicativeGradientKernel(double* out, const float2* grad, const double* params, const int* chain,
                                             const int* offsets, const int* steps, const double* coeff, int A, int S,
                                             int K) {
  const int k = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (k >= K) return;
  const CouplingLists m{chain, offsets, steps, coeff, K - S, K};
  ComplexD sum(0.0, 0.0);
  for (int a = 0; a < A; ++a) {
    bool found = false;
    const ComplexD d = m.derivative(params, a, k, found);
    if (found) sum += ComplexD(grad[a].x, grad[a].y) * thrust::conj(d);
  }
  out[k] = 2.0 * sum.real();
  out[K + k] = 2.0 * sum.imag();
}

/// Derivative tables of the couplings at `params`: for every factor of amplitude a, the product of ampCoeff[a]
/// and a's other factors, real parts into jacRe and imaginary parts into jacIm, at the factor's table entry
/// (offsets[A] + a for the chain factor). One thread per amplitude.
__global__ void precomputeJacobianKernel(double* jacRe, double* jacIm, const double* params, const int* chain,
                                         const int* offsets, const int* steps, const double* coeff, int A, int S,
                                         int K) {
  const int a = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (a >= A) return;
  const CouplingLists m{chain, offsets, steps, coeff, K - S, K};
  const int nStepEntries = offsets[A];
  const int n = m.factorCount(a);
  for (int f = 0; f < n; ++f) {
    const ComplexD d = m.productExcept(params, a, f, -1);
    const int j = m.tableEntry(a, f, nStepEntries);
    jacRe[j] = d.real();
    jacIm[j] = d.imag();
  }
}

/// sum_a (H[base + a stride] dRe_a + H[base + (A + a) stride] dIm_a) over the amplitudes that have the parameter
/// of real index x: one theta row (stride 1) or column (stride 2A + T) of the extended Hessian projected on x.
__host__ __device__ double thetaCouplingTerm(const CouplingLists& m, const double* Hext, long long base,
                                             long long stride, const double* jacRe, const double* jacIm,
                                             int nStepEntries, int A, int x) {
  double sum = 0.0;
  for (int a = 0; a < A; ++a) {
    double dRe, dIm;
    if (!tableDerivative(m, jacRe, jacIm, nStepEntries, a, x, dRe, dIm)) continue;
    sum += Hext[base + a * stride] * dRe + Hext[base + (A + a) * stride] * dIm;
  }
  return sum;
}

/// sum_{a,b} u_a^T [[H(a,b), H(a,A+b)], [H(A+a,b), H(A+a,A+b)]] w_b with u, w the derivative pairs of the real
/// parameters xr and xc: the first-order part of the coupling block.
__host__ __device__ double couplingFirstOrderTerm(const CouplingLists& m, const double* Hext, long long M,
                                                  const double* jacRe, const double* jacIm, int nStepEntries, int A,
                                                  int xr, int xc) {
  double sum = 0.0;
  for (int a = 0; a < A; ++a) {
    double uRe, uIm;
    if (!tableDerivative(m, jacRe, jacIm, nStepEntries, a, xr, uRe, uIm)) continue;
    const double* rowRe = Hext + a * M;
    const double* rowIm = Hext + (A + a) * M;
    for (int b = 0; b < A; ++b) {
      double wRe, wIm;
      if (!tableDerivative(m, jacRe, jacIm, nStepEntries, b, xc, wRe, wIm)) continue;
      sum += uRe * (rowRe[b] * wRe + rowRe[A + b] * wIm) + uIm * (rowIm[b] * wRe + rowIm[A + b] * wIm);
    }
  }
  return sum;
}

/// sum_a (gext[a] d2 Re v_a + gext[A + a] d2 Im v_a) / dx_r dx_c for real parameters xr, xc of [Re p | Im p].
/// With M = d2 v_a / dp_k dp_l (v_a holomorphic in p), the second derivative of v_a is M in (Re, Re), i M in
/// (Re, Im) and (Im, Re), and -M in (Im, Im).
__host__ __device__ double couplingSecondOrderTerm(const CouplingLists& m, const double* params, const double* gext,
                                                   int A, int xr, int xc) {
  const bool rowIm = xr >= m.K, colIm = xc >= m.K;
  const int k = rowIm ? xr - m.K : xr;
  const int l = colIm ? xc - m.K : xc;
  double sum = 0.0;
  for (int a = 0; a < A; ++a) {
    bool found = false;
    const ComplexD d2 = m.secondDerivative(params, a, k, l, found);
    if (!found) continue;
    const double gRe = gext[a], gIm = gext[A + a];
    const double same = gRe * d2.real() + gIm * d2.imag();
    if (rowIm == colIm)
      sum += rowIm ? -same : same;
    else
      sum += gIm * d2.real() - gRe * d2.imag();
  }
  return sum;
}

/// Hout (N x N, N = 2K + T, row-major over [Re p | Im p | theta]) = J^T Hext J (+ the second-order term of gext
/// when gext is not null), Hext (2A + T)^2 row-major over [Re v | Im v | theta], J from the derivative tables.
/// One thread per output element, row from the y and column from the x index; sums in double.
__global__ void hessianFullTransformKernel(double* Hout, const double* Hext, const double* jacRe, const double* jacIm,
                                           const double* gext, const double* params, const int* chain,
                                           const int* offsets, const int* steps, const double* coeff, int A, int K,
                                           int S, int nStepEntries, int T) {
  const int row = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  const int col = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int N = 2 * K + T;
  if (row >= N || col >= N) return;
  const CouplingLists m{chain, offsets, steps, coeff, K - S, K};
  const long long M = 2LL * A + T;
  const bool rowTheta = row >= 2 * K, colTheta = col >= 2 * K;
  double h;
  if (rowTheta && colTheta) {
    h = Hext[(2 * A + row - 2 * K) * M + 2 * A + col - 2 * K];
  } else if (rowTheta) {
    h = thetaCouplingTerm(m, Hext, (2 * A + row - 2 * K) * M, 1, jacRe, jacIm, nStepEntries, A, col);
  } else if (colTheta) {
    h = thetaCouplingTerm(m, Hext, 2 * A + col - 2 * K, M, jacRe, jacIm, nStepEntries, A, row);
  } else {
    h = couplingFirstOrderTerm(m, Hext, M, jacRe, jacIm, nStepEntries, A, row, col);
    if (gext != nullptr) h += couplingSecondOrderTerm(m, params, gext, A, row, col);
  }
  Hout[static_cast<long long>(row) * N + col] = h;
}

/// Launches `kernel` (called `name` in errors) over n items in blocks of kCouplingThreads (nothing for n = 0) and
/// waits for the device.
template <typename... Params, typename... Args>
void launchCouplingKernel(const char* name, int n, void (*kernel)(Params...), Args... args) {
  if (n > 0)
    ORNEX_CUDA_CHECK(
        ORNEX_LAUNCH(kernel, dim3((n + kCouplingThreads - 1) / kCouplingThreads), dim3(kCouplingThreads), 0, args...),
        name);
  ORNEX_CUDA_CHECK(cudaDeviceSynchronize(), name);
}

}  // namespace

int Parameters::couplingDevice(const char* caller) const {
  TORCH_CHECK(d_ampStepOffsets_, caller,
              ": the coupling-matrix arrays are not on a device (freed by freeCouplingData)");
  return d_ampStepOffsets_.device();
}

void Parameters::extendCouplingParams(const double* params, double* out, int nTotal, int nTheta) const {
  if (!hasCouplingMatrix_) return;
  const CouplingMatrixResult& cm = couplingMatrix_;
  TORCH_CHECK(nTotal == cm.nTotalParams && nTheta >= 0, "extendCouplingParams: nTotal ", nTotal, " and nTheta ", nTheta,
              " do not fit the coupling matrix (nTotalParams ", cm.nTotalParams, ", nTheta at least 0)");
  const DeviceGuard guard(couplingDevice("extendCouplingParams"));
  launchCouplingKernel("extendCouplingParamsKernel", cm.nAmps + nTheta, extendCouplingParamsKernel, out, params,
                       dAmpChainParam(), dAmpStepOffsets(), dAmpStepParams(), dAmpCoeff(), cm.nAmps, cm.nStepParams,
                       cm.nTotalParams, nTheta);
}

void Parameters::applyCouplingMatrix(const double* params, float2* v) const {
  if (!hasCouplingMatrix_) return;
  const CouplingMatrixResult& cm = couplingMatrix_;
  const DeviceGuard guard(couplingDevice("applyCouplingMatrix"));
  launchCouplingKernel("multiplicativeCouplingKernel", cm.nAmps, multiplicativeCouplingKernel, v, params,
                       dAmpChainParam(), dAmpStepOffsets(), dAmpStepParams(), dAmpCoeff(), cm.nAmps, cm.nStepParams,
                       cm.nTotalParams);
}

void Parameters::transformCouplingGradient(const float2* grad, const float2*, const double* params, double* out) const {
  if (!hasCouplingMatrix_) return;
  const CouplingMatrixResult& cm = couplingMatrix_;
  const DeviceGuard guard(couplingDevice("transformCouplingGradient"));
  launchCouplingKernel("multiplicativeGradientKernel", cm.nTotalParams, multiplicativeGradientKernel, out, grad, params,
                       dAmpChainParam(), dAmpStepOffsets(), dAmpStepParams(), dAmpCoeff(), cm.nAmps, cm.nStepParams,
                       cm.nTotalParams);
}

void Parameters::precomputeJacobian(const double* params) {
  if (!hasCouplingMatrix_) return;
  const CouplingMatrixResult& cm = couplingMatrix_;
  const int device = couplingDevice("precomputeJacobian");
  const std::size_t n = static_cast<std::size_t>(nStepEntries_) + cm.nAmps;
  if (d_jacobian_[0].size() != n || d_jacobian_[1].size() != n) {
    for (auto& table : d_jacobian_) table.reset();
    DeviceBuffer<double> re(device, n, "coupling derivative table (real parts)");
    DeviceBuffer<double> im(device, n, "coupling derivative table (imaginary parts)");
    d_jacobian_[0] = std::move(re);
    d_jacobian_[1] = std::move(im);
  }
  const DeviceGuard guard(device);
  launchCouplingKernel("precomputeJacobianKernel", cm.nAmps, precomputeJacobianKernel, d_jacobian_[0].get(),
                       d_jacobian_[1].get(), params, dAmpChainParam(), dAmpStepOffsets(), dAmpStepParams(), dAmpCoeff(),
                       cm.nAmps, cm.nStepParams, cm.nTotalParams);
}

void Parameters::transformExtendedHessian(const double* Hext, const double* params, const double* gext, double* Hout,
                                          int nAmps, int nTotal, int nTheta) const {
  if (!hasCouplingMatrix_) return;
  const CouplingMatrixResult& cm = couplingMatrix_;
  TORCH_CHECK(nAmps == cm.nAmps && nTotal == cm.nTotalParams && nTheta >= 0, "transformExtendedHessian: nAmps ", nAmps,
              ", nTotal ", nTotal, " and nTheta ", nTheta, " do not fit the coupling matrix (nAmps ", cm.nAmps,
              ", nTotalParams ", cm.nTotalParams, ", nTheta at least 0)");
  const DeviceGuard guard(couplingDevice("transformExtendedHessian"));
  const std::size_t n = static_cast<std::size_t>(nStepEntries_) + cm.nAmps;
  TORCH_CHECK(d_jacobian_[0].size() == n && d_jacobian_[1].size() == n,
              "transformExtendedHessian: no coupling derivative tables: call precomputeJacobian first");
  const int N = 2 * nTotal + nTheta;
  if (N > 0) {
    const unsigned tiles = static_cast<unsigned>((N + kCouplingTile - 1) / kCouplingTile);
    ORNEX_CUDA_CHECK(
        ORNEX_LAUNCH(hessianFullTransformKernel, dim3(tiles, tiles), dim3(kCouplingTile, kCouplingTile), 0, Hout, Hext,
                     static_cast<const double*>(d_jacobian_[0].get()), static_cast<const double*>(d_jacobian_[1].get()),
                     gext, params, dAmpChainParam(), dAmpStepOffsets(), dAmpStepParams(), dAmpCoeff(), cm.nAmps,
                     cm.nTotalParams, cm.nStepParams, nStepEntries_, nTheta),
        "hessianFullTransformKernel");
  }
  ORNEX_CUDA_CHECK(cudaDeviceSynchronize(), "hessianFullTransformKernel");
}

}  // namespace ornex
