// Thrust on device buffers in the host build: the device system is OpenMP, so device pointers from cudaMalloc
// are reduced in place on the CPU.
// Backend.h comes first: it selects Thrust's device system for this build.
#include "Backend.h"

#include <gtest/gtest.h>
#include <thrust/count.h>
#include <thrust/functional.h>

#include <vector>

namespace {

TEST(Thrust, ReduceOnDeviceBuffers) {
  const int n = 1000003;
  std::vector<double> h(n);
  for (int i = 0; i < n; ++i) h[i] = double(i % 1013);
  double* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, n * sizeof(double)), cudaSuccess);
  cudaMemcpy(d, h.data(), n * sizeof(double), cudaMemcpyHostToDevice);
  const thrust::device_ptr<double> begin = thrust::device_pointer_cast(d);
  // Integer values: every partial sum is exact whatever the order of the parallel reduction.
  double exact = 0;
  for (double v : h) exact += v;
  EXPECT_EQ(thrust::reduce(thrust::device, begin, begin + n), exact);
  EXPECT_EQ(thrust::reduce(thrust::device, begin, begin + n, -1.0, thrust::maximum<double>()), 1012.0);
  EXPECT_EQ(thrust::count(thrust::device, begin, begin + n, 0.0), (n + 1012) / 1013);
  cudaFree(d);

  std::vector<thrust::complex<float>> hc(4096);
  for (size_t i = 0; i < hc.size(); ++i) hc[i] = thrust::complex<float>(float(i % 7), -float(i % 3));
  thrust::complex<float>* dc = nullptr;
  ASSERT_EQ(cudaMalloc(&dc, hc.size() * sizeof(hc[0])), cudaSuccess);
  cudaMemcpy(dc, hc.data(), hc.size() * sizeof(hc[0]), cudaMemcpyHostToDevice);
  const thrust::complex<float> sum = thrust::reduce(thrust::device, thrust::device_pointer_cast(dc),
                                                    thrust::device_pointer_cast(dc) + hc.size());
  thrust::complex<float> want(0, 0);
  for (const auto& z : hc) want += z;
  EXPECT_EQ(sum, want);
  cudaFree(dc);
}

}  // namespace
