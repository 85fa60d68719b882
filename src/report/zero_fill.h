#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "report/cli_common.h"
#include "store/records.h"

namespace zr::report {

/// One user's limits as the ZR control tool lists them.
struct ZrLimitsStruct {
  int64_t Cpu = 0;    // as the load rows' CpuLimit
  int64_t Pmem = 0;   // physical memory, bytes
  int64_t Smem = 0;   // swap, bytes
  int64_t Nproc = 0;  // processes
  bool operator==(const ZrLimitsStruct&) const = default;
};

/// Current limits by user id.
using ZrLimitsMapType = std::map<uint32_t, ZrLimitsStruct>;

/// Pure: a signed decimal that fits 64 bits (one limit field of the tool's output).
Parsed<int64_t> ParseInt64(std::string_view text);

/// Pure: the limits in the output of "zrctl list": a header line, then one line
/// of five decimal fields (uid, cpu, pmem, smem, nproc) per user; empty lines
/// skipped, a later line for a uid replaces an earlier one. The error is the
/// exact "Error: ..." message for an empty output, a line without five fields, a
/// field that is no number, or a negative limit.
Parsed<ZrLimitsMapType> ParseZrctlList(std::string_view output);

/// Runs `zrctl list` through CheckSubprocess and parses its output; every
/// failure ends the program through FatalError.
ZrLimitsMapType GetZrctlLimits(const std::string& zrctl_path);

/// The zero row of `uid` at `time`, carrying the user's current limits (memory
/// in KiB) or zero limits when the user is not listed.
store::LoadStats CreateZeroStat(const ZrLimitsMapType& limits, uint32_t uid, int64_t time);

/// -1, 0 or 1 as a's Time is earlier than, equal to or later than b's.
int StatTimeCmp(const store::LoadStats& a, const store::LoadStats& b);

/// The first row of `sorted` (ascending Time) in t's minute, else the zero row of
/// `uid` at t.
store::LoadStats GetStatByTime(std::span<const store::LoadStats> sorted, int64_t t, uint32_t uid,
                               const ZrLimitsMapType& limits);

/// Zero rows from `from` to `to` one minute apart (the last not after `to`) for
/// the user whose decimal id is `user_filter`. A filter that is no unsigned
/// 32-bit number ends the program through CheckFatalError.
std::vector<store::LoadStats> CreateZeroData(int64_t from, int64_t to, std::string_view user_filter,
                                             const ZrLimitsMapType& limits);

/// Every stored row once and a zero row for each minute of the window that has
/// none (on a grid one minute apart through the first row's second), in
/// ascending Time. Sorts `rows` (non-empty, one user) in place first.
std::vector<store::LoadStats> AddZeroData(std::vector<store::LoadStats>& rows, int64_t from,
                                          int64_t to, const ZrLimitsMapType& limits);

}  // namespace zr::report
