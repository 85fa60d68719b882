/*
 * Looks up users and groups in the system account database through the reentrant getpw*_r and
 * getgr*_r calls and copies the results into Account and Group values. The lookup template handles
 * the buffer: it starts at the sysconf size hint, doubles the buffer on ERANGE and retries on
 * EINTR. User lookups give nullopt for a bad id, a missing user or an error, and Getpwuid and
 * Getpwnam call FatalError unless quiet is set. Group lookups instead return a GroupLookup
 * carrying a message.
 */
#include "toolbelt/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "toolbelt/error.h"
#include "toolbelt/fatal.h"
#include "toolbelt/number.h"

namespace zr::toolbelt {
namespace {

// Strict decimal id: digits only, no sign or blanks, fits 32 bits.
std::optional<uint32_t> parseId(std::string_view text) {
  return ParseIntegerText<uint32_t>(text, Signs::kNone);
}

size_t initialBufferSize(int name) {
  long size = ::sysconf(name);
  // sysconf returns -1 when it has no hint; 1024 bytes is then the starting size.
  return size > 0 ? static_cast<size_t>(size) : 1024;
}

// Calls a getXXX_r function with a buffer that grows while it reports ERANGE.
// Returns 0 and sets *found when found, 0 and null when missing, else errno.
template <class Record, class Call>
int lookup(int size_name, Record& record, Record*& found, std::vector<char>& buf, Call call) {
  buf.resize(initialBufferSize(size_name));
  for (;;) {
    // Reset before each call, so a stale pointer from an earlier try is never returned.
    found = nullptr;
    int rc = call(&record, buf.data(), buf.size(), &found);
    // Doubling stops at 1 << 24 bytes, reached from 1024 after 14 doublings; a later ERANGE is
    // returned as the error.
    if (rc == ERANGE && buf.size() < (size_t{1} << 24)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    return rc;
  }
}

// The strings are copied out of the caller's buffer, which dies when the lookup returns. A null
// field becomes an empty string.
Account toAccount(const passwd& pw) {
  Account account;
  account.uid = std::to_string(pw.pw_uid);
  account.gid = std::to_string(pw.pw_gid);
  account.name = pw.pw_name ? pw.pw_name : "";
  account.full_name = pw.pw_gecos ? pw.pw_gecos : "";
  account.home = pw.pw_dir ? pw.pw_dir : "";
  return account;
}

Group toGroup(const group& gr) {
  Group out;
  out.gid = std::to_string(gr.gr_gid);
  out.name = gr.gr_name ? gr.gr_name : "";
  return out;
}

// Looks a group up with `call` (a getgr*_r); `what` names the key in messages.
template <class Call>
GroupLookup lookupGroup(const std::string& what, Call call) {
  GroupLookup result;
  group record{};
  group* found = nullptr;
  std::vector<char> buf;
  const int rc = lookup(_SC_GETGR_R_SIZE_MAX, record, found, buf, call);
  // A nonzero rc is an errno value; zero with no record found means no such group.
  if (rc != 0) {
    result.error = "group: lookup " + what + ": " + ErrnoText(rc);
  } else if (found == nullptr) {
    result.error = "group: unknown " + what;
  } else {
    result.group = toGroup(*found);
  }
  return result;
}

std::optional<Account> userById(std::string_view uid_text) {
  std::optional<uint32_t> uid = parseId(uid_text);
  // Text that is not a valid id is treated like an unknown user.
  if (!uid) return std::nullopt;
  passwd record{};
  passwd* found = nullptr;
  std::vector<char> buf;
  int rc = lookup(_SC_GETPW_R_SIZE_MAX, record, found, buf,
                  [&](passwd* r, char* b, size_t n, passwd** f) {
                    return ::getpwuid_r(static_cast<uid_t>(*uid), r, b, n, f);
                  });
  if (rc != 0 || found == nullptr) return std::nullopt;
  return toAccount(*found);
}

std::optional<Account> userByName(std::string_view name) {
  // A NUL would cut the name short and find someone else.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // The C call needs a NUL-terminated copy of the view.
  std::string name_text(name);
  passwd record{};
  passwd* found = nullptr;
  std::vector<char> buf;
  int rc = lookup(_SC_GETPW_R_SIZE_MAX, record, found, buf,
                  [&](passwd* r, char* b, size_t n, passwd** f) {
                    return ::getpwnam_r(name_text.c_str(), r, b, n, f);
                  });
  if (rc != 0 || found == nullptr) return std::nullopt;
  return toAccount(*found);
}

}  // namespace

std::optional<Account> Getpwuid(std::string_view uid_text, bool quiet) {
  std::optional<Account> account = userById(uid_text);
  // With quiet set, the caller gets nullopt and decides what to do.
  if (!account && !quiet) FatalError("Error: uid not found: " + std::string(uid_text));
  return account;
}

std::optional<Account> Getpwnam(std::string_view name, bool quiet) {
  std::optional<Account> account = userByName(name);
  if (!account && !quiet) FatalError("Error: user not found: " + std::string(name));
  return account;
}

GroupLookup LookupGroupId(std::string_view gid_text) {
  const std::optional<uint32_t> gid = parseId(gid_text);
  // Malformed text gets its own message, apart from an unknown id.
  if (!gid) return GroupLookup{std::nullopt, "group: invalid groupid " + std::string(gid_text)};
  return lookupGroup("groupid " + std::string(gid_text),
                     [&](group* r, char* b, size_t n, group** f) {
                       return ::getgrgid_r(static_cast<gid_t>(*gid), r, b, n, f);
                     });
}

GroupLookup LookupGroupName(std::string_view name) {
  const std::string name_text(name);
  // A name containing NUL is reported as unknown without being looked up.
  if (name.find('\0') != std::string_view::npos) {
    return GroupLookup{std::nullopt, "group: unknown group " + name_text};
  }
  return lookupGroup("group " + name_text, [&](group* r, char* b, size_t n, group** f) {
    return ::getgrnam_r(name_text.c_str(), r, b, n, f);
  });
}

}  // namespace zr::toolbelt
