// Coupling-matrix kernels of the parameter manager: couplings from the parameter array, the extended real vector,
// and the chain rule for gradients and Hessians, checked against a host evaluation of the coupling products in
// double and finite differences of a test function composed with them.

#include <gtest/gtest.h>

#include <c10/util/Exception.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Backend.h"
#include "DeviceBuffer.h"
#include "likelihood/LikelihoodTestSupport.h"
#include "likelihood/Parameters.h"

namespace ornex {
namespace {

using cd = std::complex<double>;
using testsupport::DeviceSetup;
using testsupport::expectTorchError;
using testsupport::toDevice;

template <typename T>
std::vector<T> fromDevice(const DeviceBuffer<T>& buffer) {
  return testsupport::readBack(buffer.get(), buffer.size());
}

CouplingMatrixResult matrix(int C, int S, std::vector<int> chain, std::vector<std::vector<int>> steps,
                            std::vector<double> coeff) {
  CouplingMatrixResult m;
  m.nAmps = static_cast<int>(chain.size());
  m.nChainParams = C;
  m.nStepParams = S;
  m.nTotalParams = C + S;
  m.ampChainParam = std::move(chain);
  m.ampStepParams = std::move(steps);
  m.ampCoeff = std::move(coeff);
  return m;
}

/// A coupling matrix with a parameter point: chain parameters p_0 .. p_{C-1}, step parameters after them.
struct Model {
  const char* what;
  CouplingMatrixResult matrix;
  std::vector<cd> p;
  int zeroParam;     ///< index of a parameter set exactly to 0, or -1
  bool slopeAtZero;  ///< whether the function has a non-zero slope in that parameter
};

std::vector<Model> models() {
  // Two chain and three step parameters; amplitudes with no, one and two step factors, coefficients other than 1.
  const CouplingMatrixResult general =
      matrix(2, 3, {0, 1, 0, 1, 0}, {{}, {0}, {1, 2}, {2, 0}, {0}}, {0.7, -1.3, 2.0, 0.5, -0.8});
  const CouplingMatrixResult identity = matrix(3, 0, {0, 1, 2}, {{}, {}, {}}, {1.0, 1.0, 1.0});
  // Step parameter 1 listed twice: a squared factor.
  const CouplingMatrixResult squared = matrix(1, 2, {0, 0, 0}, {{1, 1}, {0, 1, 1}, {0}}, {1.2, -0.6, 1.0});
  const std::vector<cd> p5 = {{0.9, -0.4}, {-1.1, 0.6}, {0.8, 0.5}, {-0.3, 1.2}, {1.4, -0.7}};
  const std::vector<cd> p3 = {{0.9, -0.4}, {-1.1, 0.6}, {0.8, 0.5}};
  std::vector<Model> out = {
      {"general", general, p5, -1, false},
      {"general, chain parameter 0", general, p5, 0, true},
      {"general, step parameter 0", general, p5, 3, true},
      {"identity", identity, p3, -1, false},
      {"identity, parameter 0", identity, p3, 1, true},
      {"squared factor", squared, p3, -1, false},
      {"squared factor at 0", squared, p3, 2, false},  // only squared: flat there, curved
      {"squared factor, linear one at 0", squared, p3, 1, true},
  };
  for (Model& m : out)
    if (m.zeroParam >= 0) m.p[m.zeroParam] = 0.0;
  return out;
}

/// The couplings v_a = ampCoeff[a] p[chain[a]] prod_s p[C + s], in double.
std::vector<cd> hostCouplings(const CouplingMatrixResult& m, const std::vector<cd>& p) {
  std::vector<cd> v;
  for (int a = 0; a < m.nAmps; ++a) {
    cd z = m.ampCoeff[a] * p[m.ampChainParam[a]];
    for (int s : m.ampStepParams[a]) z *= p[m.nChainParams + s];
    v.push_back(z);
  }
  return v;
}

/// [Re p | Im p | theta].
std::vector<double> paramArray(const std::vector<cd>& p, const std::vector<double>& theta) {
  std::vector<double> x(2 * p.size() + theta.size());
  for (std::size_t k = 0; k < p.size(); ++k) {
    x[k] = p[k].real();
    x[p.size() + k] = p[k].imag();
  }
  std::copy(theta.begin(), theta.end(), x.begin() + 2 * p.size());
  return x;
}

/// u = [Re v | Im v | theta] of the parameter array x = [Re p | Im p | theta], in double.
std::vector<double> extendedHost(const CouplingMatrixResult& m, const std::vector<double>& x) {
  const int K = m.nTotalParams, A = m.nAmps, T = static_cast<int>(x.size()) - 2 * K;
  std::vector<cd> p(K);
  for (int k = 0; k < K; ++k) p[k] = cd(x[k], x[K + k]);
  const std::vector<cd> v = hostCouplings(m, p);
  std::vector<double> u(2 * A + T);
  for (int a = 0; a < A; ++a) {
    u[a] = v[a].real();
    u[A + a] = v[a].imag();
  }
  std::copy(x.begin() + 2 * K, x.end(), u.begin() + 2 * A);
  return u;
}

/// f(u) = 1/2 u^T H u + g^T u over the extended real vector, H symmetric (row-major), seeded random entries.
struct Quadratic {
  int n;
  std::vector<double> H, g;

