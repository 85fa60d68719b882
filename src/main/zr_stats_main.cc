#include <cstdio>

#include "daemon/entry.h"
#include "quota/quota_report.h"

namespace {

// Stands in for the two report roles until their components are linked in;
// each call below is replaced by the role's own entry then.
int reportRoleUnavailable() {
  std::fputs("zr-stats: report role not available in this build\n", stderr);
  return 1;
}

}  // namespace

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
      return reportRoleUnavailable();  // zr::report::ZrStatsUtility(argc, argv)
  }
  return 1;
}
