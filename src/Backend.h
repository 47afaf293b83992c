#pragma once
// The one header that knows which build this is.
//
// CUDA build (nvcc): the real CUDA runtime, cuBLAS and Thrust.
// Host build (g++):  our own stand-in under src/host/, which runs the same kernels on the CPU over
//                    N emulated devices, with cuBLAS over CBLAS and Thrust on its OpenMP system.
//
// Everything else in the engine includes this header and writes plain CUDA C++: the keywords
// __global__, __device__, __host__ and __shared__, threadIdx/blockIdx/blockDim/gridDim, atomicAdd,
// __syncthreads, the __shfl_*_sync family, the cudaXxx runtime calls and the cublasXxx subset.
// Kernels are launched through ORNEX_LAUNCH (or ORNEX_LAUNCH_COOPERATIVE for kernels that use
// barriers, warp shuffles or block-shared memory), never with <<<...>>> directly. A launch has at most 256 threads
// per block unless its kernel declares a larger __launch_bounds__(N): the CUDA build's resource check
// (scripts/check_resources.py) holds each kernel's registers against that block.

#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <string>

#if defined(__CUDACC__)
#define ORNEX_CUDA_BUILD 1
#include <cublas_v2.h>
#include <cuComplex.h>
#include <cuda_runtime.h>
#else
#define ORNEX_HOST_BUILD 1
#include "host/Runtime.h"
#include "host/Launch.h"
#include "host/Blas.h"
#endif

/// Marks the small functions of the hot kernels (the derivative-number arithmetic, the line shapes and their
/// helpers) to be inlined into every caller. nvcc inlines them anyway; the host compiler, facing the module's one
/// large translation unit, otherwise keeps many of them as out-of-line calls in the per-event loops.
#if defined(ORNEX_CUDA_BUILD)
#define ORNEX_INLINE __forceinline__
#else
#define ORNEX_INLINE inline __attribute__((always_inline))
#endif

#include <thrust/complex.h>
#include <thrust/device_ptr.h>
#include <thrust/execution_policy.h>
#include <thrust/reduce.h>

#if defined(ORNEX_CUDA_BUILD)
namespace ornex {
/// Launches `kernel` with the given shape on the current device and returns the launch error
/// (cudaPeekAtLastError), so call sites can check it like any other runtime call.
template <typename... Params, typename... Args>
inline cudaError_t launchKernel(void (*kernel)(Params...), dim3 grid, dim3 block, size_t sharedBytes, Args&&... args) {
  kernel<<<grid, block, sharedBytes>>>(static_cast<Params>(args)...);
  return cudaPeekAtLastError();
}
}  // namespace ornex

