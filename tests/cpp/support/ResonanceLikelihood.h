#pragma once
// A likelihood over one topology and its resonance blocks for the resonance-parameter derivative tests: three
// samples (data, weighted background, phase space) held by every emulated device one after another, the amplitude
// columns recomputed at a theta, and the likelihood evaluated in double from the stored complex64 columns or from
// their double evaluation on the host (the engine's own vertex factors), for finite differences.

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "amplitudes/AmpCalc.h"
#include "amplitudes/ResonanceColumns.h"
#include "DeviceBuffer.h"
#include "support/Kinematics.h"
#include "support/TopologyRunner.h"

namespace ornex::testing {

/// J/psi -> A pi0, A -> B Kb, B -> K pi, with placeholders A (1+) and B (1-); K and Kb have one mass.
inline TestModel cascadeModel() {
  TestModel m;
  m.particles = {makeParticle("Jpsi", 3, -1, 3.097), makeParticle("pi0", 1, -1, 0.135), makeParticle("K", 1, -1, 0.494),
                 makeParticle("Kb", 1, -1, 0.494), makeParticle("pi", 1, -1, 0.14)};
  m.intermediates = {{"A", {3, 1}}, {"B", {3, -1}}};
  m.vertices = {{"Jpsi", "A", "pi0"}, {"A", "B", "Kb"}, {"B", "K", "pi"}};
  return m;
}

/// D -> R pi1, R -> pi2 pi3 with a vector placeholder R and three pions of one mass.
inline TestModel threePionModel() {
  TestModel m;
  m.particles = {makeParticle("D", 1, -1, 1.865), makeParticle("pi1", 1, -1, 0.1396),
                 makeParticle("pi2", 1, -1, 0.1396), makeParticle("pi3", 1, -1, 0.1396)};
  m.intermediates = {{"R", {3, -1}}};
  m.vertices = {{"D", "R", "pi1"}, {"R", "pi2", "pi3"}};
  return m;
}

inline bool isIntermediate(const TestModel& m, const std::string& name) {
  for (const auto& [n, jp] : m.intermediates)
    if (n == name) return true;
  return false;
}

/// The least mass of a particle: its configured mass, for an intermediate the least masses of its daughters summed.
inline double leastMass(const TestModel& m, const std::string& name) {
  for (const auto& v : m.vertices)
    if (v.mother == name && isIntermediate(m, name)) return leastMass(m, v.daughter1) + leastMass(m, v.daughter2);
  for (const auto& p : m.particles)
    if (p.name == name) return p.mass;
  return 0.0;
}

/// n events of the cascade with its top mother at rest: each intermediate mass uniform between its least mass and
/// what its mother leaves it, daughters in random directions. The final-state momenta are stored.
inline MomentaMap cascadeEvents(const TestModel& m, int n, std::mt19937_64& rng) {
  MomentaMap ev;
  const std::string& top = m.vertices.front().mother;
  for (int e = 0; e < n; ++e) {
    std::map<std::string, LorentzVector> p;
    p[top] = LorentzVector(leastMass(m, top), 0, 0, 0);
    for (const auto& v : m.vertices) {
      const double M = testing::mass(p[v.mother]);
      double m1 = leastMass(m, v.daughter1), m2 = leastMass(m, v.daughter2);
      if (isIntermediate(m, v.daughter1)) m1 = testing::randomMass(m1, M - m2, rng);
      if (isIntermediate(m, v.daughter2)) m2 = testing::randomMass(m2, M - m1, rng);
      const auto [a, b] = testing::randomTwoBody(p[v.mother], m1, m2, rng);
      p[v.daughter1] = a;
      p[v.daughter2] = b;
    }
    for (const auto& part : m.particles)
      if (part.name != top) ev[part.name].push_back(p[part.name]);
  }
  return ev;
}

/// The exchange of particles a and b: every name of the model numbered in byte order, a's and b's numbers swapped.
inline std::map<std::string, int> exchange(const TestModel& m, const std::string& a, const std::string& b) {
  std::set<std::string> names;
  for (const auto& p : m.particles) names.insert(p.name);
  for (const auto& [n, jp] : m.intermediates) names.insert(n);
  std::map<std::string, int> index;
  for (const auto& n : names) index.emplace(n, static_cast<int>(index.size()));
  std::swap(index[a], index[b]);
  return index;
}

inline Resonance bwr(const std::string& name, const std::string& tag, int J, int P, std::vector<double> values) {
  return Resonance(name, tag, J, P, "BWR", values, {});
}

/// One resonance combination as the analysis registers it.
struct BlockSpec {
  std::vector<Resonance> resonances;
  std::vector<std::vector<int>> free;
  std::string chain;
  std::set<std::string> shared;
  std::map<std::string, std::string> renames;
};

struct GradientCase {
  const char* name;
  TestModel model;
  std::vector<std::pair<std::string, std::string>> exchanges;  ///< identical particles: one term per exchange
  std::vector<BlockSpec> blocks;
  int devices;
  double d;
};

inline int currentDevice() {
  int device = 0;
  cudaGetDevice(&device);
  return device;
}

template <typename T>
inline DeviceBuffer<T> upload(int device, const std::vector<T>& host) {
  DeviceBuffer<T> buffer(device, host.size(), "test input");
  DeviceGuard guard(device);
  if (!host.empty()) cudaMemcpy(buffer.get(), host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice);
  return buffer;
}

/// The samples of one pass of the likelihood.
enum Sample { kData = 0, kBackground = 1, kPhaseSpace = 2 };

/// A case's topology and blocks over its devices, with three samples (data, background with weights, phase space)
/// held by every device one after another, one amplitude buffer per device for all of them, and random complex64
/// couplings. nll() is the likelihood of the three samples from the columns; gradient() sums the three passes.
class Likelihood {
 public:
  /// bosonic false: the identical particles are fermions (their exchanges carry the sign -1).
  Likelihood(const GradientCase& c, const std::vector<int>& sampleSizes, unsigned seed, bool bosonic = true)
      : d_(c.d) {
    std::mt19937_64 rng(seed);
    const std::vector<MomentaMap> perDevice = drawSamples(c, sampleSizes, rng);
    std::vector<std::map<std::string, int>> mappings;
    for (const auto& [a, b] : c.exchanges) mappings.push_back(exchange(c.model, a, b));
    cas_ = c.model.topology(mappings, bosonic);
    cas_->computeSLAmps(perDevice);
    nPol_ = static_cast<int>(cas_->getNPolarizations());
    registerBlocks(c);
    drawCouplings(rng);
    theta_ = DeviceBuffer<double>(0, std::max<std::size_t>(calc_.nFreeResParams(), 1), "theta");
    cudaSetDevice(0);
  }

