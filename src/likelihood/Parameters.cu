#include "likelihood/Parameters.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <stdexcept>

namespace ornex {

namespace {

/// The members of a group that extendVector writes: for every distinct member index below `limit` its last
/// position other than the reference position, with its ratios.
struct WrittenMembers {
  std::vector<int64_t> index;
  std::vector<float> ratioRe;
  std::vector<float> ratioIm;
};

WrittenMembers writtenMembers(const Parameters::ConstraintGroup& group, int64_t limit) {
  WrittenMembers m;
  std::set<int> seen;
  for (int k = static_cast<int>(group.indices.size()) - 1; k >= 0; --k) {
    const int index = group.indices[k];
    if (k == group.refPos || index >= limit || !seen.insert(index).second) continue;
    m.index.push_back(index);
    m.ratioRe.push_back(group.ratioRe[k]);
    m.ratioIm.push_back(group.ratioIm[k]);
  }
  return m;
}

/// The members' ratio-weighted copies ratioRe Re z + i ratioIm Im z (complex64) of `z`, one per member.
at::Tensor weightedByRatios(const WrittenMembers& m, const at::Tensor& z, const c10::Device& device) {
  const at::Tensor re = at::tensor(m.ratioRe).to(device);
  const at::Tensor im = at::tensor(m.ratioIm).to(device);
  return at::complex(re * at::real(z), im * at::imag(z));
}

/// Builds the group of index list `indices` and value list `values`; false when the group is to be skipped.
bool makeConstraintGroup(int nFree, const std::vector<int>& indices, const std::vector<std::complex<double>>& values,
               Parameters::ConstraintGroup& group) {
  if (indices.empty() || values.empty() || indices.size() != values.size()) return false;
  const int pos = static_cast<int>(std::min_element(indices.begin(), indices.end()) - indices.begin());
  const int ref = indices[pos];
  if (ref < 0 || ref >= nFree) return false;
  const std::complex<double> refValue = values[pos];
  if (std::abs(refValue.real()) < 1e-10 || std::abs(refValue.imag()) < 1e-10) return false;
  group.refIndex = ref;
  group.refPos = pos;
  group.indices = indices;
  group.ratioRe.resize(indices.size());
  group.ratioIm.resize(indices.size());
  for (std::size_t j = 0; j < indices.size(); ++j) {
    const bool isRef = static_cast<int>(j) == pos;
    group.ratioRe[j] = isRef ? 1.0f : static_cast<float>(values[j].real() / refValue.real());
    group.ratioIm[j] = isRef ? 1.0f : static_cast<float>(values[j].imag() / refValue.imag());
  }
  return true;
}

/// Checks that every index of `matrix` lies in range and every list has nAmps entries.
void checkCouplingMatrix(const CouplingMatrixResult& matrix) {
  const int A = matrix.nAmps, C = matrix.nChainParams, S = matrix.nStepParams;
  TORCH_CHECK(A >= 0 && C >= 0 && S >= 0, "coupling matrix: negative count (nAmps ", A, ", nChainParams ", C,
              ", nStepParams ", S, ")");
  TORCH_CHECK(matrix.nTotalParams == C + S, "coupling matrix: nTotalParams ", matrix.nTotalParams,
              " is not nChainParams ", C, " + nStepParams ", S);
  TORCH_CHECK(matrix.ampChainParam.size() == static_cast<std::size_t>(A) &&
                  matrix.ampStepParams.size() == static_cast<std::size_t>(A) &&
                  matrix.ampCoeff.size() == static_cast<std::size_t>(A),
              "coupling matrix: ampChainParam has ", matrix.ampChainParam.size(), " entries, ampStepParams ",
              matrix.ampStepParams.size(), " and ampCoeff ", matrix.ampCoeff.size(), ", expected nAmps = ", A,
              " each");
  for (int a = 0; a < A; ++a) {
    const int c = matrix.ampChainParam[a];
    TORCH_CHECK(c >= 0 && c < C, "coupling matrix: amplitude ", a, " has chain parameter ", c, ", outside [0, ", C,
                ")");
    for (int s : matrix.ampStepParams[a])
      TORCH_CHECK(s >= 0 && s < S, "coupling matrix: amplitude ", a, " has step parameter ", s, ", outside [0, ",
                  S, ")");
  }
}

/// A device copy of `host` on `device`; throws std::runtime_error naming `what`, the bytes and the device when the
/// allocation or the copy fails (nothing stays allocated then).
template <typename T>
DeviceBuffer<T> uploadCouplingList(int device, const std::vector<T>& host, const std::string& what) {
  DeviceBuffer<T> buffer(device, host.size(), what);
  if (host.empty()) return buffer;
  DeviceGuard guard(device);
  const cudaError_t err = cudaMemcpy(buffer.get(), host.data(), buffer.bytes(), cudaMemcpyHostToDevice);
  if (err != cudaSuccess) {
    cudaGetLastError();
    throw std::runtime_error(what + ": cannot copy " + std::to_string(buffer.bytes()) + " bytes to device " +
                             std::to_string(device) + ": " + cudaGetErrorString(err));
  }
  return buffer;
}

}  // namespace

struct Parameters::CouplingArrays {
  DeviceBuffer<int> chain;
  DeviceBuffer<int> offsets;
  DeviceBuffer<int> steps;
  DeviceBuffer<double> coeff;
  int nStepEntries = 0;
};

void Parameters::initialize(int nFree, const std::vector<std::vector<int>>& indexGroups,
                            const std::vector<std::vector<std::complex<double>>>& valueGroups) {
  TORCH_CHECK(nFree >= 0, "initialize: nFree must be non-negative, got ", nFree);
  int nVector = nFree;
  for (const auto& indices : indexGroups)
    if (!indices.empty()) nVector = std::max(nVector, *std::max_element(indices.begin(), indices.end()) + 1);

  static const std::vector<std::complex<double>> kNoValues;
  std::vector<ConstraintGroup> groups;
  for (std::size_t i = 0; i < indexGroups.size(); ++i) {
    ConstraintGroup group;
    if (makeConstraintGroup(nFree, indexGroups[i], i < valueGroups.size() ? valueGroups[i] : kNoValues, group))
      groups.push_back(std::move(group));
  }
  auto indexCopy = indexGroups;
  auto valueCopy = valueGroups;

  nFreeVector_ = nFree;
  nVector_ = nVector;
  constraintsIndex_ = std::move(indexCopy);
  constraintsValues_ = std::move(valueCopy);
  constraintGroups_ = std::move(groups);
  initialized_ = true;
}

at::Tensor Parameters::extendVector(const at::Tensor& free_vector, const c10::Device& device) const {
  TORCH_CHECK(free_vector.is_complex(), "Input vector must be complex");
  TORCH_CHECK(free_vector.dim() == 1, "Input vector must be 1-dimensional");
  const int64_t nIn = free_vector.numel();
  const int64_t n = std::max<int64_t>(nVector_, nIn);
  if (n == nIn) return free_vector.to(device);

  at::Tensor out = at::zeros({n}, at::TensorOptions().dtype(at::kComplexFloat).device(device));
  out.slice(0, 0, nIn).copy_(free_vector);
  for (const ConstraintGroup& group : constraintGroups_) {
    const WrittenMembers m = writtenMembers(group, n);
    if (m.index.empty()) continue;
    const at::Tensor values = weightedByRatios(m, out.select(0, group.refIndex), device);
    out.index_put_({at::tensor(m.index).to(device)}, values);
  }
  return out;
}

at::Tensor Parameters::collapseVectorGrad(const at::Tensor& gradient, int nFree) const {
  TORCH_CHECK(nFree >= 0, "collapseVectorGrad: nFree must be non-negative, got ", nFree);
  const c10::Device device = gradient.device();
  const at::Tensor flat = gradient.reshape({-1});
  const int64_t width = std::max<int64_t>(flat.numel(), nFree);
  at::Tensor work = at::zeros({width}, at::TensorOptions().dtype(at::kComplexFloat).device(device));
  work.slice(0, 0, flat.numel()).copy_(flat);
  if (nFree < nVector_) {
    for (auto it = constraintGroups_.rbegin(); it != constraintGroups_.rend(); ++it) {
      const WrittenMembers m = writtenMembers(*it, width);
      if (m.index.empty()) continue;
      const at::Tensor index = at::tensor(m.index).to(device);
      const at::Tensor sum = weightedByRatios(m, work.index({index}), device).sum();
      work.index_fill_(0, index, 0);
      work.select(0, it->refIndex).add_(sum);
    }
  }
  return work.slice(0, 0, nFree).clone();
}

std::pair<at::Tensor, at::Tensor> Parameters::splitParams(const at::Tensor& params) const {
  TORCH_CHECK(params.dim() == 1, "params must be 1-dimensional");
  TORCH_CHECK(params.scalar_type() == at::kDouble, "params must be float64");
  TORCH_CHECK(params.numel() == nParams(), "params size mismatch: got ", params.numel(), ", expected ", nParams());
  const int64_t n = nFreeVector_;
  const int64_t t = nFreeTheta_;
  at::Tensor couplings = at::complex(params.slice(0, 0, n).to(at::kFloat), params.slice(0, n, 2 * n).to(at::kFloat));
  at::Tensor theta = t > 0 ? params.slice(0, 2 * n, 2 * n + t) : at::empty({0}, params.options());
  return {couplings, theta};
}

void Parameters::setNFreeTheta(int nFreeTheta) {
  TORCH_CHECK(nFreeTheta >= 0, "setNFreeTheta: the count must be non-negative, got ", nFreeTheta);
  nFreeTheta_ = nFreeTheta;
}

void Parameters::setCouplingMatrix(const CouplingMatrixResult& matrix) {
  checkCouplingMatrix(matrix);
  CouplingMatrixResult copy = matrix;
  // The coupling arrays live on the main device 0, where the parameter tensors are, whichever device is current.
  CouplingArrays arrays = makeCouplingArrays(copy, 0);

  couplingMatrix_ = std::move(copy);
  hasCouplingMatrix_ = true;
  initialize(couplingMatrix_.nTotalParams, {}, {});
  installCouplingArrays(std::move(arrays));
}

void Parameters::uploadCouplingData() {
  if (!hasCouplingMatrix_) return;
  freeCouplingData();
  installCouplingArrays(makeCouplingArrays(couplingMatrix_, 0));
}

void Parameters::freeCouplingData() {
  d_ampChainParam_.reset();
  d_ampStepOffsets_.reset();
  d_ampStepParams_.reset();
  d_ampCoeff_.reset();
  for (auto& table : d_jacobian_) table.reset();
  nStepEntries_ = 0;
}

Parameters::CouplingArrays Parameters::makeCouplingArrays(const CouplingMatrixResult& matrix, int device) {
  std::vector<int> offsets(matrix.ampStepParams.size() + 1, 0);
  std::vector<int> steps;
  for (std::size_t a = 0; a < matrix.ampStepParams.size(); ++a) {
    const auto& list = matrix.ampStepParams[a];
    offsets[a + 1] = offsets[a] + static_cast<int>(list.size());
    steps.insert(steps.end(), list.begin(), list.end());
  }
  CouplingArrays arrays;
  arrays.chain = uploadCouplingList(device, matrix.ampChainParam, "coupling matrix chain parameters");
  arrays.coeff = uploadCouplingList(device, matrix.ampCoeff, "coupling matrix coefficients");
  arrays.offsets = uploadCouplingList(device, offsets, "coupling matrix step offsets");
  arrays.steps = uploadCouplingList(device, steps, "coupling matrix step parameters");
  arrays.nStepEntries = offsets.back();
  return arrays;
}

void Parameters::installCouplingArrays(CouplingArrays&& arrays) noexcept {
  freeCouplingData();
  d_ampChainParam_ = std::move(arrays.chain);
  d_ampStepOffsets_ = std::move(arrays.offsets);
  d_ampStepParams_ = std::move(arrays.steps);
  d_ampCoeff_ = std::move(arrays.coeff);
  nStepEntries_ = arrays.nStepEntries;
}

}  // namespace ornex
