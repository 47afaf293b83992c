// Branching fractions: the exact Jacobian of the Gram-matrix quadratic forms against central differences and along
// the flat directions, the covariance off those directions against libtorch's pseudo-inverse, and the analysis
// method over batch sizes, device counts, a ROOT truth file and a failure inside the batch loop.

#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <torch/torch.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/Analysis.h"
#include "analysis/RootHeaders.h"
#include "results/BranchingFractions.h"
#include "support/AnalysisFixtures.h"

namespace ornex {
namespace {

using testing::Devices;
using testing::TempDir;
using testing::bundledModel;
using testing::replaceAll;
using testing::writeEvents;
using testing::writeModel;
using Complex = std::complex<double>;

/// The Gram matrix X X^H (column-major) of a random nAmps x nCols complex matrix X.
std::vector<Complex> randomGram(int nAmps, int nCols, std::mt19937_64& rng) {
  // The result is Hermitian and positive semidefinite by construction. With nCols at least nAmps,
  // as in every call here, it is also almost surely of full rank, so quadratic forms in it stay
  // positive for nonzero couplings.
  std::normal_distribution<double> normal;
  std::vector<Complex> X(static_cast<std::size_t>(nAmps) * nCols);
  for (auto& x : X) x = {normal(rng), normal(rng)};
  std::vector<Complex> M(static_cast<std::size_t>(nAmps) * nAmps);
  for (int a = 0; a < nAmps; ++a)
    for (int b = 0; b < nAmps; ++b)
      for (int j = 0; j < nCols; ++j) M[a + b * nAmps] += X[a + j * nAmps] * std::conj(X[b + j * nAmps]);
  return M;
}

std::vector<Complex> randomCouplings(int n, std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  std::vector<Complex> v(n);
  for (auto& x : v) x = {normal(rng), normal(rng)};
  return v;
}

/// v with component k of [Re v | Im v] moved by h.
std::vector<Complex> moved(std::vector<Complex> v, int k, double h) {
  // Indices below n shift a real part, the rest an imaginary part: with n = 6, k = 8 moves Im
  // v[2]. The vector is taken by value, so the caller's couplings stay as they were.
  const int n = static_cast<int>(v.size());
  v[k % n] += k < n ? Complex(h, 0.0) : Complex(0.0, h);
  return v;
}

TEST(BranchingFractionGrams, JacobianMatchesCentralDifferencesAndVanishesAlongPhaseAndScale) {
  std::mt19937_64 rng(3);
  // Amplitudes per resonance. They must add up to K, and they cut the matrices into consecutive
  // blocks starting at 0, 2 and 3.
  const std::vector<int> counts{2, 1, 3};
  const int K = 6, nRes = 3;
  const auto truth = randomGram(K, 9, rng), phsp = randomGram(K, 7, rng);
  const auto v = randomCouplings(K, rng);
  const double nSignal = 123.0;
  const BranchFractionValues bf = computeBFfromGrams(truth, phsp, counts, v, nSignal);
  ASSERT_EQ(bf.values.size(), 3u);
  // One row per resonance, each holding K derivatives by Re v followed by K by Im v, so entry (r,
  // k) sits at r * 2K + k; here 3 x 12 = 36 entries.
  ASSERT_EQ(bf.jacobian.size(), static_cast<std::size_t>(nRes * 2 * K));

  // Direct sums: F_r over r's columns of the truth matrix, G over all columns of the phase-space matrix.
  Complex G = 0.0;
  // The conjugate goes on the column index. As the matrix is Hermitian, terms (a, b) and (b, a)
  // are conjugates and the sum is real up to rounding, which is why only real parts are used
  // below.
  for (int a = 0; a < K; ++a)
    for (int b = 0; b < K; ++b) G += v[a] * phsp[a + b * K] * std::conj(v[b]);
  // The increment adds the count of the resonance just finished and then steps r, so first runs
  // through 0, 2, 3.
  for (int r = 0, first = 0; r < nRes; first += counts[r++]) {
    Complex F = 0.0;
    for (int a = first; a < first + counts[r]; ++a)
      for (int b = first; b < first + counts[r]; ++b) F += v[a] * truth[a + b * K] * std::conj(v[b]);
    EXPECT_NEAR(bf.values[r], nSignal * F.real() / G.real(), 1e-12 * bf.values[r]);
  }

  // With this step the truncation error, of order h squared = 1e-10, and the rounding error, about
  // 1e-16 / h = 1e-11, both stay well below the 1e-7 tolerance.
  const double h = 1e-5;
  // Tolerances scale with the largest entry rather than with each one, since an entry close to
  // zero could not meet a relative bound of its own.
  double largest = 0.0;
  for (double j : bf.jacobian) largest = std::max(largest, std::abs(j));
  for (int k = 0; k < 2 * K; ++k) {
    const auto up = computeBFfromGrams(truth, phsp, counts, moved(v, k, h), nSignal).values;
    const auto down = computeBFfromGrams(truth, phsp, counts, moved(v, k, -h), nSignal).values;
    for (int r = 0; r < nRes; ++r)
      EXPECT_NEAR(bf.jacobian[r * 2 * K + k], (up[r] - down[r]) / (2 * h), 1e-7 * largest) << "r " << r << " k " << k;
  }
  // The common scale (Re v, Im v) and the common phase (-Im v, Re v).
  for (int r = 0; r < nRes; ++r) {
    // Multiplying all couplings by one complex factor multiplies F_r and G by the same squared
    // modulus, so their ratio is unchanged and each Jacobian row must be orthogonal to both
    // directions.
    double scale = 0.0, phase = 0.0;
    for (int a = 0; a < K; ++a) {
      scale += bf.jacobian[r * 2 * K + a] * v[a].real() + bf.jacobian[r * 2 * K + K + a] * v[a].imag();
      phase += -bf.jacobian[r * 2 * K + a] * v[a].imag() + bf.jacobian[r * 2 * K + K + a] * v[a].real();
    }
    EXPECT_NEAR(scale, 0.0, 1e-12 * largest);
    EXPECT_NEAR(phase, 0.0, 1e-12 * largest);
  }
}

TEST(BranchingFractionGrams, NoPhaseSpaceIntensityGivesZerosAndBadShapesAreRefused) {
  std::mt19937_64 rng(4);
  const auto truth = randomGram(3, 4, rng);
  const std::vector<Complex> zeroMatrix(9), v = randomCouplings(3, rng);
  // G is zero here, so a plain F / G would give infinities or NaN; both outputs have to be exactly
  // zero instead.
  const BranchFractionValues bf = computeBFfromGrams(truth, zeroMatrix, {1, 2}, v, 10.0);
  for (double x : bf.values) EXPECT_EQ(x, 0.0);
  for (double x : bf.jacobian) EXPECT_EQ(x, 0.0);
  // Counts adding up to 2 do not cover three couplings, and in the next line a matrix of 4 entries
  // is not 3 x 3.
  EXPECT_THROW(computeBFfromGrams(truth, zeroMatrix, {1, 1}, v, 10.0), std::invalid_argument);
  EXPECT_THROW(computeBFfromGrams(truth, std::vector<Complex>(4), {1, 2}, v, 10.0), std::invalid_argument);
}

at::Tensor toTensor(const std::vector<double>& x, long rows) {
  return at::tensor(x, at::kDouble).reshape({rows, -1});
}

TEST(GaugeFixedCovariance, IsThePseudoInverseOffTheFlatDirectionsWhateverTheHessianDoesAlongThem) {
  std::mt19937_64 rng(5);
  const int n = 4, m = 2 * n;
  const auto v = randomCouplings(n, rng);
  // B: positive definite on the complement of the flat directions, zero along them.
  const at::Tensor flat = at::zeros({m, 2}, at::kDouble);
  // Column 0 is the common phase and column 1 the common scale. Their dot product cancels term by
  // term, so they are already orthogonal and the QR step only normalises them, up to sign.
  for (int k = 0; k < n; ++k) {
    flat[k][0] = -v[k].imag(), flat[n + k][0] = v[k].real();
    flat[k][1] = v[k].real(), flat[n + k][1] = v[k].imag();
  }
  const at::Tensor Qf = std::get<0>(at::linalg_qr(flat));
  // P projects onto the complement of both directions. B is then at least 1 on that complement and
  // zero on the two flat directions, up to rounding, and the 1e-10 cutoff of the pseudo-inverse
  // drops those two eigenvalues.
  const at::Tensor P = at::eye(m, at::kDouble) - Qf.matmul(Qf.t());
  at::manual_seed(5);
  const at::Tensor R = at::randn({m, m}, at::kDouble);
  const at::Tensor B = P.matmul(R.matmul(R.t()) + at::eye(m, at::kDouble)).matmul(P);
  const at::Tensor expected = at::linalg_pinv(B, 1e-10, true);
  const at::Tensor w = at::randn({m, 1}, at::kDouble);
  // Every term has a flat vector on at least one side: a cross term between scale and a random w,
  // and a pure phase term. P on both sides removes them all, so B + along must give the same
  // covariance as B. The sum is symmetric, as a Hessian is.
  const at::Tensor along = Qf.slice(1, 1, 2).matmul(w.t()) + w.matmul(Qf.slice(1, 1, 2).t()) +
                           3.0 * Qf.slice(1, 0, 1).matmul(Qf.slice(1, 0, 1).t());

  for (const at::Tensor& H : {B, B + along}) {
    const GaugeFixedCovariance c = gaugeFixedCovariance(H, v);
    ASSERT_TRUE(c.failure.empty()) << c.failure;
    EXPECT_TRUE(at::allclose(toTensor(c.covariance, m), expected, 1e-9, 1e-10));
  }
}

TEST(GaugeFixedCovariance, SaysWhyWhenItCannotBeFormed) {
  std::mt19937_64 rng(6);
  const auto v = randomCouplings(3, rng);
  const at::Tensor identity = at::eye(6, at::kDouble);
  // Off the flat directions, the lowest eigenvalue is -1 + 2 |v[1]|^2 / |v|^2, so the case needs
  // v[1] to carry less than half of the summed squares. That depends on the seed. The clones keep
  // identity intact for the later cases.
  at::Tensor indefinite = identity.clone();
  indefinite[1][1] = -1.0;
  at::Tensor notFinite = identity.clone();
  notFinite[0][2] = NAN;
  struct Case {
    at::Tensor H;
    std::vector<Complex> v;
    std::string failure;
  };
  // With all couplings zero the phase and scale directions are zero vectors, so there is nothing
  // to project out. Three couplings mean six real parameters, which a 4 x 4 matrix cannot fit.
  const std::vector<Case> cases{
      {indefinite, v, "not positive definite"},
      {notFinite, v, "not finite"},
      {identity, std::vector<Complex>(3), "every coupling is zero"},
      {at::eye(4, at::kDouble), v, "is not 6 x 6"},
  };
  for (const Case& c : cases) {
    const GaugeFixedCovariance out = gaugeFixedCovariance(c.H, c.v);
    EXPECT_TRUE(out.covariance.empty());
    EXPECT_NE(out.failure.find(c.failure), std::string::npos) << out.failure;
  }
  // The relative test: eigenvalues 1e-9 and 1 of the reduced matrix fail at 1e-8 and pass at 1e-10.
  const std::vector<Complex> one{{1.0, 0.0}, {0.0, 0.0}};
  // For v = (1, 0) the flat directions are Re v[0] and Im v[0], indices 0 and 2, where the zeros
  // sit. What remains is indices 1 and 3 with the eigenvalues 1e-9 and 1.
  const at::Tensor H = at::diag(at::tensor(std::vector<double>{0.0, 1e-9, 0.0, 1.0}, at::kDouble));
  EXPECT_FALSE(gaugeFixedCovariance(H, one).failure.empty());
  EXPECT_TRUE(gaugeFixedCovariance(H, one, 1e-10).failure.empty());
  // One coupling: no direction is left, the covariance is zero.
  const GaugeFixedCovariance single = gaugeFixedCovariance(at::eye(2, at::kDouble), {{0.5, 0.2}});
  EXPECT_TRUE(single.failure.empty());
  EXPECT_EQ(single.covariance, std::vector<double>(4, 0.0));
}

TEST(BranchingFractionErrors, AreTheQuadraticFormOfTheJacobianRows) {
  // Both are row-major 2 x 2. Row (1, 2) gives 1*2*1 + 2*(1*1*2) + 2*3*2 = 18, so the off-diagonal
  // element counts twice; row (0, -1) picks out C's last entry, 3.
  const std::vector<double> J{1.0, 2.0, 0.0, -1.0}, C{2.0, 1.0, 1.0, 3.0};
  std::vector<double> errors(2);
  computeBFErrors(J.data(), C.data(), errors.data(), 2, 2);
  EXPECT_DOUBLE_EQ(errors[0], std::sqrt(2.0 + 4.0 + 12.0));
  EXPECT_DOUBLE_EQ(errors[1], std::sqrt(3.0));
}

/// The bundled model with the line shapes held, its samples in dir, and the truth sample `truthLine`.
std::string heldModel(const TempDir& dir, const std::string& truthLine, int phspEvents = 50, int dataEvents = 30) {
  // The search text spans a line break and its indentation, so it has to follow the layout of the
  // bundled model. Different seeds, 1 and 2, keep the phase-space and data samples distinct.
  std::string text = bundledModel();
  replaceAll(text, ", free: [0, 1],\n          free_range: [[1.48, 1.58], [0.08, 0.25]]}", "}");
  return writeModel(dir, writeEvents(dir, "phsp.dat", phspEvents, 1), writeEvents(dir, "data.dat", dataEvents, 2),
                    truthLine, text);
}

at::Tensor randomParams(int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::vector<double> x(n);
  for (auto& e : x) e = normal(rng);
  return at::tensor(x, at::kDouble);
}

/// Couplings at a minimum of getNLL from a seeded start (L-BFGS), where the coupling Hessian is positive definite
/// off the flat directions.
at::Tensor fittedParams(analysis& a, unsigned seed) {
  torch::Tensor x = randomParams(a.getNParams(), seed).requires_grad_(true);
  torch::optim::LBFGS fit(std::vector<torch::Tensor>{x}, torch::optim::LBFGSOptions(1.0)
                                                             .max_iter(1000)
                                                             .tolerance_grad(1e-9)
                                                             .tolerance_change(1e-14)
                                                             .line_search_fn("strong_wolfe"));
  // One call to step runs all the iterations and evaluates this closure repeatedly. Gradients
  // accumulate in x, so they must be cleared before each backward pass.
  fit.step([&] {
    fit.zero_grad();
    torch::Tensor nll = a.getNLL(x);
    nll.backward();
    return nll;
  });
  return x.detach().clone();
}

/// Writes the events of a text file (three lines per event: p, pbar, eta) as a ROOT tree of TLorentzVectors.
std::string writeRootCopy(const TempDir& dir, const std::string& text) {
  const std::string path = dir.file("truth.root");
  // The open file becomes ROOT's current directory and the tree attaches to it, so the file must
  // be declared first. Locals are destroyed in reverse order, so the tree goes before its file.
  TFile out(path.c_str(), "RECREATE");
  TTree tree("events", "truth");
  TLorentzVector p, pbar, eta;
  // An object branch takes the address of a pointer, so these pointers and the vectors behind them
  // must outlive the last Fill.
  TLorentzVector *pp = &p, *pbarp = &pbar, *etap = &eta;
  tree.Branch("p", &pp);
  tree.Branch("pbar", &pbarp);
  tree.Branch("eta", &etap);
  std::ifstream in(text);
  double E, x, y, z;
  for (;;) {
    for (TLorentzVector* v : {&p, &pbar, &eta}) {
      // End of input is the normal way out. An event is filled only after all three vectors are
      // read, so an incomplete last one is dropped. The text has the energy first, while the
      // setter takes it last.
      if (!(in >> E >> x >> y >> z)) {
        tree.Write();
        return path;
      }
      v->SetPxPyPzE(x, y, z, E);
    }
    tree.Fill();
  }
}

struct TruthRun {
  int devices;
  int batch;
  bool root;
};

TEST(AnalysisBranchFractions, AgreeOverBatchSizesDeviceCountsAndAROOTTruthFile) {
  TempDir dir;
  const std::string truth = writeEvents(dir, "truth.dat", 41, 7);
  const std::string rootTruth = writeRootCopy(dir, truth);
  at::Tensor reference, params;
  // The 41 truth events make one batch at 100000, six at 7 (the last holding 6 events) and four at
  // 13 (the last holding 2). Neither 7 nor 41 divides evenly over three devices.
  const std::vector<TruthRun> runs{{1, 100000, false}, {1, 7, false}, {3, 100000, false}, {3, 7, false}, {2, 13, true}};
  for (const TruthRun& run : runs) {
    Devices devices(run.devices);
    const std::string line = run.root ? "  phsp_truth: [ROOT, " + rootTruth + ", events]\n"
                                      : "  phsp_truth: [dat, " + truth + "]\n";
    // Enough events for a minimum whose curvature stands clear of the likelihood's single-precision rounding.
    analysis a(heldModel(dir, line, 2000, 1000));
    // Fitted once, in the first run, and reused, so that later runs differ only in devices,
    // batching and file format and not in the point where they are evaluated.
    if (!params.defined()) params = fittedParams(a, 9);
    const double nll = a.getNLL(params).item<double>();
    const auto counts = a.gpuEventCounts();
    const auto offsets = a.gpuEventOffsets();
    const auto ampOffsets = a.gpuAmpOffsets();
    ::testing::internal::CaptureStdout();
    const at::Tensor out = a.getBranchFractions(params, run.batch);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const std::string label = std::to_string(run.devices) + " devices, batch " + std::to_string(run.batch);
    EXPECT_NE(printed.find("Phase space truth events: 41\n"), std::string::npos) << label;
    if (run.batch == 7) {
      EXPECT_NE(printed.find("  Truth batch 1/6: events 0-6\n"), std::string::npos) << printed;
      EXPECT_NE(printed.find("  Truth batch 6/6: events 35-40\n"), std::string::npos) << printed;
    }
    // The truth events pass through the same analysis object, so the layout of its own samples
    // must be back afterwards. The likelihood is compared exactly, not within a tolerance.
    EXPECT_EQ(a.gpuEventCounts(), counts) << label;
    EXPECT_EQ(a.gpuEventOffsets(), offsets) << label;
    EXPECT_EQ(a.gpuAmpOffsets(), ampOffsets) << label;
    EXPECT_EQ(a.getNLL(params).item<double>(), nll) << label;
    ASSERT_EQ(out.sizes(), (at::IntArrayRef{4, 2}));
    if (!reference.defined()) {
      reference = out;
      EXPECT_TRUE((out.select(1, 0) > 0).all().item<bool>());
      // Column 0 holds the fractions and column 1 their errors. Asking for more than 0.1% of the
      // value rules out zero errors, and NaN fails the comparison too.
      EXPECT_TRUE((out.select(1, 1) > 1e-3 * out.select(1, 0)).all().item<bool>()) << out;
      continue;
    }
    EXPECT_TRUE(at::allclose(out.select(1, 0), reference.select(1, 0), 1e-5)) << label << "\n" << out;
    EXPECT_TRUE(at::allclose(out.select(1, 1), reference.select(1, 1), 1e-4)) << label << "\n" << out;
  }
}

TEST(AnalysisBranchFractions, AFailureInsideTheBatchLoopRestoresTheSampleLayout) {
  TempDir dir;
  Devices devices(2);
  analysis a(heldModel(dir, "  phsp_truth: [dat, " + writeEvents(dir, "truth.dat", 400, 7) + "]\n"));
  // A random point is enough here, as no error values are checked: the last call only has to
  // finish without throwing.
  const at::Tensor params = randomParams(a.getNParams(), 9);
  const double nll = a.getNLL(params).item<double>();
  const auto offsets = a.gpuEventOffsets();
  const auto ampOffsets = a.gpuAmpOffsets();
  // Room for the Gram-matrix rebuild of the parameter point, not for a batch's amplitudes (200 events per device).
  host::setDeviceMemoryBudget(host::allocatedBytes(0) + 16384);
  EXPECT_THROW(
      {
        try {
          a.getBranchFractions(params, 400);
        } catch (const std::runtime_error& e) {
          EXPECT_NE(std::string(e.what()).find("the amplitude buffer: cannot allocate"), std::string::npos) << e.what();
          // Rethrown so that the enclosing check still sees the exception; the inner handler only
          // inspects its message, which shows that the failure came from the amplitude buffer and
          // not from an earlier allocation.
          throw;
        }
      },
      std::runtime_error);
  // The limit must be lifted before the likelihood is evaluated again and the same batch size is
  // retried, or those calls would run under it as well.
  host::resetDeviceMemoryBudget();
  EXPECT_EQ(a.gpuEventOffsets(), offsets);
  EXPECT_EQ(a.gpuAmpOffsets(), ampOffsets);
  EXPECT_EQ(a.getNLL(params).item<double>(), nll);
  EXPECT_NO_THROW(a.getBranchFractions(params, 400));
}

}  // namespace
}  // namespace ornex