  AmpCalc& calc() { return calc_; }
  int devices() const { return static_cast<int>(counts_.size()); }
  int count(int g, Sample s) const { return counts_[g][s]; }
  int start(int g, Sample s) const { return ev_[g][s]; }
  const std::vector<float2*>& couplings() const { return couplingPtrs_; }
  std::size_t amplitudes() const { return static_cast<std::size_t>(nAmps_); }
  int polarizations() const { return nPol_; }
  /// Per device the first event and the first amplitude entry of every sample, then their ends.
  const std::vector<std::vector<int>>& eventOffsets() const { return ev_; }
  const std::vector<std::vector<int>>& ampOffsets() const { return am_; }
  /// Per device the events of every sample.
  const std::vector<std::vector<int>>& eventCounts() const { return counts_; }
  double d() const { return d_; }
  /// Every device's amplitude buffer (the three samples one after another) and the background weights.
  const std::vector<float2*>& amplitudeBuffers() const { return ampPtrs_; }
  const std::vector<double>& weights(int g) const { return weights_[g]; }
  /// The couplings, widened.
  std::vector<std::complex<double>> couplingValues() const {
    std::vector<std::complex<double>> v;
    for (const float2& z : couplings_) v.emplace_back(z.x, z.y);
    return v;
  }

  /// The initial values of the slots.
  std::vector<double> initialTheta() const {
    std::vector<double> theta;
    for (const auto& s : calc_.slots()) theta.push_back(s.value);
    return theta;
  }

