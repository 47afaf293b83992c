#pragma once
// Tensors of the analysis: the device that stands for device 0, copies of device buffers into new tensors, and the
// one check of tensor arguments.

#include <ATen/ATen.h>

#include <cstddef>
#include <string>

#include "Backend.h"

namespace ornex {

/// The tensor device of engine device 0: CUDA device 0, or the CPU in the host build.
inline at::Device mainDevice() { return kHostBuild ? at::Device(at::kCPU) : at::Device(at::kCUDA, 0); }

/// A new 1-D tensor of `count` elements of `dtype` on mainDevice(), holding a copy of the device-0 memory at
/// `src` (element size of dtype). Nothing is copied when count is 0.
inline at::Tensor deviceCopy(const void* src, std::size_t count, at::ScalarType dtype) {
  at::Tensor out = at::empty({static_cast<long>(count)}, at::TensorOptions().dtype(dtype).device(mainDevice()));
  if (count > 0) {
    int previous = 0;
    cudaGetDevice(&previous);
    cudaSetDevice(0);
    const cudaError_t copied = cudaMemcpy(out.data_ptr(), src, count * out.element_size(), cudaMemcpyDeviceToDevice);
    if (copied != cudaSuccess) cudaGetLastError();
    cudaSetDevice(previous);
    ORNEX_CUDA_CHECK(copied, "cudaMemcpy (device buffer to tensor)");
  }
  return out;
}

/// Checks that `t` is a contiguous tensor of `dtype` on mainDevice() ("<name> must be float64", "<name> must be
/// on CUDA device 0" or, in the host build, "<name> must be on the CPU (the host build's device 0)",
/// "<name> must be contiguous"). Throws c10::Error (RuntimeError in Python).
inline void checkMainDeviceTensor(const at::Tensor& t, at::ScalarType dtype, const std::string& name) {
  TORCH_CHECK(t.scalar_type() == dtype, name, " must be ", dtype == at::kDouble ? "float64" : c10::toString(dtype));
  if (kHostBuild) {
    TORCH_CHECK(t.device().is_cpu(), name, " must be on the CPU (the host build's device 0)");
  } else {
    TORCH_CHECK(t.device().is_cuda() && t.device().index() == 0, name, " must be on CUDA device 0");
  }
  TORCH_CHECK(t.is_contiguous(), name, " must be contiguous");
}

}  // namespace ornex
