/*
 * End-to-end tests of the zr-stats report binary, run inside a Sandbox. SetUp writes seven load
 * rows: four at fixed minutes 10:01 to 10:04, inside the kFrom..kTo window, and three relative to
 * the current time for the default window. Each test runs the binary through run(), which pins the
 * time zone and strips debug settings. The tests check what root and an ordinary user may see,
 * CSV, table and element output, limits read from a stub zrctl, escaping of hostile names, and
 * usage and error exits.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "store/database.h"
#include "support/read_back.h"
#include "support/sandbox.h"

namespace zr::test {
namespace {

// The path inside the sandbox; SetUp maps it to the host file with HostPath.
constexpr const char* kDb = "/srv/zr-stats/zr-stats.db";
constexpr const char* kZrStats = ZR_BINARY_DIR "/zr-stats";
// The uid and gid of "reportusr"; asUser runs as this id, and these are the only rows that user
// may see.
constexpr uid_t kUser = 1234;
// 2024-01-15 10:00:00 in Europe/Berlin.
constexpr int64_t kT0 = 1705309200'000000;
constexpr int64_t kMinute = 60'000'000;
// With TZ=Europe/Berlin set by run(), kFrom is kT0 and kTo is kT0 plus ten minutes.
constexpr const char* kFrom = "2024-01-15 10:00:00";
constexpr const char* kTo = "2024-01-15 10:10:00";

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The limits are fixed and the swap fields are left unset, so expected lines differ only in id,
// time, CPU and MemF. Fields not set here print as 0.
store::LoadStats stat(uint32_t uid, int64_t time, uint32_t cpu, uint32_t mem_fault = 0) {
  store::LoadStats row;
  row.Uid = uid;
  row.Time = time;
  row.Cpu = cpu;
  row.CpuLimit = 100;
  row.Mem = 2048;
  row.MemLimit = 1048576;
  row.MemFault = mem_fault;
  row.Nproc = 3;
  row.NprocLimit = 50;
  return row;
}

class ReportE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_.AddUser("reportusr", kUser, kUser);
    sb_.MakeDir("/srv/zr-stats", 0755);
    // The database file is created on the host side of the sandbox, then checked through the
    // binary running inside it.
    const std::string path = sb_.HostPath(kDb);
    {
      auto db = store::OpenDB(path, true);
      ASSERT_TRUE(store::CreateSchema(*db));
      const int64_t now = nowMicros();
      // Times: kT0 plus 1 to 4 minutes fall in the fixed window. now-2 and now-3 minutes fall in
      // the default last ten minutes, and now-20 minutes falls in neither.
      const std::vector<store::LoadStats> rows = {
          stat(kUser, kT0 + kMinute, 11),       stat(0, kT0 + 2 * kMinute, 22, 1),
          stat(1001, kT0 + 3 * kMinute, 33, 2), stat(kUser, kT0 + 4 * kMinute, 44),
          stat(kUser, now - 2 * kMinute, 55),   stat(1001, now - 3 * kMinute, 66),
          stat(kUser, now - 20 * kMinute, 77),
      };
      // The braces close the connection before the permissions change and before any test runs the
      // binary.
      store::InsertLoadStats(*db, rows);
    }
    // Mode 0644 lets the non-root user run by asUser read the file.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  }

  ProcessResult run(std::vector<std::string> args, RunOptions options = {}) const {
    args.insert(args.begin(), kZrStats);
    // emplace does not overwrite, so a TZ passed by the caller wins over Europe/Berlin.
    options.env.emplace("TZ", "Europe/Berlin");
    options.unset_env.push_back("ZRSTATS_DEBUG");
    // ZRSTATS_VERBOSE is removed from the environment unless the case sets it, since the
    // UsageVersionAndErrors cases expect different exits and messages with it.
    if (!options.env.contains("ZRSTATS_VERBOSE")) options.unset_env.push_back("ZRSTATS_VERBOSE");
    return sb_.Run(args, options);
  }

  static RunOptions asUser() {
    RunOptions options;
    options.as_user = RunAs{kUser, kUser};
    return options;
  }

  Sandbox sb_;
};

// The non-root CSV has no Id column, since that user only sees their own rows.
const std::string kUserHeader =
    "Time,Cpu,CpuL,CpuF,Swap,SwapL,SwapF,Mem,MemL,MemF,Nproc,NprocL,NprocF\n";

TEST_F(ReportE2E, RootSeesEveryUserOfTheWindow) {
  const ProcessResult r = run({"--csv", "--from", kFrom, "--to", kTo, "-d"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Uid 0 prints as root. Uid 1001 has no user in the sandbox in this test, so it prints as a
  // number.
  EXPECT_EQ(r.out,
            "Id,Time,Cpu,CpuL,CpuF,Swap,SwapL,SwapF,Mem,MemL,MemF,Nproc,NprocL,NprocF\n"
            "reportusr,2024-01-15 10:01:00,11,100,0,0,0,0,2048,1048576,0,3,50,0\n"
            "root,2024-01-15 10:02:00,22,100,0,0,0,0,2048,1048576,1,3,50,0\n"
            "1001,2024-01-15 10:03:00,33,100,0,0,0,0,2048,1048576,2,3,50,0\n"
            "reportusr,2024-01-15 10:04:00,44,100,0,0,0,0,2048,1048576,0,3,50,0\n");
}

TEST_F(ReportE2E, DefaultIsTheLastTenMinutesAsATable) {
  const ProcessResult r = run({"--order-by", "cpu"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Rows of 2 and 3 minutes ago, largest CPU first; the one of 20 minutes ago is out.
  const size_t first = r.out.find('\n');
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(0, first),
            "Id  |Time               |Cpu|CpuL|CpuF|Swap|SwapL|SwapF|Mem   |MemL  |MemF|Nproc|"
            "NprocL|NprocF");
  EXPECT_NE(r.out.find("\n1001|"), std::string::npos) << r.out;
  // Ordered by CPU, 66 (1001, 3 minutes ago) must come before 55 (reportusr, 2 minutes ago).
  EXPECT_LT(r.out.find("|66%"), r.out.find("|55%")) << r.out;
  EXPECT_EQ(r.out.find("|77%"), std::string::npos) << r.out;
}

TEST_F(ReportE2E, OtherUsersSeeOnlyTheirOwnRows) {
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"--uid", "1001"}}, {{"--user", "root"}}, {{"--uid", "0"}}, {{"--uid", "-5"}}, {{}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"--csv", "--from", kFrom, "--to", kTo};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = run(args, asUser());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kUserHeader +
                         "2024-01-15 10:01:00,11,100,0,0,0,0,2048,1048576,0,3,50,0\n"
                         "2024-01-15 10:04:00,44,100,0,0,0,0,2048,1048576,0,3,50,0\n");
  }
}

TEST_F(ReportE2E, ElementStreamForOneUserCarriesCurrentLimits) {
  // The stub fails with exit 7 for any arguments other than "list". Otherwise it prints one header
  // and a limits line for uid 1234.
  sb_.InstallTool("/usr/sbin/zrctl",
                  "#!/bin/sh\n[ \"$*\" = list ] || exit 7\n"
                  "echo 'ID CPU PMEM SMEM NPROC'\necho '1234 150 1073741824 524288 40'\n");
  // No stored row in this window: eleven elements, one minute apart.
  ProcessResult r = run(
      {"--isp", "--uid", "1234", "--from", "2024-01-15 11:00:00", "--to", "2024-01-15 11:10:00"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string want;
  for (int minute = 0; minute <= 10; ++minute) {
    // The expected limits are the stub's values: SWAPL 512 is 524288 / 1024, MEML 1048576 is
    // 1073741824 / 1024, CPUL 150 and NPROCL 40. Minutes 0 to 10 give the eleven elements.
    want += "<elem><TIME>2024-01-15 11:" + std::string(minute < 10 ? "0" : "") +
            std::to_string(minute) +
            ":00</TIME><CPU>0</CPU><CPUL>150</CPUL><CPUF>0</CPUF><SWAP>0</SWAP>"
            "<SWAPL>512</SWAPL><SWAPF>0</SWAPF><MEM>0</MEM><MEML>1048576</MEML><MEMF>0</MEMF>"
            "<NPROC>0</NPROC><NPROCL>40</NPROCL><NPROCF>0</NPROCF></elem>\n";
  }
  EXPECT_EQ(r.out, want);

  // The same as the user, whose own row is filled around: the half minute before
  // it gets no element, the minute after it a zero element.
  r = run({"--isp", "--from", "2024-01-15 10:00:30", "--to", "2024-01-15 10:02:30"}, asUser());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "<elem><TIME>2024-01-15 10:01:00</TIME><CPU>11</CPU><CPUL>100</CPUL><CPUF>0</CPUF>"
            "<SWAP>0</SWAP><SWAPL>0</SWAPL><SWAPF>0</SWAPF><MEM>2048</MEM><MEML>1048576</MEML>"
            "<MEMF>0</MEMF><NPROC>3</NPROC><NPROCL>50</NPROCL><NPROCF>0</NPROCF></elem>\n"
            "<elem><TIME>2024-01-15 10:02:00</TIME><CPU>0</CPU><CPUL>150</CPUL><CPUF>0</CPUF>"
            "<SWAP>0</SWAP><SWAPL>512</SWAPL><SWAPF>0</SWAPF><MEM>0</MEM><MEML>1048576</MEML>"
            "<MEMF>0</MEMF><NPROC>0</NPROC><NPROCL>40</NPROCL><NPROCF>0</NPROCF></elem>\n");
}

TEST_F(ReportE2E, FailingControlToolEndsTheRun) {
  sb_.InstallTool("/usr/sbin/zrctl", "#!/bin/sh\necho broken\nexit 3\n");
  // The stub prints "broken" and exits 3. The run must stop with exit 1 and no stdout, and its
  // stderr names the tool, the status and the tool's output.
  const ProcessResult r = run({"--isp", "--uid", "1234", "--from", kFrom, "--to", kTo});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error running /usr/sbin/zrctl list : exit status 3 output: broken"),
            std::string::npos)
      << r.err;
}

// Names are the users' and groups' own text: both formats keep them readable
// and read back exactly; numbers and times stay as they are.
TEST_F(ReportE2E, HostileNamesAreEscapedAndQuotedAndReadBackExactly) {
  // The user name holds the CSV separator, a quote and XML markup characters, so both the quoting
  // and the escaping are exercised.
  const std::string user = "a<b&c,\"d'e>";
  const std::string group = "g&<,\"\"'";
  sb_.AddUser(user, 1001, 1001);
  sb_.AddGroup(group, 1001);
  {
    auto db = store::OpenDB(sb_.HostPath(kDb), true);
    store::UserQuota u;
    u.Uid = 1001;
    u.Time = kT0 + kMinute;
    u.BlockUsed = 77;
    store::InsertUserQuota(*db, std::vector{u});
    store::GroupQuota g;
    g.Gid = 1001;
    g.Time = kT0 + kMinute;
    g.BlockUsed = 88;
    store::InsertGroupQuota(*db, std::vector{g});
  }
  const std::vector<std::string> window = {"--from", kFrom, "--to", kTo};
  // Returns the parsed fields of the first output line that contains needle, or an empty vector
  // when no line has it.
  auto csvRowOf = [](const std::string& out, const std::string& needle) {
    for (size_t at = 0; at < out.size();) {
      const size_t end = out.find('\n', at);
      const std::string line = out.substr(at, end - at);
      if (line.find(needle) != std::string::npos) return ReadCsvRecord(line);
      at = end + 1;
    }
    return std::vector<std::string>{};
  };

  std::vector<std::string> args = {"--csv", "-d"};
  args.insert(args.end(), window.begin(), window.end());
  ProcessResult r = run(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // In CSV the name is quoted and its double quote doubled.
  EXPECT_NE(r.out.find("\"a<b&c,\"\"d'e>\",2024-01-15 10:03:00,33,"), std::string::npos) << r.out;
  std::vector<std::string> fields = csvRowOf(r.out, ",33,");
  // 14 fields: Id plus the 13 columns of kUserHeader.
  ASSERT_EQ(fields.size(), 14u) << r.out;
  EXPECT_EQ(fields[0], user);
  EXPECT_EQ(fields[1], "2024-01-15 10:03:00");
  // An ordinary name is not quoted.
  EXPECT_NE(r.out.find("\nreportusr,2024-01-15 10:01:00,11,"), std::string::npos) << r.out;

  args = {"--isp", "-d"};
  args.insert(args.end(), window.begin(), window.end());
  r = run(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("<ID>a&lt;b&amp;c,&quot;d&apos;e&gt;</ID><TIME>2024-01-15 10:03:00</TIME>"),
            std::string::npos)
      << r.out;
  // In the fixed window, uid 1001 now resolves to the hostile name, between root and the second
  // reportusr row.
  EXPECT_EQ(ReadXmlElements(r.out, "ID"),
            (std::vector<std::string>{"reportusr", "root", user, "reportusr"}));

  RunOptions options;
  options.env = {{"TZ", "Europe/Berlin"}};
  options.unset_env = {"ZRSTATS_DEBUG", "ZRSTATS_VERBOSE"};
  // The quota binary is run with sb_.Run directly, because run() always puts kZrStats first. The
  // options repeat run()'s environment settings.
  const std::string quota = ZR_BINARY_DIR "/zr-stats-quota";
  args = {quota, "--csv", "-d"};
  args.insert(args.end(), window.begin(), window.end());
  r = sb_.Run(args, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  fields = csvRowOf(r.out, ",77,");
  // Quota CSV rows have 12 fields. The user row is found by BlockUsed 77 and the group row by 88.
  ASSERT_EQ(fields.size(), 12u) << r.out;
  EXPECT_EQ(fields[0], user);
  fields = csvRowOf(r.out, ",88,");
  ASSERT_EQ(fields.size(), 12u) << r.out;
  EXPECT_EQ(fields[0], group);

  args = {quota, "--isp", "-d"};
  args.insert(args.end(), window.begin(), window.end());
  r = sb_.Run(args, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadXmlElements(r.out, "ID"), (std::vector<std::string>{user, group})) << r.out;
}

TEST_F(ReportE2E, UsageVersionAndErrors) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int exit_code;
    std::string out_starts, err_has;
  };
  // Each case gives the expected exit code, a prefix of stdout, and text that stderr must contain.
  // An empty prefix requires empty stdout, and an empty err_has requires empty stderr. A parse
  // error exits 0 with the message and the usage on stdout.
  const Case cases[] = {
      {"help", {"--help"}, {}, 0, "Выводит статистику по нагрузке ZR. \n", ""},
      {"version", {"-v"}, {}, 0, std::string(ZRSTATS_VERSION) + "\n", ""},
      {"parse error",
       {"--uid", "1x"},
       {},
       0,
       "--uid: strconv.ParseInt: parsing \"1x\": invalid syntax\nВыводит статистику",
       ""},
      {"debug switch is no option",
       {"--debug"},
       {},
       0,
       "The following argument was not expected: --debug\n",
       ""},
      {"window backwards",
       {"--from", kTo, "--to", kFrom},
       {},
       1,
       "",
       "Error: incorrect period of time"},
      {"bad period", {"--period", "90"}, {}, 1, "", "time: missing unit in duration \"90\""},
      {"bad column", {"-o", "Bogus"}, {}, 1, "", "Error: incorrect column name Bogus"},
      {"unknown user",
       {"-u", "no-such-user-zr"},
       {},
       1,
       "",
       "Error: user not found: no-such-user-zr"},
      {"verbose aborts",
       {"--uid", "-5"},
       {{"ZRSTATS_VERBOSE", "1"}},
       2,
       "",
       "Error: incorrect ZR ID specified"},
      {"missing database", {"--db-path", "/srv/none.db"}, {}, 0, "", ""},
      {"missing database, verbose",
       {"--db-path", "/srv/none.db"},
       {{"ZRSTATS_VERBOSE", "1"}},
       0,
       "",
       "Database file not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.env = c.env;
    const ProcessResult r = run(c.args, options);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // Comparing only a prefix lets the help and parse-error cases ignore the rest of the usage
    // text.
    EXPECT_EQ(r.out.substr(0, c.out_starts.size()), c.out_starts);
    if (c.out_starts.empty()) {
      EXPECT_EQ(r.out, "");
    }
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace zr::test
