#pragma once
// Host stand-in for the CUDA runtime: keywords, vector and complex types, a synchronous runtime subset over
// N emulated devices that live in host memory, atomics and device math. Only src/Backend.h includes this.
//
// Devices: the number of emulated devices is 1 unless a test raises it with ornex::host::setDeviceCount. Every
// device allocates host memory inside an address range of its own, so a pointer tells its device as under unified
// addressing; allocations are tracked per device against a per-device budget, so that cudaMemGetInfo and allocation
// failures behave like a device of that size. The current device is per host thread, as in CUDA. Copies, memsets
// and launches complete before the call returns.
//
// The layer refuses what a GPU refuses, although the CPU could reach all of it: a copy whose kind does not match
// its pointers or that runs past an allocation, a memset of memory that is not a device allocation, a peer copy
// whose pointers are not on the devices it names, a launch with a pointer argument that the current device cannot
// access (host memory, freed memory, or another device's memory without peer access), and a cuBLAS handle used
// while another device is current. Each refusal returns the call's error and describes itself on standard error
// and in ornex::host::lastRefusal().
//
// Local memory: a GPU's driver reserves a kernel's local frame (cudaFuncGetAttributes' localSizeBytes) for every
// thread the device can hold resident before the kernel runs, keeps that reservation for later launches, and fails
// the launch when the device memory cannot hold it. The host layer applies the same rule to each device's budget.
// Only nvcc knows a kernel's frame, so an emulated kernel's frame is 0 bytes (nothing is reserved) unless a test
// sets it with ornex::host::setKernelLocalBytes, e.g. to the figure ptxas reports for the CUDA build.

// Thrust runs its device algorithms on OpenMP in this build (the build system also sets this); without it
// Thrust would pull in the CUDA runtime headers.
#ifndef THRUST_DEVICE_SYSTEM
#define THRUST_DEVICE_SYSTEM THRUST_DEVICE_SYSTEM_OMP
#endif

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#ifndef __global__
#define __global__
#endif
#ifndef __device__
#define __device__
#endif
#ifndef __host__
#define __host__
#endif
#ifndef __forceinline__
#define __forceinline__ inline
#endif
// One OS thread runs one block at a time (all fibers of a cooperative block share their OS thread), so a
// function-static thread_local array is private to the block that runs on that thread, like shared memory.
// As on a GPU its contents are undefined when a block starts.
#ifndef __shared__
#define __shared__ static thread_local
#endif
#ifndef __constant__
#define __constant__
#endif
#ifndef __launch_bounds__
#define __launch_bounds__(...)
#endif

/// Three unsigned ints (the type of threadIdx and blockIdx).
struct uint3 {
  unsigned int x, y, z;
};

/// Launch or block shape; unspecified extents are 1.
struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return uint3{x, y, z}; }
};

/// Pair of floats, 8-byte aligned like CUDA's float2.
struct alignas(8) float2 {
  float x, y;
};
/// Pair of doubles, 16-byte aligned like CUDA's double2.
struct alignas(16) double2 {
  double x, y;
};
/// Pair of ints, 8-byte aligned.
struct alignas(8) int2 {
  int x, y;
};
/// Three floats.
struct float3 {
  float x, y, z;
};
/// Four floats, 16-byte aligned.
struct alignas(16) float4 {
  float x, y, z, w;
};
/// Three doubles.
struct double3 {
  double x, y, z;
};
/// Four doubles, 16-byte aligned.
struct alignas(16) double4 {
  double x, y, z, w;
};

__host__ __device__ inline float2 make_float2(float x, float y) { return float2{x, y}; }
__host__ __device__ inline double2 make_double2(double x, double y) { return double2{x, y}; }
__host__ __device__ inline int2 make_int2(int x, int y) { return int2{x, y}; }
__host__ __device__ inline uint3 make_uint3(unsigned int x, unsigned int y, unsigned int z) { return uint3{x, y, z}; }
__host__ __device__ inline float3 make_float3(float x, float y, float z) { return float3{x, y, z}; }
__host__ __device__ inline float4 make_float4(float x, float y, float z, float w) { return float4{x, y, z, w}; }
__host__ __device__ inline double3 make_double3(double x, double y, double z) { return double3{x, y, z}; }
__host__ __device__ inline double4 make_double4(double x, double y, double z, double w) {
  return double4{x, y, z, w};
}

