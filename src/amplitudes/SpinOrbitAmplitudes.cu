#include "amplitudes/SpinOrbitAmplitudes.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "DeviceBuffer.h"
#include "Workspace.h"

namespace ornex {

std::vector<double> slCouplingTable(const std::vector<std::vector<SL>>& combinations,
                                    const std::vector<std::array<int, 3>>& spins) {
  std::size_t perCombination = 0;
  for (const auto& s : spins) perCombination += static_cast<std::size_t>(s[0]) * s[1] * s[2];
  std::vector<double> table(perCombination * combinations.size(), 0.0);
  for (std::size_t cmb = 0; cmb < combinations.size(); ++cmb) {
    std::size_t offset = cmb * perCombination;
    for (std::size_t k = 0; k < spins.size(); ++k) {
      const int a = spins[k][0], b = spins[k][1], c = spins[k][2];
      const int twoJ0 = a - 1, twoJ1 = b - 1, twoJ2 = c - 1;
      const int twoS = combinations[cmb][k].S - 1;
      const int L = combinations[cmb][k].L;
      const double norm = 1.0 / sqrt(static_cast<double>(a));
      for (int l0 = 0; l0 < a; ++l0)
        for (int l1 = 0; l1 < b; ++l1)
          for (int l2 = 0; l2 < c; ++l2) {
            const int twoM0 = twoJ0 - 2 * l0, twoM1 = twoJ1 - 2 * l1, twoM2 = twoJ2 - 2 * l2;
            const int twoMS = twoM1 + twoM2;
            const int twoML = twoM0 - twoMS;
            double value = 0.0;
            if (twoML % 2 == 0 && std::abs(twoML) <= 2 * L)
              value = norm * ClebschGordan(twoJ1, twoM1, twoJ2, twoM2, twoS, twoMS) *
                      ClebschGordan(twoS, twoMS, 2 * L, twoML, twoJ0, twoM0);
            table[offset + (static_cast<std::size_t>(l0) * b + l1) * c + l2] = value;
          }
      offset += static_cast<std::size_t>(a) * b * c;
    }
  }
  return table;
}

SLWorkspaceLayout slWorkspaceLayout(const std::vector<std::array<int, 3>>& spins, const std::vector<int>& maxL) {
  if (spins.size() > static_cast<std::size_t>(kMaxSLVertices))
    throw std::runtime_error("A decay topology has at most " + std::to_string(kMaxSLVertices) + " vertices, got " +
                             std::to_string(spins.size()));
  long long transforms = 0, maxTensor = 1, maxDaughter = 1, perCombination = 0;
  for (std::size_t k = 0; k < spins.size(); ++k) {
    const long long a = spins[k][0], b = spins[k][1], c = spins[k][2];
    if (std::min({a, b, c}) < 1)
      throw std::runtime_error("Vertex " + std::to_string(k) + " has a multiplicity 2J+1 below 1");
    transforms += b * b + c * c;
    maxTensor = std::max(maxTensor, a * b * c);
    maxDaughter = std::max({maxDaughter, b, c});
    perCombination += a * b * c;
  }
  SLWorkspaceLayout layout{};
  long long at = transforms;
  layout.tensor = static_cast<int>(at);
  at += maxTensor;
  layout.transformed = static_cast<int>(at);
  at += maxTensor;
  layout.transformScratch = static_cast<int>(at);
  at += 2 * maxDaughter * maxDaughter;
  long long running = 1;
  for (std::size_t k = 0; k < spins.size(); ++k) {
    const long long a = spins[k][0], b = spins[k][1], c = spins[k][2];
    const int L = k < maxL.size() ? std::max(maxL[k], 0) : 0;
    layout.maxL[k] = L;
    layout.harmonics[k] = static_cast<int>(at);
    at += static_cast<long long>(L + 1) * (L + 1);
    layout.vertexTensor[k] = static_cast<int>(at);
    at += a * b * c;
    running = k == 0 ? a * b * c : running / a * b * c;
    layout.running[k] = k == 0 ? layout.vertexTensor[0] : static_cast<int>(at);
    if (k > 0) at += running;
    if (at > (1LL << 30)) throw std::runtime_error("The spin tensors of this decay topology are too large");
  }
  layout.stride = at;
  layout.coefficientsPerCombination = static_cast<int>(perCombination);
  return layout;
}

__global__ void computeSLAmpKernel(thrust::complex<double>* out, thrust::complex<double>* workspace,
                                   const DeviceMomenta* momenta, const DecayNode* nodes, const int* motherSpins,
                                   const int* daughter1Spins, const int* daughter2Spins, const SL* slCombs,
                                   const double* coefficients, int nSLCombs, int nEv, int nPol, int nVertices,
                                   SLWorkspaceLayout layout, int batchSize, int batchStart, const int* outputIndex) {
  using cd = thrust::complex<double>;
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= batchSize || nSLCombs < 1 || nVertices < 1 || nVertices > kMaxSLVertices) return;
  const int e = i + batchStart;
  cd* ws = workspace + static_cast<long long>(i) * layout.stride;
  cd* transformScratch = ws + layout.transformScratch;

