#include "config/DecayInfo.h"

#include <array>
#include <cstdio>
#include <iostream>
#include <set>
#include <stdexcept>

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

using ResonanceCombination = std::vector<std::pair<std::string, std::string>>;  // (tag, resonance name)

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
  namespace detail = decay_info_detail;

  // Refuse what the model cannot express before anything is built.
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

  std::map<std::string, std::string> chainKeyOwner;
  std::map<std::string, std::string> amplitudeOwner;
  for (const auto& chain : chains) {
    const std::string where = "decay chain \"" + chain.name + "\"";
    ChainInfo info;
    info.name = chain.name;

    std::vector<std::vector<Particle>> placeholderLists;
    // (placeholder, candidate) -> its free parameter names, given once per chain at the candidate's first
    // resonance combination, where the fit gives it its slots.
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> freeParamNames;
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

    std::vector<std::vector<Particle>> combinations(1);
    for (const auto& list : placeholderLists) {
      std::vector<std::vector<Particle>> extended;
      for (const auto& combination : combinations) {
        for (const auto& placeholder : list) {
          extended.push_back(combination);
          extended.back().push_back(placeholder);
        }
      }
      combinations = std::move(extended);
    }
    info.combinations = combinations;

    std::set<std::string> known;
    for (const auto& particle : particles_) known.insert(particle.name);
    for (const auto& rc : chain.resonanceChains) known.insert(rc.name);
    std::set<std::string> reported;
    for (const auto& step : chain.steps) {
      for (const std::string& name : {step.mother, step.daughters[0], step.daughters[1]}) {
        if (known.count(name) > 0 || !reported.insert(name).second) continue;
        std::cerr << "Error: " << where << ": \"" << name
                  << "\" is neither a configured particle nor a placeholder of the chain; its decay steps allow no "
                     "spin-orbit coupling and give no amplitudes"
                  << std::endl;
      }
    }

    for (const auto& pc : combinations) {
      AmpCasDecay topology(particles_);
      std::vector<detail::StepInfo> stepInfos;
      for (const auto& step : chain.steps) {
        detail::StepInfo s;
        s.mother = step.mother;
        s.d1 = step.daughters[0];
        s.d2 = step.daughters[1];
        auto match = [&](const std::string& name, int J, int P) {
          const std::array<const std::string*, 3> names{&s.mother, &s.d1, &s.d2};
          for (std::size_t k = 0; k < 3; ++k) {
            if (name == *names[k]) {
              s.J[k] = J;
              s.P[k] = P;
            }
          }
        };
        for (const auto& particle : particles_) match(particle.name, particle.J, particle.P);
        for (const auto& placeholder : pc) match(placeholder.name, placeholder.J, placeholder.P);
        if (chain.symmetrize) {
          const Particle* a = nullptr;
          const Particle* b = nullptr;
          for (const auto& particle : particles_) {
            if (particle.name == s.d1) a = &particle;
            if (particle.name == s.d2) b = &particle;
          }
          if (a != nullptr && b != nullptr && !a->identicalGroup.empty() && a->identicalGroup == b->identicalGroup) {
            s.identical = true;
            s.boson = !a->is_fermion();
          }
        }
        s.p_break = step.p_break;
        s.is_bf = step.is_bf;
        const Amp2BD vertex(s.J, s.P, s.identical, s.boson, maxL, s.p_break, s.is_bf);
        topology.addDecay(vertex, s.mother, s.d1, s.d2);
        s.sl = vertex.getSL();
        stepInfos.push_back(s);
      }
      const auto slCombinations = topology.getSLCombinations();

      std::string stepLine;
      for (std::size_t k = 0; k < stepInfos.size(); ++k) {
        const auto& s = stepInfos[k];
        if (k > 0) stepLine += ", ";
        stepLine += s.mother + "(" + spinText(s.J[0]) + detail::parityText(s.P[0]) + "→" + s.d1 + "(" +
                    spinText(s.J[1]) + detail::parityText(s.P[1]) + s.d2 + "(" + spinText(s.J[2]) +
                    detail::parityText(s.P[2]) + " {";
        for (std::size_t i = 0; i < s.sl.size(); ++i)
          stepLine += (i > 0 ? " (" : "(") + spinText(s.sl[i].S) + "," + std::to_string(s.sl[i].L) + ")";
        stepLine += "}";
      }
      std::cout << stepLine << std::endl;

      std::vector<detail::ResonanceCombination> resonanceCombinations(1);
      for (const auto& placeholder : pc) {
        const auto& candidates = info.resonanceMap[{placeholder.name, {placeholder.J, placeholder.P}}];
        std::vector<detail::ResonanceCombination> extended;
        for (const auto& combination : resonanceCombinations) {
          for (const auto& candidate : candidates) {
            extended.push_back(combination);
            extended.back().emplace_back(candidate.getTag(), candidate.getName());
          }
        }
        resonanceCombinations = std::move(extended);
      }
      if (!resonanceCombinations.empty()) {
        std::string line = "Res:";
        for (const auto& combination : resonanceCombinations) {
          std::vector<std::string> names;
          for (const auto& pair : combination) names.push_back(pair.second);
          line += " {" + detail::joined(names, ", ") + "}";
        }
        std::cout << line << std::endl;
      }

      for (const auto& rc : resonanceCombinations) {
        auto substitute = [&](const std::string& name) {
          for (const auto& pair : rc) {
            if (pair.first == name) return pair.second;
          }
          return name;
        };
        auto stepLabel = [&](const detail::StepInfo& s) {
          return substitute(s.mother) + "→" + substitute(s.d1) + "+" + substitute(s.d2);
        };
        std::vector<std::string> labels;
        for (const auto& s : stepInfos) labels.push_back(stepLabel(s));
        const std::string label = detail::joined(labels, "_");

        std::string chainKey = chain.name;
        for (const auto& pair : rc) chainKey += "_" + pair.first + "[" + pair.second + "]";
        const auto owner = chainKeyOwner.emplace(chainKey, chain.name);
        if (!owner.second)
          throw std::runtime_error(where + ": the resonance combination \"" + label + "\" has the chain key \"" +
                                   chainKey + "\", which decay chain \"" + owner.first->second +
                                   "\" already uses; they would share one coupling");
        chainLabels_[chainKey] = label;
        builder_.addChainKey(chainKey, chain.name, rc);
        for (const auto& pair : rc) {
          auto names = freeParamNames.find(pair);
          if (names == freeParamNames.end()) continue;
          resonanceParamNames_.insert(resonanceParamNames_.end(), names->second.begin(), names->second.end());
          freeParamNames.erase(names);
        }

        std::vector<int> stepIndices;
        for (const auto& s : stepInfos) {
          // Every resonance of the step goes into its key: a vertex with two placeholders (psi -> a c against
          // psi -> a d) is a different decay for each resonance pair and needs its own spin-orbit couplings.
          std::string stepResonance;
          for (const auto& pair : rc) {
            if (pair.first == s.mother || pair.first == s.d1 || pair.first == s.d2)
              stepResonance += (stepResonance.empty() ? "" : "_R") + pair.second;
          }
          std::string key = chain.name + "___" + s.mother + ">" + s.d1 + "," + s.d2 + "_J" + std::to_string(s.J[0]) +
                            "-" + std::to_string(s.J[1]) + "-" + std::to_string(s.J[2]) + "_P" +
                            std::to_string(s.P[0]) + "-" + std::to_string(s.P[1]) + "-" + std::to_string(s.P[2]);
          if (s.identical) key += s.boson ? "_idB" : "_idF";
          if (s.p_break) key += "_pb";
          if (!s.is_bf) key += "_nbf";
          key += "_R" + stepResonance;
          std::vector<SLKey> slKeys;
          for (const auto& sl : s.sl) slKeys.push_back(SLKey{sl.S, sl.L});
          stepIndices.push_back(builder_.addStep(key, stepLabel(s), slKeys));
        }

        slCombinationCounts_.push_back(static_cast<int>(slCombinations.size()));
        for (const auto& c : slCombinations) {
          std::vector<std::string> pieces;
          for (std::size_t k = 0; k < c.size() && k < stepInfos.size(); ++k) {
            pieces.push_back(stepLabel(stepInfos[k]) + "_SL(" + std::to_string(c[k].S) + "," +
                             std::to_string(c[k].L) + ")");
          }
          const std::string name = detail::joined(pieces, "_");
          const auto ampOwner = amplitudeOwner.emplace(name, chain.name);
          if (!ampOwner.second)
            throw std::runtime_error(where + " and decay chain \"" + ampOwner.first->second +
                                     "\" both give the amplitude \"" + name + "\"; amplitude names must be unique");
          amplitudeNames_.push_back(name);
          std::vector<std::pair<int, int>> pairs;
          for (std::size_t k = 0; k < c.size() && k < stepIndices.size(); ++k) {
            const auto& keys = builder_.getSteps()[stepIndices[k]].slKeys;
            int position = -1;
            for (std::size_t i = 0; i < keys.size(); ++i) {
              if (keys[i].S == c[k].S && keys[i].L == c[k].L) {
                position = static_cast<int>(i);
                break;
              }
            }
            pairs.emplace_back(stepIndices[k], position);
          }
          builder_.addAmplitude(static_cast<int>(amplitudeNames_.size()) - 1, chainKey, pairs);
        }
        resonanceNames_.push_back(label);
      }
    }
    chainInfos_.push_back(info);
  }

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
  for (const auto& chain : config_.getDecayChains()) {
    std::vector<std::string> steps;
    for (const auto& step : chain.steps) {
      steps.push_back(step.mother + "→" + (step.daughters.size() > 0 ? step.daughters[0] : "") + "+" +
                      (step.daughters.size() > 1 ? step.daughters[1] : ""));
    }
    std::printf("  %s: %s\n", chain.name.c_str(), decay_info_detail::joined(steps, "_").c_str());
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
