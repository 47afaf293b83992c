// Likelihood kernels against references computed here in long double from the same complex64 inputs: the event
// sum with its factors and coupling gradient, the quadratic form of a Hermitian matrix in its block and row forms,
// the amplitude scaling, the small vector kernels, and the per-device scratch of the event sum.
//
// Tolerances come from error bounds, not from observed differences: a complex64 gemv of k terms is within
// (k + 4) 2^-23 sum|terms| of the exact sum; the double sums are within n 2^-52 sum|terms|.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "DeviceBuffer.h"
#include "likelihood/LikelihoodKernels.h"

namespace ornex {
namespace {

using LD = long double;
using CLD = std::complex<long double>;

constexpr LD kFloatUnit = 1.0L / 16777216.0L;           // 2^-24, unit roundoff of float
constexpr LD kDoubleUnit = 1.0L / 9007199254740992.0L;  // 2^-53

// Buffers made through this helper land on whichever device is selected at the moment of the call,
// which is how the two-device tests steer inputs and outputs with cudaSetDevice alone.
int currentDevice() {
  int d = 0;
  cudaGetDevice(&d);
  return d;
}

// Copies a host vector into a new buffer on the current device. An empty vector gives a buffer of
// zero elements and a copy of zero bytes, which is what an unweighted sample's w goes through.
template <typename T>
DeviceBuffer<T> upload(const std::vector<T>& h) {
  DeviceBuffer<T> d(currentDevice(), h.size(), "test input");
  cudaMemcpy(d.get(), h.data(), h.size() * sizeof(T), cudaMemcpyHostToDevice);
  return d;
}

// Reads n elements back to the host. The tests add no wait of their own between a queued
// computation and this copy, so the copy has to be ordered after that work on the device.
template <typename T>
std::vector<T> download(const T* d, std::size_t n) {
  std::vector<T> h(n);
  cudaMemcpy(h.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost);
  return h;
}

CLD toLD(float2 z) { return CLD(z.x, z.y); }

float2 randomComplex(std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // The real part is drawn in its own statement because the evaluation order of function arguments
  // is unspecified. With both draws inside the call, one seed could give different samples under
  // different compilers.
  const float re = u(rng);
  return make_float2(re, u(rng));
}

// Expects |got - ref| <= tol, or NaN where the reference is NaN.
void expectClose(double got, LD ref, LD tol, const std::string& what) {
  // A NaN reference has to be handled first: every comparison with NaN is false, so the bound
  // below would reject even a correct NaN result.
  if (std::isnan(ref)) {
    EXPECT_TRUE(std::isnan(got)) << what << ": " << got << ", expected NaN";
    return;
  }
  // A NaN result against a finite reference fails here as well, since NaN <= tol is false. The
  // difference is taken in long double so that the subtraction adds no error of its own.
  EXPECT_LE(std::fabs(LD(got) - ref), tol) << what << ": " << got << ", expected " << double(ref);
}

// ---------------------------------------------------------------------------------------------------------------
// Event sum, factors and gradient.

struct Sample {
  // E events have P columns each, and every column has A entries. Amplitude a of column p of event
  // e is X[(e P + p) A + a]; with P = 2 and A = 32, event 3, column 1 starts at entry (3 * 2 + 1)
  // * 32 = 224.
  int E, P, A;
  std::vector<float2> X;  // A x (E P), column-major
  std::vector<float2> v;
  std::vector<double> w;  // empty: unit weights (null pointer)
};

// Special events placed in a random sample: all amplitudes zero, all scaled by 1e-15 (factors beyond the clamp),
// one amplitude component NaN.
struct Specials {
  // The flags can be combined in one sample, because each one changes a different event as long as
  // E is large enough.
  bool zero = false, tiny = false, nan = false;
};

// The three positions must stay distinct whenever flags are combined. E = 20 gives events 6, 10
// and 13, but E = 3 would put the zero and the tiny event both at 1.
int zeroEvent(const Sample& s) { return s.E / 3; }
int tinyEvent(const Sample& s) { return s.E / 2; }
int nanEvent(const Sample& s) { return (2 * s.E) / 3; }

// Amplitudes are drawn first, then couplings, then weights, and the special events are written
// afterwards without drawing. So for one shape and seed the weighted and unweighted samples share
// their amplitudes and couplings, apart from the special events.
Sample randomSample(int E, int P, int A, bool weighted, Specials specials, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Sample s{E, P, A, std::vector<float2>(std::size_t(A) * E * P), std::vector<float2>(std::size_t(A)), {}};
  for (float2& x : s.X) x = randomComplex(rng);
  for (float2& x : s.v) x = randomComplex(rng);
  if (weighted) {
    std::uniform_real_distribution<double> u(-0.5, 2.0);  // background weights may be negative
    s.w.resize(std::size_t(E));
    for (double& x : s.w) x = u(rng);
  }
  // The columns of an event are adjacent, so one event is a single contiguous run of A P entries
  // and can be overwritten with one flat loop.
  const std::size_t eventEntries = std::size_t(A) * P;
  if (specials.zero)
    for (std::size_t i = 0; i < eventEntries; ++i) s.X[std::size_t(zeroEvent(s)) * eventEntries + i] = {0.0f, 0.0f};
  if (specials.tiny)
    for (std::size_t i = 0; i < eventEntries; ++i) {
      // At about 1e-15 the entries are still normal floats, so they keep their relative precision
      // and the error bounds still hold. Only the factors, near 1e15, leave the clamp range.
      float2& x = s.X[std::size_t(tinyEvent(s)) * eventEntries + i];
      x = make_float2(x.x * 1e-15f, x.y * 1e-15f);
    }
  // One real part in the event's last column is enough: the NaN reaches that column's total, then
  // the intensity shared by all P columns, and so every factor of the event and the NLL.
  if (specials.nan)
    s.X[std::size_t(nanEvent(s)) * eventEntries + std::size_t(P - 1) * A + std::size_t(A / 2)].x =
        std::numeric_limits<float>::quiet_NaN();
  return s;
}

// Expected values with their tolerances. A tolerance of zero demands an exact match, which is what
// the factors of zero-intensity and NaN events get.
struct EventSumReference {
  LD nll = 0, nllTol = 0;
  std::vector<CLD> factors;
  std::vector<LD> factorTol;  // per entry, for each component
  std::vector<CLD> grad;
  std::vector<LD> gradTol;
};

LD clampRef(LD x) {
  // NaN needs its own branch. std::max and std::min compare with <, which is false for NaN, so the
  // expression below would hand the NaN back unchanged instead of a bound.
  if (std::isnan(x)) return -1e10L;
  return std::min(std::max(x, -1e10L), 1e10L);
}

// The totals S[j] = sum_a X[a, j] v[a] of every column j and the error bound of their complex64 gemv.
void eventTotals(const Sample& s, std::vector<CLD>* S, std::vector<LD>* bound) {
  const std::size_t n = std::size_t(s.E) * s.P, A = std::size_t(s.A);
  S->assign(n, CLD(0));
  bound->assign(n, 0);
  for (std::size_t j = 0; j < n; ++j) {
    // Sums the moduli of the terms rather than of the total. Cancellation can make a total small
    // while its rounding error still scales with the terms that went into it.
    LD magnitudes = 0;
    for (std::size_t a = 0; a < A; ++a) {
      (*S)[j] += toLD(s.X[j * A + a]) * toLD(s.v[a]);
      // The product of the moduli is the modulus of the complex term, so it bounds the real and
      // the imaginary part of that term at once.
      magnitudes += std::abs(toLD(s.X[j * A + a])) * std::abs(toLD(s.v[a]));
    }
    (*bound)[j] = 2 * (LD(A) + 4) * kFloatUnit * magnitudes;
  }
}

// Builds the expected results in the order of their dependence: column totals, intensity of each
// event, clamped factors, and last the gradient from those clamped factors. Each stage carries the
// error bound of the one before it into its own tolerance.
EventSumReference reference(const Sample& s) {
  const std::size_t n = std::size_t(s.E) * s.P, A = std::size_t(s.A);
  EventSumReference ref;
  ref.factors.resize(n);
  ref.factorTol.assign(n, 0);
  std::vector<CLD> S;
  std::vector<LD> bound;
  eventTotals(s, &S, &bound);
  for (int e = 0; e < s.E; ++e) {
    const LD wt = s.w.empty() ? 1.0L : LD(s.w[std::size_t(e)]);
    LD I = 0, dI = 0;
    for (int p = 0; p < s.P; ++p) {
      const std::size_t j = std::size_t(e) * s.P + p;
      I += std::norm(S[j]);
      // If a total is off by at most b, its squared modulus is off by at most 2|S| b + b^2. With
      // |S| = 3 and b = 0.1 that is 0.61, which is exactly 3.1^2 - 9.
      dI += (2 * std::abs(S[j]) + bound[j]) * bound[j];
    }
    // A zero intensity has no logarithm, so the event counts as if its intensity were 1e-10, which
    // adds w ln 1e10. Its factors keep the zeros from resize and their zero tolerance. A NaN
    // intensity compares unequal to zero and goes on to the logarithm below.
    if (I == 0) {
      ref.nll += wt * std::log(1e10L);
      continue;
    }
    ref.nll -= wt * std::log(I);
    ref.nllTol += 2 * std::fabs(wt) * dI / I;
    for (int p = 0; p < s.P; ++p) {
      const std::size_t j = std::size_t(e) * s.P + p;
      const CLD raw = wt * S[j] / I;
      // The clamp acts on the real and imaginary parts separately, so a factor beyond the range on
      // both axes ends at a corner such as (1e10, -1e10) and does not keep its phase.
      ref.factors[j] = CLD(clampRef(raw.real()), clampRef(raw.imag()));
      if (std::isnan(I)) continue;  // exactly -1e10, no tolerance
      // The clamp moves no two values further apart, so the bound of the unclamped factor holds.
      ref.factorTol[j] = 2 * std::fabs(wt) * (bound[j] / I + std::abs(S[j]) * dI / (I * I)) +
                         2 * kFloatUnit * std::abs(ref.factors[j]);
    }
  }
  ref.grad.resize(A);
  ref.gradTol.resize(A);
  for (std::size_t a = 0; a < A; ++a) {
    LD fromFactors = 0, magnitudes = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const CLD x = toLD(s.X[j * A + a]);
      // The amplitudes enter conjugated here, unlike in the totals, and the factors enter after
      // clamping. A tiny event therefore contributes its clamped factor, and a NaN event
      // contributes -1e10 in both components except in the amplitude row that is NaN itself.
      ref.grad[a] -= std::conj(x) * ref.factors[j];
      fromFactors += std::abs(x) * ref.factorTol[j];
      magnitudes += std::abs(x) * std::abs(ref.factors[j]);
    }
    // Two parts: the errors already in the factors, weighted by the amplitudes they multiply, and
    // the rounding of a complex float product sum over n columns.
    ref.gradTol[a] = 2 * fromFactors + 2 * (LD(n) + 4) * kFloatUnit * magnitudes;
  }
  return ref;
}

// The factors vector stays empty when no factors were asked for.
struct EventSumResult {
  double nll;
  std::vector<float2> grad, factors;
};

// The event sum of `s` through computeFactorNLL, or through the given form.
EventSumResult runEventSum(const Sample& s, bool withFactors, const EventPassForm* form = nullptr) {
  // Uploads everything afresh on the current device, so each run is independent of earlier ones
  // except for the scratch that the event sum keeps for itself.
  const DeviceBuffer<float2> X = upload(s.X), v = upload(s.v);
  const DeviceBuffer<double> w = upload(s.w);
  const std::size_t n = std::size_t(s.E) * s.P;
  DeviceBuffer<float2> grad(currentDevice(), std::size_t(s.A), "grad");
  // Without factors this buffer has zero elements, and its get() is what reaches the kernel as the
  // null factors pointer.
  DeviceBuffer<float2> factors(currentDevice(), withFactors ? n : 0, "factors");
  EventSumResult r;
  // Null is how the event sum is told to use unit weights, so an empty weight vector is turned
  // into null here explicitly and the pointer of the empty buffer is not passed on.
  const double* weights = s.w.empty() ? nullptr : w.get();
  r.nll = form ? computeFactorNLLAs(*form, X.get(), v.get(), grad.get(), s.E, s.P, s.A, weights, factors.get())
               : computeFactorNLL(X.get(), v.get(), grad.get(), s.E, s.P, s.A, weights, factors.get());
  r.grad = download(grad.get(), grad.size());
  if (withFactors) r.factors = download(factors.get(), n);
  return r;
}

void expectMatchesReference(const Sample& s, const EventSumReference& ref, const EventSumResult& got) {
  // The relative 1e-12 covers the rounding of the double sums and logarithms, which nllTol leaves
  // out. It matters when many events contribute a fixed term with no tolerance of its own.
  expectClose(got.nll, ref.nll, ref.nllTol + 1e-12L * std::fabs(ref.nll), "NLL");
  for (int a = 0; a < s.A; ++a) {
    const std::string what = "grad[" + std::to_string(a) + "]";
    expectClose(got.grad[std::size_t(a)].x, ref.grad[std::size_t(a)].real(), ref.gradTol[std::size_t(a)], what + ".re");
    expectClose(got.grad[std::size_t(a)].y, ref.grad[std::size_t(a)].imag(), ref.gradTol[std::size_t(a)], what + ".im");
  }
  // Loops over the factors that were returned, so a run without factors checks only the NLL and
  // the gradient.
  for (std::size_t j = 0; j < got.factors.size(); ++j) {
    const std::string what = "factor[" + std::to_string(j) + "]";
    expectClose(got.factors[j].x, ref.factors[j].real(), ref.factorTol[j], what + ".re");
    expectClose(got.factors[j].y, ref.factors[j].imag(), ref.factorTol[j], what + ".im");
  }
}

struct EventSumCase {
  const char* name;
  int E, P, A;
  bool weighted;
  Specials specials;
};

// GoogleTest looks for PrintTo when it prints a parameter. Without it, a struct with no stream
// operator shows up in reports as raw bytes.
void PrintTo(const EventSumCase& c, std::ostream* os) { *os << c.name; }

class EventSumTest : public ::testing::TestWithParam<EventSumCase> {};

TEST_P(EventSumTest, SumGradientAndFactorsMatchTheLongDoubleReference) {
  const EventSumCase& c = GetParam();
  // The seed depends on the shape only. expectSpecialEventsRight uses the same formula, so both
  // tests look at identical samples: 777 events, 2 columns and 32 amplitudes give 777 * 131 + 32 *
  // 7 + 2 = 102013.
  const Sample s = randomSample(c.E, c.P, c.A, c.weighted, c.specials, std::uint32_t(c.E * 131 + c.A * 7 + c.P));
  const EventSumReference ref = reference(s);
  // Makes sure the sample is NaN exactly when it was meant to be. An accidental NaN in the
  // reference would otherwise let a NaN result pass as correct.
  ASSERT_EQ(std::isnan(ref.nll), c.specials.nan);
  for (const EventPassForm form : {EventPassForm::Chunks, EventPassForm::Tiles}) {
    // The tile form needs all P columns of an event to fit in one tile, so wider shapes run in the
    // chunk form only.
    if (form == EventPassForm::Tiles && c.P > kEventPassTileColumns) continue;
    SCOPED_TRACE(form == EventPassForm::Tiles ? "tile form" : "chunk form");
    {
      SCOPED_TRACE("with factors");
      expectMatchesReference(s, ref, runEventSum(s, true, &form));
    }
    {
      SCOPED_TRACE("factors null");
      expectMatchesReference(s, ref, runEventSum(s, false, &form));
    }
  }
}

void expectSpecialEventsRight(const EventSumCase& c) {
  const Sample s = randomSample(c.E, c.P, c.A, c.weighted, c.specials, std::uint32_t(c.E * 131 + c.A * 7 + c.P));
  // No form is given, so this goes through computeFactorNLL and its own choice of form, whereas
  // EventSumTest forces each form in turn.
  const EventSumResult got = runEventSum(s, true);
  const auto factor = [&](int e, int p) { return got.factors[std::size_t(e) * c.P + p]; };
  for (int p = 0; p < c.P; ++p) {
    if (c.specials.zero) {
      EXPECT_EQ(factor(zeroEvent(s), p).x, 0.0f);
      EXPECT_EQ(factor(zeroEvent(s), p).y, 0.0f);
    }
    if (c.specials.tiny) {  // |S| ~ 1e-15, so |F| = w / |S| ~ 1e15: clamped
      // The sign of a clamped component follows the sign of S and of the weight, so only the
      // magnitude is fixed.
      EXPECT_EQ(std::fabs(factor(tinyEvent(s), p).x), 1e10f) << p;
      EXPECT_EQ(std::fabs(factor(tinyEvent(s), p).y), 1e10f) << p;
    }
    if (c.specials.nan) {
      EXPECT_EQ(factor(nanEvent(s), p).x, -1e10f) << p;
      EXPECT_EQ(factor(nanEvent(s), p).y, -1e10f) << p;
    }
  }
  // A NaN event would make both totals below NaN and their difference meaningless, so samples that
  // contain one are left out.
  if (c.specials.zero && !c.specials.nan) {
    // Without the zero event the sum loses exactly its fixed contribution w ln 1e10 (up to the other events'
    // rounding in double).
    Sample without = s;
    const double wt = s.w.empty() ? 1.0 : s.w[std::size_t(zeroEvent(s))];
    // Gives the chosen event a known intensity. With every entry 1 and the coupling vector (1, 0,
    // 0, ...) set below, each column total is exactly 1 whatever A is.
    for (std::size_t i = 0; i < std::size_t(c.A) * c.P; ++i)
      without.X[std::size_t(zeroEvent(s)) * c.A * c.P + i] = make_float2(1.0f, 0.0f);
    without.v.assign(std::size_t(c.A), make_float2(0.0f, 0.0f));
    without.v[0] = make_float2(1.0f, 0.0f);
    Sample with = without;
    // The two samples differ in this event alone, so the contributions of all the others cancel in
    // the difference.
    for (std::size_t i = 0; i < std::size_t(c.A) * c.P; ++i)
      with.X[std::size_t(zeroEvent(s)) * c.A * c.P + i] = make_float2(0.0f, 0.0f);
    // I = P for the replaced event: -w ln P instead of w ln 1e10.
    const double diff = runEventSum(with, false).nll - runEventSum(without, false).nll;
    // For P = 2 and unit weight the expected difference is 23.0259 + 0.6931 = 23.7190. The
    // absolute part of the tolerance is needed because the difference comes from two much larger
    // sums.
    EXPECT_NEAR(diff, wt * (std::log(1e10) + std::log(double(c.P))), 1e-9 * (1 + std::fabs(wt)));
  }
}

// One table feeds both parameterized suites and the special-event test. A new row with special
// events needs an E for which E / 3, E / 2 and 2 E / 3 are different events.
const EventSumCase kEventSumCases[] = {
    {"OneEvent", 1, 1, 1, false, {}},
    {"E300P1A1Weighted", 300, 1, 1, true, {true, true, true}},
    {"E777P2A32", 777, 2, 32, false, {true, true, false}},
    {"E777P2A32Weighted", 777, 2, 32, true, {true, false, true}},
    {"E500P3A64Weighted", 500, 3, 64, true, {true, true, false}},
    {"E400P2A65", 400, 2, 65, false, {false, false, true}},
    {"E600P1A65Weighted", 600, 1, 65, true, {true, true, false}},
    {"E200P2A300Weighted", 200, 2, 300, true, {true, true, true}},
    {"E90P1A300", 90, 1, 300, false, {false, true, false}},
    // The tile form's shapes: more tiles than blocks (32 events of 8 polarizations per tile), a tile of 85
    // events that leaves a column idle, amplitudes that fill the block's threads exactly or leave some idle, and
    // more polarizations than a tile has columns (chunk form only).
    {"E32773P8A8MoreTilesThanBlocks", 32773, 8, 8, false, {true, false, false}},
    {"E700P3A5Weighted", 700, 3, 5, true, {false, true, true}},
    {"E70P4A256", 70, 4, 256, false, {true, false, false}},
    {"E60P2A100Weighted", 60, 2, 100, true, {false, false, true}},
    {"E20P300A3", 20, 300, 3, false, {true, false, false}},
    // Amplitude counts that the host's chunk pass takes on whole vectors of four (and one just past them).
    {"E300P5A4", 300, 5, 4, false, {true, true, true}},
    {"E250P2A12Weighted", 250, 2, 12, true, {true, false, true}},
    {"E400P3A16", 400, 3, 16, false, {false, true, true}},
    {"E150P1A24Weighted", 150, 1, 24, true, {true, true, false}},
    {"E100P2A28", 100, 2, 28, false, {true, false, true}},
};

// The row's name becomes part of the test name, so it must be unique within the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Samples, EventSumTest, ::testing::ValuesIn(kEventSumCases),
                         [](const ::testing::TestParamInfo<EventSumCase>& info) { return info.param.name; });

