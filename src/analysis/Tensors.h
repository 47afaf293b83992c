#pragma once
// Tensors of the analysis: the device that stands for device 0, copies of device buffers into new tensors, and the
// one check of tensor arguments.

#include <ATen/ATen.h>

#include <cstddef>
#include <string>
#include <utility>

#include "Backend.h"
#include "DeviceBuffer.h"

namespace ornex {

/// The tensor device of engine device 0: CUDA device 0, or the CPU in the host build.
inline at::Device mainDevice() { return kHostBuild ? at::Device(at::kCPU) : at::Device(at::kCUDA, 0); }

/// A tensor on mainDevice() as device 0's memory, for as long as this object lives: the form in which the engine
/// hands such a tensor to kernels, copies and cuBLAS. In the host build, where these tensors are CPU tensors, the
/// host layer counts the tensor's storage as device 0's memory meanwhile (it refuses host memory there, as a GPU
/// does), as a cuda:0 tensor's storage is on a GPU. Keeps the tensor alive. Not copyable.
class MainDeviceTensor {
 public:
  explicit MainDeviceTensor(at::Tensor t) : tensor_(std::move(t)) {
    if (kHostBuild && tensor_.defined() && tensor_.device().is_cpu() && tensor_.storage().nbytes() > 0) {
      storage_ = tensor_.storage().data();
      registerMainDeviceMemory(storage_, tensor_.storage().nbytes());
    }
  }
  ~MainDeviceTensor() {
    if (storage_) unregisterMainDeviceMemory(storage_);
  }
  MainDeviceTensor(const MainDeviceTensor&) = delete;
  MainDeviceTensor& operator=(const MainDeviceTensor&) = delete;

  /// The tensor's first element as a T (T of the tensor's element size: float2 for complex64).
  template <typename T>
  T* data() const {
    return reinterpret_cast<T*>(tensor_.data_ptr());
  }
  const at::Tensor& tensor() const { return tensor_; }

 private:
  at::Tensor tensor_;
  const void* storage_ = nullptr;
};

/// A new 1-D tensor of `count` elements of `dtype` on mainDevice(), holding a copy of the device-0 memory at
/// `src` (element size of dtype). Nothing is copied when count is 0. The current device is restored.
inline at::Tensor deviceCopy(const void* src, std::size_t count, at::ScalarType dtype) {
  const MainDeviceTensor out(
      at::empty({static_cast<long>(count)}, at::TensorOptions().dtype(dtype).device(mainDevice())));
  if (count > 0) {
    DeviceGuard onMain(0);
    cudaMemcpy(out.data<void>(), src, count * out.tensor().element_size(), cudaMemcpyDeviceToDevice);
  }
  return out.tensor();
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
