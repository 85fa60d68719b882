#pragma once

#include <optional>
#include <string>

namespace zr::test {

/// Sets (or with nullopt unsets) one environment variable for the life of the
/// object; the previous state comes back on destruction. Not thread-safe.
///   ScopedEnv debug("ZRSTATS_DEBUG", "1");
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace zr::test
