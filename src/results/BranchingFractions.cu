// Efficiency-corrected yields of the resonance combinations: the truth sample, read in batches, is brought to the
// fit's resonance parameters and summed into one Gram matrix; the yields, their exact Jacobian and the coupling
// covariance (off the likelihood's flat directions) give the values and their errors.

#include "results/BranchingFractions.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "analysis/Analysis.h"
#include "analysis/EventReaders.h"
#include "analysis/GramMatrix.h"
#include "analysis/Tensors.h"
#include "hessian/CouplingHessianKernels.h"

namespace ornex {

double blockQuadraticForm(const std::vector<std::complex<double>>& M, const std::vector<std::complex<double>>& v,
                          int first, int count, double* grad) {
  const int K = static_cast<int>(v.size());
  if (grad != nullptr) std::fill(grad, grad + 2 * K, 0.0);
  double q = 0.0;
  for (int b = first; b < first + count; ++b) {
    std::complex<double> g = 0.0;
    for (int a = first; a < first + count; ++a) g += M[a + static_cast<std::size_t>(b) * K] * v[a];
    q += (g * std::conj(v[b])).real();
    if (grad != nullptr) {
      grad[b] = 2.0 * g.real();
      grad[K + b] = 2.0 * g.imag();
    }
  }
  return q;
}

BranchFractionValues computeBFfromGrams(const std::vector<std::complex<double>>& truthGram,
                                        const std::vector<std::complex<double>>& phspGram,
                                        const std::vector<int>& columnCounts,
                                        const std::vector<std::complex<double>>& v, double nSignal) {
  const int K = static_cast<int>(v.size());
  const std::size_t elements = static_cast<std::size_t>(K) * K;
  if (truthGram.size() != elements || phspGram.size() != elements)
    throw std::invalid_argument("computeBFfromGrams: the Gram matrices must hold " + std::to_string(elements) +
                                " elements for " + std::to_string(K) + " couplings");
  long long covered = 0;
  for (int c : columnCounts) {
    if (c < 0) throw std::invalid_argument("computeBFfromGrams: a negative column count");
    covered += c;
  }
  if (covered != K)
    throw std::invalid_argument("computeBFfromGrams: the column counts cover " + std::to_string(covered) +
                                " columns, the couplings " + std::to_string(K));
  const int nRes = static_cast<int>(columnCounts.size());
  const int nPar = 2 * K;
  BranchFractionValues out;
  out.values.assign(nRes, 0.0);
  out.jacobian.assign(static_cast<std::size_t>(nRes) * nPar, 0.0);
  std::vector<double> gradG(nPar), gradF(nPar);
  const double G = blockQuadraticForm(phspGram, v, 0, K, gradG.data());
  if (!(G > 0.0)) return out;
  int first = 0;
  for (int r = 0; r < nRes; ++r) {
    const double F = blockQuadraticForm(truthGram, v, first, columnCounts[r], gradF.data());
    first += columnCounts[r];
    out.values[r] = nSignal * F / G;
    double* row = out.jacobian.data() + static_cast<std::size_t>(r) * nPar;
    for (int k = 0; k < nPar; ++k) row[k] = nSignal * (G * gradF[k] - F * gradG[k]) / (G * G);
  }
  return out;
}

GaugeFixedCovariance gaugeFixedCovariance(const at::Tensor& hessian, const std::vector<std::complex<double>>& v,
                                          double relativeTolerance) {
  const long n = static_cast<long>(v.size()), m = 2 * n;
  GaugeFixedCovariance out;
  if (hessian.dim() != 2 || hessian.size(0) != m || hessian.size(1) != m) {
    out.failure = "the coupling Hessian is not " + std::to_string(m) + " x " + std::to_string(m);
    return out;
  }
  const at::Tensor H = hessian.to(at::kCPU, at::kDouble).contiguous();
  if (!at::isfinite(H).all().item<bool>()) {
    out.failure = "the coupling Hessian is not finite";
    return out;
  }
  double norm2 = 0.0;
  for (const auto& x : v) norm2 += std::norm(x);
  if (!(norm2 > 0.0)) {
    out.failure = "every coupling is zero";
    return out;
  }
  if (n == 1) {
    out.covariance.assign(4, 0.0);
    return out;
  }
  const double norm = std::sqrt(norm2);
  at::Tensor flat = at::zeros({m, 2}, at::kDouble);
  auto f = flat.accessor<double, 2>();
  for (long k = 0; k < n; ++k) {
    f[k][0] = -v[k].imag() / norm;
    f[n + k][0] = v[k].real() / norm;
    f[k][1] = v[k].real() / norm;
    f[n + k][1] = v[k].imag() / norm;
  }
  // The projector onto the complement has eigenvalues 0, 0 (the flat directions, first) and 1, 1, ...
  const at::Tensor projector = at::eye(m, at::kDouble) - flat.matmul(flat.t());
  const at::Tensor Q = std::get<1>(at::linalg_eigh(projector)).slice(1, 2, m);
  const at::Tensor reduced = Q.t().matmul(0.5 * (H + H.t())).matmul(Q);
  const auto [lambda, W] = at::linalg_eigh(0.5 * (reduced + reduced.t()));
  const double lowest = lambda[0].item<double>(), highest = lambda[m - 3].item<double>();
  if (!(highest > 0.0) || !(lowest > relativeTolerance * highest)) {
    std::ostringstream why;
    why << "the coupling Hessian is not positive definite off the common phase and scale of the couplings "
        << "(eigenvalues from " << lowest << " to " << highest << "; needed: smallest > " << relativeTolerance
        << " x largest > 0)";
    out.failure = why.str();
    return out;
  }
  const at::Tensor QW = Q.matmul(W);
  const at::Tensor C = (QW / lambda.unsqueeze(0)).matmul(QW.t()).contiguous();
  out.covariance.assign(C.data_ptr<double>(), C.data_ptr<double>() + C.numel());
  return out;
}

void computeBFErrors(const double* jacobian, const double* covariance, double* errors, int nRes, int nPar) {
  for (int r = 0; r < nRes; ++r) {
    const double* J = jacobian + static_cast<std::size_t>(r) * nPar;
    double s = 0.0;
    for (int j = 0; j < nPar; ++j) {
      double row = 0.0;
      for (int k = 0; k < nPar; ++k) row += covariance[static_cast<std::size_t>(j) * nPar + k] * J[k];
      s += J[j] * row;
    }
    errors[r] = std::sqrt(std::max(0.0, s));
  }
}

namespace {

/// Keeps the per-device event counts, event offsets and amplitude offsets of an analysis and puts them back when it
/// goes out of scope, also when an exception leaves the scope.
class SampleLayoutGuard {
 public:
  using Table = std::vector<std::vector<int>>;
  SampleLayoutGuard(Table& counts, Table& eventOffsets, Table& ampOffsets)
      : counts_(counts), eventOffsets_(eventOffsets), ampOffsets_(ampOffsets), savedCounts_(counts),
        savedEventOffsets_(eventOffsets), savedAmpOffsets_(ampOffsets) {}
  ~SampleLayoutGuard() {
    counts_ = std::move(savedCounts_);
    eventOffsets_ = std::move(savedEventOffsets_);
    ampOffsets_ = std::move(savedAmpOffsets_);
  }
  SampleLayoutGuard(const SampleLayoutGuard&) = delete;
  SampleLayoutGuard& operator=(const SampleLayoutGuard&) = delete;

