// Kernel launches of the host layer: thread and block indices, barriers over shared memory, warp shuffles,
// dynamic shared memory, atomics, CUDA's launch limits, the local-memory reservation of launches and the stops for
// misuse and deadlocks.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Backend.h"

namespace {

template <typename T>
struct DeviceBuffer {
  T* p = nullptr;
  explicit DeviceBuffer(size_t n) { EXPECT_EQ(cudaMalloc(&p, n * sizeof(T)), cudaSuccess); }
  ~DeviceBuffer() { cudaFree(p); }
};

__global__ void indexKernel(unsigned int* out) {
  const unsigned int block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  const unsigned int thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  const unsigned int perBlock = blockDim.x * blockDim.y * blockDim.z;
  out[block * perBlock + thread] = block * perBlock + thread;
}

class IndexTest : public ::testing::TestWithParam<bool> {};

TEST_P(IndexTest, EveryThreadOfA3dGridRunsOnceWithItsIndices) {
  const dim3 grid(3, 2, 2), block(4, 3, 2);
  const unsigned int n = 3 * 2 * 2 * 4 * 3 * 2;
  DeviceBuffer<unsigned int> out(n);
  cudaMemset(out.p, 0xff, n * sizeof(unsigned int));
  ASSERT_EQ(::ornex::host::launch(GetParam(), indexKernel, grid, block, 0, out.p), cudaSuccess);
  std::vector<unsigned int> h(n);
  cudaMemcpy(h.data(), out.p, n * sizeof(unsigned int), cudaMemcpyDeviceToHost);
  for (unsigned int i = 0; i < n; ++i) EXPECT_EQ(h[i], i);
}

INSTANTIATE_TEST_SUITE_P(PlainAndCooperative, IndexTest, ::testing::Bool());

constexpr int kReduceThreads = 256;

__global__ void treeReduceKernel(const double* in, double* blockSums) {
  __shared__ double partial[kReduceThreads];
  partial[threadIdx.x] = in[blockIdx.x * blockDim.x + threadIdx.x];
  __syncthreads();
  for (unsigned int stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (threadIdx.x < stride) partial[threadIdx.x] += partial[threadIdx.x + stride];
    __syncthreads();
  }
  if (threadIdx.x == 0) blockSums[blockIdx.x] = partial[0];
}

TEST(CooperativeLaunch, BlockTreeReductionOverSharedMemory) {
  const int blocks = 300;
  std::vector<double> h(blocks * kReduceThreads);
  std::mt19937 rng(7);
  for (double& v : h) v = double(rng() % 1000);
  DeviceBuffer<double> in(h.size()), sums(blocks);
  cudaMemcpy(in.p, h.data(), h.size() * sizeof(double), cudaMemcpyHostToDevice);
  ASSERT_EQ(ORNEX_LAUNCH_COOPERATIVE(treeReduceKernel, dim3(blocks), dim3(kReduceThreads), 0, in.p, sums.p),
            cudaSuccess);
  std::vector<double> got(blocks);
  cudaMemcpy(got.data(), sums.p, blocks * sizeof(double), cudaMemcpyDeviceToHost);
  for (int b = 0; b < blocks; ++b)
    EXPECT_EQ(got[b], std::accumulate(h.begin() + b * kReduceThreads, h.begin() + (b + 1) * kReduceThreads, 0.0))
        << "block " << b;
}

// Warp w runs 1 + (w + block) % 5 butterfly steps, so warps of one block leave their loops after different
// numbers of shuffles while the others still exchange. After s steps every lane holds the sum over its group of
// 2^s lanes. Lane values are integers, so the sums are exact; a shuffle-down and a shuffle-up of the result
// follow back to back to catch a fast lane overwriting a value a slow lane still has to read.
__global__ void warpStepsKernel(const long long* in, long long* groupSums, long long* down, long long* up) {
  const unsigned int t = blockIdx.x * blockDim.x + threadIdx.x;
  const unsigned int warp = threadIdx.x / warpSize;
  const int steps = 1 + int(warp + blockIdx.x) % 5;
  long long v = in[t];
  for (int s = 0; s < steps; ++s) v += __shfl_xor_sync(0xffffffffu, v, 1 << s);
  groupSums[t] = v;
  down[t] = __shfl_down_sync(0xffffffffu, v, 3);
  up[t] = __shfl_up_sync(0xffffffffu, v, 5);
}

TEST(CooperativeLaunch, WarpShufflesWithDifferentTripCountsPerWarp) {
  const int blocks = 7, threads = 128, n = blocks * threads;
  std::vector<long long> h(n);
  std::mt19937 rng(11);
  for (long long& v : h) v = rng() % 100000;
  DeviceBuffer<long long> in(n), sums(n), down(n), up(n);
  cudaMemcpy(in.p, h.data(), n * sizeof(long long), cudaMemcpyHostToDevice);
  ASSERT_EQ(ORNEX_LAUNCH_COOPERATIVE(warpStepsKernel, dim3(blocks), dim3(threads), 0, in.p, sums.p, down.p, up.p),
            cudaSuccess);
  std::vector<long long> gotSums(n), gotDown(n), gotUp(n);
  cudaMemcpy(gotSums.data(), sums.p, n * sizeof(long long), cudaMemcpyDeviceToHost);
  cudaMemcpy(gotDown.data(), down.p, n * sizeof(long long), cudaMemcpyDeviceToHost);
  cudaMemcpy(gotUp.data(), up.p, n * sizeof(long long), cudaMemcpyDeviceToHost);
  std::vector<long long> expect(n);
  for (int t = 0; t < n; ++t) {
    const int block = t / threads, warp = (t % threads) / 32;
    const int group = 1 << (1 + (warp + block) % 5);
    const int first = t / group * group;
    expect[t] = std::accumulate(h.begin() + first, h.begin() + first + group, 0LL);
  }
  for (int t = 0; t < n; ++t) {
    const int lane = t % 32;
    ASSERT_EQ(gotSums[t], expect[t]) << "thread " << t;
    EXPECT_EQ(gotDown[t], lane + 3 < 32 ? expect[t + 3] : expect[t]) << "thread " << t;
    EXPECT_EQ(gotUp[t], lane >= 5 ? expect[t - 5] : expect[t]) << "thread " << t;
  }
}

// The usual block reduction: shuffle within each warp, warp sums through shared memory, last warp reduces them.
__global__ void blockShuffleReduceKernel(const float* in, double* out, int n) {
  __shared__ double warpSums[32];
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  double v = i < n ? in[i] : 0.0;
  for (int offset = warpSize / 2; offset > 0; offset /= 2) v += __shfl_down_sync(0xffffffffu, v, offset);
  if (threadIdx.x % warpSize == 0) warpSums[threadIdx.x / warpSize] = v;
  __syncthreads();
  if (threadIdx.x < warpSize) {
    v = threadIdx.x < blockDim.x / warpSize ? warpSums[threadIdx.x] : 0.0;
    for (int offset = warpSize / 2; offset > 0; offset /= 2) v += __shfl_down_sync(0xffffffffu, v, offset);
    if (threadIdx.x == 0) atomicAdd(out, v);
  }
}

TEST(CooperativeLaunch, BlockReductionThroughShufflesAndSharedMemory) {
  const int n = 100003;
  std::vector<float> h(n);
  for (int i = 0; i < n; ++i) h[i] = float(i % 977);
  DeviceBuffer<float> in(n);
  DeviceBuffer<double> out(1);
  cudaMemcpy(in.p, h.data(), n * sizeof(float), cudaMemcpyHostToDevice);
  cudaMemset(out.p, 0, sizeof(double));
  ASSERT_EQ(ORNEX_LAUNCH_COOPERATIVE(blockShuffleReduceKernel, dim3((n + 255) / 256), dim3(256), 0, in.p, out.p, n),
            cudaSuccess);
  double got = 0;
  cudaMemcpy(&got, out.p, sizeof(double), cudaMemcpyDeviceToHost);
  EXPECT_EQ(got, std::accumulate(h.begin(), h.end(), 0.0));
}

// Each half of a warp works under its own mask: broadcasts within segments of 8 lanes, and votes.
__global__ void halfWarpKernel(int* broadcast, unsigned int* ballot, int* all) {
  const unsigned int lane = threadIdx.x % 32;
  const unsigned int mask = lane < 16 ? 0x0000ffffu : 0xffff0000u;
  const int v = int(blockIdx.x * blockDim.x + threadIdx.x);
  __syncwarp(mask);
  broadcast[v] = __shfl_sync(mask, v, 3, 8);
  ballot[v] = __ballot_sync(mask, lane % 3 == 0);
  all[v] = __all_sync(mask, lane >= 16);
}

TEST(CooperativeLaunch, ShufflesAndVotesUnderPartialMasks) {
  const int blocks = 3, threads = 64, n = blocks * threads;
  DeviceBuffer<int> broadcast(n), all(n);
  DeviceBuffer<unsigned int> ballot(n);
  ASSERT_EQ(ORNEX_LAUNCH_COOPERATIVE(halfWarpKernel, dim3(blocks), dim3(threads), 0, broadcast.p, ballot.p, all.p),
            cudaSuccess);
  std::vector<int> b(n), a(n);
  std::vector<unsigned int> v(n);
  cudaMemcpy(b.data(), broadcast.p, n * sizeof(int), cudaMemcpyDeviceToHost);
  cudaMemcpy(v.data(), ballot.p, n * sizeof(unsigned int), cudaMemcpyDeviceToHost);
  cudaMemcpy(a.data(), all.p, n * sizeof(int), cudaMemcpyDeviceToHost);
  unsigned int every3rd = 0;
  for (int l = 0; l < 32; l += 3) every3rd |= 1u << l;
  for (int t = 0; t < n; ++t) {
    const int lane = t % 32;
    EXPECT_EQ(b[t], t / 8 * 8 + 3) << t;
    EXPECT_EQ(v[t], every3rd & (lane < 16 ? 0x0000ffffu : 0xffff0000u)) << t;
    EXPECT_EQ(a[t] != 0, lane >= 16) << t;
  }
}

// Reverses each block's slice through dynamic shared memory of blockDim.x ints plus a double slot that
// records whether the buffer is 16-byte aligned.
__global__ void reverseKernel(int* data, int* misaligned) {
  ORNEX_DYNAMIC_SHARED(int, buffer);
  const int base = blockIdx.x * blockDim.x;
  buffer[threadIdx.x] = data[base + threadIdx.x];
  if (reinterpret_cast<std::uintptr_t>(buffer) % 16 != 0) atomicAdd(misaligned, 1);
  __syncthreads();
  data[base + threadIdx.x] = buffer[blockDim.x - 1 - threadIdx.x];
}

TEST(CooperativeLaunch, DynamicSharedMemoryIsPerBlock) {
  const int blocks = 64, threads = 200, n = blocks * threads;
  std::vector<int> h(n);
  std::iota(h.begin(), h.end(), 0);
  DeviceBuffer<int> data(n), misaligned(1);
  cudaMemcpy(data.p, h.data(), n * sizeof(int), cudaMemcpyHostToDevice);
  cudaMemset(misaligned.p, 0, sizeof(int));
  ASSERT_EQ(ORNEX_LAUNCH_COOPERATIVE(reverseKernel, dim3(blocks), dim3(threads), threads * sizeof(int), data.p,
                                     misaligned.p),
            cudaSuccess);
  std::vector<int> got(n);
  int bad = -1;
  cudaMemcpy(got.data(), data.p, n * sizeof(int), cudaMemcpyDeviceToHost);
  cudaMemcpy(&bad, misaligned.p, sizeof(int), cudaMemcpyDeviceToHost);
  EXPECT_EQ(bad, 0);
  for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], (i / threads) * threads + threads - 1 - i % threads) << i;
}

