#pragma once
// Forward-mode derivative numbers and the resonance line shapes written once over the number type: with
// T = double in the amplitude kernels, with T = Var (value, gradient and Hessian in N variables) in the
// resonance-parameter derivative kernels and on the host. Everything here is a pure function callable from host
// and device code.

#include <math.h>

#include "Backend.h"
#include "physics/Resonance.h"

namespace ornex {

/// The second derivatives `hess`[i][j] = d2/dx_i dx_j of a derivative number (row-major, both triangles computed);
/// empty for a number that carries first derivatives only.
template <typename T, int N, bool H>
struct VarSecondDerivatives {
  T hess[N][N];
};

/// No second derivatives: nothing is stored.
template <typename T, int N>
struct VarSecondDerivatives<T, N, false> {};

/// A forward-mode number in N variables: `value`, first derivatives `grad`[i] = d/dx_i and, with H true, second
/// derivatives `hess`[i][j] = d2/dx_i dx_j (row-major, both triangles computed). With H false there is no `hess`
/// member, so the number holds N + 1 values of T. A constant c is Var(c); variable k is a constant with `grad`[k] =
/// 1. All arithmetic is in T.
template <typename T, int N, bool H = true>
struct Var : VarSecondDerivatives<T, N, H> {
  static_assert(N >= 1, "a derivative number needs at least one variable");
  T value;
  T grad[N];

  /// The constant 0.
  __host__ __device__ ORNEX_INLINE Var() : Var(T(0)) {}
  /// The constant c: zero gradient and Hessian.
  __host__ __device__ ORNEX_INLINE Var(T c) : value(c) {
    for (int i = 0; i < N; ++i) {
      grad[i] = T(0);
      if constexpr (H)
        for (int j = 0; j < N; ++j) this->hess[i][j] = T(0);
    }
  }
};

/// A complex number whose real and imaginary parts are derivative numbers of the same kind.
template <typename T, int N, bool H = true>
struct ComplexVar {
  Var<T, N, H> re;
  Var<T, N, H> im;

