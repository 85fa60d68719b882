#pragma once

#include <chrono>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/scheduler.h"

namespace zr::daemon::testing {

// Wall and monotonic time advance together, from different origins; only
// Sleep and the plugins' simulated work move them. The loop start clock
// reading of loop `stop_before_loop` requests the exit, so exactly that many
// loops run.
class FakeClock final : public Clock {
 public:
  FakeClock(Daemon& daemon, int stop_before_loop) : daemon_(daemon), stop_(stop_before_loop) {}

  WallTime Now() override {
    if (loops_started_++ == stop_) daemon_.ExitMainLoop();
    return kWallOrigin + now_;
  }
  std::chrono::steady_clock::time_point Monotonic() override {
    return std::chrono::steady_clock::time_point(kMonoOrigin + now_);
  }
  void Sleep(std::chrono::nanoseconds d) override {
    sleeps.push_back(d);
    now_ += d;
  }
  void Work(std::chrono::nanoseconds d) { now_ += d; }
  WallTime WallAt(std::chrono::nanoseconds offset) const { return kWallOrigin + offset; }
  int Loop() const { return loops_started_ - 1; }

  std::vector<std::chrono::nanoseconds> sleeps;

 private:
  static constexpr WallTime kWallOrigin = WallTime(std::chrono::seconds(1'700'000'000));
  static constexpr std::chrono::nanoseconds kMonoOrigin = std::chrono::seconds(12345);
  Daemon& daemon_;
  int stop_;
  int loops_started_ = 0;
  std::chrono::nanoseconds now_{0};
};

}  // namespace zr::daemon::testing