#define ORNEX_LAUNCH(kernel, grid, block, shmem, ...) ::ornex::launchKernel(kernel, grid, block, shmem, ##__VA_ARGS__)
#define ORNEX_LAUNCH_COOPERATIVE(kernel, grid, block, shmem, ...) \
  ::ornex::launchKernel(kernel, grid, block, shmem, ##__VA_ARGS__)
/// Declares the block's dynamic shared memory (size given at launch) as an array `name` of `type`.
#define ORNEX_DYNAMIC_SHARED(type, name) extern __shared__ type name[]
#else
#define ORNEX_LAUNCH(kernel, grid, block, shmem, ...) \
  ::ornex::host::launch(false, kernel, grid, block, shmem, ##__VA_ARGS__)
#define ORNEX_LAUNCH_COOPERATIVE(kernel, grid, block, shmem, ...) \
  ::ornex::host::launch(true, kernel, grid, block, shmem, ##__VA_ARGS__)
#define ORNEX_DYNAMIC_SHARED(type, name) type* name = reinterpret_cast<type*>(::ornex::host::dynamicShared())
#endif

/// The host build compiles for baseline x86-64: a hot loop of a chunk form marked with this also gets clones for the
/// vector instruction sets of newer cores, the best of which is chosen when the module loads. Nothing in the CUDA
/// build.
#if defined(ORNEX_CUDA_BUILD)
#define ORNEX_VECTOR_CLONES
#else
#define ORNEX_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif

/// The same for scalar double arithmetic that must round as the baseline build does (the line shapes of the amplitude
/// columns): a clone in AVX2's three-operand form, which saves the register copies of the two-operand SSE form, but
/// without FMA, whose fused products would round otherwise.
#if defined(ORNEX_CUDA_BUILD)
#define ORNEX_SCALAR_CLONES
#else
#define ORNEX_SCALAR_CLONES __attribute__((target_clones("avx2", "default")))
#endif

/// Asks for the cache line at `address` ahead of its use. A host thread runs one emulated thread after another, so
/// a per-event loop with long arithmetic between its loads keeps few of them in flight; fetching a later event's
/// rows while this one computes hides the memory latency. Nothing in the CUDA build, where other warps hide it.
#if defined(ORNEX_CUDA_BUILD)
#define ORNEX_PREFETCH(address) ((void)(address))
#else
#define ORNEX_PREFETCH(address) __builtin_prefetch(address)
#endif

namespace ornex {
#if defined(ORNEX_CUDA_BUILD)
/// True in the host build, where the CPU stands for every device: tensors "on device 0" are CPU tensors there.
inline constexpr bool kHostBuild = false;
/// True where barriers, warp shuffles and block-shared memory are costly, so that hot paths should take a plain
/// form of their reductions: the host build, which runs cooperative launches as fibers.
constexpr bool kPreferPlainReductions = false;

/// Adds the sum of `value` over the threads of the calling block to *target with one double-precision atomic
/// add per block. The sum is a shuffle tree within each warp, then over the warps' sums, in double. Every thread of
/// the block calls it at the same point (it holds block barriers); blocks are one-dimensional with a multiple of 32
/// threads, at most 1024. A plain launch suffices in both builds: the host form needs no barrier.
__device__ inline void blockSumAtomicAdd(double* target, double value) {
  __shared__ double warpSums[32];
  const unsigned int lane = threadIdx.x % 32, warp = threadIdx.x / 32;
  for (int offset = 16; offset > 0; offset /= 2) value += __shfl_down_sync(0xffffffffu, value, offset);
  __syncthreads();  // warp 0 has read what an earlier call left in warpSums
  if (lane == 0) warpSums[warp] = value;
  __syncthreads();
  if (warp == 0) {
    value = lane < blockDim.x / 32 ? warpSums[lane] : 0.0;
    for (int offset = 16; offset > 0; offset /= 2) value += __shfl_down_sync(0xffffffffu, value, offset);
    if (lane == 0) atomicAdd(target, value);
  }
}
#else
inline constexpr bool kHostBuild = true;
/// The host build runs cooperative launches as fibers: hot paths take the plain forms of their reductions.
constexpr bool kPreferPlainReductions = true;
/// Per-block sum into *target without barriers (see host::blockSumAtomicAdd); launched plainly or cooperatively.
using host::blockSumAtomicAdd;
#endif

/// Entries of T between two chunks' scratch arrays: n rounded up to whole 64-byte lines (at least one), so that
/// chunks that run on different CPU threads never write to one cache line.
template <typename T>
__host__ __device__ inline long long cacheLineStride(long long n) {
  const long long perLine = 64 / static_cast<long long>(sizeof(T));
  return ((n > 1 ? n : 1) + perLine - 1) / perLine * perLine;
}

/// Device emulation for tests: in the host build, sets the number of emulated devices, a per-device memory budget
/// in bytes (0 lifts it) and reads a device's allocated bytes; in the CUDA build they do nothing and return false
/// (or 0).
inline bool emulateDevices(int n) {
#if defined(ORNEX_CUDA_BUILD)
  (void)n;
  return false;
#else
  host::setDeviceCount(n);
  return true;
#endif
}
inline bool emulateMemoryBudget(std::size_t bytesPerDevice) {
#if defined(ORNEX_CUDA_BUILD)
  (void)bytesPerDevice;
  return false;
#else
  if (bytesPerDevice == 0) host::resetDeviceMemoryBudget();
  else host::setDeviceMemoryBudget(bytesPerDevice);
  return true;
#endif
}
/// Failure injection for tests: in the host build, makes the k-th kernel launch from now fail as a GPU's launch that
/// cannot reserve its resources (0 turns it off), and counts the launches made; in the CUDA build they do nothing
/// and return false (or 0).
inline bool emulateLaunchFailure(unsigned long long k) {
#if defined(ORNEX_CUDA_BUILD)
  (void)k;
  return false;
#else
  host::injectLaunchFailure(k);
  return true;
#endif
}
inline unsigned long long emulatedLaunchCount() {
#if defined(ORNEX_CUDA_BUILD)
  return 0;
#else
  return host::launchCount();
#endif
}
/// Makes emulated device `device` current for the calling thread (host build); false in the CUDA build and for a
/// device that is not emulated.
inline bool emulateCurrentDevice(int device) {
#if defined(ORNEX_CUDA_BUILD)
  (void)device;
  return false;
#else
  return cudaSetDevice(device) == cudaSuccess;
#endif
}
/// Host build: counts `bytes` of host memory at `p` (a tensor that stands for device 0's memory) as device 0's for
/// launches and copies until the matching unregisterMainDeviceMemory(p). Nothing in the CUDA build, whose device
/// tensors are device memory.
inline void registerMainDeviceMemory(const void* p, std::size_t bytes) {
#if defined(ORNEX_CUDA_BUILD)
  (void)p;
  (void)bytes;
#else
  host::registerDeviceMemory(p, bytes, 0);
#endif
}
inline void unregisterMainDeviceMemory(const void* p) {
#if defined(ORNEX_CUDA_BUILD)
  (void)p;
#else
  host::unregisterDeviceMemory(p);
#endif
}
inline std::size_t emulatedAllocatedBytes(int device) {
#if defined(ORNEX_CUDA_BUILD)
  (void)device;
  return 0;
#else
  return host::allocatedBytes(device);
#endif
}
}  // namespace ornex

/// Checks a CUDA runtime call, a launch's return or a cuBLAS status; on failure clears the thread's last error and
/// throws std::runtime_error "<what> failed on device <current device>: <error text> (<file>:<line>)", so that
/// Python sees a RuntimeError and the next call starts without the error. `what` names the kernel or call.
#define ORNEX_CUDA_CHECK(call, what) ::ornex::checkCall((call), what, __FILE__, __LINE__)

namespace ornex {
/// Throws the error of ORNEX_CUDA_CHECK for `text` (the runtime's or cuBLAS's description of the failure).
[[noreturn]] inline void throwCallError(const char* what, const char* text, const char* file, int line) {
  cudaGetLastError();
  int device = -1;
  if (cudaGetDevice(&device) != cudaSuccess) cudaGetLastError();
  const std::string path(file);
  const std::size_t src = path.rfind("src/");
  throw std::runtime_error(std::string(what) + " failed on device " + std::to_string(device) + ": " + text + " (" +
                           (src == std::string::npos ? path : path.substr(src + 4)) + ":" + std::to_string(line) +
                           ")");
}
inline void checkCall(cudaError_t err, const char* what, const char* file, int line) {
  if (err != cudaSuccess) throwCallError(what, cudaGetErrorString(err), file, line);
}
inline void checkCall(cublasStatus_t status, const char* what, const char* file, int line) {
  if (status != CUBLAS_STATUS_SUCCESS) throwCallError(what, cublasGetStatusString(status), file, line);
}
}  // namespace ornex
