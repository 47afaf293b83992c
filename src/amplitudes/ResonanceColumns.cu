#include "amplitudes/ResonanceColumns.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "amplitudes/FactorLanes.h"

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

__global__ void vertexKinematicsKernel(const DeviceMomenta* const* termMomenta, int nTerms, const DecayNode* nodes,
                                       int nVertices, int nEv, VertexMassBreakup* out) {
  const long long e = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (e >= nEv) return;
  for (int t = 0; t < nTerms; ++t)
    for (int k = 0; k < nVertices; ++k) {
      VertexMassBreakup& kin = out[kinematicsIndex(t, nEv, e, nVertices, k)];
      vertexMassAndBreakup(*termMomenta[t], static_cast<int>(e), nodes[k], &kin.m, &kin.q);
    }
}

void computeVertexKinematics(const DeviceMomenta* const* termMomenta, int nTerms, const DecayNode* nodes,
                             int nVertices, int nEv, VertexMassBreakup* out) {
  if (nEv <= 0 || nTerms <= 0 || nVertices <= 0) return;
  const dim3 grid(static_cast<unsigned int>((nEv + 255) / 256));
  ORNEX_CUDA_CHECK(ORNEX_LAUNCH(vertexKinematicsKernel, grid, dim3(256), 0, termMomenta, nTerms, nodes, nVertices,
                                nEv, out),
                   "vertexKinematicsKernel");
  ORNEX_CUDA_CHECK(cudaDeviceSynchronize(), "vertexKinematicsKernel");
}

namespace {

/// Writes the derivatives of every derivative record of block b for group u (first combination c) and event e.
template <int N>
__device__ ORNEX_INLINE void writeBlockDerivatives(const ColumnBlock& b, int u, int c, int e, int nEv, double d) {
  for (int j = 0; j < b.nDerivatives; ++j) {
    const LineShapeDerivative& item = b.derivatives[j];
    for (int t = 0; t < b.nTerms; ++t) {
      const ComplexVar<double, N, false> P = lineShapeProductVar<N>(
          b.kinematics + kinematicsIndex(t, nEv, e, b.nVertices, 0), c, b.slCombs, b.res, b.nRes, b.params,
          b.channels, b.nodes, b.nVertices, d, item.res, item.paramIndex, item.nVars);
      for (int k = 0; k < item.nVars && k < N; ++k)
        item.out[derivativeIndex(u, t, k, b.nTerms, item.nVars, nEv, e)] =
            thrust::complex<double>(P.re.grad[k], P.im.grad[k]);
    }
  }
}

/// The rows of event e: those of its sample s (first s with e < evOffsets[s+1]); null when amps is null.
__device__ ORNEX_INLINE float2* eventRows(float2* amps, int e, int nPol, const int* ampOffsets, const int* evOffsets,
                                          int nOffsets, int nAmps) {
  if (!amps) return nullptr;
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
  return row;
}

}  // namespace

__global__ void computeAmpsKernel(float2* amps, ColumnBlocks blocks, int nEv, int nPol, const int* ampOffsets,
                                  const int* evOffsets, int nOffsets, int nAmps, double d) {
  const long long eLong = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (eLong >= nEv) return;
  const int e = static_cast<int>(eLong);
  float2* row = eventRows(amps, e, nPol, ampOffsets, evOffsets, nOffsets, nAmps);
  for (int k = 0; k < blocks.n; ++k)
    if (blocks.block[k].writeColumns) writeBlockColumns(blocks.block[k], e, nEv, nPol, nAmps, d, row);
}

#if !defined(ORNEX_CUDA_BUILD)

namespace {
bool gColumnChunkForm = true;
}  // namespace

bool columnChunkFormEnabled() { return gColumnChunkForm; }
void setColumnChunkFormEnabled(bool enabled) { gColumnChunkForm = enabled; }

ORNEX_SCALAR_CLONES __global__ void columnChunkKernel(float2* amps, ColumnBlocks blocks, int nEv, int nPol,
                                                      const int* ampOffsets, const int* evOffsets, int nOffsets,
                                                      int nAmps, double d) {
  const long long b = blockIdx.x, chunks = gridDim.x;
  const int first = static_cast<int>(b * nEv / chunks), last = static_cast<int>((b + 1) * nEv / chunks);
  SharedBlock shared[kSharedMaxBlocks];
  for (int k = 0; k < blocks.n && k < kSharedMaxBlocks; ++k) {
    const ColumnBlock& block = blocks.block[k];
    if (!block.writeColumns || !sharesFactors(block, k)) continue;
    nominalMomenta(block, FlatParams{block.res, block.params}, shared[k].q0);
    shared[k].lanes = laneFactorKinds(block, shared[k].kind);
  }
  for (int e0 = first; e0 < last; e0 += kLanes) {
    const int lanes = std::min(kLanes, last - e0);
    int e[kLanes];
    float2* rows[kLanes];
    for (int l = 0; l < kLanes; ++l) {
      e[l] = e0 + std::min(l, lanes - 1);
      rows[l] = l < lanes ? eventRows(amps, e[l], nPol, ampOffsets, evOffsets, nOffsets, nAmps) : rows[lanes - 1];
    }
    for (int k = 0; k < blocks.n; ++k) {
      const ColumnBlock& block = blocks.block[k];
      if (!block.writeColumns) continue;
      const SharedBlock* s = sharesFactors(block, k) ? &shared[k] : nullptr;
      if (s && s->lanes) {
        prefetchSpinOrbitAmplitudes(block.slAmps, block.nTerms, block.nSLCombs, nEv,
                                    e[lanes - 1] + kLineShapePrefetchEvents, nPol);
        prefetchVertexKinematics(block.kinematics, block.nTerms, nEv, e[lanes - 1] + kLineShapePrefetchEvents,
                                 block.nVertices);
        writeLaneBlockColumns(block, *s, e, lanes, nEv, nPol, nAmps, d, rows);
        continue;
      }
      for (int l = 0; l < lanes; ++l)
        writeChunkBlockColumns(block, s ? s->q0 : nullptr, e[l], nEv, nPol, nAmps, d, rows[l]);
    }
  }
}