  /// Rewrites the columns at theta (on device 0) with the case's barrier radius.
  void recompute(const std::vector<double>& theta, bool lineShapeDerivatives = true) {
    DeviceGuard onTheta(0);
    cudaMemcpy(theta_.get(), theta.data(), theta.size() * sizeof(double), cudaMemcpyHostToDevice);
    calc_.reComputeAmps(ampPtrs_, theta_.get(), nAmps_, ev_, am_, static_cast<std::size_t>(nPol_), d_,
                        lineShapeDerivatives);
  }

  /// The complex64 columns of every device, widened: element (e nPol + p) nAmps + a (the samples are contiguous).
  std::vector<std::vector<std::complex<double>>> storedColumns() const {
    std::vector<std::vector<std::complex<double>>> out;
    for (int g = 0; g < devices(); ++g) {
      std::vector<std::complex<double>> a;
      for (const float2& z : fromDevice(ampPtrs_[g], static_cast<std::size_t>(am_[g].back()))) a.emplace_back(z.x, z.y);
      out.push_back(std::move(a));
    }
    return out;
  }

  /// The same columns in double: for every block, SL combination c and amplitude term t, the product of the engine's
  /// vertex factors (forEachVertexFactor in double, on the host) on term t's momenta times SL-amplitude block t,
  /// summed over the terms, with the parameters the recomputation left on the device.
  std::vector<std::vector<std::complex<double>>> exactColumns() const {
    std::vector<std::vector<std::complex<double>>> out;
    const int nSL = static_cast<int>(cas_->getNSLCombs()), nV = static_cast<int>(cas_->getDecayChainSize());
    const int nTerms = static_cast<int>(cas_->getNTerms());
    for (int g = 0; g < devices(); ++g) {
      const int nEv = ev_[g].back();
      const HostTopology h = hostTopology(g);
      std::vector<std::complex<double>> cols(static_cast<std::size_t>(nEv) * nPol_ * nAmps_);
      for (std::size_t b = 0; b < calc_.blocks().size(); ++b) {
        const ResBlock& block = calc_.blocks()[b];
        const std::vector<DeviceResonance>& res = calc_.blockResonances(static_cast<int>(b));
        const std::vector<double> params = fromDevice(block.params[g], calc_.blockParams(static_cast<int>(b)).size());
        const std::vector<double>& channels = calc_.blockChannels(static_cast<int>(b));
        for (int e = 0; e < nEv; ++e)
          for (int c = 0; c < nSL; ++c)
            for (int t = 0; t < nTerms; ++t) {
              std::complex<double> P(1.0, 0.0);
              forEachVertexFactor<double>(
                  h.records[t], e, c, h.combs.data(), res.data(), block.nRes, FlatParams{res.data(), params.data()},
                  channels.data(), h.nodes.data(), nV, d_,
                  [&](const thrust::complex<double>& X) { P *= std::complex<double>(X.real(), X.imag()); });
              for (int p = 0; p < nPol_; ++p) {
                const auto a = h.sl[((static_cast<std::size_t>(t) * nSL + c) * nEv + e) * nPol_ + p];
                cols[(static_cast<std::size_t>(e) * nPol_ + p) * nAmps_ + block.ampOffset + c] +=
                    P * std::complex<double>(a.real(), a.imag());
              }
            }
      }
      out.push_back(std::move(cols));
    }
    return out;
  }

