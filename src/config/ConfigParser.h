#pragma once
// The YAML configuration reader: loads the file once into the plain records of ConfigRecords.h.

#include <map>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "config/ConfigRecords.h"
#include "physics/PhysicsRecords.h"

namespace ornex {

namespace decay_chain_reader_detail {
struct CompactTables;
class StepBudget;
}  // namespace decay_chain_reader_detail

/// Most decay steps that the chains of one configuration may hold, counted after the compact form is expanded (a
/// step that brings a placeholder counts its spin chains and candidates too): far past any real analysis, and
/// reached by the compact form only when its intermediates multiply (each decaying into two of the next).
constexpr std::size_t kMaxDecaySteps = 100000;

/// Most legend strings that getLegends gives over all chains, as many as a model may have resonance combinations.
constexpr std::size_t kMaxLegends = 100000;

/// Everything read from one configuration file. Held by value by its owner; never copied or moved.
///
/// The top-level keys are read in this fixed order, each only when present: "Particles", "Data", the
/// "identical" groups of "Constraints" (so that decay chains can see them), "Resonances", "DecayChains",
/// "Constraints", "Plot". A file that cannot be opened or parsed, a missing required key or a value of the
/// wrong type stops the reading with one "Error: Failed to parse config file ..." line on standard error; the
/// records keep what was complete, and the configuration counts as invalid. A name that exists but is not a regular
/// file (a directory, a FIFO, ...) throws std::invalid_argument naming it, before it is opened.
///
/// Values the model cannot hold throw std::invalid_argument out of the constructor, naming the particle, resonance
/// or placeholder: a key or value that is not valid UTF-8 (shown with its bytes escaped), a particle name listed
/// twice, a spin that is not a multiple of 1/2 from 0 to kMaxSpin (malformed fractions and numbers outside the
/// float range included), a polarization helicity that is not a state of the particle's spin, a parity other than
/// +1 or -1. A cycle among intermediate decays, or chains past kMaxDecaySteps, throw std::runtime_error naming the
/// chain, before the steps are made.
class ConfigParser {
 public:
  /// Empty configuration: no particles (invalid), globalMaxL -1, bfD 3.0.
  ConfigParser();
  /// Reads the file at `path`.
  explicit ConfigParser(const std::string& path);

  ConfigParser(const ConfigParser&) = delete;
  ConfigParser& operator=(const ConfigParser&) = delete;

  /// True when at least one particle was read and the reading did not stop at an error.
  bool isValid() const { return !particles.empty() && !parseFailed; }
  /// True when the reading stopped at an error (unreadable file, YAML syntax, missing key, bad value).
  bool hasParseError() const { return parseFailed; }
  /// The error that stopped the reading; empty when none.
  const std::string& parseError() const { return parseErrorMessage; }

  /// The "Particles" entries in file order.
  const std::vector<Particle>& getParticles() const { return particles; }
  /// The decay chains in document order (a compact chain map by top element, then variant).
  const std::vector<DecayChainConfig>& getDecayChains() const { return decayChains; }
  /// The "Resonances" entries by name.
  const std::map<std::string, ResonanceConfig>& getResonances() const { return resonances; }
  /// "Data" key ("data", "phsp", "phsp_truth", "bkg", "bkg_weights") -> the list written under it.
  const std::map<std::string, std::vector<std::string>>& getDataFiles() const { return dataFiles; }
  /// Final-state particle names in the order of the lines of one event.
  const std::vector<std::string>& getDataOrder() const { return dataOrder; }
  /// The "trans" constraints in file order.
  const std::vector<ConstraintConfig>& getConstraints() const { return constraints; }
  /// Cap on L of every vertex; 0 or less means no cap.
  int getGlobalMaxL() const { return globalMaxL; }
  /// Barrier-factor radius d of the line shapes.
  double getBfD() const { return bfD; }
  /// The plots: "mass" entries, then "cosbeta", then "dalitz".
  const std::vector<PlotConfig>& getPlotConfigs() const { return plotConfigs; }