/// Single-precision complex number: x real, y imaginary part.
typedef float2 cuFloatComplex;
/// Double-precision complex number: x real, y imaginary part.
typedef double2 cuDoubleComplex;
/// cuBLAS's name for cuFloatComplex.
typedef cuFloatComplex cuComplex;

__host__ __device__ inline float cuCrealf(cuFloatComplex z) { return z.x; }
__host__ __device__ inline float cuCimagf(cuFloatComplex z) { return z.y; }
__host__ __device__ inline cuFloatComplex make_cuFloatComplex(float r, float i) { return cuFloatComplex{r, i}; }
__host__ __device__ inline cuFloatComplex make_cuComplex(float r, float i) { return cuFloatComplex{r, i}; }
__host__ __device__ inline cuFloatComplex cuConjf(cuFloatComplex z) { return cuFloatComplex{z.x, -z.y}; }
__host__ __device__ inline cuFloatComplex cuCaddf(cuFloatComplex a, cuFloatComplex b) {
  return cuFloatComplex{a.x + b.x, a.y + b.y};
}
__host__ __device__ inline cuFloatComplex cuCsubf(cuFloatComplex a, cuFloatComplex b) {
  return cuFloatComplex{a.x - b.x, a.y - b.y};
}
__host__ __device__ inline cuFloatComplex cuCmulf(cuFloatComplex a, cuFloatComplex b) {
  return cuFloatComplex{a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x};
}
/// a / b with the scaling CUDA uses to avoid overflow of |b|^2.
__host__ __device__ inline cuFloatComplex cuCdivf(cuFloatComplex a, cuFloatComplex b) {
  float s = std::fabs(b.x) + std::fabs(b.y);
  float oos = 1.0f / s;
  float ars = a.x * oos, ais = a.y * oos, brs = b.x * oos, bis = b.y * oos;
  float oos2 = 1.0f / (brs * brs + bis * bis);
  return cuFloatComplex{(ars * brs + ais * bis) * oos2, (ais * brs - ars * bis) * oos2};
}
__host__ __device__ inline float cuCabsf(cuFloatComplex z) { return std::hypot(z.x, z.y); }

__host__ __device__ inline double cuCreal(cuDoubleComplex z) { return z.x; }
__host__ __device__ inline double cuCimag(cuDoubleComplex z) { return z.y; }
__host__ __device__ inline cuDoubleComplex make_cuDoubleComplex(double r, double i) { return cuDoubleComplex{r, i}; }
__host__ __device__ inline cuDoubleComplex cuConj(cuDoubleComplex z) { return cuDoubleComplex{z.x, -z.y}; }
__host__ __device__ inline cuDoubleComplex cuCadd(cuDoubleComplex a, cuDoubleComplex b) {
  return cuDoubleComplex{a.x + b.x, a.y + b.y};
}
__host__ __device__ inline cuDoubleComplex cuCsub(cuDoubleComplex a, cuDoubleComplex b) {
  return cuDoubleComplex{a.x - b.x, a.y - b.y};
}
__host__ __device__ inline cuDoubleComplex cuCmul(cuDoubleComplex a, cuDoubleComplex b) {
  return cuDoubleComplex{a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x};
}
/// a / b with the scaling CUDA uses to avoid overflow of |b|^2.
__host__ __device__ inline cuDoubleComplex cuCdiv(cuDoubleComplex a, cuDoubleComplex b) {
  double s = std::fabs(b.x) + std::fabs(b.y);
  double oos = 1.0 / s;
  double ars = a.x * oos, ais = a.y * oos, brs = b.x * oos, bis = b.y * oos;
  double oos2 = 1.0 / (brs * brs + bis * bis);
  return cuDoubleComplex{(ars * brs + ais * bis) * oos2, (ais * brs - ars * bis) * oos2};
}
__host__ __device__ inline double cuCabs(cuDoubleComplex z) { return std::hypot(z.x, z.y); }
__host__ __device__ inline cuDoubleComplex cuComplexFloatToDouble(cuFloatComplex z) {
  return cuDoubleComplex{z.x, z.y};
}
__host__ __device__ inline cuFloatComplex cuComplexDoubleToFloat(cuDoubleComplex z) {
  return cuFloatComplex{static_cast<float>(z.x), static_cast<float>(z.y)};
}

