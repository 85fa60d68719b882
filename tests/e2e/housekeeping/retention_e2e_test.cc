// keep_stats_days from conf.d: the daemon's first loop deletes the load and
// quota rows older than that many days and keeps the younger ones.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "store/database.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace zr::test {
namespace {

using std::chrono::seconds;

// ZR_BINARY_DIR is a string literal supplied at build time and joined to the name by
// concatenation.
const std::string kDaemon = ZR_BINARY_DIR "/zr-stats-daemon";
const std::string kDb = "/srv/zr-stats/zr-stats.db";
// Microseconds, the unit of the stored Time fields: 3600 s × 1,000,000 = 3,600,000,000; a day is
// 86,400,000,000.
constexpr int64_t kHour = 3600'000'000;
constexpr int64_t kDay = 24 * kHour;

// Wall-clock time since the epoch in microseconds, so it can be compared with the Time values the
// daemon keeps.
int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The ids of `table` in ascending order, joined by spaces.
std::string idsOf(const std::string& db_path, const std::string& table, const std::string& id) {
  // Read-only, and opened afresh for each call, after the daemon has exited.
  SQLite::Database db(db_path, SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT " + id + " FROM " + table + " ORDER BY " + id);
  std::string out;
  // Rows arrive in ascending id order, so the kept set reads like "5003 5004".
  while (q.executeStep()) {
    if (!out.empty()) out += ' ';
    out += q.getColumn(0).getString();
  }
  return out;
}

TEST(RetentionE2E, ExpiredLoadAndQuotaRowsGoYoungerOnesStay) {
  struct Case {
    std::string name;
    std::string conf;  // empty: no keep_stats_days
    int64_t keep_days;
  };
  // The third case writes no conf file and expects the daemon to fall back to seven days.
  const Case cases[] = {
      {"three days", "keep_stats_days=3\n", 3},
      {"spaces around the value", "keep_stats_days = 10\n", 10},
      {"default of seven days", "", 7},
  };
  // One daemon per case, side by side.
  std::vector<std::unique_ptr<Sandbox>> boxes;
  std::vector<BackgroundProcess> daemons;
  // Each case gets its own Sandbox behind a unique_ptr, so the reference sb and the paths used
  // later stay valid as the vector grows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes.push_back(std::make_unique<Sandbox>());
    Sandbox& sb = *boxes.back();
    sb.MakeDir("/etc/zr-stats/conf.d");
    if (!c.conf.empty()) sb.WriteFile("/etc/zr-stats/conf.d/zr.conf", c.conf);
    sb.MakeDir("/srv/zr-stats", 0700);
    // Ids: 5001 a day past the limit, 5002 an hour past it, 5003 an hour
    // short of it, 5004 a day old.
    const int64_t now = nowMicros();
    // For keep_days=3: limit = now − 259,200,000,000 µs.
    const int64_t limit = now - c.keep_days * kDay;
    // 5001 and 5002 fall before the limit and must go; 5003 and 5004 fall after it and must stay.
    // With every keep_days at least 3, "a day old" is always inside the window.
    const int64_t times[] = {limit - kDay, limit - kHour, limit + kHour, now - kDay};
    {
      // The database is closed at the end of this scope, before the daemon is started.
      auto db = store::OpenDB(sb.HostPath(kDb), true);
      ASSERT_TRUE(store::CreateSchema(*db));
      std::vector<store::LoadStats> load;
      std::vector<store::UserQuota> users;
      std::vector<store::GroupQuota> groups;
      // The same four times go into all three tables: uid for load and user quota, gid for group
      // quota.
      for (uint32_t id = 1; id <= 4; ++id) {
        store::LoadStats l;
        l.Uid = 5000 + id;
        l.Time = times[id - 1];
        load.push_back(l);
        store::UserQuota u;
        u.Uid = 5000 + id;
        u.Time = times[id - 1];
        users.push_back(u);
        store::GroupQuota g;
        g.Gid = 5000 + id;
        g.Time = times[id - 1];
        groups.push_back(g);
      }
      store::InsertLoadStats(*db, load);
      store::InsertUserQuota(*db, users);
      store::InsertGroupQuota(*db, groups);
    }
    RunOptions o;
    // Verbose mode without debug gives the "running ..." plugin lines and the loop's closing dash
    // line that the checks below wait for.
    o.unset_env = {"ZRSTATS_DEBUG"};
    o.env["ZRSTATS_VERBOSE"] = "1";
    // The collector is given an empty fixture file through NBX_FIXTURE.
    o.env["NBX_FIXTURE"] = sb.root() + "/none.nbx";
    WriteFileText(sb.root() + "/none.nbx", "");
    daemons.push_back(sb.Start({kDaemon}, o));
  }
  // All daemons are already running; each is signalled only after its first loop has printed the
  // closing line, so both truncations have run.
  for (size_t i = 0; i < daemons.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The first loop runs both truncations; its end line follows them.
    EXPECT_TRUE(
        daemons[i].WaitForOutput("----------------------------------------------", seconds(30)))
        << daemons[i].Stderr();
    daemons[i].Signal(SIGTERM);
  }
  for (size_t i = 0; i < daemons.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const ProcessResult r = daemons[i].Wait(seconds(30));
    // A daemon stopped by SIGTERM after its loop exits with 0.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* line :
         {"running TruncateZrUsagesPlugin ...", "running TruncateQuotaStatsPlugin ..."}) {
      EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    }
    // Checked from the host through HostPath after the daemon has exited.
    const std::string db_path = boxes[i]->HostPath(kDb);
    EXPECT_EQ(idsOf(db_path, "load_stats", "uid"), "5003 5004");
    EXPECT_EQ(idsOf(db_path, "user_quota", "uid"), "5003 5004");
    EXPECT_EQ(idsOf(db_path, "group_quota", "gid"), "5003 5004");
  }
}

}  // namespace
}  // namespace zr::test
