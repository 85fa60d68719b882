#pragma once

#include <chrono>

#include "daemon/daemon.h"

namespace zr::daemon {

/// The scheduler's clocks and sleep: the wall clock gives the loop start that
/// plugins receive, the monotonic clock measures every elapsed time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() = 0;
  virtual std::chrono::steady_clock::time_point Monotonic() = 0;
  virtual void Sleep(std::chrono::nanoseconds d) = 0;
};

/// The system's clocks and a real sleep.
class SystemClock final : public Clock {
 public:
  WallTime Now() override;
  std::chrono::steady_clock::time_point Monotonic() override;
  void Sleep(std::chrono::nanoseconds d) override;
};

/// Walks the plugin table every loop until ExitRequested, running each enabled
/// plugin whose interval has passed; a loop that overruns lengthens
/// LoopInterval by one second. Exceptions from plugins pass through.
void MainLoop(Daemon& daemon, Clock& clock);

/// MainLoop as the body of the scheduler thread: a failure that escapes a
/// plugin ends the process through Abort (status 2) with its message.
void RunScheduler(Daemon& daemon, Clock& clock) noexcept;

}  // namespace zr::daemon
