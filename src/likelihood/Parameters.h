#pragma once
// The parameter manager: maps the float64 parameter tensor that the fit optimises to the complex coupling vector of
// the likelihood kernels, and carries gradients back. Two modes: constraint groups (couplings tied to a reference
// coupling by fixed real and imaginary ratios) and the coupling matrix (couplings as products of chain-level and
// step-level parameters), whose per-amplitude lists this class also keeps on a device.

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

#include <array>
#include <complex>
#include <string>
#include <utility>
#include <vector>

#include "config/CouplingMatrixBuilder.h"
#include "DeviceBuffer.h"

namespace ornex {

/// Parameter manager.
///
/// Parameter vector (float64, 1-D): [Re p_0 .. Re p_{n-1} | Im p_0 .. Im p_{n-1} | theta_0 .. theta_{T-1}] with
/// n = nFreeVector(), T = nFreeTheta(); gradients use the same layout.
/// Extended coupling vector (complex64, 1-D): one coupling per amplitude index; entries 0 .. n-1 are the free
/// couplings, a constraint member sits at its own index and is derived from its group's reference, every other
/// index holds 0.
class Parameters {
 public:
  /// Couplings tied to one reference coupling: member k is ratioRe[k] Re r + i ratioIm[k] Im r, r the reference.
  struct ConstraintGroup {
    int refIndex = 0;            ///< coupling index of the reference: the smallest index of the group
    int refPos = 0;              ///< position of the reference in `indices`
    std::vector<int> indices;    ///< coupling indices of the group, the reference included, in the order given
    std::vector<float> ratioRe;  ///< per entry Re(value) / Re(reference value), divided in double; 1 for the reference
    std::vector<float> ratioIm;  ///< per entry Im(value) / Im(reference value), divided in double; 1 for the reference
  };

  /// The empty manager: all counts 0, no groups, no coupling matrix, not initialized.
  Parameters() = default;
  Parameters(const Parameters&) = delete;
  Parameters& operator=(const Parameters&) = delete;
  /// Moves the state and the device arrays; the source keeps its counts but no device arrays.
  Parameters(Parameters&&) = default;
  Parameters& operator=(Parameters&&) = default;
  /// Frees the device arrays on the device that holds them.
  ~Parameters() = default;

  /// Sets n = nFree free couplings and builds the constraint groups from indexGroups[i] with valueGroups[i]
  /// (a value group missing at the end counts as empty). The extended length becomes the largest of nFree and
  /// (largest index + 1) of every non-empty index group. A group is skipped silently when its index or value list
  /// is empty or the two differ in length, when its smallest index (the reference, the first one on a tie) is not
  /// in [0, nFree), or when the reference value has |Re| or |Im| below 1e-10. Stores copies of both arguments.
  /// Throws (c10::Error) for a negative nFree, with nothing changed.
  void initialize(int nFree, const std::vector<std::vector<int>>& indexGroups,
                  const std::vector<std::vector<std::complex<double>>>& valueGroups);

  /// The extended coupling vector of `free_vector` (complex, 1-D, length F) on `device`. When F is at least the
  /// extended length, `free_vector` moved to `device` unchanged (no group applied). Otherwise a complex64 vector of
  /// the extended length, F free entries then zeros, to which the groups are applied in order, each reading its
  /// reference from the vector as filled so far (a reference that is a member of an earlier group sees its derived
  /// value); when a member index occurs twice in a group, its last entry holds. Arithmetic in complex64.
  /// Throws "Input vector must be complex" and "Input vector must be 1-dimensional".
  at::Tensor extendVector(const at::Tensor& free_vector, const c10::Device& device) const;

  /// The adjoint of extendVector for a free vector of length nFree, in the real inner product
  /// <a, b> = sum Re a Re b + Im a Im b: from `gradient` over the extended vector (complex, 1-D; entries beyond its
  /// length count as 0) a complex64 gradient of length nFree on the gradient's device. The groups are taken in
  /// reverse order; each adds sum_k (ratioRe[k] Re g_k + i ratioIm[k] Im g_k) over its members to its reference
  /// and clears the members' entries (extendVector overwrites them). No group applies when nFree is at least the
  /// extended length. Sums in complex64. Throws (c10::Error) for a negative nFree.
  at::Tensor collapseVectorGrad(const at::Tensor& gradient, int nFree) const;

