#include "amplitudes/AmpCalc.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

#include "amplitudes/ResonanceColumns.h"
#include "hessian/ThetaHessianCache.h"

namespace ornex {

namespace {

template <typename T>
T* uploadOrThrow(const std::vector<T>& host, const char* what) {
  if (host.empty()) return nullptr;
  T* ptr = nullptr;
  const cudaError_t err = cudaMalloc(&ptr, host.size() * sizeof(T));
  if (err != cudaSuccess) {
    cudaGetLastError();
    throw std::runtime_error(std::string("Cannot allocate ") + what + ": " + cudaGetErrorString(err));
  }
  const cudaError_t copied = cudaMemcpy(ptr, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice);
  if (copied != cudaSuccess) cudaFree(ptr);
  ORNEX_CUDA_CHECK(copied, what);
  return ptr;
}

/// Runs `undo` when it goes out of scope before `dismiss` was called, that is when an exception leaves the scope.
template <typename F>
class Undo {
 public:
  explicit Undo(F undo) : undo_(std::move(undo)) {}
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() {
    if (!dismissed_) undo_();
  }
  void dismiss() { dismissed_ = true; }

 private:
  F undo_;
  bool dismissed_ = false;
};

const char* modelName(int model) {
  switch (model) {
    case 0: return "BWR";
    case 1: return "BW";
    case 2: return "ONE";
    case 3: return "Flatte";
  }
  return "unknown";
}

}  // namespace

std::vector<int> expandFreeIndices(const std::vector<double>& values, const std::vector<int>& indices) {
  std::vector<int> out;
  if (indices.empty()) return out;
  const int n = static_cast<int>(values.size());
  if (indices.size() == 1 && indices[0] == -1) {
    for (int i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  for (int i : indices)
    if (i >= 0 && i < n && std::find(out.begin(), out.end(), i) == out.end()) out.push_back(i);
  return out;
}

AmpCalc::AmpCalc() = default;

AmpCalc::~AmpCalc() {
  const DeviceGuard restoreDevice;
  releaseRecompute();
  for (auto& block : blocks_) {
    for (std::size_t i = 0; i < block.resonances.size(); ++i) {
      cudaSetDevice(static_cast<int>(i));
      if (block.resonances[i]) cudaFree(block.resonances[i]);
      if (i < block.params.size() && block.params[i]) cudaFree(block.params[i]);
      if (i < block.channels.size() && block.channels[i]) cudaFree(block.channels[i]);
      if (i < block.effCoupling.size() && block.effCoupling[i]) cudaFree(block.effCoupling[i]);
    }
  }
}

void AmpCalc::link(std::pair<int, int> dest, std::pair<int, int> src, const std::vector<Resonance>& resonances,
                   int k) {
  while (linkedResonances_.count(src) > 0) src = linkedResonances_.at(src);
  const DeviceResonance& s = blockResonances_.at(src.first).at(src.second);
  const Resonance& r = resonances.at(k);
  const std::string& srcName = blockNames_.at(src.first).at(src.second);
  if (s.modelType != static_cast<int>(r.getModelType()) ||
      s.nParams != static_cast<int>(r.getOrderedParams().size()))
    throw std::runtime_error("Cannot share the parameters of resonance " + r.getName() + " (" +
                             modelName(static_cast<int>(r.getModelType())) + ", " +
                             std::to_string(r.getOrderedParams().size()) + " parameters) with resonance " + srcName +
                             " (" + modelName(s.modelType) + ", " + std::to_string(s.nParams) +
                             " parameters): the models or parameter counts differ");
  linkedResonances_[dest] = src;
}

void AmpCalc::addBlock(std::shared_ptr<AmpCasDecay> cas, const std::vector<Resonance>& resonances, int ampOffset,
                       const std::vector<std::vector<int>>& freeIndices,
                       const std::vector<std::vector<std::vector<double>>>& ranges,
                       const std::set<std::string>& sharedNames, const std::map<std::string, std::string>& renames,
                       const std::string& chain, const std::map<std::string, std::string>& sharedChains) {
  const DeviceGuard restoreDevice;
  // A refused link or a failed upload leaves the calculator as it was.
  const std::size_t casBefore = casList_.size(), blocksBefore = blocks_.size(), slotsBefore = slots_.size();
  const auto linksBefore = linkedResonances_;
  const auto firstUseBefore = resonanceFirstUse_;
  const auto chainOwnerBefore = chainOwner_;
  const auto chainFirstUseBefore = chainFirstUse_;
  ResBlock block;
  Undo rollback([&] {
    ResBlock& added = blocks_.size() > blocksBefore ? blocks_.back() : block;
    for (std::size_t g = 0; g < added.resonances.size(); ++g) {
      cudaSetDevice(static_cast<int>(g));
      cudaFree(added.resonances[g]);
      cudaFree(added.params[g]);
      cudaFree(added.channels[g]);
    }
    casList_.resize(casBefore);
    blocks_.resize(blocksBefore);
    blockResonances_.resize(blocksBefore);
    blockParams_.resize(blocksBefore);
    blockChannels_.resize(blocksBefore);
    blockNames_.resize(blocksBefore);
    slots_.resize(slotsBefore);
    linkedResonances_ = linksBefore;
    resonanceFirstUse_ = firstUseBefore;
    chainOwner_ = chainOwnerBefore;
    chainFirstUse_ = chainFirstUseBefore;
  });
  int casIndex = -1;
  for (std::size_t i = 0; i < casList_.size(); ++i)
    if (casList_[i].get() == cas.get()) casIndex = static_cast<int>(i);
  if (casIndex < 0) {
    casIndex = static_cast<int>(casList_.size());
    casList_.push_back(cas);
  }
  const std::size_t nGpus = cas->getSLAmps().size();
  block.casIndex = casIndex;
  block.ampOffset = ampOffset;
  block.nRes = static_cast<int>(resonances.size());
  block.resonances.assign(nGpus, nullptr);
  block.params.assign(nGpus, nullptr);
  block.channels.assign(nGpus, nullptr);
  block.effCoupling.assign(nGpus, nullptr);

  std::vector<int> tags;
  std::vector<std::string> names;
  for (const auto& r : resonances) {
    tags.push_back(cas->getParticleIndex(r.getTag()));
    names.push_back(r.getName());
  }
  const ResonanceArrays arrays = buildResonanceArrays(resonances, tags);
  for (std::size_t g = 0; g < nGpus; ++g) {
    cudaSetDevice(static_cast<int>(g));
    block.resonances[g] = uploadOrThrow(arrays.records, "the resonance records of an amplitude block");
    block.params[g] = uploadOrThrow(arrays.params, "the resonance parameters of an amplitude block");
    block.channels[g] = uploadOrThrow(arrays.channels, "the resonance channels of an amplitude block");
  }
  const int blockIndex = static_cast<int>(blocks_.size());
  blockResonances_.push_back(arrays.records);
  blockParams_.push_back(arrays.params);
  blockChannels_.push_back(arrays.channels);
  blockNames_.push_back(names);
  blocks_.push_back(std::move(block));

  for (std::size_t k = 0; k < resonances.size(); ++k) {
    const Resonance& r = resonances[k];
    const std::string& name = r.getName();
    const std::pair<int, int> here(blockIndex, static_cast<int>(k));
    if (!chain.empty()) chainFirstUse_.emplace(std::make_pair(chain, name), here);
    if (sharedNames.count(name) > 0) {
      const auto renamed = renames.find(name);
      const std::string& lookup = renamed != renames.end() ? renamed->second : name;
      const auto linkedChain = sharedChains.find(name);
      if (linkedChain != sharedChains.end()) {
        const auto used = chainFirstUse_.find(std::make_pair(linkedChain->second, lookup));
        if (used != chainFirstUse_.end()) link(here, used->second, resonances, static_cast<int>(k));
        continue;
      }
      const auto owner = resonanceFirstUse_.find(lookup);
      if (owner != resonanceFirstUse_.end()) link(here, owner->second, resonances, static_cast<int>(k));
      continue;
    }
    const auto key = std::make_tuple(chain, name, r.getTag());
    if (!chain.empty()) {
      const auto owner = chainOwner_.find(key);
      if (owner != chainOwner_.end()) {
        link(here, owner->second, resonances, static_cast<int>(k));
        continue;
      }
      chainOwner_[key] = here;
    }
    resonanceFirstUse_[name] = here;
    const std::vector<double> values = r.getOrderedParams();
    const std::vector<int> free = expandFreeIndices(values, k < freeIndices.size() ? freeIndices[k]
                                                                                   : std::vector<int>());
    const std::vector<std::vector<double>> rangeList = k < ranges.size() ? ranges[k]
                                                                        : std::vector<std::vector<double>>();
    for (std::size_t l = 0; l < free.size(); ++l) {
      const int idx = free[l];
      const double value = values[idx];
      double low = value - std::fabs(value) * 0.5, high = value + std::fabs(value) * 0.5;
      if (l < rangeList.size() && rangeList[l].size() >= 2) {
        low = rangeList[l][0];
        high = rangeList[l][1];
      }
      slots_.push_back(ParamSlot{blockIndex, static_cast<int>(k), idx, value, low, high,
                                 name + "_" + r.getOrderedParamNames().at(idx)});
    }
  }
  rollback.dismiss();
}

void AmpCalc::checkPassOnDevice(std::size_t g, int offset, int nEv, const std::string& where) const {
  for (const ResBlock& block : blocks_) {
    const std::vector<std::size_t>& held = casList_[block.casIndex]->getNEventsVec();
    if (g >= block.params.size() || g >= held.size())
      throw std::invalid_argument(where + "the amplitude blocks hold " + std::to_string(block.params.size()) +
                                  " devices");
    const long long end = static_cast<long long>(offset) + nEv;
    if (end > static_cast<long long>(held[g]))
      throw std::invalid_argument(where + "events " + std::to_string(offset) + " .. " + std::to_string(end - 1) +
                                  " of the pass reach beyond the " + std::to_string(held[g]) +
                                  " events of the device");
  }
}

std::vector<std::string> AmpCalc::slotNames() const {
  std::vector<std::string> out;
  for (const auto& s : slots_) out.push_back(s.name);
  return out;
}

__global__ void updateResonanceParamsKernel(double* params, const DeviceResonance* res, int nRes, const double* theta,
                                            const int* resIndex, const int* paramIndex, const int* thetaIndex, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n) return;
  const int r = resIndex[i];
  if (r < nRes) params[res[r].paramOffset + paramIndex[i]] = theta[thetaIndex[i]];
}

__global__ void computeEffectiveCouplingKernel(float2* out, const thrust::complex<double>* slAmps, const float2* v,
                                               int, long long n, int cBegin, int cEnd) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= n) return;
  double re = 0.0, im = 0.0;
  for (int c = cBegin; c < cEnd; ++c) {
    const thrust::complex<double> a = slAmps[static_cast<long long>(c) * n + i];
    const double vr = v[c].x, vi = v[c].y;
    re += a.real() * vr - a.imag() * vi;
    im += a.real() * vi + a.imag() * vr;
  }
  out[i] = make_float2(static_cast<float>(re), static_cast<float>(im));
}