// The intensity sums of the same pass (weights play no part): sum_e I_e, the totals S and -sum_j conj(X[a, j]) S[j].
class IntensitySumTest : public ::testing::TestWithParam<EventSumCase> {};

TEST_P(IntensitySumTest, SumTotalsAndGradientMatchTheLongDoubleReference) {
  const EventSumCase& c = GetParam();
  // Weights are switched off whatever the row says, and the seed formula differs from the one in
  // EventSumTest, so the same shapes are run on other random data.
  const Sample s = randomSample(c.E, c.P, c.A, false, c.specials, std::uint32_t(c.E * 17 + c.A * 3 + c.P));
  const std::size_t n = std::size_t(s.E) * s.P, A = std::size_t(s.A);
  std::vector<CLD> S;
  std::vector<LD> bound;
  eventTotals(s, &S, &bound);
  LD sum = 0, sumTol = 0;
  for (std::size_t j = 0; j < n; ++j) {
    sum += std::norm(S[j]);
    // Adds the error inherited from the complex float totals to the rounding of a double sum over
    // n terms, which is n 2^-52 times the sum of the terms.
    sumTol += (2 * std::abs(S[j]) + bound[j]) * bound[j] + 2 * LD(n) * kDoubleUnit * std::norm(S[j]);
  }
  std::vector<CLD> grad(A);
  std::vector<LD> gradTol(A);
  for (std::size_t a = 0; a < A; ++a) {
    LD fromTotals = 0, magnitudes = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const CLD x = toLD(s.X[j * A + a]);
      // The plain totals stand where the event sum has its factors. Nothing is divided, weighted
      // or clamped here, so a zero event simply adds nothing.
      grad[a] -= std::conj(x) * S[j];
      fromTotals += std::abs(x) * bound[j];
      magnitudes += std::abs(x) * std::abs(S[j]);
    }
    gradTol[a] = 2 * fromTotals + 2 * (LD(n) + 4) * kFloatUnit * magnitudes;
  }
  ASSERT_EQ(std::isnan(sum), c.specials.nan);

  const DeviceBuffer<float2> X = upload(s.X), v = upload(s.v);
  for (const EventPassForm form : {EventPassForm::Chunks, EventPassForm::Tiles}) {
    if (form == EventPassForm::Tiles && c.P > kEventPassTileColumns) continue;
    SCOPED_TRACE(form == EventPassForm::Tiles ? "tile form" : "chunk form");
    // Asking for the totals must not change the sum or the gradient, so both variants are held to
    // the same reference.
    for (const bool withTotals : {true, false}) {
      SCOPED_TRACE(withTotals ? "with totals" : "totals null");
      DeviceBuffer<float2> g(currentDevice(), A, "grad"), totals(currentDevice(), withTotals ? n : 0, "totals");
      DeviceBuffer<double> dSum(currentDevice(), 1, "sum");
      queueIntensitySumsAs(form, X.get(), v.get(), g.get(), s.E, s.P, s.A, totals.get(), dSum.get());
      // The sum is left in device memory by the queued call, and this download is the first point
      // at which the host sees it.
      expectClose(download(dSum.get(), 1)[0], sum, sumTol, "sum");
      const std::vector<float2> gotGrad = download(g.get(), A);
      for (std::size_t a = 0; a < A; ++a) {
        expectClose(gotGrad[a].x, grad[a].real(), gradTol[a], "grad[" + std::to_string(a) + "].re");
        expectClose(gotGrad[a].y, grad[a].imag(), gradTol[a], "grad[" + std::to_string(a) + "].im");
      }
      if (!withTotals) continue;
      const std::vector<float2> gotTotals = download(totals.get(), n);
      for (std::size_t j = 0; j < n; ++j) {
        expectClose(gotTotals[j].x, S[j].real(), bound[j], "S[" + std::to_string(j) + "].re");
        expectClose(gotTotals[j].y, S[j].imag(), bound[j], "S[" + std::to_string(j) + "].im");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, IntensitySumTest, ::testing::ValuesIn(kEventSumCases),
                         [](const ::testing::TestParamInfo<EventSumCase>& info) { return info.param.name; });

TEST(EventSum, SpecialEventsGetTheirFixedContributionsAndFactors) {
  for (const EventSumCase& c : kEventSumCases) {
    if (!c.specials.zero && !c.specials.tiny && !c.specials.nan) continue;
    SCOPED_TRACE(c.name);
    expectSpecialEventsRight(c);
  }
}

TEST(EventSum, OneEventClosedForms) {
  // Row by row, amplitude 2 with weight 2 gives I = 4, NLL = -2 ln 4, F = 2 * 2 / 4 = 1 and
  // gradient -2. In the last row F would be 1e12 and is clamped to 1e10, so the gradient is -1e-12
  // * 1e10 = -0.01 and no longer -w. The logarithm still sees the true intensity.
  struct Case {
    float amplitude;
    double weight;  // < 0: no weights
    double nll;
    float factor, grad;
  };
  // S = amplitude, I = amplitude^2, F = w / amplitude, grad = -amplitude F = -w.
  const Case cases[] = {
      {2.0f, -1, -std::log(4.0), 0.5f, -1.0f},
      {2.0f, 2.0, -2.0 * std::log(4.0), 1.0f, -2.0f},
      {0.0f, -1, std::log(1e10), 0.0f, 0.0f},
      {0.0f, 2.0, 2.0 * std::log(1e10), 0.0f, 0.0f},
      {1e-12f, -1, -std::log(double(1e-12f) * double(1e-12f)), 1e10f, -1e-2f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("amplitude " + std::to_string(c.amplitude) + ", weight " + std::to_string(c.weight));
    Sample s{1, 1, 1, {make_float2(c.amplitude, 0.0f)}, {make_float2(1.0f, 0.0f)}, {}};
    if (c.weight >= 0) s.w = {c.weight};
    const EventSumResult got = runEventSum(s, true);
    // The last row squares the float 1e-12f instead of using 1e-24. The float may be off by 6e-8
    // relative, which could shift the logarithm by about 1e-7, while the tolerance here is near
    // 5.5e-11.
    EXPECT_NEAR(got.nll, c.nll, 1e-12 * std::fabs(c.nll));
    EXPECT_FLOAT_EQ(got.factors[0].x, c.factor);
    EXPECT_EQ(got.factors[0].y, 0.0f);
    EXPECT_FLOAT_EQ(got.grad[0].x, c.grad);
    EXPECT_EQ(got.grad[0].y, 0.0f);
  }
}

// Small integer amplitudes and couplings make every S, and so every intensity, exact in the complex64 gemv, so
// the reference is exact to long double and the tolerance is the rounding of the double sums alone: far below
// what single-precision logarithms, weights or factors would leave over 200000 events.
TEST(EventSum, LogarithmsWeightsAndFactorsAreFormedInDouble) {
  const int E = 200000, P = 2, A = 4;
  std::mt19937 rng(41);
  // With these ranges each component of a product is at most 3 * 2 + 3 * 2 = 12 in magnitude, and
  // each component of S at most 48. Integers of that size are exact in float, as are their squares
  // and sums.
  std::uniform_int_distribution<int> amplitude(-3, 3), coupling(-2, 2);
  std::uniform_real_distribution<double> weight(0.5, 2.0);
  Sample s{E, P, A, {}, {}, {}};
  s.X.resize(std::size_t(A) * E * P);
  s.v.resize(std::size_t(A));
  s.w.resize(std::size_t(E));
  for (float2& x : s.X) x = make_float2(float(amplitude(rng)), float(amplitude(rng)));
  for (float2& x : s.v) x = make_float2(float(coupling(rng)), float(coupling(rng)));
  for (double& x : s.w) x = weight(rng);
  LD nll = 0, magnitudes = 0;
  std::vector<CLD> factors(std::size_t(E) * P);
  for (int e = 0; e < E; ++e) {
    std::vector<CLD> S(static_cast<std::size_t>(P));
    LD I = 0;
    for (int p = 0; p < P; ++p) {
      for (int a = 0; a < A; ++a)
        S[std::size_t(p)] += toLD(s.X[(std::size_t(e) * P + p) * A + a]) * toLD(s.v[std::size_t(a)]);
      I += std::norm(S[std::size_t(p)]);
    }
    const LD wt = s.w[std::size_t(e)];
    const LD term = I == 0 ? wt * std::log(1e10L) : -wt * std::log(I);
    nll += term;
    magnitudes += std::fabs(term);
    // Events with zero intensity skip the division and keep factors of exactly zero.
    for (int p = 0; p < P && I != 0; ++p) factors[std::size_t(e) * P + p] = wt * S[std::size_t(p)] / I;
  }
  const EventSumResult got = runEventSum(s, true);
  // Counts the longest chain of additions a term can pass through: 200000 / 256 + 256 + 8 =
  // 1045.25. Times 2^-52 this allows a relative error of about 2.3e-13.
  const LD additions = LD(E) / 256 + 256 + 8;  // block sums, then one atomic add per block
  EXPECT_LE(std::fabs(LD(got.nll) - nll), additions * 2 * kDoubleUnit * magnitudes) << got.nll << " vs " << double(nll);
  for (std::size_t j = 0; j < factors.size(); ++j) {
    // One rounding from double to float costs at most 2^-24 relative, and the extra 1% covers the
    // double arithmetic before it. A component that is exactly zero gets zero tolerance. ASSERT
    // stops at the first mismatch, so a failure does not print hundreds of thousands of lines.
    ASSERT_LE(std::fabs(got.factors[j].x - factors[j].real()), 1.01L * kFloatUnit * std::fabs(factors[j].real())) << j;
    ASSERT_LE(std::fabs(got.factors[j].y - factors[j].imag()), 1.01L * kFloatUnit * std::fabs(factors[j].imag())) << j;
  }
}

TEST(EventSum, RefusesEmptyShapesBeforeTouchingTheDevice) {
  const std::size_t before = host::allocatedBytes(0);
  // All pointers are null, so the arguments have to be refused on their shape before anything is
  // read. The byte count afterwards shows that no scratch was allocated either.
  EXPECT_THROW(computeFactorNLL(nullptr, nullptr, nullptr, 0, 1, 1, nullptr, nullptr), std::invalid_argument);
  EXPECT_THROW(computeFactorNLL(nullptr, nullptr, nullptr, 1, 0, 1, nullptr, nullptr), std::invalid_argument);
  EXPECT_THROW(computeFactorNLL(nullptr, nullptr, nullptr, 1, 1, 0, nullptr, nullptr), std::invalid_argument);
  // This shape is not empty but too large: 2^20 * 2 * 1024 = 2^31 entries, one more than the
  // largest int.
  EXPECT_THROW(computeFactorNLL(nullptr, nullptr, nullptr, 1 << 20, 2, 1024, nullptr, nullptr), std::invalid_argument);
  EXPECT_EQ(host::allocatedBytes(0), before);
}

// ---------------------------------------------------------------------------------------------------------------
// Scratch of the event sum: sized by A and P (never by the number of events), per device, and never left dangling
// by a failed growth. The scratch is process-wide, so each test picks amplitude counts no other test reaches on its
// device.

class TwoDevices : public ::testing::Test {
 protected:
  void SetUp() override { host::setDeviceCount(2); }
  // Device 0 is selected before the device count drops back to 1, because a test may end with
  // device 1 current. GoogleTest runs this after a failed assertion too, so a reduced memory
  // budget cannot leak into later tests.
  void TearDown() override {
    host::resetDeviceMemoryBudget();
    cudaSetDevice(0);
    host::setDeviceCount(1);
  }
};

// The NLL of `s` computed on the current device, checked against the reference.
void expectEventSumRight(const Sample& s) {
  // Runs without factors and compares the NLL only, which is enough to show that the scratch in
  // use gives correct sums.
  const EventSumReference ref = reference(s);
  const EventSumResult got = runEventSum(s, false);
  expectClose(got.nll, ref.nll, ref.nllTol + 1e-12L * std::fabs(ref.nll), "NLL");
}

// computeFactorNLL alone (inputs uploaded beforehand), so allocatedBytes sees only the scratch.
struct UploadedSample {
  // The order of the members matters: they are initialized in the order of declaration, and X, v
  // and grad are built from s after the sample has been moved into it.
  Sample s;
  DeviceBuffer<float2> X, v, grad;
  explicit UploadedSample(Sample sample)
      : s(std::move(sample)), X(upload(s.X)), v(upload(s.v)), grad(currentDevice(), std::size_t(s.A), "grad") {}
  // E and A may be smaller than the stored shape, but P is fixed. The kernel then reads the start
  // of the same storage with columns of length A, so with 1900 stored and 1800 requested, column 1
  // begins at what was row 1800 of column 0.
  double nll(int E, int A) { return computeFactorNLL(X.get(), v.get(), grad.get(), E, s.P, A, nullptr, nullptr); }
};

// What UploadedSample::nll(E, A) reads of `s`: its first E P A entries as the matrix of A amplitudes and the first
// A couplings.
Sample prefix(const Sample& s, int E, int A) {
  // Trimming the flat vectors reproduces that reading, with the entries regrouped into columns of
  // the new length rather than cut row by row. Weights are left as they are, since
  // UploadedSample::nll passes none.
  Sample out = s;
  out.E = E;
  out.A = A;
  out.X.resize(std::size_t(E) * s.P * A);
  out.v.resize(std::size_t(A));
  return out;
}

TEST(EventSumScratch, AllocatesNothingForMoreEventsAndGrowsOnlyWithTheAmplitudes) {
  // The inputs are uploaded before the first byte count is taken, so every later change in the
  // count belongs to the scratch.
  UploadedSample u(randomSample(2000, 2, 1500, false, {}, 5));
  const std::size_t start = host::allocatedBytes(0);
  const double first = u.nll(1000, 1500);
  const std::size_t afterFirst = host::allocatedBytes(0);
  EXPECT_GT(afterFirst, start);
  // Repeats are compared with a small tolerance rather than exactly, because the block sums are
  // added atomically and a different order can change the last bits.
  EXPECT_NEAR(u.nll(1000, 1500), first, 1e-12 * std::fabs(first));
  // Covers event counts below and above the first call's 1000, and a decrease after an increase.
  for (int E : {10, 2000, 500}) u.nll(E, 1500);
  EXPECT_EQ(host::allocatedBytes(0), afterFirst) << "the scratch grew with the number of events";
  // No other test reaches 1501 amplitudes: one more amplitude grows the partial sums.
  UploadedSample wider(randomSample(2000, 2, 1501, false, {}, 9));
  const std::size_t beforeWider = host::allocatedBytes(0);
  wider.nll(2000, 1501);
  EXPECT_GT(host::allocatedBytes(0), beforeWider);
}

TEST_F(TwoDevices, EventSumScratchLivesOnTheCallingDevice) {
  cudaSetDevice(1);
  UploadedSample u(randomSample(3000, 2, 1700, false, {}, 6));
  // Both devices are counted after the upload, so the checks below show that the scratch grew on
  // device 1 and that device 0 was left untouched.
  const std::size_t on0 = host::allocatedBytes(0), on1 = host::allocatedBytes(1);
  const double first = u.nll(3000, 1700);
  EXPECT_GT(host::allocatedBytes(1), on1);
  EXPECT_EQ(host::allocatedBytes(0), on0);
  const std::size_t after = host::allocatedBytes(1);
  EXPECT_NEAR(u.nll(3000, 1700), first, 1e-12 * std::fabs(first));
  EXPECT_EQ(host::allocatedBytes(1), after);
  EXPECT_EQ(host::allocatedBytes(0), on0);
  expectEventSumRight(u.s);
  // Going back to device 0 checks that the sum does not pick up the scratch last used on device 1.
  cudaSetDevice(0);
  expectEventSumRight(randomSample(300, 2, 3, true, {}, 7));
}

TEST_F(TwoDevices, FailedGrowthThrowsNamingDeviceAndBytesAndLeavesNoDanglingScratch) {
  cudaSetDevice(1);
  UploadedSample u(randomSample(2000, 1, 1900, false, {}, 8));
  // Sets up a working scratch for 1800 amplitudes first, so the failure below hits a growth and
  // not a first allocation.
  const double expected = u.nll(2000, 1800);
  const std::size_t before = host::allocatedBytes(1);
  // Even if the old scratch is released first, 1900 amplitudes need kEventPassChunks * 100 * 16
  // bytes more than 1800 did. That excess must stay above the 4096 spare bytes, or the growth
  // would succeed and the test would lose its point.
  host::setDeviceMemoryBudget(before + 4096);
  try {
    u.nll(2000, 1900);  // kEventPassChunks partial gradients of 1900 complex doubles
    FAIL() << "a growth beyond the device's memory did not throw";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("device 1"), std::string::npos) << message;
    // The message has to carry the exact size of the refused request, so this expression must
    // follow any change to the number of chunks or to the element type of the partial gradients.
    EXPECT_NE(message.find(std::to_string(std::size_t(kEventPassChunks) * 1900 * sizeof(double2)) + " bytes"),
              std::string::npos)
        << message;
  }
  // The strict comparison holds only once the old scratch has been released, since keeping it
  // would leave the count equal to the one before.
  EXPECT_LT(host::allocatedBytes(1), before) << "the old scratch was neither kept nor freed";
  host::resetDeviceMemoryBudget();
  // The size that worked before must work again after the failure. A stale pointer or a stale
  // recorded size would show up here as a wrong sum or a crash.
  EXPECT_NEAR(u.nll(2000, 1800), expected, 1e-12 * std::fabs(expected));
  // The second call at the same size must reuse what the first one allocated, which shows that the
  // caching has recovered as well.
  const std::size_t again = host::allocatedBytes(1);
  EXPECT_NEAR(u.nll(2000, 1800), expected, 1e-12 * std::fabs(expected));
  EXPECT_EQ(host::allocatedBytes(1), again);
  expectEventSumRight(prefix(u.s, 2000, 1800));
}

// ---------------------------------------------------------------------------------------------------------------
// Quadratic form.

// Hermitian n x n complex64 matrix (element r n + j is the conjugate of element j n + r, real diagonal), entries
// in [-1, 1].
std::vector<float2> hermitian(int n, std::mt19937& rng) {
  std::vector<float2> M(std::size_t(n) * n);
  for (int r = 0; r < n; ++r) {
    // The diagonal of a Hermitian matrix is real, so the imaginary part drawn here is thrown away.
    M[std::size_t(r) * n + r] = make_float2(randomComplex(rng).x, 0.0f);
    for (int j = r + 1; j < n; ++j) {
      const float2 z = randomComplex(rng);
      M[std::size_t(r) * n + j] = z;
      M[std::size_t(j) * n + r] = make_float2(z.x, -z.y);
    }
  }
  return M;
}

// Holds M x row by row together with the scalar form. The scales bound the sums of term magnitudes
// and are what the tolerances are built from.
struct FormReference {
  std::vector<CLD> out;
  std::vector<LD> rowScale;  // at least sum_j |M[r n + j]| |x[j]|
  LD re = 0, im = 0, scale = 0;
};

FormReference formReference(const std::vector<float2>& M, const std::vector<float2>& x) {
  const std::size_t n = x.size();
  FormReference ref;
  ref.out.resize(n);
  ref.rowScale.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    LD sr = 0, si = 0, scale = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const float2 m = M[r * n + j], xj = x[j];
      // The product of two floats has at most 48 significant bits and so is exact in long double,
      // and in double too. Only the additions can round.
      sr += LD(m.x) * xj.x - LD(m.y) * xj.y;
      si += LD(m.x) * xj.y + LD(m.y) * xj.x;
      // Expanding this product gives the magnitudes of all four real products of the complex term,
      // so it bounds the terms of the real and of the imaginary sum together.
      scale += (std::fabs(LD(m.x)) + std::fabs(LD(m.y))) * (std::fabs(LD(xj.x)) + std::fabs(LD(xj.y)));
    }
    ref.out[r] = CLD(sr, si);
    ref.rowScale[r] = scale;
    ref.re += (std::conj(toLD(x[r])) * ref.out[r]).real();
    // This takes x conj(out), while the real part above uses conj(x) out, so the sign is the
    // opposite of the imaginary part of conj(x) out. For a Hermitian matrix both vanish up to
    // rounding.
    ref.im += (toLD(x[r]) * std::conj(ref.out[r])).imag();
    ref.scale += std::abs(toLD(x[r])) * ref.rowScale[r];
  }
  return ref;
}

