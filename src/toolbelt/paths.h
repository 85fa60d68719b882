#pragma once

#include <string>

namespace zr::toolbelt {

/// Every fixed path of the system in one place. Production uses the defaults;
/// tests pass their own.
struct Paths {
  std::string conf_dir = "/etc/zr-stats/conf.d";
  std::string pm_ini = "/etc/zr-stats/conf.d/pm.ini";
  std::string min_uid_file = "/etc/nestbox/zr.min.uid";
  std::string db_path = "/srv/zr-stats/zr-stats.db";
  std::string log_file = "/var/log/zrstats-service.log";
  std::string repquota = "/usr/sbin/repquota";
  std::string zrctl = "/usr/sbin/zrctl";
  std::string sqlite3 = "/usr/bin/sqlite3";
  std::string group_file = "/etc/group";
  std::string mountinfo = "/proc/self/mountinfo";
};

}  // namespace zr::toolbelt