void AmpCalc::releaseRecompute() {
  const DeviceGuard restoreDevice;
  for (std::size_t g = 0; g < recompute_.theta.size(); ++g) {
    cudaSetDevice(static_cast<int>(g));
    cudaFree(recompute_.theta[g]);
    cudaFree(recompute_.offsets[g]);
    for (auto& lists : recompute_.slotLists) cudaFree(lists[g]);
  }
  recompute_ = RecomputeCache();
}

void AmpCalc::prepareRecompute(std::size_t nDevices) {
  if (recompute_.theta.size() == nDevices && recompute_.nSlots == slots_.size() &&
      recompute_.slotLists.size() == blocks_.size())
    return;
  releaseRecompute();
  // A failed upload must not leave a cache that looks complete.
  Undo release([this] { releaseRecompute(); });
  recompute_.nSlots = slots_.size();
  recompute_.theta.assign(nDevices, nullptr);
  recompute_.offsets.assign(nDevices, nullptr);
  recompute_.offsetsHost.assign(nDevices, std::vector<int>());
  recompute_.slotLists.assign(blocks_.size(), std::vector<int*>(nDevices, nullptr));
  recompute_.slotCount.assign(blocks_.size(), 0);
  recompute_.blockSlots.assign(blocks_.size(), std::vector<int>());
  for (std::size_t s = 0; s < slots_.size(); ++s) {
    recompute_.blockSlots[slots_[s].block].push_back(static_cast<int>(s));
    for (const auto& [dest, src] : linkedResonances_)
      if (src.first == slots_[s].block && src.second == slots_[s].res && dest.first != slots_[s].block)
        recompute_.blockSlots[dest.first].push_back(static_cast<int>(s));
  }
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    std::vector<int> resIndex, paramIndex, thetaIndex;
    for (std::size_t s = 0; s < slots_.size(); ++s)
      if (slots_[s].block == static_cast<int>(b)) {
        resIndex.push_back(slots_[s].res);
        paramIndex.push_back(slots_[s].paramIndex);
        thetaIndex.push_back(static_cast<int>(s));
      }
    recompute_.slotCount[b] = static_cast<int>(resIndex.size());
    std::vector<int> lists = resIndex;
    lists.insert(lists.end(), paramIndex.begin(), paramIndex.end());
    lists.insert(lists.end(), thetaIndex.begin(), thetaIndex.end());
    for (std::size_t g = 0; g < nDevices && g < blocks_[b].params.size(); ++g) {
      cudaSetDevice(static_cast<int>(g));
      recompute_.slotLists[b][g] = uploadOrThrow(lists, "the slot lists of the recomputation");
    }
  }
  for (std::size_t g = 0; g < nDevices; ++g) {
    cudaSetDevice(static_cast<int>(g));
    if (cudaMalloc(&recompute_.theta[g], recompute_.nSlots * sizeof(double)) != cudaSuccess) {
      cudaGetLastError();
      recompute_.theta[g] = nullptr;
      throw std::runtime_error("Cannot allocate the resonance parameters on device " + std::to_string(g));
    }
  }
  release.dismiss();
}

