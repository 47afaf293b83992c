#pragma once
// The decay model built from a configuration: the expanded decay chains, the names of every amplitude, resonance
// combination and parameter, the amplitude count per resonance combination and the coupling matrix.
//
// Amplitude order (the contract with the amplitude calculation): chains in configuration order; within a chain,
// its placeholder combinations (one spin-parity hypothesis per placeholder); within those, its resonance
// combinations (one candidate per placeholder); within those, its spin-orbit combinations (one (2S+1, L) per
// step, first step slowest). Every product varies its last factor fastest.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/ConfigParser.h"
#include "config/CouplingMatrixBuilder.h"
#include "physics/PhysicsRecords.h"
#include "physics/Resonance.h"

namespace ornex {

/// Limits of the decay-model expansion, far past any real analysis and small enough that building the model stays
/// within seconds and a few hundred megabytes. A model past one of them is refused with std::runtime_error naming
/// the chain that passes it, before the memory for it is spent. Counts run over all chains of the model.
constexpr std::size_t kMaxTopologies = 10000;  ///< placeholder combinations (one spin-parity per placeholder)
constexpr std::size_t kMaxResonanceCombinations = 100000;  ///< resonance combinations (one candidate per placeholder)
constexpr std::size_t kMaxAmplitudes = 100000;             ///< amplitude columns
/// Vertex entries: each vertex built counts its spin-orbit couplings, each topology the configured particles, its
/// steps, placeholders and candidates, each resonance combination its placeholders and, per step, one plus the
/// step's spin-orbit couplings and the resonances of its key (those of the step's particles), each amplitude
/// column the steps of its chain.
constexpr std::size_t kMaxExpansionWork = 10000000;

namespace decay_info_detail {
struct StepInfo;
struct ChainExpansion;
using ResonanceCombination = std::vector<std::pair<std::string, std::string>>;  ///< (placeholder, resonance) pairs
}  // namespace decay_info_detail

class AmpCasDecay;

/// What the expansion keeps of one decay chain for the amplitude calculation.
struct ChainInfo {
  std::string name;  ///< the chain's name
  /// (placeholder name, [2J+1, P] of one spin-parity hypothesis) -> its matched candidates in configuration order
  std::map<std::pair<std::string, std::vector<int>>, std::vector<Resonance>> resonanceMap;
  /// The placeholder combinations, each one placeholder Particle (mass -1.0) per resonance chain, in order.
  std::vector<std::vector<Particle>> combinations;
};

/// The spin of multiplicity m as text: (m-1)/2 for odd m, "m-1/2" for even m ("0", "1/2", "1", "3/2").
std::string spinText(int m);

/// Writes spinText(m) to standard output.
void printJ(int m);

/// The decay model of one configuration. Never copied or moved. Either valid, with everything built, or invalid
/// (the configuration has no particles or could not be read), with every list empty.
class DecayInfo {
 public:
  /// Reads the configuration file and, when it is valid, builds the model. Prints one step line and one "Res:"
  /// line per placeholder combination. Throws std::runtime_error for a configuration the model cannot express
  /// (see buildDecayChains) and for invalid resonance models.
  explicit DecayInfo(const std::string& path);
  /// Builds the model from an existing parser; keeps no reference to it and prints no chain lines in print().
  explicit DecayInfo(const ConfigParser& parser);

  DecayInfo(const DecayInfo&) = delete;
  DecayInfo& operator=(const DecayInfo&) = delete;

  /// True when the model was built.
  bool isValid() const { return valid_; }
  /// One record per decay chain.
  const std::vector<ChainInfo>& chainInfos() const { return chainInfos_; }
  /// One name per amplitude column, in amplitude order.
  const std::vector<std::string>& amplitudeNames() const { return amplitudeNames_; }
  /// Number of amplitudes.
  int nAmplitudes() const { return static_cast<int>(amplitudeNames_.size()); }
  /// One label per resonance combination, in enumeration order.
  const std::vector<std::string>& resonanceNames() const { return resonanceNames_; }
  /// Coupling-parameter names: chain-level first (combination labels), then step-level ("<step>_SL(2S+1,L)").
  const std::vector<std::string>& paramNames() const { return paramNames_; }
  /// Number of coupling parameters.
  int nFreeParams() const { return static_cast<int>(paramNames_.size()); }
  /// The coupling matrix (valid when hasCouplingMatrix()).
  const CouplingMatrixResult& couplingMatrix() const { return couplingMatrix_; }
  /// True when the model has at least one amplitude and so a coupling matrix.
  bool hasCouplingMatrix() const { return hasCouplingMatrix_; }
  /// Free resonance-parameter names "<resonance>_<parameter>", once per chain, placeholder and candidate, in the
  /// order of the fit's free line-shape parameters: chains in order, each candidate at its first resonance
  /// combination (amplitude order), its parameters in the order of its "free" list, each once.
  const std::vector<std::string>& resonanceParamNames() const { return resonanceParamNames_; }
  /// Number of amplitudes (SL combinations) per resonance combination; sums to nAmplitudes().
  const std::vector<int>& nSLvectors() const { return slCombinationCounts_; }
  /// Chain key ("<chain>_<placeholder>[<resonance>]...") -> combination label.
  const std::map<std::string, std::string>& chainLabels() const { return chainLabels_; }
  /// Number of chain-level coupling parameters.
  int nChainParams() const { return nChainParams_; }