__global__ void atomicsKernel(double* sum, float* fsum, unsigned long long* count, int* maxIndex, int* minIndex,
                              int* firstClaim, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  atomicAdd(sum, double(i));
  atomicAdd(fsum, 1.0f);
  atomicAdd(count, 1ull);
  atomicMax(maxIndex, i);
  atomicMin(minIndex, i);
  atomicCAS(firstClaim, -1, i);
}

TEST(PlainLaunch, ConcurrentAtomicsFromManyBlocksAreExact) {
  const int n = 1 << 19;
  DeviceBuffer<double> sum(1);
  DeviceBuffer<float> fsum(1);
  DeviceBuffer<unsigned long long> count(1);
  DeviceBuffer<int> ints(3);
  const int init[3] = {-1, 1 << 30, -1};
  cudaMemset(sum.p, 0, sizeof(double));
  cudaMemset(fsum.p, 0, sizeof(float));
  cudaMemset(count.p, 0, sizeof(unsigned long long));
  cudaMemcpy(ints.p, init, sizeof(init), cudaMemcpyHostToDevice);
  ASSERT_EQ(ORNEX_LAUNCH(atomicsKernel, dim3(n / 256 + 1), dim3(256), 0, sum.p, fsum.p, count.p, ints.p, ints.p + 1,
                         ints.p + 2, n),
            cudaSuccess);
  double s = 0;
  float f = 0;
  unsigned long long c = 0;
  int got[3];
  cudaMemcpy(&s, sum.p, sizeof(double), cudaMemcpyDeviceToHost);
  cudaMemcpy(&f, fsum.p, sizeof(float), cudaMemcpyDeviceToHost);
  cudaMemcpy(&c, count.p, sizeof(c), cudaMemcpyDeviceToHost);
  cudaMemcpy(got, ints.p, sizeof(got), cudaMemcpyDeviceToHost);
  EXPECT_EQ(s, double(n) * (n - 1) / 2);  // below 2^53: every partial sum is exact
  EXPECT_EQ(f, float(n));                  // 2^19 ones: exact in single precision
  EXPECT_EQ(c, static_cast<unsigned long long>(n));
  EXPECT_EQ(got[0], n - 1);
  EXPECT_EQ(got[1], 0);
  EXPECT_GE(got[2], 0);
  EXPECT_LT(got[2], n);
}

