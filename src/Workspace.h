#pragma once
// Workspaces sized from the free device memory. When a kernel is launched, a GPU's driver reserves the kernel's
// local memory (its per-thread frame) for every thread the device can hold resident and takes it from the same free
// memory, so a workspace sized from the free memory alone can leave its own launches without room.

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "Backend.h"

namespace ornex {

/// A kernel's address as the runtime's attribute query takes it.
template <typename... Params>
inline const void* kernelAddress(void (*kernel)(Params...)) {
  return reinterpret_cast<const void*>(kernel);
}

/// Threads the current device holds resident at once (multiProcessorCount x maxThreadsPerMultiProcessor); with
/// a non-null `kernel`, *localBytes is set to its frame (cudaFuncGetAttributes' localSizeBytes). Throws
/// std::runtime_error naming the device when the runtime cannot tell.
inline std::size_t residentThreads(const void* kernel = nullptr, std::size_t* localBytes = nullptr) {
  int device = 0, processors = 0, threadsPerProcessor = 0;
  cudaFuncAttributes attributes{};
  cudaError_t err = cudaGetDevice(&device);
  if (err == cudaSuccess && kernel != nullptr) err = cudaFuncGetAttributes(&attributes, kernel);
  if (err == cudaSuccess) err = cudaDeviceGetAttribute(&processors, cudaDevAttrMultiProcessorCount, device);
  if (err == cudaSuccess)
    err = cudaDeviceGetAttribute(&threadsPerProcessor, cudaDevAttrMaxThreadsPerMultiProcessor, device);
  if (err != cudaSuccess) {
    cudaGetLastError();
    throw std::runtime_error(std::string(kernel ? "Cannot query a kernel's local memory" : "Cannot query the resident "
                                         "threads") + " on device " + std::to_string(device) + ": " +
                             cudaGetErrorString(err));
  }
  if (localBytes != nullptr) *localBytes = attributes.localSizeBytes;
  return static_cast<std::size_t>(processors) * static_cast<std::size_t>(threadsPerProcessor);
}

/// Bytes of local memory a launch of `kernel` reserves on the current device: its frame (cudaFuncGetAttributes'
/// localSizeBytes) times the device's resident threads. Throws std::runtime_error naming the device when the
/// runtime cannot tell.
inline std::size_t launchReservation(const void* kernel) {
  std::size_t frame = 0;
  const std::size_t threads = residentThreads(kernel, &frame);
  return frame * threads;
}

/// Free bytes of the current device (cudaMemGetInfo) less the largest local-memory reservation (launchReservation)
/// of `kernels`, the kernels launched while the workspace exists; 0 when the reservation takes it all. Callers keep
/// a share of it as margin for what is allocated beside the workspace. Throws std::runtime_error naming the device
/// when the runtime cannot tell.
inline std::size_t workspaceFreeBytes(const std::vector<const void*>& kernels) {
  std::size_t reservation = 0;
  for (const void* kernel : kernels) reservation = std::max(reservation, launchReservation(kernel));
  std::size_t freeBytes = 0, totalBytes = 0;
  const cudaError_t err = cudaMemGetInfo(&freeBytes, &totalBytes);
  if (err != cudaSuccess) {
    int device = 0;
    cudaGetDevice(&device);
    cudaGetLastError();
    throw std::runtime_error("Cannot query the free memory of device " + std::to_string(device) + ": " +
                             cudaGetErrorString(err));
  }
  return freeBytes > reservation ? freeBytes - reservation : 0;
}

}  // namespace ornex
