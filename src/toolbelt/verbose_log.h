#pragma once

#include <chrono>
#include <concepts>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "toolbelt/duration.h"
#include "toolbelt/flags.h"
#include "toolbelt/log.h"

namespace zr::toolbelt {

// Operand texts of VerboseLog: texts as they are, integers in decimal, durations
// as "5s"/"1m0s", lists as "[a b]", maps as "map[k:v k2:v2]" (keys sorted).
inline std::string FormatOperand(std::string_view s) { return std::string(s); }
inline std::string FormatOperand(const char* s) { return std::string(s); }
inline std::string FormatOperand(const std::string& s) { return s; }
inline std::string FormatOperand(bool b) { return b ? "true" : "false"; }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string FormatOperand(T v) {
  return std::to_string(v);
}
inline std::string FormatOperand(double v) { return std::to_string(v); }
template <class Rep, class Period>
std::string FormatOperand(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}
template <class T>
std::string FormatOperand(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += FormatOperand(list[i]);
  }
  return out + "]";
}
template <class K, class V, class C, class A>
std::string FormatOperand(const std::map<K, V, C, A>& map) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ' ';
    first = false;
    out += FormatOperand(k) + ":" + FormatOperand(v);
  }
  return out + "]";
}

/// Joins the operands' texts with single blanks.
template <class... Args>
std::string JoinOperands(const Args&... args) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), first = false, out += FormatOperand(args)), ...);
  return out;
}

/// One log line of the operands, only in verbose mode.
template <class... Args>
void VerboseLog(const Args&... args) {
  if (!IsVerbose()) return;
  LogLine(JoinOperands(args...));
}

}  // namespace zr::toolbelt
