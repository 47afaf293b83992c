#pragma once
// Checks of the files that a configuration names (the configuration itself, samples, weights), made before a file
// is opened: a FIFO, a device or a directory would block the reader or fail with a message that lacks the path.

#include <stdexcept>
#include <string>

namespace ornex {

/// Thrown when an input file that must exist does not (FileNotFoundError in Python).
class MissingFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The path as messages show it: a relative path is followed by " (relative to the working directory <cwd>)",
/// since sample paths are read relative to the working directory, not to the configuration file.
std::string describePath(const std::string& path);

/// Why the existing file `path` cannot be read as a regular file ("is a directory", "is a FIFO", ...); empty when it
/// is a regular file (a symbolic link counts as its target) or when nothing exists under that name.
std::string nonRegularFileProblem(const std::string& path);

/// True when something (a file, a directory, ...) exists under the name `path`.
bool pathExists(const std::string& path);

}  // namespace ornex
