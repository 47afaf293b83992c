#include "config/DecayInfo.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <limits>
#include <set>
#include <stdexcept>
#include <tuple>

#include "config/StepVertex.h"
#include "physics/Amp2BD.h"
#include "amplitudes/AmpCalc.h"
#include "amplitudes/AmpCasDecay.h"
#include "Backend.h"

namespace ornex {

namespace decay_info_detail {

/// One step of a placeholder combination, as the expansion sees it.
struct StepInfo {
  std::string mother;
  std::string d1;
  std::string d2;
  std::array<int, 3> J{};
  std::array<int, 3> P{};
  bool identical = false;
  bool boson = true;
  bool p_break = false;
  bool is_bf = true;
  std::vector<SL> sl;
};

/// What the expansion counts against the limits of DecayInfo.h, over all chains of the model.
class ExpansionBudget {
 public:
  std::size_t topologies = 0;
  std::size_t resonanceCombinations = 0;
  std::size_t amplitudes = 0;
  std::size_t work = 0;

  /// Adds `amount` to `counter`; throws std::runtime_error naming the chain when that passes `limit`.
  void charge(std::size_t& counter, std::size_t limit, std::size_t amount, const std::string& chainName,
              const std::string& what) {
    if (amount <= limit && counter + amount <= limit) {
      counter += amount;
      return;
    }
    const std::string added =
        amount == std::numeric_limits<std::size_t>::max() ? "too many to count" : std::to_string(amount);
    throw std::runtime_error("decay chain \"" + chainName + "\" adds " + added + " " + what + " to the " +
                             std::to_string(counter) + " of the model before it, past the " + std::to_string(limit) +
                             " a model may have");
  }
};

const char* const kWorkText =
    "vertex entries (each vertex built counts its spin-orbit couplings, each topology the configured particles, its "
    "steps, placeholders and candidates, each resonance combination its placeholders and, per step, one plus the "
    "step's spin-orbit couplings and the resonances of its key, each amplitude column the steps of its chain)";

/// Everything the expansion of one chain shares between its topologies.
struct ChainExpansion {
  const DecayChainConfig& chain;
  ChainInfo& info;
  const std::map<std::string, std::size_t>& particleIndex;  ///< particle name -> position in the particle list
  int maxL;
  ExpansionBudget& budget;
  std::map<std::string, std::string>& chainKeyOwner;   ///< chain key -> the chain that made it, over all chains
  std::map<std::string, std::string>& amplitudeOwner;  ///< amplitude name -> the chain that made it
  /// (placeholder, candidate) -> its free parameter names, given once per chain at the candidate's first
  /// resonance combination, where the fit gives it its slots.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>>& freeParamNames;
};

/// a * b, or the largest size_t when that does not fit.
std::size_t cappedProduct(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
  return a * b;
}

std::size_t productSize(const std::vector<std::size_t>& sizes) {
  std::size_t product = 1;
  for (std::size_t size : sizes) product = cappedProduct(product, size);
  return product;
}

/// The number of combinations that cartesianProduct(lists) makes, capped at the largest size_t.
template <typename T>
std::size_t productSize(const std::vector<std::vector<T>>& lists) {
  std::vector<std::size_t> sizes;
  for (const auto& list : lists) sizes.push_back(list.size());
  return productSize(sizes);
}

/// Every combination of one element per list, the last list varying fastest; one empty combination for no lists.
/// Each combination is written once, element by element (an odometer over the lists), so the time is the size of
/// the result.
template <typename T>
std::vector<std::vector<T>> cartesianProduct(const std::vector<std::vector<T>>& lists) {
  const std::size_t count = productSize(lists);
  std::vector<std::vector<T>> combinations;
  combinations.reserve(count);
  std::vector<std::size_t> digits(lists.size(), 0);
  for (std::size_t n = 0; n < count; ++n) {
    std::vector<T> combination;
    combination.reserve(lists.size());
    for (std::size_t k = 0; k < lists.size(); ++k) combination.push_back(lists[k][digits[k]]);
    combinations.push_back(std::move(combination));
    for (std::size_t k = lists.size(); k-- > 0;) {
      if (++digits[k] < lists[k].size()) break;
      digits[k] = 0;
    }
  }
  return combinations;
}

std::string parityText(int P) {
  if (P == 1) return "+)";
  if (P == -1) return "-)";
  return ")";
}

std::string jpText(const std::vector<int>& jp) {
  return "[J=" + spinText(jp[0]) + ", P=" + std::to_string(jp[1]) + "]";
}

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) text += (i > 0 ? separator : "") + items[i];
  return text;
}

