/*
 * Resolves a uid given as text to a user record in two ways. ParsePasswd splits passwd-format text
 * into a map keyed by uid text, and LookupSystemUser asks the C library's getpwuid_r.
 * SystemUserLookup joins the two: its first Lookup reads its passwd file once into index_ and
 * answers later uids from that map. It falls back to getpwuid_r for any uid the map lacks.
 * indexed_ is set before the read, so a missing or unreadable file leaves an empty index, and
 * every lookup then goes to the system.
 */
#include "pm/users.h"

#include <pwd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "toolbelt/error.h"
#include "toolbelt/number.h"

namespace zr::pm {
namespace {

// Accepts only a nonempty run of ASCII digits, so "", "-1" and " 5" all fail; the length is not
// limited.
bool isDecimal(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::unordered_map<std::string, UserRecord> ParsePasswd(std::string_view text) {
  std::unordered_map<std::string, UserRecord> users;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Drops the line and its newline. A last line without a newline takes the rest, so "a\nb"
    // gives "a" then "b", and a trailing newline adds no empty line.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::string_view fields[4];
    size_t n = 0;
    // Takes at most four colon-separated fields. For "root:x:0:0:root:/root:/bin/sh", fields[3] is
    // "0" and the rest of the line is ignored. "a:b" stops at two fields.
    while (n < 4) {
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        fields[n++] = line;
        break;
      }
      fields[n++] = line.substr(0, colon);
      line.remove_prefix(colon + 1);
    }
    // Skips lines with fewer than four fields (an empty line gives one empty field), an empty
    // name, and NIS compat entries.
    if (n < 4 || fields[0].empty() || fields[0][0] == '+' || fields[0][0] == '-') continue;
    if (!isDecimal(fields[2]) || !isDecimal(fields[3])) continue;
    // try_emplace leaves an existing key alone, so later lines for the same uid text are ignored.
    // Keys are the uid text exactly as written.
    users.try_emplace(
        std::string(fields[2]),
        UserRecord{std::string(fields[0]), std::string(fields[2]), std::string(fields[3])});
  }
  return users;
}

UserResult LookupSystemUser(const std::string& uid_text) {
  UserResult result;
  // Text that does not parse as a uint32_t is reported the same way as an unknown uid.
  const std::optional<uint32_t> uid = toolbelt::ParseIntegerText<uint32_t>(uid_text);
  if (!uid) {
    result.error = "user: unknown userid " + uid_text;
    return result;
  }
  std::vector<char> buf(16384);
  struct passwd pwd {};
  struct passwd* found = nullptr;
  int rc = 0;
  // getpwuid_r returns ERANGE when buf cannot hold the entry's strings. The buffer doubles from
  // 16384 bytes; once it reaches 1 << 24 bytes, a further ERANGE ends the loop and is reported as
  // an error.
  while ((rc = getpwuid_r(*uid, &pwd, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 24)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) {
    result.error = "user: lookup userid " + uid_text + ": " + toolbelt::ErrnoText(rc);
  } else if (found == nullptr) {
    result.error = "user: unknown userid " + uid_text;
  } else {
    // uid and gid are rebuilt as decimal text from the numeric fields rather than copied from
    // uid_text.
    result.user = UserRecord{pwd.pw_name, std::to_string(pwd.pw_uid), std::to_string(pwd.pw_gid)};
  }
  return result;
}

SystemUserLookup::SystemUserLookup(std::string passwd_path)
    : passwd_path_(std::move(passwd_path)) {}

UserResult SystemUserLookup::Lookup(const std::string& uid_text) {
  // Each getpwuid_r scans the passwd file from the top: with thousands of
  // users one scrape would read it thousands of times. Index it once instead.
  if (!indexed_) {
    indexed_ = true;
    std::ifstream in(passwd_path_, std::ios::binary);
    if (in) {
      std::ostringstream content;
      content << in.rdbuf();
      index_ = ParsePasswd(content.view());
    }
  }
  // Only uid text identical to the passwd file's field finds an indexed record; any other text
  // goes to the system lookup.
  if (auto it = index_.find(uid_text); it != index_.end()) return UserResult{it->second, {}};
  return LookupSystemUser(uid_text);
}

}  // namespace zr::pm