constexpr int kManyTargets = 10;  // more than the host form keeps running sums for

// Every thread adds its input to its block's slot, to one grand total, twice to a third target (v and 2v), and
// (t + 1) v to each of kManyTargets more: 13 distinct targets, so the host form also falls back to per-thread
// atomics. With `barrier` (cooperative launches) the threads meet at a barrier first.
__global__ void blockSumKernel(const double* in, double* perBlock, double* total, double* twice, double* many,
                               bool barrier) {
  const unsigned int perBlockThreads = blockDim.x * blockDim.y * blockDim.z;
  const unsigned int block = blockIdx.x + gridDim.x * blockIdx.y;
  const unsigned int thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  const double v = in[block * perBlockThreads + thread];
  if (barrier) __syncthreads();
  ::ornex::blockSumAtomicAdd(&perBlock[block], v);
  ::ornex::blockSumAtomicAdd(total, v);
  ::ornex::blockSumAtomicAdd(twice, v);
  ::ornex::blockSumAtomicAdd(twice, 2.0 * v);
  for (int t = 0; t < kManyTargets; ++t) ::ornex::blockSumAtomicAdd(&many[t], (t + 1) * v);
}

struct BlockSumCase {
  const char* name;
  bool cooperative;
  dim3 block;
};

class BlockSumTest : public ::testing::TestWithParam<BlockSumCase> {};

