#pragma once
// Host kernel launches. Blocks run in parallel over the CPU cores (OpenMP, dynamic schedule); within a block the
// threads run one after another on one OS thread.
//
// Plain launches (ORNEX_LAUNCH) call the kernel once per thread in a loop: no fibers, no allocation. A barrier or
// warp operation reached there stops the process with a message, because without cooperation the other threads
// of the block cannot run until this one returns.
//
// Cooperative launches (ORNEX_LAUNCH_COOPERATIVE) run each thread of a block as a fiber (boost.context, stacks
// pooled per OS thread and reused across launches), scheduled round-robin on the block's OS thread. A fiber yields
// at __syncthreads, which completes once every live (not yet returned) thread of the block arrived, and at warp
// operations, which wait only for the lanes of their own warp named in the mask (so warps may run different
// numbers of shuffles). The last lane to arrive computes every lane's result before any of them runs on, so a
// fast lane's next shuffle never overwrites a value a slow lane still has to read. A round in which no thread
// can progress, or a lane waiting for a lane that exited, is a deadlock and stops the process with a
// description of what the waiting threads wait for.
//
// threadIdx, blockIdx, blockDim and gridDim are thread_local values that the launcher sets before it runs a
// thread (the fiber scheduler sets threadIdx again at every switch).

#include <cstddef>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "host/Runtime.h"

/// Index of the running thread within its block.
inline thread_local uint3 threadIdx{0, 0, 0};
/// Index of the running block within the grid.
inline thread_local uint3 blockIdx{0, 0, 0};
/// Shape of the running block.
inline thread_local dim3 blockDim{1, 1, 1};
/// Shape of the running grid.
inline thread_local dim3 gridDim{1, 1, 1};
/// Threads per warp.
constexpr int warpSize = 32;

namespace ornex {
namespace host {
namespace detail {

/// Runs every thread of the current block (blockIdx set) of the launch at `launch`.
using BlockFn = void (*)(const void* launch);
/// Runs the current thread (threadIdx and blockIdx set) of the launch at `launch`.
using ThreadFn = void (*)(const void* launch);

/// Checks CUDA's launch limits; on failure records the error as the thread's last error and returns it.
cudaError_t checkLaunch(dim3 grid, dim3 block, size_t sharedBytes);
/// Runs all blocks of a plain launch in parallel.
void runGrid(dim3 grid, dim3 block, size_t sharedBytes, BlockFn runBlock, const void* launch);
/// Runs all blocks of a cooperative launch in parallel, each block's threads as fibers.
void runGridCooperative(dim3 grid, dim3 block, size_t sharedBytes, ThreadFn runThread, const void* launch);

/// This OS thread's dynamic shared memory buffer for the running block (16-byte aligned).
inline thread_local void* tDynamicShared = nullptr;
/// Serial number of the block this OS thread runs: raised by the launcher before every block of every launch.
inline thread_local unsigned long long tBlockSerial = 0;
/// True while this OS thread runs a block of a cooperative launch (its threads interleave as fibers).
inline thread_local bool tCooperativeBlock = false;

/// One running per-block sum of blockSumAtomicAdd: the target it flushes to and the block it belongs to.
struct BlockSumSlot {
  double* target = nullptr;
  unsigned long long serial = 0;
  double sum = 0.0;
};
/// Distinct targets a block can sum into at once; further targets take one atomic add per thread.
constexpr int kBlockSumSlots = 8;
/// This OS thread's per-block sums (a block runs on one OS thread, so they are private to it).
inline thread_local BlockSumSlot tBlockSumSlots[kBlockSumSlots];

/// Warp operations, exchanged as 64-bit patterns.
enum class WarpOp : int { Sync, ShflIdx, ShflUp, ShflDown, ShflXor, Ballot, Any, All };

/// Performs warp operation `op` for the calling lane: waits for every lane named in `mask` to reach the same
/// operation, then returns this lane's result (the source lane's `bits` for shuffles, the vote for
/// ballot/any/all). `param` is the source lane, delta or lane mask; `bytes` the size of the exchanged type.
unsigned long long warpExchange(WarpOp op, unsigned int mask, unsigned long long bits, int param, int width,
                                int bytes);

template <typename... Params>
struct BoundKernel {
  void (*kernel)(Params...);
  std::tuple<std::decay_t<Params>...> args;