/// "psi(1-)→X(1-)pi0(0-) {(1,1)}, ...": the steps of one topology with their spins and couplings.
std::string stepLine(const std::vector<StepInfo>& stepInfos) {
  std::string line;
  for (std::size_t k = 0; k < stepInfos.size(); ++k) {
    const auto& s = stepInfos[k];
    if (k > 0) line += ", ";
    line += s.mother + "(" + spinText(s.J[0]) + parityText(s.P[0]) + "→" + s.d1 + "(" + spinText(s.J[1]) +
            parityText(s.P[1]) + s.d2 + "(" + spinText(s.J[2]) + parityText(s.P[2]) + " {";
    for (std::size_t i = 0; i < s.sl.size(); ++i)
      line += (i > 0 ? " (" : "(") + spinText(s.sl[i].S) + "," + std::to_string(s.sl[i].L) + ")";
    line += "}";
  }
  return line;
}

/// "Res: {a, c} {a, d}": the resonance combinations of one topology.
std::string resonanceLine(const std::vector<ResonanceCombination>& combinations) {
  std::string line = "Res:";
  for (const auto& combination : combinations) {
    std::vector<std::string> names;
    for (const auto& pair : combination) names.push_back(pair.second);
    line += " {" + joined(names, ", ") + "}";
  }
  return line;
}

/// The pairs of a resonance combination by placeholder (tag): tag -> positions in the combination, ascending.
using PairsByTag = std::map<std::string, std::vector<std::size_t>>;

PairsByTag pairsByTag(const ResonanceCombination& rc) {
  PairsByTag byTag;
  for (std::size_t i = 0; i < rc.size(); ++i) byTag[rc[i].first].push_back(i);
  return byTag;
}

/// The builder key of a step within a resonance combination. Every resonance of the step goes into it: a vertex
/// with two placeholders (psi -> a c against psi -> a d) is a different decay for each resonance pair and needs
/// its own spin-orbit couplings. The resonances come in combination order, each pair once.
std::string stepKey(const std::string& chainName, const StepInfo& s, const ResonanceCombination& rc,
                    const PairsByTag& byTag) {
  std::vector<std::size_t> positions;
  for (const std::string* name : {&s.mother, &s.d1, &s.d2}) {
    if ((name == &s.d1 && s.d1 == s.mother) || (name == &s.d2 && (s.d2 == s.mother || s.d2 == s.d1))) continue;
    const auto found = byTag.find(*name);
    if (found != byTag.end()) positions.insert(positions.end(), found->second.begin(), found->second.end());
  }
  std::sort(positions.begin(), positions.end());
  std::string stepResonance;
  for (std::size_t i : positions) stepResonance += (stepResonance.empty() ? "" : "_R") + rc[i].second;
  std::string key = chainName + "___" + s.mother + ">" + s.d1 + "," + s.d2 + "_J" + std::to_string(s.J[0]) + "-" +
                    std::to_string(s.J[1]) + "-" + std::to_string(s.J[2]) + "_P" + std::to_string(s.P[0]) + "-" +
                    std::to_string(s.P[1]) + "-" + std::to_string(s.P[2]);
  if (s.identical) key += s.boson ? "_idB" : "_idF";
  if (s.p_break) key += "_pb";
  if (!s.is_bf) key += "_nbf";
  return key + "_R" + stepResonance;
}

