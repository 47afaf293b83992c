#include "host/Runtime.h"

#include <omp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ornex {
namespace host {
namespace {

constexpr size_t kSharedMemPerBlock = 48 * 1024;
constexpr int kMaxThreadsPerBlock = 1024;
constexpr int kMaxThreadsPerMultiProcessor = 2048;
// Copies and memsets above this size are split over the OpenMP threads.
constexpr size_t kParallelCopyBytes = size_t(8) << 20;
constexpr size_t kCopyChunkBytes = size_t(1) << 20;

// Every device allocates inside its own reserved range of address space, as device memory has addresses of its own
// under unified addressing; a pointer therefore tells its device. The range is reserved without backing memory;
// an allocation makes its pages accessible, and freeing makes them inaccessible again, so a kernel or host access
// to freed device memory faults instead of reading stale data. One inaccessible guard page follows every
// allocation, so running off its end faults as well.
constexpr size_t kDeviceRangeBytes = size_t(1) << 40;
// Freed allocations from this size on give their pages back to the system.
constexpr size_t kReleasedAllocationBytes = size_t(64) << 20;

// Memory of one kind that belongs to one device: an allocation of its range, or host memory that stands for the
// device's memory (registered by the engine for the tensors of the host build).
struct Allocation {
  int device;
  size_t size;
  size_t references = 1;  // registered ranges only: how many registrations hold it
};

// One device's address range: its base, and the free extents (offset -> length, both in whole pages).
struct DeviceRange {
  char* base = nullptr;
  std::map<size_t, size_t> free;
};

struct DeviceState {
  std::mutex mutex;
  int count = 1;
  bool budgetSet = false;
  size_t budget = 0;
  std::map<const char*, Allocation> allocations;
  std::map<const char*, Allocation> registered;
  std::vector<DeviceRange> ranges;
  std::set<std::pair<int, int>> peerAccess;  // (accessing device, device whose memory it may access)
  std::vector<size_t> allocated = std::vector<size_t>(1, 0);
  std::vector<size_t> peakAllocated = std::vector<size_t>(1, 0);  // highest `allocated` since the last reset
  size_t mallocCount = 0;  // successful cudaMalloc calls since the start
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

size_t pageBytes() {
  static const size_t page = [] {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? size_t(p) : size_t(4096);
  }();
  return page;
}

// Caller holds the mutex. The range of `device`, reserved on first use; null base when the reservation failed.
DeviceRange& deviceRangeLocked(DeviceState& s, int device) {
  if (s.ranges.size() <= size_t(device)) s.ranges.resize(size_t(device) + 1);
  DeviceRange& r = s.ranges[size_t(device)];
  if (!r.base) {
    void* p = mmap(nullptr, kDeviceRangeBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return r;
    r.base = static_cast<char*>(p);
    r.free.emplace(0, kDeviceRangeBytes);
  }
  return r;
}

// Caller holds the mutex. Pages for `size` bytes and their guard page from the range of `device` (first fit),
// made accessible; null when the range is exhausted or the pages cannot be mapped.
void* allocateInRangeLocked(DeviceState& s, int device, size_t size) {
  DeviceRange& r = deviceRangeLocked(s, device);
  if (!r.base) return nullptr;
  const size_t page = pageBytes();
  if (size > kDeviceRangeBytes - 2 * page) return nullptr;
  const size_t data = (size + page - 1) / page * page;
  const size_t length = data + page;
  auto it = std::find_if(r.free.begin(), r.free.end(), [&](const auto& extent) { return extent.second >= length; });
  if (it == r.free.end()) return nullptr;
  const size_t offset = it->first, rest = it->second - length;
  r.free.erase(it);
  if (rest > 0) r.free.emplace(offset + length, rest);
  char* p = r.base + offset;
  if (mprotect(p, data, PROT_READ | PROT_WRITE) != 0) {
    r.free.emplace(offset, length);
    return nullptr;
  }
  return p;
}

// Caller holds the mutex. Returns the pages of an allocation of `size` bytes at `p` to the range of `device`: their
// contents are dropped and they become inaccessible.
void releaseInRangeLocked(DeviceState& s, int device, char* p, size_t size) {
  DeviceRange& r = s.ranges[size_t(device)];
  const size_t page = pageBytes();
  const size_t data = (size + page - 1) / page * page;
  // Small allocations keep their pages for the next allocation at this address (as a caching allocator would):
  // giving them back would make every reuse fault them in again, zero-filled. Large ones go back to the system.
  if (data >= kReleasedAllocationBytes) madvise(p, data, MADV_DONTNEED);
  mprotect(p, data, PROT_NONE);
  size_t offset = size_t(p - r.base), length = data + page;
  auto next = r.free.lower_bound(offset);
  if (next != r.free.end() && next->first == offset + length) {
    length += next->second;
    next = r.free.erase(next);
  }
  if (next != r.free.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == offset) {
      offset = prev->first;
      length += prev->second;
      r.free.erase(prev);
    }
  }
  r.free.emplace(offset, length);
}

// Caller holds the mutex. The entry of `map` whose [begin, begin + size] holds [p, p + bytes] (p may be one past the
// end when bytes is 0), or null.
const std::pair<const char* const, Allocation>* containingLocked(const std::map<const char*, Allocation>& map,
                                                                 const char* p, size_t bytes) {
  auto it = map.upper_bound(p);
  if (it == map.begin()) return nullptr;
  --it;
  const size_t offset = size_t(p - it->first);
  if (offset > it->second.size || bytes > it->second.size - offset) return nullptr;
  return &*it;
}

// Caller holds the mutex.
MemoryOwner ownerLocked(const DeviceState& s, const void* ptr, size_t bytes) {
  const char* p = static_cast<const char*>(ptr);
  if (const auto* a = containingLocked(s.allocations, p, bytes)) return MemoryOwner{a->second.device, true};
  if (const auto* a = containingLocked(s.registered, p, bytes)) return MemoryOwner{a->second.device, true};
  for (size_t d = 0; d < s.ranges.size(); ++d) {
    const char* base = s.ranges[d].base;
    if (base && p >= base && p < base + kDeviceRangeBytes) return MemoryOwner{int(d), false};
  }
  return MemoryOwner{kHostMemory, false};
}

thread_local char tRefusal[512] = "";

// Keeps the description of a refused call for lastRefusal and prints it, as a GPU's memory checker reports a fault.
void recordRefusal(const char* format, va_list args) {
  std::vsnprintf(tRefusal, sizeof(tRefusal), format, args);
  std::fprintf(stderr, "ornex host: %s\n", tRefusal);
}

cudaError_t refuse(cudaError_t error, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Records the refusal and returns `error`, also as the thread's last error.
cudaError_t refuse(cudaError_t error, const char* format, ...) {
  va_list args;
  va_start(args, format);
  recordRefusal(format, args);
  va_end(args);
  tLastError = error;
  return error;
}

// A copy side that must be device memory: `count` bytes inside one live allocation.
bool deviceSideOk(const MemoryOwner& o) { return o.device != kHostMemory && o.live; }

// A side of a cudaMemcpyDefault copy: host memory, or device memory as deviceSideOk.
bool anySideOk(const MemoryOwner& o) { return o.device == kHostMemory || o.live; }

const char* describe(const MemoryOwner& o) {
  static thread_local char text[2][64];
  static thread_local int next = 0;
  char* out = text[next++ % 2];
  if (o.device == kHostMemory)
    std::snprintf(out, 64, "host memory");
  else
    std::snprintf(out, 64, "%s of device %d", o.live ? "memory" : "unallocated memory", o.device);
  return out;
}

// A GPU refuses (cudaErrorInvalidValue) a copy whose pointers do not lie where its kind says, host memory for a
// host side and device memory for a device side; cudaMemcpyDefault takes each side as it is. A device side must hold
// all `count` bytes in one allocation. Device-to-device copies may join two devices (unified addressing).
cudaError_t checkCopyPointers(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  const MemoryOwner d = memoryOwner(dst, count), s = memoryOwner(src, count);
  bool dstOk = true, srcOk = true;
  switch (kind) {
    case cudaMemcpyHostToHost: dstOk = d.device == kHostMemory; srcOk = s.device == kHostMemory; break;
    case cudaMemcpyHostToDevice: dstOk = deviceSideOk(d); srcOk = s.device == kHostMemory; break;
    case cudaMemcpyDeviceToHost: dstOk = d.device == kHostMemory; srcOk = deviceSideOk(s); break;
    case cudaMemcpyDeviceToDevice: dstOk = deviceSideOk(d); srcOk = deviceSideOk(s); break;
    case cudaMemcpyDefault: dstOk = anySideOk(d); srcOk = anySideOk(s); break;
  }
  if (dstOk && srcOk) return cudaSuccess;
  static const char* const kinds[] = {"cudaMemcpyHostToHost", "cudaMemcpyHostToDevice", "cudaMemcpyDeviceToHost",
                                      "cudaMemcpyDeviceToDevice", "cudaMemcpyDefault"};
  return refuse(cudaErrorInvalidValue,
                "%s of %zu bytes from %p (%s) to %p (%s): the %s does not match the kind of the copy, or its bytes do "
                "not lie in one allocation",
                kinds[kind], count, src, describe(s), dst, describe(d), srcOk ? "destination" : "source");
}

// cudaMemcpyPeer: each pointer must be `count` bytes of one allocation of the device named for it.
cudaError_t checkPeerCopyPointers(void* dst, int dstDevice, const void* src, int srcDevice, size_t count) {
  const MemoryOwner d = memoryOwner(dst, count), s = memoryOwner(src, count);
  if (d.live && d.device == dstDevice && s.live && s.device == srcDevice) return cudaSuccess;
  return refuse(cudaErrorInvalidValue,
                "cudaMemcpyPeer of %zu bytes from %p (%s) named device %d's to %p (%s) named device %d's: a pointer "
                "is not memory of the device named for it, or its bytes do not lie in one allocation",
                count, src, describe(s), srcDevice, dst, describe(d), dstDevice);
}

// cudaMemset: `count` bytes of one device allocation.
cudaError_t checkMemsetPointer(void* devPtr, size_t count) {
  const MemoryOwner d = memoryOwner(devPtr, count);
  if (deviceSideOk(d)) return cudaSuccess;
  return refuse(cudaErrorInvalidValue, "cudaMemset of %zu bytes at %p (%s): they do not lie in one device allocation",
                count, devPtr, describe(d));
}

}  // namespace

void setDeviceCount(int n) {
  DeviceState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.count = std::max(0, n);
  if (s.allocated.size() < size_t(s.count)) s.allocated.resize(size_t(s.count), 0);
  if (s.peakAllocated.size() < size_t(s.count)) s.peakAllocated.resize(size_t(s.count), 0);
  if (s.localReserved.size() < size_t(s.count)) s.localReserved.resize(size_t(s.count), 0);
  gDeviceCount.store(s.count, std::memory_order_relaxed);
  s.peerAccess.clear();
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

size_t peakAllocatedBytes(int device) {
  DeviceState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return device >= 0 && size_t(device) < s.peakAllocated.size() ? s.peakAllocated[size_t(device)] : 0;
}

void resetPeakAllocatedBytes() {
  DeviceState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (size_t d = 0; d < s.peakAllocated.size(); ++d) s.peakAllocated[d] = s.allocated[d];
}

size_t allocationCount() {
  DeviceState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.mallocCount;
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

MemoryOwner memoryOwner(const void* p, size_t bytes) {
  DeviceState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return ownerLocked(s, p, bytes);
}

bool peerAccessEnabled(int device, int peerDevice) {
  if (device == peerDevice) return true;
  DeviceState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.peerAccess.count({device, peerDevice}) > 0;
}

int inaccessiblePointer(const void* const* pointers, int n, int device) {
  for (int i = 0; i < n; ++i) {
    if (!pointers[i]) continue;
    const MemoryOwner o = memoryOwner(pointers[i], 0);
    if (!o.live || !peerAccessEnabled(device, o.device)) return i;
  }
  return -1;
}

void reportRefusal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  recordRefusal(format, args);
  va_end(args);
}

const char* lastRefusal() { return tRefusal; }

const char* describeMemory(const void* p) { return describe(memoryOwner(p, 0)); }

void registerDeviceMemory(const void* p, size_t bytes, int device) {
  if (!p || bytes == 0) return;
  DeviceState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const char* begin = static_cast<const char*>(p);
  auto [it, inserted] = s.registered.emplace(begin, Allocation{device, bytes, 1});
  if (!inserted) {
    ++it->second.references;
    it->second.size = std::max(it->second.size, bytes);
  }
}

void unregisterDeviceMemory(const void* p) {
  if (!p) return;
  DeviceState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.registered.find(static_cast<const char*>(p));
  if (it != s.registered.end() && --it->second.references == 0) s.registered.erase(it);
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
  void* p = allocateInRangeLocked(s, device, size);
  if (!p) return fail(cudaErrorMemoryAllocation);
  s.allocations.emplace(static_cast<const char*>(p), Allocation{device, size});
  s.allocated[size_t(device)] += size;
  s.peakAllocated[size_t(device)] = std::max(s.peakAllocated[size_t(device)], s.allocated[size_t(device)]);
  ++s.mallocCount;
  *devPtr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
  if (!devPtr) return cudaSuccess;
  DeviceState& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.allocations.find(static_cast<const char*>(devPtr));
    if (it == s.allocations.end()) return fail(cudaErrorInvalidValue);
    s.allocated[size_t(it->second.device)] -= it->second.size;
    releaseInRangeLocked(s, it->second.device, static_cast<char*>(devPtr), it->second.size);
    s.allocations.erase(it);
  }
  return cudaSuccess;
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  if (count == 0) return cudaSuccess;
  if (!devPtr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t refused = checkMemsetPointer(devPtr, count); refused != cudaSuccess) return refused;
  setBytes(devPtr, value, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return fail(cudaErrorInvalidMemcpyDirection);
  if (count == 0) return cudaSuccess;
  if (!dst || !src) return fail(cudaErrorInvalidValue);
  if (const cudaError_t refused = checkCopyPointers(dst, src, count, kind); refused != cudaSuccess) return refused;
  copyBytes(dst, src, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpyPeer(void* dst, int dstDevice, const void* src, int srcDevice, size_t count) {
  if (!validDevice(dstDevice) || !validDevice(srcDevice)) return fail(cudaErrorInvalidDevice);
  if (count == 0) return cudaSuccess;
  if (!dst || !src) return fail(cudaErrorInvalidValue);
  if (const cudaError_t refused = checkPeerCopyPointers(dst, dstDevice, src, srcDevice, count); refused != cudaSuccess)
    return refused;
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
    case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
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
    case cudaErrorLaunchOutOfResources: return "cudaErrorLaunchOutOfResources";
    case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
    case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
    case cudaErrorNotSupported: return "cudaErrorNotSupported";
    case cudaErrorUnknown: return "cudaErrorUnknown";
  }
  return "unrecognized error code";
}

cudaError_t cudaDeviceCanAccessPeer(int* canAccessPeer, int device, int peerDevice) {
  if (!canAccessPeer) return fail(cudaErrorInvalidValue);
  if (!validDevice(device) || !validDevice(peerDevice)) return fail(cudaErrorInvalidDevice);
  *canAccessPeer = device != peerDevice;
  return cudaSuccess;
}

cudaError_t cudaDeviceEnablePeerAccess(int peerDevice, unsigned int flags) {
  if (flags != 0) return fail(cudaErrorInvalidValue);
  const int device = currentDevice();
  if (!validDevice(peerDevice) || peerDevice == device) return fail(cudaErrorInvalidDevice);
  DeviceState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.peerAccess.emplace(device, peerDevice).second) return fail(cudaErrorPeerAccessAlreadyEnabled);
  return cudaSuccess;
}

cudaError_t cudaDeviceDisablePeerAccess(int peerDevice) {
  const int device = currentDevice();
  if (!validDevice(peerDevice) || peerDevice == device) return fail(cudaErrorInvalidDevice);
  DeviceState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.peerAccess.erase({device, peerDevice}) == 0) return fail(cudaErrorPeerAccessNotEnabled);
  return cudaSuccess;
}