using FormFunction = void (*)(const float2*, const float2*, float2*, double*, double*, int);

struct FormResult {
  std::vector<float2> out;
  double re, im;
};

FormResult runForm(FormFunction form, const std::vector<float2>& M, const std::vector<float2>& x) {
  const int n = int(x.size());
  const DeviceBuffer<float2> dM = upload(M), dx = upload(x);
  DeviceBuffer<float2> out(currentDevice(), x.size(), "out");
  // One buffer holds both scalars, real part first, and the form receives a pointer to each.
  const DeviceBuffer<double> sums = upload(std::vector<double>{12345.0, -6789.0});  // must be overwritten
  form(dM.get(), dx.get(), out.get(), sums.get(), sums.get() + 1, n);
  const std::vector<double> h = download(sums.get(), 2);
  return {download(out.get(), x.size()), h[0], h[1]};
}

void expectFormMatches(const FormReference& ref, const FormResult& got) {
  const std::size_t n = ref.out.size();
  const LD tol = 4 * (LD(n) + 2) * kDoubleUnit * ref.scale;
  expectClose(got.re, ref.re, tol, "re");
  expectClose(got.im, ref.im, tol, "im");
  // Checks the test's own matrix: the imaginary part of the reference vanishes only for a
  // Hermitian M, and without that the results of the forms would prove nothing.
  EXPECT_LE(std::fabs(ref.im), tol) << "the matrix is not Hermitian";
  for (std::size_t r = 0; r < n; ++r) {
    // The row is summed in double and then stored as a float, so the tolerance has one part
    // relative to the result and one relative to the magnitudes that were summed.
    const LD rowTol = 2 * kFloatUnit * std::abs(ref.out[r]) + 4 * (LD(n) + 2) * kDoubleUnit * ref.rowScale[r];
    expectClose(got.out[r].x, ref.out[r].real(), rowTol, "out[" + std::to_string(r) + "].re");
    expectClose(got.out[r].y, ref.out[r].imag(), rowTol, "out[" + std::to_string(r) + "].im");
  }
}

