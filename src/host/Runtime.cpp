#include "host/Runtime.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace ornex {
namespace host {
namespace {

constexpr size_t kAlignment = 256;
constexpr size_t kSharedMemPerBlock = 48 * 1024;
constexpr int kMaxThreadsPerBlock = 1024;
constexpr int kMaxThreadsPerMultiProcessor = 2048;
// Copies and memsets above this size are split over the OpenMP threads.
constexpr size_t kParallelCopyBytes = size_t(8) << 20;
constexpr size_t kCopyChunkBytes = size_t(1) << 20;

struct Allocation {
  int device;
  size_t size;
};

struct DeviceState {
  std::mutex mutex;
  int count = 1;
  bool budgetSet = false;
  size_t budget = 0;
  std::unordered_map<void*, Allocation> allocations;
  std::vector<size_t> allocated = std::vector<size_t>(1, 0);
  std::unordered_map<const void*, size_t> localFrames;
  std::vector<size_t> localReserved = std::vector<size_t>(1, 0);
};

DeviceState& state() {
  static DeviceState s;
  return s;
}

std::atomic<int> gDeviceCount{1};
// Launches skip the frame table while no test has set a frame.
std::atomic<bool> gAnyLocalFrame{false};
thread_local int tCurrentDevice = 0;
thread_local cudaError_t tLastError = cudaSuccess;

size_t physicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return size_t(16) << 30;
  return size_t(pages) * size_t(pageSize);
}

// Caller holds the mutex.
size_t budgetLocked(const DeviceState& s) {
  if (s.budgetSet) return s.budget;
  return physicalMemory() / size_t(std::max(1, s.count));
}

// Caller holds the mutex: the bytes of `device`'s budget taken by allocations and its local-memory reservation.
size_t usedLocked(const DeviceState& s, int device) {
  return s.allocated[size_t(device)] + s.localReserved[size_t(device)];
}

size_t residentThreads() { return size_t(omp_get_max_threads()) * size_t(kMaxThreadsPerMultiProcessor); }

cudaError_t fail(cudaError_t error) {
  tLastError = error;
  return error;
}

int currentDevice() {
  int d = tCurrentDevice;
  return d < gDeviceCount.load(std::memory_order_relaxed) ? d : 0;
}

bool validDevice(int device) { return device >= 0 && device < gDeviceCount.load(std::memory_order_relaxed); }

void copyBytes(void* dst, const void* src, size_t count) {
  if (count < kParallelCopyBytes || omp_in_parallel()) {
    std::memmove(dst, src, count);
    return;
  }
  char* d = static_cast<char*>(dst);
  const char* s = static_cast<const char*>(src);
  // Overlapping ranges would race between chunks.
  if (d < s + count && s < d + count) {
    std::memmove(dst, src, count);
    return;
  }
  const long long chunks = static_cast<long long>((count + kCopyChunkBytes - 1) / kCopyChunkBytes);
#pragma omp parallel for schedule(static)
  for (long long c = 0; c < chunks; ++c) {
    size_t begin = size_t(c) * kCopyChunkBytes;
    std::memcpy(d + begin, s + begin, std::min(kCopyChunkBytes, count - begin));
  }
}

void setBytes(void* dst, int value, size_t count) {
  if (count < kParallelCopyBytes || omp_in_parallel()) {
    std::memset(dst, value, count);
    return;
  }
  char* d = static_cast<char*>(dst);
  const long long chunks = static_cast<long long>((count + kCopyChunkBytes - 1) / kCopyChunkBytes);
#pragma omp parallel for schedule(static)
  for (long long c = 0; c < chunks; ++c) {
    size_t begin = size_t(c) * kCopyChunkBytes;
    std::memset(d + begin, value, std::min(kCopyChunkBytes, count - begin));
  }
}

}  // namespace

void setDeviceCount(int n) {
  DeviceState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.count = std::max(0, n);
  if (s.allocated.size() < size_t(s.count)) s.allocated.resize(size_t(s.count), 0);
  if (s.localReserved.size() < size_t(s.count)) s.localReserved.resize(size_t(s.count), 0);
  gDeviceCount.store(s.count, std::memory_order_relaxed);
  if (tCurrentDevice >= s.count) tCurrentDevice = 0;
}

int deviceCount() { return gDeviceCount.load(std::memory_order_relaxed); }

void setDeviceMemoryBudget(size_t bytesPerDevice) {
  DeviceState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.budgetSet = true;
  s.budget = bytesPerDevice;
}

