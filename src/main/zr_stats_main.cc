#include <cstdio>

#include "quota/quota_report.h"
#include "report/load_report.h"
#include "toolbelt/privilege.h"
#include "toolbelt/role.h"

// The reports program, installed set-group-id: it holds the two report roles
// and nothing of the daemon or the limits library, so no code but the reports'
// ever runs with the group privilege.
int main(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) {
    zr::toolbelt::DropGroupPrivilege();
    std::fputs("zr-stats: no program name given; start it as zr-stats or zr-stats-quota\n", stderr);
    return 1;
  }
  switch (zr::toolbelt::ChooseRole(argv[0])) {
    case zr::toolbelt::Role::kDaemon:
      zr::toolbelt::DropGroupPrivilege();
      std::fputs(
          "Error: the daemon is a program of its own: start zr-stats-daemon from the system's "
          "sbin directory\n",
          stderr);
      return 1;
    case zr::toolbelt::Role::kQuotaReport:
      return zr::quota::QuotaStatsUtility(argc, argv);
    case zr::toolbelt::Role::kLoadReport:
      return zr::report::ZrStatsUtility(argc, argv);
  }
  return 1;
}