  Quadratic(int size, unsigned seed) : n(size), H(size * size), g(size) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int i = 0; i < n; ++i) {
      g[i] = u(rng);
      for (int j = 0; j <= i; ++j) H[i * n + j] = H[j * n + i] = u(rng);
    }
  }
  double value(const std::vector<double>& x) const {
    double s = 0;
    for (int i = 0; i < n; ++i) {
      s += g[i] * x[i];
      for (int j = 0; j < n; ++j) s += 0.5 * x[i] * H[i * n + j] * x[j];
    }
    return s;
  }
  std::vector<double> gradient(const std::vector<double>& x) const {
    std::vector<double> out(g);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) out[i] += H[i * n + j] * x[j];
    return out;
  }
};

/// Central-difference gradient of F at x (step h), entries 0 .. count-1.
std::vector<double> fdGradient(const std::function<double(const std::vector<double>&)>& F, std::vector<double> x,
                               int count, double h) {
  std::vector<double> out(count);
  for (int r = 0; r < count; ++r) {
    const double x0 = x[r];
    x[r] = x0 + h;
    const double up = F(x);
    x[r] = x0 - h;
    out[r] = (up - F(x)) / (2 * h);
    x[r] = x0;
  }
  return out;
}

/// Hessian of F at x from central mixed differences, Richardson-extrapolated over steps h and h/2.
std::vector<double> fdHessian(const std::function<double(const std::vector<double>&)>& F, const std::vector<double>& x,
                              double h) {
  const int n = static_cast<int>(x.size());
  auto mixed = [&](int r, int s, double step) {
    double sum = 0;
    for (int sr : {1, -1})
      for (int ss : {1, -1}) {
        std::vector<double> y = x;
        y[r] += sr * step;
        y[s] += ss * step;
        sum += sr * ss * F(y);
      }
    return sum / (4 * step * step);
  };
  std::vector<double> out(n * n);
  for (int r = 0; r < n; ++r)
    for (int s = 0; s < n; ++s) out[r * n + s] = (4 * mixed(r, s, h / 2) - mixed(r, s, h)) / 3;
  return out;
}

double maxAbs(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::abs(x));
  return m;
}

void expectNear(const std::vector<double>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "entry " << i;
}

