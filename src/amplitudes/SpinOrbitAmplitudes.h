#pragma once
// Per-event spin-orbit amplitudes of a decay topology: the vertex tensors in each mother's rest frame, the
// transformations that express every daughter's spin state in its own laboratory-canonical frame (the rest frame
// reached from the laboratory by a pure boost), and their contraction along the cascade.
//
// Spin-projection indices run from the top: index l of a particle of multiplicity n = 2J+1 stands for m = J - l.
// All arithmetic is in double precision.

#include <array>
#include <cstddef>
#include <cstdint>
#include <math.h>
#include <vector>

#include "Backend.h"
#include "physics/PhysicsRecords.h"
#include "physics/SpinAlgebra.h"

namespace ornex {

/// Most vertices in one topology (the running tensor carries at most kMaxSLLabels labels).
constexpr int kMaxSLVertices = 8;
/// Most labels of the running tensor: the top mother and every particle produced so far.
constexpr int kMaxSLLabels = 10;

/// Where the parts of one event's workspace slice lie, in complex doubles from the slice's start. From offset 0:
/// per vertex k, the daughter-1 then daughter-2 transformation matrices (b_k^2 + c_k^2 entries, computed once per
/// event and shared by all SL combinations). `tensor` and `transformed`: the raw and the half-transformed vertex
/// tensor (the largest a b c each). `transformScratch`: scratch of the daughter transformations (2 maxDim^2).
/// Per vertex k: `harmonics[k]`, q^L Y_L^m(theta, phi) for L = 0 .. maxL[k], m = -L .. L at entry L^2 + L + m;
/// `vertexTensor[k]`, its final tensor (a b c); `running[k]`, the running tensor after vertex k (the product of its
/// dimensions; running[0] is vertexTensor[0]). `stride` is the slice size; 64-bit so that batch x stride cannot
/// overflow.
struct SLWorkspaceLayout {
  long long stride;
  int tensor;
  int transformed;
  int transformScratch;
  int harmonics[kMaxSLVertices];
  int maxL[kMaxSLVertices];
  int vertexTensor[kMaxSLVertices];
  int running[kMaxSLVertices];
  int coefficientsPerCombination;  ///< sum over vertices of a b c: the coupling-coefficient table of one combination
};

/// Minkowski square E^2 - |p|^2.
__host__ __device__ inline double minkowskiSquare(const LorentzVector& p) {
  return p.E * p.E - p.px * p.px - p.py * p.py - p.pz * p.pz;
}

/// True when a daughter takes the massless (helicity) transformation: its configured mass is 0, or it has no
/// configured mass (negative) and m^2 <= 1e-9 E^2. Boosted photons carry |m^2| of order 1e-8 GeV^2 from rounding.
__host__ __device__ inline bool isMasslessDaughter(double configuredMass, const LorentzVector& p) {
  if (configuredMass == 0.0) return true;
  if (configuredMass > 0.0) return false;
  return minkowskiSquare(p) <= 1e-9 * p.E * p.E;
}

/// The transformation matrix D (n x n, n = 2j+1 = twoJ+1, row-major) of daughter 1 or 2 (`daughter`) of the vertex
/// with laboratory daughter momenta p1, p2, for the contraction V'[l0][l1][l2] = sum_k D[k][l1] V[l0][k][l2]: the
/// element-wise conjugate of `MassiveTrans` (the transposed representation of the Wigner rotation
/// L(p)^-1 L(P) L(p*)) or, for a massless daughter (`isMasslessDaughter`), of `MasslessTrans`,
/// conj(D^j(phi_d, theta_d, psi)). `scratch` holds 2 n^2 entries.
__host__ __device__ inline void daughterTransform(thrust::complex<double>* D, int twoJ, double configuredMass,
                                                  const LorentzVector& p1, const LorentzVector& p2, int daughter,
                                                  thrust::complex<double>* scratch) {
  const int n = twoJ + 1;
  if (n == 1) {
    D[0] = thrust::complex<double>(1.0, 0.0);
    return;
  }
  const LorentzVector& p = daughter == 2 ? p2 : p1;
  if (isMasslessDaughter(configuredMass, p))
    MasslessTrans(D, p1, p2, twoJ, scratch, daughter);
  else
    MassiveTrans(D, p1 + p2, p, twoJ, scratch);
  for (int i = 0; i < n * n; ++i) D[i] = thrust::conj(D[i]);
}

/// The host-side coupling table of a topology: for SL combination cmb and vertex k (with spins a, b, c as 2J+1),
/// entry cmb x coefficientsPerCombination + offset_k + (l0 b + l1) c + l2 holds
/// CG(j1 m1, j2 m2 | s mS) CG(s mS, L mL | j0 m0) / sqrt(2 j0 + 1), mS = m1 + m2, mL = m0 - mS (0 when |mL| > L).
/// offset_k is the sum of a b c over the vertices before k.
std::vector<double> slCouplingTable(const std::vector<std::vector<SL>>& combinations,
                                    const std::vector<std::array<int, 3>>& spins);

/// The workspace layout of one event for the vertex spins (2J+1 of mother, daughter 1, daughter 2 per vertex) and
/// each vertex's largest L over the combinations. Throws std::runtime_error beyond kMaxSLVertices vertices.
SLWorkspaceLayout slWorkspaceLayout(const std::vector<std::array<int, 3>>& spins, const std::vector<int>& maxL);

/// Fills the spin-orbit amplitudes of the events [batchStart, batchStart + batchSize) of one device. One thread per
/// event. out: nSLCombs x nEv x nPol complex doubles, element (cmb, e, p) at (cmb nEv + e) nPol + p; workspace:
/// batchSize x layout.stride complex doubles; spins: three arrays of 2J+1 per vertex; slCombs: nSLCombs x nVertices;
/// coefficients: `slCouplingTable`; outputIndex: for each p the flat index of the final running tensor to store
/// (the polarization map composed with the reordering of the final labels). The stored value is the contraction
/// of the vertex tensors 10 x D2 D1 V along the cascade.
__global__ void computeSLAmpKernel(thrust::complex<double>* out, thrust::complex<double>* workspace,
                                   const DeviceMomenta* momenta, const DecayNode* nodes, const int* motherSpins,
                                   const int* daughter1Spins, const int* daughter2Spins, const SL* slCombs,
                                   const double* coefficients, int nSLCombs, int nEv, int nPol, int nVertices,
                                   SLWorkspaceLayout layout, int batchSize, int batchStart, const int* outputIndex);

/// dst[i] += sign x src[i] for i < n (complex doubles); one thread per element.
__global__ void addSLAmpsKernel(thrust::complex<double>* dst, const thrust::complex<double>* src, long long n,
                                double sign);

/// The device arrays of one topology on one device that `computeSLAmpKernel` reads besides the momenta.
struct SLAmpDeviceArgs {
  const DecayNode* nodes;
  const int* motherSpins;
  const int* daughter1Spins;
  const int* daughter2Spins;
  const SL* slCombs;
  const double* coefficients;
  const int* outputIndex;
  int nSLCombs;
  int nVertices;
  int nPol;
  SLWorkspaceLayout layout;
};

/// Events of one workspace batch per thread the device holds resident: a batch runs the device full for this many
/// waves, and a longer one would only make the workspace larger.
constexpr int kSLBatchWaves = 4;

/// Events per workspace batch on the current device: kSLBatchWaves x its resident threads, fewer when the
/// workspace would not fit into 90 % of the free device memory left beside computeSLAmpKernel's local memory
/// (workspaceFreeBytes), at most nEv. Throws std::runtime_error when not even one event fits.
int slBatchSize(const SLWorkspaceLayout& layout, int nEv);

/// Fills `out` (nSLCombs x nEv x nPol, see computeSLAmpKernel) for all nEv events of the current device, in
/// batches of `slBatchSize` events that reuse one workspace. Nothing is launched for nEv = 0 or no
/// combination. Throws std::runtime_error when a workspace cannot be allocated or a launch fails (the workspace is
/// freed either way).
void computeSLAmpsInBatches(thrust::complex<double>* out, const DeviceMomenta* momenta, int nEv,
                            const SLAmpDeviceArgs& args);

/// Adds sign x src to dst (n complex doubles) on the current device; nothing for n = 0.
void addSLAmps(thrust::complex<double>* dst, const thrust::complex<double>* src, long long n, double sign);

/// dst[i] *= factor for i < n (complex doubles); one thread per element.
__global__ void scaleSLAmpsKernel(thrust::complex<double>* dst, long long n, double factor);

/// Multiplies dst (n complex doubles) by factor on the current device; nothing for n = 0.
void scaleSLAmps(thrust::complex<double>* dst, long long n, double factor);

}  // namespace ornex
