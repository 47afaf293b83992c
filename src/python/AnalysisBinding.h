#pragma once
// Python binding of the analysis object.

#include <pybind11/pybind11.h>

namespace ornex {

/// Registers the class `analysis` in module m.
void bindAnalysis(pybind11::module_& m);

}  // namespace ornex
