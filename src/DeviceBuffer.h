#pragma once
// Owners of device memory and of the current-device selection, so that every exit of a function, also by an
// exception, frees what it allocated and leaves the caller's device current.

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "Backend.h"

namespace ornex {

/// Makes `device` current for the guard's lifetime and restores the device that was current before; without a
/// device only restores it (for code that walks the devices).
class DeviceGuard {
 public:
  DeviceGuard() { cudaGetDevice(&previous_); }
  explicit DeviceGuard(int device) {
    cudaGetDevice(&previous_);
    cudaSetDevice(device);
  }
  ~DeviceGuard() { cudaSetDevice(previous_); }
  DeviceGuard(const DeviceGuard&) = delete;
  DeviceGuard& operator=(const DeviceGuard&) = delete;

 private:
  int previous_ = 0;
};

/// Owns `size()` elements of T on one device and frees them there (restoring the current device) when destroyed
/// or reset. Move-only. An empty buffer holds a null pointer.
template <typename T>
class DeviceBuffer {
 public:
  DeviceBuffer() = default;

  /// Allocates `count` elements on `device`; count 0 allocates nothing and holds null. The current device is left
  /// unchanged. Throws std::runtime_error "<what>: cannot allocate <bytes> bytes on device <device>: <CUDA error>"
  /// when the allocation fails (the runtime's error state is cleared).
  DeviceBuffer(int device, std::size_t count, const std::string& what) : device_(device), size_(count) {
    if (count == 0) return;
    DeviceGuard guard(device);
    void* p = nullptr;
    const cudaError_t err = cudaMalloc(&p, count * sizeof(T));
    if (err != cudaSuccess) {
      cudaGetLastError();
      throw std::runtime_error(what + ": cannot allocate " + std::to_string(count * sizeof(T)) +
                               " bytes on device " + std::to_string(device) + ": " + cudaGetErrorString(err));
    }
    data_ = static_cast<T*>(p);
  }

  /// Takes ownership of `data` (count elements on `device`, from cudaMalloc).
  static DeviceBuffer adopt(int device, T* data, std::size_t count) {
    DeviceBuffer b;
    b.device_ = device;
    b.data_ = data;
    b.size_ = count;
    return b;
  }

  ~DeviceBuffer() { reset(); }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  DeviceBuffer(DeviceBuffer&& other) noexcept { *this = std::move(other); }
  DeviceBuffer& operator=(DeviceBuffer&& other) noexcept {
    if (this != &other) {
      reset();
      device_ = other.device_;
      size_ = other.size_;
      data_ = std::exchange(other.data_, nullptr);
      other.size_ = 0;
    }
    return *this;
  }

  T* get() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t bytes() const { return size_ * sizeof(T); }
  int device() const { return device_; }
  explicit operator bool() const { return data_ != nullptr; }

  /// Gives up ownership and returns the pointer (the caller frees it on device()).
  T* release() {
    size_ = 0;
    return std::exchange(data_, nullptr);
  }

  /// Frees the elements on their device; the buffer becomes empty.
  void reset() {
    if (data_ == nullptr) return;
    DeviceGuard guard(device_);
    cudaFree(data_);
    data_ = nullptr;
    size_ = 0;
  }

 private:
  int device_ = 0;
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

/// Makes `buffer` hold at least n elements on `device` (reallocating only when it is smaller, empty or elsewhere)
/// and returns its data. The old elements are freed before the new ones are allocated, so the growth needs no room
/// for both, and a failed allocation leaves the buffer empty, never pointing at freed memory.
template <typename T>
T* ensureDeviceBuffer(DeviceBuffer<T>& buffer, int device, std::size_t n, const std::string& what) {
  if (buffer.size() < n || buffer.device() != device || !buffer) {
    buffer.reset();
    buffer = DeviceBuffer<T>(device, n, what);
  }
  return buffer.get();
}

/// Device arrays kept by name and device between calls, grown on demand, for code that runs again and again (a
/// fit's evaluations): get returns the array named `what` on `device` with room for `count` elements of T (null for
/// none). Arrays of different names or devices never share memory, and one name gives one array: a name serves one
/// use at a time.
class ScratchBuffers {
 public:
  template <typename T>
  T* get(const std::string& what, int device, std::size_t count) {
    DeviceBuffer<char>& b = buffers_[{what, device}];
    return reinterpret_cast<T*>(ensureDeviceBuffer(b, device, count * sizeof(T), what));
  }
  /// The bytes the array named `what` holds on `device` (0 when there is none).
  std::size_t bytes(const std::string& what, int device) const {
    const auto it = buffers_.find({what, device});
    return it == buffers_.end() ? 0 : it->second.bytes();
  }

 private:
  std::map<std::pair<std::string, int>, DeviceBuffer<char>> buffers_;
};

}  // namespace ornex
