#include "toolbelt/fatal.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

#include "toolbelt/log.h"

namespace zr::toolbelt {
namespace {

std::atomic<bool> toolbelt_verbose{false};

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Anything a person already saw announced on standard output must not be lost
// by the _exit below.
void flushStdout() {
  std::cout.flush();
  std::fflush(stdout);
}

}  // namespace

bool ToolbeltVerbose() { return toolbelt_verbose.load(std::memory_order_relaxed); }

void SetToolbeltVerbose(bool on) { toolbelt_verbose.store(on, std::memory_order_relaxed); }

void Abort(std::string_view message) {
  flushStdout();
  std::string head(message);
  head += "\n\nstack trace of the failing thread:\n";
  writeAll(STDERR_FILENO, head);
  void* frames[64];
  int count = backtrace(frames, 64);
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
  // _exit, not exit: other threads (the scheduler) may still be running and
  // must not race static destructors.
  _exit(2);
}

void FatalError(std::string_view message) {
  if (ToolbeltVerbose()) Abort(message);
  flushStdout();
  LogLine(message);
  _exit(1);
}

void CheckFatalError(const Error& error) {
  if (error) FatalError(*error);
}

}  // namespace zr::toolbelt