std::vector<std::pair<int, int>> AmpCalc::movingColumns() const {
  std::vector<bool> moving(blocks_.size(), false);
  for (const ParamSlot& slot : slots_) {
    moving.at(static_cast<std::size_t>(slot.block)) = true;
    for (const auto& [dest, src] : linkedResonances_)
      if (src.first == slot.block && src.second == slot.res) moving.at(static_cast<std::size_t>(dest.first)) = true;
  }
  std::vector<std::pair<int, int>> out;
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    const int count = static_cast<int>(casList_[blocks_[b].casIndex]->getNSLCombs());
    if (moving[b] && count > 0) out.emplace_back(blocks_[b].ampOffset, count);
  }
  return out;
}

std::vector<bool> AmpCalc::staleBlocks(const std::vector<double>& theta, const std::vector<float2*>& amps) const {
  const bool known = recompute_.applied.size() == theta.size() && recompute_.appliedAmps == amps;
  std::vector<bool> stale(blocks_.size(), false);
  for (std::size_t b = 0; b < blocks_.size(); ++b)
    for (int s : recompute_.blockSlots[b])
      if (!known || recompute_.applied[s] != theta[s]) stale[b] = true;
  return stale;
}

std::vector<bool> AmpCalc::writeParameters(const std::vector<float2*>& amps, const double* theta,
                                           const std::vector<std::vector<int>>& evOffsets,
                                           const std::vector<std::vector<int>>& ampOffsets) {
  const int n = static_cast<int>(slots_.size());
  prepareRecompute(amps.size());
  std::vector<double>& thetaHost = recompute_.thetaHost;
  thetaHost.resize(static_cast<std::size_t>(n));
  ORNEX_CUDA_CHECK(cudaMemcpy(thetaHost.data(), theta, n * sizeof(double), cudaMemcpyDeviceToHost),
                   "copying the resonance parameters");
  for (std::size_t g = 0; g < amps.size(); ++g) {
    cudaSetDevice(static_cast<int>(g));
    if (g == 0)
      ORNEX_CUDA_CHECK(cudaMemcpy(recompute_.theta[g], theta, n * sizeof(double), cudaMemcpyDeviceToDevice),
                       "copying the resonance parameters");
    else
      ORNEX_CUDA_CHECK(cudaMemcpyPeer(recompute_.theta[g], static_cast<int>(g), theta, 0, n * sizeof(double)),
                       "copying the resonance parameters");
    uploadOffsetRows(g, evOffsets.at(g), ampOffsets.at(g));
  }
  const std::vector<bool> stale = staleBlocks(thetaHost, amps);
  // Until every column is written the buffers hold columns of no known theta, and the derivatives of the blocks
  // whose parameters change are those of no known parameters.
  recompute_.applied.clear();
  for (std::size_t b = 0; b < blocks_.size() && b < derivatives_.current.size(); ++b)
    if (stale[b]) derivatives_.current[b] = false;
  for (std::size_t g = 0; g < amps.size(); ++g) {
    cudaSetDevice(static_cast<int>(g));
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      const int count = recompute_.slotCount[b];
      if (count == 0 || g >= blocks_[b].params.size()) continue;
      const int* lists = recompute_.slotLists[b][g];
      ORNEX_CUDA_CHECK(ORNEX_LAUNCH(updateResonanceParamsKernel, dim3((count + 255) / 256), dim3(256), 0,
                                    blocks_[b].params[g], blocks_[b].resonances[g], blocks_[b].nRes,
                                    static_cast<const double*>(recompute_.theta[g]), lists, lists + count,
                                    lists + 2 * count, count),
                       "updateResonanceParamsKernel");
      ORNEX_CUDA_CHECK(cudaDeviceSynchronize(), "updateResonanceParamsKernel");
    }
    for (const auto& [dest, src] : linkedResonances_) {
      const DeviceResonance& s = blockResonances_[src.first][src.second];
      const DeviceResonance& t = blockResonances_[dest.first][dest.second];
      if (s.nParams > 0)
        ORNEX_CUDA_CHECK(cudaMemcpy(blocks_[dest.first].params[g] + t.paramOffset,
                                    blocks_[src.first].params[g] + s.paramOffset, s.nParams * sizeof(double),
                                    cudaMemcpyDeviceToDevice),
                         "copying the shared resonance parameters");
    }
  }
  return stale;
}

