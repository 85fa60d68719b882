/*
 * Renders metric families as Prometheus text. TextExposition, a SeriesVisitor, appends HELP and
 * TYPE lines and one line per sample to a buffer. It flushes the buffer to the sink whenever it
 * passes 64 KiB and leaves the remainder for Finish. LabelText builds the escaped label set that
 * samples carry.
 */
#include "pm/exposition.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace zr::pm {
namespace {

constexpr size_t kPiece = 64 * 1024;

void appendEscapedLabel(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

// Values as other exporters write them: integral values below 2^63 in plain
// decimal, everything else in the shortest form that reads back exactly.
void appendValue(std::string& out, double value) {
  char buf[32];
  std::to_chars_result r{};
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Integral values below about 9.2e18 are written as integers, so 1e6 prints as "1000000", and
  // the bound keeps the cast within int64_t. Others, like 0.5 or 1e20, use the shortest form that
  // reads back exactly.
  if (value == std::trunc(value) && std::fabs(value) < 9.2e18) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(value));
  } else {
    r = std::to_chars(buf, buf + sizeof buf, value);
  }
  out.append(buf, r.ptr);
}

}  // namespace

std::string LabelText(const std::string& user, const std::string& uid, const std::string& gid) {
  std::string out = "{gid=\"";
  appendEscapedLabel(out, gid);
  out += "\",uid=\"";
  appendEscapedLabel(out, uid);
  out += "\",user=\"";
  appendEscapedLabel(out, user);
  out += "\"}";
  return out;
}

TextExposition::TextExposition(const std::function<void(std::string_view)>& sink) : sink_(sink) {
  // The extra 4 KiB lets the buffer cross the flush threshold by a sample line without
  // reallocating.
  out_.reserve(kPiece + 4096);
}

void TextExposition::Family(const FamilyDef& family) {
  out_ += "# HELP ";
  out_ += family.name;
  out_ += ' ';
  out_ += family.help;
  out_ += "\n# TYPE ";
  out_ += family.name;
  out_ += family.type == FamilyType::kCounter ? " counter\n" : " gauge\n";
}

void TextExposition::Sample(const FamilyDef& family, std::string_view label_text,
                            std::span<const Label> /*labels*/, double value) {
  out_ += family.name;
  out_ += label_text;
  out_ += ' ';
  appendValue(out_, value);
  out_ += '\n';
  if (out_.size() < kPiece) return;
  // The buffer is cleared after each hand-over and keeps its capacity, so every piece reuses the
  // same storage.
  sink_(out_);
  out_.clear();
}

void TextExposition::Finish() {
  if (out_.empty()) return;
  sink_(out_);
  out_.clear();
}

}  // namespace zr::pm