/// Runtime error codes, with CUDA's numeric values.
enum cudaError_t {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorIllegalAddress = 700,
  cudaErrorPeerAccessAlreadyEnabled = 704,
  cudaErrorPeerAccessNotEnabled = 705,
  cudaErrorPeerAccessUnsupported = 217,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorLaunchFailure = 719,
  cudaErrorNotSupported = 801,
  cudaErrorUnknown = 999,
};
typedef cudaError_t cudaError;

/// Direction of a copy; on the host every direction is a plain memory copy.
enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

/// Properties of an emulated device (the subset the engine reads).
struct cudaDeviceProp {
  char name[256];
  size_t totalGlobalMem;     ///< the device's memory budget in bytes
  size_t sharedMemPerBlock;  ///< 48 KiB, the launch limit for dynamic shared memory
  int maxThreadsPerBlock;    ///< 1024
  int multiProcessorCount;   ///< number of OpenMP threads that run blocks
  int maxThreadsPerMultiProcessor;  ///< 2048, as on compute capability 8.0
  int warpSize;              ///< 32
  int major;                 ///< reported compute capability 8.0
  int minor;
};

/// Device attributes that cudaDeviceGetAttribute answers, with CUDA's numeric values.
enum cudaDeviceAttr {
  cudaDevAttrMaxThreadsPerBlock = 1,
  cudaDevAttrMultiProcessorCount = 16,
  cudaDevAttrMaxThreadsPerMultiProcessor = 39,
};

/// Resource use of a kernel (the subset the engine reads; the rest is 0 in the host build).
struct cudaFuncAttributes {
  size_t sharedSizeBytes;    ///< static shared memory per block
  size_t constSizeBytes;
  size_t localSizeBytes;     ///< local memory (stack frame) per thread: the emulated frame, see the header comment
  int maxThreadsPerBlock;    ///< 1024
  int numRegs;
  int ptxVersion;
  int binaryVersion;
  int cacheModeCA;
  int maxDynamicSharedSizeBytes;  ///< 48 KiB
};

/// Opaque stream handle; 0 is the default stream. All work is synchronous, so streams only pass through.
typedef struct OrnexHostStream* cudaStream_t;

/// Writes the number of emulated devices; cudaErrorNoDevice when a test set it to 0.
cudaError_t cudaGetDeviceCount(int* count);
/// Makes `device` current for the calling host thread; cudaErrorInvalidDevice when out of range.
cudaError_t cudaSetDevice(int device);
/// Writes the calling host thread's current device (0 until cudaSetDevice is called).
cudaError_t cudaGetDevice(int* device);
/// Fills the properties of `device`.
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
/// Writes the attribute `attr` of `device` (the values cudaGetDeviceProperties reports).
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);
/// Writes the resources of the kernel at `func`; localSizeBytes is its emulated frame.
cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func);
/// The CUDA runtime's overload for a kernel's function pointer.
template <typename T>
inline cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, T* entry) {
  return cudaFuncGetAttributes(attr, reinterpret_cast<const void*>(entry));
}
/// Allocates `size` bytes on the current device, 256-byte aligned; cudaErrorMemoryAllocation beyond the
/// device's budget less its local-memory reservation. A zero size yields a null pointer and success.
cudaError_t cudaMalloc(void** devPtr, size_t size);
/// Typed convenience overload, as the CUDA runtime header provides.
template <typename T>
inline cudaError_t cudaMalloc(T** devPtr, size_t size) {
  return cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}
