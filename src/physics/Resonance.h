#pragma once
// A resonance placed on one placeholder of a decay chain: spin-parity, line-shape model and the model's
// parameters in their fixed (canonical) order.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Backend.h"

namespace ornex {

/// The line-shape models; the values are those stored in `DeviceResonance::modelType`. Scoped, since the
/// line-shape function `BWR` shares the enumerator's name.
enum class ResModelType : int { BWR = 0, BW = 1, ONE = 2, Flatte = 3 };

/// The most coupled channels a Flatte line shape supports.
constexpr int kMaxFlatteChannels = 4;

/// One resonance candidate of a placeholder. A value type.
///
/// Canonical parameter order by model (v = the configured values):
///   BWR    "mass", "width", then "r" when v has a third value   (v[0], v[1], v[2])
///   BW     "mass", "width"                                       (v[0], v[1])
///   ONE    "mass"                                                (v[0])
///   Flatte "mass", "g1", ..., "g<n-1>" for n = |v|               (v[0], ..., v[n-1])
/// Values beyond these are ignored. The Flatte coupling of channel c is "g<c+1>", i.e. parameter 1 + c.
class Resonance {
 public:
  /// Builds the record. Throws std::runtime_error for an unknown model name ("Unknown model type: <model>"),
  /// too few parameters for the model, and a Flatte resonance with more coupled channels than couplings or
  /// than `kMaxFlatteChannels`. `channels` are the (ma, mb) daughter-mass pairs of the coupled channels.
  Resonance(const std::string& name, const std::string& tag, int J, int P, const std::string& model,
            const std::vector<double>& values, const std::vector<std::pair<double, double>>& channels);

  /// The model of a configuration name ("BWR", "BW", "ONE", "Flatte"; exact, case-sensitive).
  /// Throws std::runtime_error "Unknown model type: <name>" for any other name.
  static ResModelType modelTypeFromString(const std::string& model);

  /// Replaces the parameters by the values v read in the canonical order of the current model.
  /// Throws std::runtime_error when v is too short for the model.
  void setParamsByModelType(const std::vector<double>& v);

  /// The parameter values in canonical order (0.0 for a name without a value).
  std::vector<double> getOrderedParams() const;

  /// Resonance name (its key in the configuration).
  std::string getName() const { return name; }
  /// Name of the placeholder particle that this resonance fills.
  std::string getTag() const { return tag; }
  /// Spin as 2J+1.
  int getJ() const { return J; }
  /// Parity.
  int getP() const { return P; }
  /// Line-shape model.
  ResModelType getModelType() const { return modelType; }
  /// Canonical parameter names of the model.
  const std::vector<std::string>& getOrderedParamNames() const { return orderedParamNames; }
  /// Coupled channels as (ma, mb) pairs, in configuration order.
  const std::vector<std::pair<double, double>>& getChannels() const { return channels; }

 private:
  std::string name;
  std::string tag;
  int J;
  int P;
  ResModelType modelType;
  std::map<std::string, double> params;
  std::vector<std::string> orderedParamNames;
  std::vector<std::pair<double, double>> channels;
};

}  // namespace ornex
