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
#include "PhysicsRecords.h"
#include "SpinAlgebra.h"

namespace ornex {

/// Most vertices in one topology (the running tensor carries at most kMaxSLLabels labels).
constexpr int kMaxSLVertices = 8;
/// Most labels of the running tensor: the top mother and every particle produced so far.
constexpr int kMaxSLLabels = 10;
/// Largest multiplicity 2J+1 of a daughter (spin 15/2).
constexpr int kMaxSLDim = 16;

/// Where the parts of one event's workspace slice lie, in complex doubles from the slice's start.
/// `transforms`: per vertex k, the daughter-1 then daughter-2 transformation matrices (b_k^2 + c_k^2 entries,
/// computed once per event and shared by all SL combinations). `tensor` and `transformed`: the raw and the
/// transformed vertex tensor (maxVertexTensor each). `harmonics[k]`: q^L Y_L^m(theta, phi) of vertex k for
/// L = 0 .. maxL[k], m = -L .. L at entry L^2 + L + m (once per event). `dMatrix`: a Wigner d matrix of the largest
/// daughter (maxDaughterDim^2 doubles). `running0/1`: the running tensor, ping-pong (maxRunningTensor each).
/// `stride` is the slice size; 64-bit so that batch x stride cannot overflow.
struct SLWorkspaceLayout {
  long long stride;
  int tensor;
  int transformed;
  int harmonics[kMaxSLVertices];
  int maxL[kMaxSLVertices];
  int dMatrix;
  int running0;
  int running1;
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

/// Fills the n x n real matrix d[r][c] = d^j_{m_r m_c}(beta), n = 2j+1 = twoJ+1, row-major.
__host__ __device__ inline void wignerSmallDMatrix(double* d, int twoJ, double beta) {
  const int n = twoJ + 1;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) d[r * n + c] = wignerD_element(twoJ, twoJ - 2 * r, twoJ - 2 * c, 0.0, beta, 0.0).real();
}

/// The transformation of a massive daughter (laboratory four-momentum p, spin twoJ/2) of the mother P: the
/// transposed representation of the Wigner rotation L(p)^-1 L(P) L(p*), a rotation by omega about n = P x p,
/// D = conj(D^j(phi_n, theta_n, omega) D^j(0, -theta_n, -phi_n)) with
/// omega = 2 atan2(A sin(alpha), B - A cos(alpha)), A = sqrt((gamma_p - 1)(gamma_P - 1)),
/// B = sqrt((gamma_p + 1)(gamma_P + 1)) (laboratory Lorentz factors), alpha the laboratory angle between P and p.
/// D is (2j+1) x (2j+1), row-major; dScratch holds (2j+1)^2 doubles. The identity when P and p are parallel.
__host__ __device__ inline void massiveDaughterTransform(thrust::complex<double>* D, int twoJ, const LorentzVector& P,
                                                         const LorentzVector& p, double* dScratch) {
  const int n = twoJ + 1;
  const double nx = P.py * p.pz - P.pz * p.py;
  const double ny = P.pz * p.px - P.px * p.pz;
  const double nz = P.px * p.py - P.py * p.px;
  if (n == 1 || (fabs(nx) < 1e-10 && fabs(ny) < 1e-10 && fabs(nz) < 1e-10)) {
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) D[r * n + c] = thrust::complex<double>(r == c ? 1.0 : 0.0, 0.0);
    return;
  }
  const double nLen = sqrt(nx * nx + ny * ny + nz * nz);
  const double thetaN = acos(nz / nLen);
  const double phiN = atan2(ny, nx);
  const double PP = P.px * P.px + P.py * P.py + P.pz * P.pz;
  const double MP2 = P.E * P.E - PP;
  const double MP = MP2 > 0.0 ? sqrt(MP2) : 0.0;
  const double gammaP = P.E / MP;
  const double pp = p.px * p.px + p.py * p.py + p.pz * p.pz;
  const double m2 = p.E * p.E - pp;
  const double gammaD = p.E / sqrt(m2 > 0.0 ? m2 : 0.0);
  double cosA = (P.px * p.px + P.py * p.py + P.pz * p.pz) / (sqrt(PP) * sqrt(pp));
  cosA = cosA > 1.0 ? 1.0 : (cosA < -1.0 ? -1.0 : cosA);
  const double sinA = sqrt(1.0 - cosA * cosA);
  // Rounding can push a Lorentz factor of a particle nearly at rest just below 1.
  const double A = sqrt(fmax(gammaD - 1.0, 0.0) * fmax(gammaP - 1.0, 0.0));
  const double B = sqrt((gammaD + 1.0) * (gammaP + 1.0));
  const double omega = 2.0 * atan2(A * sinA, B - A * cosA);
  wignerSmallDMatrix(dScratch, twoJ, thetaN);
  // conj(sum_k e^{-i m_r phi} d_rk e^{-i m_k omega} d_ck e^{+i m_c phi}), d real
  thrust::complex<double> omegaPhase[kMaxSLDim];
  thrust::complex<double> phiPhase[kMaxSLDim];
  for (int k = 0; k < n; ++k) {
    const double mk = 0.5 * (twoJ - 2 * k);
    omegaPhase[k] = thrust::complex<double>(cos(mk * omega), sin(mk * omega));
    phiPhase[k] = thrust::complex<double>(cos(mk * phiN), sin(mk * phiN));
  }
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      thrust::complex<double> s(0.0, 0.0);
      for (int k = 0; k < n; ++k) s += (dScratch[r * n + k] * dScratch[c * n + k]) * omegaPhase[k];
      D[r * n + c] = s * phiPhase[r] * thrust::conj(phiPhase[c]);
    }
}