void resetDeviceMemoryBudget() {
  DeviceState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.budgetSet = false;
}

size_t allocatedBytes(int device) {
  DeviceState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return device >= 0 && size_t(device) < s.allocated.size() ? s.allocated[size_t(device)] : 0;
}

void setKernelLocalBytes(const void* kernel, size_t bytesPerThread) {
  DeviceState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (bytesPerThread == 0)
    s.localFrames.erase(kernel);
  else
    s.localFrames[kernel] = bytesPerThread;
  gAnyLocalFrame.store(!s.localFrames.empty(), std::memory_order_relaxed);
}

void resetKernelLocalBytes() {
  DeviceState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.localFrames.clear();
  std::fill(s.localReserved.begin(), s.localReserved.end(), 0);
  gAnyLocalFrame.store(false, std::memory_order_relaxed);
}

size_t localMemoryReservation(int device) {
  DeviceState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return device >= 0 && size_t(device) < s.localReserved.size() ? s.localReserved[size_t(device)] : 0;
}

cudaError_t reserveLaunchLocalMemory(const void* kernel) {
  if (!gAnyLocalFrame.load(std::memory_order_relaxed)) return cudaSuccess;
  const int device = currentDevice();
  DeviceState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto frame = s.localFrames.find(kernel);
  if (frame == s.localFrames.end()) return cudaSuccess;
  size_t& reserved = s.localReserved[size_t(device)];
  const size_t need = frame->second * residentThreads();
  if (need <= reserved) return cudaSuccess;
  const size_t budget = budgetLocked(s), used = usedLocked(s, device);
  if (used > budget || need - reserved > budget - used) return fail(cudaErrorMemoryAllocation);
  reserved = need;
  return cudaSuccess;
}

void setLastError(cudaError_t error) {
  if (error != cudaSuccess) tLastError = error;
}

}  // namespace host
}  // namespace ornex

using namespace ornex::host;

cudaError_t cudaGetDeviceCount(int* count) {
  if (!count) return fail(cudaErrorInvalidValue);
  *count = deviceCount();
  return *count == 0 ? fail(cudaErrorNoDevice) : cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  if (!validDevice(device)) return fail(cudaErrorInvalidDevice);
  tCurrentDevice = device;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  if (!device) return fail(cudaErrorInvalidValue);
  *device = currentDevice();
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (!prop) return fail(cudaErrorInvalidValue);
  if (!validDevice(device)) return fail(cudaErrorInvalidDevice);
  std::memset(prop, 0, sizeof(*prop));
  std::snprintf(prop->name, sizeof(prop->name), "ornex host device %d (CPU)", device);
  {
    DeviceState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    prop->totalGlobalMem = budgetLocked(s);
  }
  prop->sharedMemPerBlock = kSharedMemPerBlock;
  prop->maxThreadsPerBlock = kMaxThreadsPerBlock;
  prop->multiProcessorCount = omp_get_max_threads();
  prop->maxThreadsPerMultiProcessor = kMaxThreadsPerMultiProcessor;
  prop->warpSize = 32;
  prop->major = 8;
  prop->minor = 0;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  if (!value) return fail(cudaErrorInvalidValue);
  if (!validDevice(device)) return fail(cudaErrorInvalidDevice);
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = kMaxThreadsPerBlock; return cudaSuccess;
    case cudaDevAttrMultiProcessorCount: *value = omp_get_max_threads(); return cudaSuccess;
    case cudaDevAttrMaxThreadsPerMultiProcessor: *value = kMaxThreadsPerMultiProcessor; return cudaSuccess;
  }
  return fail(cudaErrorInvalidValue);
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
  if (!attr || !func) return fail(cudaErrorInvalidValue);
  std::memset(attr, 0, sizeof(*attr));
  attr->maxThreadsPerBlock = kMaxThreadsPerBlock;
  attr->maxDynamicSharedSizeBytes = int(kSharedMemPerBlock);
  DeviceState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto frame = s.localFrames.find(func);
  attr->localSizeBytes = frame == s.localFrames.end() ? 0 : frame->second;
  return cudaSuccess;
}