  // Kinematics, daughter transformations and harmonics do not depend on the SL combination: once per vertex.
  VertexKinematics kin[kMaxSLVertices];
  int transformOffset[kMaxSLVertices];
  int off = 0;
  for (int k = 0; k < nVertices; ++k) {
    const DecayNode node = nodes[k];
    const int b = daughter1Spins[k], c = daughter2Spins[k];
    const LorentzVector p1 = momenta->getMomentum(e, node.daughter1Index);
    const LorentzVector p2 = momenta->getMomentum(e, node.daughter2Index);
    kin[k] = vertexKinematics(p1, p2);
    transformOffset[k] = off;
    daughterTransform(ws + off, b - 1, node.daughter1Mass, p1, p2, 1, transformScratch);
    daughterTransform(ws + off + b * b, c - 1, node.daughter2Mass, p1, p2, 2, transformScratch);
    off += b * b + c * c;
    cd* harmonics = ws + layout.harmonics[k];
    for (int L = 0; L <= layout.maxL[k]; ++L) {
      const double qL = pow(kin[k].q, L);
      for (int mL = -L; mL <= L; ++mL) {
        double re = 0.0, im = 0.0;
        spherical_harmonic(L, mL, kin[k].theta, kin[k].phi, &re, &im);
        harmonics[L * L + L + mL] = cd(re * qL, im * qL);
      }
    }
  }

  // The label list of the running tensor evolves the same way for every combination: the position of each later
  // vertex's mother and the sizes before and after it. The host checked that every later mother is a label.
  long long outerOf[kMaxSLVertices], innerOf[kMaxSLVertices];
  {
    int labels[kMaxSLLabels], dims[kMaxSLLabels];
    labels[0] = nodes[0].motherIndex;
    labels[1] = nodes[0].daughter1Index;
    labels[2] = nodes[0].daughter2Index;
    dims[0] = motherSpins[0];
    dims[1] = daughter1Spins[0];
    dims[2] = daughter2Spins[0];
    int nLabels = 3;
    for (int k = 1; k < nVertices; ++k) {
      int pos = 0;
      while (pos < nLabels && labels[pos] != nodes[k].motherIndex) ++pos;
      if (pos == nLabels || nLabels + 1 > kMaxSLLabels) return;
      long long outer = 1, inner = 1;
      for (int t = 0; t < pos; ++t) outer *= dims[t];
      for (int t = pos + 1; t < nLabels; ++t) inner *= dims[t];
      outerOf[k] = outer;
      innerOf[k] = inner;
      for (int t = pos; t + 1 < nLabels; ++t) {
        labels[t] = labels[t + 1];
        dims[t] = dims[t + 1];
      }
      labels[nLabels - 1] = nodes[k].daughter1Index;
      dims[nLabels - 1] = daughter1Spins[k];
      labels[nLabels] = nodes[k].daughter2Index;
      dims[nLabels] = daughter2Spins[k];
      ++nLabels;
    }
  }