  /// S_ep = sum_a v_a A(e, p, a) in double, per device at e nPol + p.
  std::vector<std::vector<std::complex<double>>> totals(
      const std::vector<std::vector<std::complex<double>>>& columns) const {
    return totals(columns, couplingValues());
  }

  /// The same with the couplings v.
  std::vector<std::vector<std::complex<double>>> totals(const std::vector<std::vector<std::complex<double>>>& columns,
                                                        const std::vector<std::complex<double>>& v) const {
    std::vector<std::vector<std::complex<double>>> out;
    for (const auto& a : columns) {
      std::vector<std::complex<double>> s(a.size() / nAmps_);
      for (std::size_t j = 0; j < s.size(); ++j)
        for (int k = 0; k < nAmps_; ++k) s[j] += a[j * nAmps_ + k] * v[k];
      out.push_back(std::move(s));
    }
    return out;
  }

  /// The totals at theta of the stored complex64 columns or of their double evaluation.
  std::vector<std::vector<std::complex<double>>> totalsAt(const std::vector<double>& theta, bool exact) {
    recompute(theta);
    return totals(exact ? exactColumns() : storedColumns());
  }

  double intensity(const std::vector<std::complex<double>>& s, int e) const {
    double I = 0.0;
    for (int p = 0; p < nPol_; ++p) I += std::norm(s[static_cast<std::size_t>(e) * nPol_ + p]);
    return I;
  }

  /// The sums the passes need: data count, background weight sum and the phase-space intensity sum.
  struct Sums {
    double nData = 0.0, bkgWeight = 0.0, phspIntensity = 0.0, nPhsp = 0.0;
  };

  Sums sums(const std::vector<std::vector<std::complex<double>>>& S) const {
    Sums out;
    for (int g = 0; g < devices(); ++g) {
      out.nData += count(g, kData);
      out.nPhsp += count(g, kPhaseSpace);
      for (double w : weights_[g]) out.bkgWeight += w;
      for (int i = 0; i < count(g, kPhaseSpace); ++i) out.phspIntensity += intensity(S[g], start(g, kPhaseSpace) + i);
    }
    return out;
  }

  /// -sum_data ln I + sum_bkg w ln I + (N_data - W_bkg) ln(sum_phsp I / N_phsp) at theta, from the stored columns
  /// or (exact) their double evaluation.
  double nll(const std::vector<double>& theta, bool exact) {
    const auto S = totalsAt(theta, exact);
    const Sums t = sums(S);
    double L = 0.0;
    for (int g = 0; g < devices(); ++g) {
      for (int i = 0; i < count(g, kData); ++i) L -= std::log(intensity(S[g], start(g, kData) + i));
      for (int i = 0; i < count(g, kBackground); ++i)
        L += weights_[g][i] * std::log(intensity(S[g], start(g, kBackground) + i));
    }
    return L + (t.nData - t.bkgWeight) * std::log(t.phspIntensity / t.nPhsp);
  }

  /// One sample's term at theta and couplings v from the double evaluation of the columns: -sum_data ln I_e,
  /// +sum_bkg w_e ln I_e, or (phase space) sum I_e.
  double sampleTerm(const std::vector<double>& theta, const std::vector<std::complex<double>>& v, Sample s) {
    recompute(theta);
    const auto S = totals(exactColumns(), v);
    double sum = 0.0;
    for (int g = 0; g < devices(); ++g)
      for (int i = 0; i < count(g, s); ++i) {
        const double I = intensity(S[g], start(g, s) + i);
        sum += s == kData ? -std::log(I) : (s == kBackground ? weights_[g][i] * std::log(I) : I);
      }
    return sum;
  }

