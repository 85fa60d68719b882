#include "support/hot_journal.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace zr::test {

void LeaveHotJournal(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) _exit(10);
    // A tiny cache makes the engine write changed pages into the file before
    // the commit, with their old contents in the journal.
    const char* sql =
        "PRAGMA cache_size = 2; BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)"
        " INSERT INTO load_stats (uid, time) SELECT 5000 + i, i FROM n;";
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) _exit(11);
    _exit(0);  // the process is gone: no commit, no rollback, locks released
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the interrupted writer failed: status " + std::to_string(status));
  }
  struct stat st {};
  if (::stat((path + "-journal").c_str(), &st) != 0 || st.st_size == 0) {
    throw std::runtime_error("no journal was left beside " + path);
  }
}

}  // namespace zr::test
