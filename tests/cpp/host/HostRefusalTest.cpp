// What the host layer refuses because a GPU refuses it: copies whose kind does not match their pointers or that run
// past an allocation, peer copies with pointers of other devices, launches with pointer arguments the current device
// cannot access (host memory, freed memory, another device's memory without peer access), and cuBLAS handles used
// while another device is current. Every case of the tables is also run in its accepted form, so a refusal that
// fires on everything shows as a failure too.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Backend.h"

namespace {

// Reads through one pointer and writes through the other, so both arguments are tested: either can
// be the one that makes a launch fail.
__global__ void readFirstKernel(const float* in, float* out) { out[0] = in[0]; }
// Writes a value passed by argument instead of one read from memory, so finding `n` in `out[0]`
// afterwards proves that this launch ran. The index test leaves a single writer per block.
__global__ void countKernel(int* out, int n) {
  if (threadIdx.x == 0) out[0] = n;
}

/// Two devices, each with an allocation of 64 floats; device 0 current. Peer access is off.
class TwoDevices : public ::testing::Test {
 protected:
  // The device count must be raised before device 1 can be selected, and `cudaMalloc` allocates on
  // the current device, which is what makes `buf[d]` belong to device d. Ending on device 0
  // matters because tests launch kernels and enable peer access without selecting a device first.
  void SetUp() override {
    ornex::host::setDeviceCount(2);
    for (int d = 0; d < 2; ++d) {
      ASSERT_EQ(cudaSetDevice(d), cudaSuccess);
      ASSERT_EQ(cudaMalloc(&buf[d], kCount * sizeof(float)), cudaSuccess);
      ASSERT_EQ(cudaMemset(buf[d], 0, kCount * sizeof(float)), cudaSuccess);
    }
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  }
  // Runs even when an assertion in SetUp failed. Frees happen with the owning device current and
  // before the count drops back to 1, while device 1 can still be selected. Reading the last error
  // clears it, so a refusal provoked by one test is not seen by the next.
  void TearDown() override {
    for (int d = 0; d < 2; ++d) {
      cudaSetDevice(d);
      cudaFree(buf[d]);
    }
    cudaSetDevice(0);
    cudaGetLastError();
    ornex::host::setDeviceCount(1);
  }
  static constexpr size_t kCount = 64;
  // Null until SetUp allocates, so TearDown can pass an entry that was never filled to `cudaFree`,
  // which accepts null.
  float* buf[2] = {};
  std::vector<float> host = std::vector<float>(kCount, 1.5f);
};

// Device and liveness are separate answers: the device follows from the address alone, while
// `live` needs the whole byte range to fit in one current allocation. From `buf[0] + 8`, 256 bytes
// would end at byte 288 of a 256-byte allocation, so the owner is still device 0 but the range is
// not live.
TEST_F(TwoDevices, PointersTellTheirDevice) {
  const struct {
    const char* name;
    const void* p;
    // Zero asks about the pointer itself, which is why one past the end is live with 0 bytes and
    // not live with 4.
    size_t bytes;
    int device;
    bool live;
  } cases[] = {
      {"start of device 0's allocation", buf[0], 4, 0, true},
      {"middle of device 1's allocation", buf[1] + 10, 4, 1, true},
      {"one past the end, no bytes", buf[1] + kCount, 0, 1, true},
      {"last element", buf[0] + kCount - 1, 4, 0, true},
      {"one past the end with bytes", buf[0] + kCount, 4, 0, false},
      {"a range that runs past the end", buf[0] + 8, kCount * sizeof(float), 0, false},
      {"host vector", host.data(), 4, ornex::host::kHostMemory, false},
      {"stack", &kCount, 4, ornex::host::kHostMemory, false},
  };
  for (const auto& c : cases) {
    const ornex::host::MemoryOwner o = ornex::host::memoryOwner(c.p, c.bytes);
    EXPECT_EQ(o.device, c.device) << c.name;
    EXPECT_EQ(o.live, c.live) << c.name;
  }
  // Freed memory still lies in its device's range but is no allocation any more.
  float* freed = nullptr;
  ASSERT_EQ(cudaMalloc(&freed, 256), cudaSuccess);
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  // Asking for zero bytes rules out the length as the reason for the answer, so only the free can
  // make it not live.
  const ornex::host::MemoryOwner o = ornex::host::memoryOwner(freed, 0);
  EXPECT_EQ(o.device, 0);
  EXPECT_FALSE(o.live);
}

// Host and device pointers are told apart by address, then compared with what the kind claims for
// each side. Device 0 stays current throughout, so the accepted copies into `d1` also show that a
// copy need not involve the current device.
TEST_F(TwoDevices, CopiesWhoseKindDoesNotMatchTheirPointersAreRefused) {
  // 16 floats are 64 bytes. Starting at element 60 of 64 leaves room for 4 floats, so those copies
  // run 12 floats past the end, while 63 floats from element 1 end exactly at the end and are
  // accepted.
  const size_t bytes = 16 * sizeof(float);
  float* d0 = buf[0];
  float* d1 = buf[1];
  float* h = host.data();
  // A second host buffer, so that host-side copies have a destination that does not overlap their
  // source.
  std::vector<float> other(kCount);
  float* h2 = other.data();
  const struct {
    const char* name;
    void* dst;
    const void* src;
    size_t bytes;
    cudaMemcpyKind kind;
    cudaError_t expected;
  } cases[] = {
      {"host to device", d0, h, bytes, cudaMemcpyHostToDevice, cudaSuccess},
      {"host to another device's memory", d1, h, bytes, cudaMemcpyHostToDevice, cudaSuccess},
      {"device to host", h2, d0, bytes, cudaMemcpyDeviceToHost, cudaSuccess},
      {"device to device across devices", d1, d0, bytes, cudaMemcpyDeviceToDevice, cudaSuccess},
      {"host to host", h2, h, bytes, cudaMemcpyHostToHost, cudaSuccess},
      {"default, inferred", d0, h, bytes, cudaMemcpyDefault, cudaSuccess},
      {"the whole allocation from an interior start", d0 + 1, h, (kCount - 1) * sizeof(float),
       cudaMemcpyHostToDevice, cudaSuccess},
      {"host to device into host memory", h2, h, bytes, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
      {"host to device from device memory", d0, d1, bytes, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
      {"device to host from host memory", h2, h, bytes, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
      {"device to host into device memory", d1, d0, bytes, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
      {"device to device from host memory", d0, h, bytes, cudaMemcpyDeviceToDevice, cudaErrorInvalidValue},
      {"host to host into device memory", d0, h, bytes, cudaMemcpyHostToHost, cudaErrorInvalidValue},
      {"past the end of the allocation", d0 + 60, h, bytes, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
      {"default, past the end", h2, d1 + 60, bytes, cudaMemcpyDefault, cudaErrorInvalidValue},
  };
  for (const auto& c : cases) {
    // The last error is sticky until read. Clearing it here ties the value checked below to this
    // copy and not to the refusal before it.
    cudaGetLastError();
    EXPECT_EQ(cudaMemcpy(c.dst, c.src, c.bytes, c.kind), c.expected) << c.name;
    // The refusal must be reported both as the return value and as the last error, and an accepted
    // copy must leave no error behind.
    EXPECT_EQ(cudaGetLastError(), c.expected) << c.name;
  }
}

// A peer copy names a device for each pointer, and each name must match the pointer's real owner.
// The accepted copy runs with peer access off, so that setting governs launches and not these
// copies. The accepted memset targets device 1 while device 0 is current.
TEST_F(TwoDevices, PeerCopiesAndMemsetsNeedTheirDevicesMemory) {
  // 8 floats: element 60 leaves room for 4 and element 62 for 2, so both starting points overrun
  // the 64-float allocation.
  const size_t bytes = 8 * sizeof(float);
  const struct {
    const char* name;
    // Calls with different signatures share one table by being wrapped. They run in the loop, not
    // while the table is built, and capture by reference, so `bytes` and the fixture must outlive
    // them.
    std::function<cudaError_t()> call;
    cudaError_t expected;
  } cases[] = {
      {"peer copy 0 to 1", [&] { return cudaMemcpyPeer(buf[1], 1, buf[0], 0, bytes); }, cudaSuccess},
      {"peer copy, destination named with the wrong device",
       [&] { return cudaMemcpyPeer(buf[1], 0, buf[0], 0, bytes); }, cudaErrorInvalidValue},
      {"peer copy, source named with the wrong device", [&] { return cudaMemcpyPeer(buf[1], 1, buf[0], 1, bytes); },
       cudaErrorInvalidValue},
      {"peer copy from host memory", [&] { return cudaMemcpyPeer(buf[1], 1, host.data(), 0, bytes); },
       cudaErrorInvalidValue},
      {"peer copy past the end", [&] { return cudaMemcpyPeer(buf[1] + 60, 1, buf[0], 0, bytes); },
       cudaErrorInvalidValue},
      {"memset of device memory", [&] { return cudaMemset(buf[1], 0, bytes); }, cudaSuccess},
      {"memset of host memory", [&] { return cudaMemset(host.data(), 0, bytes); }, cudaErrorInvalidValue},
      {"memset past the end", [&] { return cudaMemset(buf[0] + 62, 0, bytes); }, cudaErrorInvalidValue},
  };
  for (const auto& c : cases) {
    cudaGetLastError();
    EXPECT_EQ(c.call(), c.expected) << c.name;
  }
}

// Whether a pointer argument is accepted depends on the device current at launch, so the same kind
// of pointer appears in accepted and refused rows. Peer access opens the other device's memory but
// does nothing for host memory.
TEST_F(TwoDevices, LaunchesWithPointersTheDeviceCannotAccessFail) {
  // One counter per device, allocated before `freed` is freed: an allocation after it could reuse its address.
  int* counts[2] = {nullptr, nullptr};
  for (int d = 0; d < 2; ++d) {
    ASSERT_EQ(cudaSetDevice(d), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&counts[d], sizeof(int)), cudaSuccess);
  }
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  float* freed = nullptr;
  ASSERT_EQ(cudaMalloc(&freed, 256), cudaSuccess);
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  const struct {
    const char* name;
    // The device that launches; the other one is `1 - current`.
    int current;
    const float* in;
    float* out;
    // Turns on access from `current` to the other device for this row alone.
    bool peer;
    cudaError_t expected;
  } cases[] = {
      {"both on the current device", 0, buf[0], buf[0] + 1, false, cudaSuccess},
      {"interior and one-past-the-end pointers", 1, buf[1] + kCount, buf[1] + 3, false, cudaSuccess},
      {"input on the other device", 0, buf[1], buf[0], false, cudaErrorIllegalAddress},
      {"output on the other device", 1, buf[1], buf[0], false, cudaErrorIllegalAddress},
      {"input on the other device with peer access", 0, buf[1], buf[0], true, cudaSuccess},
      {"host memory", 0, host.data(), buf[0], false, cudaErrorIllegalAddress},
      {"host memory with peer access", 0, host.data(), buf[0], true, cudaErrorIllegalAddress},
      {"freed memory", 0, freed, buf[0], false, cudaErrorIllegalAddress},
      {"null pointers are not dereferenced here", 0, nullptr, buf[0], false, cudaSuccess},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(cudaSetDevice(c.current), cudaSuccess);
    if (c.peer) {
      // Grants the current device access to the named one, so it has to come after
      // `cudaSetDevice`.
      ASSERT_EQ(cudaDeviceEnablePeerAccess(1 - c.current, 0), cudaSuccess);
    }
    cudaGetLastError();
    int* count = counts[c.current];
    // Zeroed per row, so a 7 left by an earlier row on the same device cannot pass for this row's
    // result.
    ASSERT_EQ(cudaMemset(count, 0, sizeof(int)), cudaSuccess);
    // The kernel does not run when its launch is refused; countKernel shows the device still works.
    if (c.in) {
      EXPECT_EQ(ORNEX_LAUNCH(readFirstKernel, dim3(1), dim3(1), 0, c.in, c.out), c.expected) << c.name;
      EXPECT_EQ(cudaGetLastError(), c.expected) << c.name;
    } else {
      EXPECT_EQ(ORNEX_LAUNCH(countKernel, dim3(1), dim3(1), 0, c.out ? count : nullptr, 3), c.expected) << c.name;
    }
    if (c.expected != cudaSuccess) {
      // The error code alone does not say why a launch failed; the text confirms that the pointer
      // check refused it.
      EXPECT_NE(std::string(ornex::host::lastRefusal()).find("pointer argument"), std::string::npos) << c.name;
    }
    EXPECT_EQ(ORNEX_LAUNCH(countKernel, dim3(1), dim3(1), 0, count, 7), cudaSuccess) << c.name;
    int got = 0;
    ASSERT_EQ(cudaMemcpy(&got, count, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(got, 7) << c.name;
    if (c.peer) {
      // Without this the next row with peer access would get `cudaErrorPeerAccessAlreadyEnabled`
      // from its enable call and stop the test.
      ASSERT_EQ(cudaDeviceDisablePeerAccess(1 - c.current), cudaSuccess);
    }
  }
  for (int d = 0; d < 2; ++d) {
    ASSERT_EQ(cudaSetDevice(d), cudaSuccess);
    cudaFree(counts[d]);
  }
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

// The calls form a sequence on device 0: disabling fails before enabling, and a second enable
// fails after the first. Reordering them changes the expected codes.
TEST_F(TwoDevices, PeerAccessIsEnabledOncePerDirection) {
  // Starts at neither 0 nor 1, so an answer that was never written fails the check.
  int can = -1;
  ASSERT_EQ(cudaDeviceCanAccessPeer(&can, 0, 1), cudaSuccess);
  EXPECT_EQ(can, 1);
  // A device is not a peer of itself, which is also why enabling access to device 0 from device 0
  // fails below.
  ASSERT_EQ(cudaDeviceCanAccessPeer(&can, 1, 1), cudaSuccess);
  EXPECT_EQ(can, 0);
  EXPECT_EQ(cudaDeviceDisablePeerAccess(1), cudaErrorPeerAccessNotEnabled);
  EXPECT_EQ(cudaDeviceEnablePeerAccess(0, 0), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaDeviceEnablePeerAccess(1, 0), cudaSuccess);
  EXPECT_EQ(cudaDeviceEnablePeerAccess(1, 0), cudaErrorPeerAccessAlreadyEnabled);
  // The first argument is the device that accesses, the second the one whose memory is accessed.
  EXPECT_TRUE(ornex::host::peerAccessEnabled(0, 1));
  EXPECT_FALSE(ornex::host::peerAccessEnabled(1, 0));  // one direction only
  EXPECT_EQ(cudaDeviceDisablePeerAccess(1), cudaSuccess);
  EXPECT_FALSE(ornex::host::peerAccessEnabled(0, 1));
  cudaGetLastError();
}

// A handle belongs to the device current when it was created, so device 1 is selected first. Later
// calls need that device current and their vectors in memory it can access.
TEST_F(TwoDevices, CublasFailsOnAnotherDeviceThanItsHandles) {
  cublasHandle_t handle = nullptr;
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cublasCreate_v2(&handle), CUBLAS_STATUS_SUCCESS);
  double* x = reinterpret_cast<double*>(buf[1]);
  // The 256 bytes of `buf[1]` hold 32 doubles. With 4 elements per call, x covers 0 to 3 and y
  // covers 8 to 11, so they do not overlap.
  double* y = x + 8;
  double* other = reinterpret_cast<double*>(buf[0]);
  const double alpha = 2.0;
  const struct {
    const char* name;
    int current;
    const double* x;
    double* y;
    cublasStatus_t expected;
  } cases[] = {
      {"handle's device current", 1, x, y, CUBLAS_STATUS_SUCCESS},
      {"another device current", 0, x, y, CUBLAS_STATUS_EXECUTION_FAILED},
      {"a vector of another device", 1, other, y, CUBLAS_STATUS_EXECUTION_FAILED},
      {"a host vector", 1, x, reinterpret_cast<double*>(host.data()), CUBLAS_STATUS_EXECUTION_FAILED},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(cudaSetDevice(c.current), cudaSuccess);
    EXPECT_EQ(cublasDaxpy_v2(handle, 4, &alpha, c.x, 1, c.y, 1), c.expected) << c.name;
  }
  // A gemm with the handle's device current succeeds, with another fails.
  const cuComplex one{1.0f, 0.0f}, zero{0.0f, 0.0f};
  const cuComplex* A = reinterpret_cast<const cuComplex*>(buf[1]);
  // A 2 by 2 complex matrix takes 32 bytes. A serves as both inputs at bytes 0 to 31, and C starts
  // at byte 128, clear of them and inside the allocation.
  cuComplex* C = reinterpret_cast<cuComplex*>(buf[1]) + 16;
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  EXPECT_EQ(cublasCgemm_v2(handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &one, A, 2, A, 2, &zero, C, 2),
            CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  // Repeats the accepted call with identical arguments, so the current device is the only
  // difference.
  EXPECT_EQ(cublasCgemm_v2(handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &one, A, 2, A, 2, &zero, C, 2),
            CUBLAS_STATUS_EXECUTION_FAILED);
  // Destroying the handle succeeds although device 0 is current, unlike computing with it.
  EXPECT_EQ(cublasDestroy_v2(handle), CUBLAS_STATUS_SUCCESS);
}

// Registration makes a host range pass as memory of the given device in copies and launches alike.
// It is counted, so as many unregister calls as register calls are needed before the range is host
// memory again.
TEST_F(TwoDevices, RegisteredHostMemoryCountsAsTheDevicesUntilUnregistered) {
  std::vector<float> tensor(kCount, 2.0f);
  // The same copy is accepted after registration, which shows that registration alone changes the
  // outcome.
  EXPECT_EQ(cudaMemcpy(buf[0], tensor.data(), 16, cudaMemcpyDeviceToDevice), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  ornex::host::registerDeviceMemory(tensor.data(), kCount * sizeof(float), 0);
  ornex::host::registerDeviceMemory(tensor.data(), kCount * sizeof(float), 0);
  EXPECT_EQ(cudaMemcpy(buf[0], tensor.data(), 16, cudaMemcpyDeviceToDevice), cudaSuccess);
  EXPECT_EQ(ORNEX_LAUNCH(readFirstKernel, dim3(1), dim3(1), 0, tensor.data(), buf[0]), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  // Registered for device 0, the range is refused on device 1 just like a real allocation of
  // device 0 without peer access.
  EXPECT_EQ(ORNEX_LAUNCH(readFirstKernel, dim3(1), dim3(1), 0, tensor.data(), buf[1]), cudaErrorIllegalAddress);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  ornex::host::unregisterDeviceMemory(tensor.data());
  EXPECT_TRUE(ornex::host::memoryOwner(tensor.data(), 4).live);  // registered twice, dropped once
  // Drops the last registration while `tensor` still exists, so none outlives the storage it
  // describes.
  ornex::host::unregisterDeviceMemory(tensor.data());
  EXPECT_EQ(ornex::host::memoryOwner(tensor.data(), 4).device, ornex::host::kHostMemory);
  cudaGetLastError();
}

}  // namespace
