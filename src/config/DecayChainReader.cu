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

/// The spin chains of one spin-chain map: each key [{J: j}, {P: p}] (or [{J: j, P: p}]) -> candidate list. Spins
/// and parities are checked as those of particles, naming the chain and the placeholder.
void readSpinChainMap(const YAML::Node& map, const std::string& chainName, ResonanceChainConfig& out) {
  const std::string where = "decay chain \"" + chainName + "\": placeholder \"" + out.name + "\"";
  for (const auto& kv : map) {
    SpinChainConfig chain;
    if (kv.first.IsSequence()) {
      for (const auto& element : kv.first) {
        if (element["J"]) chain.jp.push_back(checkedSpinMultiplicity(element["J"].as<std::string>(), where + " J"));
        if (element["P"]) {
          chain.jp.push_back(element["P"].as<int>());
          checkParity(chain.jp.back(), where + " P");
        }
      }
    }
    chain.resonanceList = kv.second.as<std::vector<std::string>>();
    out.spinChains.push_back(chain);
  }
}

/// What a placeholder record adds to a chain when a step attaches it: one entry per spin chain and candidate.
std::size_t placeholderSize(const ResonanceChainConfig& placeholder) {
  std::size_t size = placeholder.spinChains.size();
  for (const auto& chain : placeholder.spinChains) size += chain.resonanceList.size();
  return size;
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

/// The tables of one compact chain map, shared by the chains of its top elements.
struct CompactTables {
  std::map<std::string, std::vector<IntDecay>> decays;            ///< intermediate decays by particle
  std::map<std::string, ResonanceChainConfig> placeholders;       ///< "intermediates" by placeholder
  bool defaultSymmetrize = false;                                 ///< the map's "symmetrize"
  std::vector<std::vector<std::string>> legendLists;              ///< "legends", by top element

  bool hasDecays(const std::string& name) const { return decays.count(name) > 0; }
  const IntDecay& variant(const std::string& name, std::size_t j) const { return decays.at(name)[j]; }
  std::size_t attachedSize(const std::string& name) const {
    const auto found = placeholders.find(name);
    return found == placeholders.end() ? 0 : placeholderSize(found->second);
  }
};

/// The options of one top element [d1, d2, {options}] and what follows from them.
struct TopElement {
  std::string d1, d2;
  std::vector<std::string> legend;  ///< the element's legend tokens, or [d2, " ", d1]
  bool symmetrizeGiven = false;
  bool symmetrize = false;
  bool isBfGiven = false, pBreakGiven = false;
  bool topIsBf = true, nextIsBf = true, topPBreak = false, nextPBreak = false;
  std::string expanded;             ///< the daughter whose decay variants make the chains
  std::size_t nVariants = 1;
};

TopElement readTopElement(const YAML::Node& T, std::size_t i, const CompactTables& tables) {
  TopElement top;
  top.d1 = T[0].as<std::string>();
  top.d2 = T[1].as<std::string>();
  top.symmetrize = tables.defaultSymmetrize;
  std::vector<std::string> tokens;
  bool hasTokens = false;
  if (T.size() >= 3 && T[2].IsMap()) {
    const YAML::Node& options = T[2];
    if (options["symmetrize"]) {
      top.symmetrizeGiven = true;
      top.symmetrize = options["symmetrize"].as<bool>();
    }
    if (options["legend"]) {
      tokens = options["legend"].as<std::vector<std::string>>();
      hasTokens = true;
    }
    if (options["is_bf"]) {
      top.isBfGiven = true;
      readTopFlag(options["is_bf"], top.topIsBf, top.nextIsBf);
    }
    if (options["p_break"]) {
      top.pBreakGiven = true;
      readTopFlag(options["p_break"], top.topPBreak, top.nextPBreak);
    }
  }
  if (!hasTokens && i < tables.legendLists.size()) {
    tokens = tables.legendLists[i];
    hasTokens = true;
  }
  top.legend = hasTokens && !tokens.empty() ? tokens : std::vector<std::string>{top.d2, " ", top.d1};
  top.expanded = top.d2;
  if (tables.hasDecays(top.d2)) {
    top.nVariants = tables.decays.at(top.d2).size();
  } else if (tables.hasDecays(top.d1)) {
    top.expanded = top.d1;
    top.nVariants = tables.decays.at(top.d1).size();
  }
  return top;
}

/// The first entries of the breadth-first walk of variant j: the second top daughter's decay, then the first's.
std::vector<BFSItem> walkRoots(const TopElement& top, std::size_t j, const CompactTables& tables) {
  std::vector<BFSItem> roots;
  if (tables.hasDecays(top.d2)) {
    BFSItem item;
    item.name = top.d2;
    item.useVariantJ = top.expanded == top.d2;
    const IntDecay& variant = tables.variant(top.d2, item.useVariantJ ? j : 0);
    item.is_bf = top.isBfGiven ? top.nextIsBf : variant.is_bf;
    item.p_break = top.pBreakGiven ? top.nextPBreak : variant.p_break;
    roots.push_back(item);
  }
  if (tables.hasDecays(top.d1)) {
    BFSItem item;
    item.name = top.d1;
    item.useVariantJ = top.expanded == top.d1;
    const IntDecay& variant = tables.variant(top.d1, item.useVariantJ ? j : 0);
    item.is_bf = variant.is_bf;
    item.p_break = variant.p_break;
    roots.push_back(item);
  }
  return roots;
}

/// The entry that queues the decay of `product`, whose first variant every decay below the top daughters uses.
BFSItem productItem(const std::string& product, const CompactTables& tables) {
  BFSItem next;
  next.name = product;
  next.useVariantJ = false;
  next.is_bf = tables.variant(product, 0).is_bf;
  next.p_break = tables.variant(product, 0).p_break;
  return next;
}

/// The size of the chains read so far against kMaxDecaySteps: one per step, plus the spin chains and candidates
/// of every placeholder that a step of a compact chain attaches.
class StepBudget {
 public:
  /// Adds `amount`; throws std::runtime_error naming the chain once the total passes kMaxDecaySteps.
  void charge(const std::string& chainName, std::size_t amount) {
    used_ += amount;
    if (used_ > kMaxDecaySteps)
      throw std::runtime_error("decay chain \"" + chainName + "\": the decay chains would hold more than " +
                               std::to_string(kMaxDecaySteps) +
                               " decay steps (a step that brings a placeholder counts its spin chains and candidates "
                               "too), more than a model may have");
  }

 private:
  std::size_t used_ = 0;
};

/// Walks, depth first, the tree of decays that the breadth-first expansion of one chain will add, before any step
/// is made, charging each to `budget`. Throws std::runtime_error naming the chain when a particle appears among the
/// products of its own decay (the expansion would not end) or when the budget runs out.
void checkExpansion(const std::string& chainName, const std::vector<BFSItem>& roots, std::size_t j,
                    const CompactTables& tables, StepBudget& budget) {
  struct Frame {
    std::string name;
    const IntDecay* variant;
    int nextProduct;
  };
  for (const BFSItem& root : roots) {
    std::vector<Frame> stack;
    std::map<std::string, int> onPath;
    auto enter = [&](const std::string& name, std::size_t variant) {
      budget.charge(chainName, 1 + tables.attachedSize(name));
      stack.push_back(Frame{name, &tables.variant(name, variant), 0});
      ++onPath[name];
    };
    enter(root.name, root.useVariantJ ? j : 0);
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.nextProduct == 2) {
        if (--onPath[frame.name] == 0) onPath.erase(frame.name);
        stack.pop_back();
        continue;
      }
      const std::string product = frame.nextProduct++ == 0 ? frame.variant->d1 : frame.variant->d2;
      if (!tables.hasDecays(product)) continue;
      if (onPath.count(product) > 0) {
        std::vector<std::string> path;
        for (const auto& f : stack) path.push_back(f.name);
        throw std::runtime_error("decay chain \"" + chainName + "\": the intermediate decays form a cycle (" +
                                 joinPath(path, product) + ")");
      }
      enter(product, 0);
    }
  }
}

}  // namespace decay_chain_reader_detail