void AmpCalc::uploadOffsetRows(std::size_t g, const std::vector<int>& evOffsets, const std::vector<int>& ampOffsets) {
  std::vector<int> rows = ampOffsets;
  rows.insert(rows.end(), evOffsets.begin(), evOffsets.end());
  // New offsets place the columns elsewhere: no column is known to be in place.
  if (rows != recompute_.offsetsHost[g]) recompute_.applied.clear();
  if (rows.size() != recompute_.offsetsHost[g].size()) {
    cudaFree(recompute_.offsets[g]);
    recompute_.offsets[g] = nullptr;
    recompute_.offsetsHost[g].clear();
    recompute_.offsets[g] = uploadOrThrow(rows, "the sample offsets of the recomputation");
    recompute_.offsetsHost[g] = rows;
  } else if (rows != recompute_.offsetsHost[g]) {
    ORNEX_CUDA_CHECK(cudaMemcpy(recompute_.offsets[g], rows.data(), rows.size() * sizeof(int), cudaMemcpyHostToDevice),
                     "copying the sample offsets of the recomputation");
    recompute_.offsetsHost[g] = rows;
  }
}

void AmpCalc::columnsWritten(const std::vector<float2*>& amps) {
  recompute_.applied = recompute_.thetaHost;
  recompute_.appliedAmps = amps;
}