  /// The pass's factors on every device: w S / I (data w = 1, background its weights) or S (phase space).
  std::vector<DeviceBuffer<float2>> factors(const std::vector<std::vector<std::complex<double>>>& S, Sample s) const {
    std::vector<DeviceBuffer<float2>> out;
    for (int g = 0; g < devices(); ++g) {
      std::vector<float2> f;
      for (int i = 0; i < count(g, s); ++i) {
        const int e = start(g, s) + i;
        const double scale = s == kPhaseSpace ? 1.0 : (s == kBackground ? weights_[g][i] : 1.0) / intensity(S[g], e);
        for (int p = 0; p < nPol_; ++p) {
          const std::complex<double> z = scale * S[g][static_cast<std::size_t>(e) * nPol_ + p];
          f.push_back(make_float2(static_cast<float>(z.real()), static_cast<float>(z.imag())));
        }
      }
      out.push_back(upload(g, f));
    }
    return out;
  }

  /// Calls computeResonanceGradient for pass s into grad with the given scale.
  void pass(const std::vector<std::vector<std::complex<double>>>& S, Sample s, double scale, double* grad) {
    const std::vector<DeviceBuffer<float2>> f = factors(S, s);
    std::vector<float2*> ptrs;
    std::vector<int> nEvents, offsets;
    for (int g = 0; g < devices(); ++g) {
      ptrs.push_back(f[g].get());
      nEvents.push_back(count(g, s));
      offsets.push_back(start(g, s));
    }
    calc_.computeResonanceGradient(ptrs, nEvents, grad, scale, offsets, couplingPtrs_, d_);
  }

  /// The three passes at theta summed into one zeroed vector on device 0, with the factors of the stored columns or
  /// (exact) of their double evaluation: the gradient of nll.
  std::vector<double> gradient(const std::vector<double>& theta, bool exact) { return passes(totalsAt(theta, exact)); }

  /// The three passes with the totals S summed into one zeroed vector on device 0.
  std::vector<double> passes(const std::vector<std::vector<std::complex<double>>>& S) {
    const Sums t = sums(S);
    DeviceBuffer<double> grad = upload(0, std::vector<double>(calc_.nFreeResParams(), 0.0));
    DeviceGuard main(0);
    pass(S, kData, 1.0, grad.get());
    pass(S, kBackground, -1.0, grad.get());
    pass(S, kPhaseSpace, -(t.nData - t.bkgWeight) / t.phspIntensity, grad.get());
    return fromDevice(grad.get(), calc_.nFreeResParams());
  }

  /// Central difference of nll in theta_k, Richardson-extrapolated from the steps h and h/2.
  double finiteDifference(const std::vector<double>& theta, std::size_t k, double h, bool exact) {
    auto central = [&](double step) {
      std::vector<double> up = theta, down = theta;
      up[k] += step;
      down[k] -= step;
      return (nll(up, exact) - nll(down, exact)) / (2.0 * step);
    };
    return (4.0 * central(h / 2.0) - central(h)) / 3.0;
  }

 private:
  /// The three samples, each split over the devices (device 0 takes 60 % when there are two), merged per device in
  /// sample order; background weights drawn in (0.2, 1.5).
  std::vector<MomentaMap> drawSamples(const GradientCase& c, const std::vector<int>& sampleSizes,
                                      std::mt19937_64& rng) {
    const int nDevices = c.devices;
    std::vector<MomentaMap> perDevice(nDevices);
    counts_.assign(nDevices, std::vector<int>(3, 0));
    for (int s = 0; s < 3; ++s) {
      const MomentaMap events = cascadeEvents(c.model, sampleSizes[s], rng);
      const int first = nDevices == 1 ? sampleSizes[s] : sampleSizes[s] * 3 / 5;
      for (int g = 0; g < nDevices; ++g) {
        const int begin = g == 0 ? 0 : first, end = g == 0 ? first : sampleSizes[s];
        for (const auto& [name, v] : events)
          perDevice[g][name].insert(perDevice[g][name].end(), v.begin() + begin, v.begin() + end);
        counts_[g][s] = end - begin;
      }
    }
    std::uniform_real_distribution<double> weight(0.2, 1.5);
    weights_.resize(nDevices);
    for (int g = 0; g < nDevices; ++g)
      for (int e = 0; e < counts_[g][kBackground]; ++e) weights_[g].push_back(weight(rng));
    return perDevice;
  }

