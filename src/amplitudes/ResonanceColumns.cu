#include "amplitudes/ResonanceColumns.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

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

std::vector<int> lineShapeGroups(const std::vector<SL>& flatCombs, int nVertices, int* nGroups) {
  const int nCombs = nVertices > 0 ? static_cast<int>(flatCombs.size()) / nVertices : 0;
  std::vector<std::vector<int>> keys;  // the L of every vertex, one entry per group
  std::vector<std::vector<int>> members;
  for (int c = 0; c < nCombs; ++c) {
    std::vector<int> key(static_cast<std::size_t>(nVertices));
    for (int k = 0; k < nVertices; ++k) key[k] = flatCombs[static_cast<std::size_t>(c) * nVertices + k].L;
    const auto found = std::find(keys.begin(), keys.end(), key);
    if (found == keys.end()) {
      keys.push_back(key);
      members.push_back({c});
    } else {
      members[found - keys.begin()].push_back(c);
    }
  }
  *nGroups = static_cast<int>(members.size());
  std::vector<int> table(1, 0);
  for (const auto& group : members) table.push_back(table.back() + static_cast<int>(group.size()));
  for (const auto& group : members) table.insert(table.end(), group.begin(), group.end());
  return table;
}

namespace {

/// Writes the columns of one block for event e into its rows `row` (row + p nAmps: polarization p).
__device__ ORNEX_INLINE void writeBlockColumns(const ColumnBlock& b, int e, int nEv, int nPol, int nAmps,
                                               double d, float2* row) {
  const long long termStride = static_cast<long long>(b.nSLCombs) * nEv * nPol;
  const int nGroupsUsed = b.groups ? b.nGroups : b.nSLCombs;
  const int* members = b.groups ? b.groups + b.nGroups + 1 : nullptr;
  prefetchSpinOrbitAmplitudes(b.slAmps, b.nTerms, b.nSLCombs, nEv, e + kLineShapePrefetchEvents, nPol);
  prefetchEventMomenta(b.termMomenta, b.nTerms, e + kLineShapePrefetchEvents);
  // The vertex quantities of the last term evaluated: with one term they are computed once per event.
  EventVertices ev;
  int evTerm = -1;
  for (int u = 0; u < nGroupsUsed; ++u) {
    const int first = b.groups ? b.groups[u] : u, last = b.groups ? b.groups[u + 1] : u + 1;
    // Every combination of the group has the line-shape products of its first one.
    float fr[kMaxAmpTerms], fi[kMaxAmpTerms];
    for (int t = 0; t < b.nTerms; ++t) {
      if (t != evTerm) {
        eventVertices(*b.termMomenta[t], e, b.res, b.nRes, b.nodes, b.nVertices, &ev);
        evTerm = t;
      }
      lineShapeProduct(ev, members ? members[first] : u, b.slCombs, b.res, b.nRes, b.params, b.channels, b.nodes,
                       b.nVertices, d, &fr[t], &fi[t]);
    }
    for (int j = first; j < last; ++j) {
      const int c = members ? members[j] : j;
      const thrust::complex<double>* a = b.slAmps + (static_cast<long long>(c) * nEv + e) * nPol;
      for (int p = 0; p < nPol; ++p) {
        double sr = 0.0, si = 0.0;
        for (int t = 0; t < b.nTerms; ++t) {
          const thrust::complex<double> at = a[t * termStride + p];
          sr += fr[t] * at.real() - fi[t] * at.imag();
          si += fr[t] * at.imag() + fi[t] * at.real();
        }
        row[b.ampOffset + c + static_cast<long long>(p) * nAmps] =
            make_float2(static_cast<float>(sr), static_cast<float>(si));
      }
    }
  }
}

}  // namespace

__global__ void computeAmpsKernel(float2* amps, ColumnBlocks blocks, int nEv, int nPol, const int* ampOffsets,
                                  const int* evOffsets, int nOffsets, int nAmps, double d) {
  const long long eLong = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (eLong >= nEv) return;
  const int e = static_cast<int>(eLong);
  int s = 0;
  for (int i = 0; i + 1 < nOffsets; ++i)
    if (e < evOffsets[i + 1]) {
      s = i;
      break;
    }
  const long long rowEntries = static_cast<long long>(nPol) * nAmps;
  float2* row = amps + static_cast<long long>(ampOffsets[s]) + (e - evOffsets[s]) * rowEntries;
#if !defined(ORNEX_CUDA_BUILD)
  // The rows are written in place: ask for a later event's lines (to be written) while this one computes.
  if (s + 1 < nOffsets && e + kLineShapePrefetchEvents < evOffsets[s + 1])
    for (long long byte = 0; byte < 8 * rowEntries; byte += 64)
      __builtin_prefetch(reinterpret_cast<const char*>(row + kLineShapePrefetchEvents * rowEntries) + byte, 1);
#endif
  for (int k = 0; k < blocks.n; ++k) writeBlockColumns(blocks.block[k], e, nEv, nPol, nAmps, d, row);
}

