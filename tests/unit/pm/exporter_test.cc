/*
 * Unit tests for Exporter::metricsHandler, called directly with an HttpRequest. It runs against a
 * fake limits library, an in-memory user table and a table-driven quota call. The fixture creates
 * a block device node and a mountinfo line so "/" resolves to that node. It builds a fresh
 * Exporter for each scrape over one shared Metrics, captures stderr as log lines without
 * timestamps, and inflates gzip bodies. The cases cover a cumulative figure that drops, content
 * encoding, a change of primary group, how group quotas are assigned, skipped users, and failures
 * that answer 500.
 */
#include "pm/exporter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include "support/fake_limits.h"
#include "support/temp_dir.h"
#include "unit/pm/fakes.h"

namespace zr::pm {
namespace {

using Reading = test::FakeReading;
using test::FakeLimitsLibrary;
using testing::SeriesValue;
using testing::UserStat;
using testing::WithoutTimes;

// Exposition labels appear in the order gid, uid, user, and SeriesValue matches this text exactly.
const std::string kAlice = R"(gid="1001",uid="1001",user="alice")";

struct Scrape {
  int status = 0;
  std::string body;  // as sent, inflated when gzip-encoded
  // Each log entry is one captured stderr line without its timestamp, and encoding holds the
  // Content-Encoding header, which is empty when there is none.
  std::vector<std::string> log;
  std::string encoding;
};

// Scrapes through metricsHandler with a fake library, user database and quota
// call; "/" is mounted from a block node in the temp dir.
class ExporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string node = dir_.Path("root-disk");
    // Without the right to make device nodes, mknod fails and the test is skipped rather than
    // failed.
    if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 202)) != 0) {
      GTEST_SKIP() << "mknod needs root: " << std::strerror(errno);
    }
    struct stat st {};
    ASSERT_EQ(::stat("/", &st), 0);
    // The mountinfo entry carries the real device number of "/" so it matches, and its source path
    // "/dev/.." followed by the absolute node path resolves to the temp node.
    paths_.mountinfo = dir_.Write("mountinfo", "20 1 " + std::to_string(major(st.st_dev)) + ":" +
                                                   std::to_string(minor(st.st_dev)) +
                                                   " / / rw - ext4 /dev/.." + node + " rw\n");
    // An empty group file gives no group quotas unless a test writes its own.
    paths_.group_file = dir_.Write("group", "");
    users_ = {{"1001", {"alice", "1001", "1001"}}};
  }

  // Each call builds a new Exporter but shares metrics_, so series state carries across scrapes
  // within one test. The users lambda reads users_ when invoked, and quotas_ is copied into the
  // quota call at each Run.
  Scrape Run(FakeLimitsLibrary& lib, const std::string& accept_encoding = "") {
    Exporter exporter(metrics_,
                      ScrapeSources{
                          .library = lib,
                          .users = [this] { return std::make_unique<testing::FakeUsers>(users_); },
                          .paths = paths_,
                          .quota_call = testing::FakeQuotaCall(quotas_),
                      });
    HttpRequest req{.method = "GET", .path = "/metrics", .headers = {}};
    if (!accept_encoding.empty()) req.headers.emplace_back("accept-encoding", accept_encoding);
    HttpResponse res;
    ::testing::internal::CaptureStderr();
    exporter.metricsHandler(req, res);
    Scrape s{res.status, res.body, WithoutTimes(::testing::internal::GetCapturedStderr()),
             std::string(res.Header("Content-Encoding"))};
    if (s.encoding == "gzip") s.body = testing::Gunzip(s.body);
    // A 200 answer must carry the exposition content type, and any other status must have the
    // fixed 500 body.
    if (s.status == 200) {
      EXPECT_EQ(res.Header("Content-Type"), kExpositionContentType);
    } else {
      EXPECT_EQ(s.body, "Internal Server Error\n");
    }
    // Every scrape must close each library handle it opened, whether it succeeds or fails.
    EXPECT_EQ(lib.open_handles(), 0u);
    return s;
  }

  test::TempDir dir_;
  toolbelt::Paths paths_;
  std::map<std::string, UserRecord> users_;
  std::map<uint32_t, fsquota::dqblk> quotas_;
  Metrics metrics_;
};

