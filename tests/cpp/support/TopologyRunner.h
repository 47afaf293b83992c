#pragma once
// Builds a decay topology from a compact description, runs its spin-orbit amplitudes on the emulated devices and
// reads them back, for the amplitude-engine tests and the benchmark.

#include <array>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "amplitudes/AmpCasDecay.h"

namespace ornex::testing {

/// One vertex of a test topology by particle names; parity may break at it.
struct TestVertex {
  std::string mother;
  std::string daughter1;
  std::string daughter2;
  bool parityBreaking = false;
};

/// A configured particle.
inline Particle makeParticle(const std::string& name, int J, int P, double mass, std::vector<int> polarization = {}) {
  Particle p;
  p.name = name;
  p.J = J;
  p.P = P;
  p.mass = mass;
  p.polarization = std::move(polarization);
  return p;
}

/// A test model: configured particles (top mother and final state), intermediate states by name -> (2J+1, P), and
/// the vertices from the top down.
struct TestModel {
  std::vector<Particle> particles;
  std::vector<std::pair<std::string, std::array<int, 2>>> intermediates;
  std::vector<TestVertex> vertices;

  std::array<int, 2> spinParity(const std::string& name) const {
    for (const auto& p : particles)
      if (p.name == name) return {p.J, p.P};
    for (const auto& [n, jp] : intermediates)
      if (n == name) return jp;
    return {0, 0};
  }

  /// The polarization map of the configured particles (last fastest) and its size, as the analysis builds them.
  std::vector<int> polarizationMap(int* nPol, int* nTotal) const {
    std::vector<int> dims, hs(particles.size(), 1), ps(particles.size(), 1);
    std::vector<std::vector<int>> idx;
    bool any = false;
    for (const auto& p : particles) {
      dims.push_back(p.J);
      std::vector<int> id;
      for (int h : p.polarization) id.push_back((p.J - h - 1) / 2);
      any = any || !id.empty();
      idx.push_back(id);
    }
    const int n = static_cast<int>(particles.size());
    *nTotal = 1;
    *nPol = 1;
    for (int i = n - 1; i >= 0; --i) {
      if (i < n - 1) {
        hs[i] = hs[i + 1] * dims[i + 1];
        ps[i] = ps[i + 1] * static_cast<int>(idx[i + 1].empty() ? dims[i + 1] : idx[i + 1].size());
      }
      *nTotal *= dims[i];
      *nPol *= static_cast<int>(idx[i].empty() ? dims[i] : idx[i].size());
    }
    std::vector<int> map;
    if (!any) return map;
    for (int k = 0; k < *nPol; ++k) {
      int r = k, flat = 0;
      for (int l = 0; l < n; ++l) {
        const int q = r / ps[l];
        r %= ps[l];
        flat += hs[l] * (idx[l].empty() ? q : idx[l][q]);
      }
      map.push_back(flat);
    }
    return map;
  }

  /// A topology with every vertex added (no identical-particle exchange unless `mappings` is given).
  std::shared_ptr<AmpCasDecay> topology(const std::vector<std::map<std::string, int>>& mappings = {},
                                        bool bosonic = true) const {
    auto cas = std::make_shared<AmpCasDecay>(particles);
    int nPol = 0, nTotal = 0;
    const std::vector<int> map = polarizationMap(&nPol, &nTotal);
    cas->setNPolarizations(nPol);
    cas->setNPolarizationsTotal(nTotal);
    cas->setPolarizationMap(map);
    cas->setPermutedMappings(mappings, bosonic);
    for (const auto& v : vertices) {
      const auto m = spinParity(v.mother), a = spinParity(v.daughter1), b = spinParity(v.daughter2);
      const Amp2BD vertex({m[0], a[0], b[0]}, {m[1], a[1], b[1]}, false, true, 0, v.parityBreaking, false);
      cas->addDecay(vertex, v.mother, v.daughter1, v.daughter2);
    }
    return cas;
  }
};

/// Copies n elements of a device array to the host.
template <typename T>
std::vector<T> fromDevice(const T* ptr, std::size_t n) {
  std::vector<T> out(n);
  if (n > 0) cudaMemcpy(out.data(), ptr, n * sizeof(T), cudaMemcpyDeviceToHost);
  return out;
}

/// The SL amplitudes of device g as std::complex, element (c, e, p) at (c nEv + e) nPol + p: the main term, or with
/// `summed` the sum of all amplitude terms (the topology and its signed identical-particle exchanges), which is the
/// symmetrised amplitude when every line shape is 1.
inline std::vector<std::complex<double>> slAmplitudes(const AmpCasDecay& cas, int g, bool summed = false) {
  const std::size_t n = cas.getTermStride(g);
  const std::size_t nTerms = summed ? cas.getNTerms() : 1;
  const auto raw = fromDevice(cas.getSLAmps().at(g), n * nTerms);
  std::vector<std::complex<double>> out(n);
  for (std::size_t t = 0; t < nTerms; ++t)
    for (std::size_t i = 0; i < n; ++i) out[i] += std::complex<double>(raw[t * n + i].real(), raw[t * n + i].imag());
  return out;
}

/// Runs getAmps for one resonance combination over the topology's devices (one sample per device, buffers
/// pre-filled with NaN) and returns every device's buffer of nAmps columns, concatenated in device order.
inline std::vector<std::complex<float>> columns(AmpCasDecay& cas, const std::vector<Resonance>& res, int nAmps,
                                                int ampOffset, double d) {
  const std::size_t nGpus = cas.getSLAmps().size();
  std::vector<float2*> bufs(nGpus, nullptr);
  std::vector<std::vector<int>> ev, am;
  const int nPol = static_cast<int>(cas.getNPolarizations());
  for (std::size_t g = 0; g < nGpus; ++g) {
    const int n = static_cast<int>(cas.getNEventsVec()[g]);
    ev.push_back({0, n});
    am.push_back({0, n * nPol * nAmps});
    cudaSetDevice(static_cast<int>(g));
    if (n > 0) {
      cudaMalloc(&bufs[g], sizeof(float2) * n * nPol * nAmps);
      cudaMemset(bufs[g], 0xff, sizeof(float2) * n * nPol * nAmps);
    }
  }
  cas.getAmps(bufs, res, ampOffset, nAmps, ev, am, d);
  std::vector<std::complex<float>> out;
  for (std::size_t g = 0; g < nGpus; ++g) {
    const auto host = fromDevice(bufs[g], am[g][1]);
    for (const auto& z : host) out.emplace_back(z.x, z.y);
    cudaSetDevice(static_cast<int>(g));
    cudaFree(bufs[g]);
  }
  cudaSetDevice(0);
  return out;
}

}  // namespace ornex::testing