 private:
  Table& counts_;
  Table& eventOffsets_;
  Table& ampOffsets_;
  Table savedCounts_, savedEventOffsets_, savedAmpOffsets_;
};

/// Host copy of a complex64 nAmps^2 matrix on device 0, widened to double and multiplied by scale.
std::vector<std::complex<double>> hostGram(const float2* gram, int nAmps, double scale) {
  const std::size_t elements = static_cast<std::size_t>(nAmps) * nAmps;
  std::vector<float2> host(elements);
  DeviceGuard onMain(0);
  if (elements > 0 && cudaMemcpy(host.data(), gram, elements * sizeof(float2), cudaMemcpyDeviceToHost) != cudaSuccess)
    throw std::runtime_error(std::string("getBranchFractions: copying a Gram matrix from device 0 failed: ") +
                             cudaGetErrorString(cudaGetLastError()));
  std::vector<std::complex<double>> out(elements);
  for (std::size_t i = 0; i < elements; ++i) out[i] = scale * std::complex<double>(host[i].x, host[i].y);
  return out;
}

}  // namespace

at::Tensor analysis::getBranchFractions(const at::Tensor& params, int batchSize) {
  checkInitialized();
  TORCH_CHECK(config_.getDataFiles().count("phsp_truth") > 0, "No phsp_truth in config");
  const int nRes = static_cast<int>(sl_vector_counts_.size());
  TORCH_CHECK(nRes <= kMaxBranchingCombinations, "getBranchFractions supports at most ", kMaxBranchingCombinations,
              " resonance combinations, the model has ", nRes);
  TORCH_CHECK(batchSize >= 1, "getBranchFractions: the truth batch size must be at least 1, got ", batchSize);
  DeviceGuard restore(0);
  const double nSignal = positiveSignalCount("getBranchFractions");
  const at::Tensor v = couplingsAt(params, "getBranchFractions");
  const MainDeviceTensor paramsOnMain(params);
  const double* theta = paramsOnMain.data<const double>() + 2 * params_mgr_.couplingMatrix().nTotalParams;

  double nPhsp = 0.0;
  for (const auto& row : gpu_event_counts_) nPhsp += row.at(0);
  const at::Tensor vCpu = v.cpu();
  std::vector<std::complex<double>> vHost(n_amplitudes_);
  for (int a = 0; a < n_amplitudes_; ++a) {
    const c10::complex<float> x = vCpu.data_ptr<c10::complex<float>>()[a];
    vHost[a] = {x.real(), x.imag()};
  }
  // The Gram matrix that couplingsAt rebuilt holds the phase-space sums divided by the event count.
  const std::vector<std::complex<double>> phspGram = hostGram(d_phsp_gram_.get(), n_amplitudes_, nPhsp);
  const std::vector<std::complex<double>> truthGram = truthSampleGram(theta, batchSize);
  const BranchFractionValues bf = computeBFfromGrams(truthGram, phspGram, sl_vector_counts_, vHost, nSignal);
  const std::vector<double> errors = branchFractionErrors(v, vHost, bf.jacobian);

  at::Tensor out = at::empty({nRes, 2}, at::kDouble);
  auto o = out.accessor<double, 2>();
  for (int r = 0; r < nRes; ++r) {
    o[r][0] = bf.values[r];
    o[r][1] = errors[r];
  }
  return out;
}

int analysis::countTruthEvents(const std::vector<std::string>& fileinfo, const std::vector<std::string>& names,
                               int batchSize) const {
  long long count = 0;
  for (;;) {
    const std::size_t n =
        eventCount(readMomentaFromDat(fileinfo, config_.getDataOrder(), names, batchSize, static_cast<int>(count)));
    count += static_cast<long long>(n);
    if (count > INT_MAX)
      throw std::runtime_error("getBranchFractions: the phase-space truth sample holds more than 2^31 - 1 events");
    if (n < static_cast<std::size_t>(batchSize)) return static_cast<int>(count);
  }
}

std::vector<std::complex<double>> analysis::truthSampleGram(const double* theta, int batchSize) {
  const std::vector<std::string>& fileinfo = config_.getDataFiles().at("phsp_truth");
  std::vector<std::string> names;
  for (const auto& p : particles_) names.push_back(p.name);
  const int count = countTruthEvents(fileinfo, names, batchSize);
  std::cout << "Phase space truth events: " << count << std::endl;
  if (count == 0) {
    const std::string file = fileinfo.size() > 1 ? fileinfo[1] : std::string("(no file given)");
    throw std::runtime_error("getBranchFractions: the phase-space truth sample \"phsp_truth\" (" + file +
                             ") holds no event: the file is empty or could not be read");
  }
  const int nBatches = static_cast<int>((static_cast<long long>(count) + batchSize - 1) / batchSize);
  std::vector<std::complex<double>> gram(static_cast<std::size_t>(n_amplitudes_) * n_amplitudes_);
  const SampleLayoutGuard keepLayout(gpu_event_counts_, gpu_event_offsets_, gpu_amp_offsets_);
  for (int batch = 1; batch <= nBatches; ++batch) {
    const int start = static_cast<int>(static_cast<long long>(batch - 1) * batchSize);
    const int size = std::min(batchSize, count - start);
    std::cout << "  Truth batch " << batch << "/" << nBatches << ": events " << start << "-" << (start + size - 1)
              << std::endl;
    addTruthBatchGram(readMomentaFromDat(fileinfo, config_.getDataOrder(), names, size, start), theta, gram);
  }
  return gram;
}

void analysis::addTruthBatchGram(MomentaMap batch, const double* theta, std::vector<std::complex<double>>& gram) {
  const long long n = static_cast<long long>(eventCount(batch));
  if (n == 0) return;
  const long long perEvent = static_cast<long long>(n_polarizations_) * n_amplitudes_;
  std::vector<std::vector<int>> split(n_gpus_, std::vector<int>(1));
  std::vector<int> deviceCounts(n_gpus_);
  for (int g = 0; g < n_gpus_; ++g) {
    const int c = static_cast<int>(n / n_gpus_ + (g < n % n_gpus_ ? 1 : 0));
    if (c * perEvent > INT_MAX)
      throw std::runtime_error("getBranchFractions: a truth batch of " + std::to_string(c) + " events on device " +
                               std::to_string(g) + " needs more than 2^31 - 1 amplitudes; use a smaller batch");
    split[g][0] = deviceCounts[g] = c;
    gpu_event_counts_[g] = {c};
    gpu_event_offsets_[g] = {0, c};
    gpu_amp_offsets_[g] = {0, static_cast<int>(c * perEvent)};
  }
  std::vector<MomentaMap> samples;
  samples.push_back(std::move(batch));
  const std::vector<MomentaMap> perDevice = mergeMaps(samples, split);
  samples.clear();
  // The truth columns take the fit's resonance parameters through blocks of their own, registered as at start-up.
  const bool freeTheta = params_mgr_.nFreeTheta() > 0 && amp_calc_.nFreeResParams() > 0;
  AmpCalc truthCalc;
  std::vector<DeviceBuffer<float2>> amps = calculateAmplitudes(perDevice, freeTheta ? &truthCalc : nullptr);
  std::vector<float2*> ampPointers;
  for (const auto& b : amps) ampPointers.push_back(b.get());
  if (freeTheta) {
    if (truthCalc.slotNames() != amp_calc_.slotNames())
      throw std::runtime_error("getBranchFractions: the truth sample's free resonance parameters do not match the "
                               "fit's");
    DeviceGuard onMain(0);
    truthCalc.reComputeAmps(ampPointers, theta, n_amplitudes_, gpu_event_offsets_, gpu_amp_offsets_,
                            n_polarizations_, config_.getBfD());
  }
  DeviceBuffer<float2> batchGram(0, gram.size(), "the truth-batch Gram matrix");
  buildGramMatrix(batchGram.get(), ampPointers, deviceCounts, n_polarizations_, n_amplitudes_, 1.0);
  const std::vector<std::complex<double>> sum = hostGram(batchGram.get(), n_amplitudes_, 1.0);
  for (std::size_t i = 0; i < gram.size(); ++i) gram[i] += sum[i];
}

std::vector<double> analysis::branchFractionErrors(const at::Tensor& v, const std::vector<std::complex<double>>& vHost,
                                                   const std::vector<double>& jacobian) {
  const int nRes = static_cast<int>(sl_vector_counts_.size());
  std::vector<double> errors(nRes, 0.0);
  const auto skip = [](const std::string& why) {
    std::cerr << "Warning: getBranchFractions: errors left at 0: " << why << std::endl;
  };
  if (n_amplitudes_ > kMaxHessianAmplitudes) {
    skip("the coupling Hessian takes at most " + std::to_string(kMaxHessianAmplitudes) +
         " amplitudes, the model has " + std::to_string(n_amplitudes_));
    return errors;
  }
  const GaugeFixedCovariance covariance = gaugeFixedCovariance(computeCouplingHessian(v), vHost);
  if (!covariance.failure.empty()) {
    skip(covariance.failure);
    return errors;
  }
  computeBFErrors(jacobian.data(), covariance.covariance.data(), errors.data(), nRes, 2 * n_amplitudes_);
  return errors;
}

}  // namespace ornex
