#pragma once
// Helpers shared by the likelihood tests: device set-up restore, copies to and from an emulated device, and
// checks of libtorch error messages.

#include <gtest/gtest.h>

#include <c10/util/Exception.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "Backend.h"
#include "DeviceBuffer.h"

namespace ornex {
namespace testsupport {

/// Restores one emulated device with the default budget and device 0 current, whatever the test did.
struct DeviceSetup {
  ~DeviceSetup() {
    ornex::host::resetDeviceMemoryBudget();
    ornex::host::setDeviceCount(1);
    cudaSetDevice(0);
  }
};

/// Expects `f` to throw a libtorch error whose message is exactly `message`.
inline void expectTorchError(const std::function<void()>& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no error, expected \"" << message << "\"";
  } catch (const c10::Error& e) {
    EXPECT_EQ(e.msg(), message);
  }
}

/// The n elements at device pointer `device`, copied to the host.
template <typename T>
std::vector<T> readBack(const T* device, std::size_t n) {
  std::vector<T> host(n);
  if (n > 0) {
    EXPECT_EQ(cudaMemcpy(host.data(), device, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  }
  return host;
}

/// A copy of `host` on `device`.
template <typename T>
DeviceBuffer<T> toDevice(const std::vector<T>& host, int device = 0) {
  DeviceBuffer<T> buffer(device, host.size(), "test input");
  if (!host.empty()) {
    EXPECT_EQ(cudaMemcpy(buffer.get(), host.data(), buffer.bytes(), cudaMemcpyHostToDevice), cudaSuccess);
  }
  return buffer;
}

}  // namespace testsupport
}  // namespace ornex