  /// The complex constant 0.
  __host__ __device__ ORNEX_INLINE ComplexVar() : re(), im() {}
  /// Copies the two parts, real first.
  __host__ __device__ ORNEX_INLINE ComplexVar(const Var<T, N, H>& re_, const Var<T, N, H>& im_)
      : re(re_), im(im_) {}
};

/// The complex result type of a line shape computed in T (`type`), `make`(re, im) building one, and `re`(z),
/// `im`(z) reading its parts as T.
template <typename T>
struct ResResult;

/// Line shapes in double yield thrust::complex<double>.
template <>
struct ResResult<double> {
  using type = thrust::complex<double>;
  __host__ __device__ static type make(double re, double im) { return type(re, im); }
  __host__ __device__ static double re(const type& z) { return z.real(); }
  __host__ __device__ static double im(const type& z) { return z.imag(); }
};

/// Line shapes in derivative numbers yield ComplexVar of the same kind.
template <typename T, int N, bool H>
struct ResResult<Var<T, N, H>> {
  using type = ComplexVar<T, N, H>;
  __host__ __device__ static type make(const Var<T, N, H>& re, const Var<T, N, H>& im) { return type(re, im); }
  __host__ __device__ static Var<T, N, H> re(const type& z) { return z.re; }
  __host__ __device__ static Var<T, N, H> im(const type& z) { return z.im; }
};

/// The value of a number: the number itself for plain types, `value` for a derivative number.
__host__ __device__ ORNEX_INLINE double valueOf(double x) { return x; }
/// The value part of a derivative number.
template <typename T, int N, bool H>
__host__ __device__ ORNEX_INLINE T valueOf(const Var<T, N, H>& x) {
  return x.value;
}

/// a + b.
template <typename T, int N, bool H>
__host__ __device__ ORNEX_INLINE Var<T, N, H> operator+(const Var<T, N, H>& a, const Var<T, N, H>& b) {
  Var<T, N, H> r(a.value + b.value);
  for (int i = 0; i < N; ++i) {
    r.grad[i] = a.grad[i] + b.grad[i];
    if constexpr (H)
      for (int j = 0; j < N; ++j) r.hess[i][j] = a.hess[i][j] + b.hess[i][j];
  }
  return r;
}

/// a - b.
template <typename T, int N, bool H>
__host__ __device__ ORNEX_INLINE Var<T, N, H> operator-(const Var<T, N, H>& a, const Var<T, N, H>& b) {
  Var<T, N, H> r(a.value - b.value);
  for (int i = 0; i < N; ++i) {
    r.grad[i] = a.grad[i] - b.grad[i];
    if constexpr (H)
      for (int j = 0; j < N; ++j) r.hess[i][j] = a.hess[i][j] - b.hess[i][j];
  }
  return r;
}

/// a + c for a plain constant c.
template <typename T, int N, bool H>
__host__ __device__ ORNEX_INLINE Var<T, N, H> operator+(const Var<T, N, H>& a, double c) {
  Var<T, N, H> r = a;
  r.value = a.value + c;
  return r;
}

/// c + a for a plain constant c.
template <typename T, int N, bool H>
__host__ __device__ ORNEX_INLINE Var<T, N, H> operator+(double c, const Var<T, N, H>& a) {
  return a + c;
}

/// c a for a plain constant c.
template <typename T, int N, bool H>
__host__ __device__ ORNEX_INLINE Var<T, N, H> operator*(double c, const Var<T, N, H>& a) {
  Var<T, N, H> r(c * a.value);
  for (int i = 0; i < N; ++i) {
    r.grad[i] = c * a.grad[i];
    if constexpr (H)
      for (int j = 0; j < N; ++j) r.hess[i][j] = c * a.hess[i][j];
  }
  return r;
}

/// a c for a plain constant c.
template <typename T, int N, bool H>
__host__ __device__ ORNEX_INLINE Var<T, N, H> operator*(const Var<T, N, H>& a, double c) {
  return c * a;
}

/// a b (product rule).
template <typename T, int N, bool H>
__host__ __device__ ORNEX_INLINE Var<T, N, H> operator*(const Var<T, N, H>& a, const Var<T, N, H>& b) {
  Var<T, N, H> r(a.value * b.value);
  for (int i = 0; i < N; ++i) {
    r.grad[i] = a.grad[i] * b.value + a.value * b.grad[i];
    if constexpr (H)
      for (int j = 0; j < N; ++j)
        r.hess[i][j] = a.hess[i][j] * b.value + b.hess[i][j] * a.value + a.grad[i] * b.grad[j] + a.grad[j] * b.grad[i];
  }
  return r;
}

/// a / b (quotient rule) with one division: with u = 1/b the value is a u and the first derivatives
/// (a'_i - (a/b) b'_i) u, the second ones (b'_j a'_i + b a''_ij - a'_j b'_i - a b''_ij) u^2 - 2 (b a'_i - a b'_i) b'_j u^3.
template <typename T, int N, bool H>
__host__ __device__ ORNEX_INLINE Var<T, N, H> operator/(const Var<T, N, H>& a, const Var<T, N, H>& b) {
  const T u = T(1) / b.value;
  Var<T, N, H> r(a.value * u);
  for (int i = 0; i < N; ++i) r.grad[i] = (a.grad[i] - r.value * b.grad[i]) * u;
  if constexpr (H) {
    const T u2 = u * u;
    const T u3 = u2 * u;
    for (int i = 0; i < N; ++i) {
      const T num = b.value * a.grad[i] - a.value * b.grad[i];
      for (int j = 0; j < N; ++j)
        r.hess[i][j] = (b.grad[j] * a.grad[i] + b.value * a.hess[i][j] - a.grad[j] * b.grad[i] -
                        a.value * b.hess[i][j]) * u2 - num * T(2) * b.grad[j] * u3;
    }
  }
  return r;
}

/// a / c for a plain number c: the quotient a / Var(c) with the terms of c's zero derivatives left out (one
/// reciprocal, value a u, derivatives a' u and, with second derivatives, c a'' u^2; u = 1/c).
template <typename T, int N, bool H>
__host__ __device__ ORNEX_INLINE Var<T, N, H> operator/(const Var<T, N, H>& a, double c) {
  const T u = T(1) / c;
  Var<T, N, H> r(a.value * u);
  for (int i = 0; i < N; ++i) r.grad[i] = a.grad[i] * u;
  if constexpr (H) {
    const T u2 = u * u;
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < N; ++j) r.hess[i][j] = (c * a.hess[i][j]) * u2;
  }
  return r;
}