// Inputs are integers, so every order of summation gives the exact sums.
TEST_P(BlockSumTest, AddsEachBlocksSumToEveryTargetOnceAndStartsAfreshInTheNextLaunch) {
  const BlockSumCase& c = GetParam();
  const dim3 grid(37, 3);
  const int blocks = int(grid.x * grid.y), threads = int(c.block.x * c.block.y * c.block.z);
  std::vector<double> h(size_t(blocks) * size_t(threads));
  std::mt19937 rng(23);
  for (double& v : h) v = double(rng() % 1000);
  std::vector<double> expectBlock(size_t(blocks), 0.0);
  for (size_t i = 0; i < h.size(); ++i) expectBlock[i / size_t(threads)] += h[i];
  const double expectTotal = std::accumulate(h.begin(), h.end(), 0.0);
  const size_t blockCount = size_t(blocks);
  DeviceBuffer<double> in(h.size()), perBlock(blockCount), sums(2 + kManyTargets);
  cudaMemcpy(in.p, h.data(), h.size() * sizeof(double), cudaMemcpyHostToDevice);
  for (int launch = 0; launch < 2; ++launch) {
    cudaMemset(perBlock.p, 0, blockCount * sizeof(double));
    cudaMemset(sums.p, 0, (2 + kManyTargets) * sizeof(double));
    ASSERT_EQ(::ornex::host::launch(c.cooperative, blockSumKernel, grid, c.block, 0, in.p, perBlock.p, sums.p,
                                    sums.p + 1, sums.p + 2, c.cooperative),
              cudaSuccess);
    std::vector<double> gotBlock(blockCount), gotSums(2 + kManyTargets);
    cudaMemcpy(gotBlock.data(), perBlock.p, gotBlock.size() * sizeof(double), cudaMemcpyDeviceToHost);
    cudaMemcpy(gotSums.data(), sums.p, gotSums.size() * sizeof(double), cudaMemcpyDeviceToHost);
    for (int b = 0; b < blocks; ++b) ASSERT_EQ(gotBlock[size_t(b)], expectBlock[size_t(b)]) << "launch " << launch;
    EXPECT_EQ(gotSums[0], expectTotal) << "launch " << launch;
    EXPECT_EQ(gotSums[1], 3.0 * expectTotal) << "launch " << launch;
    for (int t = 0; t < kManyTargets; ++t) EXPECT_EQ(gotSums[size_t(2 + t)], (t + 1) * expectTotal) << t;
  }
}

