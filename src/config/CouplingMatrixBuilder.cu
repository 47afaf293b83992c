#include "config/CouplingMatrixBuilder.h"

#include <stdexcept>

#include "Backend.h"

namespace ornex {

namespace coupling_matrix_detail {

std::string constraintText(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i > 0 ? ", " : "") + names[i];
  return text + "]";
}

std::string slText(const std::vector<SLKey>& keys) {
  std::string text;
  for (std::size_t i = 0; i < keys.size(); ++i)
    text += (i > 0 ? " " : "") + std::string("(") + std::to_string(keys[i].S) + "," + std::to_string(keys[i].L) + ")";
  return text.empty() ? "none" : text;
}

std::string stepText(const StepCouplingDef& step) { return "\"" + step.label + "\" (" + step.key + ")"; }

}  // namespace coupling_matrix_detail

int CouplingMatrixBuilder::addStep(const std::string& key, const std::string& label,
                                   const std::vector<SLKey>& slKeys) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].key == key) return static_cast<int>(i);
  }
  StepCouplingDef step;
  step.label = label;
  step.key = key;
  step.slKeys = slKeys;
  steps.push_back(step);
  const int index = static_cast<int>(steps.size()) - 1;
  const auto separator = key.find("___");
  if (separator != std::string::npos) stepsByChain[key.substr(0, separator)].push_back(index);
  return index;
}

void CouplingMatrixBuilder::addAmplitude(int ampIndex, const std::string& chainKey,
                                         const std::vector<std::pair<int, int>>& stepSL) {
  ampMaps.push_back(AmpStepSLMap{ampIndex, chainKey, stepSL});
}

void CouplingMatrixBuilder::addChainKey(const std::string& chainKey, const std::string& chainName,
                                        const std::vector<std::pair<std::string, std::string>>& resonances) {
  chainKeyInfo[chainKey] = {chainName, resonances};
}