/// What naming one resonance combination of a topology costs: its chain key (one entry per placeholder) and, per
/// step, the step, its spin-orbit couplings (registered with the builder) and the resonances its key holds (every
/// placeholder copy named like the step's particles).
std::size_t namingWork(const std::vector<StepInfo>& stepInfos, const std::vector<Particle>& pc) {
  std::map<std::string, std::size_t> copies;
  for (const auto& placeholder : pc) ++copies[placeholder.name];
  std::size_t work = pc.size();
  for (const auto& s : stepInfos) {
    work += 1 + s.sl.size();
    for (const std::string* name : {&s.mother, &s.d1, &s.d2}) {
      if ((name == &s.d1 && s.d1 == s.mother) || (name == &s.d2 && (s.d2 == s.mother || s.d2 == s.d1))) continue;
      const auto found = copies.find(*name);
      if (found != copies.end()) work += found->second;
    }
  }
  return work;
}

std::vector<SLKey> slKeysOf(const std::vector<SL>& sl) {
  std::vector<SLKey> keys;
  for (const auto& coupling : sl) keys.push_back(SLKey{coupling.S, coupling.L});
  return keys;
}

}  // namespace decay_info_detail

std::string spinText(int m) {
  if (m % 2 != 0) return std::to_string((m - 1) / 2);
  return std::to_string(m - 1) + "/2";
}

void printJ(int m) { std::cout << spinText(m); }

DecayInfo::DecayInfo(const std::string& path) : config_(path) {
  if (config_.isValid()) initialize(config_);
}

DecayInfo::DecayInfo(const ConfigParser& parser) {
  if (parser.isValid()) initialize(parser);
}

void DecayInfo::initialize(const ConfigParser& parser) {
  particles_ = parser.getParticles();
  constraints_ = parser.getConstraints();
  buildDecayChains(parser.getDecayChains(), parser.getResonances(), parser.getGlobalMaxL());
  valid_ = true;
}

void DecayInfo::buildDecayChains(const std::vector<DecayChainConfig>& chains,
                                 const std::map<std::string, ResonanceConfig>& resonances, int maxL) {
  validateChains(chains);
  decay_info_detail::ExpansionBudget budget;
  const std::map<std::string, std::size_t> particleIndex = particlePositions(particles_);
  std::map<std::string, std::string> chainKeyOwner;
  std::map<std::string, std::string> amplitudeOwner;
  for (const auto& chain : chains) {
    ChainInfo info;
    info.name = chain.name;
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> freeParamNames;
    const std::vector<std::vector<Particle>> placeholderLists =
        matchCandidates(chain, resonances, info, freeParamNames);
    const std::size_t nTopologies = decay_info_detail::productSize(placeholderLists);
    budget.charge(budget.topologies, kMaxTopologies, nTopologies, chain.name,
                  "topologies (placeholder combinations: one spin-parity hypothesis per placeholder)");
    budget.charge(budget.work, kMaxExpansionWork,
                  decay_info_detail::cappedProduct(nTopologies, particles_.size() + chain.steps.size() +
                                                                    chain.resonanceChains.size()),
                  chain.name, decay_info_detail::kWorkText);
    info.combinations = decay_info_detail::cartesianProduct(placeholderLists);
    reportUnknownNames(chain, particleIndex);

    decay_info_detail::ChainExpansion expansion{chain, info, particleIndex, maxL, budget, chainKeyOwner,
                                                amplitudeOwner, freeParamNames};
    for (const auto& pc : info.combinations) expandTopology(expansion, pc);
    chainInfos_.push_back(info);
  }
  buildCouplingMatrix();
}