// Counters move only by rises. When alice's cumulative CPU drops from 5300 to 100, her counter
// holds at 5300 for that scrape. The next rise, from 100 to 150, then takes it to 5350. Memory is
// a gauge and follows the figure straight to 4096. Bob's counter is unaffected, and no log line is
// written.
TEST_F(ExporterTest, AFigureGoingDownSkipsOnlyThatCounterAndTheScrapeSucceeds) {
  const std::string bob = R"(gid="1002",uid="1002",user="bob")";
  users_["1002"] = {"bob", "1002", "1002"};
  FakeLimitsLibrary lib({Reading{.stats = {UserStat(1001, 5000, 1048576), UserStat(1002, 700)}},
                         Reading{.stats = {UserStat(1001, 5300, 1048576), UserStat(1002, 900)}},
                         // alice's figure went down (the library counts afresh); bob's grew.
                         Reading{.stats = {UserStat(1001, 100, 4096), UserStat(1002, 1000)}},
                         Reading{.stats = {UserStat(1001, 150, 4096), UserStat(1002, 1100)}}});
  struct Step {
    std::string alice_cpu;
    std::string alice_mem;
    std::string bob_cpu;
  };
  const Step steps[] = {
      {"5000", "1048576", "700"},
      {"5300", "1048576", "900"},
      {"5300", "4096", "1000"},
      {"5350", "4096", "1100"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.alice_cpu + " " + step.bob_cpu);
    const Scrape s = Run(lib);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.log, std::vector<std::string>{});
    EXPECT_EQ(SeriesValue(s.body, "zr_cpu_usage_total", kAlice), step.alice_cpu);
    EXPECT_EQ(SeriesValue(s.body, "zr_mem_usage_current", kAlice), step.alice_mem);
    EXPECT_EQ(SeriesValue(s.body, "zr_cpu_usage_total", bob), step.bob_cpu);
  }
}