struct NamedForm {
  const char* name;
  FormFunction form;
};

// Dispatch is the public entry that chooses between the forms by itself. The other two run one
// form at any size, including sizes where the dispatch would not pick it.
const NamedForm kForms[] = {
    {"Dispatch", &computeQuadraticForm},
    {"Blocks", &computeQuadraticFormBlocks},
    {"Rows", &computeQuadraticFormRows},
};

void PrintTo(const NamedForm& f, std::ostream* os) { *os << f.name; }

class QuadraticFormTest : public ::testing::TestWithParam<std::tuple<int, NamedForm>> {};

TEST_P(QuadraticFormTest, MatchesTheLongDoubleFormOfAHermitianMatrix) {
  const int n = std::get<0>(GetParam());
  // The seed depends on n alone, so all three forms are given the same matrix and vector at each
  // size.
  std::mt19937 rng(std::uint32_t(1000 + n));
  const std::vector<float2> M = hermitian(n, rng);
  std::vector<float2> x(static_cast<std::size_t>(n));
  for (float2& z : x) z = randomComplex(rng);
  expectFormMatches(formReference(M, x), runForm(std::get<1>(GetParam()).form, M, x));
}

// 64 and 65 lie on either side of the switch from the single-block shape to the multi-block one,
// as LaunchShapes below pins down.
INSTANTIATE_TEST_SUITE_P(Sizes, QuadraticFormTest,
                         ::testing::Combine(::testing::Values(1, 31, 64, 65, 300, 2000), ::testing::ValuesIn(kForms)),
                         [](const ::testing::TestParamInfo<std::tuple<int, NamedForm>>& info) {
                           return std::string(std::get<1>(info.param).name) + "N" +
                                  std::to_string(std::get<0>(info.param));
                         });

