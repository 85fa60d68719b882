#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "nbx/limits_library.h"

namespace zr::load::testing {

/// One scripted reading of the fake library.
struct FakeReading {
  bool init_fails = false;
  bool disabled = false;
  int err = 0;
  int32_t get_limits_result = 0;
  std::vector<nbx::ZrUserStat> stats;
};

/// In-memory limits library: serves scripted readings in order (the last one
/// repeats) and counts handles so tests can prove each one is released.
class FakeLimitsLibrary final : public nbx::LimitsLibrary {
 public:
  std::deque<FakeReading> readings;
  int opened = 0;
  int freed = 0;

  nbx::NbxInitResult NbxInit() override {
    current_ = readings.front();
    if (readings.size() > 1) readings.pop_front();
    if (current_.init_fails) {
      last_errno_ = current_.err;
      return {nullptr, current_.disabled};
    }
    ++opened;
    return {&current_, false};
  }
  int NbxGetErrno() override { return last_errno_; }
  nbx::NbxLimits NbxGetLimits(nbx::NbxHandle handle, int32_t selector) override {
    EXPECT_EQ(handle, &current_);
    EXPECT_EQ(selector, -1);
    if (current_.get_limits_result != 0) return {current_.get_limits_result, {}};
    return {0, current_.stats};
  }
  std::string NbxGetErrnoDescr(int32_t err) override { return "text of " + std::to_string(err); }
  void NbxFree(nbx::NbxHandle handle) noexcept override {
    if (handle == &current_) ++freed;
  }

 private:
  FakeReading current_;
  int last_errno_ = 0;
};

/// A user record: uid, clock, CPU counter, processes, memory bytes.
inline nbx::ZrUserStat User(uint32_t uid, uint64_t now, int64_t cpu = 0, int64_t nproc = 0,
                            int64_t mem = 0) {
  nbx::ZrUserStat s;
  s.ZrUid = uid;
  s.ZrusUsage.ZrNow = now;
  s.ZrusUsage.ZrCpu = cpu;
  s.ZrusUsage.ZrNproc = nproc;
  s.ZrusUsage.ZrMem = mem;
  return s;
}

}  // namespace zr::load::testing