bool AmpCalc::reComputeAmps(std::vector<float2*>& amps, const double* theta, int nAmps,
                            const std::vector<std::vector<int>>& evOffsets,
                            const std::vector<std::vector<int>>& ampOffsets, std::size_t nPol, double d,
                            bool lineShapeDerivatives) {
  if (slots_.empty() || blocks_.empty()) return false;
  // theta is on the main device 0, whichever device the caller left current.
  const DeviceGuard restoreDevice(0);
  const std::vector<bool> stale = writeParameters(amps, theta, evOffsets, ampOffsets);
  if (lineShapeDerivatives) prepareDerivatives(amps.size(), d);
  bool wrote = false;
  for (std::size_t g = 0; g < amps.size(); ++g) {
    cudaSetDevice(static_cast<int>(g));
    const int nRows = static_cast<int>(ampOffsets.at(g).size());
    const int* dAmpOffsets = recompute_.offsets[g];
    const int* dEvOffsets = dAmpOffsets ? dAmpOffsets + nRows : nullptr;
    // The stale blocks of equal event counts (all topologies of a device share their events) are written in one
    // pass over the rows, with the line-shape derivatives of those that have derivative items; blocks whose
    // derivatives alone are not current join the pass without their columns.
    std::map<int, std::vector<ColumnBlock>> passes;
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      const bool derivatives = lineShapeDerivatives && derivatives_.blockItems[b] > 0 && !derivatives_.current[b];
      if (!stale[b] && !derivatives) continue;
      const AmpCasDecay& t = *casList_[blocks_[b].casIndex];
      const int nEv = static_cast<int>(t.getNEventsVec().at(g));
      if (nEv == 0 || t.getNSLCombs() == 0) continue;
      wrote = wrote || stale[b];
      passes[nEv].push_back(columnBlock(b, g, stale[b], lineShapeDerivatives));
    }
    for (const auto& [nEv, pass] : passes)
      computeResonanceColumns(amps[g], pass.data(), static_cast<int>(pass.size()), nEv, static_cast<int>(nPol),
                              dAmpOffsets, dEvOffsets, nRows, nAmps, d);
  }
  if (lineShapeDerivatives)
    for (std::size_t b = 0; b < blocks_.size(); ++b)
      if (derivatives_.blockItems[b] > 0) derivatives_.current[b] = true;
  columnsWritten(amps);
  return wrote;
}