const BlockSumCase kBlockSumCases[] = {
    {"Plain256", false, dim3(256)},
    {"Plain3d", false, dim3(8, 4, 3)},
    {"Plain1", false, dim3(1)},
    {"CooperativeAfterBarrier256", true, dim3(256)},
    {"CooperativeAfterBarrier3d", true, dim3(8, 4, 3)},
};

INSTANTIATE_TEST_SUITE_P(Shapes, BlockSumTest, ::testing::ValuesIn(kBlockSumCases),
                         [](const ::testing::TestParamInfo<BlockSumCase>& info) { return info.param.name; });

__global__ void countKernel(int* counter) { atomicAdd(counter, 1); }

struct LimitCase {
  const char* name;
  dim3 grid, block;
  size_t shmem;
  cudaError_t expected;
};

class LaunchLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LaunchLimitTest, RejectedShapesDoNotRunAndSetTheLastError) {
  const LimitCase& c = GetParam();
  DeviceBuffer<int> counter(1);
  cudaMemset(counter.p, 0, sizeof(int));
  cudaGetLastError();
  EXPECT_EQ(ORNEX_LAUNCH(countKernel, c.grid, c.block, c.shmem, counter.p), c.expected);
  EXPECT_EQ(cudaGetLastError(), c.expected);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  int ran = -1;
  cudaMemcpy(&ran, counter.p, sizeof(int), cudaMemcpyDeviceToHost);
  const int threads = int(c.grid.x * c.grid.y * c.grid.z * c.block.x * c.block.y * c.block.z);
  EXPECT_EQ(ran, c.expected == cudaSuccess ? threads : 0);
}

