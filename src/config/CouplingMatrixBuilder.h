#pragma once
// The coupling matrix: the coupling of an amplitude is a chain-level coupling (one per chain key, i.e. per decay
// chain and resonance combination) times one step-level coupling per step (one per allowed (2S+1, L) of the step,
// the first fixed at 1), times a fixed real ratio. "trans" constraints let one chain share the couplings of
// another: the keys of the linked chain with the same sequence of resonances (placeholder by placeholder, whatever
// the placeholders are called) take the source's chain coupling times the ratio, and its steps, position by
// position, the source's step couplings.

#include <complex>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ornex {

/// One spin-orbit coupling of a step: total spin as 2S+1, orbital L.
struct SLKey {
  int S = 0;
  int L = 0;
  bool operator==(const SLKey& o) const { return S == o.S && L == o.L; }
  bool operator!=(const SLKey& o) const { return !(*this == o); }
};

/// One registered step (vertex with its resonance) of a chain.
struct StepCouplingDef {
  std::string label;          ///< mother→d1+d2 with resonance names substituted
  std::string key;            ///< unique step key
  std::vector<SLKey> slKeys;  ///< the step's allowed couplings
  int paramOffset = -1;       ///< -1: no free coupling; else SL key j >= 1 has step parameter paramOffset + j - 1

  /// Number of SL keys.
  int n_sl() const { return static_cast<int>(slKeys.size()); }
};

/// One registered amplitude.
struct AmpStepSLMap {
  int ampIndex = 0;                          ///< amplitude index (column)
  std::string chainKey;                      ///< chain key of its resonance combination
  std::vector<std::pair<int, int>> stepSL;   ///< per step: (builder step index, position in its SL keys or -1)
};

/// The amplitude-to-coupling map. With p the nTotalParams complex parameters (chain-level first), the coupling
/// of amplitude a is ampCoeff[a] * p[ampChainParam[a]] * prod_k p[nChainParams + ampStepParams[a][k]].
/// Every index lies in range: ampChainParam in [0, nChainParams), ampStepParams in [0, nStepParams).
struct CouplingMatrixResult {
  int nAmps = 0;
  int nStepParams = 0;
  int nChainParams = 0;
  int nTotalParams = 0;
  std::vector<StepCouplingDef> steps;           ///< the builder's steps with their final paramOffset
  std::vector<std::string> chainParamNames;     ///< chain keys owning a chain-level parameter, in parameter order
  std::vector<AmpStepSLMap> ampMaps;            ///< copy of the registered amplitudes
  std::vector<int> ampChainParam;               ///< per amplitude index: its chain-level parameter
  std::vector<std::vector<int>> ampStepParams;  ///< per amplitude index: its step-level parameters
  std::vector<double> ampCoeff;                 ///< per amplitude index: its fixed real ratio
};

/// Collects the steps and amplitudes of the decay-model expansion and numbers the free couplings.
class CouplingMatrixBuilder {
 public:
  /// Registers a step and returns its index; a key registered before returns the first index unchanged. Keys of
  /// the form "<chain>___..." are listed under <chain>.
  int addStep(const std::string& key, const std::string& label, const std::vector<SLKey>& slKeys);

  /// Registers amplitude `ampIndex` of chain key `chainKey` with its (step index, SL position) pairs.
  void addAmplitude(int ampIndex, const std::string& chainKey, const std::vector<std::pair<int, int>>& stepSL);

  /// Tells which decay chain a chain key belongs to and its (placeholder, resonance) sequence; "trans" links
  /// match chains by this name and pair keys by the resonances of this sequence. An unregistered chain key counts
  /// as a chain of that name with an empty sequence.
  void addChainKey(const std::string& chainKey, const std::string& chainName,
                   const std::vector<std::pair<std::string, std::string>>& resonances);

  /// The registered steps.
  const std::vector<StepCouplingDef>& getSteps() const { return steps; }
  /// Chain name -> its steps' indices in registration order.
  const std::map<std::string, std::vector<int>>& getStepsByChain() const { return stepsByChain; }
  /// The registered amplitudes.
  const std::vector<AmpStepSLMap>& getAmplitudes() const { return ampMaps; }

  /// Builds the coupling matrix with the "trans" links names[i] = [source chain, linked chain, ...] (further
  /// names are ignored, entries with fewer than two names skipped) and ratios[i] (real part used; 1 when absent).
  /// Links may be chained (c2 from c1, c3 from c2: ratios multiply). Throws std::runtime_error, naming what is
  /// wrong, for a chain linked to itself, a link between two chains with amplitudes that pairs none of their chain
  /// keys, a link cycle, a chain key linked twice, paired keys with different step counts, paired steps whose SL
  /// keys differ or that would take two different sources, and amplitude indices that do not run from 0 to the
  /// number of registered amplitudes - 1 without gaps.
  CouplingMatrixResult buildWithTrans(const std::vector<std::vector<std::string>>& names,
                                      const std::vector<std::complex<double>>& ratios) const;

 private:
  std::vector<StepCouplingDef> steps;
  std::map<std::string, int> stepIndex;  ///< step key -> its index in `steps`
  std::map<std::string, std::vector<int>> stepsByChain;
  std::vector<AmpStepSLMap> ampMaps;
  std::map<std::string, std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> chainKeyInfo;
};

}  // namespace ornex
