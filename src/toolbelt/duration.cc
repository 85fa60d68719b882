/*
 * Converts between nanosecond durations and text such as "1h30m" or "1.5ms". FormatDuration takes
 * the magnitude in unsigned arithmetic and writes the unit, fraction and integer right to left
 * into a BackwardBuffer, adding the sign last. ParseDuration adds up number-unit pairs into an
 * unsigned total kept at or below kLimit, and applies the sign only at the end.
 */
#include "toolbelt/duration.h"

#include <cstdint>

namespace zr::toolbelt {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative duration

// Fills a buffer from its end, as the figures come out lowest first.
class BackwardBuffer {
 public:
  // Callers write in reverse reading order: unit, then fraction, then integer, then sign. The
  // longest text, for the most negative duration, is about 25 characters, within the 40 of buf_.
  void Put(std::string_view text) {
    pos_ -= text.size();
    text.copy(buf_ + pos_, text.size());
  }
  void Put(char c) { buf_[--pos_] = c; }
  void PutInt(uint64_t v) {
    do {
      Put(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  }
  // The fraction of v / 10^prec without trailing zeros (nothing when it is
  // zero); returns v / 10^prec.
  uint64_t PutFraction(uint64_t v, int prec) {
    // Digits come lowest first, so print stays false across trailing zeros: v = 1500000 with prec
    // 6 skips five zeros, writes "5" and ".", and returns 1.
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) Put(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) Put('.');
    return v;
  }
  std::string Text() const { return std::string(buf_ + pos_, sizeof buf_ - pos_); }

 private:
  char buf_[40];
  size_t pos_ = sizeof buf_;
};

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns 0 for an unknown unit, which ParseDuration reports as an error; the micro sign and the
// Greek mu spellings both mean microseconds.
uint64_t unitValue(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  if (unit == "us") return kMicrosecond;
  if (unit == "\u00b5s" || unit == "\u03bcs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return 0;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t count = d.count();
  bool negative = count < 0;
  // Two's complement negation in unsigned arithmetic also covers INT64_MIN.
  uint64_t u = negative ? ~static_cast<uint64_t>(count) + 1 : static_cast<uint64_t>(count);
  // Zero is written as "0s", not the "0ns" the sub-second branch would give.
  if (u == 0) return "0s";
  BackwardBuffer out;
  if (u < kSecond) {
    // Below one second a smaller unit keeps the figure readable: 1.5ms, 20µs.
    int prec = 0;
    // Example: 1500000 ns is at least kMillisecond, so prec is 6 and the unit is "ms", giving
    // "1.5ms"; 20000 ns gives "20µs".
    if (u < kMicrosecond) {
      out.Put("ns");
    } else if (u < kMillisecond) {
      prec = 3;
      out.Put("\u00b5s");
    } else {
      prec = 6;
      out.Put("ms");
    }
    out.PutInt(out.PutFraction(u, prec));
  } else {
    // Example: 90 s has nine zero fraction digits, so no fraction is written; 90 % 60 gives "30s"
    // and the remaining 1 gives "1m30s". Exactly 3600 s gives "1h0m0s".
    out.Put('s');
    u = out.PutFraction(u, 9);
    out.PutInt(u % 60);
    u /= 60;
    if (u > 0) {
      out.Put('m');
      out.PutInt(u % 60);
      u /= 60;
      if (u > 0) {
        out.Put('h');
        out.PutInt(u);
      }
    }
  }
  if (negative) out.Put('-');
  return out.Text();
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text, std::string& error) {
  const std::string_view orig = text;
  auto invalid = [&]() -> std::optional<std::chrono::nanoseconds> {
    error = "time: invalid duration " + quote(orig);
    return std::nullopt;
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // "0" alone, also as "-0" or "+0", needs no unit; every other number does.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();

    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Comparing with kLimit / 10 before multiplying keeps v * 10 from wrapping; the second check
      // covers the added digit.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits beyond what fits are dropped, not an error.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    // The fraction is held as the integer f with scale 10 to the power of its kept digits: ".25"
    // gives f 25 and scale 100.
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();

    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) {
      error = "time: missing unit in duration " + quote(orig);
      return std::nullopt;
    }
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = unitValue(unit_text);
    if (unit == 0) {
      error = "time: unknown unit " + quote(unit_text) + " in duration " + quote(orig);
      return std::nullopt;
    }
    // Example: "1.5h" gives 1 × kHour = 3600000000000 plus 5 × kHour / 10 = 1800000000000, so
    // 5400000000000 ns.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    if (v > kLimit - total) return invalid();
    total += v;
  }
  // A negative total may equal kLimit, whose negation is the most negative int64_t; a positive
  // total must stay below it.
  if (negative) {
    return std::chrono::nanoseconds{static_cast<int64_t>(~total + 1)};
  }
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds{static_cast<int64_t>(total)};
}

}  // namespace zr::toolbelt