const LimitCase kLimitCases[] = {
    {"GridX0", dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},
    {"GridY0", dim3(1, 0), dim3(32), 0, cudaErrorInvalidConfiguration},
    {"GridZ0", dim3(1, 1, 0), dim3(32), 0, cudaErrorInvalidConfiguration},
    {"GridXAbove2To31", dim3(2147483648u), dim3(32), 0, cudaErrorInvalidConfiguration},
    {"GridYAbove65535", dim3(1, 65536), dim3(32), 0, cudaErrorInvalidConfiguration},
    {"GridZAbove65535", dim3(1, 1, 65536), dim3(32), 0, cudaErrorInvalidConfiguration},
    {"BlockX0", dim3(1), dim3(0), 0, cudaErrorInvalidConfiguration},
    {"BlockXAbove1024", dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
    {"BlockYAbove1024", dim3(1), dim3(1, 1025), 0, cudaErrorInvalidConfiguration},
    {"BlockZAbove64", dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
    {"ThreadsAbove1024", dim3(1), dim3(64, 32), 0, cudaErrorInvalidConfiguration},
    {"SharedAbove48KiB", dim3(1), dim3(32), 48 * 1024 + 1, cudaErrorInvalidValue},
    {"Block1024", dim3(2), dim3(1024), 0, cudaSuccess},
    {"Block32x32", dim3(1, 2, 3), dim3(32, 32), 0, cudaSuccess},
    {"BlockZ64", dim3(1), dim3(1, 16, 64), 0, cudaSuccess},
    {"Shared48KiB", dim3(3), dim3(32), 48 * 1024, cudaSuccess},
};

INSTANTIATE_TEST_SUITE_P(Shapes, LaunchLimitTest, ::testing::ValuesIn(kLimitCases),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

__global__ void largeFrameKernel(int* counter) { atomicAdd(counter, 1); }
__global__ void smallFrameKernel(int* counter) { atomicAdd(counter, 1); }

size_t residentThreads() {
  int processors = 0, threads = 0;
  EXPECT_EQ(cudaDeviceGetAttribute(&processors, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
  EXPECT_EQ(cudaDeviceGetAttribute(&threads, cudaDevAttrMaxThreadsPerMultiProcessor, 0), cudaSuccess);
  return size_t(processors) * size_t(threads);
}

struct ReservationCase {
  const char* name;
  size_t frame;      // emulated local bytes per thread of largeFrameKernel
  long long spare;   // free bytes at launch beyond frame x resident threads (negative: too few)
  cudaError_t expected;
};

class LocalMemoryTest : public ::testing::TestWithParam<ReservationCase> {
 protected:
  void TearDown() override {
    ornex::host::resetKernelLocalBytes();
    ornex::host::resetDeviceMemoryBudget();
  }
};

// As a GPU's driver does, a launch reserves its kernel's frame for every resident thread from the free memory and
// keeps the reservation for later launches; a launch whose reservation does not fit does not run.
TEST_P(LocalMemoryTest, ALaunchReservesItsFrameForEveryResidentThreadOrFails) {
  const ReservationCase& c = GetParam();
  DeviceBuffer<int> counter(1);
  cudaMemset(counter.p, 0, sizeof(int));
  ornex::host::setKernelLocalBytes(largeFrameKernel, c.frame);
  ornex::host::setKernelLocalBytes(smallFrameKernel, c.frame / 2);
  cudaFuncAttributes attributes{};
  ASSERT_EQ(cudaFuncGetAttributes(&attributes, largeFrameKernel), cudaSuccess);
  EXPECT_EQ(attributes.localSizeBytes, c.frame);
  ASSERT_EQ(cudaFuncGetAttributes(&attributes, countKernel), cudaSuccess);
  EXPECT_EQ(attributes.localSizeBytes, 0u);
  cudaDeviceProp prop;
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_EQ(size_t(prop.multiProcessorCount) * size_t(prop.maxThreadsPerMultiProcessor), residentThreads());

  const size_t need = c.frame * residentThreads();
  const size_t budget = size_t((long long)(ornex::host::allocatedBytes(0) + need) + c.spare);
  ornex::host::setDeviceMemoryBudget(budget);
  cudaGetLastError();
  EXPECT_EQ(ORNEX_LAUNCH(largeFrameKernel, dim3(2), dim3(64), 0, counter.p), c.expected);
  EXPECT_EQ(cudaGetLastError(), c.expected);
  const size_t reserved = c.expected == cudaSuccess ? need : 0;
  EXPECT_EQ(ornex::host::localMemoryReservation(0), reserved);
  size_t freeBytes = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&freeBytes, &total), cudaSuccess);
  EXPECT_EQ(freeBytes, budget - ornex::host::allocatedBytes(0) - reserved);
  // The reservation is device memory: an allocation of more than what is left fails.
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, freeBytes + 1), cudaErrorMemoryAllocation);
  cudaGetLastError();
  // A smaller frame than the one reserved launches without growing the reservation.
  if (c.expected == cudaSuccess) {
    EXPECT_EQ(ORNEX_LAUNCH(smallFrameKernel, dim3(1), dim3(32), 0, counter.p), cudaSuccess);
    EXPECT_EQ(ornex::host::localMemoryReservation(0), reserved);
  }
  int ran = -1;
  cudaMemcpy(&ran, counter.p, sizeof(int), cudaMemcpyDeviceToHost);
  EXPECT_EQ(ran, c.expected == cudaSuccess ? 128 + 32 : 0);
}

// 672 bytes: the spin-orbit kernel's frame that ptxas reports for sm_80.
const ReservationCase kReservationCases[] = {
    {"NoFrameReservesNothing", 0, 0, cudaSuccess},
    {"FrameFitsExactly", 672, 0, cudaSuccess},
    {"FrameOneByteShort", 672, -1, cudaErrorMemoryAllocation},
    {"FrameWithRoomToSpare", 16, 4096, cudaSuccess},
};

INSTANTIATE_TEST_SUITE_P(Frames, LocalMemoryTest, ::testing::ValuesIn(kReservationCases),
                         [](const ::testing::TestParamInfo<ReservationCase>& info) { return info.param.name; });

// Each block records the OS thread that ran it, after a short busy wait that lets every thread of the team take
// blocks.
__global__ void threadOfBlockKernel(long long* tids) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
  while (std::chrono::steady_clock::now() < until) {
  }
  tids[blockIdx.x] = static_cast<long long>(syscall(SYS_gettid));
}

