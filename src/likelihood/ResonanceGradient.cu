#include "likelihood/ResonanceGradient.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "DeviceBuffer.h"
#include "likelihood/LikelihoodKernels.h"

namespace ornex {

namespace {

using GradientKernel = void (*)(const float2*, const thrust::complex<double>*, int, int, const int*, int, double*,
                                const int*, int, int, double, int, const thrust::complex<double>*, const float2*, int,
                                int);

template <int... Ns>
std::array<GradientKernel, sizeof...(Ns)> gradientKernels(std::integer_sequence<int, Ns...>) {
  return {&resonanceGradientKernel<Ns + 1>...};
}

/// resonanceGradientKernel<N> at entry N - 1.
const std::array<GradientKernel, kMaxGradientVariables> kGradientKernels =
    gradientKernels(std::make_integer_sequence<int, kMaxGradientVariables>());

/// Per-device scratch: the uploaded index lists (with their host copy, re-uploaded only when they change), the
/// device's partial gradient and, on the main device, room for another device's partial.
struct GradientScratch {
  DeviceBuffer<int> lists;
  std::vector<int> listsHost;
  DeviceBuffer<double> partial;
  DeviceBuffer<double> gathered;
};

/// The scratch table and the mutex that serialises the calls sharing it. Never freed: its buffers must outlive every
/// caller, including static destructors that run after the runtime's own state is gone.
struct GradientScratchTable {
  std::mutex mutex;
  std::map<int, GradientScratch> devices;
};

GradientScratchTable& gradientScratch() {
  static auto* table = new GradientScratchTable;
  return *table;
}

std::string gradientOnDevice(int device) {
  return "computeResonanceGradient on device " + std::to_string(device) + ": ";
}

void checkGradientStep(cudaError_t err, int device, const std::string& what) {
  if (err == cudaSuccess) return;
  cudaGetLastError();
  throw std::runtime_error(gradientOnDevice(device) + what + " failed: " + cudaGetErrorString(err));
}

/// Makes `buffer` hold at least n elements on `device`; a growing buffer is freed before the larger one is made.
template <typename T>
void reserveGradientBuffer(DeviceBuffer<T>& buffer, int device, std::size_t n, const std::string& what) {
  if (buffer.size() >= n && (buffer || n == 0)) return;
  buffer.reset();
  buffer = DeviceBuffer<T>(device, n, gradientOnDevice(device) + what);
}

/// Uploads the index lists to `device` (current) unless the scratch already holds them.
void uploadGradientLists(GradientScratch& s, int device, const std::vector<int>& lists) {
  if (s.listsHost == lists && (s.lists || lists.empty())) return;
  s.listsHost.clear();
  reserveGradientBuffer(s.lists, device, lists.size(), "the slot index lists");
  if (!lists.empty())
    checkGradientStep(cudaMemcpy(s.lists.get(), lists.data(), lists.size() * sizeof(int), cudaMemcpyHostToDevice),
                      device, "uploading the slot index lists");
  s.listsHost = lists;
}

/// Refuses a pass whose lists do not fit each other or the blocks' devices and events (nothing is touched then).
void checkGradientPass(const AmpCalc& calc, const std::vector<float2*>& factors, const std::vector<int>& nEvents,
                       const std::vector<int>& offsets, const std::vector<float2*>& couplings) {
  const std::size_t nDevices = factors.size();
  if (nEvents.size() != nDevices || couplings.size() != nDevices)
    throw std::invalid_argument("computeResonanceGradient: " + std::to_string(nEvents.size()) + " event counts and " +
                                std::to_string(couplings.size()) + " coupling arrays for " + std::to_string(nDevices) +
                                " factor arrays; one of each per device is required");
  for (std::size_t g = 0; g < nDevices; ++g) {
    const std::string where = "computeResonanceGradient: device " + std::to_string(g) + ": ";
    if (nEvents[g] < 0 || offsets[g] < 0)
      throw std::invalid_argument(where + "negative event count " + std::to_string(nEvents[g]) + " or offset " +
                                  std::to_string(offsets[g]));
    if (nEvents[g] == 0) continue;
    if (!factors[g] || !couplings[g]) throw std::invalid_argument(where + "null factor or coupling array");
    calc.checkPassOnDevice(g, offsets[g], nEvents[g], where);
  }
}

/// The differentiated resonances (AmpCalc::derivativeItems) and their slot lists, uploaded as one array: item j's
/// slots from listOffsets[j] on.
struct GradientWork {
  const std::vector<DerivativeItem>* items;
  std::vector<int> listOffsets;
  std::vector<int> lists;
};

GradientWork collectGradientWork(AmpCalc& calc) {
  GradientWork work{&calc.derivativeItems(), {}, {}};
  for (const DerivativeItem& item : *work.items) {
    work.listOffsets.push_back(static_cast<int>(work.lists.size()));
    work.lists.insert(work.lists.end(), item.slotIndex.begin(), item.slotIndex.end());
  }
  return work;
}

/// The per-event arguments of one device's pass.
struct GradientDevicePass {
  int device;
  const float2* factors;
  int nEvents;
  int offset;
  const float2* couplings;
  double scale;
};

/// Launches resonanceGradientKernel for every item on the pass's device (current), adding into `partial`.
void launchGradientItems(const AmpCalc& calc, const GradientWork& work, const int* lists, double* partial,
                         const GradientDevicePass& pass) {
  const int g = pass.device;
  const dim3 grid(static_cast<unsigned int>((pass.nEvents + 255) / 256));
  for (std::size_t j = 0; j < work.items->size(); ++j) {
    const DerivativeItem& item = (*work.items)[j];
    const ResBlock& block = calc.blocks()[item.block];
    const AmpCasDecay& t = *calc.casList()[block.casIndex];
    // Null for a topology without SL combinations or events on this device.
    const thrust::complex<double>* derivatives = calc.lineShapeDerivatives(j, g);
    if (!derivatives) continue;
    const cudaError_t err = ORNEX_LAUNCH(
        kGradientKernels[item.slotIndex.size() - 1], grid, dim3(256), 0, pass.factors, derivatives,
        static_cast<int>(t.getNEventsVec().at(g)), static_cast<int>(t.getNTerms()),
        static_cast<const int*>(t.getDeviceLineShapeGroups()[g]), t.getNLineShapeGroups(), partial,
        lists + work.listOffsets[j], pass.nEvents, static_cast<int>(t.getNPolarizations()), pass.scale, pass.offset,
        static_cast<const thrust::complex<double>*>(t.getSLAmps()[g]), pass.couplings, block.ampOffset,
        static_cast<int>(t.getNSLCombs()));
    checkGradientStep(err, g, "resonanceGradientKernel");
  }
  checkGradientStep(cudaDeviceSynchronize(), g, "resonanceGradientKernel");
}

/// y += x for n doubles on `device` (current), synchronised.
void addGradientOnDevice(double* y, const double* x, int n, int device) {
  checkGradientStep(
      ORNEX_LAUNCH(daxpy_kernel, dim3(static_cast<unsigned int>((n + 255) / 256)), dim3(256), 0, y, x, 1.0, n), device,
      "daxpy_kernel");
  checkGradientStep(cudaDeviceSynchronize(), device, "daxpy_kernel");
}

}  // namespace

void AmpCalc::computeResonanceGradient(const std::vector<float2*>& factors, const std::vector<int>& nEvents,
                                       double* grad, double scale, const std::vector<int>& evOffsets,
                                       const std::vector<float2*>& couplings, double d) {
  const std::size_t nFree = slots_.size();
  if (nFree == 0 || blocks_.empty()) return;
  const std::size_t nDevices = factors.size();
  const std::vector<int> offsets = evOffsets.size() == nDevices ? evOffsets : std::vector<int>(nDevices, 0);
  checkGradientPass(*this, factors, nEvents, offsets, couplings);
  const GradientWork work = collectGradientWork(*this);
  ensureLineShapeDerivatives(d);

  int main = 0;
  cudaGetDevice(&main);
  DeviceGuard restore(main);
  GradientScratchTable& table = gradientScratch();
  std::lock_guard<std::mutex> lock(table.mutex);
  const std::size_t bytes = nFree * sizeof(double);
  const int n = static_cast<int>(nFree);

  // Every device sums into its own partial gradient; the main device's partial collects the others'.
  GradientScratch& mainScratch = table.devices[main];
  reserveGradientBuffer(mainScratch.partial, main, nFree, "the partial gradient");
  if (nDevices > 1) reserveGradientBuffer(mainScratch.gathered, main, nFree, "the gathered partial gradient");
  checkGradientStep(cudaMemset(mainScratch.partial.get(), 0, bytes), main, "zeroing the partial gradient");
  std::vector<int> ran;
  for (std::size_t gu = 0; gu < nDevices; ++gu) {
    const int g = static_cast<int>(gu);
    if (nEvents[gu] == 0 || work.items->empty()) continue;
    cudaSetDevice(g);
    GradientScratch& s = table.devices[g];
    if (g != main) {
      reserveGradientBuffer(s.partial, g, nFree, "the partial gradient");
      checkGradientStep(cudaMemset(s.partial.get(), 0, bytes), g, "zeroing the partial gradient");
    }
    uploadGradientLists(s, g, work.lists);
    launchGradientItems(*this, work, s.lists.get(), s.partial.get(),
                        GradientDevicePass{g, factors[gu], nEvents[gu], offsets[gu], couplings[gu], scale});
    ran.push_back(g);
  }

  cudaSetDevice(main);
  for (int g : ran) {
    if (g == main) continue;
    checkGradientStep(cudaMemcpyPeer(mainScratch.gathered.get(), main, table.devices[g].partial.get(), g, bytes), main,
                      "copying the partial gradient of device " + std::to_string(g));
    addGradientOnDevice(mainScratch.partial.get(), mainScratch.gathered.get(), n, main);
  }
  addGradientOnDevice(grad, mainScratch.partial.get(), n, main);
}

}  // namespace ornex