void ConfigParser::parseDecayChains(const YAML::Node& node) {
  decay_chain_reader_detail::StepBudget budget;
  for (const auto& chainEntry : node) {
    const std::string chainName = chainEntry.first.as<std::string>();
    const YAML::Node& M = chainEntry.second;
    if (!M.IsMap()) throw YAML::Exception(M.Mark(), "decay chain \"" + chainName + "\" must be a map");
    const std::string topKey = compactTopKey(M);
    if (topKey.empty()) {
      parseExplicitChain(chainName, M);
      budget.charge(chainName, decayChains.back().steps.size());
    } else {
      parseCompactChains(chainName, M, topKey, budget);
    }
  }
}

std::string ConfigParser::compactTopKey(const YAML::Node& M) const {
  if (M["decay"]) return "";
  for (const auto& kv : M) {
    const std::string key = kv.first.as<std::string>();
    if (key == "intermediates" || key == "legend" || key == "symmetrize") continue;
    const YAML::Node& value = kv.second;
    if (findParticle(key) != nullptr && value.IsSequence() && value.size() > 0 && value[0].IsSequence() &&
        value[0].size() == 2)
      return key;
  }
  return "";
}

void ConfigParser::parseExplicitChain(const std::string& chainName, const YAML::Node& M) {
  namespace detail = decay_chain_reader_detail;
  DecayChainConfig chain;
  chain.name = chainName;
  if (M["decay"]) {
    const YAML::Node& decay = M["decay"];
    if (!decay.IsSequence())
      throw YAML::Exception(decay.Mark(), "\"decay\" of chain \"" + chainName + "\" must be a list of steps");
    for (const auto& element : decay) {
      if (!element.IsMap())
        throw YAML::Exception(element.Mark(), "a step of chain \"" + chainName + "\" must be a map mother: [d1, d2]");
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
      detail::readSpinChainMap(element, chainName, placeholder);
    }
    chain.resonanceChains.push_back(placeholder);
  }
  if (M["legend"]) chain.legendTokens = M["legend"].as<std::vector<std::string>>();
  if (M["symmetrize"]) chain.symmetrize = M["symmetrize"].as<bool>();
  decayChains.push_back(chain);
}