  // Combinations run with the last vertex fastest: the vertex tensors whose coupling did not change and the running
  // tensors of the unchanged leading vertices are kept from the previous combination.
  cd* tensor = ws + layout.tensor;
  cd* transformed = ws + layout.transformed;
  for (int cmb = 0; cmb < nSLCombs; ++cmb) {
    const double* coef = coefficients + static_cast<long long>(cmb) * layout.coefficientsPerCombination;
    bool changed = cmb == 0;
    for (int k = 0; k < nVertices; ++k) {
      const int a = motherSpins[k], b = daughter1Spins[k], c = daughter2Spins[k];
      const int bc = b * c;
      const SL sl = slCombs[cmb * nVertices + k];
      const bool own = cmb == 0 || sl.S != slCombs[(cmb - 1) * nVertices + k].S ||
                       sl.L != slCombs[(cmb - 1) * nVertices + k].L;
      cd* final = ws + layout.vertexTensor[k];
      if (own) {
        const cd* harmonics = ws + layout.harmonics[k] + sl.L * sl.L + sl.L;
        for (int l0 = 0; l0 < a; ++l0)
          for (int l1 = 0; l1 < b; ++l1)
            for (int l2 = 0; l2 < c; ++l2) {
              const int idx = (l0 * b + l1) * c + l2;
              const double w = coef[idx];
              // 2 mL = 2 m0 - 2 m1 - 2 m2 with 2 m = 2j - 2l
              const int twoML = (a - 1 - 2 * l0) - (b - 1 - 2 * l1) - (c - 1 - 2 * l2);
              tensor[idx] = w == 0.0 ? cd(0.0, 0.0) : w * harmonics[twoML / 2];
            }
        // V'[l0][l1][l2] = sum_k1 D1[k1][l1] V[l0][k1][l2]; V''[l0][l1][l2] = sum_k2 D2[k2][l2] V'[l0][l1][k2]
        const cd* D1 = ws + transformOffset[k];
        const cd* D2 = D1 + b * b;
        for (int l0 = 0; l0 < a; ++l0)
          for (int l1 = 0; l1 < b; ++l1)
            for (int l2 = 0; l2 < c; ++l2) {
              cd s(0.0, 0.0);
              for (int k1 = 0; k1 < b; ++k1) s += D1[k1 * b + l1] * tensor[(l0 * b + k1) * c + l2];
              transformed[(l0 * b + l1) * c + l2] = s;
            }
        for (int l0 = 0; l0 < a; ++l0)
          for (int l1 = 0; l1 < b; ++l1)
            for (int l2 = 0; l2 < c; ++l2) {
              cd s(0.0, 0.0);
              for (int k2 = 0; k2 < c; ++k2) s += D2[k2 * c + l2] * transformed[(l0 * b + l1) * c + k2];
              final[(l0 * b + l1) * c + l2] = 10.0 * s;
            }
      }
      coef += a * bc;
      changed = changed || own;
      if (k == 0 || !changed) continue;
      // new[(o inner + in) bc + t] = sum_m old[(o a + m) inner + in] V_k[m bc + t]
      const cd* previous = ws + layout.running[k - 1];
      cd* next = ws + layout.running[k];
      const long long outer = outerOf[k], inner = innerOf[k];
      for (long long o = 0; o < outer; ++o)
        for (long long in = 0; in < inner; ++in)
          for (int t = 0; t < bc; ++t) {
            cd s(0.0, 0.0);
            for (int m = 0; m < a; ++m) s += previous[(o * a + m) * inner + in] * final[m * bc + t];
            next[(o * inner + in) * bc + t] = s;
          }
    }
    const cd* result = ws + layout.running[nVertices - 1];
    cd* dst = out + (static_cast<long long>(cmb) * nEv + e) * nPol;
    for (int p = 0; p < nPol; ++p) dst[p] = result[outputIndex ? outputIndex[p] : p];
  }
}

__global__ void addSLAmpsKernel(thrust::complex<double>* dst, const thrust::complex<double>* src, long long n,
                                double sign) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= n) return;
  dst[i] = thrust::complex<double>(dst[i].real() + sign * src[i].real(), dst[i].imag() + sign * src[i].imag());
}