/// Frees memory from cudaMalloc; null is a no-op, an unknown pointer is cudaErrorInvalidValue.
cudaError_t cudaFree(void* devPtr);
/// Sets `count` bytes at `devPtr` to the byte `value`; they must lie in one device allocation (cudaErrorInvalidValue).
cudaError_t cudaMemset(void* devPtr, int value, size_t count);
/// Copies `count` bytes. The kind must match the pointers (cudaMemcpyDefault takes them as they are) and a device
/// side must hold the bytes in one allocation (of any device); cudaErrorInvalidValue otherwise.
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
/// Copies `count` bytes from device `srcDevice` to device `dstDevice`; each pointer must lie, with the bytes, in an
/// allocation of the device named for it (cudaErrorInvalidValue otherwise). Needs no peer access.
cudaError_t cudaMemcpyPeer(void* dst, int dstDevice, const void* src, int srcDevice, size_t count);
/// Synchronous: completes before returning, like every other call here.
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream = 0);
/// Synchronous: completes before returning.
cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream = 0);
/// Writes the current device's free bytes (budget minus allocated minus the local-memory reservation) and its
/// budget.
cudaError_t cudaMemGetInfo(size_t* freeBytes, size_t* totalBytes);
/// No-op: all work has completed when its call returned.
cudaError_t cudaDeviceSynchronize();
/// No-op for the same reason.
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
/// Returns the calling thread's last error and resets it to cudaSuccess.
cudaError_t cudaGetLastError();
/// Returns the calling thread's last error without resetting it.
cudaError_t cudaPeekAtLastError();
/// CUDA's description of `error` ("out of memory", "invalid argument", ...).
const char* cudaGetErrorString(cudaError_t error);
/// The enumerator's name ("cudaErrorMemoryAllocation", ...).
const char* cudaGetErrorName(cudaError_t error);
/// Writes 1 when `device` and `peerDevice` are two different emulated devices (every such pair could be enabled).
cudaError_t cudaDeviceCanAccessPeer(int* canAccessPeer, int device, int peerDevice);
/// Lets kernels on the current device access `peerDevice`'s allocations until disabled or until setDeviceCount.
/// cudaErrorPeerAccessAlreadyEnabled when enabled before; cudaErrorInvalidDevice for the current device itself.
cudaError_t cudaDeviceEnablePeerAccess(int peerDevice, unsigned int flags);
/// Withdraws the access; cudaErrorPeerAccessNotEnabled when it was not enabled.
cudaError_t cudaDeviceDisablePeerAccess(int peerDevice);

