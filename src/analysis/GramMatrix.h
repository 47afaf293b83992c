#pragma once
// The Gram matrix of the phase-space amplitudes, summed over the devices.

#include <vector>

#include "Backend.h"
#include "DeviceBuffer.h"
#include "likelihood/BlasHandle.h"

namespace ornex {

/// Amplitude columns first .. first + count - 1.
struct GramColumns {
  int first;
  int count;
};

/// What buildGramMatrix keeps between calls: per device a cuBLAS handle, the chunk products and the double sums,
/// grown on demand, so that repeated calls (a fit with free line shapes) create and allocate nothing; the columns
/// that move with the resonance parameters, and what the last build summed (the total sum stays in sums[0]).
struct GramWorkspace {
  std::vector<BlasHandle> blas;
  std::vector<DeviceBuffer<float2>> chunks;
  std::vector<DeviceBuffer<double2>> sums;
  DeviceBuffer<double2> landing;  ///< device 0: peer copies of the other devices' sums
  /// Set by the owner before a build: the columns that alone may change between it and a refresh.
  std::vector<GramColumns> moving;
  DeviceBuffer<unsigned char> movingMask;  ///< device 0: 1 for a moving column, uploaded by the build
  /// The arguments of the last complete build (valid: sums[0] holds its total).
  struct Built {
    bool valid = false;
    std::vector<float2*> amps;
    std::vector<int> phspCounts;
    int nPol = 0;
    int nAmps = 0;
  } built;
};

/// gram (nAmps x nAmps complex64, column-major, on device 0) = scale x sum over devices g of X_g X_g^H, where X_g
/// is the nAmps x (phspCounts[g] nPol) column-major matrix at the start of device g's amplitude buffer amps[g]:
/// G(a, b) = scale sum_(e, p) A(e, p, a) conj(A(e, p, b)). Complex64 products over chunks of 32768 columns (one
/// strided batched cuBLAS product for up to 64 chunks), added in double on each device; the partial matrices of
/// devices g > 0 are added on device 0, and the sum is scaled and rounded to complex64 once, so a long sample does
/// not lose precision in the sums. Devices without phase-space events are skipped; with none at all gram is zero.
/// The current device is restored. With `workspace` its handles and buffers are used (and grown); without, the call
/// makes temporaries. Throws std::runtime_error naming the device when an allocation, a copy or a cuBLAS call fails.
///
/// The entries of the workspace's moving columns (GramWorkspace::moving) are summed from their columns' products
/// alone, G(., b) for each moving b and G(b, a) = conj(G(a, b)) for a column a that does not move, so that
/// refreshGramMatrix, which sums those alone, gives the matrix a complete build gives. std::invalid_argument for
/// moving ranges outside the columns or overlapping.
void buildGramMatrix(float2* gram, const std::vector<float2*>& amps, const std::vector<int>& phspCounts, int nPol,
                     int nAmps, double scale, GramWorkspace* workspace = nullptr);

/// The Gram matrix of the columns as they are, when since the workspace's last build with the same arguments only
/// its moving columns changed: their entries are summed again, the others kept. Without such a build, buildGramMatrix.
void refreshGramMatrix(float2* gram, const std::vector<float2*>& amps, const std::vector<int>& phspCounts, int nPol,
                       int nAmps, double scale, GramWorkspace& workspace);

}  // namespace ornex
