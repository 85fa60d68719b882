#pragma once

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdlib>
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
inline std::string FormatOperand(char c) { return std::string(1, c); }
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) std::string FormatOperand(T v) {
  return std::to_string(v);
}
/// Shortest text that reads back as the same value; exponent form below 1e-4
/// and from 1e+06 up ("0.25", "1e+06").
inline std::string FormatOperand(double v) {
  if (v != v) return "NaN";
  if (v > 1.7976931348623157e308) return "+Inf";
  if (v < -1.7976931348623157e308) return "-Inf";
  char digits[64];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::scientific);
  std::string sci(digits, ec == std::errc() ? end : digits);
  size_t e = sci.find('e');
  if (e == std::string::npos) return sci;
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) {
    std::string mant = sci.substr(0, e);
    int magnitude = exp < 0 ? -exp : exp;
    std::string out = mant;
    out += exp < 0 ? "e-" : "e+";
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
  }
  auto [fend, fec] = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::fixed);
  return fec == std::errc() ? std::string(digits, fend) : sci;
}
template <class Rep, class Period>
std::string FormatOperand(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}
// Declared before the definitions so that lists of maps and maps of lists
// find each other.
template <class T>
std::string FormatOperand(const std::vector<T>& list);
template <class K, class V, class C, class A>
std::string FormatOperand(const std::map<K, V, C, A>& map);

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