void DecayInfo::validateChains(const std::vector<DecayChainConfig>& chains) const {
  namespace detail = decay_info_detail;
  std::set<std::string> chainNames;
  for (const auto& chain : chains) {
    const std::string where = "decay chain \"" + chain.name + "\"";
    if (!chainNames.insert(chain.name).second)
      throw std::runtime_error("two decay chains are named \"" + chain.name +
                               "\"; they would share their couplings. Chain names must be unique");
    if (chain.steps.empty()) throw std::runtime_error(where + " has no decay steps");
    for (const auto& step : chain.steps) {
      if (step.daughters.size() != 2)
        throw std::runtime_error(where + ": the decay of \"" + step.mother + "\" has " +
                                 std::to_string(step.daughters.size()) + " daughters; a step needs exactly two");
    }
    for (const auto& placeholder : chain.resonanceChains) {
      std::set<std::vector<int>> seen;
      for (const auto& spinChain : placeholder.spinChains) {
        if (spinChain.jp.size() != 2)
          throw std::runtime_error(where + ": placeholder \"" + placeholder.name + "\" has a spin-parity key with " +
                                   std::to_string(spinChain.jp.size()) +
                                   " values; write it as [{J: j, P: p}] (J before P)");
        if (!seen.insert(spinChain.jp).second)
          throw std::runtime_error(where + ": placeholder \"" + placeholder.name + "\" has two spin chains with " +
                                   detail::jpText(spinChain.jp) + "; list all their candidates in one");
      }
    }
  }
  for (const auto& constraint : constraints_) {
    if (constraint.type != "trans" || constraint.names.size() < 2) continue;
    for (std::size_t k = 0; k < 2; ++k) {
      if (chainNames.count(constraint.names[k]) == 0)
        throw std::runtime_error("trans constraint [" + detail::joined(constraint.names, ", ") +
                                 "]: no decay chain is named \"" + constraint.names[k] + "\" (chains: " +
                                 detail::joined(std::vector<std::string>(chainNames.begin(), chainNames.end()), ", ") +
                                 ")");
    }
  }
}

std::vector<std::vector<Particle>> DecayInfo::matchCandidates(
    const DecayChainConfig& chain, const std::map<std::string, ResonanceConfig>& resonances, ChainInfo& info,
    std::map<std::pair<std::string, std::string>, std::vector<std::string>>& freeParamNames) const {
  const std::string where = "decay chain \"" + chain.name + "\"";
  std::vector<std::vector<Particle>> placeholderLists;
  for (const auto& rc : chain.resonanceChains) {
    std::vector<Particle> list;
    std::set<std::string> candidateNames;
    for (const auto& sc : rc.spinChains) {
      Particle placeholder;
      placeholder.name = rc.name;
      placeholder.J = sc.jp[0];
      placeholder.P = sc.jp[1];
      placeholder.mass = -1.0;
      std::vector<Resonance> candidates;
      for (const auto& name : sc.resonanceList) {
        const auto found = resonances.find(name);
        if (found == resonances.end() || found->second.J != sc.jp[0]) continue;
        if (!candidateNames.insert(name).second)
          throw std::runtime_error(where + ": resonance \"" + name + "\" is listed twice for placeholder \"" +
                                   rc.name + "\"; its combinations would share one coupling");
        const ResonanceConfig& config = found->second;
        std::vector<std::pair<double, double>> channels;
        for (const auto& channel : config.channels) {
          if (channel.size() >= 2) channels.emplace_back(channel[0], channel[1]);
        }
        candidates.emplace_back(name, rc.name, sc.jp[0], sc.jp[1], config.model, config.parameters, channels);
        // Named as the fit's slots are made: in the order of the free list, each parameter once.
        const Resonance& candidate = candidates.back();
        std::vector<std::string>& names = freeParamNames[{rc.name, name}];
        for (int k : expandFreeIndices(candidate.getOrderedParams(), config.freeIndices))
          names.push_back(name + "_" + candidate.getOrderedParamNames()[k]);
      }
      info.resonanceMap[{rc.name, sc.jp}] = candidates;
      list.push_back(placeholder);
    }
    placeholderLists.push_back(list);
  }
  return placeholderLists;
}

