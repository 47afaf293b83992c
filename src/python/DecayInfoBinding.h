#pragma once
// Python binding of the decay model.

#include <pybind11/pybind11.h>

namespace ornex {

/// Registers the Python class `DecayInfo` (constructor DecayInfo(config_file="config.yml"); isValid,
/// nAmplitudes, nFreeParams, amplitudeNames, paramNames, resonanceNames, resonanceParamNames, hasCouplingMatrix,
/// print) in module `m`. C++ exceptions reach Python as RuntimeError (std::runtime_error) and ValueError
/// (std::invalid_argument of a malformed spin fraction).
void bindDecayInfo(pybind11::module_& m);

}  // namespace ornex