__global__ void scaleSLAmpsKernel(thrust::complex<double>* dst, long long n, double factor) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= n) return;
  dst[i] = thrust::complex<double>(factor * dst[i].real(), factor * dst[i].imag());
}

int slBatchSize(const SLWorkspaceLayout& layout, int nEv) {
  const std::size_t freeBytes = workspaceFreeBytes({kernelAddress(computeSLAmpKernel)});
  const std::size_t perEvent = static_cast<std::size_t>(layout.stride) * sizeof(thrust::complex<double>);
  const std::size_t fit = freeBytes / 10 * 9 / perEvent;
  if (fit < 1) {
    int device = 0;
    cudaGetDevice(&device);
    throw std::runtime_error("Not enough device memory for the spin-orbit workspace: one event needs " +
                             std::to_string(perEvent) + " bytes, device " + std::to_string(device) + " has " +
                             std::to_string(freeBytes) + " bytes free beside the kernel's local memory");
  }
  const std::size_t waves = static_cast<std::size_t>(kSLBatchWaves) * residentThreads();
  return static_cast<int>(std::min<std::size_t>({fit, waves, static_cast<std::size_t>(std::max(nEv, 1))}));
}

void computeSLAmpsInBatches(thrust::complex<double>* out, const DeviceMomenta* momenta, int nEv,
                            const SLAmpDeviceArgs& args) {
  if (nEv <= 0 || args.nSLCombs <= 0) return;
  const int batch = slBatchSize(args.layout, nEv);
  thrust::complex<double>* workspace = nullptr;
  const std::size_t bytes = static_cast<std::size_t>(batch) * args.layout.stride * sizeof(thrust::complex<double>);
  const cudaError_t alloc = cudaMalloc(&workspace, bytes);
  if (alloc != cudaSuccess) {
    cudaGetLastError();
    throw std::runtime_error("Cannot allocate the spin-orbit workspace (" + std::to_string(bytes) +
                             " bytes): " + cudaGetErrorString(alloc));
  }
  int device = 0;
  ORNEX_CUDA_CHECK(cudaGetDevice(&device), "cudaGetDevice");
  const DeviceBuffer<thrust::complex<double>> release =
      DeviceBuffer<thrust::complex<double>>::adopt(device, workspace, bytes / sizeof(thrust::complex<double>));
  for (int start = 0; start < nEv; start += batch) {
    const int n = std::min(batch, nEv - start);
    ORNEX_CUDA_CHECK(ORNEX_LAUNCH(computeSLAmpKernel, dim3((n + 255) / 256), dim3(256), 0, out, workspace, momenta,
                                  args.nodes, args.motherSpins, args.daughter1Spins, args.daughter2Spins,
                                  args.slCombs, args.coefficients, args.nSLCombs, nEv, args.nPol, args.nVertices,
                                  args.layout, n, start, args.outputIndex),
                     "computeSLAmpKernel");
    ORNEX_CUDA_CHECK(cudaDeviceSynchronize(), "computeSLAmpKernel");
  }
}

void addSLAmps(thrust::complex<double>* dst, const thrust::complex<double>* src, long long n, double sign) {
  if (n <= 0) return;
  ORNEX_CUDA_CHECK(ORNEX_LAUNCH(addSLAmpsKernel, dim3(static_cast<unsigned int>((n + 255) / 256)), dim3(256), 0,
                                dst, src, n, sign),
                   "addSLAmpsKernel");
  ORNEX_CUDA_CHECK(cudaDeviceSynchronize(), "addSLAmpsKernel");
}

void scaleSLAmps(thrust::complex<double>* dst, long long n, double factor) {
  if (n <= 0) return;
  ORNEX_CUDA_CHECK(ORNEX_LAUNCH(scaleSLAmpsKernel, dim3(static_cast<unsigned int>((n + 255) / 256)), dim3(256), 0,
                                dst, n, factor),
                   "scaleSLAmpsKernel");
  ORNEX_CUDA_CHECK(cudaDeviceSynchronize(), "scaleSLAmpsKernel");
}

}  // namespace ornex
