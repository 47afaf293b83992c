#pragma once
// What the module entry checks before it creates the module.

#include <cstring>

namespace ornex {

/// True when `runtime` (a version string as Py_GetVersion prints it) starts with `compiled` ("major.minor")
/// and no further digit follows: "3.12.1 (main, ...)" and "3.12" match "3.12", "3.120" and "3.1" do not.
inline bool pythonVersionMatches(const char* runtime, const char* compiled) {
  const size_t n = std::strlen(compiled);
  if (std::strncmp(runtime, compiled, n) != 0) return false;
  return runtime[n] < '0' || runtime[n] > '9';
}

}  // namespace ornex
