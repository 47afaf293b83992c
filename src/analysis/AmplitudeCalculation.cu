// The amplitude calculation of an analysis: one decay topology per chain and placeholder combination, its
// spin-orbit amplitudes on every device, and the amplitude columns of every resonance combination.

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/Analysis.h"
#include "config/StepVertex.h"

#include <thrust/execution_policy.h>
#include <thrust/functional.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/transform_reduce.h>

namespace ornex {

namespace {

/// Chain name -> the chains a "trans" constraint links it to (whole chain names, both ways).
std::map<std::string, std::set<std::string>> chainLinks(const std::vector<ConstraintConfig>& constraints,
                                                        const std::vector<DecayChainConfig>& chains) {
  std::set<std::string> chainNames;
  for (const auto& c : chains) chainNames.insert(c.name);
  std::map<std::string, std::set<std::string>> links;
  for (const auto& constraint : constraints) {
    if (constraint.type != "trans" || constraint.names.size() < 2) continue;
    std::vector<std::string> linked;
    for (const auto& name : constraint.names)
      if (chainNames.count(name) > 0) linked.push_back(name);
    for (const auto& a : linked)
      for (const auto& b : linked)
        if (a != b) links[a].insert(b);
  }
  return links;
}

/// The name index of a chain: every name of its steps and of the data order, numbered in byte order.
std::map<std::string, int> chainNameIndex(const DecayChainConfig& chain, const std::vector<std::string>& order) {
  std::map<std::string, int> index;
  for (const auto& step : chain.steps) {
    index[step.mother] = 0;
    for (const auto& d : step.daughters) index[d] = 0;
  }
  for (const auto& name : order) index[name] = 0;
  int k = 0;
  for (auto& entry : index) entry.second = k++;
  return index;
}

/// The exchanged name indices of a symmetrised chain: the spectator (the first daughter of the top step that no
/// step decays) swapped with every other daughter of its identical group. Sets `boson` from the group's spin.
std::vector<std::map<std::string, int>> exchangeMappings(const DecayChainConfig& chain,
                                                         const std::vector<std::string>& order,
                                                         const std::vector<Particle>& particles, bool* boson) {
  *boson = true;
  std::vector<std::map<std::string, int>> mappings;
  if (!chain.symmetrize || chain.steps.empty()) return mappings;
  std::set<std::string> mothers;
  for (const auto& step : chain.steps) mothers.insert(step.mother);
  std::string spectator;
  for (const auto& d : chain.steps.front().daughters) {
    if (mothers.count(d) == 0) {
      spectator = d;
      break;
    }
  }
  const Particle* spectatorParticle = nullptr;
  for (const auto& p : particles) {
    if (p.name == spectator && !p.identicalGroup.empty()) {
      spectatorParticle = &p;
      break;
    }
  }
  if (spectatorParticle == nullptr) return mappings;
  *boson = !spectatorParticle->is_fermion();
  const std::map<std::string, int> index = chainNameIndex(chain, order);
  for (const auto& step : chain.steps) {
    for (const auto& d : step.daughters) {
      if (d == spectator) continue;
      bool sameGroup = false;
      for (const auto& p : particles)
        if (p.name == d && p.identicalGroup == spectatorParticle->identicalGroup) sameGroup = true;
      if (!sameGroup) continue;
      std::map<std::string, int> swapped = index;
      std::swap(swapped.at(d), swapped.at(spectator));
      mappings.push_back(swapped);
    }
  }
  if (!mappings.empty())
    std::cout << "  Cross-chain identical: spectator=" << spectator << " (" << (*boson ? "boson" : "fermion")
              << "), " << mappings.size() << " exchanged topologies" << std::endl;
  return mappings;
}

/// The resonance combinations of one placeholder combination: one candidate per placeholder, the first
/// placeholder slowest. A placeholder without candidates gives none.
std::vector<std::vector<Resonance>> resonanceCombinations(const ChainInfo& info,
                                                          const std::vector<Particle>& placeholders) {
  std::vector<std::vector<Resonance>> combinations(1);
  for (const auto& x : placeholders) {
    const auto found = info.resonanceMap.find(std::make_pair(x.name, std::vector<int>{x.J, x.P}));
    std::vector<std::vector<Resonance>> next;
    if (found != info.resonanceMap.end()) {
      for (const auto& combination : combinations) {
        for (const auto& r : found->second) {
          next.push_back(combination);
          next.back().push_back(r);
        }
      }
    }
    combinations = std::move(next);
  }
  return combinations;
}

/// Per resonance of a combination: its configured free parameter indices and ranges (empty when none).
void freeParameters(const std::vector<Resonance>& combination, const std::map<std::string, ResonanceConfig>& config,
                    std::vector<std::vector<int>>* indices, std::vector<std::vector<std::vector<double>>>* ranges) {
  indices->clear();
  ranges->clear();
  for (const auto& r : combination) {
    const auto found = config.find(r.getName());
    const bool free = found != config.end() && !found->second.freeIndices.empty();
    indices->push_back(free ? found->second.freeIndices : std::vector<int>());
    ranges->push_back(free ? found->second.freeRanges : std::vector<std::vector<double>>());
  }
}

/// The resonance names of a combination, in order.
std::vector<std::string> resonanceNames(const std::vector<Resonance>& combination) {
  std::vector<std::string> names;
  for (const auto& r : combination) names.push_back(r.getName());
  return names;
}

/// A "trans" link pairs a resonance combination of `chain` with the block of a linked chain (ascending names)
/// that registered the same resonances, which then owns their parameters: fills the shared names and, per name,
/// the partner chain. Without a partner both stay empty and the chain owns its own parameters.
void transPartner(const std::map<std::string, std::set<std::string>>& links,
                  const std::map<std::string, std::vector<std::vector<std::string>>>& registered,
                  const std::string& chain, const std::vector<std::string>& names, std::set<std::string>* shared,
                  std::map<std::string, std::string>* sharedChains) {
  const auto linked = links.find(chain);
  if (linked == links.end()) return;
  for (const auto& partner : linked->second) {
    const auto blocks = registered.find(partner);
    if (blocks == registered.end()) continue;
    bool paired = false;
    for (const auto& b : blocks->second) paired = paired || b == names;
    if (!paired) continue;
    for (const auto& name : names) {
      shared->insert(name);
      (*sharedChains)[name] = partner;
    }
    return;
  }
}

/// The index i of an amplitude with a NaN or infinite part (x - x is 0 exactly for every finite x, NaN otherwise),
/// `none` for a finite one: the smallest over a buffer is its first non-finite amplitude.
struct NonFiniteIndex {
  const float2* amps;
  std::size_t none;
  __host__ __device__ std::size_t operator()(std::size_t i) const {
    const float2 a = amps[i];
    return a.x - a.x == 0.0f && a.y - a.y == 0.0f ? none : i;
  }
};

/// Why an event's amplitudes are not finite, from the four-momenta of its final-state particles.
std::string nonFiniteReason(const MomentaMap& momenta, const std::vector<std::string>& order, std::size_t event) {
  double largest = 0.0;
  for (const auto& name : order) {
    const LorentzVector& q = momenta.at(name).at(event);
    const double p = std::sqrt(q.px * q.px + q.py * q.py + q.pz * q.pz);
    const std::string values = " (E = " + std::to_string(q.E) + " GeV, |p| = " + std::to_string(p) + " GeV)";
    if (!std::isfinite(q.E) || !std::isfinite(p))
      return "particle " + name + " has a four-momentum too large to square";
    if (q.E <= 0.0) return "particle " + name + " has no positive energy" + values;
    if (q.E < p) return "particle " + name + " has E < |p|" + values;
    largest = std::max({largest, std::abs(q.E), p});
  }
  return "its four-momenta are physical but their amplitudes are not finite (components up to " +
         std::to_string(largest) + " GeV)";
}

}  // namespace

void analysis::refuseNonFiniteAmplitudes(const std::vector<std::string>& order) const {
  static const char* keys[] = {"phsp", "data", "bkg"};
  static const char* labels[] = {"phase space", "data", "background"};
  const std::size_t perEvent = static_cast<std::size_t>(n_polarizations_) * n_amplitudes_;
  if (perEvent == 0) return;
  for (std::size_t g = 0; g < d_amplitudes_.size(); ++g) {
    const std::size_t size = static_cast<std::size_t>(gpu_amp_offsets_[g].back());
    if (size == 0) continue;
    DeviceGuard onDevice(static_cast<int>(g));
    // One pass over the buffer (a find stops early but runs one reduction per slice of it).
    const std::size_t found = thrust::transform_reduce(
        thrust::device, thrust::counting_iterator<std::size_t>(0), thrust::counting_iterator<std::size_t>(size),
        NonFiniteIndex{d_amplitudes_[g].get(), size}, size, thrust::minimum<std::size_t>());
    if (found == size) continue;
    const std::size_t deviceEvent = found / perEvent;
    const std::vector<int>& starts = gpu_event_offsets_[g];
    std::size_t s = 0;
    while (s + 2 < starts.size() && deviceEvent >= static_cast<std::size_t>(starts[s + 1])) ++s;
    std::size_t event = deviceEvent - static_cast<std::size_t>(starts[s]);
    for (std::size_t h = 0; h < g; ++h) event += static_cast<std::size_t>(gpu_event_counts_[h][s]);
    const std::vector<std::string>& fileinfo = config_.getDataFiles().at(keys[s]);
    throw std::invalid_argument("the " + std::string(labels[s]) + " sample \"" + keys[s] + "\" (" +
                                (fileinfo.size() > 1 ? fileinfo[1] : std::string()) + "): event " +
                                std::to_string(event) + " (counted from 0) gives amplitudes that are not finite: " +
                                nonFiniteReason(gpu_momenta_[g], order, deviceEvent));
  }
}

std::vector<DeviceBuffer<float2>> analysis::calculateAmplitudes(const std::vector<MomentaMap>& momenta,
                                                                AmpCalc* calc) const {
  std::vector<DeviceBuffer<float2>> amps;
  for (int g = 0; g < n_gpus_; ++g) {
    const std::size_t n = gpu_amp_offsets_.at(g).back();
    amps.emplace_back(g, n, "the amplitude buffer");
  }
  std::vector<float2*> ampPointers;
  for (const auto& b : amps) ampPointers.push_back(b.get());

  const auto& chains = config_.getDecayChains();
  const auto links = chainLinks(config_.getConstraints(), chains);
  // Per chain: the resonance names of every block it registered, to pair the blocks of linked chains.
  std::map<std::string, std::vector<std::vector<std::string>>> registered;
  int column = 0;
  for (const auto& chain : chains) {
    ChainInfo info;
    for (const auto& ci : chain_infos_) {
      if (ci.name == chain.name) {
        info = ci;
        break;
      }
    }
    bool boson = true;
    const auto mappings = exchangeMappings(chain, config_.getDataOrder(), particles_, &boson);
    for (const auto& placeholders : info.combinations) {
      auto topology = buildTopology(chain, placeholders, mappings, boson);
      const auto combinations = resonanceCombinations(info, placeholders);
      if (combinations.empty()) continue;
      topology->computeSLAmps(momenta);
      const int nSL = static_cast<int>(topology->getNSLCombs());
      for (const auto& combination : combinations) {
        if (column + nSL > n_amplitudes_)
          throw std::runtime_error("decay chain \"" + chain.name + "\" gives more amplitude columns than the " +
                                   std::to_string(n_amplitudes_) + " amplitudes of the decay model");
        topology->getAmps(ampPointers, combination, column, n_amplitudes_, gpu_event_offsets_, gpu_amp_offsets_,
                          config_.getBfD());
        if (calc != nullptr) {
          const std::vector<std::string> names = resonanceNames(combination);
          std::set<std::string> shared;
          std::map<std::string, std::string> sharedChains;
          transPartner(links, registered, chain.name, names, &shared, &sharedChains);
          std::vector<std::vector<int>> freeIndices;
          std::vector<std::vector<std::vector<double>>> ranges;
          freeParameters(combination, config_.getResonances(), &freeIndices, &ranges);
          calc->addBlock(topology, combination, column, freeIndices, ranges, shared, {}, chain.name, sharedChains);
          registered[chain.name].push_back(names);
        }
        column += nSL;
      }
    }
  }
  if (column != n_amplitudes_)
    throw std::runtime_error("the amplitude calculation filled " + std::to_string(column) + " of the " +
                             std::to_string(n_amplitudes_) + " amplitude columns of the decay model");
  return amps;
}

std::shared_ptr<AmpCasDecay> analysis::buildTopology(const DecayChainConfig& chain,
                                                     const std::vector<Particle>& placeholders,
                                                     const std::vector<std::map<std::string, int>>& mappings,
                                                     bool boson) const {
  auto topology = std::make_shared<AmpCasDecay>(particles_);
  topology->setNPolarizations(n_polarizations_);
  topology->setNPolarizationsTotal(n_helicity_total_);
  topology->setPolarizationMap(polarization_map_);
  topology->setPermutedMappings(mappings, boson);
  const auto positions = particlePositions(particles_);
  const auto placeholderOf = placeholderMap(placeholders);
  for (const auto& step : chain.steps)
    topology->addDecay(
        stepVertex(step, particles_, positions, placeholderOf, chain.symmetrize, config_.getGlobalMaxL()),
        step.mother, step.daughters.at(0), step.daughters.at(1));
  return topology;
}

}  // namespace ornex
