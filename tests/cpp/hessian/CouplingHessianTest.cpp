// The coupling-only Hessian: against central differences of the likelihood's coupling gradient, on one and two
// emulated devices, with weighted background, in small batches, and its refusals.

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
#include "hessian/CouplingHessianKernels.h"
#include "support/AnalysisFixtures.h"

namespace ornex {
namespace {

using testing::Devices;
using testing::TempDir;
using testing::bundledModel;
using testing::replaceAll;
using testing::writeEvents;
using testing::writeModel;

/// The bundled model with the line shape held (no free resonance parameter).
std::string heldModel() {
  // The pattern has to match the bundled text character for character, line break and indentation
  // included. Its replacement keeps the closing brace, so the entry stays well formed.
  std::string text = bundledModel();
  replaceAll(text, ", free: [0, 1],\n          free_range: [[1.48, 1.58], [0.08, 0.25]]}", "}");
  return text;
}

/// A model with phase space, data and a background with one weight per event, written to `dir`.
std::string weightedModel(const TempDir& dir, std::string text = heldModel()) {
  // This count sizes both the background sample and the weight file, which keeps them at one
  // weight per event. The phase space has 60 events and the data 41; the small-batch test relies
  // on the 41.
  const int nBkg = 17;
  const std::string bkg = writeEvents(dir, "bkg.dat", nBkg, 3);
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> weight(0.1, 0.9);
  {
    // The inner scope destroys the stream, which flushes and closes the file before the model that
    // names it is used.
    std::ofstream out(dir.file("w.dat"));
    // Seventeen significant digits let a double survive the trip through text unchanged.
    out.precision(17);
    for (int e = 0; e < nBkg; ++e) out << weight(rng) << "\n";
  }
  return writeModel(dir, writeEvents(dir, "phsp.dat", 60, 1), writeEvents(dir, "data.dat", 41, 2),
                    "  bkg: [dat, " + bkg + "]\n  bkg_weights: [dat, " + dir.file("w.dat") + "]\n", text);
}

// Equal seeds give equal couplings, so two analyses can be evaluated at the same point without
// passing the vector between them.
std::vector<std::complex<float>> randomCouplings(int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<std::complex<float>> v(n);
  for (auto& x : v) x = {normal(rng), normal(rng)};
  return v;
}

at::Tensor couplingTensor(const std::vector<std::complex<float>>& v) {
  at::Tensor t = at::empty({static_cast<long>(v.size())}, at::kComplexFloat);
  // Each element is converted from std::complex to c10::complex. The tensor owns its storage, so
  // `v` may go away afterwards.
  std::copy(v.begin(), v.end(), t.data_ptr<c10::complex<float>>());
  return t;
}

/// Gradient of getNLL in [Re v | Im v] at the given real parameters.
std::vector<double> nllGradient(analysis& a, const std::vector<double>& params) {
  // A new leaf tensor per call starts without a gradient. Reusing one would add the gradients of
  // successive backward passes together.
  at::Tensor p = at::tensor(params, at::kDouble).requires_grad_(true);
  a.getNLL(p).backward();
  // The raw pointer walk below needs the entries adjacent in memory, and `g` must stay alive while
  // they are copied.
  const at::Tensor g = p.grad().contiguous();
  return std::vector<double>(g.data_ptr<double>(), g.data_ptr<double>() + g.numel());
}

/// Central differences of the coupling gradient: column i is (g(x + h e_i) - g(x - h e_i)) / 2h, row-major.
std::vector<double> differenceHessian(analysis& a, const std::vector<std::complex<float>>& v, double h) {
  const int n = static_cast<int>(v.size());
  std::vector<double> x(2 * n);
  // The parameter vector holds all real parts first, then all imaginary parts. With n = 3,
  // coupling 1 occupies entries 1 and 4.
  for (int k = 0; k < n; ++k) x[k] = v[k].real(), x[n + k] = v[k].imag();
  std::vector<double> H(4 * n * n);
  for (int i = 0; i < 2 * n; ++i) {
    std::vector<double> up = x, down = x;
    up[i] += h;
    down[i] -= h;
    // Each column costs two full gradient evaluations, so the whole matrix takes 4n of them.
    const std::vector<double> gUp = nllGradient(a, up), gDown = nllGradient(a, down);
    // The step is along i and the gradient component is r, so one pass fills one column of the
    // row-major array. With n = 2, r = 1 and i = 3 the entry is 1 * 4 + 3 = 7.
    for (int r = 0; r < 2 * n; ++r) H[r * 2 * n + i] = (gUp[r] - gDown[r]) / (2 * h);
  }
  return H;
}

std::vector<double> toVector(const at::Tensor& t) {
  // A strided or transposed view is copied into row-major order here; a tensor that is already
  // contiguous is used as it is.
  const at::Tensor c = t.contiguous();
  return std::vector<double>(c.data_ptr<double>(), c.data_ptr<double>() + c.numel());
}

double maxAbs(const std::vector<double>& x) {
  // Starting from zero makes an empty vector give 0. A NaN never replaces the maximum, because the
  // comparison inside std::max is false for it.
  double m = 0;
  for (double v : x) m = std::max(m, std::abs(v));
  return m;
}

template <typename T>
DeviceBuffer<T> upload(const std::vector<T>& host) {
  // The buffer counts elements while cudaMemcpy counts bytes, hence the sizeof(T) factor in the
  // copy.
  DeviceBuffer<T> d(0, host.size(), "test upload");
  cudaMemcpy(d.get(), host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice);
  return d;
}

template <typename T>
std::vector<T> download(const DeviceBuffer<T>& d) {
  std::vector<T> host(d.size());
  cudaMemcpy(host.data(), d.get(), d.bytes(), cudaMemcpyDeviceToHost);
  return host;
}

/// Central differences in double of a function of [Re c | Im c] (K couplings), row-major (2K)^2.
template <typename F>
std::vector<double> mixedDifferences(F f, const std::vector<double>& x, double h) {
  // Four evaluations are made per entry. The divisor 4h² is 4e-8 for h = 1e-4, so `f` has to work
  // in double: single-precision rounding would be magnified beyond the values being measured.
  const std::size_t n = x.size();
  std::vector<double> H(n * n);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t s = 0; s < n; ++s) {
      std::vector<double> pp = x, pm = x, mp = x, mm = x;
      // On the diagonal both shifts hit the same variable: `pp` is x + 2h, `mm` is x - 2h, and the
      // two mixed points return to x. The formula then becomes the ordinary second difference with
      // step 2h. For f = x² at 0 it gives (4h² + 4h²) / 4h² = 2.
      pp[r] += h, pp[s] += h, pm[r] += h, pm[s] -= h, mp[r] -= h, mp[s] += h, mm[r] -= h, mm[s] -= h;
      H[r * n + s] = (f(pp) - f(pm) - f(mp) + f(mm)) / (4 * h * h);
    }
  return H;
}

std::complex<double> coupling(const std::vector<double>& x, int K, int a) { return {x[a], x[K + a]}; }

TEST(CouplingHessianKernels, EventAndNormalisationBlocksMatchDifferencesInDouble) {
  const int K = 3, P = 2, E = 5;
  std::mt19937_64 rng(21);
  std::normal_distribution<float> normal;
  // Amplitudes are stored with the coupling index fastest, then the component, then the event: (e
  // * P + p) * K + a. Event 1, component 1, coupling 2 is at (1 * 2 + 1) * 3 + 2 = 11.
  std::vector<float2> A(E * P * K), c(K);
  for (auto& a : A) a = {normal(rng), normal(rng)};
  for (auto& x : c) x = {normal(rng), normal(rng)};
  std::vector<double> w = {0.3, 1.2, 0.7, 2.0, 0.9};
  std::vector<double> x(2 * K);
  // Widening float to double is exact, so the differences are taken at precisely the point the
  // device receives.
  for (int a = 0; a < K; ++a) x[a] = c[a].x, x[K + a] = c[a].y;
  // A Hermitian Gram matrix from the amplitudes (column-major), in double on the host and complex64 on the device.
  std::vector<std::complex<double>> gram(K * K);
  for (int e = 0; e < E; ++e)
    for (int p = 0; p < P; ++p)
      for (int a = 0; a < K; ++a)
        for (int b = 0; b < K; ++b) {
          const float2 u = A[(e * P + p) * K + a], v = A[(e * P + p) * K + b];
          // Entry (a, b) sums A_a conj(A_b) over events and components, and swapping a and b
          // conjugates it. This index order must agree with the one `norm` uses below.
          gram[a + b * K] += std::complex<double>(u.x, u.y) * std::conj(std::complex<double>(v.x, v.y));
        }
  std::vector<float2> G(K * K);
  for (int i = 0; i < K * K; ++i) G[i] = {float(gram[i].real()), float(gram[i].imag())};
  // The rounded values are copied back so that host and device work from the same matrix.
  // Otherwise the complex64 rounding would appear as a difference between the Hessians.
  for (int i = 0; i < K * K; ++i) gram[i] = {G[i].x, G[i].y};

  // Couplings add coherently within a component, and the squared magnitudes of the P components
  // are then summed.
  const auto intensity = [&](const std::vector<double>& y, int e) {
    double sum = 0;
    for (int p = 0; p < P; ++p) {
      std::complex<double> amp;
      for (int a = 0; a < K; ++a) {
        const float2 z = A[(e * P + p) * K + a];
        amp += coupling(y, K, a) * std::complex<double>(z.x, z.y);
      }
      sum += std::norm(amp);
    }
    return sum;
  };
  // The double sum is c_a G_ab conj(c_b). Since G is Hermitian, the terms (a, b) and (b, a) are
  // conjugates and their imaginary parts cancel, so taking the real part loses nothing.
  const auto norm = [&](const std::vector<double>& y) {
    std::complex<double> sum;
    for (int a = 0; a < K; ++a)
      for (int b = 0; b < K; ++b) sum += coupling(y, K, a) * gram[a + b * K] * std::conj(coupling(y, K, b));
    return sum.real();
  };
  const double nSignal = 4.5;
  const struct {
    const char* name;
    bool weighted;
    // The sign multiplies the event sum: +1 subtracts the logarithms from the function, -1 adds
    // them.
    double sign;
  } cases[] = {{"data", false, 1.0}, {"weighted", true, 1.0}, {"background", true, -1.0}};
  DeviceBuffer<float2> dA = upload(A), dc = upload(c), dG = upload(G);
  DeviceBuffer<double> dw = upload(w);
  for (const auto& tc : cases) {
    const auto f = [&](const std::vector<double>& y) {
      // This is the scalar whose second derivatives the two kernels build jointly: the
      // normalisation term comes from computePhspHessian, the event sum from
      // computeDataHessianContribAs.
      double sum = nSignal * std::log(norm(y));
      for (int e = 0; e < E; ++e) sum -= tc.sign * (tc.weighted ? w[e] : 1.0) * std::log(intensity(y, e));
      return sum;
    };
    const std::vector<double> ref = mixedDifferences(f, x, 1e-4);
    // Tolerances are relative to the largest entry, so entries near zero are not held to an
    // unreachable relative accuracy.
    const double scale = maxAbs(ref);
    for (const EventHessianForm form : {EventHessianForm::Batches, EventHessianForm::Chunks}) {
      const char* formName = form == EventHessianForm::Batches ? "batches" : "chunks";
      // The kernels add to what the buffer holds, so every form starts from its own zeroed block.
      DeviceBuffer<double> dH = upload(std::vector<double>(4 * K * K, 0.0));
      // A null weight pointer selects unit weights, matching the 1.0 in the reference function.
      computeDataHessianContribAs(form, dA.get(), dc.get(), tc.weighted ? dw.get() : nullptr, tc.sign, dH.get(), E, P,
                                  K);
      computePhspHessian(dG.get(), dc.get(), norm(x), nSignal, dH.get(), K);
      const std::vector<double> H = download(dH);
      for (std::size_t i = 0; i < H.size(); ++i)
        EXPECT_NEAR(H[i], ref[i], 1e-5 * scale) << tc.name << ", " << formName << ", entry " << i;
      // With a workspace: the same block, and from the second call on no device allocation.
      CouplingHessianWorkspace workspace;
      for (int call = 0; call < 2; ++call) {
        DeviceBuffer<double> dHw = upload(std::vector<double>(4 * K * K, 0.0));
        // The count is read after `dHw` has been uploaded, so the test's own buffer is not charged
        // to the kernels.
        const std::size_t before = host::allocationCount();
        computeDataHessianContribAs(form, dA.get(), dc.get(), tc.weighted ? dw.get() : nullptr, tc.sign, dHw.get(),
                                    E, P, K, &workspace);
        computePhspHessian(dG.get(), dc.get(), norm(x), nSignal, dHw.get(), K, &workspace);
        if (call == 1) EXPECT_EQ(host::allocationCount(), before) << tc.name << ", " << formName;
        // Equality is exact here: keeping scratch arrays may change where results are stored, but
        // not one bit of the arithmetic.
        EXPECT_EQ(download(dHw), H) << tc.name << ", " << formName << ", call " << call;
      }
    }
  }

  // No events leave the block unchanged; an event of zero intensity counts with intensity 1e-30.
  for (const EventHessianForm form : {EventHessianForm::Batches, EventHessianForm::Chunks}) {
    DeviceBuffer<double> dH = upload(std::vector<double>(4 * K * K, 1.5));
    computeDataHessianContribAs(form, dA.get(), dc.get(), nullptr, 1.0, dH.get(), 0, P, K);
    // A starting value of 1.5 tells an untouched block from one that was cleared or overwritten.
    for (double h : download(dH)) EXPECT_EQ(h, 1.5);
    DeviceBuffer<float2> zeros = upload(std::vector<float2>(P * K, float2{0.0f, 0.0f}));
    // With zero amplitudes every derivative of the intensity vanishes, and the floor turns a 0/0
    // into 0/1e-30 = 0. The block reused from above therefore stays at 1.5 and gains no NaN.
    computeDataHessianContribAs(form, zeros.get(), dc.get(), nullptr, 1.0, dH.get(), 1, P, K);
    for (double h : download(dH)) EXPECT_EQ(h, 1.5);
  }
}

TEST(CouplingHessianKernels, ChunkCountFollowsTheMemoryAndTheEvents) {
  // For K = 300 this is 8 * (540000 + 600) = 4324800 bytes for each chunk.
  const std::size_t perChunk = 8 * (6 * 300 * 300 + 2 * 300);  // K = 300
  const struct {
    int K, nEv;
    // Only a quarter of the free memory is available to the chunks. The fourth row offers twelve
    // chunks' worth plus 100 bytes, a quarter of which holds three whole chunks. In the last row a
    // quarter holds none, and the result is raised to one.
    std::size_t freeBytes;
    int chunks;
  } cases[] = {
      {16, 1000000, std::size_t(1) << 34, kHessianChunks},                        // bounded by the chunk count
      {16, 7, std::size_t(1) << 34, 7},                                            // by the events
      {300, 1000000, std::size_t(1) << 34, int(kHessianBatchBytes / perChunk)},  // by the byte budget
      {300, 1000000, 4 * 3 * perChunk + 100, 3},                                  // by the free memory
      {300, 1000000, 1000, 1},                                                    // at least one
  };
  for (const auto& c : cases)
    EXPECT_EQ(hessianChunkCount(c.K, c.nEv, c.freeBytes), c.chunks) << c.K << " " << c.nEv << " " << c.freeBytes;
}

TEST(CouplingHessianKernels, ConstraintReductionIsTheChainRuleOfTheMemberMap) {
  // Couplings 0..2 free; member 3 follows 0 and member 4 follows 1, with their own real and imaginary ratios.
  const int K = 5, nV = 3;
  // The lists are read in pairs: `mem[p]` follows `ref[p]`, scaled by the ratios at the same
  // index.
  const std::vector<int> ref = {0, 1}, mem = {3, 4};
  const std::vector<double> ratioRe = {0.5, -2.0}, ratioIm = {1.5, 0.25};
  std::mt19937_64 rng(8);
  std::normal_distribution<double> normal;
  std::vector<double> full(4 * K * K);
  // The input is deliberately not symmetric, so a reduction that swapped rows and columns would
  // give different numbers.
  for (auto& h : full) h = normal(rng);
  // E maps [Re v | Im v] (2 nV) to [Re c | Im c] (2 K).
  std::vector<double> E(2 * K * 2 * nV, 0.0);
  // Returning a reference lets the assignments below write straight into `E`, which has 2K rows
  // and 2nV columns.
  const auto at = [&](int row, int col) -> double& { return E[row * 2 * nV + col]; };
  for (int i = 0; i < nV; ++i) at(i, i) = 1, at(K + i, nV + i) = 1;
  // Real and imaginary parts are scaled separately and never mix: Re c3 = 0.5 Re v0 and Im c3 =
  // 1.5 Im v0. Member rows have no other nonzero entry.
  for (std::size_t p = 0; p < ref.size(); ++p) at(mem[p], ref[p]) = ratioRe[p], at(K + mem[p], nV + ref[p]) = ratioIm[p];
  // The output starts at 7.0 because the reduction must overwrite it; adding to it would shift
  // every entry by 7.
  DeviceBuffer<double> dFull = upload(full), dRed = upload(std::vector<double>(4 * nV * nV, 7.0));
  DeviceBuffer<int> dRef = upload(ref), dMem = upload(mem);
  DeviceBuffer<double> dRe = upload(ratioRe), dIm = upload(ratioIm);
  reduceHessianWithConstraints(dFull.get(), dRed.get(), dRef.get(), dMem.get(), dRe.get(), dIm.get(), 2, nV, K);
  const std::vector<double> red = download(dRed);
  for (int i = 0; i < 2 * nV; ++i)
    for (int j = 0; j < 2 * nV; ++j) {
      double expected = 0;
      // The expected value is the product of E transposed, the full block and E. For i = j = 0 it
      // is full(0,0) + 0.5 full(0,3) + 0.5 full(3,0) + 0.25 full(3,3).
      for (int a = 0; a < 2 * K; ++a)
        for (int b = 0; b < 2 * K; ++b) expected += E[a * 2 * nV + i] * full[a * 2 * K + b] * E[b * 2 * nV + j];
      EXPECT_NEAR(red[i * 2 * nV + j], expected, 1e-12) << i << ", " << j;
    }
}

class CouplingHessianOnDevices : public ::testing::TestWithParam<int> {};

TEST_P(CouplingHessianOnDevices, MatchesDifferencesOfTheGradientAndIsSymmetric) {
  TempDir dir;
  const std::string config = weightedModel(dir);
  std::vector<double> single;
  {
    // This reference is computed, and its analysis destroyed, before the emulated devices are set
    // up.
    analysis a(config);
    single = toVector(a.computeCouplingHessian(couplingTensor(randomCouplings(a.getNVector(), 7))));
  }
  // Declared before the analysis, so the emulation is in place when `a` is built and is still
  // there when `a` is destroyed.
  Devices devices(GetParam());
  analysis a(config);
  // Without free resonance parameters the likelihood takes exactly the 2n coupling entries that
  // differenceHessian supplies.
  ASSERT_EQ(a.getNFreeTheta(), 0);
  // A positive weight sum ensures that the background term takes part in the comparison.
  ASSERT_GT(a.bkgWeightSum(), 0.0);
  const int n = a.getNVector();
  const auto v = randomCouplings(n, 7);
  // The last device is made current so the check below can tell whether the call restores the
  // caller's choice. With two devices that is device 1, which a call that simply ended on device 0
  // would fail.
  cudaSetDevice(GetParam() - 1);
  const at::Tensor H = a.computeCouplingHessian(couplingTensor(v));
  int current = -1;
  cudaGetDevice(&current);
  EXPECT_EQ(current, GetParam() - 1);
  ASSERT_EQ(H.sizes(), (at::IntArrayRef{2 * n, 2 * n}));
  EXPECT_EQ(H.scalar_type(), at::kDouble);
  const std::vector<double> exact = toVector(H);
  const double scale = maxAbs(exact);
  // An all-zero matrix would make every tolerance below zero and the comparisons meaningless, so
  // the test stops here.
  ASSERT_GT(scale, 0.0);

  // The quotient multiplies rounding in the gradients by 1/(2h) = 500 and adds a truncation error
  // of order h². That is why this comparison is far looser than the symmetry check.
  const std::vector<double> diff = differenceHessian(a, v, 1e-3);
  for (int r = 0; r < 2 * n; ++r)
    for (int s = 0; s < 2 * n; ++s) {
      EXPECT_NEAR(exact[r * 2 * n + s], diff[r * 2 * n + s], 2e-3 * scale) << "entry " << r << ", " << s;
      EXPECT_NEAR(exact[r * 2 * n + s], exact[s * 2 * n + r], 1e-10 * scale) << "asymmetry at " << r << ", " << s;
      // The Gram matrix is complex64 and adds its per-device partials in another order.
      EXPECT_NEAR(exact[r * 2 * n + s], single[r * 2 * n + s], 1e-6 * scale) << "one device differs at " << r << ", "
                                                                               << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, CouplingHessianOnDevices, ::testing::Values(1, 2));

// Each part on an analysis of its own, whose Hessians have kept no arrays yet.
TEST(CouplingHessian, SmallBatchesGiveTheSameBlockAndAllocationFailuresRaise) {
  TempDir dir;
  Devices devices(1);
  analysis a(weightedModel(dir));
  const at::Tensor v = couplingTensor(randomCouplings(a.getNVector(), 9));
  // The reference for both parts below, taken with no memory budget set.
  const std::vector<double> whole = toVector(a.computeCouplingHessian(v));

  // A budget that leaves room for a few events per batch: the data and background samples take several batches.
  // The arrays the first call makes are kept: a second call takes no more.
  {
    analysis b(weightedModel(dir));
    // Read after `b` is constructed, so the budget covers what the analysis already holds plus the
    // room added below.
    const std::size_t before = host::allocatedBytes(0);
    const int K = b.nAmplitudes();
    const std::size_t perEvent = 8 * K * K + 8 * (2 * K + 2);
    // The extra room is 48 times `perEvent` plus four blocks of (2K)² doubles.
    host::setDeviceMemoryBudget(before + 16 * (3 * perEvent) + 4 * 4 * K * K * sizeof(double));
    // If all 41 data events fitted in one batch, the comparison would not exercise batching at
    // all.
    ASSERT_LT(hessianBatchSize(K, 41, 16 * (3 * perEvent)), 41);
    const std::vector<double> batched = toVector(b.computeCouplingHessian(v));
    const double scale = maxAbs(whole);
    // Splitting the events changes the order of summation and so the last digits, hence a small
    // tolerance instead of equality.
    for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(batched[i], whole[i], 1e-11 * scale) << i;
    const std::size_t kept = host::allocatedBytes(0), allocations = host::allocationCount();
    // The repeat must agree exactly, while the two counters show that it allocated nothing, not
    // even temporarily.
    EXPECT_EQ(toVector(b.computeCouplingHessian(v)), batched);
    EXPECT_EQ(host::allocatedBytes(0), kept);
    EXPECT_EQ(host::allocationCount(), allocations);
    // The budget is lifted before `c` is built, since its construction needs memory of its own.
    host::resetDeviceMemoryBudget();
  }

  // A failed call leaves nothing half-made: with room again the next gives the block.
  analysis c(weightedModel(dir));
  // Only 64 bytes remain beyond current use, so the first call on `c` cannot obtain its arrays.
  host::setDeviceMemoryBudget(host::allocatedBytes(0) + 64);
  EXPECT_THROW(c.computeCouplingHessian(v), std::runtime_error);
  host::resetDeviceMemoryBudget();
  const std::vector<double> again = toVector(c.computeCouplingHessian(v));
  for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(again[i], whole[i], 1e-11 * maxAbs(whole)) << i;
}

TEST(CouplingHessian, FewerCouplingsGiveTheBlockOfTheLeadingOnes) {
  TempDir dir;
  analysis a(weightedModel(dir));
  const int K = a.getNVector();
  ASSERT_GE(K, 3);
  auto v = randomCouplings(K, 4);
  const int n = K - 2;
  // Zeroing the last two couplings makes the long vector describe the same amplitude sum as the
  // short one, so the shared derivatives must agree.
  for (int k = n; k < K; ++k) v[k] = 0;
  const std::vector<double> full = toVector(a.computeCouplingHessian(couplingTensor(v)));
  const std::vector<double> part =
      toVector(a.computeCouplingHessian(couplingTensor(std::vector<std::complex<float>>(v.begin(), v.begin() + n))));
  ASSERT_EQ(part.size(), static_cast<std::size_t>(4 * n * n));
  // Real parts keep their index, while imaginary parts start at K in the full block instead of n.
  // With K = 5 and n = 3, indices 0 to 2 stay and 3 to 5 become 5 to 7.
  const auto fullIndex = [&](int i) { return i < n ? i : K + (i - n); };
  for (int i = 0; i < 2 * n; ++i)
    for (int j = 0; j < 2 * n; ++j)
      EXPECT_NEAR(part[i * 2 * n + j], full[fullIndex(i) * 2 * K + fullIndex(j)], 1e-12 * maxAbs(full)) << i << ", " << j;
}

TEST(CouplingHessian, RefusesBadVectorsInOrder) {
  TempDir dir;
  analysis a(weightedModel(dir));
  const int n = a.getNVector();
  // Each row departs from a valid vector in one respect: element type, number of dimensions, or
  // length. Only a longer vector is refused; the preceding test passes a shorter one.
  const struct {
    at::Tensor vector;
    const char* message;
  } cases[] = {
      {at::zeros({n}, at::kComplexDouble), "vector must be ComplexFloat"},
      {at::zeros({n}, at::kFloat), "vector must be ComplexFloat"},
      {at::zeros({1, n}, at::kComplexFloat), "vector must be 1-dimensional"},
      {at::zeros({n + 1}, at::kComplexFloat), "amplitudes"},
  };
  for (const auto& c : cases) {
    try {
      a.computeCouplingHessian(c.vector);
      // Reached only when the call did not throw. The failure is non-fatal, so the remaining rows
      // still run.
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const c10::Error& e) {
      // A substring is searched because c10::Error adds source context to the message.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Models beyond 64 amplitudes are differentiated (the Python tests compare them with torch); no couplings are
// refused.
TEST(CouplingHessian, TakesMoreThan64Amplitudes) {
  std::string text = heldModel();
  std::string names = "N1535, N1650", lines;
  for (int k = 0; k < 40; ++k) {
    const std::string name = "X" + std::to_string(k);
    names += ", " + name;
    // The added resonances differ only in name and first parameter, which runs from 1.50 to 1.89.
    lines += "  " + name + ": {J: 1/2, P: -1, model: BWR, parameters: [" + std::to_string(1.5 + 0.01 * k) +
             ", 0.1], tex: \"" + name + "\"}\n";
  }
  replaceAll(text, "[N1535, N1650]", "[" + names + "]");
  // The definitions go in just ahead of DecayChains, and the previous replacement puts their names
  // in the list; both edits are needed for the model to use them.
  replaceAll(text, "\nDecayChains:", lines + "\nDecayChains:");
  TempDir dir;
  analysis a(writeModel(dir, writeEvents(dir, "phsp.dat", 10, 1), writeEvents(dir, "data.dat", 5, 2), "", text));
  // Confirms that the rewritten model really passes 64 amplitudes; without this the test could
  // succeed on a small model.
  ASSERT_GT(a.nAmplitudes(), 64);
  const int n = a.getNVector();
  const at::Tensor H = a.computeCouplingHessian(at::randn({n}, at::kComplexFloat));
  ASSERT_EQ(H.size(0), 2 * n);
  EXPECT_TRUE(at::isfinite(H).all().item<bool>());
  EXPECT_GT(H.abs().max().item<double>(), 0.0);
  // The last argument is the number of couplings. With null pointers throughout, the zero has to
  // be rejected before any array is read.
  EXPECT_THROW(computeDataHessianContrib(nullptr, nullptr, nullptr, 1.0, nullptr, 1, 1, 0), std::invalid_argument);
  EXPECT_THROW(computePhspHessian(nullptr, nullptr, 1.0, 1.0, nullptr, 0), std::invalid_argument);
}


/// getHessian at [Re v | Im v | theta] (the start-up's identity coupling matrix): its leading block is the
/// coupling-only Hessian at the same amplitudes, also after the resonance parameters moved (the Gram matrix is
/// rebuilt from the amplitudes it was given, not kept from start-up).
TEST(CouplingHessian, IsTheLeadingBlockOfTheFullHessianAtTheCurrentAmplitudes) {
  TempDir dir;
  analysis a(weightedModel(dir, bundledModel()));
  const int n = a.getNVector(), T = a.getNFreeTheta();
  ASSERT_GT(T, 0);
  const auto v = randomCouplings(n, 5);
  const at::Tensor theta = a.getFreeResParams()[0].clone() + 0.01;
  std::vector<double> params;
  // Two separate loops are needed: all real parts must come before the first imaginary part, with
  // theta at the end.
  for (const auto& c : v) params.push_back(c.real());
  for (const auto& c : v) params.push_back(c.imag());
  for (int t = 0; t < T; ++t) params.push_back(theta[t].item<double>());

  const std::vector<double> full = toVector(a.getHessian(at::tensor(params, at::kDouble)));
  // The amplitudes are moved away and then back to `theta`, so the block depends on this
  // recalculation and not on what getHessian left behind. The coupling-only call takes no
  // resonance parameters, so they must be set beforehand.
  a.reCalcAmp(a.getFreeResParams()[0].clone());
  a.reCalcAmp(theta);
  const std::vector<double> block = toVector(a.computeCouplingHessian(couplingTensor(v)));
  // Rows of the full Hessian are T entries longer than those of the block, so the same (r, s) has
  // different offsets. With n = 2 and T = 1, entry (1, 3) is at 8 in one and 7 in the other.
  const int m = 2 * n + T;
  const double scale = maxAbs(block);
  for (int r = 0; r < 2 * n; ++r)
    for (int s = 0; s < 2 * n; ++s)
      EXPECT_NEAR(full[r * m + s], block[r * 2 * n + s], 1e-9 * scale) << "entry " << r << ", " << s;
}

}  // namespace
}  // namespace ornex
