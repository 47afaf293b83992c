#pragma once
// Tensors of the analysis: the device that stands for device 0, copies of device buffers into new tensors, the
// checks of tensor arguments and of parameter values, and the ordering of engine work with PyTorch's stream.

#include <ATen/ATen.h>
#include <c10/core/Stream.h>
#include <c10/core/StreamGuard.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>

#include <cmath>
#include <cstddef>
#include <optional>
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
    ORNEX_CUDA_CHECK(cudaMemcpy(out.data<void>(), src, count * out.tensor().element_size(), cudaMemcpyDeviceToDevice),
                     "cudaMemcpy (device buffer to tensor)");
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

/// Largest magnitude of a parameter entry (couplings and resonance parameters alike). Far beyond any physical
/// coupling, mass or width, and far enough below the single-precision range of the couplings and amplitude
/// totals that no intensity, normalisation or line shape overflows at a point the engine accepts.
inline constexpr double kMaxParameterMagnitude = 1e10;

/// Refuses the first entry of `values` (1-D float64 on mainDevice(), already checked for shape) that is NaN,
/// infinite or beyond kMaxParameterMagnitude in magnitude: ValueError "<caller>: params[<first + i>] (<label>) is
/// <x>; every parameter must be finite and at most 1e10 in magnitude", with label(first + i) naming the entry.
/// Reads a host copy in the CUDA build; changes nothing.
template <typename Label>
void checkParameterValues(const at::Tensor& values, std::size_t first, const Label& label, const std::string& caller) {
  const at::Tensor host = values.device().is_cpu() ? values : values.to(at::kCPU);
  const double* x = host.data_ptr<double>();
  for (long i = 0; i < host.numel(); ++i) {
    if (std::isfinite(x[i]) && std::abs(x[i]) <= kMaxParameterMagnitude) continue;
    const std::size_t index = first + static_cast<std::size_t>(i);
    TORCH_CHECK_VALUE(false, caller, ": params[", index, "] (", label(index), ") is ", x[i],
                      "; every parameter must be finite and at most ", kMaxParameterMagnitude, " in magnitude");
  }
}

/// Orders the engine's work with PyTorch's current stream of device 0 for the lifetime of the object (one per
/// public call). The engine queues its work on the device's default stream; under `torch.cuda.stream(s)` the
/// caller's work runs on s, which does not wait for the default stream. At construction the calling thread waits
/// for s (the parameters the caller wrote are complete) and torch's current stream becomes the default stream, so
/// that the tensor operations inside the call are ordered with the engine's kernels; at destruction device 0 is
/// synchronised (the results are complete before the caller's stream reads them) and s is current again. Does
/// nothing when s is the default stream, and nothing in the host build, which has no streams.
class TorchStreamOrder {
 public:
  TorchStreamOrder() {
    if (kHostBuild) return;
    const c10::impl::DeviceGuardImplInterface* streams = c10::impl::getDeviceGuardImpl(at::kCUDA);
    const c10::Stream current = streams->getStream(mainDevice());
    const c10::Stream engine = streams->getDefaultStream(mainDevice());
    if (current == engine) return;
    current.synchronize();
    onEngineStream_.emplace(engine);
  }
  ~TorchStreamOrder() {
    if (!onEngineStream_) return;
    int previous = 0;
    cudaGetDevice(&previous);
    cudaSetDevice(0);
    cudaDeviceSynchronize();
    cudaSetDevice(previous);
  }
  TorchStreamOrder(const TorchStreamOrder&) = delete;
  TorchStreamOrder& operator=(const TorchStreamOrder&) = delete;

 private:
  std::optional<c10::StreamGuard> onEngineStream_;
};

}  // namespace ornex
