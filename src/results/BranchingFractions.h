#pragma once
// Efficiency-corrected yields of the resonance combinations and their errors, from Gram matrices of the amplitude
// columns: the yields and their derivatives in the couplings are quadratic forms, so the Jacobian is exact.
//
// Gram matrices here are nAmps x nAmps, column-major, complex double, summed (not averaged) over events and
// polarizations: M(a, b) = sum_(e, p) A(e, p, a) conj(A(e, p, b)). Couplings v are nAmps complex doubles; a
// derivative over them is laid out [Re v (nAmps) | Im v (nAmps)].

#include <ATen/core/Tensor.h>

#include <complex>
#include <string>
#include <vector>

namespace ornex {

/// Most resonance combinations the branching fractions accept.
constexpr int kMaxBranchingCombinations = 1000;
/// Truth events read, amplitude-computed and summed per batch, which bounds the device memory of the truth sample.
constexpr int kTruthBatchEvents = 100000;

/// Q = sum over a, b in [first, first + count) of v_a M(a, b) conj(v_b), for the Hermitian Gram matrix M. When grad
/// (2 nAmps doubles) is given, it is overwritten with dQ/d[Re v | Im v]: dQ/dRe v_b = 2 Re (M^T v)_b and
/// dQ/dIm v_b = 2 Im (M^T v)_b over the block, 0 outside it. Sums in double.
double blockQuadraticForm(const std::vector<std::complex<double>>& M, const std::vector<std::complex<double>>& v,
                          int first, int count, double* grad);

/// Values and exact Jacobian of the efficiency-corrected yields.
struct BranchFractionValues {
  std::vector<double> values;    ///< nRes yields
  std::vector<double> jacobian;  ///< nRes x 2 nAmps, row-major, d value_r / d[Re v | Im v]
};

/// out_r = nSignal F_r / G_tot with F_r = the quadratic form of truthGram over the columns of combination r
/// (columnCounts[r] consecutive columns, combinations in order) and G_tot = the quadratic form of phspGram over all
/// columns (the total intensity of the phase-space sample, interference included); with its Jacobian
/// nSignal (G_tot dF_r - F_r dG_tot) / G_tot^2. Where G_tot is not positive, value and Jacobian row are 0.
/// Throws std::invalid_argument when the matrices are not nAmps^2 or the counts do not cover nAmps = size(v).
BranchFractionValues computeBFfromGrams(const std::vector<std::complex<double>>& truthGram,
                                        const std::vector<std::complex<double>>& phspGram,
                                        const std::vector<int>& columnCounts,
                                        const std::vector<std::complex<double>>& v, double nSignal);

/// The coupling covariance of a likelihood that does not change under a common phase or scale of the couplings.
struct GaugeFixedCovariance {
  std::vector<double> covariance;  ///< 2n x 2n, row-major, in [Re v | Im v]; empty when it cannot be formed
  std::string failure;             ///< why it cannot be formed (empty when it can)
};

/// Pseudo-inverse of the Hessian hessian (float64 2n x 2n, [Re v | Im v], symmetrised here) on the 2n - 2 directions
/// orthogonal to the common phase (-Im v, Re v) and the common scale (Re v, Im v): with Q an orthonormal basis of
/// those directions, C = Q (Q^T H Q)^-1 Q^T. Formed only when H is finite, v is not zero and the eigenvalues of
/// Q^T H Q satisfy lambda_min > relativeTolerance x lambda_max > 0 (positive definite off the flat directions);
/// otherwise failure says which test failed. With n = 1 there is no other direction and C is zero. Double precision
/// throughout (eigen-decompositions of libtorch on the CPU).
GaugeFixedCovariance gaugeFixedCovariance(const at::Tensor& hessian, const std::vector<std::complex<double>>& v,
                                          double relativeTolerance = 1e-8);

/// errors[r] = sqrt(max(0, J_r C J_r^T)) for the nRes x nPar Jacobian J and the nPar x nPar covariance C (both
/// row-major doubles); sums in double.
void computeBFErrors(const double* jacobian, const double* covariance, double* errors, int nRes, int nPar);

}  // namespace ornex
