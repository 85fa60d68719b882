#include "pm/metrics.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <sstream>
#include <string>

#include "pm/families.h"
#include "pm/utf8_text.h"
#include "unit/pm/registry_oracle.h"

namespace zr::pm {
namespace {

// The value of one series in the exposition, or "absent".
std::string Series(Metrics& metrics, const std::string& family, const std::string& labels) {
  const std::string text = metrics.ServeExposition();
  const std::string head = family + "{" + labels + "} ";
  const size_t at = text.find("\n" + head);
  if (at == std::string::npos) return "absent";
  const size_t start = at + 1 + head.size();
  return text.substr(start, text.find('\n', start) - start);
}

const std::string kAlice = R"(gid="1001",uid="1001",user="alice")";

nbx::LibZRUsage Usage(int64_t cpu, int64_t mem = 0) {
  nbx::LibZRUsage u;
  u.ZrCpu = cpu;
  u.ZrMem = mem;
  return u;
}

TEST(MetricsTest, Utf8AndQuoting) {
  struct Case {
    std::string text;
    bool valid;
    std::string quoted;
  };
  const Case cases[] = {
      {"alice", true, R"("alice")"},
      {"", true, R"("")"},
      {"Юля", true, "\"Юля\""},
      {"a\"b\\c", true, R"("a\"b\\c")"},
      {"tab\there\n", true, R"("tab\there\n")"},
      {"\x01\x7f", true, R"("\x01\x7f")"},
      {"\xc2\x85", true, R"("\u0085")"},
      {"bad\xff", false, R"("bad\xff")"},
      {"\xc0\xaf", false, R"("\xc0\xaf")"},          // overlong "/"
      {"\xed\xa0\x80", false, R"("\xed\xa0\x80")"},  // surrogate
      {"\xe2\x82", false, R"("\xe2\x82")"},          // cut short
      {"\xf0\x9f\x98\x80", true, "\"\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(IsValidUtf8(c.text), c.valid);
    EXPECT_EQ(QuoteText(c.text), c.quoted);
  }
}

TEST(MetricsTest, CountersFollowTheCumulativeFigures) {
  Metrics m;
  m.updateMetricsZr("alice", "1001", "1001", Usage(5000, 1048576));
  EXPECT_EQ(Series(m, "zr_cpu_usage_total", kAlice), "5000");
  EXPECT_EQ(Series(m, "zr_mem_usage_current", kAlice), "1048576");

  m.updateMetricsZr("alice", "1001", "1001", Usage(5300, 1048576));
  EXPECT_EQ(Series(m, "zr_cpu_usage_total", kAlice), "5300");
  EXPECT_EQ(Series(m, "zr_mem_usage_current", kAlice), "1048576");

  // A figure that went down adds nothing; the counters after it in the same
  // record still grow, and the sample is replaced, so the next update counts
  // from the lower figure.
  nbx::LibZRUsage lower = Usage(100, 2048);
  lower.ZrIo = 40;
  lower.ZrEntersF = 3;
  EXPECT_NO_THROW(m.updateMetricsZr("alice", "1001", "1001", lower));
  EXPECT_EQ(Series(m, "zr_cpu_usage_total", kAlice), "5300");
  EXPECT_EQ(Series(m, "zr_io_total", kAlice), "40");
  EXPECT_EQ(Series(m, "zr_enters_fails_total", kAlice), "3");
  EXPECT_EQ(Series(m, "zr_mem_usage_current", kAlice), "2048");
  EXPECT_EQ(m.prev_samples().Find("alice_1001_1001"), lower);

  nbx::LibZRUsage next = Usage(150);
  next.ZrIo = 40;
  next.ZrEntersF = 3;
  m.updateMetricsZr("alice", "1001", "1001", next);
  EXPECT_EQ(Series(m, "zr_cpu_usage_total", kAlice), "5350");
}

TEST(MetricsTest, EachLabelSetCountsFromItsOwnSample) {
  Metrics m;
  m.updateMetricsZr("alice", "1001", "1001", Usage(5000));
  // A new primary group is a new label set: it starts from the full figure.
  m.updateMetricsZr("alice", "1001", "1002", Usage(5200));
  EXPECT_EQ(Series(m, "zr_cpu_usage_total", kAlice), "5000");
  EXPECT_EQ(Series(m, "zr_cpu_usage_total", R"(gid="1002",uid="1001",user="alice")"), "5200");
  EXPECT_EQ(m.prev_samples().Size(), 2u);
}

TEST(MetricsTest, AllTwelveUsageFieldsAreMapped) {
  Metrics m;
  nbx::LibZRUsage u;
  u.ZrNow = 99;
  u.ZrCpu = 1;
  u.ZrMem = 2;
  u.ZrSwap = 3;
  u.ZrNproc = 4;
  u.ZrEnters = 5;
  u.ZrIo = 6;
  u.ZrIops = 7;
  u.ZrCpuF = 8;
  u.ZrMemF = 9;
  u.ZrSwapF = 10;
  u.ZrNprocF = 11;
  u.ZrEntersF = 12;
  m.updateMetricsZr("alice", "1001", "1001", u);
  const std::pair<const char*, const char*> want[] = {
      {"zr_cpu_usage_total", "1"},    {"zr_mem_usage_current", "2"},
      {"zr_swap_usage_current", "3"}, {"zr_nproc_current", "4"},
      {"zr_enters_total", "5"},       {"zr_io_total", "6"},
      {"zr_iops_total", "7"},         {"zr_cpu_fails_total", "8"},
      {"zr_mem_fails_total", "9"},    {"zr_swap_fails_total", "10"},
      {"zr_nproc_fails_total", "11"}, {"zr_enters_fails_total", "12"},
  };
  for (const auto& [family, value] : want) {
    SCOPED_TRACE(family);
    EXPECT_EQ(Series(m, family, kAlice), value);
  }
}

TEST(MetricsTest, RefusesLabelValuesThatAreNotUtf8) {
  Metrics m;
  try {
    m.updateMetricsZr("bad\xff", "1001", "1001", Usage(5));
    FAIL() << "no failure raised";
  } catch (const MetricsError& e) {
    EXPECT_STREQ(e.what(), R"(label user: value "bad\xff" is not valid UTF-8)");
  }
  EXPECT_THROW(m.updateMetricsFs("", "", "\xfe", FsQuota{}), MetricsError);
  const std::string text = m.ServeExposition();
  EXPECT_EQ(text.find("zr_cpu_usage_total{"), std::string::npos);
  EXPECT_EQ(text.find("fs_used_blocks{"), std::string::npos);
  // The sample is kept even so.
  EXPECT_TRUE(m.prev_samples().Find("bad\xff_1001_1001"));
}

TEST(MetricsTest, ExpositionGolden) {
  Metrics m;
  m.updateMetricsFs("", "", "1000",
                    FsQuota{.FsUsedBlocks = 1,
                            .FsUsedFiles = 2,
                            .FsSoftLimitBlocks = 3,
                            .FsHardLimitBlocks = 4,
                            .FsSoftLimitFiles = 5,
                            .FsHardLimitFiles = 18446744073709551615u});
  m.updateMetricsZr("bob", "1002", "1002", Usage(7));
  m.updateMetricsZr("alice", "1001", "1001", Usage(0));
  m.updateMetricsZr("q\"\\\n", "1003", "1003", Usage(1));
  m.ServeExposition();  // counted as one served scrape
  const std::string want =
      R"(# HELP fs_hard_limit_blocks Hard limit for blocks in the filesystem quota
# TYPE fs_hard_limit_blocks gauge
fs_hard_limit_blocks{gid="1000",uid="",user=""} 4
# HELP fs_hard_limit_files Hard limit for files in the filesystem quota
# TYPE fs_hard_limit_files gauge
fs_hard_limit_files{gid="1000",uid="",user=""} 18446744073709551616
# HELP fs_soft_limit_blocks Soft limit for blocks in the filesystem quota
# TYPE fs_soft_limit_blocks gauge
fs_soft_limit_blocks{gid="1000",uid="",user=""} 3
# HELP fs_soft_limit_files Soft limit for files in the filesystem quota
# TYPE fs_soft_limit_files gauge
fs_soft_limit_files{gid="1000",uid="",user=""} 5
# HELP fs_used_blocks Current usage of blocks in the filesystem quota
# TYPE fs_used_blocks gauge
fs_used_blocks{gid="1000",uid="",user=""} 1
# HELP fs_used_files Current usage of files in the filesystem quota
# TYPE fs_used_files gauge
fs_used_files{gid="1000",uid="",user=""} 2
# HELP promhttp_metric_handler_requests_in_flight Current number of scrapes being served.
# TYPE promhttp_metric_handler_requests_in_flight gauge
promhttp_metric_handler_requests_in_flight 1
# HELP promhttp_metric_handler_requests_total Total number of scrapes by HTTP status code.
# TYPE promhttp_metric_handler_requests_total counter
promhttp_metric_handler_requests_total{code="200"} 1
promhttp_metric_handler_requests_total{code="500"} 0
promhttp_metric_handler_requests_total{code="503"} 0
)";
  const std::string text = m.ServeExposition();
  ASSERT_GT(text.size(), want.size());
  EXPECT_EQ(text.substr(0, want.size()), want);
  const std::string users = R"(# HELP zr_cpu_usage_total Cumulative CPU usage
# TYPE zr_cpu_usage_total counter
zr_cpu_usage_total{gid="1001",uid="1001",user="alice"} 0
zr_cpu_usage_total{gid="1002",uid="1002",user="bob"} 7
zr_cpu_usage_total{gid="1003",uid="1003",user="q\"\\\n"} 1
)";
  EXPECT_NE(text.find(users), std::string::npos) << text;
}

// Drops the exposition handler's own lines, which count the scrape itself.
std::string WithoutHandlerFamilies(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.find("promhttp_") == std::string::npos) out += line + "\n";
  }
  return out;
}