TEST(CouplingMatrixKernels, CouplingsAndExtendedVectorAreTheProducts) {
  DeviceSetup restore;
  const std::vector<double> theta = {0.25, -3.5};
  for (const Model& model : models()) {
    SCOPED_TRACE(model.what);
    Parameters params;
    params.setCouplingMatrix(model.matrix);
    const int A = model.matrix.nAmps;
    const std::vector<cd> v = hostCouplings(model.matrix, model.p);
    const std::vector<double> x = paramArray(model.p, theta);
    const DeviceBuffer<double> dx = toDevice(x);

    DeviceBuffer<float2> dv(0, A, "v");
    params.applyCouplingMatrix(dx.get(), dv.get());
    const std::vector<float2> got = fromDevice(dv);
    for (int a = 0; a < A; ++a) {
      EXPECT_FLOAT_EQ(got[a].x, static_cast<float>(v[a].real())) << "amplitude " << a;
      EXPECT_FLOAT_EQ(got[a].y, static_cast<float>(v[a].imag())) << "amplitude " << a;
    }

    DeviceBuffer<double> dout(0, 2 * A + 2, "extended");
    params.extendCouplingParams(dx.get(), dout.get(), model.matrix.nTotalParams, 2);
    const std::vector<double> out = fromDevice(dout);
    for (int a = 0; a < A; ++a) {
      EXPECT_NEAR(out[a], v[a].real(), 1e-14) << "amplitude " << a;
      EXPECT_NEAR(out[A + a], v[a].imag(), 1e-14) << "amplitude " << a;
    }
    EXPECT_EQ(out[2 * A], theta[0]);
    EXPECT_EQ(out[2 * A + 1], theta[1]);
    if (model.matrix.nChainParams == A) {
      EXPECT_EQ(out, x);  // the identity returns the parameter array itself
    }
  }
}

TEST(CouplingMatrixKernels, GradientIsTheDerivativeOfTheComposedFunction) {
  DeviceSetup restore;
  for (const Model& model : models()) {
    SCOPED_TRACE(model.what);
    const CouplingMatrixResult& m = model.matrix;
    const int A = m.nAmps, K = m.nTotalParams;
    Parameters params;
    params.setCouplingMatrix(m);
    const Quadratic f(2 * A, 7);
    const std::vector<double> x = paramArray(model.p, {});
    const auto F = [&](const std::vector<double>& y) { return f.value(extendedHost(m, y)); };

    // dNLL/dconj(v) = (dNLL/dRe v + i dNLL/dIm v) / 2.
    const std::vector<double> gext = f.gradient(extendedHost(m, x));
    std::vector<float2> grad(A), v(A);
    const std::vector<cd> vHost = hostCouplings(m, model.p);
    for (int a = 0; a < A; ++a) {
      grad[a] = make_float2(static_cast<float>(gext[a] / 2), static_cast<float>(gext[A + a] / 2));
      v[a] = make_float2(static_cast<float>(vHost[a].real()), static_cast<float>(vHost[a].imag()));
    }
    const DeviceBuffer<float2> dgrad = toDevice(grad), dv = toDevice(v);
    const DeviceBuffer<double> dx = toDevice(x);
    DeviceBuffer<double> dout(0, 2 * K, "gradient");
    params.transformCouplingGradient(dgrad.get(), dv.get(), dx.get(), dout.get());

    const std::vector<double> want = fdGradient(F, x, 2 * K, 1e-6);
    expectNear(fromDevice(dout), want, 1e-5 * (1 + maxAbs(want)));
    if (model.slopeAtZero) {  // a parameter at 0 still moves the function
      EXPECT_GT(std::hypot(want[model.zeroParam], want[K + model.zeroParam]), 1e-2);
    }
  }
}

