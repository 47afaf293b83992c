#pragma once
// Records of the "DecayChains" reader (ConfigParser::parseDecayChains). A chain map is written in one of two forms:
//
// explicit: "decay" lists every step ({mother: [d1, d2]} or {mother: {daughters: [d1, d2], is_bf, p_break}}),
//           every other key (besides "legend", "symmetrize") is a placeholder with its spin-chain maps
//           [{[{J: j, P: p}]: [candidates...]}, ...];
// compact:  a top key (a particle name) lists the top decays [[d1, d2], [d1, d2, {options}], ...]; further keys
//           give the decays of intermediate particles, "intermediates" the candidates of each placeholder. The
//           reader expands it into one chain per top decay and decay variant, walking the intermediate decays
//           breadth first (second top daughter first, then the first; decay products first daughter first).

#include <string>

namespace ornex {

/// One decay of an intermediate particle in the compact form: [d1, d2] or [d1, d2, {is_bf, p_break}].
struct IntDecay {
  std::string d1;
  std::string d2;
  bool is_bf = true;
  bool p_break = false;
};

/// A queue entry of the breadth-first walk: the particle whose decay is to be added next.
struct BFSItem {
  std::string name;
  bool useVariantJ = false;  ///< take the current variant j of the expanded daughter rather than variant 0
  bool is_bf = true;         ///< flags of the step this entry adds
  bool p_break = false;
};

}  // namespace ornex
