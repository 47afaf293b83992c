#include "config/ConfigRecords.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "Backend.h"

namespace ornex {

namespace config_records_detail {

/// The text between double quotes for a message, cut after about 64 bytes (a spin text may be a whole paragraph),
/// never inside a UTF-8 sequence.
std::string quoted(const std::string& text) {
  if (text.size() <= 64) return "\"" + text + "\"";
  std::size_t cut = 64;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return "\"" + text.substr(0, cut) + "...\"";
}

float readFractionSide(const std::string& side, const std::string& text) {
  try {
    return std::stof(side);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("invalid spin value " + quoted(text) + ": " + quoted(side) + " is not a number");
  } catch (const std::out_of_range&) {
    throw std::out_of_range("invalid spin value " + quoted(text) + ": " + quoted(side) + " is out of range");
  }
}

/// The number a spin or helicity text stands for; every failure, including a number outside the float range (which
/// the plain stream read would take for 0), throws std::invalid_argument "<where>: ...".
float checkedValue(const std::string& text, const std::string& where) {
  float value = 0.0f;
  try {
    value = transJValue(text);
  } catch (const std::exception& e) {
    throw std::invalid_argument(where + ": " + e.what());
  }
  if (text.find('/') == std::string::npos) {
    char* end = nullptr;
    errno = 0;
    const double read = std::strtod(text.c_str(), &end);
    if (end != text.c_str() && !(std::fabs(read) <= FLT_MAX))
      throw std::invalid_argument(where + ": invalid spin value " + quoted(text) + ": out of range or not finite");
  }
  if (!std::isfinite(value))
    throw std::invalid_argument(where + ": invalid spin value " + quoted(text) + ": not finite");
  return value;
}

/// True when 2 * value is a whole number.
bool isHalfInteger(float value) { return std::floor(2.0f * value) == 2.0f * value; }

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

int checkedSpinMultiplicity(const std::string& text, const std::string& where) {
  const float value = config_records_detail::checkedValue(text, where);
  const std::string spin = where + ": spin " + config_records_detail::quoted(text);
  if (value < 0.0f) throw std::invalid_argument(spin + " is negative");
  if (value > static_cast<float>(kMaxSpin))
    throw std::invalid_argument(spin + " is above " + std::to_string(kMaxSpin) + ", the largest spin accepted");
  if (!config_records_detail::isHalfInteger(value)) throw std::invalid_argument(spin + " is not a multiple of 1/2");
  return spinMultiplicity(text);
}

int checkedDoubledHelicity(const std::string& text, int multiplicity, const std::string& where) {
  const float value = config_records_detail::checkedValue(text, where);
  const int twiceSpin = multiplicity - 1;
  const std::string spinText = twiceSpin % 2 == 0 ? std::to_string(twiceSpin / 2) : std::to_string(twiceSpin) + "/2";
  const std::string message = where + ": helicity " + config_records_detail::quoted(text) +
                              " is not a state of spin " + spinText + " (one of -" + spinText + ", ..., " + spinText +
                              " in steps of 1)";
  if (!(std::fabs(value) <= static_cast<float>(kMaxSpin)) || !config_records_detail::isHalfInteger(value))
    throw std::invalid_argument(message);
  const int helicity = doubledHelicity(text);
  if (std::abs(helicity) > twiceSpin || (twiceSpin - helicity) % 2 != 0) throw std::invalid_argument(message);
  return helicity;
}

void checkParity(int parity, const std::string& where) {
  if (parity != 1 && parity != -1)
    throw std::invalid_argument(where + ": parity " + std::to_string(parity) + " must be 1 or -1");
}

}  // namespace ornex