  static void runBlock(const void* p) {
    const BoundKernel& b = *static_cast<const BoundKernel*>(p);
    const dim3 shape = blockDim;
    for (unsigned int z = 0; z < shape.z; ++z)
      for (unsigned int y = 0; y < shape.y; ++y)
        for (unsigned int x = 0; x < shape.x; ++x) {
          threadIdx = uint3{x, y, z};
          std::apply(b.kernel, b.args);
        }
  }

  static void runThread(const void* p) {
    const BoundKernel& b = *static_cast<const BoundKernel*>(p);
    std::apply(b.kernel, b.args);
  }
};

/// The address a kernel argument carries: the pointer itself for an object pointer, null for everything else.
/// Pointers inside structures passed by value are not seen.
template <typename T>
inline const void* pointerArgument(const T& value) {
  if constexpr (std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>)
    return static_cast<const void*>(value);
  else
    return nullptr;
}

/// Refuses a launch with a non-null pointer among `pointers` that the current device cannot access (see
/// inaccessiblePointer): a GPU's kernel faults on such an address. Returns cudaErrorIllegalAddress, recorded as the
/// thread's last error, and describes the argument in lastRefusal().
cudaError_t checkPointerArguments(const void* const* pointers, int n);

/// checkPointerArguments over the top-level arguments of a bound launch.
template <typename Tuple, std::size_t... I>
inline cudaError_t checkPointerArguments(const Tuple& args, std::index_sequence<I...>) {
  const void* pointers[] = {pointerArgument(std::get<I>(args))..., nullptr};
  return checkPointerArguments(pointers, int(sizeof...(I)));
}

template <typename T>
inline T shuffle(WarpOp op, unsigned int mask, T var, int param, int width) {
  static_assert(sizeof(T) <= 8, "warp shuffles exchange at most 8 bytes");
  unsigned long long bits = 0;
  std::memcpy(&bits, &var, sizeof(T));
  bits = warpExchange(op, mask, bits, param, width, int(sizeof(T)));
  T out;
  std::memcpy(&out, &bits, sizeof(T));
  return out;
}

}  // namespace detail

/// Launches `kernel` over `grid` x `block` threads with `sharedBytes` of dynamic shared memory, synchronously.
/// `cooperative` runs the threads of a block as fibers (needed for barriers, warp operations and shared
/// memory). Returns the launch error; a launch outside CUDA's limits, whose local memory cannot be reserved
/// (reserveLaunchLocalMemory), or with a pointer argument the current device cannot access, does not run and is
/// recorded as last error. On success returns cudaPeekAtLastError(), as the CUDA build does, so an earlier unchecked
/// error shows here too.
template <typename... Params, typename... Args>
inline cudaError_t launch(bool cooperative, void (*kernel)(Params...), dim3 grid, dim3 block, size_t sharedBytes,
                          Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "kernel launched with the wrong number of arguments");
  cudaError_t err = detail::checkLaunch(grid, block, sharedBytes);
  if (err == cudaSuccess) err = reserveLaunchLocalMemory(reinterpret_cast<const void*>(kernel));
  if (err != cudaSuccess) return err;
  using Bound = detail::BoundKernel<Params...>;
  const Bound bound{kernel, std::tuple<std::decay_t<Params>...>(
                                static_cast<std::decay_t<Params>>(std::forward<Args>(args))...)};
  const cudaError_t refused = detail::checkPointerArguments(bound.args, std::index_sequence_for<Params...>());
  if (refused != cudaSuccess) return refused;
  if (cooperative)
    detail::runGridCooperative(grid, block, sharedBytes, &Bound::runThread, &bound);
  else
    detail::runGrid(grid, block, sharedBytes, &Bound::runBlock, &bound);
  return cudaPeekAtLastError();
}

/// Makes the k-th kernel launch from now (k = 1: the next) fail before it runs, as a GPU's launch fails when the
/// registers or local memory it needs cannot be reserved: the launch returns cudaErrorLaunchOutOfResources and
/// records it as the thread's last error. One launch fails, then injection is off again; k = 0 turns it off.
void injectLaunchFailure(unsigned long long k);
/// Kernel launches attempted since the process started (every thread; failed and refused launches count too).
unsigned long long launchCount();

/// The running block's dynamic shared memory: the launch's sharedBytes, 16-byte aligned, contents undefined.
inline void* dynamicShared() { return detail::tDynamicShared; }

/// Host form of ornex::blockSumAtomicAdd: adds the sum of `value` over the threads of the calling block to
/// *target, accumulated in double. In a plain launch the block's threads run one after another on this OS thread,
/// so each call adds to a per-block, per-target running sum and the block's last thread (highest linear index)
/// flushes it with one atomic add: no barrier, no fibers. Every target the block sums into must therefore be
/// called by the block's last thread after the others, which holds when every thread calls it. In a cooperative
/// launch, whose fibers interleave in no fixed order, and beyond kBlockSumSlots targets, each call adds its
/// value atomically.
inline void blockSumAtomicAdd(double* target, double value) {
  using namespace detail;
  if (tCooperativeBlock) {
    atomicAdd(target, value);
    return;
  }
  const unsigned long long serial = tBlockSerial;
  BlockSumSlot* slot = nullptr;
  BlockSumSlot* stale = nullptr;
  for (BlockSumSlot& s : tBlockSumSlots) {
    if (s.serial != serial) {
      if (!stale) stale = &s;
    } else if (s.target == target) {
      slot = &s;
      break;
    }
  }
  if (!slot) {
    if (!stale) {
      atomicAdd(target, value);
      return;
    }
    slot = stale;
    *slot = BlockSumSlot{target, serial, 0.0};
  }
  slot->sum += value;
  const unsigned int linear = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  if (linear == blockDim.x * blockDim.y * blockDim.z - 1) {
    atomicAdd(target, slot->sum);
    slot->sum = 0.0;
  }
}

}  // namespace host
}  // namespace ornex