void computeResonanceColumns(float2* amps, const ColumnBlock* blocks, int nBlocks, int nEv, int nPol,
                             const int* ampOffsets, const int* evOffsets, int nOffsets, int nAmps, double d) {
  if (nEv <= 0) return;
  ColumnBlocks pass{};
  auto launch = [&] {
    if (pass.n == 0) return;
    const dim3 grid(static_cast<unsigned int>((nEv + 255) / 256));
    ORNEX_CUDA_CHECK(ORNEX_LAUNCH(computeAmpsKernel, grid, dim3(256), 0, amps, pass, nEv, nPol, ampOffsets,
                                  evOffsets, nOffsets, nAmps, d),
                     "computeAmpsKernel");
    ORNEX_CUDA_CHECK(cudaDeviceSynchronize(), "computeAmpsKernel");
    pass.n = 0;
  };
  for (int k = 0; k < nBlocks; ++k) {
    const ColumnBlock& b = blocks[k];
    if (b.nSLCombs <= 0) continue;
    if (b.nTerms < 1 || b.nTerms > kMaxAmpTerms)
      throw std::runtime_error("computeAmpsKernel: " + std::to_string(b.nTerms) + " amplitude terms, 1 to " +
                               std::to_string(kMaxAmpTerms) + " are supported");
    pass.block[pass.n++] = b;
    if (pass.n == kMaxColumnBlocks) launch();
  }
  launch();
}

void computeResonanceColumns(float2* amps, const DeviceMomenta* const* termMomenta, int nTerms, const SL* slCombs,
                             const int* groups, int nGroups, const thrust::complex<double>* slAmps,
                             const DeviceResonance* res, int nRes, const double* params, const double* channels,
                             const DecayNode* nodes, int nVertices, int nEv, int nSLCombs, int nPol,
                             const int* ampOffsets, const int* evOffsets, int nOffsets, int nAmps, int ampOffset,
                             double d) {
  const ColumnBlock block{termMomenta, nTerms,   slCombs, groups,    nGroups,  slAmps,   res,      nRes,
                          params,      channels, nodes,   nVertices, nSLCombs, ampOffset};
  computeResonanceColumns(amps, &block, 1, nEv, nPol, ampOffsets, evOffsets, nOffsets, nAmps, d);
}

void warnResonancesBelowThreshold(const std::vector<DecayNode>& nodes, const std::vector<std::string>& vertexNames,
                                  const ResonanceArrays& arrays, const std::vector<Resonance>& resonances,
                                  std::set<std::string>& warned) {
  const int nRes = static_cast<int>(arrays.records.size());
  if (!nodes.empty()) {
    // The top mother is configured, but resonances on its daughters can lift the nominal threshold above its mass.
    double M0, M1, M2;
    nominalVertexMasses(nodes[0], arrays.records.data(), nRes, FlatParams{arrays.records.data(), arrays.params.data()},
                        &M0, &M1, &M2);
    std::string names;
    for (int particle : {nodes[0].daughter1Index, nodes[0].daughter2Index}) {
      const int r = findResonance(arrays.records.data(), nRes, particle);
      if (r >= 0) names += (names.empty() ? "" : " and ") + resonances[r].getName();
    }
    const std::string vertex = vertexNames.empty() ? "?" : vertexNames[0];
    if (!names.empty() && M0 >= 0.0 && M1 >= 0.0 && M2 >= 0.0 && M0 < M1 + M2 &&
        warned.insert(names + " at " + vertex).second)
      std::fprintf(stderr,
                   "Warning: resonance %s lifts the nominal threshold %g of vertex %s above its mother's mass %g; "
                   "its nominal break-up momentum is taken as |q0| = %g\n",
                   names.c_str(), M1 + M2, vertex.c_str(), M0, nominalBreakupMomentum(M0, M1, M2));
  }
  for (std::size_t k = 1; k < nodes.size(); ++k) {
    const int r = findResonance(arrays.records.data(), nRes, nodes[k].motherIndex);
    if (r < 0) continue;
    double M0, M1, M2;
    nominalVertexMasses(nodes[k], arrays.records.data(), nRes, FlatParams{arrays.records.data(), arrays.params.data()},
                        &M0, &M1, &M2);
    if (M1 < 0.0 || M2 < 0.0 || M0 >= M1 + M2) continue;
    const std::string vertex = k < vertexNames.size() ? vertexNames[k] : "?";
    if (!warned.insert(resonances[r].getName() + " at " + vertex).second) continue;
    std::fprintf(stderr,
                 "Warning: resonance %s (mass %g) lies below the threshold %g of vertex %s; its nominal break-up "
                 "momentum is taken as |q0| = %g\n",
                 resonances[r].getName().c_str(), M0, M1 + M2, vertex.c_str(),
                 nominalBreakupMomentum(M0, M1, M2));
  }
}

}  // namespace ornex