TEST(PlainLaunch, LaunchesOfFewerBlocksThanThreadsKeepTheWorkerThreads) {
  // A team smaller than the last one would end the surplus threads, and the next large launch start new ones: a
  // thread start per block-starved launch, which made short evaluations wait.
  const int team = omp_get_max_threads();
  if (team < 3) GTEST_SKIP() << "needs at least 3 OpenMP threads, has " << team;
  DeviceBuffer<long long> tids(64);
  std::set<long long> seen;
  for (const unsigned int blocks : {64u, 2u, 64u, 2u, 64u}) {
    ASSERT_EQ(ORNEX_LAUNCH(threadOfBlockKernel, dim3(blocks), dim3(1), 0, tids.p), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<long long> ran(blocks);
    ASSERT_EQ(cudaMemcpy(ran.data(), tids.p, blocks * sizeof(long long), cudaMemcpyDeviceToHost), cudaSuccess);
    seen.insert(ran.begin(), ran.end());
  }
  EXPECT_LE(static_cast<int>(seen.size()), team);
}

TEST(PlainLaunch, ReturnsAnEarlierUncheckedErrorLikeTheCudaBuild) {
  DeviceBuffer<int> counter(1);
  cudaGetLastError();
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, size_t(1) << 62), cudaErrorMemoryAllocation);
  EXPECT_EQ(ORNEX_LAUNCH(countKernel, dim3(1), dim3(1), 0, counter.p), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(ORNEX_LAUNCH(countKernel, dim3(1), dim3(1), 0, counter.p), cudaSuccess);
}

// The k-th launch from the injection fails before it runs, as a GPU launch that cannot reserve its resources; the
// launches around it run, and the error is the thread's last error until it is read.
class InjectedFailureTest : public ::testing::TestWithParam<bool> {};

TEST_P(InjectedFailureTest, TheChosenLaunchFailsOnceWithoutRunning) {
  DeviceBuffer<int> counter(1);
  cudaMemset(counter.p, 0, sizeof(int));
  cudaGetLastError();
  const unsigned long long before = ::ornex::host::launchCount();
  ::ornex::host::injectLaunchFailure(3);
  std::vector<cudaError_t> got;
  for (int i = 0; i < 5; ++i) {
    got.push_back(::ornex::host::launch(GetParam(), countKernel, dim3(2), dim3(32), 0, counter.p));
    if (i == 2) {
      EXPECT_EQ(cudaPeekAtLastError(), cudaErrorLaunchOutOfResources);
      EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
    }
  }
  EXPECT_EQ(got, (std::vector<cudaError_t>{cudaSuccess, cudaSuccess, cudaErrorLaunchOutOfResources, cudaSuccess,
                                           cudaSuccess}));
  EXPECT_EQ(::ornex::host::launchCount() - before, 5u);
  int ran = 0;
  cudaMemcpy(&ran, counter.p, sizeof(int), cudaMemcpyDeviceToHost);
  EXPECT_EQ(ran, 4 * 64);
  ::ornex::host::injectLaunchFailure(2);
  ::ornex::host::injectLaunchFailure(0);
  EXPECT_EQ(ORNEX_LAUNCH(countKernel, dim3(1), dim3(1), 0, counter.p), cudaSuccess);
  EXPECT_EQ(ORNEX_LAUNCH(countKernel, dim3(1), dim3(1), 0, counter.p), cudaSuccess);
  EXPECT_STREQ(cudaGetErrorString(cudaErrorLaunchOutOfResources), "too many resources requested for launch");
}

