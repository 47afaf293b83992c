#include "host/Launch.h"

#include <omp.h>

#include <boost/context/fiber.hpp>
#include <boost/context/pooled_fixedsize_stack.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace ornex {
namespace host {
namespace detail {
namespace {

namespace ctx = boost::context;

constexpr size_t kMaxDynamicShared = 48 * 1024;
// Fiber stacks hold the kernel's per-thread arrays (templates over capacities up to 1000 complex doubles);
// the pool hands them out without touching the memory, so only the pages a kernel uses become resident.
constexpr size_t kFiberStackBytes = 256 * 1024;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

struct SharedBuffer {
  std::unique_ptr<void, FreeDeleter> data;
  size_t capacity = 0;
};

thread_local SharedBuffer tSharedBuffer;

void prepareDynamicShared(size_t bytes) {
  SharedBuffer& b = tSharedBuffer;
  if (bytes > b.capacity) {
    const size_t rounded = (bytes + 63) / 64 * 64;
    void* p = std::aligned_alloc(64, rounded);
    if (!p) {
      std::fprintf(stderr, "ornex host: cannot allocate %zu bytes of dynamic shared memory\n", bytes);
      std::abort();
    }
    b.data.reset(p);
    b.capacity = rounded;
  }
  tDynamicShared = bytes ? b.data.get() : nullptr;
}

const char* opName(WarpOp op) {
  switch (op) {
    case WarpOp::Sync: return "__syncwarp";
    case WarpOp::ShflIdx: return "__shfl_sync";
    case WarpOp::ShflUp: return "__shfl_up_sync";
    case WarpOp::ShflDown: return "__shfl_down_sync";
    case WarpOp::ShflXor: return "__shfl_xor_sync";
    case WarpOp::Ballot: return "__ballot_sync";
    case WarpOp::Any: return "__any_sync";
    case WarpOp::All: return "__all_sync";
  }
  return "warp operation";
}

[[noreturn]] void notCooperative(const char* what) {
  std::fprintf(stderr,
               "ornex host: %s reached in a kernel that was not launched cooperatively. Kernels that use "
               "__syncthreads, warp shuffles or votes, or __shared__ memory must be launched with "
               "ORNEX_LAUNCH_COOPERATIVE.\n",
               what);
  std::fflush(stderr);
  std::abort();
}

enum class Wait : std::uint8_t { None, Barrier, Warp, Done };

struct Fiber {
  ctx::fiber context;
  uint3 index;
  Wait wait = Wait::None;
  unsigned int barrierGeneration = 0;
  WarpOp op = WarpOp::Sync;
  int bytes = 0;
  unsigned int mask = 0;
  int param = 0;
  int width = 32;
  unsigned long long value = 0;
  unsigned long long result = 0;
};

// Runs the blocks of cooperative launches on one OS thread. Fiber i is the block's thread with linear index i
// (x fastest); warp w holds threads 32w .. 32w+31.
class BlockScheduler {
 public:
  void run(const dim3& block, ThreadFn fn, const void* launch) {
    fn_ = fn;
    launch_ = launch;
    const unsigned int n = block.x * block.y * block.z;
    fibers_.resize(n);
    const unsigned int warps = (n + 31) / 32;
    waiting_.assign(warps, 0);
    gone_.assign(warps, 0);
    if (n % 32) gone_[warps - 1] = ~0u << (n % 32);
    live_ = n;
    arrived_ = 0;
    barrierGeneration_ = 0;
    unsigned int i = 0;
    for (unsigned int z = 0; z < block.z; ++z)
      for (unsigned int y = 0; y < block.y; ++y)
        for (unsigned int x = 0; x < block.x; ++x, ++i) {
          Fiber& f = fibers_[i];
          f.index = uint3{x, y, z};
          f.wait = Wait::None;
          f.context = ctx::fiber(std::allocator_arg, stacks_, [this, i](ctx::fiber&& sink) {
            scheduler_ = std::move(sink);
            fn_(launch_);
            finish(i);
            return std::move(scheduler_);
          });
        }
    while (live_ > 0) {
      bool resumed = false;
      for (i = 0; i < n; ++i) {
        Fiber& f = fibers_[i];
        if (f.wait == Wait::Barrier && f.barrierGeneration != barrierGeneration_) f.wait = Wait::None;
        if (f.wait != Wait::None) continue;
        current_ = i;
        threadIdx = f.index;
        f.context = std::move(f.context).resume();
        resumed = true;
      }
      if (!resumed) deadlock();
    }
  }