CouplingMatrixResult CouplingMatrixBuilder::buildWithTrans(const std::vector<std::vector<std::string>>& names,
                                                           const std::vector<std::complex<double>>& ratios) const {
  namespace detail = coupling_matrix_detail;
  CouplingMatrixResult result;
  result.steps = steps;
  result.ampMaps = ampMaps;
  result.nAmps = static_cast<int>(ampMaps.size());
  const int nSteps = static_cast<int>(steps.size());

  // Chain keys in order of first appearance, each with the steps of its first amplitude.
  std::vector<std::string> keys;
  std::map<std::string, int> keyIndex;
  std::vector<std::vector<int>> keySteps;
  for (const auto& amp : ampMaps) {
    if (keyIndex.count(amp.chainKey) > 0) continue;
    keyIndex[amp.chainKey] = static_cast<int>(keys.size());
    keys.push_back(amp.chainKey);
    std::vector<int> stepList;
    for (const auto& pair : amp.stepSL) stepList.push_back(pair.first);
    keySteps.push_back(stepList);
  }
  const int nKeys = static_cast<int>(keys.size());
  auto chainNameOf = [&](int k) {
    const auto found = chainKeyInfo.find(keys[k]);
    return found == chainKeyInfo.end() ? keys[k] : found->second.first;
  };
  // Keys pair by their resonances, position by position; the placeholder names may differ between chains (the
  // compact form names them after the decaying particle, and so differently in every chain).
  auto resonancesOf = [&](int k) {
    std::vector<std::string> names;
    const auto found = chainKeyInfo.find(keys[k]);
    if (found != chainKeyInfo.end())
      for (const auto& pair : found->second.second) names.push_back(pair.second);
    return names;
  };

  std::vector<int> chainSource(nKeys, -1);
  std::vector<double> chainRatio(nKeys, 1.0);
  std::vector<int> linkedBy(nKeys, -1);
  std::vector<int> stepSource(nSteps, -1);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].size() < 2) continue;
    const double ratio = i < ratios.size() ? ratios[i].real() : 1.0;
    const std::string& A = names[i][0];
    const std::string& B = names[i][1];
    const std::string where = "trans constraint " + detail::constraintText(names[i]);
    if (A == B) throw std::runtime_error(where + " links decay chain \"" + A + "\" to itself");
    bool paired = false;
    bool hasA = false, hasB = false;
    for (int k = 0; k < nKeys; ++k) {
      hasA = hasA || chainNameOf(k) == A;
      hasB = hasB || chainNameOf(k) == B;
    }
    for (int b = 0; b < nKeys; ++b) {
      if (chainNameOf(b) != B) continue;
      int a = -1;
      for (int k = 0; k < nKeys && a < 0; ++k) {
        if (chainNameOf(k) == A && resonancesOf(k) == resonancesOf(b)) a = k;
      }
      if (a < 0) continue;
      paired = true;
      if (chainSource[b] >= 0)
        throw std::runtime_error(where + ": chain key \"" + keys[b] + "\" is already linked by trans constraint " +
                                 detail::constraintText(names[linkedBy[b]]));
      chainSource[b] = a;
      chainRatio[b] = ratio;
      linkedBy[b] = static_cast<int>(i);
      const auto& stepsA = keySteps[a];
      const auto& stepsB = keySteps[b];
      if (stepsA.size() != stepsB.size())
        throw std::runtime_error(where + ": chain keys \"" + keys[a] + "\" and \"" + keys[b] + "\" have " +
                                 std::to_string(stepsA.size()) + " and " + std::to_string(stepsB.size()) + " steps");
      for (std::size_t n = 0; n < stepsB.size(); ++n) {
        const int sa = stepsA[n];
        const int sb = stepsB[n];
        if (sa == sb || sa < 0 || sb < 0 || sa >= nSteps || sb >= nSteps) continue;
        if (steps[sa].slKeys != steps[sb].slKeys)
          throw std::runtime_error(where + ": step " + detail::stepText(steps[sb]) + " cannot share the couplings of " +
                                   "step " + detail::stepText(steps[sa]) + ": their spin-orbit couplings differ (" +
                                   detail::slText(steps[sb].slKeys) + " vs " + detail::slText(steps[sa].slKeys) + ")");
        if (stepSource[sb] >= 0 && stepSource[sb] != sa)
          throw std::runtime_error(where + ": step " + detail::stepText(steps[sb]) + " would share the couplings of " +
                                   "both step " + detail::stepText(steps[stepSource[sb]]) + " and step " +
                                   detail::stepText(steps[sa]));
        stepSource[sb] = sa;
      }
    }
    // A chain without amplitudes (every vertex forbidden) has nothing to link; two chains with amplitudes that
    // pair nowhere are a mistake the fit would not show.
    if (!paired && hasA && hasB)
      throw std::runtime_error(where + ": no resonance combination of decay chain \"" + B +
                               "\" has the resonances of one of decay chain \"" + A +
                               "\", so the constraint would link nothing");
  }

  // Links may be chained; follow them to the chain or step that owns the parameters.
  auto rootChain = [&](int c, double& coefficient) {
    coefficient = 1.0;
    std::vector<int> seen{c};
    while (chainSource[c] >= 0) {
      coefficient *= chainRatio[c];
      c = chainSource[c];
      for (int s : seen) {
        if (s == c) {
          std::string cycle;
          for (int k : seen) cycle += "\"" + keys[k] + "\" -> ";
          throw std::runtime_error("trans constraints form a cycle: " + cycle + "\"" + keys[c] + "\"");
        }
      }
      seen.push_back(c);
    }
    return c;
  };
  auto rootStep = [&](int s) {
    int hops = 0;
    while (stepSource[s] >= 0) {
      s = stepSource[s];
      if (++hops > nSteps)
        throw std::runtime_error("trans constraints form a cycle through step " + detail::stepText(steps[s]));
    }
    return s;
  };
  for (int c = 0; c < nKeys; ++c) {
    double unused = 1.0;
    rootChain(c, unused);
  }

  std::vector<bool> used(nSteps, false);
  for (const auto& amp : ampMaps) {
    for (const auto& [s, j] : amp.stepSL) {
      if (s >= 0 && s < nSteps && j > 0) used[rootStep(s)] = true;
    }
  }
  int nStepParams = 0;
  for (int t = 0; t < nSteps; ++t) {
    auto& step = result.steps[t];
    step.paramOffset = -1;
    if (stepSource[t] < 0 && step.n_sl() > 1 && used[t]) {
      step.paramOffset = nStepParams;
      nStepParams += step.n_sl() - 1;
    }
  }
  result.nStepParams = nStepParams;

  std::vector<int> chainParam(nKeys, -1);
  for (int c = 0; c < nKeys; ++c) {
    if (chainSource[c] >= 0) continue;
    chainParam[c] = static_cast<int>(result.chainParamNames.size());
    result.chainParamNames.push_back(keys[c]);
  }
  result.nChainParams = static_cast<int>(result.chainParamNames.size());
  result.nTotalParams = result.nChainParams + result.nStepParams;

  result.ampChainParam.assign(result.nAmps, -1);
  result.ampStepParams.assign(result.nAmps, {});
  result.ampCoeff.assign(result.nAmps, 1.0);
  for (const auto& amp : ampMaps) {
    const int a = amp.ampIndex;
    if (a < 0 || a >= result.nAmps) continue;
    double coefficient = 1.0;
    const int source = rootChain(keyIndex.at(amp.chainKey), coefficient);
    result.ampChainParam[a] = chainParam[source];
    result.ampCoeff[a] = coefficient;
    result.ampStepParams[a].clear();
    for (const auto& [s, j] : amp.stepSL) {
      if (s < 0 || s >= nSteps || j < 1) continue;
      const int t = rootStep(s);
      const auto& step = result.steps[t];
      if (step.paramOffset < 0) continue;
      if (j >= step.n_sl())
        throw std::runtime_error("amplitude " + std::to_string(a) + " uses coupling " + std::to_string(j) +
                                 " of step " + detail::stepText(step) + ", which has only " +
                                 std::to_string(step.n_sl()));
      result.ampStepParams[a].push_back(step.paramOffset + j - 1);
    }
  }
  for (int a = 0; a < result.nAmps; ++a) {
    if (result.ampChainParam[a] < 0)
      throw std::runtime_error("amplitude " + std::to_string(a) + " of " + std::to_string(result.nAmps) +
                               " was never registered; amplitude indices must run from 0 without gaps");
  }
  return result;
}

}  // namespace ornex