INSTANTIATE_TEST_SUITE_P(PlainAndCooperative, InjectedFailureTest, ::testing::Bool());

// The checked-call macro: throws naming the call, the current device, the runtime's text and the source line, and
// clears the error so that the next launch succeeds.
TEST(CheckedCall, ThrowsNamingTheCallAndTheDeviceAndClearsTheError) {
  DeviceBuffer<int> counter(1);
  cudaGetLastError();
  ::ornex::host::injectLaunchFailure(1);
  try {
    ORNEX_CUDA_CHECK(ORNEX_LAUNCH(countKernel, dim3(1), dim3(1), 0, counter.p), "countKernel");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("countKernel failed on device 0: too many resources requested for launch (", 0), 0u) << what;
    EXPECT_NE(what.find("HostLaunchTest.cpp:"), std::string::npos) << what;
  }
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  EXPECT_NO_THROW(ORNEX_CUDA_CHECK(ORNEX_LAUNCH(countKernel, dim3(1), dim3(1), 0, counter.p), "countKernel"));
  EXPECT_THROW(ORNEX_CUDA_CHECK(CUBLAS_STATUS_EXECUTION_FAILED, "cublasCgemv_v2"), std::runtime_error);
}

__global__ void barrierKernel(int* out) {
  out[threadIdx.x] = 1;
  __syncthreads();
}

__global__ void shuffleKernel(int* out) { out[threadIdx.x] = __shfl_down_sync(0xffffffffu, int(threadIdx.x), 1); }

// Lane 0 returns early while lanes 1..31 shuffle with a mask that still names it.
__global__ void exitedLaneKernel(int* out) {
  if (threadIdx.x == 0) return;
  out[threadIdx.x] = __shfl_down_sync(0xffffffffu, int(threadIdx.x), 1);
}

// Even threads wait at the barrier while odd lanes wait for them in a shuffle: nobody can progress.
__global__ void mixedWaitKernel(int* out) {
  if (threadIdx.x % 2 == 0) {
    __syncthreads();
  } else {
    out[threadIdx.x] = __shfl_xor_sync(0xffffffffu, int(threadIdx.x), 1);
  }
}

TEST(LaunchDeathTest, BarrierOrShuffleInAPlainLaunchStopsWithAClearMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DeviceBuffer<int> out(64);
  EXPECT_DEATH(ORNEX_LAUNCH(barrierKernel, dim3(1), dim3(32), 0, out.p),
               "__syncthreads\\(\\) reached in a kernel that was not launched cooperatively.*"
               "ORNEX_LAUNCH_COOPERATIVE");
  EXPECT_DEATH(ORNEX_LAUNCH(shuffleKernel, dim3(1), dim3(32), 0, out.p),
               "__shfl_down_sync reached in a kernel that was not launched cooperatively.*ORNEX_LAUNCH_COOPERATIVE");
}

TEST(LaunchDeathTest, DeadlocksInCooperativeLaunchesStopWithAClearMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DeviceBuffer<int> out(64);
  EXPECT_DEATH(ORNEX_LAUNCH_COOPERATIVE(exitedLaneKernel, dim3(1), dim3(32), 0, out.p),
               "deadlock in block \\(0,0,0\\): thread [0-9]+ \\(warp 0, lane [0-9]+\\) waits in __shfl_down_sync "
               "with mask 0xffffffff for lane 0, which has exited");
  EXPECT_DEATH(ORNEX_LAUNCH_COOPERATIVE(mixedWaitKernel, dim3(1), dim3(32), 0, out.p),
               "deadlock in block \\(0,0,0\\): no thread can progress; 16 of 32 live threads wait at __syncthreads");
}

}  // namespace
