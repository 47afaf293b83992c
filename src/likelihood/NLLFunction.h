#pragma once
// The negative log-likelihood as a libtorch autograd function:
//
//   NLL = -sum_{data e} ln I_e + sum_{bkg e} w_e ln I_e + (N_data - W_bkg) ln N,
//
// I_e = sum_p |sum_a v_a X_a(e, p)|^2 the intensity of an event, N = sum_{a,b} v_a G(a, b) conj(v_b) the
// phase-space normalisation with the Gram matrix G, N_data the data count and W_bkg the background weight sum.
// The forward pass computes the value and, at the same time, the gradient in the couplings and in the free
// resonance parameters, mapped to the parameter layout [Re p (K) | Im p (K) | theta (T)] through the coupling
// matrix and kept in the autograd context as a tensor; the backward pass only scales it, so it reads nothing of the
// analysis object (which may be gone by then).

#include <torch/csrc/autograd/custom_function.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "Backend.h"
#include "DeviceBuffer.h"
#include "amplitudes/AmpCalc.h"
#include "analysis/GramMatrix.h"
#include "likelihood/ColumnLikelihood.h"
#include "likelihood/Parameters.h"

namespace ornex {

/// Device buffers the likelihood keeps between calls, so that an evaluation allocates nothing after the first at
/// a given size. Owned by the analysis object; every buffer lives on the device it serves.
struct LikelihoodWorkspace {
  std::vector<DeviceBuffer<float2>> couplings;       ///< per device: the couplings v (A complex64)
  std::vector<DeviceBuffer<float2>> gradients;       ///< per device: one sample's coupling gradient (A complex64)
  std::vector<DeviceBuffer<float2>> dataFactors;     ///< per device: data factors w S / I (events x nPol)
  std::vector<DeviceBuffer<float2>> bkgFactors;      ///< per device: background factors
  std::vector<DeviceBuffer<float2>> phspTotals;      ///< per device: phase-space total amplitudes S
  DeviceBuffer<float2> gradSum;                      ///< main device: sum of the coupling gradients (A)
  DeviceBuffer<float2> landing;                      ///< main device: peer copies of other devices' gradients (A)
  DeviceBuffer<float2> normGrad;                     ///< main device: dN/dconj(v) (A)
  std::vector<DeviceBuffer<double>> eventSums;       ///< per device: one sample's event sum (1 double)
  DeviceBuffer<double> scalars;                      ///< main device: Re and Im of the quadratic form
  DeviceBuffer<double> thetaGrad;                    ///< main device: the theta gradient (T)
  GramWorkspace gram;                                ///< the Gram matrix's handles and buffers, kept for rebuilds
  ColumnLikelihoodWorkspace columnPass;              ///< the one-pass likelihood with free line shapes (host build)
};

/// What one likelihood evaluation reads: the analysis object's buffers and counts.
struct LikelihoodInputs {
  Parameters* params = nullptr;                               ///< the parameter manager (coupling-matrix mode)
  std::vector<float2*> amplitudes;                            ///< per device: the amplitude buffer
  AmpCalc* ampCalc = nullptr;                                 ///< the amplitude blocks and their slots
  float2* gram = nullptr;                                     ///< device 0: the Gram matrix (rebuilt with theta)
  bool* gramCurrent = nullptr;  ///< whether *gram is the matrix of the phase-space columns as they are (or null)
  const std::vector<std::vector<int>>* eventCounts = nullptr; ///< [device][sample] events
  const std::vector<std::vector<int>>* eventOffsets = nullptr;
  const std::vector<std::vector<int>>* ampOffsets = nullptr;
  std::vector<double*> bkgWeights;                            ///< per device: background weights (null = 1)
  double bkgWeightSum = 0.0;                                  ///< W_bkg
  int nAmps = 0;                                              ///< A
  int nPol = 0;                                               ///< P
  double barrierRadius = 3.0;                                 ///< d of the recomputed line shapes
  LikelihoodWorkspace* workspace = nullptr;
  std::function<std::string(std::size_t)> paramLabel;         ///< the name of a params entry (empty: no names)
};

/// Refuses a phase-space normalisation N = v G conj(v) that is not above 1e-30 or not finite (every coupling 0, or
/// couplings too small for the single-precision amplitudes): ValueError "<caller>: the phase-space normalisation of
/// the model is <N> at these parameters (are all couplings 0?); the likelihood needs a normalisation above 1e-30".
void checkNormalisation(double N, const std::string& caller);

/// The autograd function behind analysis::getNLL.
struct NLLFunction : public torch::autograd::Function<NLLFunction> {
  /// Checks params (1-D, float64, contiguous, on device 0, length 2K + T, every entry finite and within
  /// kMaxParameterMagnitude: ValueError naming the entry), evaluates the likelihood over all devices and saves its
  /// gradient in the layout of params (float64 on its device, under "gradient"); returns the 0-dimensional float64
  /// NLL on the device of params. With free resonance parameters the amplitude columns and the Gram matrix are
  /// recomputed first. Sums are double; a normalisation not above 1e-30 is refused (checkNormalisation), a NaN or
  /// infinite NLL is returned as 1e30 (with the event part of the gradient dropped).
  static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& params,
                            const LikelihoodInputs* inputs);
  /// The saved gradient times grad_outputs[0]. Once differentiable: under create_graph the result carries a node
  /// that raises when it is differentiated ("... use getHessian(params) for second derivatives").
  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grad_outputs);
};

}  // namespace ornex