namespace ornex {
namespace host {

/// Sets the number of emulated devices (1 by default). Tests raise it to check the split over devices and
/// must restore it to 1 afterwards. Resets every thread's view of the count; the calling thread's current
/// device falls back to 0 when it is out of range.
void setDeviceCount(int n);
/// Number of emulated devices.
int deviceCount();
/// Sets the memory budget of every device in bytes: what cudaMemGetInfo reports as total, and the limit
/// beyond which cudaMalloc fails with cudaErrorMemoryAllocation.
void setDeviceMemoryBudget(size_t bytesPerDevice);
/// Restores the default budget: physical memory divided by the device count.
void resetDeviceMemoryBudget();
/// Bytes currently allocated on `device` (without its local-memory reservation).
size_t allocatedBytes(int device);
/// The most bytes allocated on `device` at any time since the last resetPeakAllocatedBytes (or since the start).
size_t peakAllocatedBytes(int device);
/// Starts every device's peak anew from what it holds allocated now.
void resetPeakAllocatedBytes();
/// The count of successful allocations (cudaMalloc) on every device since the start.
size_t allocationCount();
/// Sets the emulated local frame of the kernel at `kernel` to `bytesPerThread` (0 by default): what
/// cudaFuncGetAttributes reports as localSizeBytes and what its launches reserve per resident thread.
void setKernelLocalBytes(const void* kernel, size_t bytesPerThread);
template <typename... Params>
inline void setKernelLocalBytes(void (*kernel)(Params...), size_t bytesPerThread) {
  setKernelLocalBytes(reinterpret_cast<const void*>(kernel), bytesPerThread);
}
/// Forgets every emulated frame and releases every device's local-memory reservation (tests call it when done).
void resetKernelLocalBytes();
/// Bytes of local memory `device` holds reserved for the launches so far: the largest frame launched there times
/// the device's resident threads (multiProcessorCount x maxThreadsPerMultiProcessor).
size_t localMemoryReservation(int device);
/// Grows the current device's local-memory reservation to what a launch of `kernel` needs. Returns
/// cudaErrorMemoryAllocation, recorded as last error, when the growth does not fit in the free budget, as a GPU's
/// launch fails when it cannot reserve the kernel's local memory.
cudaError_t reserveLaunchLocalMemory(const void* kernel);
/// Records `error` as the calling thread's last error (launches and the other layers report through it).
void setLastError(cudaError_t error);

/// The `device` of memoryOwner for host memory.
constexpr int kHostMemory = -1;
/// Who owns a pointer.
struct MemoryOwner {
  int device;  ///< the device whose address range or registered memory holds it; kHostMemory otherwise
  bool live;   ///< the bytes asked for lie in one allocation or registered range of that device
};
/// The owner of [p, p + bytes): the device of the allocation or registered range that holds it (p may be one past
/// its end when bytes is 0), live; a device's address range outside its allocations (freed memory, or bytes that run
/// past an allocation), not live; host memory otherwise.
MemoryOwner memoryOwner(const void* p, size_t bytes);
/// Whether kernels on `device` may access `peerDevice`'s memory: the same device, or peer access enabled.
bool peerAccessEnabled(int device, int peerDevice);
/// The index of the first non-null pointer of `pointers` that kernels on `device` cannot access (not in a live
/// allocation or registered range, or of another device without peer access), -1 when there is none.
int inaccessiblePointer(const void* const* pointers, int n, int device);
/// "host memory", "memory of device d" or "unallocated memory of device d" for `p` (a thread-local text that stays
/// valid until the next call but one).
const char* describeMemory(const void* p);
/// Keeps the description of a refused call (printf format) for lastRefusal and prints it on standard error.
void reportRefusal(const char* format, ...) __attribute__((format(printf, 1, 2)));
/// The description of the calling thread's last refused call ("" before the first).
const char* lastRefusal();
/// Counts `bytes` of host memory at `p` as memory of `device` (live, for copies and launches) until as many
/// unregisterDeviceMemory calls as registrations: the host build's tensors, which stand for device memory.
void registerDeviceMemory(const void* p, size_t bytes, int device);
/// Drops one registration of the range that starts at `p`.
void unregisterDeviceMemory(const void* p);

}  // namespace host
}  // namespace ornex

/// Reciprocal square root.
__host__ __device__ inline double rsqrt(double x) { return 1.0 / std::sqrt(x); }
/// Reciprocal square root.
__host__ __device__ inline float rsqrtf(float x) { return 1.0f / std::sqrt(x); }
#if !defined(__USE_GNU)
/// Sine and cosine of x (glibc provides these as extensions when available).
inline void sincos(double x, double* s, double* c) {
  *s = std::sin(x);
  *c = std::cos(x);
}
inline void sincosf(float x, float* s, float* c) {
  *s = std::sin(x);
  *c = std::cos(x);
}
#endif
// CUDA's device min/max overloads; the floating-point ones are fmin/fmax, as in CUDA.
__host__ __device__ inline int min(int a, int b) { return a < b ? a : b; }
__host__ __device__ inline int max(int a, int b) { return a > b ? a : b; }
__host__ __device__ inline unsigned int min(unsigned int a, unsigned int b) { return a < b ? a : b; }
__host__ __device__ inline unsigned int max(unsigned int a, unsigned int b) { return a > b ? a : b; }
__host__ __device__ inline long long min(long long a, long long b) { return a < b ? a : b; }
__host__ __device__ inline long long max(long long a, long long b) { return a > b ? a : b; }
__host__ __device__ inline unsigned long long min(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
__host__ __device__ inline unsigned long long max(unsigned long long a, unsigned long long b) { return a > b ? a : b; }
__host__ __device__ inline float min(float a, float b) { return std::fmin(a, b); }
__host__ __device__ inline float max(float a, float b) { return std::fmax(a, b); }
__host__ __device__ inline double min(double a, double b) { return std::fmin(a, b); }
__host__ __device__ inline double max(double a, double b) { return std::fmax(a, b); }

/// Read-only load (a plain load on the host).
template <typename T>
__device__ inline T __ldg(const T* p) {
  return *p;
}
/// Number of set bits.
__device__ inline int __popc(unsigned int x) { return __builtin_popcount(x); }
__device__ inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
/// Position (1-based) of the least significant set bit, 0 for x == 0.
__device__ inline int __ffs(int x) { return __builtin_ffs(x); }
/// Number of leading zero bits (32 for x == 0).
__device__ inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned int>(x)); }

