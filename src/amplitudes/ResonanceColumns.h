#pragma once
// Amplitude columns of one resonance combination: the spin-orbit amplitudes of its topology times the product of
// one line-shape factor per vertex, written into the complex64 amplitude buffer.

#include <set>
#include <string>
#include <vector>

#include "Backend.h"
#include "physics/LineShapes.h"
#include "physics/PhysicsRecords.h"
#include "physics/Resonance.h"

namespace ornex {

/// Most amplitude terms of one topology (itself and its identical-particle exchanges: 4! for four identical
/// particles); the column kernel keeps one line-shape product per term in thread-local arrays.
constexpr int kMaxAmpTerms = 24;

/// The device records of one resonance combination with their flat parameter and channel arrays, built in one
/// pass: record r gets paramOffset/channelOffset = the running totals of the parameters and channel doubles
/// written before it.
struct ResonanceArrays {
  std::vector<DeviceResonance> records;
  std::vector<double> params;
  std::vector<double> channels;
};

/// Builds the arrays of `resonances`; record r's particleIndex is particleIndices[r] (the topology index of its tag,
/// -1 when the topology does not know it).
ResonanceArrays buildResonanceArrays(const std::vector<Resonance>& resonances, const std::vector<int>& particleIndices);

/// Nominal break-up momentum of M0 -> M1 M2: the magnitude sqrt(|q0^2|) of the analytic continuation, so a
/// resonance whose nominal mass lies below its daughters' nominal masses gets a finite barrier factor.
__host__ __device__ inline double nominalBreakupMomentum(double M0, double M1, double M2) {
  const double M2sq = M0 * M0;
  const double q0sq = (M2sq - (M1 + M2) * (M1 + M2)) * (M2sq - (M1 - M2) * (M1 - M2)) / (4.0 * M2sq);
  return sqrt(fabs(q0sq));
}

/// Index of the first record whose particleIndex equals `particle`, or -1.
__host__ __device__ inline int findResonance(const DeviceResonance* res, int nRes, int particle) {
  for (int r = 0; r < nRes; ++r)
    if (res[r].particleIndex == particle) return r;
  return -1;
}

/// The nominal masses (M0, M1, M2) of a vertex: the configured masses of the node, where a mass is not given
/// (-1.0) the first parameter (mass) of the resonance on that particle; M1 and M2 stay -1.0 without one.
__host__ __device__ inline void nominalVertexMasses(const DecayNode& node, const DeviceResonance* res, int nRes,
                                                    const double* params, double* M0, double* M1, double* M2) {
  *M0 = node.motherMass;
  *M1 = node.daughter1Mass;
  *M2 = node.daughter2Mass;
  if (*M0 == -1.0) {
    const int r = findResonance(res, nRes, node.motherIndex);
    if (r >= 0) *M0 = params[res[r].paramOffset];
  }
  if (*M1 == -1.0) {
    const int r = findResonance(res, nRes, node.daughter1Index);
    if (r >= 0) *M1 = params[res[r].paramOffset];
  }
  if (*M2 == -1.0) {
    const int r = findResonance(res, nRes, node.daughter2Index);
    if (r >= 0) *M2 = params[res[r].paramOffset];
  }
}

/// The line-shape product F of SL combination c for event e read from the momenta record `momenta`: the product
/// over the vertices of Bf(L, q, q0, d) at vertex 0 and, at a later vertex whose mother carries a resonance, its
/// line shape `computeNodeFactor` (1 without one), L from slCombs[c nVertices + k], masses from the record's
/// four-vectors at the vertex record's particle indices (q = `eventBreakupMomentum`, 0 for a pair at its
/// threshold), nominal masses from `nominalVertexMasses`. F is kept in
/// single precision between vertices (*fr, *fi on return); each vertex factor is computed in double.
__device__ inline void lineShapeProduct(const DeviceMomenta& momenta, int e, int c, const SL* slCombs,
                                        const DeviceResonance* res, int nRes, const double* params,
                                        const double* channels, const DecayNode* nodes, int nVertices, double d,
                                        float* fr, float* fi) {
  float r = 1.0f, i = 0.0f;
  for (int k = 0; k < nVertices; ++k) {
    const DecayNode node = nodes[k];
    const int resonance = findResonance(res, nRes, node.motherIndex);
    if (k > 0 && resonance < 0) continue;
    const LorentzVector pm = momenta.getMomentum(e, node.motherIndex);
    const LorentzVector p1 = momenta.getMomentum(e, node.daughter1Index);
    const LorentzVector p2 = momenta.getMomentum(e, node.daughter2Index);
    auto massOf = [](const LorentzVector& p) {
      const double sq = p.E * p.E - p.px * p.px - p.py * p.py - p.pz * p.pz;
      return sq > 0.0 ? sqrt(sq) : 0.0;
    };
    const double m = massOf(pm), m1 = massOf(p1), m2 = massOf(p2);
    const double q = eventBreakupMomentum(m, m1, m2);
    double M0, M1, M2;
    nominalVertexMasses(node, res, nRes, params, &M0, &M1, &M2);
    const double q0 = nominalBreakupMomentum(M0, M1, M2);
    const int L = slCombs[c * nVertices + k].L;
    thrust::complex<double> X;
    if (k == 0) {
      X = thrust::complex<double>(Bf(L, q, q0, d), 0.0);
    } else {
      const DeviceResonance rr = res[resonance];
      X = computeNodeFactor<double>(L, m, q, q0, params + rr.paramOffset, rr.nParams,
                                    static_cast<ResModelType>(rr.modelType),
                                    rr.nChannels > 0 ? channels + rr.channelOffset : nullptr, rr.nChannels, d);
    }
    const double nr = X.real() * r - X.imag() * i;
    const double ni = X.real() * i + X.imag() * r;
    r = static_cast<float>(nr);
    i = static_cast<float>(ni);
  }
  *fr = r;
  *fi = i;
}

/// Writes the columns ampOffset .. ampOffset + nSLCombs - 1 of one resonance combination. Thread x: event e
/// (blocks of 256 on the grid's x dimension); SL combinations c = blockIdx.y, + gridDim.y, ... For event e of
/// sample s (first s with e < evOffsets[s+1]) and polarization p, element
/// ampOffsets[s] + ((e - evOffsets[s]) nPol + p) nAmps + ampOffset + c receives
///   sum over the terms t < nTerms of F_t x slAmps[((t nSLCombs + c) nEv + e) nPol + p],
/// F_t = `lineShapeProduct` on term t's momenta record termMomenta[t] (term 0 the topology, later terms its
/// identical-particle exchanges, whose SL-amplitude blocks carry their exchange sign; 1 <= nTerms <= kMaxAmpTerms).
/// Each product and the sum are formed in double (F_t widened) and stored as complex64. Zero resonances are
/// allowed.
__global__ void computeAmpsKernel(float2* amps, const DeviceMomenta* const* termMomenta, int nTerms,
                                  const SL* slCombs, const thrust::complex<double>* slAmps, const DeviceResonance* res,
                                  int nRes, const double* params, const double* channels, const DecayNode* nodes,
                                  int nVertices, int nEv, int nSLCombs, int nPol, const int* ampOffsets,
                                  const int* evOffsets, int nOffsets, int nAmps, int ampOffset, double d);

/// Launches computeAmpsKernel on the current device (all arrays device pointers; termMomenta a device array of
/// nTerms record addresses; slAmps nTerms blocks of nSLCombs x nEv x nPol; offsets rows of nOffsets ints) and
/// synchronises; nothing is launched for nEv = 0 or nSLCombs = 0. Allocates nothing. A CUDA error, or nTerms
/// outside 1 .. kMaxAmpTerms, is printed as "CUDA error in computeAmps: <error>"; returns false then.
bool computeResonanceColumns(float2* amps, const DeviceMomenta* const* termMomenta, int nTerms, const SL* slCombs,
                             const thrust::complex<double>* slAmps, const DeviceResonance* res, int nRes,
                             const double* params, const double* channels, const DecayNode* nodes, int nVertices,
                             int nEv, int nSLCombs, int nPol, const int* ampOffsets, const int* evOffsets,
                             int nOffsets, int nAmps, int ampOffset, double d);

/// Prints one "Warning: " line for every vertex k > 0 whose resonance (on the vertex's mother) has a nominal mass
/// below the sum of its daughters' nominal masses, and for the top vertex when resonances on its daughters lift their
/// nominal masses above the top mother's; the nominal break-up momentum then is |q0|. `vertexNames`
/// names each vertex ("mother -> d1 d2"). A resonance and vertex already in `warned` are not printed again; the
/// printed ones are added. Host data only.
void warnResonancesBelowThreshold(const std::vector<DecayNode>& nodes, const std::vector<std::string>& vertexNames,
                                  const ResonanceArrays& arrays, const std::vector<Resonance>& resonances,
                                  std::set<std::string>& warned);

}  // namespace ornex