#endif

template <int N>
__global__ void lineShapeDerivativesKernel(ColumnBlocks blocks, int nEv, double d) {
  const long long eLong = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (eLong >= nEv) return;
  const int e = static_cast<int>(eLong);
  for (int k = 0; k < blocks.n; ++k) {
    const ColumnBlock& b = blocks.block[k];
    if (b.nDerivatives <= 0) continue;
    prefetchVertexKinematics(b.kinematics, b.nTerms, nEv, e + kLineShapePrefetchEvents, b.nVertices);
    const int* members = b.groups + b.nGroups + 1;
    for (int u = 0; u < b.nGroups; ++u) writeBlockDerivatives<N>(b, u, members[b.groups[u]], e, nEv, d);
  }
}

namespace {

using DerivativesKernel = void (*)(ColumnBlocks, int, double);

template <int... Ns>
std::array<DerivativesKernel, sizeof...(Ns)> derivativesKernels(std::integer_sequence<int, Ns...>) {
  return {&lineShapeDerivativesKernel<Ns + 1>...};
}

/// lineShapeDerivativesKernel<N> at entry N - 1.
const std::array<DerivativesKernel, kMaxLineShapeParams> kDerivativesKernels =
    derivativesKernels(std::make_integer_sequence<int, kMaxLineShapeParams>());

/// Refuses a block the kernel cannot take.
void checkColumnBlock(const ColumnBlock& b) {
  if (b.nTerms < 1 || b.nTerms > kMaxAmpTerms)
    throw std::runtime_error("computeAmpsKernel: " + std::to_string(b.nTerms) + " amplitude terms, 1 to " +
                             std::to_string(kMaxAmpTerms) + " are supported");
  if (b.nDerivatives <= 0) return;
  if (!b.groups || !b.derivatives)
    throw std::runtime_error("computeAmpsKernel: line-shape derivatives need their records and the line-shape groups");
  if (b.derivativeVars < 1 || b.derivativeVars > kMaxLineShapeParams)
    throw std::runtime_error("computeAmpsKernel: line-shape derivatives in " + std::to_string(b.derivativeVars) +
                             " variables, 1 to " + std::to_string(kMaxLineShapeParams) + " are supported");
}

}  // namespace

void computeResonanceColumns(float2* amps, const ColumnBlock* blocks, int nBlocks, int nEv, int nPol,
                             const int* ampOffsets, const int* evOffsets, int nOffsets, int nAmps, double d) {
  if (nEv <= 0) return;
  ColumnBlocks pass{};
  int vars = 0;          // the largest derivativeVars of the pass
  bool columns = false;  // whether a block of the pass writes columns
  auto launch = [&] {
    if (pass.n == 0) return;
    const dim3 grid(static_cast<unsigned int>((nEv + 255) / 256));
#if !defined(ORNEX_CUDA_BUILD)
    if (columns && amps && columnChunkFormEnabled())
      ORNEX_CUDA_CHECK(ORNEX_LAUNCH(columnChunkKernel, dim3(static_cast<unsigned int>(std::min(nEv, kColumnChunks))),
                                    dim3(1), 0, amps, pass, nEv, nPol, ampOffsets, evOffsets, nOffsets, nAmps, d),
                       "computeAmpsKernel (chunk form)");
    else
#endif
    if (columns && amps)
      ORNEX_CUDA_CHECK(ORNEX_LAUNCH(computeAmpsKernel, grid, dim3(256), 0, amps, pass, nEv, nPol, ampOffsets,
                                    evOffsets, nOffsets, nAmps, d),
                       "computeAmpsKernel");
    // The derivatives read no rows and no spin-orbit amplitudes: a launch of their own keeps either kernel's
    // registers to what it needs.
    if (vars > 0)
      ORNEX_CUDA_CHECK(ORNEX_LAUNCH(kDerivativesKernels[vars - 1], grid, dim3(256), 0, pass, nEv, d),
                       "computeAmpsKernel (line-shape derivatives)");
    ORNEX_CUDA_CHECK(cudaDeviceSynchronize(), "computeAmpsKernel");
    pass.n = 0;
    vars = 0;
    columns = false;
  };
  for (int k = 0; k < nBlocks; ++k) {
    const ColumnBlock& b = blocks[k];
    if (b.nSLCombs <= 0) continue;
    checkColumnBlock(b);
    pass.block[pass.n++] = b;
    if (b.nDerivatives > 0) vars = std::max(vars, b.derivativeVars);
    columns = columns || b.writeColumns;
    if (pass.n == kMaxColumnBlocks) launch();
  }
  launch();
}

void computeResonanceColumns(float2* amps, const VertexMassBreakup* kinematics, int nTerms, const SL* slCombs,
                             const int* groups, int nGroups, const thrust::complex<double>* slAmps,
                             const DeviceResonance* res, int nRes, const double* params, const double* channels,
                             const DecayNode* nodes, int nVertices, int nEv, int nSLCombs, int nPol,
                             const int* ampOffsets, const int* evOffsets, int nOffsets, int nAmps, int ampOffset,
                             double d) {
  const ColumnBlock block{kinematics, nTerms, slCombs,   groups,   nGroups, slAmps, res, nRes, params,
                          channels,   nodes,  nVertices, nSLCombs, ampOffset};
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