TEST(MetricsTest, ExpositionMatchesTheRegistrySerialiser) {
  Metrics m;
  m.updateMetricsFs("", "", "1000", FsQuota{.FsUsedBlocks = 1, .FsHardLimitFiles = 5});
  m.updateMetricsFs("bob", "1002", "1002", FsQuota{.FsUsedFiles = 3});
  m.updateMetricsZr("bob", "1002", "1002", Usage(7, 1048576));
  m.updateMetricsZr("alice", "1001", "1001", Usage(5000));
  m.updateMetricsZr("Юля\"\\\n", "10", "9", Usage(1));
  const std::string ours = WithoutHandlerFamilies(m.ServeExposition());
  const std::string theirs =
      WithoutHandlerFamilies(prometheus::TextSerializer().Serialize(CollectFamilies(m)));
  EXPECT_EQ(ours, theirs);
  EXPECT_NE(ours.find("zr_mem_usage_current{gid=\"1002\",uid=\"1002\",user=\"bob\"} 1048576\n"),
            std::string::npos);
}

TEST(MetricsTest, AFailingSinkLeavesNoScrapeInFlight) {
  Metrics m;
  m.updateMetricsZr("alice", "1001", "1001", Usage(5));
  EXPECT_THROW(m.WriteExposition([](std::string_view) { throw std::runtime_error("full"); }),
               std::runtime_error);
  const std::string text = m.ServeExposition();
  EXPECT_NE(text.find("\npromhttp_metric_handler_requests_in_flight 1\n"), std::string::npos);
  EXPECT_NE(text.find("\npromhttp_metric_handler_requests_total{code=\"200\"} 0\n"),
            std::string::npos);
}

TEST(MetricsTest, FamilyNamesMustBeValidAndFree) {
  const FamilyDef ok = {"zr_a_total", "a", FamilyType::kCounter};
  const FamilyDef other = {"zr_b", "b", FamilyType::kGauge};
  const FamilyDef invalid = {"zr-a", "a", FamilyType::kGauge};
  EXPECT_NO_THROW(CheckFamilies({ok, other}));
  EXPECT_THROW(CheckFamilies({ok, invalid}), std::invalid_argument);
  try {
    CheckFamilies({ok, other, ok});
    FAIL() << "a taken name was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Family name already exists: zr_a_total");
  }
  EXPECT_NO_THROW(Metrics());
}

}  // namespace
}  // namespace zr::pm
