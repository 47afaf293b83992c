#pragma once
// A cuBLAS handle that belongs to one device and is destroyed with its owner.

#include <stdexcept>
#include <string>

#include "Backend.h"
#include "DeviceBuffer.h"

namespace ornex {

/// A cuBLAS handle created on `device` (restoring the current device). Move-only.
class BlasHandle {
 public:
  BlasHandle() = default;
  explicit BlasHandle(int device) : device_(device) {
    DeviceGuard onDevice(device);
    if (cublasCreate_v2(&handle_) != CUBLAS_STATUS_SUCCESS)
      throw std::runtime_error("cannot create a cuBLAS handle on device " + std::to_string(device));
  }
  ~BlasHandle() {
    if (handle_ != nullptr) {
      DeviceGuard onDevice(device_);
      cublasDestroy_v2(handle_);
    }
  }
  BlasHandle(BlasHandle&& other) noexcept : device_(other.device_), handle_(other.handle_) { other.handle_ = nullptr; }
  BlasHandle& operator=(BlasHandle&& other) noexcept {
    std::swap(device_, other.device_);
    std::swap(handle_, other.handle_);
    return *this;
  }
  BlasHandle(const BlasHandle&) = delete;
  BlasHandle& operator=(const BlasHandle&) = delete;

  cublasHandle_t get() const { return handle_; }
  int device() const { return device_; }

 private:
  int device_ = 0;
  cublasHandle_t handle_ = nullptr;
};

}  // namespace ornex