  /// Splits `params` (float64, 1-D, nParams() entries) into the complex64 free couplings (Re from [0, n), Im from
  /// [n, 2n), converted to float32) and theta (a view of [2n, 2n + T); an empty float64 tensor on the device of
  /// `params` when T = 0). Throws "params must be 1-dimensional", "params must be float64" and
  /// "params size mismatch: got <count>, expected <nParams()>".
  std::pair<at::Tensor, at::Tensor> splitParams(const at::Tensor& params) const;

  /// Enters coupling-matrix mode for good: stores a copy of `matrix`, re-initializes with nFree = its
  /// nTotalParams and no groups (dropping every group and both constraint lists), and uploads its arrays to the
  /// current device. Throws (c10::Error) when the matrix is inconsistent: a negative count, nTotalParams other than
  /// nChainParams + nStepParams, per-amplitude lists not of length nAmps, a chain index outside [0, nChainParams)
  /// or a step index outside [0, nStepParams), naming the amplitude. Throws std::runtime_error naming the device
  /// and bytes when the upload fails. On any throw the manager is left as it was, device arrays included.
  void setCouplingMatrix(const CouplingMatrixResult& matrix);

  /// Replaces the device arrays by the stored matrix's, on the current device (ints and doubles as in the
  /// accessors below); nothing without a coupling matrix. The old arrays are freed first, so an upload that fails
  /// (std::runtime_error naming the device and bytes) leaves the manager without device arrays.
  void uploadCouplingData();

  /// Frees the coupling-matrix device arrays and the derivative tables; the pointers become null and
  /// nStepEntries() 0. The matrix and the mode stay.
  void freeCouplingData();

  /// Coupling map. With A = nAmps, C = nChainParams, S = nStepParams and K = nTotalParams = C + S of the stored
  /// matrix, a parameter array (double) holds [Re p_0 .. Re p_{K-1} | Im p_0 .. Im p_{K-1} | theta_0 ..], chain
  /// parameters first, and coupling a is the product of its factors in this order:
  ///   v_a = ampCoeff[a] * p[ampChainParam[a]] * prod over the step list of a of p[C + s].
  /// A step index listed twice is a squared factor. The derivatives below are formed from the factors without
  /// division, so they hold also where a parameter is exactly 0. All pointers are device pointers on the device
  /// that holds the coupling-matrix arrays; the kernels run there (the current device is restored). Each function
  /// returns after the device has finished. Without a coupling matrix they return at once and touch nothing;
  /// with a matrix whose arrays were freed by freeCouplingData they throw (c10::Error).

  /// out (2A + nTheta doubles) = [Re v_0 .. Re v_{A-1} | Im v_0 .. Im v_{A-1} | theta_0 .. theta_{nTheta-1}] of
  /// `params` (2 nTotal + nTheta doubles), computed in double. Throws (c10::Error) when nTotal is not K or nTheta
  /// is negative.
  void extendCouplingParams(const double* params, double* out, int nTotal, int nTheta) const;

  /// v (A complex64) = the couplings of `params`, computed in double and rounded to float.
  void applyCouplingMatrix(const double* params, float2* v) const;

  /// out (2K doubles) = [dNLL/dRe p_k | dNLL/dIm p_k] = [2 Re G_k | 2 Im G_k] with
  /// G_k = sum_a grad[a] conj(dv_a/dp_k), from grad = dNLL/dconj(v) (complex64, at least A entries). The
  /// derivatives are formed from `params` in double; `v` is not read. Sums in double over ascending a.
  void transformCouplingGradient(const float2* grad, const float2* v, const double* params, double* out) const;

  /// Fills the derivative tables (real and imaginary parts, nStepEntries() + A doubles each) for `params`: entry
  /// j < nStepEntries() is dv_a/d(factor j) for the step factor at CSR position j of amplitude a, entry
  /// nStepEntries() + a that of a's chain factor, each ampCoeff[a] times the product of a's other factors.
  /// Allocates the tables on the arrays' device when they do not exist yet (std::runtime_error naming the device
  /// and bytes when that fails); later calls reuse them.
  void precomputeJacobian(const double* params);

  /// Hout ((2K + nTheta)^2 doubles, row-major over [Re p | Im p | theta]) = the Hessian of NLL(v(p), theta) from
  /// Hext ((2A + nTheta)^2 doubles, row-major over [Re v | Im v | theta]) and, when `gext` is not null, the real
  /// coupling gradient gext (2A doubles, [dNLL/dRe v | dNLL/dIm v]):
  ///   Hout = J^T Hext J + sum_a (gext[a] d2 Re v_a + gext[A + a] d2 Im v_a),
  /// J the Jacobian of [Re v | Im v | theta] in [Re p | Im p | theta] from the derivative tables of the last
  /// precomputeJacobian, and d2 the second derivatives of the couplings in the real parameters, formed from
  /// `params` (which must be the array given to precomputeJacobian; read only when gext is given). With gext null
  /// only the first term. Sums in double. Throws (c10::Error) when nAmps is not A, nTotal not K, nTheta negative,
  /// or the derivative tables are missing.
  void transformExtendedHessian(const double* Hext, const double* params, const double* gext, double* Hout,
                                int nAmps, int nTotal, int nTheta) const;

