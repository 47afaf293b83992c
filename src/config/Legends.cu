#include "config/Legends.h"

#include <map>
#include <stdexcept>
#include <vector>

#include "Backend.h"
#include "config/ConfigParser.h"

namespace ornex {

namespace legends_detail {

std::string concatenated(const std::vector<std::string>& tex) {
  std::string text;
  for (const auto& label : tex) text += label;
  return text;
}

}  // namespace legends_detail

bool parsePlaceholderToken(const std::string& token, PlaceholderInfo& info) {
  if (token.find("R_") == std::string::npos) return false;
  info.token = token;
  info.base = token;
  info.index = -1;
  const auto open = token.find('[');
  if (open != std::string::npos && token.back() == ']') {
    info.base = token.substr(0, open);
    const std::string inner = token.substr(open + 1, token.size() - open - 2);
    try {
      info.index = std::stoi(inner);
    } catch (const std::invalid_argument&) {
      info.index = -1;
    } catch (const std::out_of_range&) {
      info.index = -1;
    }
  }
  return true;
}

std::vector<std::string> ConfigParser::getLegends() const {
  std::vector<std::string> legends;
  auto particleLabels = [&](const std::string& name, std::string& out) {
    const Particle* particle = findParticle(name);
    if (particle == nullptr) return false;
    out += legends_detail::concatenated(particle->tex);
    return true;
  };

  for (const auto& chain : decayChains) {
    if (chain.legendTokens.empty()) continue;

    std::vector<PlaceholderInfo> infos;
    std::vector<std::string> bases;
    std::map<std::string, std::vector<std::string>> candidates;
    for (const auto& token : chain.legendTokens) {
      PlaceholderInfo info;
      if (!parsePlaceholderToken(token, info)) continue;
      infos.push_back(info);
      if (candidates.count(info.base) > 0) continue;
      bases.push_back(info.base);
      std::vector<std::string>& list = candidates[info.base];
      for (const auto& placeholder : chain.resonanceChains) {
        if (placeholder.name != info.base) continue;
        for (const auto& spinChain : placeholder.spinChains)
          list.insert(list.end(), spinChain.resonanceList.begin(), spinChain.resonanceList.end());
        break;
      }
    }

    if (infos.empty()) {
      std::string text;
      for (const auto& token : chain.legendTokens) {
        if (particleLabels(token, text)) continue;
        const auto res = resonances.find(token);
        if (res != resonances.end()) text += legends_detail::concatenated(res->second.tex);
        else text += token;
      }
      legends.push_back(text);
      continue;
    }

    const std::size_t remaining = legends.size() >= kMaxLegends ? 0 : kMaxLegends - legends.size();
    std::size_t count = 1;
    for (const auto& base : bases) {
      const std::size_t n = candidates[base].size();
      if (n != 0 && count > remaining / n)
        throw std::runtime_error("decay chain \"" + chain.name + "\": its legend template would give more than " +
                                 std::to_string(kMaxLegends) + " legend strings over all chains");
      count *= n;
    }
    std::vector<std::vector<std::string>> combinations(1);
    for (const auto& base : bases) {
      std::vector<std::vector<std::string>> extended;
      for (const auto& combination : combinations) {
        for (const auto& candidate : candidates[base]) {
          extended.push_back(combination);
          extended.back().push_back(candidate);
        }
      }
      combinations = std::move(extended);
    }

    for (const auto& combination : combinations) {
      std::map<std::string, std::string> bound;
      for (std::size_t b = 0; b < bases.size(); ++b) bound[bases[b]] = combination[b];
      std::string text;
      for (const auto& token : chain.legendTokens) {
        PlaceholderInfo info;
        if (!parsePlaceholderToken(token, info)) {
          if (!particleLabels(token, text)) text += token;
          continue;
        }
        const std::string& resonanceName = bound[info.base];
        const auto res = resonances.find(resonanceName);
        if (res == resonances.end()) {
          text += resonanceName;
        } else if (info.index == -1) {
          text += legends_detail::concatenated(res->second.tex);
        } else if (info.index >= 0 && info.index < static_cast<int>(res->second.tex.size())) {
          text += res->second.tex[info.index];
        }
      }
      legends.push_back(text);
    }
  }
  return legends;
}

}  // namespace ornex