/// Block barrier: waits until every live thread of the block arrived (cooperative launches only).
void __syncthreads();

/// Waits until the lanes of this warp named in `mask` arrived (cooperative launches only).
inline void __syncwarp(unsigned int mask = 0xffffffffu) {
  ::ornex::host::detail::warpExchange(::ornex::host::detail::WarpOp::Sync, mask, 0, 0, warpSize, 0);
}

// Warp shuffles for the types CUDA provides. Lanes named in `mask` exchange `var`; a source lane outside the
// lane's segment of `width` lanes (or outside `mask`) yields the lane's own value.
#define ORNEX_HOST_SHUFFLES(T)                                                                                  \
  inline T __shfl_sync(unsigned int mask, T var, int srcLane, int width = warpSize) {                          \
    return ::ornex::host::detail::shuffle(::ornex::host::detail::WarpOp::ShflIdx, mask, var, srcLane, width);   \
  }                                                                                                             \
  inline T __shfl_up_sync(unsigned int mask, T var, unsigned int delta, int width = warpSize) {                \
    return ::ornex::host::detail::shuffle(::ornex::host::detail::WarpOp::ShflUp, mask, var, int(delta), width); \
  }                                                                                                             \
  inline T __shfl_down_sync(unsigned int mask, T var, unsigned int delta, int width = warpSize) {              \
    return ::ornex::host::detail::shuffle(::ornex::host::detail::WarpOp::ShflDown, mask, var, int(delta),       \
                                          width);                                                               \
  }                                                                                                             \
  inline T __shfl_xor_sync(unsigned int mask, T var, int laneMask, int width = warpSize) {                     \
    return ::ornex::host::detail::shuffle(::ornex::host::detail::WarpOp::ShflXor, mask, var, laneMask, width);  \
  }
ORNEX_HOST_SHUFFLES(int)
ORNEX_HOST_SHUFFLES(unsigned int)
ORNEX_HOST_SHUFFLES(long)
ORNEX_HOST_SHUFFLES(unsigned long)
ORNEX_HOST_SHUFFLES(long long)
ORNEX_HOST_SHUFFLES(unsigned long long)
ORNEX_HOST_SHUFFLES(float)
ORNEX_HOST_SHUFFLES(double)
#undef ORNEX_HOST_SHUFFLES

/// Bit i set when lane i of `mask` passed a non-zero `predicate`.
inline unsigned int __ballot_sync(unsigned int mask, int predicate) {
  return unsigned(::ornex::host::detail::warpExchange(::ornex::host::detail::WarpOp::Ballot, mask,
                                                      predicate != 0, 0, warpSize, 4));
}
/// Non-zero when any lane of `mask` passed a non-zero `predicate`.
inline int __any_sync(unsigned int mask, int predicate) {
  return int(::ornex::host::detail::warpExchange(::ornex::host::detail::WarpOp::Any, mask, predicate != 0, 0,
                                                 warpSize, 4));
}
/// Non-zero when every lane of `mask` passed a non-zero `predicate`.
inline int __all_sync(unsigned int mask, int predicate) {
  return int(::ornex::host::detail::warpExchange(::ornex::host::detail::WarpOp::All, mask, predicate != 0, 0,
                                                 warpSize, 4));
}