TEST(CouplingMatrixKernels, HessianIsTheSecondDerivativeOfTheComposedFunction) {
  DeviceSetup restore;
  constexpr int T = 2;
  const std::vector<double> theta = {0.4, -0.9};
  for (const Model& model : models()) {
    const CouplingMatrixResult& m = model.matrix;
    const int A = m.nAmps, K = m.nTotalParams, N = 2 * K + T;
    Parameters params;
    params.setCouplingMatrix(m);
    // f depends on theta too, with theta-coupling cross terms in H.
    const Quadratic f(2 * A + T, 11);
    const std::vector<double> x = paramArray(model.p, theta);
    const std::vector<double> u = extendedHost(m, x);
    const DeviceBuffer<double> dx = toDevice(x), dH = toDevice(f.H), dg = toDevice(f.gradient(u));
    params.precomputeJacobian(dx.get());

    // With the gradient: the full Hessian of F(x) = f(u(x)).
    {
      SCOPED_TRACE(std::string(model.what) + ", with gext");
      DeviceBuffer<double> dout(0, N * N, "hessian");
      params.transformExtendedHessian(dH.get(), dx.get(), dg.get(), dout.get(), A, K, T);
      const auto F = [&](const std::vector<double>& y) { return f.value(extendedHost(m, y)); };
      const std::vector<double> want = fdHessian(F, x, 1e-2);
      const std::vector<double> got = fromDevice(dout);
      expectNear(got, want, 1e-8 * (1 + maxAbs(want)));
      if (m.nChainParams == A) {
        EXPECT_EQ(got, f.H);  // the identity copies the extended Hessian, zeros included
      }
    }
    // Without it: J^T H J, J the central-difference Jacobian of u(x) (exact for factors of degree up to 2).
    {
      SCOPED_TRACE(std::string(model.what) + ", gext null");
      DeviceBuffer<double> dout(0, N * N, "hessian");
      params.transformExtendedHessian(dH.get(), dx.get(), nullptr, dout.get(), A, K, T);
      const int M = 2 * A + T;
      std::vector<double> J(M * N);
      for (int i = 0; i < M; ++i) {
        const auto ui = [&](const std::vector<double>& y) { return extendedHost(m, y)[i]; };
        const std::vector<double> row = fdGradient(ui, x, N, 1e-4);
        for (int r = 0; r < N; ++r) J[i * N + r] = row[r];
      }
      std::vector<double> want(N * N, 0.0);
      for (int r = 0; r < N; ++r)
        for (int s = 0; s < N; ++s)
          for (int i = 0; i < M; ++i)
            for (int j = 0; j < M; ++j) want[r * N + s] += J[i * N + r] * f.H[i * M + j] * J[j * N + s];
      expectNear(fromDevice(dout), want, 1e-8 * (1 + maxAbs(want)));
    }
  }
}

TEST(CouplingMatrixKernels, WithoutACouplingMatrixNothingIsTouched) {
  DeviceSetup restore;
  Parameters params;
  params.initialize(2, {}, {});
  const DeviceBuffer<double> dx = toDevice(std::vector<double>{1, 2, 3, 4});
  DeviceBuffer<double> out = toDevice(std::vector<double>(16, -7.0));
  DeviceBuffer<float2> v = toDevice(std::vector<float2>(2, make_float2(-7, -7)));
  params.applyCouplingMatrix(dx.get(), v.get());
  params.extendCouplingParams(dx.get(), out.get(), 2, 0);
  params.transformCouplingGradient(v.get(), v.get(), dx.get(), out.get());
  params.precomputeJacobian(dx.get());
  params.transformExtendedHessian(out.get(), dx.get(), nullptr, out.get(), 2, 2, 0);
  EXPECT_EQ(fromDevice(out), std::vector<double>(16, -7.0));
  for (const float2& z : fromDevice(v)) EXPECT_TRUE(z.x == -7 && z.y == -7);
  EXPECT_EQ(ornex::host::allocatedBytes(0), dx.bytes() + out.bytes() + v.bytes());
}