ColumnPlan AmpCalc::planColumns(const std::vector<float2*>& amps, const double* theta,
                                const std::vector<std::vector<int>>& evOffsets,
                                const std::vector<std::vector<int>>& ampOffsets) {
  ColumnPlan plan;
  plan.stale.resize(amps.size());
  plan.nEv.assign(amps.size(), 0);
  if (slots_.empty() || blocks_.empty()) return plan;
  const DeviceGuard restoreDevice(0);
  derivativeItems();
  const std::vector<bool> stale = writeParameters(amps, theta, evOffsets, ampOffsets);
  for (std::size_t g = 0; g < amps.size(); ++g) {
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      const AmpCasDecay& t = *casList_[blocks_[b].casIndex];
      const int nEv = g < t.getNEventsVec().size() ? static_cast<int>(t.getNEventsVec()[g]) : 0;
      if (b == 0) plan.nEv[g] = nEv;
      if (nEv != plan.nEv[g]) plan.nEv[g] = -1;
      if (!stale[b] || nEv == 0 || t.getNSLCombs() == 0 || g >= blocks_[b].params.size()) continue;
      plan.stale[g].push_back(columnBlock(b, g, true, false));
      plan.wrote = true;
    }
  }
  return plan;
}

ColumnBlock AmpCalc::itemBlock(std::size_t j, std::size_t g) const {
  return columnBlock(static_cast<std::size_t>(derivatives_.items.at(j).block), g, false, false);
}

ColumnBlock AmpCalc::columnBlock(std::size_t b, std::size_t g, bool writeColumns, bool derivatives) const {
  const ResBlock& block = blocks_[b];
  const AmpCasDecay& t = *casList_[block.casIndex];
  ColumnBlock out{t.getVertexKinematics()[g],     static_cast<int>(t.getNTerms()),
                  t.getDeviceSLCombs()[g],        t.getDeviceLineShapeGroups()[g],
                  t.getNLineShapeGroups(),        t.getSLAmps()[g],
                  block.resonances[g],            block.nRes,
                  block.params[g],                block.channels[g],
                  t.getDecayNodes()[g],           static_cast<int>(t.getDecayChainSize()),
                  static_cast<int>(t.getNSLCombs()), block.ampOffset};
  out.writeColumns = writeColumns;
  if (derivatives && derivatives_.blockItems[b] > 0 && g < derivatives_.records[b].size()) {
    out.derivatives = derivatives_.records[b][g].get();
    out.nDerivatives = derivatives_.records[b][g] ? derivatives_.blockItems[b] : 0;
    out.derivativeVars = derivatives_.blockVars[b];
  }
  return out;
}