TEST(QuadraticForm, BlockAndRowFormsAgree) {
  for (int n : {1, 32, 33, 64, 65, 129, 1000}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    std::mt19937 rng(std::uint32_t(77 + n));
    const std::vector<float2> M = hermitian(n, rng);
    std::vector<float2> x(static_cast<std::size_t>(n));
    for (float2& z : x) z = randomComplex(rng);
    const FormResult blocks = runForm(&computeQuadraticFormBlocks, M, x);
    const FormResult rows = runForm(&computeQuadraticFormRows, M, x);
    const FormReference ref = formReference(M, x);
    // Both sum the same exact products in double, in different orders.
    const double tol = double(8 * (LD(n) + 2) * kDoubleUnit * ref.scale);
    EXPECT_NEAR(blocks.re, rows.re, tol);
    EXPECT_NEAR(blocks.im, rows.im, tol);
    for (int r = 0; r < n; ++r) {
      // Each form rounds its double result to float once, so two results can differ by 2 * 2^-24,
      // about 1.19e-7 relative. The added tol covers rows where the double sums cancel to
      // something small.
      EXPECT_NEAR(blocks.out[std::size_t(r)].x, rows.out[std::size_t(r)].x,
                  std::fabs(rows.out[std::size_t(r)].x) * 1.2e-7 + tol);
      EXPECT_NEAR(blocks.out[std::size_t(r)].y, rows.out[std::size_t(r)].y,
                  std::fabs(rows.out[std::size_t(r)].y) * 1.2e-7 + tol);
    }
  }
}