  /// Identical-group label ("identical<k>") -> member particle names in particle order; labels ascend as strings.
  std::map<std::string, std::vector<std::string>> getIdenticalGroups() const;

  /// The TeX legend strings of all chains with a legend template, in chain order; a template with placeholder
  /// tokens gives one string per combination of the placeholders' candidates (last placeholder fastest). Throws
  /// std::runtime_error naming the chain when that would be more than kMaxLegends strings.
  std::vector<std::string> getLegends() const;

 private:
  /// "Particles": name -> {J (spin text), P, mass, tex, optional polarization (helicity texts)}.
  void parseParticles(const YAML::Node& node);
  /// "Data": "order" and the sample lists "data", "phsp", "phsp_truth", "bkg", "bkg_weights", stored as written.
  void parseData(const YAML::Node& node);
  /// "Resonances": name -> {J, P, model, parameters, optional channels, tex, optional free, free_range}.
  void parseResonances(const YAML::Node& node);
  /// "DecayChains" in explicit or compact form (DecayChainReader.cu).
  void parseDecayChains(const YAML::Node& node);
  /// The top key of a compact chain map: the first key (besides "intermediates", "legend", "symmetrize") that
  /// names a particle and lists [d1, d2] first; empty for an explicit chain map.
  std::string compactTopKey(const YAML::Node& chainMap) const;
  /// Appends the one chain of an explicit chain map.
  void parseExplicitChain(const std::string& chainName, const YAML::Node& chainMap);
  /// Appends the chains of a compact chain map, one per top element and decay variant, charging their steps to
  /// `budget` before they are made.
  void parseCompactChains(const std::string& chainName, const YAML::Node& chainMap, const std::string& topKey,
                          decay_chain_reader_detail::StepBudget& budget);
  /// The intermediate-decay and placeholder tables, "symmetrize" and "legends" of a compact chain map.
  decay_chain_reader_detail::CompactTables readCompactTables(const std::string& chainName, const YAML::Node& chainMap,
                                                             const std::string& topKey) const;
  /// One spin chain per (2J+1, P) of the named resonances, ascending, each with its names in list order; names
  /// not among the resonances are left out with a warning.
  void appendGroupedCandidates(const YAML::Node& names, ResonanceChainConfig& placeholder) const;
  /// `defaultSymmetrize`, or true when some step's two daughters are particles of one identical group.
  bool automaticSymmetrize(const DecayChainConfig& chain, bool defaultSymmetrize) const;
  /// "Constraints": maxL, bf_d, identical groups (with the spin check), "trans" links.
  void parseConstraints(const YAML::Node& node);
  /// "Plot": the "mass", "cosbeta" and "dalitz" lists. An entry that cannot be read (a required key missing, a value
  /// of another shape) is kept with its `problem`, which the result file reports when it skips the plot; a section
  /// that is not a map prints one "Error: " line and gives no plot. Throws nothing of the YAML library's.
  void parsePlotConfig(const YAML::Node& node);
  /// Labels the particles of identical group k (from 1) "identical<k>"; a later group overrides an earlier one.
  void applyIdenticalGroups(const YAML::Node& identical);
  /// Warns once per member whose spin differs from the group's first member.
  void checkIdenticalSpins() const;
  /// The particle of that name, or null.
  const Particle* findParticle(const std::string& name) const;

  std::vector<Particle> particles;
  std::map<std::string, std::size_t> particleIndex;  ///< particle name -> its position in `particles`
  std::vector<DecayChainConfig> decayChains;
  std::map<std::string, ResonanceConfig> resonances;
  std::map<std::string, std::vector<std::string>> dataFiles;
  std::vector<std::string> dataOrder;
  std::vector<ConstraintConfig> constraints;
  std::vector<PlotConfig> plotConfigs;
  int globalMaxL = -1;
  double bfD = 3.0;
  bool parseFailed = false;        ///< the reading stopped at a YAML-library error
  std::string parseErrorMessage;   ///< that error's text
};

}  // namespace ornex