// The overloads below would hide the double functions from unqualified calls anywhere in this namespace.
using ::pow;
using ::sqrt;

/// a^p for a real exponent p; a^p, a^(p-1) and a^(p-2) are three separate evaluations of pow.
template <typename T, int N, bool H>
__host__ __device__ ORNEX_INLINE Var<T, N, H> pow(const Var<T, N, H>& a, double p) {
  Var<T, N, H> r(::pow(a.value, p));
  const T d1 = p * ::pow(a.value, p - 1.0);
  for (int i = 0; i < N; ++i) r.grad[i] = d1 * a.grad[i];
  if constexpr (H) {
    const T d2 = p * (p - 1.0) * ::pow(a.value, p - 2.0);
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < N; ++j) r.hess[i][j] = d1 * a.hess[i][j] + d2 * a.grad[i] * a.grad[j];
  }
  return r;
}

/// x^n for an integer n >= 0 by repeated squaring: exact for small integers, and no transcendental call (GPUs run
/// double pow at a small fraction of their multiply rate).
__host__ __device__ ORNEX_INLINE double integerPower(double x, int n) {
  double result = 1.0;
  for (; n > 0; n >>= 1, x *= x)
    if (n & 1) result *= x;
  return result;
}

/// a^n for an integer n >= 0: the value and its first two derivatives from integer powers of a's value.
template <typename T, int N, bool H>
__host__ __device__ ORNEX_INLINE Var<T, N, H> integerPower(const Var<T, N, H>& a, int n) {
  Var<T, N, H> r(integerPower(a.value, n));
  const T d1 = n >= 1 ? n * integerPower(a.value, n - 1) : T(0);
  for (int i = 0; i < N; ++i) r.grad[i] = d1 * a.grad[i];
  if constexpr (H) {
    const T d2 = n >= 2 ? n * (n - 1.0) * integerPower(a.value, n - 2) : T(0);
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < N; ++j) r.hess[i][j] = d1 * a.hess[i][j] + d2 * a.grad[i] * a.grad[j];
  }
  return r;
}

/// a^n for an integer exponent n >= 0 (integerPower).
template <typename T, int N, bool H>
__host__ __device__ ORNEX_INLINE Var<T, N, H> pow(const Var<T, N, H>& a, int n) {
  return integerPower(a, n);
}

/// The square root s of a. Derivative entries of a that are exactly zero stay zero, so that a constant under the
/// root (as the phase space of a channel at its threshold) stays a constant instead of 0 x infinity = NaN.
template <typename T, int N, bool H>
__host__ __device__ ORNEX_INLINE Var<T, N, H> sqrt(const Var<T, N, H>& a) {
  const T s = ::sqrt(a.value);
  Var<T, N, H> r(s);
  const T f1 = T(0.5) / s;
  for (int i = 0; i < N; ++i) r.grad[i] = a.grad[i] == T(0) ? T(0) : a.grad[i] * f1;
  if constexpr (H) {
    const T f2 = T(-0.25) / (a.value * s);
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < N; ++j) {
        const T first = a.hess[i][j] == T(0) ? T(0) : a.hess[i][j] * f1;
        const T second = (a.grad[i] == T(0) || a.grad[j] == T(0)) ? T(0) : a.grad[i] * a.grad[j] * f2;
        r.hess[i][j] = first + second;
      }
  }
  return r;
}

/// Two-body breakup momentum of M -> m1 m2 in the rest frame of M:
/// sqrt((M^2 - (m1+m2)^2) (M^2 - (m1-m2)^2)) / (2M). Not guarded: NaN below threshold.
template <typename T>
__host__ __device__ ORNEX_INLINE T breakup_momentum(const T& M, const T& m1, const T& m2) {
  using ::sqrt;
  const T M2 = M * M;
  const T sum = m1 + m2, diff = m1 - m2;
  const T sum2 = sum * sum;
  const T diff2 = diff * diff;
  return sqrt((M2 - sum2) * (M2 - diff2)) / (T(2.0) * M);
}

