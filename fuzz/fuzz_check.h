#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// A property of the reader that must hold for every input: a failure aborts,
// and libFuzzer keeps the input that broke it.
#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace zr::fuzz {

/// A private scratch directory for readers that take a path; removed at exit.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    // Memory-backed when possible: rewriting a file on a disk file system can
    // cost a block flush per input.
    std::string tmpl = "/dev/shm/zr-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      tmpl = "/tmp/zr-fuzz-XXXXXX";
      if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    }
    static std::string removed = tmpl;
    std::atexit([] {
      std::string cmd = "rm -rf '" + removed + "'";
      if (std::system(cmd.c_str()) != 0) std::fputs("scratch dir left behind\n", stderr);
    });
    return tmpl;
  }();
  return dir;
}

/// Writes `size` bytes to `path` (created or truncated); aborts on failure.
inline void WriteBytes(const std::string& path, const void* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

}  // namespace zr::fuzz