// gzip is applied only when Accept-Encoding lists it; the inflated body matches the plain
// exposition, including the TYPE line of zr_nproc_current.
TEST_F(ExporterTest, GzipOnlyForClientsThatAcceptIt) {
  FakeLimitsLibrary lib({Reading{.stats = {UserStat(1001, 5000)}}});
  struct Case {
    const char* accept;
    const char* encoding;
  };
  // Brotli is never chosen, even when a client prefers it.
  const Case cases[] = {{"gzip", "gzip"}, {"gzip, deflate, br", "gzip"}, {"br", ""}, {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    const Scrape s = Run(lib, c.accept);
    ASSERT_EQ(s.status, 200);
    EXPECT_EQ(s.encoding, c.encoding);
    EXPECT_EQ(SeriesValue(s.body, "zr_cpu_usage_total", kAlice), "5000");
    EXPECT_NE(s.body.find("\n# TYPE zr_nproc_current gauge\n"), std::string::npos);
  }
}

// The gid is part of the labels, so after alice's primary group becomes 1002 her 5200 lands in a
// new series, while the shared Metrics still serves the old series at 5000.
TEST_F(ExporterTest, PrimaryGroupChangeGivesASecondSeriesSet) {
  FakeLimitsLibrary lib(
      {Reading{.stats = {UserStat(1001, 5000)}}, Reading{.stats = {UserStat(1001, 5200)}}});
  ASSERT_EQ(Run(lib).status, 200);
  users_["1001"].gid = "1002";
  const Scrape s = Run(lib);
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(SeriesValue(s.body, "zr_cpu_usage_total", kAlice), "5000");
  EXPECT_EQ(SeriesValue(s.body, "zr_cpu_usage_total", R"(gid="1002",uid="1001",user="alice")"),
            "5200");
}

// Each group quota goes to the first user met with that primary gid, so gid 1001 goes to alice and
// not to bob. A group without such a user gets a series with empty uid and user only from gid 1000
// up, so 1000 and 1003 appear but 999 does not. dqbCurSpace of gid times 1024 shows as gid blocks.
TEST_F(ExporterTest, GroupQuotasGoToTheFirstUserOrFromGid1000WithoutUser) {
  paths_.group_file =
      dir_.Write("group", "sys:x:999:\nshared:x:1000:\nalice:x:1001:\nbob:x:1003:\n");
  for (uint32_t gid : {999u, 1000u, 1001u, 1003u}) {
    fsquota::dqblk q{};
    q.dqbCurSpace = gid * 1024;
    quotas_[gid] = q;
  }
  users_["1003"] = {"bob", "1003", "1001"};
  FakeLimitsLibrary lib({Reading{.stats = {UserStat(1001, 1), UserStat(1003, 2)}}});
  const Scrape s = Run(lib);
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(SeriesValue(s.body, "fs_used_blocks", kAlice), "1001");
  // bob shares alice's primary group, which went to the first user met.
  EXPECT_EQ(SeriesValue(s.body, "fs_used_blocks", R"(gid="1001",uid="1003",user="bob")"), "absent");
  EXPECT_EQ(SeriesValue(s.body, "fs_used_blocks", R"(gid="1000",uid="",user="")"), "1000");
  EXPECT_EQ(SeriesValue(s.body, "fs_used_blocks", R"(gid="1003",uid="",user="")"), "1003");
  EXPECT_EQ(s.body.find("gid=\"999\""), std::string::npos);
}

// uid 0 and any uid missing from the user table each write one log line and are left out, while
// the scrape still answers 200 for alice.
TEST_F(ExporterTest, UidZeroAndUnknownUsersAreLoggedAndSkipped) {
  FakeLimitsLibrary lib({Reading{.stats = {UserStat(0, 9), UserStat(1001, 7), UserStat(4242, 8)}}});
  const Scrape s = Run(lib);
  EXPECT_EQ(s.status, 200);
  const std::vector<std::string> want = {
      "Некорректный ZrUid: 0",
      "Ошибка при получении пользователя по UID 4242: user: unknown userid 4242"};
  EXPECT_EQ(s.log, want);
  EXPECT_EQ(SeriesValue(s.body, "zr_cpu_usage_total", kAlice), "7");
  EXPECT_EQ(s.body.find("uid=\"4242\""), std::string::npos);
  EXPECT_EQ(s.body.find("uid=\"0\""), std::string::npos);
}

// A failing library init, an unreadable group file or a user label that is not valid UTF-8 each
// turn the scrape into a 500 with exactly one log line.
TEST_F(ExporterTest, FailuresAnswer500AndAreLogged) {
  struct Case {
    const char* name;
    Reading reading;
    std::map<std::string, UserRecord> users;
    bool group_file_missing;
    std::string log;
  };
  const Case cases[] = {
      {"limiting disabled",
       Reading{.stats = {}, .init_fails = true, .disabled = true},
       {},
       false,
       "Ошибка при получении статистики: ZR limiting is disabled (code: 1)"},
      {"group file unreadable",
       Reading{.stats = {UserStat(1001, 1)}},
       {},
       true,
       "Ошибка при получении квот: open " + dir_.Path("nothing") + ": No such file or directory"},
      {"user name not UTF-8",
       Reading{.stats = {UserStat(1001, 1)}},
       {{"1001", {"bad\xff", "1001", "1001"}}},
       false,
       R"(Паника при обработке метрик: label user: value "bad\xff" is not valid UTF-8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    users_ = c.users;
    // The missing-file case points at a path that is never written.
    paths_.group_file = c.group_file_missing ? dir_.Path("nothing") : dir_.Write("group", "");
    FakeLimitsLibrary lib({c.reading});
    const Scrape s = Run(lib);
    EXPECT_EQ(s.status, 500);
    EXPECT_EQ(s.log, std::vector<std::string>{c.log});
  }
  // After only failed scrapes, no zr_cpu_usage_total series exists in the shared Metrics, so a
  // failed scrape leaves none behind.
  EXPECT_EQ(metrics_.ServeExposition().find("zr_cpu_usage_total{"), std::string::npos);
}

}  // namespace
}  // namespace zr::pm