decay_chain_reader_detail::CompactTables ConfigParser::readCompactTables(const std::string& chainName,
                                                                         const YAML::Node& M,
                                                                         const std::string& topKey) const {
  namespace detail = decay_chain_reader_detail;
  detail::CompactTables tables;
  for (const auto& kv : M) {
    const std::string key = kv.first.as<std::string>();
    if (key == topKey || detail::isReservedKey(key)) continue;
    const YAML::Node& value = kv.second;
    if (!value.IsSequence() || value.size() == 0) continue;
    if (value[0].IsSequence()) {
      for (const auto& element : value) tables.decays[key].push_back(detail::readIntDecay(element));
    } else if (value.size() >= 2 && value[0].IsScalar()) {
      tables.decays[key].push_back(detail::readIntDecay(value));
    }
  }
  if (M["intermediates"]) {
    for (const auto& kv : M["intermediates"]) {
      ResonanceChainConfig placeholder;
      placeholder.name = kv.first.as<std::string>();
      for (const auto& element : kv.second) {
        if (element.IsMap()) {
          detail::readSpinChainMap(element, chainName, placeholder);
        } else if (element.IsSequence()) {
          appendGroupedCandidates(element, placeholder);
        }
      }
      tables.placeholders[placeholder.name] = placeholder;
    }
  }
  tables.defaultSymmetrize = M["symmetrize"] ? M["symmetrize"].as<bool>() : false;
  if (M["legends"] && M["legends"].IsSequence()) {
    for (const auto& element : M["legends"]) tables.legendLists.push_back(element.as<std::vector<std::string>>());
  }
  return tables;
}

