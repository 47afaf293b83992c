// Second derivatives of the likelihood in the free resonance parameters: the host side of the chunked stage and
// combine kernels (see ThetaHessianKernels.h).

#include <algorithm>
#include <array>
#include <atomic>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "amplitudes/AmpCalc.h"
#include "DeviceBuffer.h"
#include "Workspace.h"
#include "hessian/ThetaHessianCache.h"
#include "hessian/ThetaHessianKernels.h"
#include "likelihood/LikelihoodKernels.h"

namespace ornex {

// Named, not anonymous: the module compiles every source in one translation unit.
namespace thetahessian {

std::atomic<bool> gSlopesEnabled{true};

/// Upper bound in bytes of one device's chunk arrays (also at most a quarter of its memory free beside the chunk
/// kernels' local memory).
constexpr std::size_t kThetaChunkBytes = std::size_t(64) << 20;
/// The largest y dimension of a launch grid.
constexpr int kMaxGridY = 65535;

/// One block with variables: where its variables, their (record, parameter) pairs and its chunk entries sit.
struct StagePlan {
  int block;
  int nVars;
  int firstVar;
  int qOffset;
  int wOffset;
};

/// The blocks that take part, the variable list (theta indices, and (record, parameter index) pairs in variable
/// order, two ints per variable) and the chunk strides.
struct ThetaPlan {
  std::vector<StagePlan> stages;
  std::vector<ThetaVariable> vars;
  std::vector<int> varParams;
  int qStride = 0;
  int wStride = 0;
  int nPol = 0;
};

/// The slots behind resonance r of block j: its own, or its link source's.
std::vector<int> resonanceSlots(const AmpCalc& calc, int j, int r) {
  std::pair<int, int> owner(j, r);
  const auto link = calc.linkedResonances().find(owner);
  if (link != calc.linkedResonances().end()) owner = link->second;
  std::vector<int> out;
  for (std::size_t s = 0; s < calc.slots().size(); ++s)
    if (calc.slots()[s].block == owner.first && calc.slots()[s].res == owner.second) out.push_back(static_cast<int>(s));
  return out;
}

/// Lays out every block whose line shapes read free parameters: one variable per slot of a resonance of the block
/// (or of its link source) that the resonance's line shape reads, as the gradient counts them.
ThetaPlan planThetaHessian(const AmpCalc& calc, int nPol) {
  ThetaPlan plan;
  plan.nPol = nPol;
  for (std::size_t ju = 0; ju < calc.blocks().size(); ++ju) {
    const int j = static_cast<int>(ju);
    const ResBlock& block = calc.blocks()[ju];
    std::vector<std::pair<int, int>> read;  // (record, slot) of every variable
    for (int r = 0; r < block.nRes; ++r)
      for (int slot : resonanceSlots(calc, j, r))
        if (lineShapeReadsParam(calc.blockResonances(j).at(r), calc.slots()[slot].paramIndex)) read.push_back({r, slot});
    if (read.empty()) continue;
    const int nLocal = static_cast<int>(read.size());
    const int nSL = static_cast<int>(calc.casList()[block.casIndex]->getNSLCombs());
    const StagePlan stage{j, nLocal, static_cast<int>(plan.vars.size()), plan.qStride, plan.wStride};
    for (int a = 0; a < nLocal; ++a) {
      const auto [r, slot] = read[a];
      plan.vars.push_back(ThetaVariable{slot, block.ampOffset, nSL, nLocal, a, stage.qOffset, stage.wOffset});
      plan.varParams.push_back(r);
      plan.varParams.push_back(calc.slots()[slot].paramIndex);
    }
    plan.qStride += nLocal * nLocal;
    plan.wStride += nSL * nLocal;
    plan.stages.push_back(stage);
  }
  return plan;
}

/// The prefix of messages about one device.
std::string onDevice(int device) { return "computeUnifiedHessian on device " + std::to_string(device) + ": "; }

/// Throws std::runtime_error naming the device and the step when err is an error (the error state is cleared).
void checkStep(cudaError_t err, int device, const std::string& what) {
  if (err == cudaSuccess) return;
  cudaGetLastError();
  throw std::runtime_error(onDevice(device) + what + " failed: " + cudaGetErrorString(err));
}

/// The polarization count of the blocks' topologies; refuses nT other than the slot count, topologies with
/// different counts, or a block beyond the K columns.
int checkThetaBlocks(const AmpCalc& calc, int nT, int K) {
  const std::string where = "computeUnifiedHessian: ";
  if (nT != static_cast<int>(calc.nFreeResParams()))
    throw std::invalid_argument(where + "nT = " + std::to_string(nT) + " but the blocks have " +
                                std::to_string(calc.nFreeResParams()) + " free resonance parameters");
  const int nPol = static_cast<int>(calc.casList()[calc.blocks().front().casIndex]->getNPolarizations());
  for (std::size_t j = 0; j < calc.blocks().size(); ++j) {
    const ResBlock& block = calc.blocks()[j];
    const AmpCasDecay& cas = *calc.casList()[block.casIndex];
    if (static_cast<int>(cas.getNPolarizations()) != nPol)
      throw std::invalid_argument(where + "block " + std::to_string(j) + " has " +
                                  std::to_string(cas.getNPolarizations()) + " polarizations, block 0 has " +
                                  std::to_string(nPol));
    if (block.ampOffset + static_cast<long long>(cas.getNSLCombs()) > K)
      throw std::invalid_argument(where + "block " + std::to_string(j) + " reaches column " +
                                  std::to_string(block.ampOffset + cas.getNSLCombs() - 1) + " of " + std::to_string(K) +
                                  " amplitude columns");
  }
  return nPol;
}

/// Refuses negative counts or offsets, a device with events but no coupling or amplitude array, a device the blocks
/// do not hold, and a pass beyond a device's events.
void checkThetaDevices(const AmpCalc& calc, const std::vector<int>& nEv, const std::vector<int>& offsets,
                       const std::vector<const float2*>& couplings, const std::vector<const float2*>& amps) {
  const std::string where = "computeUnifiedHessian: ";
  for (std::size_t g = 0; g < nEv.size(); ++g) {
    const std::string at = where + "device " + std::to_string(g) + ": ";
    if (nEv[g] < 0 || offsets[g] < 0)
      throw std::invalid_argument(at + "negative event count " + std::to_string(nEv[g]) + " or offset " +
                                  std::to_string(offsets[g]));
    if (nEv[g] == 0) continue;
    if (g >= couplings.size() || g >= amps.size() || !couplings[g] || !amps[g])
      throw std::invalid_argument(at + "no coupling or amplitude array for a device with events");
    calc.checkPassOnDevice(g, offsets[g], nEv[g], at);
  }
}

/// The outputs in thetaOutput order.
constexpr std::size_t kNOutputs = kThetaOutputCount;

std::array<double*, kNOutputs> outputArray(const ThetaOutputs& o) {
  std::array<double*, kNOutputs> out{};
  for (std::size_t i = 0; i < kNOutputs; ++i) out[i] = thetaOutput(o, static_cast<int>(i));
  return out;
}

/// Zeroed private copies, on one device, of the outputs the caller gave (the others null), in `storage` (grown as
/// needed and kept by the cache); `landing` on the main device receives them from another device.
struct OutputBuffers {
  std::array<double*, kNOutputs> values{};
  std::array<int, kNOutputs> sizes{};
  int device;
  ThetaHessianCache::Outputs& landing;

