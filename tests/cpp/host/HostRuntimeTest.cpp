// Runtime subset of the host layer: emulated devices, allocation against a memory budget, copies in every
// direction (peer copies included), last-error handling and CUDA's error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "Backend.h"

namespace {

// Checks the emulated CUDA runtime through its public calls, comparing results with the host
// layer's own byte counters. The fixture gives its tests three devices and afterwards restores
// one; the plain tests below it run without that setup. Device count, memory budget, allocation
// counters and the last error outlive a single test, so the tests measure against baselines taken
// at their start and undo what they change.
class ThreeDevices : public ::testing::Test {
 protected:
  void SetUp() override { ornex::host::setDeviceCount(3); }
  void TearDown() override {
    // Device 0 is selected before the count shrinks, so the current device is one that still
    // exists afterwards.
    cudaSetDevice(0);
    ornex::host::setDeviceCount(1);
  }
};

TEST_F(ThreeDevices, CopiesAndPeerCopiesMoveDataBetweenDevices) {
  int count = 0;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  ASSERT_EQ(count, 3);
  // Above the size at which copies are split over threads.
  const size_t n = (size_t(12) << 20) / sizeof(int) + 3;
  std::vector<int> h(n);
  // Consecutive values make a shifted or misplaced copy visible, and only one element, at index 7,
  // is zero.
  std::iota(h.begin(), h.end(), -7);
  int* d[3] = {};
  const size_t before[3] = {ornex::host::allocatedBytes(0), ornex::host::allocatedBytes(1),
                            ornex::host::allocatedBytes(2)};
  for (int dev = 0; dev < 3; ++dev) {
    ASSERT_EQ(cudaSetDevice(dev), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&d[dev], n * sizeof(int)), cudaSuccess);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(d[dev]) % 256, 0u);
    // The counter rises by the requested size, not one rounded up to the 256-byte alignment: n * 4
    // = 12582924 is no multiple of 256.
    EXPECT_EQ(ornex::host::allocatedBytes(dev), before[dev] + n * sizeof(int));
  }
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d[0], h.data(), n * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpyPeer(d[1], 1, d[0], 0, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(2), cudaSuccess);
  ASSERT_EQ(cudaMemcpyPeer(d[2], 2, d[1], 1, n * sizeof(int)), cudaSuccess);
  // Source offset by one element: d[1][i] becomes h[i + 1] for the first n - 1 entries, which
  // tells this copy apart from the peer copy that filled d[1] before.
  ASSERT_EQ(cudaMemcpy(d[1], d[2] + 1, (n - 1) * sizeof(int), cudaMemcpyDeviceToDevice), cudaSuccess);
  std::vector<int> back(n, 0);
  ASSERT_EQ(cudaMemcpy(back.data(), d[2], n * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, h);
  ASSERT_EQ(cudaMemcpy(back.data(), d[1], (n - 1) * sizeof(int), cudaMemcpyDefault), cudaSuccess);
  // The last element of back was not copied this time, so it is left out of the comparison.
  EXPECT_TRUE(std::equal(back.begin(), back.end() - 1, h.begin() + 1));
  ASSERT_EQ(cudaMemset(d[0], 0, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(back.data(), d[0], n * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  // Before this readback back held a single zero, so a count of n needs both the memset and the
  // copy to have covered the whole buffer.
  EXPECT_EQ(std::count(back.begin(), back.end(), 0), static_cast<std::ptrdiff_t>(n));

  int access = 0;
  EXPECT_EQ(cudaDeviceCanAccessPeer(&access, 0, 2), cudaSuccess);
  EXPECT_EQ(access, 1);
  EXPECT_EQ(cudaDeviceEnablePeerAccess(1, 0), cudaSuccess);
  // Valid ordinals are 0 to 2, so destination device 3 is refused.
  EXPECT_EQ(cudaMemcpyPeer(d[0], 3, d[1], 1, 16), cudaErrorInvalidDevice);
  for (int dev = 0; dev < 3; ++dev) {
    // Device 2 is still current here, so each free has to find the owning device from the pointer.
    EXPECT_EQ(cudaFree(d[dev]), cudaSuccess);
    EXPECT_EQ(ornex::host::allocatedBytes(dev), before[dev]);
  }
  // Clears the error left by the refused peer copy, so it does not reach a later test.
  cudaGetLastError();
}

// The peak follows the largest sum of live allocations since the last reset, device by device.
TEST_F(ThreeDevices, PeakAllocatedBytesIsTheLargestSumOfLiveAllocations) {
  ornex::host::resetPeakAllocatedBytes();
  const size_t base0 = ornex::host::allocatedBytes(0), base1 = ornex::host::allocatedBytes(1);
  void *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&a, 3000), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&b, 5000), cudaSuccess);
  ASSERT_EQ(cudaFree(a), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&c, 2000), cudaSuccess);  // 7000 live, below the 8000 before
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d, 100), cudaSuccess);
  // 3000 + 5000 = 8000 were live together; after a is freed, c brings the sum only to 7000.
  EXPECT_EQ(ornex::host::peakAllocatedBytes(0), base0 + 8000);
  EXPECT_EQ(ornex::host::peakAllocatedBytes(1), base1 + 100);
  ornex::host::resetPeakAllocatedBytes();
  // A reset lowers the peak to what is live now, 5000 + 2000, not to zero.
  EXPECT_EQ(ornex::host::peakAllocatedBytes(0), base0 + 7000);
  for (void* p : {b, c, d}) ASSERT_EQ(cudaFree(p), cudaSuccess);
  // Frees leave the peak where it was.
  EXPECT_EQ(ornex::host::peakAllocatedBytes(0), base0 + 7000);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