cudaError_t cudaMalloc(void** devPtr, size_t size) {
  if (!devPtr) return fail(cudaErrorInvalidValue);
  *devPtr = nullptr;
  if (size == 0) return cudaSuccess;
  const int device = currentDevice();
  if (!validDevice(device)) return fail(cudaErrorNoDevice);
  DeviceState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const size_t budget = budgetLocked(s);
  const size_t used = usedLocked(s, device);
  if (size > budget || used > budget - size) return fail(cudaErrorMemoryAllocation);
  const size_t rounded = (size + kAlignment - 1) / kAlignment * kAlignment;
  if (rounded < size) return fail(cudaErrorMemoryAllocation);
  void* p = std::aligned_alloc(kAlignment, rounded);
  if (!p) return fail(cudaErrorMemoryAllocation);
  s.allocations.emplace(p, Allocation{device, size});
  s.allocated[size_t(device)] += size;
  *devPtr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
  if (!devPtr) return cudaSuccess;
  DeviceState& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.allocations.find(devPtr);
    if (it == s.allocations.end()) return fail(cudaErrorInvalidValue);
    s.allocated[size_t(it->second.device)] -= it->second.size;
    s.allocations.erase(it);
  }
  std::free(devPtr);
  return cudaSuccess;
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  if (count == 0) return cudaSuccess;
  if (!devPtr) return fail(cudaErrorInvalidValue);
  setBytes(devPtr, value, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return fail(cudaErrorInvalidMemcpyDirection);
  if (count == 0) return cudaSuccess;
  if (!dst || !src) return fail(cudaErrorInvalidValue);
  copyBytes(dst, src, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpyPeer(void* dst, int dstDevice, const void* src, int srcDevice, size_t count) {
  if (!validDevice(dstDevice) || !validDevice(srcDevice)) return fail(cudaErrorInvalidDevice);
  if (count == 0) return cudaSuccess;
  if (!dst || !src) return fail(cudaErrorInvalidValue);
  copyBytes(dst, src, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t) {
  return cudaMemcpy(dst, src, count, kind);
}

cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t) {
  return cudaMemset(devPtr, value, count);
}

cudaError_t cudaMemGetInfo(size_t* freeBytes, size_t* totalBytes) {
  if (!freeBytes || !totalBytes) return fail(cudaErrorInvalidValue);
  const int device = currentDevice();
  if (!validDevice(device)) return fail(cudaErrorNoDevice);
  DeviceState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const size_t budget = budgetLocked(s);
  const size_t used = usedLocked(s, device);
  *totalBytes = budget;
  *freeBytes = used < budget ? budget - used : 0;
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() { return cudaSuccess; }

cudaError_t cudaStreamSynchronize(cudaStream_t) { return cudaSuccess; }

cudaError_t cudaGetLastError() {
  cudaError_t e = tLastError;
  tLastError = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError() { return tLastError; }

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorPeerAccessAlreadyEnabled: return "peer access is already enabled";
    case cudaErrorPeerAccessNotEnabled: return "peer access has not been enabled";
    case cudaErrorPeerAccessUnsupported: return "peer access is not supported between these two devices";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorNotSupported: return "operation not supported";
    case cudaErrorUnknown: return "unknown error";
  }
  return "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    case cudaErrorInitializationError: return "cudaErrorInitializationError";
    case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
    case cudaErrorInvalidDevicePointer: return "cudaErrorInvalidDevicePointer";
    case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
    case cudaErrorNoDevice: return "cudaErrorNoDevice";
    case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
    case cudaErrorPeerAccessAlreadyEnabled: return "cudaErrorPeerAccessAlreadyEnabled";
    case cudaErrorPeerAccessNotEnabled: return "cudaErrorPeerAccessNotEnabled";
    case cudaErrorPeerAccessUnsupported: return "cudaErrorPeerAccessUnsupported";
    case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
    case cudaErrorNotSupported: return "cudaErrorNotSupported";
    case cudaErrorUnknown: return "cudaErrorUnknown";
  }
  return "unrecognized error code";
}

cudaError_t cudaDeviceCanAccessPeer(int* canAccessPeer, int device, int peerDevice) {
  if (!canAccessPeer) return fail(cudaErrorInvalidValue);
  if (!validDevice(device) || !validDevice(peerDevice)) return fail(cudaErrorInvalidDevice);
  *canAccessPeer = 1;
  return cudaSuccess;
}

cudaError_t cudaDeviceEnablePeerAccess(int peerDevice, unsigned int flags) {
  if (flags != 0) return fail(cudaErrorInvalidValue);
  if (!validDevice(peerDevice)) return fail(cudaErrorInvalidDevice);
  return cudaSuccess;
}