void ConfigParser::appendGroupedCandidates(const YAML::Node& names, ResonanceChainConfig& placeholder) const {
  std::map<std::pair<int, int>, std::vector<std::string>> groups;
  for (const auto& nameNode : names) {
    const std::string name = nameNode.as<std::string>();
    const auto found = resonances.find(name);
    if (found == resonances.end()) {
      std::cerr << "Warning: resonance '" << name << "' not found in Resonances section" << std::endl;
      continue;
    }
    groups[{found->second.J, found->second.P}].push_back(name);
  }
  for (const auto& [jp, members] : groups) {
    SpinChainConfig chain;
    chain.jp = {jp.first, jp.second};
    chain.resonanceList = members;
    placeholder.spinChains.push_back(chain);
  }
}

void ConfigParser::parseCompactChains(const std::string& chainName, const YAML::Node& M, const std::string& topKey,
                                      decay_chain_reader_detail::StepBudget& budget) {
  namespace detail = decay_chain_reader_detail;
  const detail::CompactTables tables = readCompactTables(chainName, M, topKey);
  auto attachPlaceholder = [&](DecayChainConfig& chain, const std::string& name) {
    const auto found = tables.placeholders.find(name);
    if (found != tables.placeholders.end()) chain.resonanceChains.push_back(found->second);
  };

  const YAML::Node& tops = M[topKey];
  for (std::size_t i = 0; i < tops.size(); ++i) {
    const detail::TopElement top = detail::readTopElement(tops[i], i, tables);
    const std::string other = top.expanded == top.d2 ? top.d1 : top.d2;
    for (std::size_t j = 0; j < top.nVariants; ++j) {
      if (top.nVariants > 1) {
        const IntDecay& variant = tables.variant(top.expanded, j);
        if (variant.d1 == other || variant.d2 == other) continue;
      }
      DecayChainConfig chain;
      chain.name = chainName + "_" + top.expanded + (top.nVariants > 1 ? "_" + std::to_string(j) : "");
      const std::vector<BFSItem> roots = detail::walkRoots(top, j, tables);
      budget.charge(chain.name, 1 + (tables.hasDecays(top.d2) ? 0 : tables.attachedSize(top.d2)) +
                                    (tables.hasDecays(top.d1) ? 0 : tables.attachedSize(top.d1)));
      detail::checkExpansion(chain.name, roots, j, tables, budget);

      DecayStep first;
      first.mother = topKey;
      first.daughters = {top.d1, top.d2};
      first.is_bf = top.topIsBf;
      first.p_break = top.topPBreak;
      chain.steps.push_back(first);
      if (!tables.hasDecays(top.d2)) attachPlaceholder(chain, top.d2);
      if (!tables.hasDecays(top.d1)) attachPlaceholder(chain, top.d1);
      if (roots.empty()) {
        chain.legendTokens = top.legend;
        chain.symmetrize = top.symmetrize;
        decayChains.push_back(chain);
        continue;
      }

      std::deque<BFSItem> queue(roots.begin(), roots.end());
      while (!queue.empty()) {
        const BFSItem item = queue.front();
        queue.pop_front();
        const IntDecay& variant = tables.variant(item.name, item.useVariantJ ? j : 0);
        DecayStep step;
        step.mother = item.name;
        step.daughters = {variant.d1, variant.d2};
        step.is_bf = item.is_bf;
        step.p_break = item.p_break;
        chain.steps.push_back(step);
        attachPlaceholder(chain, item.name);
        for (const std::string& product : {variant.d1, variant.d2}) {
          if (tables.hasDecays(product)) queue.push_back(detail::productItem(product, tables));
        }
      }
      chain.symmetrize = top.symmetrizeGiven ? top.symmetrize : automaticSymmetrize(chain, tables.defaultSymmetrize);
      chain.legendTokens = top.legend;
      decayChains.push_back(chain);
    }
  }
}

bool ConfigParser::automaticSymmetrize(const DecayChainConfig& chain, bool defaultSymmetrize) const {
  if (defaultSymmetrize) return true;
  for (const auto& step : chain.steps) {
    if (step.daughters.size() < 2) continue;
    const Particle* a = findParticle(step.daughters[0]);
    const Particle* b = findParticle(step.daughters[1]);
    if (a != nullptr && b != nullptr && !a->identicalGroup.empty() && a->identicalGroup == b->identicalGroup)
      return true;
  }
  return false;
}

}  // namespace ornex