  OutputBuffers(int device, const ThetaOutputs& given, int nT, int K, ThetaHessianCache::Outputs& storage,
                ThetaHessianCache::Outputs& landing)
      : device(device), landing(landing) {
    const std::array<double*, kNOutputs> wanted = outputArray(given);
    DeviceGuard on(device);
    for (std::size_t o = 0; o < kNOutputs; ++o) {
      const int size = thetaOutputSize(static_cast<int>(o), nT, K);
      if (!wanted[o] || size == 0) continue;
      values[o] = ensureDeviceBuffer(storage[o], device, static_cast<std::size_t>(size),
                                     onDevice(device) + "the private outputs");
      sizes[o] = size;
      checkStep(cudaMemset(values[o], 0, static_cast<std::size_t>(size) * sizeof(double)), device,
                "zeroing the private outputs");
    }
  }

  ThetaOutputs pointers() const {
    return {values[0], values[1], values[2], values[3], values[4], values[5], values[6]};
  }

  /// targets[o] += values[o] for every held output, on `main` (current); the values may live on another device.
  void addInto(const std::array<double*, kNOutputs>& targets, int main) const {
    for (std::size_t o = 0; o < kNOutputs; ++o) {
      if (!values[o]) continue;
      const std::size_t n = static_cast<std::size_t>(sizes[o]);
      const double* x = values[o];
      if (device != main) {
        double* moved = ensureDeviceBuffer(landing[o], main, n, onDevice(main) + "the gathered outputs");
        checkStep(cudaMemcpyPeer(moved, main, values[o], device, n * sizeof(double)), main,
                  "copying the outputs of device " + std::to_string(device));
        x = moved;
      }
      checkStep(ORNEX_LAUNCH(daxpy_kernel, dim3(static_cast<unsigned int>((n + 255) / 256)), dim3(256), 0, targets[o],
                             x, 1.0, static_cast<int>(n)),
                main, "daxpy_kernel");
      checkStep(cudaDeviceSynchronize(), main, "daxpy_kernel");
    }
  }
};

/// The chunk arrays of one device, sized for `events` events, in the device's cache.
struct ChunkBuffers {
  thrust::complex<double>*S, *dS, *W;
  double *I, *d1, *Q;