  void syncThreads() {
    Fiber& self = fibers_[current_];
    self.barrierGeneration = barrierGeneration_;
    self.wait = Wait::Barrier;
    if (++arrived_ == live_) {
      release();
      self.wait = Wait::None;
      return;
    }
    yield();
  }

  unsigned long long warpExchange(WarpOp op, unsigned int mask, unsigned long long bits, int param, int width,
                                  int bytes) {
    const unsigned int me = current_;
    const unsigned int warp = me / 32, lane = me % 32;
    if (!(mask & (1u << lane))) {
      std::fprintf(stderr, "ornex host: %s in block (%u,%u,%u), thread %u: the mask 0x%08x does not name the calling "
                   "lane %u of warp %u\n", opName(op), blockIdx.x, blockIdx.y, blockIdx.z, me, mask, lane, warp);
      std::abort();
    }
    if (width < 1 || width > 32 || (width & (width - 1))) {
      std::fprintf(stderr, "ornex host: %s in block (%u,%u,%u), thread %u: width %d is not a power of two up to 32\n",
                   opName(op), blockIdx.x, blockIdx.y, blockIdx.z, me, width);
      std::abort();
    }
    Fiber& self = fibers_[me];
    self.op = op;
    self.mask = mask;
    self.value = bits;
    self.param = param;
    self.width = width;
    self.bytes = bytes;
    self.wait = Wait::Warp;
    waiting_[warp] |= 1u << lane;
    if (mask & gone_[warp]) waitsOnExited(me, warp * 32 + unsigned(__builtin_ctz(mask & gone_[warp])));
    if ((mask & ~waiting_[warp]) == 0 && sameOperation(warp, lane, mask))
      deliver(warp, mask);
    else
      yield();
    return self.result;
  }

 private:
  void yield() { scheduler_ = std::move(scheduler_).resume(); }

  void release() {
    ++barrierGeneration_;
    arrived_ = 0;
  }

  void finish(unsigned int i) {
    fibers_[i].wait = Wait::Done;
    --live_;
    const unsigned int warp = i / 32, bit = 1u << (i % 32);
    gone_[warp] |= bit;
    for (unsigned int w = waiting_[warp]; w; w &= w - 1) {
      const unsigned int t = warp * 32 + unsigned(__builtin_ctz(w));
      if (fibers_[t].mask & bit) waitsOnExited(t, i);
    }
    if (arrived_ > 0 && arrived_ == live_) release();
  }

  // Every lane of `mask` waits in a warp operation: true when all of them wait with this mask (otherwise
  // some lane still waits for another group); stops when they reached different operations.
  bool sameOperation(unsigned int warp, unsigned int lane, unsigned int mask) {
    const Fiber& self = fibers_[warp * 32 + lane];
    for (unsigned int m = mask; m; m &= m - 1) {
      const unsigned int l = unsigned(__builtin_ctz(m));
      const Fiber& other = fibers_[warp * 32 + l];
      if (other.mask != mask) return false;
      if (other.op != self.op || other.bytes != self.bytes) {
        std::fprintf(stderr, "ornex host: block (%u,%u,%u): lanes %u and %u of warp %u reached different warp "
                     "operations (%s and %s, %d and %d bytes) with mask 0x%08x\n", blockIdx.x, blockIdx.y,
                     blockIdx.z, lane, l, warp, opName(self.op), opName(other.op), self.bytes, other.bytes, mask);
        std::fflush(stderr);
        std::abort();
      }
    }
    return true;
  }