const std::vector<DerivativeItem>& AmpCalc::derivativeItems() {
  if (derivatives_.built && derivatives_.nBlocks == blocks_.size() && derivatives_.nSlots == slots_.size())
    return derivatives_.items;
  derivatives_ = DerivativeCache();
  std::vector<DerivativeItem> items;
  auto add = [&](std::pair<int, int> at, std::pair<int, int> owner) {
    const DeviceResonance& record = blockResonances_.at(at.first).at(at.second);
    DerivativeItem item{at.first, at.second, {}, {}};
    std::string names;
    for (std::size_t s = 0; s < slots_.size(); ++s)
      if (slots_[s].block == owner.first && slots_[s].res == owner.second &&
          lineShapeReadsParam(record, slots_[s].paramIndex)) {
        item.paramIndex.push_back(slots_[s].paramIndex);
        item.slotIndex.push_back(static_cast<int>(s));
        names += (names.empty() ? "" : ", ") + slots_[s].name;
      }
    if (item.paramIndex.empty()) return;
    if (item.paramIndex.size() > static_cast<std::size_t>(kMaxLineShapeParams))
      throw std::runtime_error("computeResonanceGradient: the resonance with the free parameters " + names +
                               " has more than " + std::to_string(kMaxLineShapeParams) +
                               " free line-shape parameters");
    items.push_back(std::move(item));
  };
  for (std::size_t j = 0; j < blocks_.size(); ++j)
    for (int r = 0; r < blocks_[j].nRes; ++r) add({static_cast<int>(j), r}, {static_cast<int>(j), r});
  for (const auto& [linked, owner] : linkedResonances_) add(linked, owner);
  derivatives_.items = std::move(items);
  derivatives_.blockItems.assign(blocks_.size(), 0);
  derivatives_.blockVars.assign(blocks_.size(), 0);
  for (const DerivativeItem& item : derivatives_.items) {
    ++derivatives_.blockItems[item.block];
    derivatives_.blockVars[item.block] =
        std::max(derivatives_.blockVars[item.block], static_cast<int>(item.paramIndex.size()));
  }
  derivatives_.current.assign(blocks_.size(), false);
  derivatives_.nBlocks = blocks_.size();
  derivatives_.nSlots = slots_.size();
  derivatives_.built = true;
  return derivatives_.items;
}

void AmpCalc::prepareDerivatives(std::size_t nDevices, double d) {
  derivativeItems();
  DerivativeCache& c = derivatives_;
  // Derivatives at another barrier radius are those of other line shapes.
  if (c.d != d) c.current.assign(c.current.size(), false);
  c.d = d;
  if (c.values.size() == nDevices) return;
  const std::size_t nBlocks = blocks_.size();
  // A failed allocation leaves no arrays that look complete.
  auto reset = [&c, nBlocks](std::size_t devices) {
    c.values.clear();
    c.base.assign(devices, std::vector<long long>(c.items.size(), 0));
    c.records.clear();
    c.records.resize(nBlocks);
    for (auto& perDevice : c.records) perDevice.resize(devices);
    c.current.assign(nBlocks, false);
  };
  Undo release([&reset] { reset(0); });
  reset(nDevices);
  for (std::size_t g = 0; g < nDevices; ++g) {
    const int device = static_cast<int>(g);
    // Item j takes nGroups x nTerms x nVars runs of its topology's events on the device.
    long long total = 0;
    for (std::size_t j = 0; j < c.items.size(); ++j) {
      const AmpCasDecay& t = *casList_[blocks_[c.items[j].block].casIndex];
      const long long nEv = g < t.getNEventsVec().size() ? static_cast<long long>(t.getNEventsVec()[g]) : 0;
      c.base[g][j] = total;
      if (t.getNSLCombs() > 0)
        total += static_cast<long long>(t.getNLineShapeGroups()) * static_cast<long long>(t.getNTerms()) *
                 static_cast<long long>(c.items[j].paramIndex.size()) * nEv;
    }
    c.values.emplace_back(device, static_cast<std::size_t>(total), "the line-shape derivatives");
    std::vector<std::vector<LineShapeDerivative>> perBlock(nBlocks);
    for (std::size_t j = 0; j < c.items.size(); ++j) {
      const DerivativeItem& item = c.items[j];
      LineShapeDerivative record{};
      record.res = item.res;
      record.nVars = static_cast<int>(item.paramIndex.size());
      for (int k = 0; k < kMaxLineShapeParams; ++k)
        record.paramIndex[k] = k < record.nVars ? item.paramIndex[k] : -1;
      record.out = c.values[g] ? c.values[g].get() + c.base[g][j] : nullptr;
      perBlock[item.block].push_back(record);
    }
    for (std::size_t b = 0; b < nBlocks; ++b) {
      if (perBlock[b].empty() || !perBlock[b].front().out) continue;
      c.records[b][g] = DeviceBuffer<LineShapeDerivative>(device, perBlock[b].size(), "the line-shape derivative records");
      DeviceGuard onDevice(device);
      ORNEX_CUDA_CHECK(cudaMemcpy(c.records[b][g].get(), perBlock[b].data(),
                                  perBlock[b].size() * sizeof(LineShapeDerivative), cudaMemcpyHostToDevice),
                       "copying the line-shape derivative records");
    }
  }
  release.dismiss();
}

