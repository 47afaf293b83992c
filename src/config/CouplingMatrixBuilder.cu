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
  const auto known = stepIndex.find(key);
  if (known != stepIndex.end()) return known->second;
  StepCouplingDef step;
  step.label = label;
  step.key = key;
  step.slKeys = slKeys;
  steps.push_back(step);
  const int index = static_cast<int>(steps.size()) - 1;
  stepIndex.emplace(key, index);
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
  // Keys pair by their resonances, position by position; the placeholder names may differ between chains (the
  // compact form names them after the decaying particle, and so differently in every chain).
  std::vector<std::string> chainOfKey(nKeys);
  std::map<std::string, std::vector<int>> keysOfChain;
  std::map<std::pair<std::string, std::vector<std::string>>, int> firstKeyWith;  // (chain, resonances) -> key
  std::vector<std::vector<std::string>> resonancesOfKey(nKeys);
  for (int k = 0; k < nKeys; ++k) {
    const auto found = chainKeyInfo.find(keys[k]);
    chainOfKey[k] = found == chainKeyInfo.end() ? keys[k] : found->second.first;
    if (found != chainKeyInfo.end())
      for (const auto& pair : found->second.second) resonancesOfKey[k].push_back(pair.second);
    keysOfChain[chainOfKey[k]].push_back(k);
    firstKeyWith.emplace(std::make_pair(chainOfKey[k], resonancesOfKey[k]), k);
  }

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
    const bool hasA = keysOfChain.count(A) > 0;
    const auto chainB = keysOfChain.find(B);
    const bool hasB = chainB != keysOfChain.end();
    for (int b : hasB ? chainB->second : std::vector<int>{}) {
      const auto source = firstKeyWith.find({A, resonancesOfKey[b]});
      if (source == firstKeyWith.end()) continue;
      const int a = source->second;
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

  // Links may be chained; follow them to the chain or step that owns the parameters, each key and step once.
  std::vector<int> chainRoot(nKeys, -1);
  std::vector<double> chainCoefficient(nKeys, 1.0);
  std::vector<int> walkOf(nKeys, -1);  // the start of the walk that last passed each key
  for (int start = 0; start < nKeys; ++start) {
    std::vector<int> path;
    int c = start;
    while (chainRoot[c] < 0 && chainSource[c] >= 0) {
      if (walkOf[c] == start) {
        std::string cycle;
        for (int p : path) cycle += "\"" + keys[p] + "\" -> ";
        throw std::runtime_error("trans constraints form a cycle: " + cycle + "\"" + keys[c] + "\"");
      }
      walkOf[c] = start;
      path.push_back(c);
      c = chainSource[c];
    }
    if (chainRoot[c] < 0) chainRoot[c] = c;
    for (auto k = path.rbegin(); k != path.rend(); ++k) {
      chainRoot[*k] = chainRoot[c];
      chainCoefficient[*k] = chainRatio[*k] * chainCoefficient[c];
      c = *k;
    }
  }
  std::vector<int> stepRoot(nSteps, -1);
  auto rootStep = [&](int s) {
    if (stepRoot[s] >= 0) return stepRoot[s];
    std::vector<int> path;
    int t = s;
    while (stepRoot[t] < 0 && stepSource[t] >= 0) {
      path.push_back(t);
      t = stepSource[t];
      if (static_cast<int>(path.size()) > nSteps)
        throw std::runtime_error("trans constraints form a cycle through step " + detail::stepText(steps[t]));
    }
    const int root = stepRoot[t] >= 0 ? stepRoot[t] : t;
    stepRoot[t] = root;
    for (int k : path) stepRoot[k] = root;
    return root;
  };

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
    const int key = keyIndex.at(amp.chainKey);
    result.ampChainParam[a] = chainParam[chainRoot[key]];
    result.ampCoeff[a] = chainCoefficient[key];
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
