#include <deque>
#include <iostream>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Backend.h"
#include "config/ConfigParser.h"
#include "config/DecayChainReader.h"

namespace ornex {

namespace decay_chain_reader_detail {

bool isReservedKey(const std::string& key) {
  return key == "intermediates" || key == "legend" || key == "legends" || key == "symmetrize";
}

/// The spin chains of one spin-chain map: each key [{J: j}, {P: p}] (or [{J: j, P: p}]) -> candidate list.
void readSpinChainMap(const YAML::Node& map, ResonanceChainConfig& out) {
  for (const auto& kv : map) {
    SpinChainConfig chain;
    if (kv.first.IsSequence()) {
      for (const auto& element : kv.first) {
        if (element["J"]) {
          const std::string text = element["J"].as<std::string>();
          try {
            chain.jp.push_back(spinMultiplicity(text));
          } catch (const std::invalid_argument& e) {
            throw std::invalid_argument("placeholder \"" + out.name + "\" J: " + e.what());
          }
        }
        if (element["P"]) chain.jp.push_back(element["P"].as<int>());
      }
    }
    chain.resonanceList = kv.second.as<std::vector<std::string>>();
    out.spinChains.push_back(chain);
  }
}

IntDecay readIntDecay(const YAML::Node& node) {
  IntDecay decay;
  decay.d1 = node[0].as<std::string>();
  decay.d2 = node[1].as<std::string>();
  if (node.size() >= 3 && node[2].IsMap()) {
    if (node[2]["is_bf"]) decay.is_bf = node[2]["is_bf"].as<bool>();
    if (node[2]["p_break"]) decay.p_break = node[2]["p_break"].as<bool>();
  }
  return decay;
}

/// A flag of the top-element options: a single bool sets both values, a list [top, next] each.
void readTopFlag(const YAML::Node& node, bool& top, bool& next) {
  if (node.IsSequence()) {
    top = node[0].as<bool>();
    next = node[1].as<bool>();
  } else {
    top = next = node.as<bool>();
  }
}

std::string joinPath(const std::vector<std::string>& path, const std::string& last) {
  std::string text;
  for (const auto& name : path) text += name + " -> ";
  return text + last;
}

}  // namespace decay_chain_reader_detail

void ConfigParser::parseDecayChains(const YAML::Node& node) {
  namespace detail = decay_chain_reader_detail;
  for (const auto& chainEntry : node) {
    const std::string chainName = chainEntry.first.as<std::string>();
    const YAML::Node& M = chainEntry.second;
    if (!M.IsMap()) throw YAML::Exception(M.Mark(), "decay chain \"" + chainName + "\" must be a map");

    std::string topKey;
    if (!M["decay"]) {
      for (const auto& kv : M) {
        const std::string key = kv.first.as<std::string>();
        if (key == "intermediates" || key == "legend" || key == "symmetrize") continue;
        const YAML::Node& value = kv.second;
        if (findParticle(key) != nullptr && value.IsSequence() && value.size() > 0 && value[0].IsSequence() &&
            value[0].size() == 2) {
          topKey = key;
          break;
        }
      }
    }

    if (topKey.empty()) {
      DecayChainConfig chain;
      chain.name = chainName;
      if (M["decay"]) {
        const YAML::Node& decay = M["decay"];
        if (!decay.IsSequence())
          throw YAML::Exception(decay.Mark(), "\"decay\" of chain \"" + chainName + "\" must be a list of steps");
        for (const auto& element : decay) {
          if (!element.IsMap())
            throw YAML::Exception(element.Mark(),
                                  "a step of chain \"" + chainName + "\" must be a map mother: [d1, d2]");
          for (const auto& kv : element) {
            DecayStep step;
            step.mother = kv.first.as<std::string>();
            const YAML::Node& value = kv.second;
            if (value.IsSequence()) {
              step.daughters = value.as<std::vector<std::string>>();
            } else if (value.IsMap()) {
              step.daughters = value["daughters"].as<std::vector<std::string>>();
              if (value["is_bf"]) step.is_bf = value["is_bf"].as<bool>();
              if (value["p_break"]) step.p_break = value["p_break"].as<bool>();
            }
            chain.steps.push_back(step);
          }
        }
      }
      for (const auto& kv : M) {
        const std::string key = kv.first.as<std::string>();
        if (key == "decay" || key == "legend" || key == "symmetrize") continue;
        ResonanceChainConfig placeholder;
        placeholder.name = key;
        for (const auto& element : kv.second) {
          if (!element.IsMap())
            throw YAML::Exception(element.Mark(), "placeholder \"" + key + "\" of chain \"" + chainName +
                                                      "\" must list spin-chain maps such as {[{J: 1, P: -1}]: [name]}");
          detail::readSpinChainMap(element, placeholder);
        }
        chain.resonanceChains.push_back(placeholder);
      }
      if (M["legend"]) chain.legendTokens = M["legend"].as<std::vector<std::string>>();
      if (M["symmetrize"]) chain.symmetrize = M["symmetrize"].as<bool>();
      decayChains.push_back(chain);
      continue;
    }

    // Compact form: tables first.
    std::map<std::string, std::vector<IntDecay>> decays;
    for (const auto& kv : M) {
      const std::string key = kv.first.as<std::string>();
      if (key == topKey || detail::isReservedKey(key)) continue;
      const YAML::Node& value = kv.second;
      if (!value.IsSequence() || value.size() == 0) continue;
      if (value[0].IsSequence()) {
        for (const auto& element : value) decays[key].push_back(detail::readIntDecay(element));
      } else if (value.size() >= 2 && value[0].IsScalar()) {
        decays[key].push_back(detail::readIntDecay(value));
      }
    }
    std::map<std::string, ResonanceChainConfig> placeholders;
    if (M["intermediates"]) {
      for (const auto& kv : M["intermediates"]) {
        ResonanceChainConfig placeholder;
        placeholder.name = kv.first.as<std::string>();
        for (const auto& element : kv.second) {
          if (element.IsMap()) {
            detail::readSpinChainMap(element, placeholder);
          } else if (element.IsSequence()) {
            std::map<std::pair<int, int>, std::vector<std::string>> groups;
            for (const auto& nameNode : element) {
              const std::string name = nameNode.as<std::string>();
              const auto found = resonances.find(name);
              if (found == resonances.end()) {
                std::cerr << "Warning: resonance '" << name << "' not found in Resonances section" << std::endl;
                continue;
              }
              groups[{found->second.J, found->second.P}].push_back(name);
            }
            for (const auto& [jp, names] : groups) {
              SpinChainConfig chain;
              chain.jp = {jp.first, jp.second};
              chain.resonanceList = names;
              placeholder.spinChains.push_back(chain);
            }
          }
        }
        placeholders[placeholder.name] = placeholder;
      }
    }
    const bool defaultSymmetrize = M["symmetrize"] ? M["symmetrize"].as<bool>() : false;
    std::vector<std::vector<std::string>> legendLists;
    if (M["legends"] && M["legends"].IsSequence()) {
      for (const auto& element : M["legends"]) legendLists.push_back(element.as<std::vector<std::string>>());
    }

    auto hasDecays = [&](const std::string& name) { return decays.count(name) > 0; };
    auto attachPlaceholder = [&](DecayChainConfig& chain, const std::string& name) {
      const auto found = placeholders.find(name);
      if (found != placeholders.end()) chain.resonanceChains.push_back(found->second);
    };

    const YAML::Node& tops = M[topKey];
    for (std::size_t i = 0; i < tops.size(); ++i) {
      const YAML::Node& T = tops[i];
      const std::string d1 = T[0].as<std::string>();
      const std::string d2 = T[1].as<std::string>();
      std::vector<std::string> tokens;
      bool hasTokens = false;
      bool symmetrizeGiven = false;
      bool symmetrize = defaultSymmetrize;
      bool isBfGiven = false, pBreakGiven = false;
      bool topIsBf = true, nextIsBf = true, topPBreak = false, nextPBreak = false;
      if (T.size() >= 3 && T[2].IsMap()) {
        const YAML::Node& options = T[2];
        if (options["symmetrize"]) {
          symmetrizeGiven = true;
          symmetrize = options["symmetrize"].as<bool>();
        }
        if (options["legend"]) {
          tokens = options["legend"].as<std::vector<std::string>>();
          hasTokens = true;
        }
        if (options["is_bf"]) {
          isBfGiven = true;
          detail::readTopFlag(options["is_bf"], topIsBf, nextIsBf);
        }
        if (options["p_break"]) {
          pBreakGiven = true;
          detail::readTopFlag(options["p_break"], topPBreak, nextPBreak);
        }
      }
      if (!hasTokens && i < legendLists.size()) {
        tokens = legendLists[i];
        hasTokens = true;
      }
      const std::vector<std::string> legend = hasTokens && !tokens.empty()
                                                  ? tokens
                                                  : std::vector<std::string>{d2, " ", d1};

      std::string expanded = d2;
      std::size_t nVariants = 1;
      if (hasDecays(d2)) {
        nVariants = decays[d2].size();
      } else if (hasDecays(d1)) {
        expanded = d1;
        nVariants = decays[d1].size();
      }
      const std::string other = expanded == d2 ? d1 : d2;

      for (std::size_t j = 0; j < nVariants; ++j) {
        if (nVariants > 1) {
          const IntDecay& variant = decays[expanded][j];
          if (variant.d1 == other || variant.d2 == other) continue;
        }
        DecayChainConfig chain;
        chain.name = chainName + "_" + expanded + (nVariants > 1 ? "_" + std::to_string(j) : "");
        DecayStep top;
        top.mother = topKey;
        top.daughters = {d1, d2};
        top.is_bf = topIsBf;
        top.p_break = topPBreak;
        chain.steps.push_back(top);
        if (!hasDecays(d2)) attachPlaceholder(chain, d2);
        if (!hasDecays(d1)) attachPlaceholder(chain, d1);

        if (!hasDecays(d1) && !hasDecays(d2)) {
          chain.legendTokens = legend;
          chain.symmetrize = symmetrize;
          decayChains.push_back(chain);
          continue;
        }

        // Each entry carries its ancestors, so that a particle among the products of its own decay is caught.
        std::deque<std::pair<BFSItem, std::vector<std::string>>> queue;
        if (hasDecays(d2)) {
          BFSItem item;
          item.name = d2;
          item.useVariantJ = expanded == d2;
          const IntDecay& variant = decays[d2][item.useVariantJ ? j : 0];
          item.is_bf = isBfGiven ? nextIsBf : variant.is_bf;
          item.p_break = pBreakGiven ? nextPBreak : variant.p_break;
          queue.emplace_back(item, std::vector<std::string>{});
        }
        if (hasDecays(d1)) {
          BFSItem item;
          item.name = d1;
          item.useVariantJ = expanded == d1;
          const IntDecay& variant = decays[d1][item.useVariantJ ? j : 0];
          item.is_bf = variant.is_bf;
          item.p_break = variant.p_break;
          queue.emplace_back(item, std::vector<std::string>{});
        }
        while (!queue.empty()) {
          const auto [item, ancestors] = queue.front();
          queue.pop_front();
          const IntDecay& variant = decays[item.name][item.useVariantJ ? j : 0];
          DecayStep step;
          step.mother = item.name;
          step.daughters = {variant.d1, variant.d2};
          step.is_bf = item.is_bf;
          step.p_break = item.p_break;
          chain.steps.push_back(step);
          attachPlaceholder(chain, item.name);
          std::vector<std::string> path = ancestors;
          path.push_back(item.name);
          for (const std::string& product : {variant.d1, variant.d2}) {
            if (!hasDecays(product)) continue;
            for (const auto& ancestor : path) {
              if (ancestor == product)
                throw std::runtime_error("decay chain \"" + chain.name + "\": the intermediate decays form a cycle (" +
                                         detail::joinPath(path, product) + ")");
            }
            BFSItem next;
            next.name = product;
            next.useVariantJ = false;
            next.is_bf = decays[product][0].is_bf;
            next.p_break = decays[product][0].p_break;
            queue.emplace_back(next, path);
          }
        }

        if (symmetrizeGiven) {
          chain.symmetrize = symmetrize;
        } else {
          chain.symmetrize = defaultSymmetrize;
          for (const auto& step : chain.steps) {
            if (step.daughters.size() < 2) continue;
            const Particle* a = findParticle(step.daughters[0]);
            const Particle* b = findParticle(step.daughters[1]);
            if (a != nullptr && b != nullptr && !a->identicalGroup.empty() && a->identicalGroup == b->identicalGroup) {
              chain.symmetrize = true;
              break;
            }
          }
        }
        chain.legendTokens = legend;
        decayChains.push_back(chain);
      }
    }
  }
}

}  // namespace ornex
