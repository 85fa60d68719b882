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

// Lays `text` out and hands the result to `sink` in pieces of about 64 KiB, so a
// large table is never held twice in memory.
template <class Sink>
void layOut(std::string_view text, Sink&& sink) {
  std::vector<size_t> widths;
  forEachCell(
      text,
      [&](size_t column, std::string_view cell, bool last) {
        if (last) return;
        if (widths.size() <= column) widths.resize(column + 1, 0);
        widths[column] = std::max(widths[column], characterCount(cell));
      },
      [](bool) {});

  constexpr size_t kChunk = 1 << 16;
  std::string out;
  out.reserve(kChunk + 1024);
  forEachCell(
      text,
      [&](size_t column, std::string_view cell, bool last) {
        if (column > 0) out += '|';
        out.append(cell);
        if (!last) out.append(widths[column] - characterCount(cell), ' ');
      },
      [&](bool terminated) {
        if (terminated) out += '\n';
        if (out.size() >= kChunk) {
          sink(std::string_view(out));
          out.clear();
        }
      });
  if (!out.empty()) sink(std::string_view(out));
}

}  // namespace

void TableWriter::Write(std::string_view text) { pending_.append(text); }

void TableWriter::Flush() {
  layOut(pending_,
         [this](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), out_); });
  pending_.clear();
  pending_.shrink_to_fit();
  std::fflush(out_);
}

std::string TableWriter::Layout(std::string_view text) {
  std::string out;
  layOut(text, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace zr::report