/// The breakup momentum of an event's vertex: `breakup_momentum` with the product under the root taken as
/// max(product, 0), so a pair exactly at its threshold, whose product rounds to a tiny negative number, has q = 0
/// (with zero derivatives) instead of NaN. Event masses always lie at or above the threshold of their daughters.
template <typename T>
__host__ __device__ ORNEX_INLINE T eventBreakupMomentum(const T& M, const T& m1, const T& m2) {
  using ::sqrt;
  const T M2 = M * M;
  const T sum = m1 + m2, diff = m1 - m2;
  const T product = (M2 - sum * sum) * (M2 - diff * diff);
  if (!(valueOf(product) > 0.0)) return T(0.0);
  return sqrt(product) / (T(2.0) * M);
}

/// F_L(x) = |theta_L(ix)|^2 of the reverse Bessel polynomial theta_L, L = 1..6 (any other L takes 6), as a
/// polynomial in y = x^2 in Horner's form.
template <typename T>
__host__ __device__ ORNEX_INLINE T barrierPolynomial(int L, const T& x) {
  const T y = x * x;
  switch (L) {
    case 1:
      return y + 1.0;
    case 2:
      return (y + 3.0) * y + 9.0;
    case 3:
      return ((y + 6.0) * y + 45.0) * y + 225.0;
    case 4:
      return (((y + 10.0) * y + 135.0) * y + 1575.0) * y + 11025.0;
    case 5:
      return ((((y + 15.0) * y + 315.0) * y + 6300.0) * y + 99225.0) * y + 893025.0;
    default:
      return (((((y + 21.0) * y + 630.0) * y + 18900.0) * y + 496125.0) * y + 9823275.0) * y + 108056025.0;
  }
}

/// Blatt-Weisskopf barrier factor sqrt(F_L(q0 d) / F_L(q d)) for L = 1..6 (`barrierPolynomial`; F_L(0) =
/// ((2L-1)!!)^2), so the factor is 1 at q = q0. Any other L gives exactly 1. q, q0 in GeV, the radius d in 1/GeV.
/// q is of q0's type or a plain number (an event's momentum beside a nominal one in derivative numbers: its
/// polynomial is then formed in plain double, and the value is that of Bf(L, T(q), q0, d)).
template <typename Q, typename T>
__host__ __device__ ORNEX_INLINE T Bf(int L, const Q& q, const T& q0, double d) {
  using ::sqrt;
  if (L < 1 || L > 6) return T(1.0);
  return sqrt(barrierPolynomial(L, q0 * d) / barrierPolynomial(L, q * d));
}

/// The denominator D - i W of a Breit-Wigner and the reciprocal u = 1 / (D^2 + W^2) of its squared magnitude: the
/// Breit-Wigner is (D u, W u).
template <typename T>
struct BreitWignerParts {
  T D;
  T W;
  T u;
};

/// The parts of `BWRWithBarrier`: D = m0^2 - m^2, W = m0 Gamma(m) with the barrier factor B given.
template <typename T>
__host__ __device__ ORNEX_INLINE BreitWignerParts<T> BWRParts(const T& m, const T& m0, const T& g0, int L, const T& q,
                                                              const T& q0, const T& B) {
  const T gamma = (g0 * integerPower(q / q0, 2 * L + 1)) * (m0 / m) * (B * B);
  const T D = m0 * m0 - m * m;
  const T W = m0 * gamma;
  return {D, W, T(1.0) / (D * D + W * W)};
}

/// The parts of the fixed-width Breit-Wigner of `computeNodeFactor`'s BW: D = m0^2 - m^2, W = m0 g0.
template <typename T>
__host__ __device__ ORNEX_INLINE BreitWignerParts<T> BWParts(const T& m, const T& m0, const T& g0) {
  const T D = m0 * m0 - m * m;
  const T W = m0 * g0;
  return {D, W, T(1.0) / (D * D + W * W)};
}

/// The relativistic Breit-Wigner of `BWR` with its barrier factor B = Bf(L, q, q0, d) given (the line-shape factor
/// of a vertex needs B itself too); one reciprocal of the denominator serves both parts.
template <typename T>
__host__ __device__ ORNEX_INLINE typename ResResult<T>::type BWRWithBarrier(const T& m, const T& m0, const T& g0,
                                                                      int L, const T& q, const T& q0, const T& B) {
  const BreitWignerParts<T> z = BWRParts(m, m0, g0, L, q, q0, B);
  return ResResult<T>::make(z.D * z.u, z.W * z.u);
}