  /// Writes the summary to standard output: particles, chains, amplitudes, constraints, parameter names and free
  /// resonance-parameter names.
  void print() const;

 private:
  /// Copies the particles and constraints of `parser`, builds the chains and marks the model valid.
  void initialize(const ConfigParser& parser);

  /// Expands the chains into placeholder, resonance and SL combinations, names everything, registers steps and
  /// amplitudes with the builder and builds the coupling matrix with the "trans" constraints. Throws
  /// std::runtime_error, naming the chain, for two chains of one name, a chain without steps, a step without
  /// exactly two daughters, a spin-parity key other than [J, P], two spin chains of one placeholder with the
  /// same [J, P], a candidate listed twice for one placeholder, two resonance combinations with one chain key or
  /// one amplitude name, a "trans" constraint naming no decay chain, and a model past one of the limits above
  /// (checked before the combinations are made). Names in steps that match no particle or placeholder get an
  /// "Error: " line on standard error (their vertices allow no coupling).
  void buildDecayChains(const std::vector<DecayChainConfig>& chains,
                        const std::map<std::string, ResonanceConfig>& resonances, int maxL);
  /// The refusals that need no expansion: chain names, steps, spin-parity keys, "trans" chain names.
  void validateChains(const std::vector<DecayChainConfig>& chains) const;
  /// One placeholder list per resonance chain (one placeholder Particle per spin chain); fills the chain's
  /// resonance map with the candidates whose 2J+1 matches, and their free parameter names.
  std::vector<std::vector<Particle>> matchCandidates(
      const DecayChainConfig& chain, const std::map<std::string, ResonanceConfig>& resonances, ChainInfo& info,
      std::map<std::pair<std::string, std::string>, std::vector<std::string>>& freeParamNames) const;
  /// An "Error: " line for each step name that is neither a particle nor a placeholder of the chain.
  void reportUnknownNames(const DecayChainConfig& chain, const std::map<std::string, std::size_t>& particleIndex) const;
  /// The vertices of one placeholder combination, added to `topology`, each charged to the budget.
  std::vector<decay_info_detail::StepInfo> stepInfosOf(decay_info_detail::ChainExpansion& expansion,
                                                       const std::vector<Particle>& pc, AmpCasDecay& topology) const;
  /// Prints the step and "Res:" lines of one placeholder combination and registers its resonance combinations.
  void expandTopology(decay_info_detail::ChainExpansion& expansion, const std::vector<Particle>& pc);
  /// Names one resonance combination and its amplitudes and registers its steps and amplitudes with the builder.
  void registerResonanceCombination(decay_info_detail::ChainExpansion& expansion,
                                    const std::vector<decay_info_detail::StepInfo>& stepInfos,
                                    const std::vector<std::vector<SL>>& slCombinations,
                                    const decay_info_detail::ResonanceCombination& rc);
  /// The coupling matrix with the "trans" constraints and the coupling-parameter names; nothing without amplitudes.
  void buildCouplingMatrix();

  ConfigParser config_;
  std::vector<Particle> particles_;
  std::vector<ChainInfo> chainInfos_;
  std::vector<std::string> amplitudeNames_;
  std::vector<std::string> resonanceNames_;
  std::vector<std::string> paramNames_;
  std::vector<std::string> resonanceParamNames_;
  std::vector<int> slCombinationCounts_;
  std::vector<ConstraintConfig> constraints_;
  CouplingMatrixResult couplingMatrix_;
  CouplingMatrixBuilder builder_;
  std::map<std::string, std::string> chainLabels_;
  bool hasCouplingMatrix_ = false;
  int nChainParams_ = 0;
  bool valid_ = false;
};

}  // namespace ornex