TEST_F(ThreeDevices, CurrentDeviceIsPerHostThreadAndChecked) {
  ASSERT_EQ(cudaSetDevice(2), cudaSuccess);
  int other = -1;
  // A new thread starts on device 0 whatever its creator selected; the join makes other safe to
  // read.
  std::thread([&] { cudaGetDevice(&other); }).join();
  int mine = -1;
  cudaGetDevice(&mine);
  EXPECT_EQ(mine, 2);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
  cudaGetDevice(&mine);
  // A refused cudaSetDevice leaves the earlier selection in place.
  EXPECT_EQ(mine, 2);
  cudaDeviceProp prop;
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 1), cudaSuccess);
  EXPECT_EQ(prop.warpSize, 32);
  EXPECT_EQ(prop.maxThreadsPerBlock, 1024);
  EXPECT_EQ(prop.sharedMemPerBlock, size_t(48 * 1024));
  EXPECT_GE(prop.multiProcessorCount, 1);
  EXPECT_EQ(cudaGetDeviceProperties(&prop, 3), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
}

TEST(MemoryBudget, AllocationBeyondTheBudgetFailsAndMemGetInfoReportsIt) {
  const size_t budget = size_t(1) << 20;
  ornex::host::setDeviceMemoryBudget(budget);
  size_t freeBytes = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&freeBytes, &total), cudaSuccess);
  // Earlier allocations count against the budget too, so the expected free size subtracts them.
  const size_t inUse = ornex::host::allocatedBytes(0);
  EXPECT_EQ(total, budget);
  EXPECT_EQ(freeBytes, budget - inUse);
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 600 * 1000), cudaSuccess);
  ASSERT_EQ(cudaMemGetInfo(&freeBytes, &total), cudaSuccess);
  EXPECT_EQ(freeBytes, budget - inUse - 600 * 1000);
  // Empties the last error, so the peek below can only see the failing allocation's.
  cudaGetLastError();
  // Two blocks of 600000 bytes need 1200000, more than the budget of 1048576.
  EXPECT_EQ(cudaMalloc(&b, 600 * 1000), cudaErrorMemoryAllocation);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorMemoryAllocation);
  // Peeking kept the error; this read returns it and resets it, hence success on the next one.
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaFree(a), cudaSuccess);
  // The same request now fits, because freeing a gave its bytes back to the budget.
  ASSERT_EQ(cudaMalloc(&b, 600 * 1000), cudaSuccess);
  EXPECT_EQ(cudaFree(b), cudaSuccess);
  ornex::host::resetDeviceMemoryBudget();
  ASSERT_EQ(cudaMemGetInfo(&freeBytes, &total), cudaSuccess);
  EXPECT_GT(total, budget);
}

TEST(Allocation, EdgeCasesFollowCuda) {
  // Starts non-null, so the null found afterwards must have been written by the zero-size call.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(cudaMalloc(&p, 0), cudaSuccess);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  int onStack = 0;
  EXPECT_EQ(cudaFree(&onStack), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpy(nullptr, &onStack, 4, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
  // Both pointers are valid here, leaving the out-of-range kind as the only reason to refuse.
  EXPECT_EQ(cudaMemcpy(&onStack, &onStack, 4, static_cast<cudaMemcpyKind>(7)), cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidMemcpyDirection);
}

TEST(ErrorStrings, AreCudasTexts) {
  const std::pair<cudaError_t, const char*> cases[] = {
      {cudaSuccess, "no error"},
      {cudaErrorInvalidValue, "invalid argument"},
      {cudaErrorMemoryAllocation, "out of memory"},
      {cudaErrorInvalidConfiguration, "invalid configuration argument"},
      {cudaErrorInvalidDevicePointer, "invalid device pointer"},
      {cudaErrorNoDevice, "no CUDA-capable device is detected"},
      {cudaErrorInvalidDevice, "invalid device ordinal"},
      {cudaErrorPeerAccessUnsupported, "peer access is not supported between these two devices"},
  };
  // Compares characters, not pointers, and prints the numeric code of a failing case.
  for (const auto& [code, text] : cases) EXPECT_STREQ(cudaGetErrorString(code), text) << int(code);
}

}  // namespace