void DecayInfo::reportUnknownNames(const DecayChainConfig& chain,
                                   const std::map<std::string, std::size_t>& particleIndex) const {
  std::set<std::string> placeholders;
  for (const auto& rc : chain.resonanceChains) placeholders.insert(rc.name);
  std::set<std::string> reported;
  for (const auto& step : chain.steps) {
    for (const std::string& name : {step.mother, step.daughters[0], step.daughters[1]}) {
      if (particleIndex.count(name) > 0 || placeholders.count(name) > 0 || !reported.insert(name).second) continue;
      std::cerr << "Error: decay chain \"" << chain.name << "\": \"" << name
                << "\" is neither a configured particle nor a placeholder of the chain; its decay steps allow no "
                   "spin-orbit coupling and give no amplitudes"
                << std::endl;
    }
  }
}

std::vector<decay_info_detail::StepInfo> DecayInfo::stepInfosOf(decay_info_detail::ChainExpansion& expansion,
                                                                const std::vector<Particle>& pc,
                                                                AmpCasDecay& topology) const {
  const DecayChainConfig& chain = expansion.chain;
  const auto placeholders = placeholderMap(pc);
  std::vector<decay_info_detail::StepInfo> stepInfos;
  for (const auto& step : chain.steps) {
    decay_info_detail::StepInfo s;
    s.mother = step.mother;
    s.d1 = step.daughters[0];
    s.d2 = step.daughters[1];
    const Amp2BD vertex = stepVertex(step, particles_, expansion.particleIndex, placeholders, chain.symmetrize,
                                     expansion.maxL);
    s.J = vertex.getJValues();
    s.P = vertex.getParities();
    s.identical = vertex.isIdentical();
    s.boson = vertex.isBoson();
    s.p_break = step.p_break;
    s.is_bf = step.is_bf;
    expansion.budget.charge(expansion.budget.work, kMaxExpansionWork, vertex.getSL().size(), chain.name,
                            decay_info_detail::kWorkText);
    topology.addDecay(vertex, s.mother, s.d1, s.d2);
    s.sl = vertex.getSL();
    stepInfos.push_back(s);
  }
  return stepInfos;
}

void DecayInfo::expandTopology(decay_info_detail::ChainExpansion& expansion, const std::vector<Particle>& pc) {
  namespace detail = decay_info_detail;
  const DecayChainConfig& chain = expansion.chain;
  detail::ExpansionBudget& budget = expansion.budget;
  AmpCasDecay topology(particles_);
  const std::vector<detail::StepInfo> stepInfos = stepInfosOf(expansion, pc, topology);
  std::cout << detail::stepLine(stepInfos) << std::endl;

  std::vector<const std::vector<Resonance>*> candidates;
  std::size_t listed = 0;
  for (const auto& placeholder : pc) {
    candidates.push_back(&expansion.info.resonanceMap.at({placeholder.name, {placeholder.J, placeholder.P}}));
    listed += candidates.back()->size();
  }
  budget.charge(budget.work, kMaxExpansionWork, listed, chain.name, detail::kWorkText);
  std::vector<std::vector<std::pair<std::string, std::string>>> candidateLists;
  for (const auto* list : candidates) {
    candidateLists.emplace_back();
    for (const auto& candidate : *list) candidateLists.back().emplace_back(candidate.getTag(), candidate.getName());
  }
  const std::size_t nResonance = detail::productSize(candidateLists);
  budget.charge(budget.resonanceCombinations, kMaxResonanceCombinations, nResonance, chain.name,
                "resonance combinations");
  budget.charge(budget.work, kMaxExpansionWork, detail::cappedProduct(nResonance, detail::namingWork(stepInfos, pc)),
                chain.name, detail::kWorkText);
  std::vector<std::size_t> slCounts;
  for (const auto& s : stepInfos) slCounts.push_back(s.sl.size());
  const std::size_t nAmplitudes = detail::cappedProduct(nResonance, detail::productSize(slCounts));
  budget.charge(budget.amplitudes, kMaxAmplitudes, nAmplitudes, chain.name, "amplitude columns");
  budget.charge(budget.work, kMaxExpansionWork, detail::cappedProduct(nAmplitudes, stepInfos.size()), chain.name,
                detail::kWorkText);

  const std::vector<detail::ResonanceCombination> resonanceCombinations = detail::cartesianProduct(candidateLists);
  if (!resonanceCombinations.empty()) std::cout << detail::resonanceLine(resonanceCombinations) << std::endl;
  // Only a topology with amplitudes needs its SL combinations; one without may have too many to list.
  const std::vector<std::vector<SL>> slCombinations =
      nAmplitudes > 0 ? topology.getSLCombinations() : std::vector<std::vector<SL>>{};
  for (const auto& rc : resonanceCombinations) registerResonanceCombination(expansion, stepInfos, slCombinations, rc);
}

