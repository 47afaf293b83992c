/*
 * Checks runtime version strings against a fixed "3.12": the text must begin with it and no
 * further digit may follow, so "3.12rc1" passes while "3.120.0" and "" fail.
 */
#include <gtest/gtest.h>

#include "python/ModuleEntry.h"

namespace {

TEST(ModuleEntry, AcceptsOnlyTheCompiledMajorMinorVersion) {
  struct Case {
    const char* runtime;
    bool accepted;
  };
  const Case cases[] = {
      {"3.12.1 (main, Dec 15 2026, 20:00:00) [GCC 12.2.0]", true},
      {"3.12", true},
      {"3.12rc1", true},
      {"3.120.0", false},
      {"3.1.2", false},
      {"3.11.7 (main)", false},
      {"3.13.0", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ornex::pythonVersionMatches(c.runtime, "3.12"), c.accepted) << c.runtime;
}

}  // namespace
