#include "report/report_db.h"

#include <SQLiteCpp/Exception.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "toolbelt/error.h"
#include "toolbelt/fatal.h"
#include "toolbelt/privilege.h"

namespace zr::report {
namespace {

[[noreturn]] void cannotOpen(const std::string& path, const std::string& reason) {
  toolbelt::FatalError("Error: cannot open database " + path + ": " + reason);
}

// SQLite reports a file it may not open as "unable to open database file";
// opening it once here gives the system's own reason instead.
void checkReadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) cannotOpen(path, toolbelt::ErrnoText(errno));
  ::close(fd);
}

}  // namespace

std::unique_ptr<store::Database> OpenReportDB(const std::string& path, bool silent) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a file that really is not there is the quiet "no database yet";
    // a path the caller may not search is a failure to report.
    if (errno == ENOENT) return nullptr;
    cannotOpen(path, toolbelt::ErrnoText(errno));
  }
  if (!S_ISREG(st.st_mode)) cannotOpen(path, "not a regular file");
  checkReadable(path);
  try {
    auto db = std::make_unique<store::Database>(path, silent, store::Database::Access::kReadOnly);
    db->sql().exec("BEGIN");
    db->sql().execAndGet("SELECT count(*) FROM sqlite_master");
    return db;
  } catch (const SQLite::Exception& e) {
    // A hot journal needs a rollback that a read-only connection may not make;
    // reading on would show pages of a half-made write.
    if (e.getExtendedErrorCode() == SQLITE_READONLY_ROLLBACK) {
      toolbelt::FatalError("Error: cannot read database " + path +
                           ": a write was interrupted and its journal (" + path +
                           "-journal) is not rolled back yet; start zr-stats-daemon, which "
                           "rolls it back, then run the report again");
    }
    cannotOpen(path, e.what());
  }
}

void EndReportRead(store::Database& db) {
  if (sqlite3_get_autocommit(db.sql().getHandle()) == 0) db.sql().exec("COMMIT");
}

void ForgetUnsafeEnvironment() {
  if (!toolbelt::SecureExecution()) return;
  for (const char* name : {"ZRSTATS_DEBUG", "ZRSTATS_VERBOSE", "SQLITE_TMPDIR", "TMPDIR"}) {
    ::unsetenv(name);
  }
}

std::unique_ptr<store::Database> OpenReportDBWithPrivilege(const std::string& path,
                                                           const std::string& default_path,
                                                           bool silent) {
  if (path != default_path) {
    toolbelt::DropGroupPrivilege();
    return OpenReportDB(path, silent);
  }
  auto db = OpenReportDB(path, silent);
  toolbelt::DropGroupPrivilege();
  return db;
}

}  // namespace zr::report