// x passes through shared memory in two tiles (the second partial) above the one-tile size.
TEST(QuadraticForm, AboveTheOneTileSizeBothFormsStillMatch) {
  const int n = 6200;
  const QuadraticFormShape shape = quadraticFormShape(n);
  // These two checks tie the size to the shape code. If the tile size changes so that 6200 no
  // longer needs exactly two tiles, the test stops here rather than passing without covering that
  // path.
  ASSERT_LT(shape.tileEntries, n);
  ASSERT_GT(2 * shape.tileEntries, n);
  std::mt19937 rng(99);
  const std::vector<float2> M = hermitian(n, rng);
  std::vector<float2> x(static_cast<std::size_t>(n));
  for (float2& z : x) z = randomComplex(rng);
  const FormReference ref = formReference(M, x);
  for (FormFunction form : {&computeQuadraticFormBlocks, &computeQuadraticFormRows})
    expectFormMatches(ref, runForm(form, M, x));
}

struct ShapeCase {
  int n;
  bool small;
  unsigned int blocks, threads;
};

TEST(QuadraticForm, LaunchShapes) {
  const ShapeCase cases[] = {
      {0, true, 1, 32},        {1, true, 1, 32},        {32, true, 1, 32},         {33, true, 1, 128},
      {64, true, 1, 128},      {65, false, 16, 256},    {128, false, 16, 256},     {129, false, 17, 256},
      {2000, false, 250, 256}, {4000, false, 256, 256}, {100000, false, 256, 256},
  };
  // The block counts of the multi-block rows follow ceil(n / 8) held between 16 and 256: 65 gives
  // 9 and is raised to 16, 129 gives 17, 2000 gives 250, and 4000 gives 500 and is cut to 256. n =
  // 0 still gets a valid one-block shape.
  for (const ShapeCase& c : cases) {
    const QuadraticFormShape s = quadraticFormShape(c.n);
    EXPECT_EQ(s.small, c.small) << c.n;
    EXPECT_EQ(s.blocks, c.blocks) << c.n;
    EXPECT_EQ(s.threads, c.threads) << c.n;
    // Single-block shapes ask for no dynamic shared memory. The others need 16 bytes for each row
    // a block owns and 8 for each tile entry, the size of one complex float of x.
    EXPECT_EQ(s.sharedBytes, c.small ? 0 : 16 * std::size_t(s.rowsPerBlock) + 8 * std::size_t(s.tileEntries)) << c.n;
  }
  // Every size fits the dynamic shared memory a block may have, its blocks own every row, and its tiles cover x.
  for (int n = 65; n <= kQuadraticFormMaxN; n += (n < 20000 ? 1 : 997)) {
    // The loop visits every size below 20000 and then each 997th, which keeps the sweep short
    // while it still reaches large n.
    const QuadraticFormShape s = quadraticFormShape(n);
    ASSERT_LE(s.sharedBytes, kQuadraticFormDynamicSharedBytes) << n;
    ASSERT_GE(std::size_t(s.blocks) * std::size_t(s.rowsPerBlock), std::size_t(n)) << n;
    // A tile either holds the whole of x or has a positive multiple of 32 entries.
    ASSERT_TRUE(s.tileEntries == n || (s.tileEntries >= 32 && s.tileEntries % 32 == 0)) << n;
  }
  // Pins the exact size at which x stops fitting in a single tile. A change to the shared memory
  // layout or limit moves this boundary and has to be reflected here.
  EXPECT_EQ(quadraticFormShape(5968).tileEntries, 5968);
  EXPECT_LT(quadraticFormShape(5969).tileEntries, 5969);
  EXPECT_GE(quadraticFormShape(kQuadraticFormMaxN).tileEntries, 32);
}

