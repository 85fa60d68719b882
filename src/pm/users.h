#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zr::pm {

/// What the exporter needs of a user: login name, uid text and primary gid text.
struct UserRecord {
  std::string name;
  std::string uid;
  std::string gid;

  bool operator==(const UserRecord&) const = default;
};

/// A user, or the lookup's error text.
struct UserResult {
  std::optional<UserRecord> user;
  std::string error;
};

/// One scrape's view of the user database. Used by one scrape at a time.
class UserLookup {
 public:
  virtual ~UserLookup() = default;
  /// Returns the user of a uid text, or "user: unknown userid <uid>" / the
  /// system's error.
  virtual UserResult Lookup(const std::string& uid_text) = 0;
};

/// Makes the user lookup of one scrape.
using UserLookupFactory = std::function<std::unique_ptr<UserLookup>()>;

/// Returns the users of a passwd-format text keyed by uid text, first entry of
/// a uid winning; lines that are not well formed and NIS "+"/"-" entries are
/// skipped. Pure.
std::unordered_map<std::string, UserRecord> ParsePasswd(std::string_view text);

/// The system's user database. The passwd file is indexed once, on the first
/// lookup; a uid it does not hold is asked of the system (getpwuid_r), so users
/// of other name services are found too.
class SystemUserLookup final : public UserLookup {
 public:
  explicit SystemUserLookup(std::string passwd_path = "/etc/passwd");
  UserResult Lookup(const std::string& uid_text) override;

 private:
  std::string passwd_path_;
  bool indexed_ = false;
  std::unordered_map<std::string, UserRecord> index_;
};

/// Asks the system's user database for one uid (getpwuid_r). Thread-safe.
UserResult LookupSystemUser(const std::string& uid_text);

}  // namespace zr::pm
