#include "fsquota/mountinfo.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "toolbelt/number.h"

namespace zr::fsquota {
namespace {

// The kernel writes space, tab, newline and backslash in paths as a backslash and three octal
// digits (\040 for a space); anything else after a backslash is kept as it is.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Fields are separated by single blanks; an empty field (two blanks) is kept as empty.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    const size_t blank = line.find(' ', start);
    fields.push_back(line.substr(start, blank == std::string_view::npos ? blank : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  return fields;
}

bool parseNumber(std::string_view text, uint32_t& out) {
  return toolbelt::ParseInteger(text, out) == toolbelt::IntegerError::kNone;
}

// "major:minor" as two unsigned 32-bit decimals.
bool parseDevice(std::string_view text, uint32_t& major, uint32_t& minor) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  return parseNumber(text.substr(0, colon), major) && parseNumber(text.substr(colon + 1), minor);
}

}  // namespace

Result<std::vector<Mount>> ParseMountinfo(std::string_view text) {
  Result<std::vector<Mount>> result;
  size_t line_no = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++line_no;
    if (line.empty()) continue;

    // id parent major:minor root mount-point options [optional fields...] - fstype source super
    const auto fields = splitFields(line);
    const auto bad = [&](std::string_view why) {
      return Fail<std::vector<Mount>>("mountinfo line " + std::to_string(line_no) + ": " +
                                      std::string(why) + ": \"" + std::string(line) + "\"");
    };
    if (fields.size() < 10) return bad("too few fields");
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (separator + 3 >= fields.size()) {
      return bad("no \" - \" separator followed by three fields");
    }
    Mount mount;
    if (!parseDevice(fields[2], mount.major, mount.minor)) return bad("bad major:minor");
    mount.root = unescape(fields[3]);
    mount.mount_point = unescape(fields[4]);
    mount.fstype = unescape(fields[separator + 1]);
    mount.source = unescape(fields[separator + 2]);
    result.value.push_back(std::move(mount));
  }
  return result;
}

Result<std::vector<Mount>> ReadMountinfo(const std::string& path) {
  // Files under /proc report a size of 0, so read to the end rather than by size.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Fail<std::vector<Mount>>("open " + path + ": " + std::generic_category().message(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return Fail<std::vector<Mount>>("read " + path + ": " + std::generic_category().message(errno));
  }
  return ParseMountinfo(text.str());
}

}  // namespace zr::fsquota