TEST(CouplingMatrixKernels, MisuseIsRefusedWithAClearMessage) {
  DeviceSetup restore;
  const Model model = models()[0];
  Parameters params;
  params.setCouplingMatrix(model.matrix);
  const std::vector<double> x = paramArray(model.p, {});
  const DeviceBuffer<double> dx = toDevice(x);
  DeviceBuffer<double> out(0, 400, "out");

  expectTorchError([&] { params.transformExtendedHessian(out.get(), dx.get(), nullptr, out.get(), 5, 5, 0); },
                   "transformExtendedHessian: no coupling derivative tables: call precomputeJacobian first");
  params.precomputeJacobian(dx.get());
  expectTorchError([&] { params.transformExtendedHessian(out.get(), dx.get(), nullptr, out.get(), 4, 5, 0); },
                   "transformExtendedHessian: nAmps 4, nTotal 5 and nTheta 0 do not fit the coupling matrix "
                   "(nAmps 5, nTotalParams 5, nTheta at least 0)");
  expectTorchError([&] { params.extendCouplingParams(dx.get(), out.get(), 4, 0); },
                   "extendCouplingParams: nTotal 4 and nTheta 0 do not fit the coupling matrix (nTotalParams 5, "
                   "nTheta at least 0)");
  // A new upload drops the tables, which described the old arrays.
  params.uploadCouplingData();
  expectTorchError([&] { params.transformExtendedHessian(out.get(), dx.get(), nullptr, out.get(), 5, 5, 0); },
                   "transformExtendedHessian: no coupling derivative tables: call precomputeJacobian first");
  params.freeCouplingData();
  expectTorchError([&] { params.applyCouplingMatrix(dx.get(), nullptr); },
                   "applyCouplingMatrix: the coupling-matrix arrays are not on a device (freed by freeCouplingData)");
  expectTorchError([&] { params.precomputeJacobian(dx.get()); },
                   "precomputeJacobian: the coupling-matrix arrays are not on a device (freed by freeCouplingData)");
}

TEST(CouplingMatrixKernels, DerivativeTablesAreAllocatedOnceOnDevice0) {
  DeviceSetup restore;
  ornex::host::setDeviceCount(2);
  const Model model = models()[0];
  const int A = model.matrix.nAmps, K = model.matrix.nTotalParams, N = 2 * K;
  const DeviceBuffer<double> dx = toDevice(paramArray(model.p, {}), 0);
  const DeviceBuffer<double> dH = toDevice(std::vector<double>(4 * A * A, 0.5), 0);
  DeviceBuffer<double> dout(0, N * N, "hessian");

  Parameters params;
  params.setCouplingMatrix(model.matrix);
  const std::size_t before = ornex::host::allocatedBytes(0);
  const std::size_t tableBytes = 2 * (params.nStepEntries() + A) * sizeof(double);

  // A first call that does not fit throws and leaves nothing behind.
  ornex::host::setDeviceMemoryBudget(before + tableBytes - 1);
  try {
    params.precomputeJacobian(dx.get());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("coupling derivative table"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("on device 0"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ornex::host::allocatedBytes(0), before);

  // Called with another device current, the tables go to the arrays' device 0 and the current device stays.
  ornex::host::resetDeviceMemoryBudget();
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  params.precomputeJacobian(dx.get());
  EXPECT_EQ(ornex::host::allocatedBytes(0), before + tableBytes);
  EXPECT_EQ(ornex::host::allocatedBytes(1), 0u);
  int current = -1;
  cudaGetDevice(&current);
  EXPECT_EQ(current, 1);

  // Repeated calls allocate nothing: they run with no room left on the device.
  ornex::host::setDeviceMemoryBudget(ornex::host::allocatedBytes(0));
  params.precomputeJacobian(dx.get());
  params.transformExtendedHessian(dH.get(), dx.get(), nullptr, dout.get(), A, K, 0);
  EXPECT_EQ(ornex::host::allocatedBytes(0), before + tableBytes);
  EXPECT_NE(fromDevice(dout), std::vector<double>(N * N, 0.0));

  ornex::host::resetDeviceMemoryBudget();
  params.freeCouplingData();
  EXPECT_EQ(ornex::host::allocatedBytes(0), dx.bytes() + dH.bytes() + dout.bytes());
}

}  // namespace
}  // namespace ornex
