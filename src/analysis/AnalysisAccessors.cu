// The tensor and dump accessors of the analysis object: copies of device 0's buffers.

#include <algorithm>
#include <complex>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "analysis/Analysis.h"
#include "analysis/Tensors.h"

namespace ornex {

namespace {

/// Device 0's spin-orbit amplitudes of one topology, every term block: nTerms x nSL x nEv x nPol complex doubles.
std::vector<std::complex<double>> hostSLAmps(const AmpCasDecay& cas) {
  const std::size_t count = cas.getNTerms() * cas.getTermStride(0);
  std::vector<std::complex<double>> host(count);
  if (count > 0) {
    DeviceGuard onDevice(0);
    ORNEX_CUDA_CHECK(
        cudaMemcpy(host.data(), cas.getSLAmps().at(0), count * sizeof(std::complex<double>), cudaMemcpyDeviceToHost),
        "cudaMemcpy");
  }
  return host;
}

}  // namespace

at::Tensor analysis::getNLL(const at::Tensor& params) {
  checkInitialized();
  const DeviceGuard onMain(0);
  TORCH_CHECK(params.scalar_type() == at::kDouble, "params must be float64");
  LikelihoodInputs in;
  in.params = &params_mgr_;
  in.amplitudes = amplitudeBuffers();
  in.ampCalc = &amp_calc_;
  in.gram = d_phsp_gram_.get();
  in.gramCurrent = &gram_current_;
  in.eventCounts = &gpu_event_counts_;
  in.eventOffsets = &gpu_event_offsets_;
  in.ampOffsets = &gpu_amp_offsets_;
  for (const auto& w : d_bkg_weights_) in.bkgWeights.push_back(w.get());
  in.bkgWeightSum = bkg_weight_sum_;
  in.nAmps = n_amplitudes_;
  in.nPol = n_polarizations_;
  in.barrierRadius = config_.getBfD();
  in.workspace = &likelihood_workspace_;
  in.paramLabel = [this](std::size_t index) { return paramLabel(index); };
  return NLLFunction::apply(params, &in);
}

void analysis::reCalcAmp(const at::Tensor& theta) {
  checkInitialized();
  checkMainDeviceTensor(theta, at::kDouble, "params");
  TORCH_CHECK(theta.dim() == 1, "params must be 1-dimensional");
  const auto expected = static_cast<long>(amp_calc_.nFreeResParams());
  TORCH_CHECK(theta.numel() == expected, "params size mismatch: got ", theta.numel(), ", expected ", expected);
  const auto label = [this](std::size_t index) { return paramLabel(index); };
  checkParameterValues(theta, 2 * static_cast<std::size_t>(getNVector()), label, "reCalcAmp");
  const DeviceGuard onMain(0);
  const MainDeviceTensor thetaOnMain(theta);
  recomputeColumns(thetaOnMain.data<double>());
}

void analysis::checkInitialized() const {
  TORCH_CHECK(initialized_, "analysis not initialized: invalid or missing config file");
}

at::Tensor analysis::sampleTensor(std::size_t s) const {
  checkInitialized();
  const auto& counts = gpu_event_counts_.at(0);
  if (s >= counts.size() || counts[s] == 0)
    return at::empty({0}, at::TensorOptions().dtype(at::kComplexFloat).device(mainDevice()));
  const std::size_t count = static_cast<std::size_t>(counts[s]) * n_polarizations_ * n_amplitudes_;
  return deviceCopy(d_amplitudes_.at(0).get() + gpu_amp_offsets_.at(0).at(s), count, at::kComplexFloat);
}

at::Tensor analysis::getPhspTensor() const { return sampleTensor(0); }
at::Tensor analysis::getDataTensor() const { return sampleTensor(1); }
at::Tensor analysis::getBkgTensor() const { return sampleTensor(2); }

at::Tensor analysis::getBkgWeightsTensor() const {
  checkInitialized();
  const auto& counts = gpu_event_counts_.at(0);
  if (counts.size() < 3 || counts[2] < 1 || d_bkg_weights_.empty() || !d_bkg_weights_[0])
    return at::empty({0}, at::TensorOptions().dtype(at::kDouble).device(mainDevice()));
  return deviceCopy(d_bkg_weights_[0].get(), counts[2], at::kDouble);
}

at::Tensor analysis::getSLVectors() const {
  checkInitialized();
  at::Tensor host = at::empty({static_cast<long>(sl_vector_counts_.size())}, at::kInt);
  for (std::size_t i = 0; i < sl_vector_counts_.size(); ++i) host[i] = sl_vector_counts_[i];
  return host.to(mainDevice());
}

at::Tensor analysis::getFreeResParams() const {
  const auto& slots = amp_calc_.slots();
  at::Tensor out = at::empty({3, static_cast<long>(slots.size())}, at::kDouble);
  auto a = out.accessor<double, 2>();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    a[0][i] = slots[i].value;
    a[1][i] = slots[i].low;
    a[2][i] = slots[i].high;
  }
  return out;
}

at::Tensor analysis::getSLAmpsTensor() const {
  const auto& casList = amp_calc_.casList();
  TORCH_CHECK(!casList.empty(), "No cas available");
  const DeviceGuard onMain(0);
  const long nEv = static_cast<long>(casList.front()->getNEventsVec().at(0));
  const long nPol = static_cast<long>(casList.front()->getNPolarizations());
  long nTotal = 0, nTerms = 1;
  for (const auto& cas : casList) {
    nTotal += static_cast<long>(cas->getNSLCombs());
    nTerms = std::max(nTerms, static_cast<long>(cas->getNTerms()));
  }
  at::Tensor out = at::zeros({nTerms, nTotal, nEv, nPol}, at::kComplexDouble);
  auto* dst = reinterpret_cast<std::complex<double>*>(out.data_ptr());
  long row = 0;
  for (const auto& cas : casList) {
    const long nSL = static_cast<long>(cas->getNSLCombs());
    const auto host = hostSLAmps(*cas);
    const std::size_t block = static_cast<std::size_t>(nSL) * nEv * nPol;
    for (std::size_t t = 0; t < cas->getNTerms(); ++t)
      std::copy(host.begin() + t * block, host.begin() + (t + 1) * block,
                dst + (static_cast<std::size_t>(t) * nTotal + row) * nEv * nPol);
    row += nSL;
  }
  return nTerms == 1 ? out.squeeze(0) : out;
}

void analysis::saveSLAmps(const std::string& path) const {
  const auto& casList = amp_calc_.casList();
  if (casList.empty()) {
    std::cout << "saveSLAmps: no cas available" << std::endl;
    return;
  }
  const AmpCasDecay& cas = *casList.front();
  const DeviceGuard onMain(0);
  const auto host = hostSLAmps(cas);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) throw std::runtime_error("saveSLAmps: cannot create " + path);
  const bool written = std::fwrite(host.data(), sizeof(std::complex<double>), host.size(), file.get()) == host.size();
  if (std::fclose(file.release()) != 0 || !written) throw std::runtime_error("saveSLAmps: cannot write " + path);
  const std::size_t nEv = cas.getNEventsVec().at(0), nPol = cas.getNPolarizations(), nSL = cas.getNSLCombs();
  std::printf("saveSLAmps: saved %zu complex numbers to %s (nEv=%zu nPol=%zu nSL=%zu", host.size(), path.c_str(), nEv,
              nPol, nSL);
  if (cas.getNTerms() > 1) std::printf(" nTerms=%zu", cas.getNTerms());
  std::printf(")\n");
  std::fflush(stdout);
}

}  // namespace ornex
