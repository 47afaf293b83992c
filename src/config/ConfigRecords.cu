#include "config/ConfigRecords.h"

#include <sstream>
#include <stdexcept>

#include "Backend.h"

namespace ornex {

namespace config_records_detail {

float readFractionSide(const std::string& side, const std::string& text) {
  try {
    return std::stof(side);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("invalid spin value \"" + text + "\": \"" + side + "\" is not a number");
  } catch (const std::out_of_range&) {
    throw std::out_of_range("invalid spin value \"" + text + "\": \"" + side + "\" is out of range");
  }
}

}  // namespace config_records_detail

float transJValue(const std::string& text) {
  const auto slash = text.find('/');
  if (slash != std::string::npos) {
    const float numerator = config_records_detail::readFractionSide(text.substr(0, slash), text);
    const float denominator = config_records_detail::readFractionSide(text.substr(slash + 1), text);
    if (denominator == 0.0f) return 0.0f;
    return numerator / denominator;
  }
  std::istringstream in(text);
  float value = 0.0f;
  if (!(in >> value)) return 0.0f;
  return value;
}

int spinMultiplicity(const std::string& text) { return static_cast<int>(2.0f * transJValue(text) + 1.0f); }

int doubledHelicity(const std::string& text) { return static_cast<int>(2.0f * transJValue(text)); }

}  // namespace ornex