void AmpCalc::ensureLineShapeDerivatives(double d) {
  if (slots_.empty() || blocks_.empty()) return;
  const DeviceGuard restoreDevice;
  std::size_t nDevices = 0;
  for (const auto& block : blocks_) nDevices = std::max(nDevices, block.params.size());
  prepareDerivatives(nDevices, d);
  std::vector<std::size_t> pending;
  for (std::size_t b = 0; b < blocks_.size(); ++b)
    if (derivatives_.blockItems[b] > 0 && !derivatives_.current[b]) pending.push_back(b);
  if (pending.empty()) return;
  for (std::size_t g = 0; g < nDevices; ++g) {
    cudaSetDevice(static_cast<int>(g));
    std::map<int, std::vector<ColumnBlock>> passes;
    for (std::size_t b : pending) {
      const AmpCasDecay& t = *casList_[blocks_[b].casIndex];
      const int nEv = g < t.getNEventsVec().size() ? static_cast<int>(t.getNEventsVec()[g]) : 0;
      if (nEv == 0 || t.getNSLCombs() == 0 || g >= blocks_[b].params.size()) continue;
      passes[nEv].push_back(columnBlock(b, g, false, true));
    }
    for (const auto& [nEv, pass] : passes)
      computeResonanceColumns(nullptr, pass.data(), static_cast<int>(pass.size()), nEv, 1, nullptr, nullptr, 0, 0, d);
  }
  for (std::size_t b : pending) derivatives_.current[b] = true;
}

const thrust::complex<double>* AmpCalc::lineShapeDerivatives(std::size_t j, std::size_t g) const {
  if (g >= derivatives_.values.size() || !derivatives_.values[g]) return nullptr;
  const AmpCasDecay& t = *casList_[blocks_[derivatives_.items.at(j).block].casIndex];
  if (t.getNSLCombs() == 0 || g >= t.getNEventsVec().size() || t.getNEventsVec()[g] == 0) return nullptr;
  return derivatives_.values[g].get() + derivatives_.base[g][j];
}

void AmpCalc::computeEffectiveCoupling(const float2* couplings, int) {
  if (casList_.empty() || blocks_.empty()) return;
  int g = 0;
  cudaGetDevice(&g);
  for (auto& block : blocks_) {
    const AmpCasDecay& t = *casList_[block.casIndex];
    if (static_cast<std::size_t>(g) >= t.getNEventsVec().size()) continue;
    const long long n = static_cast<long long>(t.getNEventsVec()[g]) * static_cast<long long>(t.getNPolarizations());
    const long long nTerms = static_cast<long long>(t.getNTerms());
    if (n == 0) continue;
    if (!block.effCoupling[g]) {
      if (cudaMalloc(&block.effCoupling[g], nTerms * n * sizeof(float2)) != cudaSuccess) {
        cudaGetLastError();
        block.effCoupling[g] = nullptr;
        throw std::runtime_error("Cannot allocate the effective couplings on device " + std::to_string(g));
      }
    }
    const long long termStride = static_cast<long long>(t.getTermStride(g));
    for (long long term = 0; term < nTerms; ++term) {
      ORNEX_CUDA_CHECK(
          ORNEX_LAUNCH(computeEffectiveCouplingKernel, dim3(static_cast<unsigned int>((n + 255) / 256)), dim3(256),
                       0, block.effCoupling[g] + term * n,
                       static_cast<const thrust::complex<double>*>(t.getSLAmps()[g] + term * termStride),
                       couplings + block.ampOffset, static_cast<int>(t.getNSLCombs()), n, 0,
                       static_cast<int>(t.getNSLCombs())),
          "computeEffectiveCouplingKernel");
      ORNEX_CUDA_CHECK(cudaDeviceSynchronize(), "computeEffectiveCouplingKernel");
    }
  }
}

}  // namespace ornex
