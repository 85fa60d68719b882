#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace zr::daemon::testing {

// The lines of captured log output without their "YYYY/MM/DD HH:MM:SS " prefix.
inline std::vector<std::string> WithoutPrefix(const std::string& log) {
  constexpr size_t kPrefix = 20;
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : "<short> " + line);
  }
  return lines;
}

}  // namespace zr::daemon::testing