  /// One amplitude buffer per device for the three samples; every block's start-up columns and registration.
  void registerBlocks(const GradientCase& c) {
    const int nSL = static_cast<int>(cas_->getNSLCombs());
    nAmps_ = nSL * static_cast<int>(c.blocks.size());
    for (int g = 0; g < devices(); ++g) {
      const int nd = counts_[g][kData], nb = counts_[g][kBackground], np = counts_[g][kPhaseSpace];
      ev_.push_back({0, nd, nd + nb, nd + nb + np});
      am_.push_back({0, nd * nPol_ * nAmps_, (nd + nb) * nPol_ * nAmps_, (nd + nb + np) * nPol_ * nAmps_});
      amps_.emplace_back(g, static_cast<std::size_t>(am_.back().back()), "amplitude buffer");
      ampPtrs_.push_back(amps_.back().get());
    }
    for (std::size_t b = 0; b < c.blocks.size(); ++b) {
      const BlockSpec& spec = c.blocks[b];
      cas_->getAmps(ampPtrs_, spec.resonances, static_cast<int>(b) * nSL, nAmps_, ev_, am_, d_);
      calc_.addBlock(cas_, spec.resonances, static_cast<int>(b) * nSL, spec.free, {}, spec.shared, spec.renames,
                     spec.chain);
    }
  }

  /// Random complex64 couplings in the unit square, one copy per device.
  void drawCouplings(std::mt19937_64& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int a = 0; a < nAmps_; ++a) {
      const float re = u(rng);
      couplings_.push_back(make_float2(re, u(rng)));
    }
    for (int g = 0; g < devices(); ++g) {
      couplingBuffers_.push_back(upload(g, couplings_));
      couplingPtrs_.push_back(couplingBuffers_.back().get());
    }
  }

  /// Host copies of what the kernels read of device g: every term's momenta (records pointing at the host arrays),
  /// the SL amplitudes of all terms, the SL combinations and the vertices.
  struct HostTopology {
    std::vector<std::vector<LorentzVector>> arrays;
    std::vector<DeviceMomenta> records;
    std::vector<thrust::complex<double>> sl;
    std::vector<SL> combs;
    std::vector<DecayNode> nodes;
  };

  HostTopology hostTopology(int g) const {
    HostTopology h;
    const std::size_t nTerms = cas_->getNTerms(), nV = cas_->getDecayChainSize();
    for (std::size_t t = 0; t < nTerms; ++t) {
      DeviceMomenta r = fromDevice(cas_->getTermMomenta()[t][g], 1)[0];
      h.arrays.push_back(fromDevice(r.momenta, static_cast<std::size_t>(r.nEvents) * r.nParticles));
      h.records.push_back(r);
    }
    for (std::size_t t = 0; t < nTerms; ++t) h.records[t].momenta = h.arrays[t].data();
    h.sl = fromDevice(cas_->getSLAmps()[g], nTerms * cas_->getTermStride(g));
    h.combs = fromDevice(cas_->getDeviceSLCombs()[g], cas_->getNSLCombs() * nV);
    h.nodes = fromDevice(cas_->getDecayNodes()[g], nV);
    return h;
  }

  double d_;
  std::vector<std::vector<int>> counts_;  ///< [device][sample]
  std::vector<std::vector<double>> weights_;
  std::shared_ptr<AmpCasDecay> cas_;
  AmpCalc calc_;
  int nPol_ = 0, nAmps_ = 0;
  std::vector<std::vector<int>> ev_, am_;
  std::vector<DeviceBuffer<float2>> amps_;
  std::vector<float2*> ampPtrs_;
  std::vector<float2> couplings_;
  std::vector<DeviceBuffer<float2>> couplingBuffers_;
  std::vector<float2*> couplingPtrs_;
  DeviceBuffer<double> theta_;
};

