#include "ResonanceColumns.h"

#include <algorithm>
#include <cstdio>

namespace ornex {

ResonanceArrays buildResonanceArrays(const std::vector<Resonance>& resonances,
                                     const std::vector<int>& particleIndices) {
  ResonanceArrays out;
  for (std::size_t r = 0; r < resonances.size(); ++r) {
    const Resonance& res = resonances[r];
    const std::vector<double> values = res.getOrderedParams();
    DeviceResonance rec{};
    rec.modelType = static_cast<int>(res.getModelType());
    rec.particleIndex = r < particleIndices.size() ? particleIndices[r] : -1;
    rec.J = res.getJ();
    rec.P = res.getP();
    rec.nParams = static_cast<int>(values.size());
    rec.paramOffset = static_cast<int>(out.params.size());
    rec.nChannels = static_cast<int>(res.getChannels().size());
    rec.channelOffset = static_cast<int>(out.channels.size());
    out.params.insert(out.params.end(), values.begin(), values.end());
    for (const auto& ch : res.getChannels()) {
      out.channels.push_back(ch.first);
      out.channels.push_back(ch.second);
    }
    out.records.push_back(rec);
  }
  return out;
}

__global__ void computeAmpsKernel(float2* amps, const DeviceMomenta* momenta, const SL* slCombs,
                                  const thrust::complex<double>* slAmps, const DeviceResonance* res, int nRes,
                                  const double* params, const double* channels, const DecayNode* nodes,
                                  int nVertices, int nEv, int nSLCombs, int nPol, const int* ampOffsets,
                                  const int* evOffsets, int nOffsets, int nAmps, int ampOffset, double d) {
  const long long eLong = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (eLong >= nEv) return;
  const int e = static_cast<int>(eLong);
  int s = 0;
  for (int i = 0; i + 1 < nOffsets; ++i)
    if (e < evOffsets[i + 1]) {
      s = i;
      break;
    }
  for (int c = static_cast<int>(blockIdx.y); c < nSLCombs; c += static_cast<int>(gridDim.y)) {
    float fr = 1.0f, fi = 0.0f;
    for (int k = 0; k < nVertices; ++k) {
      const DecayNode node = nodes[k];
      const LorentzVector pm = momenta->getMomentum(e, node.motherIndex);
      const LorentzVector p1 = momenta->getMomentum(e, node.daughter1Index);
      const LorentzVector p2 = momenta->getMomentum(e, node.daughter2Index);
      auto massOf = [](const LorentzVector& p) {
        const double sq = p.E * p.E - p.px * p.px - p.py * p.py - p.pz * p.pz;
        return sq > 0.0 ? sqrt(sq) : 0.0;
      };
      const double m = massOf(pm), m1 = massOf(p1), m2 = massOf(p2);
      const double q = breakup_momentum(m, m1, m2);
      const int r = findResonance(res, nRes, node.motherIndex);
      if (k > 0 && r < 0) continue;
      double M0, M1, M2;
      nominalVertexMasses(node, res, nRes, params, &M0, &M1, &M2);
      const double q0 = nominalBreakupMomentum(M0, M1, M2);
      const int L = slCombs[c * nVertices + k].L;
      thrust::complex<double> X;
      if (k == 0) {
        X = thrust::complex<double>(Bf(L, q, q0, d), 0.0);
      } else {
        const DeviceResonance rr = res[r];
        X = computeNodeFactor<double>(L, m, q, q0, params + rr.paramOffset, rr.nParams,
                                      static_cast<ResModelType>(rr.modelType),
                                      rr.nChannels > 0 ? channels + rr.channelOffset : nullptr, rr.nChannels, d);
      }
      const double nr = X.real() * fr - X.imag() * fi;
      const double ni = X.real() * fi + X.imag() * fr;
      fr = static_cast<float>(nr);
      fi = static_cast<float>(ni);
    }
    const long long base = static_cast<long long>(ampOffsets[s]) +
                           static_cast<long long>(e - evOffsets[s]) * nPol * nAmps + ampOffset + c;
    const thrust::complex<double>* a = slAmps + (static_cast<long long>(c) * nEv + e) * nPol;
    for (int p = 0; p < nPol; ++p) {
      const double ar = a[p].real(), ai = a[p].imag();
      amps[base + static_cast<long long>(p) * nAmps] =
          make_float2(static_cast<float>(fr * ar - fi * ai), static_cast<float>(fr * ai + fi * ar));
    }
  }
}

bool computeResonanceColumns(float2* amps, const DeviceMomenta* momenta, const SL* slCombs,
                             const thrust::complex<double>* slAmps, const DeviceResonance* res, int nRes,
                             const double* params, const double* channels, const DecayNode* nodes, int nVertices,
                             int nEv, int nSLCombs, int nPol, const int* ampOffsets, const int* evOffsets,
                             int nOffsets, int nAmps, int ampOffset, double d) {
  if (nEv <= 0 || nSLCombs <= 0) return true;
  const dim3 grid(static_cast<unsigned int>((nEv + 255) / 256), static_cast<unsigned int>(std::min(nSLCombs, 65535)));
  const cudaError_t err = ORNEX_LAUNCH(computeAmpsKernel, grid, dim3(256), 0, amps, momenta, slCombs, slAmps, res,
                                       nRes, params, channels, nodes, nVertices, nEv, nSLCombs, nPol, ampOffsets,
                                       evOffsets, nOffsets, nAmps, ampOffset, d);
  cudaDeviceSynchronize();
  const cudaError_t last = cudaGetLastError();
  if (err != cudaSuccess || last != cudaSuccess) {
    std::fprintf(stderr, "CUDA error in computeAmps: %s\n", cudaGetErrorString(err != cudaSuccess ? err : last));
    return false;
  }
  return true;
}

void warnResonancesBelowThreshold(const std::vector<DecayNode>& nodes, const std::vector<std::string>& vertexNames,
                                  const ResonanceArrays& arrays, const std::vector<Resonance>& resonances) {
  const int nRes = static_cast<int>(arrays.records.size());
  for (std::size_t k = 1; k < nodes.size(); ++k) {
    const int r = findResonance(arrays.records.data(), nRes, nodes[k].motherIndex);
    if (r < 0) continue;
    double M0, M1, M2;
    nominalVertexMasses(nodes[k], arrays.records.data(), nRes, arrays.params.data(), &M0, &M1, &M2);
    if (M1 < 0.0 || M2 < 0.0 || M0 >= M1 + M2) continue;
    std::fprintf(stderr,
                 "Warning: resonance %s (mass %g) lies below the threshold %g of vertex %s; its nominal break-up "
                 "momentum is taken as |q0| = %g\n",
                 resonances[r].getName().c_str(), M0, M1 + M2, k < vertexNames.size() ? vertexNames[k].c_str() : "?",
                 nominalBreakupMomentum(M0, M1, M2));
  }
}

}  // namespace ornex
