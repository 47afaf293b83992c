#pragma once
// What the line-shape Hessian's passes keep between calls.

#include <array>
#include <vector>

#include "DeviceBuffer.h"
#include "hessian/ThetaHessianKernels.h"

namespace ornex {

/// What AmpCalc::computeUnifiedHessian keeps between calls, grown on demand, so that after the first call its passes
/// allocate no device memory: per device the chunk scratch and contribution rows, the tables of the variables and
/// the stages, and the private outputs of a device other than the main one; on the main device the outputs' sums
/// and the landing buffers of the other devices' outputs.
struct ThetaHessianCache {
  using Outputs = std::array<DeviceBuffer<double>, kThetaOutputCount>;
  struct Device {
    DeviceBuffer<thrust::complex<double>> S, dS, W;
    DeviceBuffer<double> I, d1, Q, rows, crossSums;
    DeviceBuffer<ThetaVariable> vars;
    DeviceBuffer<int> varParams;
    DeviceBuffer<ThetaStageBlock> stages;
    std::vector<DeviceBuffer<ThetaStageNumber>> nominal;
    std::vector<DeviceBuffer<StageSlopes>> slopes;
    std::vector<DeviceBuffer<StageFactorSlopes>> factors;
    Outputs outputs;
  };
  std::vector<Device> devices;
  Outputs total;
  Outputs landing;
};

}  // namespace ornex
