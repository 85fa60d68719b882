#include <cstdio>

#include "daemon/entry.h"
#include "quota/quota_report.h"
#include "report/load_report.h"

// The whole program: the daemon, and both reports under their names (without
// the set-group-id privilege of the installed reports program).
int main(int argc, char** argv) {
  // The role comes from the program name; without one there is nothing to choose by.
  if (argc < 1 || argv[0] == nullptr) {
    std::fputs(
        "zr-stats: no program name given; start it as zr-stats, zr-stats-daemon or "
        "zr-stats-quota\n",
        stderr);
    return 1;
  }
  switch (zr::daemon::ChooseRole(argv[0])) {
    case zr::daemon::Role::kDaemon:
      return zr::daemon::RunDaemon(argc, argv);
    case zr::daemon::Role::kQuotaReport:
      return zr::quota::QuotaStatsUtility(argc, argv);
    case zr::daemon::Role::kLoadReport:
      return zr::report::ZrStatsUtility(argc, argv);
  }
  return 1;
}
