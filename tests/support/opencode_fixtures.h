// Event streams recorded from OpenCode (and hand-made ones), one event per line.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace ravo::testing {

inline std::vector<std::string> FixtureLines(const std::string& name) {
  std::ifstream in(std::string(RAVO_TEST_FIXTURES_DIR) + "/opencode-events/" + name);
  EXPECT_TRUE(in) << name;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace ravo::testing
