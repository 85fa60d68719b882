#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zr::toolbelt {

struct Account {
  std::string uid;  // decimal text
  std::string gid;  // primary group id, decimal text
  std::string name;
  std::string full_name;
  std::string home;
};

struct Group {
  std::string gid;  // decimal text
  std::string name;
};

/// Looks the user id (decimal text) up in the user database. Not found: nullopt
/// when `quiet`, else fatal "Error: uid not found: <id>". Thread-safe (getpwuid_r).
std::optional<Account> Getpwuid(std::string_view uid_text, bool quiet = false);
/// By login name; fatal "Error: user not found: <name>" unless `quiet`.
std::optional<Account> Getpwnam(std::string_view name, bool quiet = false);

struct GroupLookup {
  std::optional<Group> group;
  std::string error;  // set when the group is missing or the lookup failed
};
/// Looks a group up by id (decimal text) or by name. Thread-safe (getgr*_r).
GroupLookup LookupGroupId(std::string_view gid_text);
GroupLookup LookupGroupName(std::string_view name);

}  // namespace zr::toolbelt