  ChunkBuffers(int device, const ThetaPlan& plan, std::size_t events, ThetaHessianCache::Device& cache) {
    const std::string what = onDevice(device) + "the event chunk of " + std::to_string(events) + " events";
    const std::size_t nPol = static_cast<std::size_t>(plan.nPol), nA = plan.vars.size();
    S = ensureDeviceBuffer(cache.S, device, events * nPol, what);
    I = ensureDeviceBuffer(cache.I, device, events, what);
    dS = ensureDeviceBuffer(cache.dS, device, events * nA * nPol, what);
    d1 = ensureDeviceBuffer(cache.d1, device, events * nA, what);
    Q = ensureDeviceBuffer(cache.Q, device, events * static_cast<std::size_t>(plan.qStride), what);
    W = ensureDeviceBuffer(cache.W, device, events * static_cast<std::size_t>(plan.wStride), what);
  }

  ThetaChunk chunk(const ThetaPlan& plan, int nEv) const {
    return ThetaChunk{S, I, dS, d1, Q, W, nEv, static_cast<int>(plan.vars.size()), plan.nPol, plan.qStride,
                      plan.wStride};
  }
};

/// Events per chunk: the bytes of one event's chunk entries (with its share of the nSlots contribution slots: a row
/// of its own on a GPU, a row per block of kThetaCombineThreads events in the host build, as shapeContributionRows
/// lays them out) into min(kThetaChunkBytes, freeBytes / 4), rounded down to whole blocks of 256 when above 256, at
/// least 1 and at most nEv.
int chunkEvents(const ThetaPlan& plan, int nEv, std::size_t freeBytes, int nSlots) {
  const std::size_t nPol = static_cast<std::size_t>(plan.nPol), nA = plan.vars.size();
  const std::size_t slots = static_cast<std::size_t>(nSlots);
  const std::size_t slotsPerEvent =
      kPreferPlainReductions ? ((slots + 7) / 8 * 8 + kThetaCombineThreads - 1) / kThetaCombineThreads : slots;
  const std::size_t perEvent = 16 * nPol + 8 + 16 * nA * nPol + 8 * nA + 8 * static_cast<std::size_t>(plan.qStride) +
                               16 * static_cast<std::size_t>(plan.wStride) + 8 * slotsPerEvent;
  std::size_t events = std::min(kThetaChunkBytes, freeBytes / 4) / perEvent;
  if (events > 256) events -= events % 256;
  return static_cast<int>(std::max<std::size_t>(1, std::min<std::size_t>(events, static_cast<std::size_t>(nEv))));
}

/// Free bytes of the current device beside the local memory of every kernel a chunk launches.
std::size_t chunkFreeBytes() {
  return workspaceFreeBytes({kernelAddress(computeSfromAmpsKernel), kernelAddress(hessianCombineKernel),
                             kernelAddress(stageNominalMomentaKernel),
                             kernelAddress(hessianStageKernel), kernelAddress(stageSlopesKernel),
                             kernelAddress(reduceThetaContributionsKernel),
                             kernelAddress(reduceThetaContributionsRangesKernel)});
}

/// The bytes of the chunk arrays the device's cache holds: a pass may take them besides the free memory, so that
/// its chunks do not depend on what earlier passes left in the cache.
std::size_t heldChunkBytes(const ThetaHessianCache::Device& cache) {
  return cache.S.bytes() + cache.dS.bytes() + cache.W.bytes() + cache.I.bytes() + cache.d1.bytes() + cache.Q.bytes() +
         cache.rows.bytes() + cache.crossSums.bytes();
}

/// A device copy of a host table on `device` (current), in `buffer` (grown as needed).
template <typename T>
T* uploadTable(int device, const std::vector<T>& host, DeviceBuffer<T>& buffer, const std::string& what) {
  T* table = ensureDeviceBuffer(buffer, device, host.size(), onDevice(device) + what);
  if (!host.empty())
    checkStep(cudaMemcpy(table, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice), device,
              "uploading " + what);
  return table;
}

/// The arguments of one device's pass.
struct DevicePass {
  int device;
  int nEv;
  int offset;
  const float2* couplings;
  const float2* amps;
  int K;
  const double* weights;
  double sampleSign;
  int nT;
  double d;
};

/// What the stage kernel of `stage` reads on the pass's device, for a chunk starting at evFirst of the device's
/// event order; varParams is the device's copy of the plan's (record, parameter index) pairs, nominal the stage's
/// nominal break-up momenta (stageNominalMomenta).
ThetaStageBlock stageBlock(const AmpCalc& calc, const StagePlan& stage, const DevicePass& pass, const int* varParams,
                           int evFirst, const ThetaStageNumber* nominal, const StageSlopes* slopes = nullptr) {
  const int g = pass.device;
  const ResBlock& block = calc.blocks()[stage.block];
  const AmpCasDecay& t = *calc.casList()[block.casIndex];
  return ThetaStageBlock{t.getVertexKinematics()[g],
                         static_cast<int>(t.getNEventsVec().at(g)),
                         static_cast<int>(t.getNTerms()),
                         t.getDecayNodes()[g],
                         static_cast<int>(t.getDecayChainSize()),
                         t.getDeviceSLCombs()[g],
                         static_cast<int>(t.getNSLCombs()),
                         t.getSLAmps()[g],
                         block.resonances[g],
                         block.nRes,
                         block.params[g],
                         block.channels[g],
                         pass.couplings,
                         block.ampOffset,
                         varParams + 2 * stage.firstVar,
                         stage.nVars,
                         stage.firstVar,
                         stage.qOffset,
                         stage.wOffset,
                         evFirst,
                         pass.d,
                         nominal,
                         slopes};
}

/// The nominal break-up momenta of every stage's passes on the pass's device (current), one table per stage in
/// `tables` (grown as needed): they depend on the parameters alone, so the stage kernels read them instead of forming
/// them for every event.
std::vector<const ThetaStageNumber*> stageNominalMomenta(const AmpCalc& calc, const ThetaPlan& plan,
                                                         const DevicePass& pass, const int* varParams,
                                                         std::vector<DeviceBuffer<ThetaStageNumber>>& tables) {
  const int g = pass.device;
  if (tables.size() < plan.stages.size()) tables.resize(plan.stages.size());
  std::vector<const ThetaStageNumber*> out;
  for (std::size_t s = 0; s < plan.stages.size(); ++s) {
    const ThetaStageBlock b = stageBlock(calc, plan.stages[s], pass, varParams, 0, nullptr);
    const std::size_t count =
        static_cast<std::size_t>(stagePassCount(plan.stages[s].nVars)) * static_cast<std::size_t>(b.nNodes);
    ThetaStageNumber* table = ensureDeviceBuffer(tables[s], g, count, onDevice(g) + "the nominal break-up momenta");
    out.push_back(table);
    if (count == 0) continue;
    checkStep(ORNEX_LAUNCH(stageNominalMomentaKernel, dim3(static_cast<unsigned int>((count + 255) / 256)), dim3(256),
                           0, b, table),
              g, "stageNominalMomentaKernel");
  }
  return out;
}

/// Every stage's slopes on the pass's device (current): a StageSlopes and its factors per stage, from
/// stageSlopesKernel, in the device's cache; they too depend on the parameters alone.
std::vector<const StageSlopes*> stageSlopes(const AmpCalc& calc, const ThetaPlan& plan, const DevicePass& pass,
                                            const int* varParams, ThetaHessianCache::Device& cache) {
  const int g = pass.device;
  if (cache.slopes.size() < plan.stages.size()) cache.slopes.resize(plan.stages.size());
  if (cache.factors.size() < plan.stages.size()) cache.factors.resize(plan.stages.size());
  std::vector<const StageSlopes*> out;
  for (std::size_t s = 0; s < plan.stages.size(); ++s) {
    const ThetaStageBlock b = stageBlock(calc, plan.stages[s], pass, varParams, 0, nullptr);
    StageSlopes* slopes = ensureDeviceBuffer(cache.slopes[s], g, 1, onDevice(g) + "the stages' slopes");
    StageFactorSlopes* factors =
        ensureDeviceBuffer(cache.factors[s], g, static_cast<std::size_t>(b.nSL) * static_cast<std::size_t>(b.nNodes),
                           onDevice(g) + "the stages' slopes");
    checkStep(ORNEX_LAUNCH(stageSlopesKernel, dim3(1), dim3(1), 0, b, slopes, factors), g, "stageSlopesKernel");
    out.push_back(slopes);
  }
  return out;
}

/// What both forms of a device's pass read on its device (current), in its cache: the variable list, the variables'
/// (record, parameter index) pairs, every stage's nominal break-up momenta and, unless they are switched off, its
/// slopes.
struct PassTables {
  const ThetaVariable* vars;
  const int* varParams;
  std::vector<const ThetaStageNumber*> nominal;
  std::vector<const StageSlopes*> slopes;

