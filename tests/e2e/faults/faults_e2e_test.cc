// The load report's fault filter from the command line: -e / --faults-only
// with --list-faults-only, the list in any letter case and with any separator.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "store/database.h"
#include "support/sandbox.h"

namespace zr::test {
namespace {

constexpr const char* kDb = "/srv/zr-stats/zr-stats.db";
// ZR_BINARY_DIR must expand to a string literal so that it joins the path at compile time.
constexpr const char* kZrStats = ZR_BINARY_DIR "/zr-stats";
// 2024-01-15 10:00:00 in Europe/Berlin.
constexpr int64_t kT0 = 1705309200'000000;
// One minute in microseconds, the unit of the Time column.
constexpr int64_t kMinute = 60'000'000;

// One user per fault column (2001 CPU 1, 2002 swap 2, 2003 memory 3, 2004
// processes 4) and one without faults (2005), a minute apart.
std::vector<store::LoadStats> rows() {
  std::vector<store::LoadStats> out;
  for (uint32_t k = 1; k <= 5; ++k) {
    store::LoadStats row;
    row.Uid = 2000 + k;
    // Row k falls k minutes after kT0, so all five rows lie inside the 10:00 to 10:10 window that
    // each run asks for.
    row.Time = kT0 + k * kMinute;
    row.Cpu = 10;
    row.CpuLimit = 100;
    row.Mem = 2048;
    row.MemLimit = 1048576;
    row.Nproc = 3;
    row.NprocLimit = 50;
    // The fault values 1 to 4 let -e N act as a threshold. -e 3 keeps 2003 (3) and 2004 (4), while
    // -e 2 with only CpuF leaves 2001 out because its value 1 is below 2.
    if (k == 1) row.CpuFault = 1;
    if (k == 2) row.SwapFault = 2;
    if (k == 3) row.MemFault = 3;
    if (k == 4) row.NprocFault = 4;
    out.push_back(row);
  }
  return out;
}

// The Id column of a CSV report, joined by spaces.
std::string ids(const std::string& csv) {
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);  // header
  std::string out;
  while (std::getline(in, line)) {
    if (!out.empty()) out += ' ';
    // The text up to the first comma; a line without a comma is taken whole.
    out += line.substr(0, line.find(','));
  }
  return out;
}

TEST(FaultsE2E, FaultFilterFromTheCommandLine) {
  Sandbox sb;
  sb.MakeDir("/srv/zr-stats", 0755);
  {
    auto db = store::OpenDB(sb.HostPath(kDb), true);
    ASSERT_TRUE(store::CreateSchema(*db));
    store::InsertLoadStats(*db, rows());
  }
  struct Case {
    std::vector<std::string> args;
    std::string want_ids;
  };
  // Rows without any fault still show when no -e is given, but no threshold admits 2005.
  // --list-faults-only takes any case and any separator among , ; space | and /.
  const Case cases[] = {
      {{}, "2001 2002 2003 2004 2005"},
      {{"-e", "1"}, "2001 2002 2003 2004"},
      {{"-e", "3"}, "2003 2004"},
      {{"-e1"}, "2001 2002 2003 2004"},
      {{"--faults-only=2"}, "2002 2003 2004"},
      {{"-e", "1", "--list-faults-only", "memf"}, "2003"},
      {{"-e", "1", "--list-faults-only", "MEMF"}, "2003"},
      {{"-e", "1", "--list-faults-only", "CpuF,SwapF"}, "2001 2002"},
      {{"-e", "1", "--list-faults-only", "nprocF;cpuf"}, "2001 2004"},
      {{"-e", "1", "--list-faults-only", "SwapF MemF"}, "2002 2003"},
      {{"-e", "1", "--list-faults-only=cPuF|nPrOcF"}, "2001 2004"},
      {{"--faults-only", "1", "--list-faults-only", "CpuF/SwapF/MemF/NprocF"},
       "2001 2002 2003 2004"},
      {{"-e", "3", "--list-faults-only", "memf,nprocf"}, "2003 2004"},
      {{"-e", "4", "--list-faults-only", "memf"}, ""},
      {{"-e", "2", "--list-faults-only", "CpuF"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {
        kZrStats, "--csv", "--from", "2024-01-15 10:00:00", "--to", "2024-01-15 10:10:00"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunOptions options;
    // The --from and --to times are read as local time, so TZ must match the zone that kT0 was
    // given in.
    options.env.emplace("TZ", "Europe/Berlin");
    options.unset_env = {"ZRSTATS_DEBUG", "ZRSTATS_VERBOSE"};
    const ProcessResult r = sb.Run(argv, options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // A CSV header, which ids skips before it reads the first column of each row.
    ASSERT_TRUE(r.out.starts_with("Id,Time,Cpu,")) << r.out;
    EXPECT_EQ(ids(r.out), c.want_ids) << r.out;
  }
}

}  // namespace
}  // namespace zr::test