// Atomics are real read-modify-writes (blocks run concurrently on several OS threads) with relaxed ordering,
// as on a GPU; each returns the value stored before the operation.
__device__ inline int atomicAdd(int* address, int val) { return __atomic_fetch_add(address, val, __ATOMIC_RELAXED); }
__device__ inline unsigned int atomicAdd(unsigned int* address, unsigned int val) {
  return __atomic_fetch_add(address, val, __ATOMIC_RELAXED);
}
__device__ inline unsigned long long atomicAdd(unsigned long long* address, unsigned long long val) {
  return __atomic_fetch_add(address, val, __ATOMIC_RELAXED);
}
__device__ inline float atomicAdd(float* address, float val) {
  float old;
  __atomic_load(address, &old, __ATOMIC_RELAXED);
  float desired;
  do {
    desired = old + val;
  } while (!__atomic_compare_exchange(address, &old, &desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
  return old;
}
__device__ inline double atomicAdd(double* address, double val) {
  double old;
  __atomic_load(address, &old, __ATOMIC_RELAXED);
  double desired;
  do {
    desired = old + val;
  } while (!__atomic_compare_exchange(address, &old, &desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
  return old;
}
__device__ inline int atomicSub(int* address, int val) { return __atomic_fetch_sub(address, val, __ATOMIC_RELAXED); }
__device__ inline unsigned int atomicSub(unsigned int* address, unsigned int val) {
  return __atomic_fetch_sub(address, val, __ATOMIC_RELAXED);
}
__device__ inline int atomicMax(int* address, int val) {
  int old = __atomic_load_n(address, __ATOMIC_RELAXED);
  while (old < val && !__atomic_compare_exchange_n(address, &old, val, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  return old;
}
__device__ inline int atomicMin(int* address, int val) {
  int old = __atomic_load_n(address, __ATOMIC_RELAXED);
  while (old > val && !__atomic_compare_exchange_n(address, &old, val, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  return old;
}
__device__ inline unsigned int atomicMax(unsigned int* address, unsigned int val) {
  unsigned int old = __atomic_load_n(address, __ATOMIC_RELAXED);
  while (old < val && !__atomic_compare_exchange_n(address, &old, val, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  return old;
}
__device__ inline unsigned int atomicMin(unsigned int* address, unsigned int val) {
  unsigned int old = __atomic_load_n(address, __ATOMIC_RELAXED);
  while (old > val && !__atomic_compare_exchange_n(address, &old, val, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  return old;
}
__device__ inline int atomicCAS(int* address, int compare, int val) {
  __atomic_compare_exchange_n(address, &compare, val, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  return compare;
}
__device__ inline unsigned int atomicCAS(unsigned int* address, unsigned int compare, unsigned int val) {
  __atomic_compare_exchange_n(address, &compare, val, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  return compare;
}
__device__ inline unsigned long long atomicCAS(unsigned long long* address, unsigned long long compare,
                                               unsigned long long val) {
  __atomic_compare_exchange_n(address, &compare, val, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  return compare;
}
__device__ inline int atomicExch(int* address, int val) { return __atomic_exchange_n(address, val, __ATOMIC_RELAXED); }
__device__ inline unsigned int atomicExch(unsigned int* address, unsigned int val) {
  return __atomic_exchange_n(address, val, __ATOMIC_RELAXED);
}
__device__ inline unsigned long long atomicExch(unsigned long long* address, unsigned long long val) {
  return __atomic_exchange_n(address, val, __ATOMIC_RELAXED);
}
__device__ inline float atomicExch(float* address, float val) {
  float old;
  __atomic_exchange(address, &val, &old, __ATOMIC_RELAXED);
  return old;
}
/// Orders this thread's memory accesses (a full fence on the host).
__device__ inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
