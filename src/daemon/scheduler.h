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

/// Runs the entry's Func with `start` under its failure policy: a failure is
/// given to OnFailure and the call returns; without OnFailure, and for every
/// failure in debug mode, it passes through.
void RunPlugin(const Plugin& plugin, WallTime start);

/// Walks the plugin table every loop until ExitRequested, running each enabled
/// plugin whose interval has passed through RunPlugin; a loop that overruns
/// lengthens LoopInterval by one second. Failures that RunPlugin lets through
/// pass through.
void MainLoop(Daemon& daemon, Clock& clock);

/// MainLoop as the body of the scheduler thread: a failure that escapes a
/// plugin ends the process through Abort (status 2) with its message.
void RunScheduler(Daemon& daemon, Clock& clock) noexcept;

}  // namespace zr::daemon