/// The transformation of a massless daughter (laboratory four-momentum p, helicity states) of the mother P:
/// D = conj(D^j(phi_d, theta_d, psi)), with (theta_d, phi_d) the daughter's direction in the mother's rest frame and
/// psi = `masslessPsi`(P, p).
__host__ __device__ inline void masslessDaughterTransform(thrust::complex<double>* D, int twoJ, const LorentzVector& P,
                                                          const LorentzVector& p, double thetaD, double phiD,
                                                          double* dScratch) {
  const int n = twoJ + 1;
  const double psi = masslessPsi(P, p);
  wignerSmallDMatrix(dScratch, twoJ, thetaD);
  for (int r = 0; r < n; ++r) {
    const double mr = 0.5 * (twoJ - 2 * r);
    for (int c = 0; c < n; ++c) {
      const double mc = 0.5 * (twoJ - 2 * c);
      const double ph = mr * phiD + mc * psi;
      const double d = dScratch[r * n + c];
      D[r * n + c] = thrust::complex<double>(d * cos(ph), d * sin(ph));
    }
  }
}

/// The transformation matrix of one daughter: massless or massive form by `isMasslessDaughter`.
__host__ __device__ inline void daughterTransform(thrust::complex<double>* D, int twoJ, double configuredMass,
                                                  const LorentzVector& P, const LorentzVector& p, double thetaD,
                                                  double phiD, double* dScratch) {
  if (isMasslessDaughter(configuredMass, p))
    masslessDaughterTransform(D, twoJ, P, p, thetaD, phiD, dScratch);
  else
    massiveDaughterTransform(D, twoJ, P, p, dScratch);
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

/// Most events of one workspace batch, whatever the free memory.
constexpr int kMaxSLBatch = 1000000;

/// Events per workspace batch on the current device: as many as fit into 90 % of the free device memory
/// (cudaMemGetInfo), at most kMaxSLBatch and at most nEv. Throws std::runtime_error when not even one event fits.
int slBatchSize(const SLWorkspaceLayout& layout, int nEv);

/// Fills `out` (nSLCombs x nEv x nPol, see computeSLAmpKernel) for all nEv events of the current device, in
/// batches of `slBatchSize` events, each with its own workspace. Nothing is launched for nEv = 0 or no
/// combination. Throws std::runtime_error when a workspace cannot be allocated. A launch error is printed as
/// "CUDA error in computeSLAmp: <error>" when `reportErrors` is set.
void computeSLAmpsInBatches(thrust::complex<double>* out, const DeviceMomenta* momenta, int nEv,
                            const SLAmpDeviceArgs& args, bool reportErrors);

/// Adds sign x src to dst (n complex doubles) on the current device; nothing for n = 0.
void addSLAmps(thrust::complex<double>* dst, const thrust::complex<double>* src, long long n, double sign);

}  // namespace ornex