  PassTables(const AmpCalc& calc, const ThetaPlan& plan, const DevicePass& pass, ThetaHessianCache::Device& cache)
      : vars(uploadTable(pass.device, plan.vars, cache.vars, "the variable list")),
        varParams(uploadTable(pass.device, plan.varParams, cache.varParams, "the variables' parameters")),
        nominal(stageNominalMomenta(calc, plan, pass, varParams, cache.nominal)) {
    if (thetaHessianSlopesEnabled()) slopes = stageSlopes(calc, plan, pass, varParams, cache);
  }

  /// What the stage kernels of stage s read for a chunk starting at evFirst of the device's event order.
  ThetaStageBlock stage(const AmpCalc& calc, const ThetaPlan& plan, const DevicePass& pass, std::size_t s,
                        int evFirst) const {
    return stageBlock(calc, plan.stages[s], pass, varParams, evFirst, nominal[s],
                      slopes.empty() ? nullptr : slopes[s]);
  }
};

#if !defined(ORNEX_CUDA_BUILD)

/// The host build's pass of one device (current): thetaHessianChunkKernel over kEventPassChunks chunks of the
/// events, then the sums of the chunks' rows into `out`.
void runChunkPass(const AmpCalc& calc, const ThetaPlan& plan, const DevicePass& pass, const ThetaOutputs& out,
                  ThetaHessianCache::Device& cache) {
  using C = thrust::complex<double>;
  const int g = pass.device;
  ThetaContributions rows = thetaContributionLayout(out, pass.nT, pass.K);
  if (rows.nSlots == 0) return;
  const PassTables tables(calc, plan, pass, cache);
  std::vector<ThetaStageBlock> stages;
  for (std::size_t s = 0; s < plan.stages.size(); ++s)
    stages.push_back(tables.stage(calc, plan, pass, s, pass.offset));
  const ThetaStageBlock* stageTable = uploadTable(g, stages, cache.stages, "the stage blocks");

  const long long sub = kThetaSubEvents, nPol = plan.nPol, nA = static_cast<long long>(plan.vars.size());
  const ThetaChunkStrides strides{cacheLineStride<C>(sub * nPol),
                                  cacheLineStride<double>(sub),
                                  cacheLineStride<C>(sub * nA * nPol),
                                  cacheLineStride<double>(sub * nA),
                                  cacheLineStride<double>(sub * plan.qStride),
                                  cacheLineStride<C>(sub * plan.wStride),
                                  cacheLineStride<double>(rows.nSlots),
                                  cacheLineStride<double>(chunkCrossSumsDoubles(pass.K, static_cast<int>(nA)))};
  // As many chunks as a quarter of the free memory holds, up to one per event.
  const std::size_t perChunk = 16 * static_cast<std::size_t>(strides.S + strides.dS + strides.W) +
                               8 * static_cast<std::size_t>(strides.I + strides.d1 + strides.Q + strides.row +
                                                            strides.cross);
  const int chunks = static_cast<int>(std::max<std::size_t>(
      1, std::min<std::size_t>((chunkFreeBytes() + heldChunkBytes(cache)) / 4 / perChunk,
                               static_cast<std::size_t>(std::min(pass.nEv, kEventPassChunks)))));
  const std::string what = onDevice(g) + "the chunks' scratch";
  const auto sized = [&](long long stride) { return static_cast<std::size_t>(chunks * stride); };
  C* S = ensureDeviceBuffer(cache.S, g, sized(strides.S), what);
  C* dS = ensureDeviceBuffer(cache.dS, g, sized(strides.dS), what);
  C* W = ensureDeviceBuffer(cache.W, g, sized(strides.W), what);
  double* I = ensureDeviceBuffer(cache.I, g, sized(strides.I), what);
  double* d1 = ensureDeviceBuffer(cache.d1, g, sized(strides.d1), what);
  double* Q = ensureDeviceBuffer(cache.Q, g, sized(strides.Q), what);
  double* crossSums = ensureDeviceBuffer(cache.crossSums, g, sized(strides.cross),
                                         onDevice(g) + "the chunks' coupling-theta sums");
  rows.values = ensureDeviceBuffer(cache.rows, g, sized(strides.row), onDevice(g) + "the chunks' contribution rows");
  rows.nEv = 1;
  rows.eventsPerRow = kThetaSubEvents;
  rows.slotStride = 1;
  rows.rowStride = strides.row;
  const long long polK = nPol * pass.K;
  const ThetaChunkArgs args{
      ThetaChunk{S, I, dS, d1, Q, W, 0, static_cast<int>(nA), plan.nPol, plan.qStride, plan.wStride},
      strides, rows, crossSums, stageTable, static_cast<int>(stages.size()), tables.vars,
      pass.amps + static_cast<long long>(pass.offset) * polK, pass.couplings, pass.K, pass.weights, pass.sampleSign,
      out, pass.nT, pass.nEv};
  checkStep(ORNEX_LAUNCH(thetaHessianChunkKernel, dim3(static_cast<unsigned int>(chunks)), dim3(1), 0, args), g,
            "thetaHessianChunkKernel");
  ThetaContributions sums = rows;
  sums.nEv = chunks;
  for (int first = 0; first < sums.nSlots; first += kMaxGridY) {
    const unsigned int count = static_cast<unsigned int>(std::min(kMaxGridY, sums.nSlots - first));
    checkStep(ORNEX_LAUNCH(reduceThetaContributionsRangesKernel, dim3(1, count), dim3(1), 0, sums, out, first), g,
              "reduceThetaContributionsRangesKernel");
  }
  checkStep(cudaDeviceSynchronize(), g, "the second-derivative kernels");
}

#endif

/// Runs the pass of one device (current) chunk by chunk, adding into `out` on that device.
void runDevicePass(const AmpCalc& calc, const ThetaPlan& plan, const DevicePass& pass, const ThetaOutputs& out,
                   ThetaHessianCache::Device& cache) {
#if !defined(ORNEX_CUDA_BUILD)
  if (thetaHessianChunkFormEnabled()) return runChunkPass(calc, plan, pass, out, cache);
#endif
  const int g = pass.device;
  ThetaContributions contributions = thetaContributionLayout(out, pass.nT, pass.K);
  if (contributions.nSlots == 0) return;
  const int chunkSize = chunkEvents(plan, pass.nEv, chunkFreeBytes() + heldChunkBytes(cache), contributions.nSlots);
  const ChunkBuffers buffers(g, plan, static_cast<std::size_t>(chunkSize), cache);
  const PassTables tables(calc, plan, pass, cache);
  ThetaContributions largest = contributions;  // the first chunk is the largest
  double* slots = ensureDeviceBuffer(cache.rows, g, shapeContributionRows(largest, chunkSize),
                                     onDevice(g) + "the per-event contributions");
  contributions.values = slots;
  const long long polK = static_cast<long long>(plan.nPol) * pass.K;
  for (int begin = 0; begin < pass.nEv; begin += chunkSize) {
    const int n = std::min(chunkSize, pass.nEv - begin);
    const ThetaChunk chunk = buffers.chunk(plan, n);
    const dim3 grid(static_cast<unsigned int>((n + 255) / 256));
    const float2* amps = pass.amps + (static_cast<long long>(pass.offset) + begin) * polK;
    checkStep(ORNEX_LAUNCH(computeSfromAmpsKernel, grid, dim3(256), 0, chunk.S, chunk.I, amps, pass.couplings, n,
                           plan.nPol, pass.K),
              g, "computeSfromAmpsKernel");
    for (std::size_t s = 0; s < plan.stages.size(); ++s)
      checkStep(ORNEX_LAUNCH(hessianStageKernel, grid, dim3(256), 0, chunk,
                             tables.stage(calc, plan, pass, s, pass.offset + begin)),
                g, "hessianStageKernel");
    const std::size_t spanned = shapeContributionRows(contributions, n);
    checkStep(cudaMemset(slots, 0, spanned * sizeof(double)), g, "zeroing the per-event contributions");
    checkStep(
        ORNEX_LAUNCH(hessianCombineKernel, dim3(static_cast<unsigned int>((n + kThetaCombineThreads - 1) /
                                                                          kThetaCombineThreads)),
                     dim3(kThetaCombineThreads), 0, chunk, tables.vars,
                     amps, pass.K, pass.weights ? pass.weights + begin : nullptr, pass.sampleSign, out, pass.nT,
                     contributions),
        g, "hessianCombineKernel");
    for (int first = 0; first < contributions.nSlots; first += kMaxGridY) {
      const unsigned int count = static_cast<unsigned int>(std::min(kMaxGridY, contributions.nSlots - first));
      if constexpr (kPreferPlainReductions) {
        const unsigned int ranges =
            static_cast<unsigned int>(std::min<long long>(kThetaReductionRanges, std::max(1, contributions.nEv)));
        checkStep(ORNEX_LAUNCH(reduceThetaContributionsRangesKernel, dim3(ranges, count), dim3(1), 0, contributions,
                               out, first),
                  g, "reduceThetaContributionsRangesKernel");
      } else {
        const unsigned int rowBlocks = static_cast<unsigned int>((contributions.nEv + 255) / 256);
        checkStep(ORNEX_LAUNCH(reduceThetaContributionsKernel, dim3(rowBlocks, count), dim3(256), 0, contributions, out,
                               first),
                  g, "reduceThetaContributionsKernel");
      }
    }
    checkStep(cudaDeviceSynchronize(), g, "the second-derivative kernels");
  }
}

}  // namespace thetahessian

bool thetaHessianSlopesEnabled() { return thetahessian::gSlopesEnabled; }
void setThetaHessianSlopesEnabled(bool enabled) { thetahessian::gSlopesEnabled = enabled; }

void AmpCalc::computeUnifiedHessian(const std::vector<int>& nEv, double* H, int nT, const std::vector<int>& evOffset,
                                    double sampleSign, const std::vector<const float2*>& couplings,
                                    const std::vector<const float2*>& amps, int K,
                                    const std::vector<const double*>& weights, double* intensitySum,
                                    double* intensityGradTheta, double* intensityHessTheta, double* crossHessian,
                                    double* intensityCrossSum, double* intensityGradCoupling, double d) {
  using namespace thetahessian;
  if (slots_.empty() || blocks_.empty()) return;
  const std::size_t nDevices = nEv.size();
  const std::vector<int> offsets = evOffset.size() == nDevices ? evOffset : std::vector<int>(nDevices, 0);
  const int nPol = checkThetaBlocks(*this, nT, K);
  checkThetaDevices(*this, nEv, offsets, couplings, amps);
  if (std::none_of(nEv.begin(), nEv.end(), [](int n) { return n > 0; })) return;
  const ThetaPlan plan = planThetaHessian(*this, nPol);

  // The pass's sums: H and crossHessian for data and background, the intensity sums for phase space.
  const bool phaseSpace = sampleSign == 0.0;
  const ThetaOutputs given{phaseSpace ? nullptr : H,
                           phaseSpace ? intensityHessTheta : nullptr,
                           phaseSpace ? intensityGradTheta : nullptr,
                           phaseSpace ? intensitySum : nullptr,
                           phaseSpace ? nullptr : crossHessian,
                           phaseSpace ? intensityCrossSum : nullptr,
                           phaseSpace ? intensityGradCoupling : nullptr};

  int main = 0;
  cudaGetDevice(&main);
  DeviceGuard restore(main);
  // Every device sums into private outputs, gathered on the main device and added to the caller's in one step.
  if (!thetaHessianCache_) thetaHessianCache_ = std::make_unique<ThetaHessianCache>();
  ThetaHessianCache& cache = *thetaHessianCache_;
  if (cache.devices.size() < nDevices) cache.devices.resize(nDevices);
  const OutputBuffers total(main, given, nT, K, cache.total, cache.landing);
  for (std::size_t gu = 0; gu < nDevices; ++gu) {
    if (nEv[gu] <= 0) continue;
    const int g = static_cast<int>(gu);
    cudaSetDevice(g);
    const double* w = gu < weights.size() ? weights[gu] : nullptr;
    const DevicePass pass{g, nEv[gu], offsets[gu], couplings[gu], amps[gu], K, w, sampleSign, nT, d};
    if (g == main) {
      runDevicePass(*this, plan, pass, total.pointers(), cache.devices[gu]);
      continue;
    }
    const OutputBuffers mine(g, given, nT, K, cache.devices[gu].outputs, cache.landing);
    runDevicePass(*this, plan, pass, mine.pointers(), cache.devices[gu]);
    cudaSetDevice(main);
    mine.addInto(outputArray(total.pointers()), main);
  }
  cudaSetDevice(main);
  total.addInto(outputArray(given), main);
}

}  // namespace ornex