  // All lanes of `mask` wait in the same operation: compute every lane's result from the values as they are
  // now and let the lanes go on. Results are delivered before any lane runs again, so a lane's next operation
  // cannot overwrite a value another lane of this one still has to read.
  void deliver(unsigned int warp, unsigned int mask) {
    const unsigned int base = warp * 32;
    unsigned int votes = 0;
    for (unsigned int m = mask; m; m &= m - 1) {
      const unsigned int l = unsigned(__builtin_ctz(m));
      if (fibers_[base + l].value) votes |= 1u << l;
    }
    for (unsigned int m = mask; m; m &= m - 1) {
      const unsigned int l = unsigned(__builtin_ctz(m));
      Fiber& f = fibers_[base + l];
      const unsigned int width = unsigned(f.width), param = unsigned(f.param);
      const unsigned int segment = l & ~(width - 1);
      unsigned int src = l;
      switch (f.op) {
        case WarpOp::ShflIdx: src = segment + (param & (width - 1)); break;
        case WarpOp::ShflUp: src = l >= segment + param ? l - param : l; break;
        case WarpOp::ShflDown: src = l + param < segment + width ? l + param : l; break;
        case WarpOp::ShflXor:
          src = l ^ param;
          if (src >= segment + width) src = l;
          break;
        default: break;
      }
      if (src >= 32 || !(mask & (1u << src))) src = l;
      switch (f.op) {
        case WarpOp::Sync: f.result = 0; break;
        case WarpOp::Ballot: f.result = votes; break;
        case WarpOp::Any: f.result = votes != 0; break;
        case WarpOp::All: f.result = votes == mask; break;
        default: f.result = fibers_[base + src].value; break;
      }
    }
    for (unsigned int m = mask; m; m &= m - 1) fibers_[base + unsigned(__builtin_ctz(m))].wait = Wait::None;
    waiting_[warp] &= ~mask;
  }

  [[noreturn]] void waitsOnExited(unsigned int waiter, unsigned int gone) {
    const Fiber& f = fibers_[waiter];
    std::fprintf(stderr,
                 "ornex host: deadlock in block (%u,%u,%u): thread %u (warp %u, lane %u) waits in %s with mask "
                 "0x%08x for lane %u, which %s\n",
                 blockIdx.x, blockIdx.y, blockIdx.z, waiter, waiter / 32, waiter % 32, opName(f.op), f.mask,
                 gone % 32, gone < fibers_.size() ? "has exited" : "does not exist in this block");
    std::fflush(stderr);
    std::abort();
  }

  [[noreturn]] void deadlock() {
    std::string detail;
    unsigned int atBarrier = 0, shown = 0;
    for (unsigned int i = 0; i < fibers_.size(); ++i) {
      const Fiber& f = fibers_[i];
      if (f.wait == Wait::Barrier) ++atBarrier;
      if (f.wait != Wait::Warp || shown == 8) continue;
      ++shown;
      char line[160];
      std::snprintf(line, sizeof(line), "\n  thread %u (warp %u, lane %u) waits in %s with mask 0x%08x", i, i / 32,
                    i % 32, opName(f.op), f.mask);
      detail += line;
    }
    std::fprintf(stderr,
                 "ornex host: deadlock in block (%u,%u,%u): no thread can progress; %u of %u live threads wait at "
                 "__syncthreads, the others in warp operations:%s\n",
                 blockIdx.x, blockIdx.y, blockIdx.z, atBarrier, live_, detail.c_str());
    std::fflush(stderr);
    std::abort();
  }