inline BlockSpec block(std::vector<Resonance> resonances, std::vector<std::vector<int>> free, std::string chain,
                std::set<std::string> shared = {}, std::map<std::string, std::string> renames = {}) {
  return BlockSpec{std::move(resonances), std::move(free), std::move(chain), std::move(shared), std::move(renames)};
}

/// The resonance-gradient cases: two resonances in a block, linked resonances over three blocks, a Flatte resonance
/// with closed channels and an unread radius, masses entering only as nominal masses, identical particles with two
/// and three amplitude terms; on one and two devices.
inline std::vector<GradientCase> gradientCases() {
  const TestModel cascade = cascadeModel();
  const Resonance a1 = bwr("a1", "A", 3, 1, {1.9, 0.25}), a2 = bwr("a2", "A", 3, 1, {2.3, 0.3}),
                  b1 = bwr("b1", "B", 3, -1, {0.892, 0.06}), b2 = bwr("b2", "B", 3, -1, {1.4, 0.2}),
                  c1 = bwr("c1", "A", 3, 1, {1.9, 0.25});
  // Channels: open everywhere, open above 1.1, closed below 1.8 (most events), closed everywhere.
  const Resonance flatte("f0", "B", 3, -1, "Flatte", {0.98, 0.25, 0.4, 0.3, 0.2},
                         {{0.494, 0.14}, {0.6, 0.5}, {0.9, 0.9}, {1.5, 1.5}});
  // The radius "r" of a BWR resonance is a parameter the line shape does not read.
  const Resonance a1r = bwr("a1", "A", 3, 1, {1.9, 0.25, 3.0});
  // BW has no barrier factor of its own: a1's mass enters the top vertex's barrier only as the nominal mass of its
  // daughter A. ONE is the barrier factor alone: b1's mass enters only as the nominal mass of B's own vertex (every
  // column of that block has L = 1 there, so a second block keeps it from being an overall scale).
  const Resonance a1bw("a1", "A", 3, 1, "BW", {1.9, 0.25}, {}), b1one("b1", "B", 3, -1, "ONE", {0.892}, {});
  const TestModel pions = threePionModel();
  const Resonance rho = bwr("rho", "R", 3, -1, {0.775, 0.149});
  return {
      {"TwoResonancesWithMassAndWidth", cascade, {}, {block({a1, b1}, {{-1}, {-1}}, "c1")}, 1, 4.0},
      {"LinkedResonancesInThreeBlocks",
       cascade,
       {},
       {block({a1, b1}, {{-1}, {0}}, "c1"), block({a2, b1}, {{1}, {0}}, "c1"),
        block({c1, b1}, {{-1}, {-1}}, "c2", {"c1", "b1"}, {{"c1", "a1"}})},
       2,
       3.0},
      {"FlatteWithClosedChannelsAndUnreadRadius", cascade, {}, {block({a1r, flatte}, {{2, 1}, {-1}}, "c1")}, 1, 3.0},
      {"MassesEnteringAsNominalMasses",
       cascade,
       {},
       {block({a1bw, b1one}, {{0}, {0}}, "c1"), block({a2, b2}, {{}, {}}, "c1")},
       2,
       2.0},
      {"IdenticalKaonsTwoTerms", cascade, {{"K", "Kb"}}, {block({a1, b1}, {{-1}, {-1}}, "c1")}, 2, 3.0},
      {"IdenticalPionsThreeTerms", pions, {{"pi1", "pi2"}, {"pi1", "pi3"}}, {block({rho}, {{-1}}, "c1")}, 2, 5.0},
  };
}

}  // namespace ornex::testing