/// Mass-dependent (relativistic) Breit-Wigner 1 / (m0^2 - m^2 - i m0 Gamma(m)) with
/// Gamma(m) = g0 (q/q0)^(2L+1) (m0/m) Bf(L, q, q0, d)^2. The barrier factor enters only through the width.
template <typename T>
__host__ __device__ ORNEX_INLINE typename ResResult<T>::type BWR(const T& m, const T& m0, const T& g0, int L, const T& q,
                                                           const T& q0, double d) {
  return BWRWithBarrier(m, m0, g0, L, q, q0, Bf(L, q, q0, d));
}

/// The line-shape factor of one vertex whose mother carries a resonance of the given model, at mother mass m,
/// breakup momentum q and nominal breakup momentum q0; params holds the resonance's nParams parameters in
/// canonical order (params[0] the mass), channels the (ma, mb) pairs of nChannels coupled channels (or null).
///   BWR:    Bf x BWR(m, params[0], params[1], L, q, q0, d)
///   BW:     1 / (m0^2 - m^2 - i m0 Gamma0), no barrier factor, fixed width
///   ONE:    Bf (real)
///   Flatte: Bf / (m0^2 - m^2 - i sum_c g_c rho_c(m)), g_c = params[1 + c], rho_c = sqrt(1 - (ma+mb)^2/m^2)
///           sqrt(1 - (ma-mb)^2/m^2), the first root imaginary below threshold. Channels beyond
///           `kMaxFlatteChannels` or without a coupling among the nParams parameters are not read.
///   other:  1
template <typename T>
__host__ __device__ ORNEX_INLINE typename ResResult<T>::type computeNodeFactor(int L, const T& m, const T& q, const T& q0,
                                                                         const T* params, int nParams,
                                                                         ResModelType model, const double* channels,
                                                                         int nChannels, double d) {
  using ::sqrt;
  using Result = ResResult<T>;
  switch (model) {
    case ResModelType::BWR: {
      const T B = Bf(L, q, q0, d);
      const typename Result::type bw = BWRWithBarrier(m, params[0], params[1], L, q, q0, B);
      return Result::make(B * Result::re(bw), B * Result::im(bw));
    }
    case ResModelType::BW: {
      const BreitWignerParts<T> z = BWParts(m, params[0], params[1]);
      return Result::make(z.D * z.u, z.W * z.u);
    }
    case ResModelType::ONE:
      return Result::make(Bf(L, q, q0, d), T(0.0));
    case ResModelType::Flatte: {
      const T B = Bf(L, q, q0, d);
      const T& m0 = params[0];
      const T one(1.0);
      const T m2 = m * m;
      int n = nChannels < kMaxFlatteChannels ? nChannels : kMaxFlatteChannels;
      if (n > nParams - 1) n = nParams - 1;
      // sum_c g_c rho_c = widthRe + i widthIm: open channels add to the real part, closed ones (rho imaginary)
      // to the imaginary part, which then shifts the real part of the denominator.
      T widthRe(0.0);
      T widthIm(0.0);
      for (int c = 0; c < n; ++c) {
        const double ma = channels[2 * c];
        const double mb = channels[2 * c + 1];
        const T x1 = one - T((ma + mb) * (ma + mb)) / m2;
        const T x2 = one - T((ma - mb) * (ma - mb)) / m2;
        const T s2 = valueOf(x2) > 0.0 ? sqrt(x2) : T(0.0);
        if (valueOf(x1) >= 0.0) {
          widthRe = widthRe + params[1 + c] * sqrt(x1) * s2;
        } else {
          widthIm = widthIm + params[1 + c] * sqrt(-1.0 * x1) * s2;
        }
      }
      // m0^2 - m^2 - i (widthRe + i widthIm) = x - i widthRe
      const T x = m0 * m0 - m2 + widthIm;
      const T Bu = B / (x * x + widthRe * widthRe);
      return Result::make(Bu * x, Bu * widthRe);
    }
  }
  return Result::make(T(1.0), T(0.0));
}

}  // namespace ornex
