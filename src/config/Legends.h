#pragma once
// Legend templates of decay chains. A token containing "R_" is a placeholder token: "R_X" stands for all TeX
// labels of the resonance bound to placeholder R_X, "R_X[k]" for its label k alone. Every other token is plain:
// the labels of the particle of that name, or the token itself. ConfigParser::getLegends expands the templates.

#include <string>

namespace ornex {

/// One placeholder token of a legend template.
struct PlaceholderInfo {
  std::string token;  ///< the token text
  std::string base;   ///< the placeholder name: the text before the first "[" of "R_X[k]", else the whole token
  int index = -1;     ///< the label index k of "R_X[k]"; -1 = all labels concatenated
};

/// Classifies `token`: true when it is a placeholder token (contains "R_"), with its base and index in `info`.
/// The index is the text between the first "[" and a final "]" read with std::stoi; -1 when there is no such
/// bracket or the text does not start with a number in range.
bool parsePlaceholderToken(const std::string& token, PlaceholderInfo& info);

}  // namespace ornex
