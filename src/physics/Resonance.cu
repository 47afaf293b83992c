#include "physics/Resonance.h"

#include <stdexcept>

namespace ornex {

Resonance::Resonance(const std::string& name_, const std::string& tag_, int J_, int P_, const std::string& model,
                     const std::vector<double>& values, const std::vector<std::pair<double, double>>& channels_)
    : name(name_), tag(tag_), J(J_), P(P_), modelType(ResModelType::BWR), channels(channels_) {
  modelType = modelTypeFromString(model);
  setParamsByModelType(values);
  if (modelType == ResModelType::Flatte) {
    // The line shape reads the coupling of channel c at parameter 1 + c from a fixed array of four.
    const size_t nChannels = channels.size();
    const size_t nCouplings = orderedParamNames.size() - 1;
    if (nChannels > static_cast<size_t>(kMaxFlatteChannels)) {
      throw std::runtime_error("Flatte resonance " + name + " has " + std::to_string(nChannels) +
                               " coupled channels; at most " + std::to_string(kMaxFlatteChannels) +
                               " are supported");
    }
    if (nChannels > nCouplings) {
      throw std::runtime_error("Flatte resonance " + name + " has " + std::to_string(nChannels) +
                               " coupled channels but only " + std::to_string(nCouplings) +
                               " couplings; each channel c needs a coupling g<c+1>");
    }
  }
}

ResModelType Resonance::modelTypeFromString(const std::string& model) {
  static const std::map<std::string, ResModelType> modelMap = {
      {"BWR", ResModelType::BWR},
      {"BW", ResModelType::BW},
      {"ONE", ResModelType::ONE},
      {"Flatte", ResModelType::Flatte}};
  auto it = modelMap.find(model);
  if (it == modelMap.end()) throw std::runtime_error("Unknown model type: " + model);
  return it->second;
}

void Resonance::setParamsByModelType(const std::vector<double>& v) {
  orderedParamNames.clear();
  switch (modelType) {
    case ResModelType::BWR:
      if (v.size() < 2) throw std::runtime_error("BWR model requires at least mass and width parameters");
      params = {{"mass", v[0]}, {"width", v[1]}};
      orderedParamNames = {"mass", "width"};
      if (v.size() >= 3) {
        params["r"] = v[2];
        orderedParamNames.push_back("r");
      }
      break;
    case ResModelType::BW:
      if (v.size() < 2) throw std::runtime_error("BW model requires at least mass and width parameters");
      params = {{"mass", v[0]}, {"width", v[1]}};
      orderedParamNames = {"mass", "width"};
      break;
    case ResModelType::ONE:
      if (v.empty()) throw std::runtime_error("One parameter model requires mass parameter");
      params = {{"mass", v[0]}};
      orderedParamNames = {"mass"};
      break;
    case ResModelType::Flatte:
      if (v.size() < 2) throw std::runtime_error("Flatte model requires at least mass and one coupling parameter");
      params = {{"mass", v[0]}};
      orderedParamNames = {"mass"};
      for (size_t i = 1; i < v.size(); ++i) {
        const std::string key = "g" + std::to_string(i);
        params[key] = v[i];
        orderedParamNames.push_back(key);
      }
      break;
  }
}

std::vector<double> Resonance::getOrderedParams() const {
  std::vector<double> out;
  out.reserve(orderedParamNames.size());
  for (const auto& key : orderedParamNames) {
    auto it = params.find(key);
    out.push_back(it == params.end() ? 0.0 : it->second);
  }
  return out;
}

}  // namespace ornex