TEST(QuadraticForm, SizesBeyondTheSupportedRangeAreRefused) {
  // The pointers are null, so each form must check n before it reads or launches anything.
  for (FormFunction form : {&computeQuadraticForm, &computeQuadraticFormBlocks, &computeQuadraticFormRows}) {
    for (int n : {-1, kQuadraticFormMaxN + 1}) {
      try {
        form(nullptr, nullptr, nullptr, nullptr, nullptr, n);
        // ADD_FAILURE records the failure and carries on, so the remaining sizes and forms are
        // still tried.
        ADD_FAILURE() << "n = " << n << " was accepted";
      } catch (const std::invalid_argument& e) {
        // All three entry points must report under the name computeQuadraticForm and quote the
        // refused n.
        EXPECT_NE(std::string(e.what()).find("computeQuadraticForm: n = " + std::to_string(n)), std::string::npos)
            << e.what();
      }
    }
  }
}

// A step of one float ulp in a small coupling changes N by about 1e-9 relative: below single precision's
// resolution of N (6e-8 relative), so only double sums see it.
TEST(QuadraticForm, ResolvesTheChangeOfATinyCouplingStep) {
  for (int n : {32, 300}) {
    for (const NamedForm& f : kForms) {
      SCOPED_TRACE(std::string(f.name) + ", n = " + std::to_string(n));
      std::mt19937 rng(std::uint32_t(5 + n));
      // Positive definite: the identity plus a Hermitian matrix scaled well below it.
      std::vector<float2> M = hermitian(n, rng);
      // After scaling, the off-diagonal moduli of a row sum to less than 0.71, while the diagonal
      // is at least 1 - 0.5 / n once the identity is added. Each diagonal entry thus outweighs its
      // row, which makes the matrix positive definite and keeps N away from zero.
      for (float2& z : M) z = make_float2(z.x * 0.5f / float(n), z.y * 0.5f / float(n));
      for (int r = 0; r < n; ++r) M[std::size_t(r) * n + r].x += 1.0f;
      std::vector<float2> x(static_cast<std::size_t>(n));
      for (float2& z : x) z = randomComplex(rng);
      x[0] = make_float2(1.0f, 0.5f);
      std::vector<float2> stepped = x;
      // The next float after 1 is 1 + 2^-23, a step of about 1.2e-7. x[0] was set to a fixed value
      // above so that the size of this step is known.
      stepped[0].x = std::nextafter(1.0f, 2.0f);
      const LD exact = formReference(M, stepped).re - formReference(M, x).re;
      const LD N = formReference(M, x).re;
      // The change must lie in a window. Above 1e-10 of N, the 1e-3 tolerance is still at least
      // 1e-13 of N, which double sums can resolve; below 3e-8 it is under half a float ulp, so
      // sums in single precision would lose it.
      ASSERT_GT(std::fabs(exact / N), 1e-10L);
      ASSERT_LT(std::fabs(exact / N), 3e-8L);
      const double got = runForm(f.form, M, stepped).re - runForm(f.form, M, x).re;
      EXPECT_NEAR(got, double(exact), 1e-3 * std::fabs(double(exact)));
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Scaling and vector kernels.

TEST(ScalePhspAmps, UnitWeightsAndAQuarterHalveEveryAmplitude) {
  const int E = 11, P = 2, A = 13;  // 286 entries: two blocks
  std::mt19937 rng(3);
  std::vector<float2> h(std::size_t(E) * P * A);
  for (float2& z : h) z = randomComplex(rng);
  DeviceBuffer<float2> amps = upload(h);
  // Null weights stand for unit weights, so every entry is multiplied by sqrt(0.25) = 0.5. Halving
  // a float of this size is exact, which allows the comparison with EXPECT_EQ.
  ASSERT_EQ(scalePhspAmps(amps.get(), nullptr, E, P, A, 0.25), cudaSuccess);
  const std::vector<float2> got = download(amps.get(), h.size());
  for (std::size_t i = 0; i < h.size(); ++i) {
    EXPECT_EQ(got[i].x, h[i].x * 0.5f) << i;
    EXPECT_EQ(got[i].y, h[i].y * 0.5f) << i;
  }
}

TEST(ScalePhspAmps, EachEventsEntriesTakeTheRootOfItsWeightTimesTheScale) {
  const int E = 7, P = 3, A = 65;  // 1365 entries over six blocks
  std::vector<float2> h(std::size_t(E) * P * A);
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = make_float2(float(i % 9) + 1.0f, -float(i % 5));
  std::vector<double> w(static_cast<std::size_t>(E));
  for (int e = 0; e < E; ++e) w[std::size_t(e)] = double((e + 1) * (e + 1));  // sqrt(w s) = (e + 1) / 2
  DeviceBuffer<float2> amps = upload(h);
  const DeviceBuffer<double> dw = upload(w);
  // Launches the kernel directly with the block count rounded up: (1365 + 255) / 256 = 6. The last
  // block has 1365 - 1280 = 85 entries for its 256 threads, so the rest must write nothing.
  ASSERT_EQ(ORNEX_LAUNCH(scalePhspAmpsKernel, dim3((E * P * A + 255) / 256), dim3(256), 0, amps.get(), dw.get(), E, P,
                         A, 0.25, 0),
            cudaSuccess);
  const std::vector<float2> got = download(amps.get(), h.size());
  for (std::size_t i = 0; i < h.size(); ++i) {
    // Dividing the flat index by A P = 195 gives the event. Entry 194 belongs to event 0 and is
    // halved, while entry 195 opens event 1 and is multiplied by 1.
    const float f = float(i / std::size_t(A * P) + 1) / 2.0f;
    EXPECT_EQ(got[i].x, h[i].x * f) << i;
    EXPECT_EQ(got[i].y, h[i].y * f) << i;
  }
}

TEST(AxpyComplex, OneBlockCoversEveryElementAndNoMore) {
  for (int n : {1, 64, 65, 197, 1000}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    // Small integers: every product and sum is exact, in any order.
    std::vector<float2> x(std::size_t(n) + 8), y(std::size_t(n) + 8);
    // The 8 elements past n act as a guard zone. They hold ordinary values in both vectors, so a
    // write beyond n would change y there and be caught below.
    for (int i = 0; i < n + 8; ++i) {
      x[std::size_t(i)] = make_float2(float(i % 7 - 3), float(i % 5 - 2));
      y[std::size_t(i)] = make_float2(float(i % 11), float(-(i % 3)));
    }
    const float2 a = make_float2(2.0f, -3.0f);
    DeviceBuffer<float2> dx = upload(x), dy = upload(y);
    axpyComplex(dy.get(), dx.get(), a, n);
    const std::vector<float2> got = download(dy.get(), y.size());
    for (int i = 0; i < n + 8; ++i) {
      const std::size_t k = std::size_t(i);
      // For i = 0, x = (-3, -2) and y = (0, 0), so y + a x = (-3 - 2i)(2 - 3i) = -12 + 5i.
      // Elements from n on must come back unchanged.
      const std::complex<double> expect =
          i < n ? std::complex<double>(y[k].x, y[k].y) +
                      std::complex<double>(x[k].x, x[k].y) * std::complex<double>(a.x, a.y)
                : std::complex<double>(y[k].x, y[k].y);
      EXPECT_EQ(got[k].x, expect.real()) << i;
      EXPECT_EQ(got[k].y, expect.imag()) << i;
    }
  }
}

TEST(Daxpy, EveryElementBelowNAndNoMore) {
  const int n = 1000;
  std::vector<double> x(n + 8), y(n + 8);
  for (int i = 0; i < n + 8; ++i) {
    x[std::size_t(i)] = double(i % 13) - 6.0;
    y[std::size_t(i)] = double(i);
  }
  DeviceBuffer<double> dx = upload(x), dy = upload(y);
  // 1000 elements round up to 4 blocks, or 1024 threads. The 24 surplus threads reach past n and
  // over the 8 guard elements, so a missing bound check in the kernel would show up there.
  ASSERT_EQ(ORNEX_LAUNCH(daxpy_kernel, dim3((n + 255) / 256), dim3(256), 0, dy.get(), dx.get(), -2.5, n), cudaSuccess);
  const std::vector<double> got = download(dy.get(), y.size());
  // All values are small multiples of one half and therefore exact in double: element 0 becomes 0
  // - 2.5 * (-6) = 15.
  for (int i = 0; i < n + 8; ++i)
    EXPECT_EQ(got[std::size_t(i)], i < n ? y[std::size_t(i)] - 2.5 * x[std::size_t(i)] : y[std::size_t(i)]) << i;
}

}  // namespace
}  // namespace ornex
