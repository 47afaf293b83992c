#pragma once
// The plain records that the configuration reader fills from the YAML file. Nothing downstream reads the YAML
// document again: the decay model, the analysis start-up, the result file and the branching fractions read these.
//
// Spins are stored as the multiplicity 2J+1, parities as +1 or -1, helicities doubled (2 lambda).

#include <complex>
#include <string>
#include <vector>

namespace ornex {

/// One entry of the "Resonances" section.
struct ResonanceConfig {
  std::string name;                          ///< resonance name (the entry's key)
  int J = 1;                                 ///< spin as 2J+1
  int P = 1;                                 ///< parity as written
  std::string model;                         ///< line-shape model name: "BWR", "BW", "ONE" or "Flatte"
  std::vector<double> parameters;            ///< line-shape parameters in the model's canonical order
  std::vector<std::vector<double>> channels; ///< coupled channels; the first two numbers of each are (ma, mb)
  std::vector<std::string> tex;              ///< TeX labels for legends
  std::vector<int> freeIndices;              ///< indices of the parameters free in the fit; [-1] = all of them
  std::vector<std::vector<double>> freeRanges; ///< ranges of the free parameters, one list per YAML element
};

/// One two-body vertex of a decay chain.
struct DecayStep {
  std::string mother;                  ///< decaying particle or placeholder
  std::vector<std::string> daughters;  ///< daughter names; a valid step has exactly two
  bool is_bf = true;                   ///< the step counts for branching fractions
  bool p_break = false;                ///< parity need not be conserved at this vertex
};

/// One spin-parity hypothesis of a placeholder with its candidate resonances.
struct SpinChainConfig {
  std::vector<int> jp;                    ///< [2J+1, P]; a valid entry has exactly these two values
  std::vector<std::string> resonanceList; ///< candidate resonance names (keys of "Resonances")
};

/// The candidates for one placeholder particle of a chain.
struct ResonanceChainConfig {
  std::string name;                         ///< placeholder name as the steps write it
  std::vector<SpinChainConfig> spinChains;  ///< spin-parity hypotheses, in configuration order
};

/// One decay chain after reading (a compact chain map yields one per top decay and variant).
struct DecayChainConfig {
  std::string name;                                  ///< chain name
  std::vector<DecayStep> steps;                      ///< the vertices; the first is the top decay
  std::vector<ResonanceChainConfig> resonanceChains; ///< the chain's placeholders and their candidates
  std::vector<std::string> legendTokens;             ///< legend template; empty = no legend
  bool symmetrize = false;                           ///< amplitudes symmetrised over identical particles
};

/// One coupling constraint of "Constraints" "trans".
struct ConstraintConfig {
  std::vector<std::string> names;             ///< the linked names, as written
  std::vector<std::complex<double>> values;   ///< the constraint's numbers (real, imaginary)
  std::string type;                           ///< kind of constraint; the reader produces only "trans"
};

/// One histogram request of the "Plot" section.
struct PlotConfig {
  std::vector<std::vector<std::string>> inputs; ///< groups of particle names
  std::vector<int> bins;                        ///< one count for "mass"/"cosbeta", one per axis for "dalitz"
  std::vector<std::vector<double>> ranges;      ///< [low, high] per axis
  std::vector<std::string> display;             ///< axis labels [x label, y label]
  std::string type;                             ///< "mass", "cosbeta" or "dalitz"
  std::string problem;                          ///< why the entry could not be read ("" when it could)
};

/// Reads a spin or helicity text, which may be a fraction "n/d", as a single-precision number.
/// With a "/", both sides are read with std::stof (leading blanks skipped, trailing characters ignored) and a
/// zero denominator gives 0; a side that holds no number throws std::invalid_argument (std::out_of_range when
/// outside the float range), with a message naming the text. Without a "/", a formatted stream read; a text
/// that is not a number gives 0.
float transJValue(const std::string& text);

/// The multiplicity 2J+1 of a spin text, (int)(2v + 1) in single precision: "0", "1/2", "1", "3/2" -> 1, 2, 3, 4.
int spinMultiplicity(const std::string& text);

/// The doubled helicity of a helicity text, (int)(2v) in single precision: "-1/2", "1" -> -1, 2.
int doubledHelicity(const std::string& text);

/// Largest spin J that the reader accepts, 100 (2J+1 = 201): far above any physical spin, and small enough that
/// the spin-orbit couplings of one vertex (at most about 15,000) and every enumeration over them stay cheap.
constexpr int kMaxSpin = 100;

/// The multiplicity 2J+1 of a spin text, as spinMultiplicity, for a text that reads as a multiple of 1/2 from 0 to
/// kMaxSpin. Anything else (a malformed fraction, a number outside the float range, NaN, a negative spin, a spin
/// that is not a multiple of 1/2 or above kMaxSpin) throws std::invalid_argument "<where>: ..." naming the text.
int checkedSpinMultiplicity(const std::string& text, const std::string& where);

/// The doubled helicity of a helicity text, as doubledHelicity, for a helicity of a particle of multiplicity
/// `multiplicity`: one of 2J, 2J-2, ..., -2J in doubled units. Anything else throws std::invalid_argument
/// "<where>: ..." naming the text and the spin.
int checkedDoubledHelicity(const std::string& text, int multiplicity, const std::string& where);

/// Throws std::invalid_argument "<where>: ..." unless `parity` is +1 or -1.
void checkParity(int parity, const std::string& where);

}  // namespace ornex
