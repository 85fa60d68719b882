#include "toolbelt/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace zr::toolbelt {

std::string LogPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void LogLine(std::string_view message) {
  std::string line = LogPrefix();
  line.append(message);
  line.push_back('\n');
  // One write keeps lines of different threads apart; the mutex also keeps
  // them apart should the kernel ever take a line in several pieces.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void LogOnce(bool& logged, std::string_view message) {
  if (logged) return;
  logged = true;
  LogLine(message);
}

}  // namespace zr::toolbelt