void DecayInfo::registerResonanceCombination(decay_info_detail::ChainExpansion& expansion,
                                             const std::vector<decay_info_detail::StepInfo>& stepInfos,
                                             const std::vector<std::vector<SL>>& slCombinations,
                                             const decay_info_detail::ResonanceCombination& rc) {
  namespace detail = decay_info_detail;
  const DecayChainConfig& chain = expansion.chain;
  const std::string where = "decay chain \"" + chain.name + "\"";
  const detail::PairsByTag byTag = detail::pairsByTag(rc);
  auto substitute = [&](const std::string& name) {
    const auto found = byTag.find(name);
    return found == byTag.end() ? name : rc[found->second.front()].second;
  };
  auto stepLabel = [&](const detail::StepInfo& s) {
    return substitute(s.mother) + "→" + substitute(s.d1) + "+" + substitute(s.d2);
  };
  std::vector<std::string> labels;
  for (const auto& s : stepInfos) labels.push_back(stepLabel(s));
  const std::string label = detail::joined(labels, "_");

  std::string chainKey = chain.name;
  for (const auto& pair : rc) chainKey += "_" + pair.first + "[" + pair.second + "]";
  const auto owner = expansion.chainKeyOwner.emplace(chainKey, chain.name);
  if (!owner.second)
    throw std::runtime_error(where + ": the resonance combination \"" + label + "\" has the chain key \"" + chainKey +
                             "\", which decay chain \"" + owner.first->second +
                             "\" already uses; they would share one coupling");
  chainLabels_[chainKey] = label;
  builder_.addChainKey(chainKey, chain.name, rc);
  for (const auto& pair : rc) {
    auto names = expansion.freeParamNames.find(pair);
    if (names == expansion.freeParamNames.end()) continue;
    resonanceParamNames_.insert(resonanceParamNames_.end(), names->second.begin(), names->second.end());
    expansion.freeParamNames.erase(names);
  }

  std::vector<int> stepIndices;
  for (std::size_t k = 0; k < stepInfos.size(); ++k) {
    const auto& s = stepInfos[k];
    const std::string key = detail::stepKey(chain.name, s, rc, byTag);
    stepIndices.push_back(builder_.addStep(key, labels[k], detail::slKeysOf(s.sl)));
  }

  // Position of each (2S+1, L) in the registered step's SL keys, looked up once per step.
  std::vector<std::map<std::pair<int, int>, int>> positions(stepIndices.size());
  if (!slCombinations.empty()) {
    for (std::size_t k = 0; k < stepIndices.size(); ++k) {
      const auto& keys = builder_.getSteps()[stepIndices[k]].slKeys;
      for (std::size_t i = 0; i < keys.size(); ++i) positions[k].emplace(std::make_pair(keys[i].S, keys[i].L), i);
    }
  }
  slCombinationCounts_.push_back(static_cast<int>(slCombinations.size()));
  for (const auto& c : slCombinations) {
    std::vector<std::string> pieces;
    for (std::size_t k = 0; k < c.size() && k < stepInfos.size(); ++k) {
      pieces.push_back(labels[k] + "_SL(" + std::to_string(c[k].S) + "," + std::to_string(c[k].L) + ")");
    }
    const std::string name = detail::joined(pieces, "_");
    const auto ampOwner = expansion.amplitudeOwner.emplace(name, chain.name);
    if (!ampOwner.second)
      throw std::runtime_error(where + " and decay chain \"" + ampOwner.first->second +
                               "\" both give the amplitude \"" + name + "\"; amplitude names must be unique");
    amplitudeNames_.push_back(name);
    std::vector<std::pair<int, int>> pairs;
    for (std::size_t k = 0; k < c.size() && k < stepIndices.size(); ++k) {
      const auto found = positions[k].find({c[k].S, c[k].L});
      pairs.emplace_back(stepIndices[k], found == positions[k].end() ? -1 : found->second);
    }
    builder_.addAmplitude(static_cast<int>(amplitudeNames_.size()) - 1, chainKey, pairs);
  }
  resonanceNames_.push_back(label);
}