  /// n, the number of free complex couplings.
  int nFreeVector() const { return nFreeVector_; }
  /// T, the number of free resonance parameters.
  int nFreeTheta() const { return nFreeTheta_; }
  /// 2 n + T, the length of the parameter vector.
  int nParams() const { return 2 * nFreeVector_ + nFreeTheta_; }
  /// True once initialize (or setCouplingMatrix) has run.
  bool initialized() const { return initialized_; }
  /// True once setCouplingMatrix has run; never reset.
  bool hasCouplingMatrix() const { return hasCouplingMatrix_; }
  /// Sets T. Throws (c10::Error) for a negative count, with nothing changed.
  void setNFreeTheta(int nFreeTheta);

  /// The groups kept by initialize, in the order given.
  const std::vector<ConstraintGroup>& constraintGroups() const { return constraintGroups_; }
  /// The index groups given to initialize.
  const std::vector<std::vector<int>>& constraintsIndex() const { return constraintsIndex_; }
  /// The value groups given to initialize.
  const std::vector<std::vector<std::complex<double>>>& constraintsValues() const { return constraintsValues_; }
  /// The stored coupling matrix (empty before setCouplingMatrix).
  const CouplingMatrixResult& couplingMatrix() const { return couplingMatrix_; }
  /// The parameter names.
  const std::vector<std::string>& paramNames() const { return paramNames_; }
  /// Stores a copy of the parameter names.
  void setParamNames(const std::vector<std::string>& names) { paramNames_ = names; }

  /// Device array of nAmps ints: the chain-level parameter of each amplitude; null without upload (or nAmps 0).
  const int* dAmpChainParam() const { return d_ampChainParam_.get(); }
  /// Device array of nAmps + 1 ints: CSR starts of the step lists, entry a the number of step indices of
  /// amplitudes 0 .. a-1, the last the total; null without upload.
  const int* dAmpStepOffsets() const { return d_ampStepOffsets_.get(); }
  /// Device array of nStepEntries() ints: the step-level parameter lists concatenated in amplitude order; null
  /// without upload (or without step entries).
  const int* dAmpStepParams() const { return d_ampStepParams_.get(); }
  /// Device array of nAmps doubles: the fixed real coefficient of each amplitude; null without upload.
  const double* dAmpCoeff() const { return d_ampCoeff_.get(); }
  /// Length of dAmpStepParams(); 0 without upload.
  int nStepEntries() const { return nStepEntries_; }

 private:
  /// The four coupling-matrix arrays of one upload, owned until they are installed.
  struct CouplingArrays;
  /// Copies `matrix`'s lists to `device`; throws std::runtime_error (nothing left allocated) when that fails.
  static CouplingArrays makeCouplingArrays(const CouplingMatrixResult& matrix, int device);
  /// Frees the current device arrays and takes over `arrays`.
  void installCouplingArrays(CouplingArrays&& arrays) noexcept;
  /// The device that holds the coupling-matrix arrays; throws (c10::Error) naming `caller` when they were freed.
  int couplingDevice(const char* caller) const;

  int nFreeVector_ = 0;
  int nFreeTheta_ = 0;
  int nVector_ = 0;  ///< length of the extended coupling vector, at least nFreeVector_
  std::vector<ConstraintGroup> constraintGroups_;
  std::vector<std::vector<int>> constraintsIndex_;
  std::vector<std::vector<std::complex<double>>> constraintsValues_;
  CouplingMatrixResult couplingMatrix_;
  bool hasCouplingMatrix_ = false;
  std::vector<std::string> paramNames_;
  bool initialized_ = false;
  DeviceBuffer<int> d_ampChainParam_;
  DeviceBuffer<int> d_ampStepOffsets_;
  DeviceBuffer<int> d_ampStepParams_;
  DeviceBuffer<double> d_ampCoeff_;
  int nStepEntries_ = 0;
  /// Derivative tables of the coupling map: real parts, imaginary parts, nStepEntries_ + nAmps doubles each.
  std::array<DeviceBuffer<double>, 2> d_jacobian_;
};

}  // namespace ornex
