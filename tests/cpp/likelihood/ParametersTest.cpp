// Parameter manager: constraint groups, the extended coupling vector and its adjoint, the parameter split, the
// coupling matrix and its device arrays.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <complex>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Backend.h"
#include "likelihood/LikelihoodTestSupport.h"
#include "likelihood/Parameters.h"

namespace ornex {
namespace {

using cd = std::complex<double>;
using testsupport::DeviceSetup;
using testsupport::expectTorchError;
using testsupport::readBack;
using Groups = std::vector<std::vector<int>>;
using Values = std::vector<std::vector<cd>>;

// Checks the Parameters manager on the host and on emulated devices. The first tests pass small
// hand-computed couplings through initialize, then extendVector for derived members,
// collapseVectorGrad for the way back, and splitParams for the flat parameter vector. The later
// ones switch a manager to a coupling matrix and compare its device arrays and allocated bytes
// with expected values, including after refused input and failed allocations. Tests that change
// the device count, current device or memory budget declare a DeviceSetup before their managers,
// so the managers are destroyed first and the global state is restored afterwards.
const c10::Device kCpu(c10::kCPU);

// Values are written in double and narrowed to complex64 at the end. Inputs such as 0.25 or -3
// survive that exactly, which is why tests can compare results with == instead of a tolerance.
at::Tensor complexVector(const std::vector<cd>& v) {
  at::Tensor t = at::empty({static_cast<int64_t>(v.size())}, at::kComplexDouble);
  // Indexing gives a view, so fill_ writes into t itself.
  for (std::size_t i = 0; i < v.size(); ++i) t[i].fill_(c10::complex<double>(v[i].real(), v[i].imag()));
  return t.to(at::kComplexFloat);
}

std::vector<cd> values(const at::Tensor& t) {
  // The loop below walks raw memory, so the tensor must be complex128 and contiguous first; a
  // strided view would otherwise be read in the wrong order.
  at::Tensor c = t.to(at::kComplexDouble).contiguous();
  std::vector<cd> out;
  for (int64_t i = 0; i < c.numel(); ++i) {
    const auto z = c.data_ptr<c10::complex<double>>()[i];
    out.emplace_back(z.real(), z.imag());
  }
  return out;
}

/// Three amplitudes over two chain and three step parameters: v0 = p0 p2 p4, v1 = 0.5 p1, v2 = -2 p0 p3.
CouplingMatrixResult smallMatrix() {
  CouplingMatrixResult m;
  m.nAmps = 3;
  m.nChainParams = 2;
  m.nStepParams = 3;
  m.nTotalParams = 5;
  // Step parameters are numbered from 0 among themselves and follow the chain parameters in the
  // full vector: with 2 chain parameters, step 0 is p2 and step 2 is p4. Amplitude 1 has an empty
  // step list, so the tests also cover an empty CSR row.
  m.ampChainParam = {0, 1, 0};
  m.ampStepParams = {{0, 2}, {}, {1}};
  m.ampCoeff = {1.0, 0.5, -2.0};
  return m;
}

// A ratio is the member's constraint value over the reference's, taken separately for real and
// imaginary parts. For indices {3, 5} with values (2,4) and (1,1), coupling 5 gets 1/2 = 0.5 and
// 1/4 = 0.25. A reference part that is zero or tiny would make the division meaningless, so such a
// group is dropped.
TEST(Parameters, GroupsTakeTheSmallestIndexAsReferenceAndDropMalformedOnes) {
  struct Case {
    const char* what;
    std::vector<int> indices;
    std::vector<cd> values;
    bool kept;
    // refIndex is the coupling number, refPos its position within the group's list; they differ as
    // soon as the list is not sorted, as in {5, 3}, where coupling 3 sits at position 1.
    int refIndex, refPos;
    std::vector<float> ratioRe, ratioIm;
    // Length of the extended vector: the larger of the free count and the highest index plus one.
    // Dropped groups still count, so {4, 7} gives 8 although no member is derived.
    int nVector;
  };
  const std::vector<Case> cases = {
      {"reference first", {3, 5}, {{2, 4}, {1, 1}}, true, 3, 0, {1.0f, 0.5f}, {1.0f, 0.25f}, 6},
      {"reference second", {5, 3}, {{1, 1}, {2, 4}}, true, 3, 1, {0.5f, 1.0f}, {0.25f, 1.0f}, 6},
      {"tie takes the first", {2, 6, 2}, {{1, 2}, {3, 4}, {5, 6}}, true, 2, 0, {1.0f, 3.0f, 5.0f},
       {1.0f, 2.0f, 3.0f}, 7},
      {"reference with zero imaginary part", {3, 5}, {{1, 0}, {1, 1}}, false, 0, 0, {}, {}, 6},
      {"reference with tiny real part", {3, 5}, {{1e-11, 1}, {1, 1}}, false, 0, 0, {}, {}, 6},
      {"reference beyond the free couplings", {4, 7}, {{1, 1}, {1, 1}}, false, 0, 0, {}, {}, 8},
      {"negative reference", {-1, 5}, {{1, 1}, {1, 1}}, false, 0, 0, {}, {}, 6},
      {"lengths differ", {3, 5}, {{1, 1}}, false, 0, 0, {}, {}, 6},
      {"no values", {3, 5}, {}, false, 0, 0, {}, {}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Parameters p;
    p.initialize(4, {c.indices}, {c.values});
    EXPECT_TRUE(p.initialized());
    EXPECT_EQ(p.nFreeVector(), 4);
    // The groups are kept as given, even when no usable constraint group results from them.
    EXPECT_EQ(p.constraintsIndex(), Groups{c.indices});
    EXPECT_EQ(p.constraintsValues(), Values{c.values});
    EXPECT_EQ(p.extendVector(at::zeros({4}, at::kComplexFloat), kCpu).numel(), c.nVector);
    ASSERT_EQ(p.constraintGroups().size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    const auto& g = p.constraintGroups()[0];
    EXPECT_EQ(g.refIndex, c.refIndex);
    EXPECT_EQ(g.refPos, c.refPos);
    EXPECT_EQ(g.indices, c.indices);
    EXPECT_EQ(g.ratioRe, c.ratioRe);
    EXPECT_EQ(g.ratioIm, c.ratioIm);
  }
}

TEST(Parameters, ExtendDerivesMembersFromTheirReference) {
  Parameters p;
  p.initialize(4, {{3, 5}}, {{{2, 4}, {1, 1}}});
  const std::vector<cd> x = {{1, -1}, {0.5, 2}, {-3, 0.25}, {2, 4}};
  const at::Tensor out = p.extendVector(complexVector(x), kCpu);
  EXPECT_EQ(out.scalar_type(), at::kComplexFloat);
  // Coupling 5 is (0.5 * 2, 0.25 * 4) = (1, 1). Coupling 4 is neither free nor in a group, so it
  // stays zero.
  const std::vector<cd> expected = {x[0], x[1], x[2], x[3], {0, 0}, {1, 1}};
  EXPECT_EQ(values(out), expected);

  // A vector as long as the extended one, or longer, comes back unchanged: the groups are not applied.
  for (int64_t n : {6, 8}) {
    // Complex128 input shows that this path does not even convert the type, whereas a shorter
    // vector comes out as complex64.
    const at::Tensor in = at::randn({n}, at::kComplexDouble);
    const at::Tensor same = p.extendVector(in, kCpu);
    EXPECT_EQ(same.scalar_type(), at::kComplexDouble);
    EXPECT_TRUE(at::equal(same, in));
  }
}

TEST(Parameters, ExtendPassesDerivedValuesAlongChainedGroups) {
  // Group 1 derives coupling 2 (a free position) from 1; group 2 derives 4 from that derived coupling 2.
  Parameters p;
  // Groups are applied in the order given, so the second one reads what the first has written:
  // coupling 2 becomes (3, -6), replacing the free value (100, 100), and coupling 4 becomes (1.5,
  // 6). With the opposite order coupling 4 would be built from (100, 100).
  p.initialize(3, {{1, 2}, {2, 4}}, {{{1, 1}, {2, 3}}, {{1, 1}, {0.5, -1}}});
  ASSERT_EQ(p.constraintGroups().size(), 2u);
  const std::vector<cd> x = {{7, 7}, {1.5, -2}, {100, 100}};
  const std::vector<cd> v = values(p.extendVector(complexVector(x), kCpu));
  const cd v2(2 * 1.5, 3 * -2.0);
  const cd v4(0.5 * v2.real(), -1 * v2.imag());
  EXPECT_EQ(v, (std::vector<cd>{x[0], x[1], v2, {0, 0}, v4}));
}

TEST(Parameters, ExtendRejectsRealOrMultiDimensionalInput) {
  Parameters p;
  p.initialize(2, {}, {});
  expectTorchError([&] { p.extendVector(at::zeros({2}, at::kFloat), kCpu); }, "Input vector must be complex");
  expectTorchError([&] { p.extendVector(at::zeros({2, 1}, at::kComplexFloat), kCpu); },
                   "Input vector must be 1-dimensional");
}

TEST(Parameters, CollapseAddsRatioWeightedMemberGradientsToTheReference) {
  Parameters p;
  p.initialize(4, {{3, 5}}, {{{2, 4}, {1, 1}}});
  // Entry 5 flows back to reference 3 with the same ratios extend uses: (7 + 0.5 * 2, 8 + 0.25 *
  // 8) = (8, 10). Entry 4 belongs to no free coupling and is discarded.
  const std::vector<cd> g = {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}, {2, 8}};
  const at::Tensor out = p.collapseVectorGrad(complexVector(g), 4);
  EXPECT_EQ(out.scalar_type(), at::kComplexFloat);
  EXPECT_EQ(values(out), (std::vector<cd>{{1, 2}, {3, 4}, {5, 6}, {8, 10}}));

  // Entries beyond the gradient count as zero, also when the gradient is shorter than the free couplings.
  const std::vector<cd> shortGrad = {{1, 2}, {3, 4}};
  EXPECT_EQ(values(p.collapseVectorGrad(complexVector(shortGrad), 4)),
            (std::vector<cd>{{1, 2}, {3, 4}, {0, 0}, {0, 0}}));
}

/// sum Re a Re b + Im a Im b, in double.
double realInner(const at::Tensor& a, const at::Tensor& b) {
  // Real and imaginary parts count as independent coordinates because the ratios scale them
  // separately; extend is linear over the reals but not over the complex numbers, so a complex
  // inner product would not fit.
  const std::vector<cd> x = values(a), y = values(b);
  EXPECT_EQ(x.size(), y.size());
  double s = 0;
  for (std::size_t i = 0; i < x.size(); ++i) s += x[i].real() * y[i].real() + x[i].imag() * y[i].imag();
  return s;
}

// For random x and g, the product of collapse(g) with x must equal that of g with extend(x). This
// pins the gradient without a hand-computed result per layout. Where a free coupling is
// overwritten by a group, as coupling 2 in {1, 2, 6}, its input has no effect and so its collapsed
// gradient has to vanish.
TEST(Parameters, CollapseIsTheAdjointOfExtend) {
  struct Case {
    const char* what;
    int nFree;
    Groups groups;
  };
  const std::vector<Case> cases = {
      {"two groups and a chained one", 4, {{1, 5, 2}, {0, 7, 8}, {2, 6}}},
      {"member inside the free couplings", 4, {{1, 2, 6}}},
      {"member listed twice", 3, {{0, 4, 4, 5}}},
      {"reference listed twice", 3, {{1, 1, 4}}},
      {"all members inside the free couplings", 4, {{1, 3}}},
      {"a dropped group", 3, {{1, 5}, {4, 6}}},
  };
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> u(0.2, 2.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Values vals;
    for (const auto& g : c.groups) {
      vals.emplace_back();
      // Magnitudes of at least 0.2 keep the reference parts away from zero, so a group is dropped
      // only for its indices, as {4, 6} is with 3 free couplings.
      for (std::size_t k = 0; k < g.size(); ++k) vals.back().emplace_back(u(rng), -u(rng));
    }
    Parameters p;
    p.initialize(c.nFree, c.groups, vals);
    // at::randn draws from libtorch's global generator, so seeding it from rng makes x and g
    // repeatable.
    at::manual_seed(static_cast<uint64_t>(rng()));
    const at::Tensor x = at::randn({c.nFree}, at::kComplexFloat);
    const at::Tensor ex = p.extendVector(x, kCpu);
    const at::Tensor g = at::randn({ex.numel()}, at::kComplexFloat);
    const at::Tensor cg = p.collapseVectorGrad(g, c.nFree);
    ASSERT_EQ(cg.numel(), c.nFree);
    const double lhs = realInner(cg, x), rhs = realInner(g, ex);
    // The tensors are single precision, hence the relative tolerance; the added 1 keeps the bound
    // from collapsing when the product happens to be near zero.
    EXPECT_NEAR(lhs, rhs, 1e-5 * (std::abs(rhs) + 1));
  }
}

TEST(Parameters, SplitParamsLayoutAndChecks) {
  Parameters p;
  p.initialize(2, {}, {});
  p.setNFreeTheta(3);
  // Two numbers per complex coupling plus the free theta: 2 * 2 + 3 = 7.
  EXPECT_EQ(p.nParams(), 7);
  // The layout is all real parts, then all imaginary parts, then theta. From 1..7 the couplings
  // are (1, 3) and (2, 4), and theta is 5, 6, 7, starting at offset 4.
  const at::Tensor params = at::arange(1, 8, at::kDouble);
  const auto [couplings, theta] = p.splitParams(params);
  EXPECT_EQ(couplings.scalar_type(), at::kComplexFloat);
  EXPECT_EQ(values(couplings), (std::vector<cd>{{1, 3}, {2, 4}}));
  EXPECT_EQ(theta.scalar_type(), at::kDouble);
  EXPECT_TRUE(at::equal(theta, at::arange(5, 8, at::kDouble)));
  EXPECT_EQ(theta.data_ptr<double>(), params.data_ptr<double>() + 4);  // a view

  p.setNFreeTheta(0);
  const auto [c0, t0] = p.splitParams(at::arange(1, 5, at::kDouble));
  EXPECT_EQ(c0.numel(), 2);
  EXPECT_EQ(t0.numel(), 0);
  EXPECT_EQ(t0.scalar_type(), at::kDouble);

  p.setNFreeTheta(3);
  expectTorchError([&] { p.splitParams(at::zeros({7, 1}, at::kDouble)); }, "params must be 1-dimensional");
  expectTorchError([&] { p.splitParams(at::zeros({7}, at::kFloat)); }, "params must be float64");
  expectTorchError([&] { p.splitParams(at::zeros({6}, at::kDouble)); }, "params size mismatch: got 6, expected 7");
}

TEST(Parameters, NegativeCountsAreRefusedWithNothingChanged) {
  Parameters p;
  p.initialize(3, {{1, 4}}, {{{1, 1}, {2, 2}}});
  p.setNFreeTheta(2);
  // The counts set before must survive both refusals, so the check has to come before any
  // assignment.
  expectTorchError([&] { p.initialize(-1, {}, {}); }, "initialize: nFree must be non-negative, got -1");
  expectTorchError([&] { p.setNFreeTheta(-2); }, "setNFreeTheta: the count must be non-negative, got -2");
  EXPECT_EQ(p.nFreeVector(), 3);
  EXPECT_EQ(p.nFreeTheta(), 2);
  EXPECT_EQ(p.constraintGroups().size(), 1u);
}

// Installing a matrix replaces the constraint groups, and the free couplings become its
// nTotalParams = 5, so nParams is 2 * 5 + 2 = 12. Theta count and names are kept.
TEST(Parameters, SetCouplingMatrixDropsGroupsAndUploadsTheCsrLayout) {
  DeviceSetup restore;
  const std::size_t before = ornex::host::allocatedBytes(0);
  Parameters p;
  p.initialize(4, {{3, 5}, {1, 6}}, {{{2, 4}, {1, 1}}, {{1, 1}, {1, 2}}});
  p.setNFreeTheta(2);
  p.setParamNames({"a", "b"});
  ASSERT_EQ(p.constraintGroups().size(), 2u);
  p.setCouplingMatrix(smallMatrix());

  EXPECT_TRUE(p.hasCouplingMatrix());
  EXPECT_TRUE(p.initialized());
  EXPECT_TRUE(p.constraintGroups().empty());
  EXPECT_TRUE(p.constraintsIndex().empty());
  EXPECT_TRUE(p.constraintsValues().empty());
  EXPECT_EQ(p.nFreeVector(), 5);
  EXPECT_EQ(p.nFreeTheta(), 2);
  EXPECT_EQ(p.nParams(), 12);
  EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.couplingMatrix().ampStepParams, smallMatrix().ampStepParams);
  EXPECT_EQ(p.extendVector(at::zeros({3}, at::kComplexFloat), kCpu).numel(), 5);

  ASSERT_EQ(p.nStepEntries(), 3);
  EXPECT_EQ(readBack(p.dAmpChainParam(), 3), (std::vector<int>{0, 1, 0}));
  // Amplitude i owns the step entries from offset i up to offset i + 1: 0 to 2 for the first, none
  // for the second, 2 to 3 for the last. That takes nAmps + 1 offsets.
  EXPECT_EQ(readBack(p.dAmpStepOffsets(), 4), (std::vector<int>{0, 2, 2, 3}));
  EXPECT_EQ(readBack(p.dAmpStepParams(), 3), (std::vector<int>{0, 2, 1}));
  EXPECT_EQ(readBack(p.dAmpCoeff(), 3), (std::vector<double>{1.0, 0.5, -2.0}));
  const std::size_t arrayBytes = 3 * sizeof(int) + 4 * sizeof(int) + 3 * sizeof(int) + 3 * sizeof(double);
  EXPECT_EQ(ornex::host::allocatedBytes(0) - before, arrayBytes);

  // A later initialize changes counts and groups only; the mode stays.
  p.initialize(2, {}, {});
  EXPECT_TRUE(p.hasCouplingMatrix());
  EXPECT_EQ(p.nStepEntries(), 3);

  // Uploading again replaces the arrays, so the byte count must not grow.
  p.uploadCouplingData();
  EXPECT_EQ(ornex::host::allocatedBytes(0) - before, arrayBytes);
  p.freeCouplingData();
  EXPECT_EQ(ornex::host::allocatedBytes(0), before);
  EXPECT_EQ(p.dAmpChainParam(), nullptr);
  EXPECT_EQ(p.dAmpStepOffsets(), nullptr);
  EXPECT_EQ(p.dAmpStepParams(), nullptr);
  EXPECT_EQ(p.dAmpCoeff(), nullptr);
  EXPECT_EQ(p.nStepEntries(), 0);
  EXPECT_TRUE(p.hasCouplingMatrix());
}

TEST(Parameters, ArraysLiveOnDevice0WhicheverDeviceIsCurrentAndLeaveWithTheirOwner) {
  DeviceSetup restore;
  ornex::host::setDeviceCount(2);
  // Device 1 is current while everything is uploaded, so arrays placed on the current device would
  // show up in its byte count.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  {
    Parameters p;
    p.uploadCouplingData();  // no matrix: nothing
    EXPECT_EQ(ornex::host::allocatedBytes(0), 0u);
    p.setCouplingMatrix(smallMatrix());
    EXPECT_GT(ornex::host::allocatedBytes(0), 0u);
    EXPECT_EQ(ornex::host::allocatedBytes(1), 0u);
    p.uploadCouplingData();
    EXPECT_EQ(ornex::host::allocatedBytes(1), 0u);
    int current = -1;
    cudaGetDevice(&current);
    EXPECT_EQ(current, 1);

    // The move hands over the device arrays and leaves null pointers behind, so they are freed
    // once, by the new owner.
    Parameters moved(std::move(p));
    EXPECT_EQ(p.dAmpChainParam(), nullptr);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(readBack(moved.dAmpStepParams(), 3), (std::vector<int>{0, 2, 1}));
    // Device 1 is made current again so that the destructor at the end of the block has to free
    // device 0 memory from another device.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  }
  EXPECT_EQ(ornex::host::allocatedBytes(1), 0u);
  EXPECT_EQ(ornex::host::allocatedBytes(0), 0u);
}

// Each case spoils one thing in a fresh valid matrix. With nAmps = -1 the array lengths disagree
// as well, so the expected message also fixes that the sign is checked before the lengths.
TEST(Parameters, InconsistentCouplingMatricesAreRefusedWithNothingChanged) {
  struct Case {
    std::function<void(CouplingMatrixResult&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](CouplingMatrixResult& m) { m.ampChainParam[2] = 2; },
       "coupling matrix: amplitude 2 has chain parameter 2, outside [0, 2)"},
      {[](CouplingMatrixResult& m) { m.ampStepParams[0][1] = -1; },
       "coupling matrix: amplitude 0 has step parameter -1, outside [0, 3)"},
      {[](CouplingMatrixResult& m) { m.ampCoeff.pop_back(); },
       "coupling matrix: ampChainParam has 3 entries, ampStepParams 3 and ampCoeff 2, expected nAmps = 3 each"},
      {[](CouplingMatrixResult& m) { m.nTotalParams = 4; },
       "coupling matrix: nTotalParams 4 is not nChainParams 2 + nStepParams 3"},
      {[](CouplingMatrixResult& m) { m.nAmps = -1; },
       "coupling matrix: negative count (nAmps -1, nChainParams 2, nStepParams 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Parameters p;
    p.initialize(4, {{3, 5}}, {{{2, 4}, {1, 1}}});
    CouplingMatrixResult m = smallMatrix();
    c.spoil(m);
    expectTorchError([&] { p.setCouplingMatrix(m); }, c.message);
    EXPECT_FALSE(p.hasCouplingMatrix());
    EXPECT_EQ(p.nFreeVector(), 4);
    EXPECT_EQ(p.constraintGroups().size(), 1u);
    EXPECT_EQ(p.dAmpChainParam(), nullptr);
  }
}

/// The std::runtime_error message of `f`, or "" when it does not throw one.
std::string runtimeError(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(Parameters, FailedUploadsLeaveNothingHalfDone) {
  DeviceSetup restore;
  ASSERT_EQ(ornex::host::allocatedBytes(0), 0u);

  // A first matrix that does not fit: the manager stays as it was.
  Parameters p;
  p.initialize(4, {{3, 5}}, {{{2, 4}, {1, 1}}});
  // The four arrays of the small matrix need 64 bytes with 4-byte ints, so 16 cannot hold them and
  // anything allocated before the failure has to be released.
  ornex::host::setDeviceMemoryBudget(16);
  const std::string first = runtimeError([&] { p.setCouplingMatrix(smallMatrix()); });
  EXPECT_NE(first.find("bytes on device 0"), std::string::npos) << first;
  EXPECT_EQ(ornex::host::allocatedBytes(0), 0u);
  EXPECT_FALSE(p.hasCouplingMatrix());
  EXPECT_EQ(p.constraintGroups().size(), 1u);

  // A replacement that does not fit keeps the installed matrix and its arrays.
  ornex::host::resetDeviceMemoryBudget();
  p.setCouplingMatrix(smallMatrix());
  const std::size_t installed = ornex::host::allocatedBytes(0);
  CouplingMatrixResult bigger = smallMatrix();
  bigger.ampStepParams[1] = {0, 1, 2};
  // The larger matrix has 6 step entries and needs 76 bytes. Alone it would fit into 64 + 20 = 84,
  // but the new arrays are allocated while the old ones are still held, which is what lets a
  // failure keep the old matrix.
  ornex::host::setDeviceMemoryBudget(installed + 20);
  EXPECT_NE(runtimeError([&] { p.setCouplingMatrix(bigger); }), "");
  EXPECT_EQ(ornex::host::allocatedBytes(0), installed);
  EXPECT_EQ(p.couplingMatrix().ampStepParams, smallMatrix().ampStepParams);
  EXPECT_EQ(readBack(p.dAmpStepParams(), 3), (std::vector<int>{0, 2, 1}));

  // A re-upload whose last array does not fit frees what it had allocated and leaves no arrays.
  ornex::host::setDeviceMemoryBudget(installed - 1);
  EXPECT_NE(runtimeError([&] { p.uploadCouplingData(); }).find("coupling matrix step parameters"), std::string::npos);
  EXPECT_EQ(ornex::host::allocatedBytes(0), 0u);
  EXPECT_EQ(p.dAmpChainParam(), nullptr);
  EXPECT_EQ(p.dAmpStepOffsets(), nullptr);
  EXPECT_EQ(p.dAmpCoeff(), nullptr);
  EXPECT_EQ(p.nStepEntries(), 0);
}

}  // namespace
}  // namespace ornex