void DecayInfo::buildCouplingMatrix() {
  if (amplitudeNames_.empty()) return;
  std::vector<std::vector<std::string>> transNames;
  std::vector<std::complex<double>> ratios;
  for (const auto& constraint : constraints_) {
    if (constraint.type != "trans") continue;
    transNames.push_back(constraint.names);
    ratios.push_back(constraint.values.empty() ? std::complex<double>(1.0, 0.0) : constraint.values[0]);
  }
  couplingMatrix_ = builder_.buildWithTrans(transNames, ratios);
  hasCouplingMatrix_ = true;
  for (const auto& key : couplingMatrix_.chainParamNames) {
    const auto found = chainLabels_.find(key);
    paramNames_.push_back(found != chainLabels_.end() ? found->second : key);
  }
  nChainParams_ = static_cast<int>(couplingMatrix_.chainParamNames.size());
  for (const auto& step : couplingMatrix_.steps) {
    if (step.paramOffset < 0) continue;
    for (int j = 1; j < step.n_sl(); ++j) {
      paramNames_.push_back(step.label + "_SL(" + std::to_string(step.slKeys[j].S) + "," +
                            std::to_string(step.slKeys[j].L) + ")");
    }
  }
}

void DecayInfo::print() const {
  std::printf("=== DecayInfo ===\n");
  std::printf("Particles: %zu\n", particles_.size());
  for (const auto& particle : particles_)
    std::printf("  %s J=%d P=%d mass=%.4f\n", particle.name.c_str(), particle.J, particle.P, particle.mass);
  std::printf("Chains: %zu\n", chainInfos_.size());
  // An invalid model has no chains: what a failed reading kept of the file is not shown as if it were one.
  if (valid_) {
    for (const auto& chain : config_.getDecayChains()) {
      std::vector<std::string> steps;
      for (const auto& step : chain.steps) {
        steps.push_back(step.mother + "→" + (step.daughters.size() > 0 ? step.daughters[0] : "") + "+" +
                        (step.daughters.size() > 1 ? step.daughters[1] : ""));
      }
      std::printf("  %s: %s\n", chain.name.c_str(), decay_info_detail::joined(steps, "_").c_str());
    }
  }
  std::printf("Amplitudes: %zu\n", amplitudeNames_.size());
  for (std::size_t i = 0; i < amplitudeNames_.size(); ++i) std::printf("  [%zu] %s\n", i, amplitudeNames_[i].c_str());
  std::printf("Constraints (%zu):\n", constraints_.size());
  for (const auto& constraint : constraints_) {
    std::printf("  trans: [%s]", decay_info_detail::joined(constraint.names, ", ").c_str());
    if (!constraint.values.empty()) std::printf(" = (%.1f)", constraint.values[0].real());
    std::printf("\n");
  }
  std::printf("Param names (%zu):\n", paramNames_.size());
  for (std::size_t i = 0; i < paramNames_.size(); ++i) std::printf("  [%zu] %s\n", i, paramNames_[i].c_str());
  std::printf("Resonance theta params (%zu):\n", resonanceParamNames_.size());
  for (std::size_t i = 0; i < resonanceParamNames_.size(); ++i)
    std::printf("  [%zu] %s\n", i, resonanceParamNames_[i].c_str());
  std::fflush(stdout);
}

}  // namespace ornex
