#pragma once

#include <cstdint>
#include <string>

#include "nbx/records.h"

namespace zr::load::testing {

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

/// The load tests' description of a library error number.
inline std::string TextOf(int err) { return "text of " + std::to_string(err); }

}  // namespace zr::load::testing
