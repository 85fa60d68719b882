#include "report/table_writer.h"

#include <algorithm>

namespace zr::report {

namespace {

// Characters, not bytes: every byte that does not continue a UTF-8 sequence
// starts a character.
size_t characterCount(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Calls `cell(column, text, last)` for every cell and `line_end(terminated)`
// after every line of `text`.
template <class Cell, class LineEnd>
void forEachCell(std::string_view text, Cell&& cell, LineEnd&& line_end) {
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    const bool terminated = newline != std::string_view::npos;
    std::string_view line = terminated ? text.substr(0, newline) : text;
    text.remove_prefix(terminated ? newline + 1 : text.size());
    size_t column = 0;
    for (;;) {
      const size_t tab = line.find('\t');
      if (tab == std::string_view::npos) {
        cell(column, line, true);
        break;
      }
      cell(column, line.substr(0, tab), false);
      line.remove_prefix(tab + 1);
      ++column;
    }
    line_end(terminated);
  }
}

}  // namespace

void TableWriter::Write(std::string_view text) { pending_.append(text); }

void TableWriter::Flush() {
  const std::string laid_out = Layout(pending_);
  pending_.clear();
  std::fwrite(laid_out.data(), 1, laid_out.size(), out_);
  std::fflush(out_);
}

std::string TableWriter::Layout(std::string_view text) {
  std::vector<size_t> widths;
  forEachCell(
      text,
      [&](size_t column, std::string_view cell, bool last) {
        if (last) return;
        if (widths.size() <= column) widths.resize(column + 1, 0);
        widths[column] = std::max(widths[column], characterCount(cell));
      },
      [](bool) {});

  std::string out;
  out.reserve(text.size() + text.size() / 2);
  forEachCell(
      text,
      [&](size_t column, std::string_view cell, bool last) {
        if (column > 0) out += '|';
        out.append(cell);
        if (!last) out.append(widths[column] - characterCount(cell), ' ');
      },
      [&](bool terminated) {
        if (terminated) out += '\n';
      });
  return out;
}

}  // namespace zr::report
