#pragma once
// Helpers shared by the configuration and decay-model tests: fixture paths and throw-away YAML files.

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace ornex::testing {

/// Path of a fixture under tests/fixtures/config.
inline std::string fixture(const std::string& name) {
  return std::string(ORNEX_SOURCE_DIR) + "/tests/fixtures/config/" + name;
}

/// A YAML text written to a temporary file, removed when the object goes.
class TempYaml {
 public:
  explicit TempYaml(const std::string& text) {
    char pattern[] = "/tmp/ornex-config-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd >= 0) close(fd);
    path_ = pattern;
    std::ofstream(path_) << text;
  }
  ~TempYaml() { std::remove(path_.c_str()); }
  TempYaml(const TempYaml&) = delete;
  TempYaml& operator=(const TempYaml&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace ornex::testing