  ctx::pooled_fixedsize_stack stacks_{kFiberStackBytes};
  std::vector<Fiber> fibers_;
  std::vector<unsigned int> waiting_;  // per warp: lanes waiting in a warp operation
  std::vector<unsigned int> gone_;     // per warp: lanes that exited or do not exist (partial last warp)
  ctx::fiber scheduler_;
  ThreadFn fn_ = nullptr;
  const void* launch_ = nullptr;
  unsigned int current_ = 0;
  unsigned int live_ = 0;
  unsigned int arrived_ = 0;
  unsigned int barrierGeneration_ = 0;
};

thread_local BlockScheduler* tScheduler = nullptr;

BlockScheduler& threadScheduler() {
  thread_local BlockScheduler scheduler;
  return scheduler;
}

uint3 blockIndex(unsigned long long b, const dim3& grid) {
  const unsigned long long xy = static_cast<unsigned long long>(grid.x) * grid.y;
  return uint3{unsigned(b % grid.x), unsigned((b % xy) / grid.x), unsigned(b / xy)};
}

template <typename RunBlock>
void forEachBlock(const dim3& grid, const dim3& block, size_t sharedBytes, RunBlock runBlock) {
  const unsigned long long blocks = static_cast<unsigned long long>(grid.x) * grid.y * grid.z;
  auto enter = [&] {
    gridDim = grid;
    blockDim = block;
    prepareDynamicShared(sharedBytes);
  };
  if (blocks == 1 || omp_in_parallel() || omp_get_max_threads() == 1) {
    enter();
    for (unsigned long long b = 0; b < blocks; ++b) {
      blockIdx = blockIndex(b, grid);
      ++tBlockSerial;
      runBlock();
    }
    return;
  }
  // Always the whole team, also for fewer blocks than threads (the surplus threads find no block): libgomp ends
  // the threads a smaller team leaves out and starts new ones for the next larger team, which costs far more than
  // waking idle threads.
#pragma omp parallel num_threads(omp_get_max_threads())
  {
    enter();
#pragma omp for schedule(dynamic)
    for (unsigned long long b = 0; b < blocks; ++b) {
      blockIdx = blockIndex(b, grid);
      ++tBlockSerial;
      runBlock();
    }
  }
}

std::atomic<unsigned long long> gLaunches{0};
// Launches still to go until the injected failure (1: the next one fails); 0 when no failure is injected.
std::atomic<unsigned long long> gFailureIn{0};

// True when this launch is the one injectLaunchFailure chose; counts the launch.
bool takeInjectedFailure() {
  gLaunches.fetch_add(1, std::memory_order_relaxed);
  unsigned long long left = gFailureIn.load(std::memory_order_relaxed);
  while (left > 0 && !gFailureIn.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  return left == 1;
}

}  // namespace

cudaError_t checkLaunch(dim3 grid, dim3 block, size_t sharedBytes) {
  if (takeInjectedFailure()) {
    setLastError(cudaErrorLaunchOutOfResources);
    return cudaErrorLaunchOutOfResources;
  }
  // A GPU rejects these shapes with "invalid configuration argument": empty grids or blocks, grid.x above
  // 2^31-1, grid.y or grid.z above 65535, block.x or block.y above 1024, block.z above 64, more than 1024
  // threads per block.
  const bool badGrid = grid.x == 0 || grid.y == 0 || grid.z == 0 || grid.x > 2147483647u || grid.y > 65535u ||
                       grid.z > 65535u;
  const bool badBlock = block.x == 0 || block.y == 0 || block.z == 0 || block.x > 1024u || block.y > 1024u ||
                        block.z > 64u ||
                        static_cast<unsigned long long>(block.x) * block.y * block.z > 1024ull;
  if (badGrid || badBlock) {
    setLastError(cudaErrorInvalidConfiguration);
    return cudaErrorInvalidConfiguration;
  }
  // More dynamic shared memory than a block may have without opting in is "invalid argument" on a GPU.
  if (sharedBytes > kMaxDynamicShared) {
    setLastError(cudaErrorInvalidValue);
    return cudaErrorInvalidValue;
  }
  return cudaSuccess;
}

}  // namespace detail

void injectLaunchFailure(unsigned long long k) { detail::gFailureIn.store(k, std::memory_order_relaxed); }

unsigned long long launchCount() { return detail::gLaunches.load(std::memory_order_relaxed); }

namespace detail {
cudaError_t checkPointerArguments(const void* const* pointers, int n) {
  int device = 0;
  cudaGetDevice(&device);
  const int bad = inaccessiblePointer(pointers, n, device);
  if (bad < 0) return cudaSuccess;
  const void* p = pointers[bad];
  const MemoryOwner owner = memoryOwner(p, 0);
  reportRefusal("kernel launch on device %d: pointer argument %d (%p) is %s%s", device, bad, p, describeMemory(p),
                owner.live ? ", and peer access to it is not enabled" : "");
  setLastError(cudaErrorIllegalAddress);
  return cudaErrorIllegalAddress;
}

void runGrid(dim3 grid, dim3 block, size_t sharedBytes, BlockFn runBlock, const void* launch) {
  forEachBlock(grid, block, sharedBytes, [&] { runBlock(launch); });
}

void runGridCooperative(dim3 grid, dim3 block, size_t sharedBytes, ThreadFn runThread, const void* launch) {
  forEachBlock(grid, block, sharedBytes, [&] {
    BlockScheduler& s = threadScheduler();
    BlockScheduler* outer = tScheduler;
    const bool outerCooperative = tCooperativeBlock;
    tScheduler = &s;
    tCooperativeBlock = true;
    s.run(block, runThread, launch);
    tScheduler = outer;
    tCooperativeBlock = outerCooperative;
  });
}

unsigned long long warpExchange(WarpOp op, unsigned int mask, unsigned long long bits, int param, int width,
                                int bytes) {
  if (!tScheduler) notCooperative(opName(op));
  return tScheduler->warpExchange(op, mask, bits, param, width, bytes);
}

}  // namespace detail
}  // namespace host
}  // namespace ornex

void __syncthreads() {
  using namespace ornex::host::detail;
  if (!tScheduler) notCooperative("__syncthreads()");
  tScheduler->syncThreads();
}
