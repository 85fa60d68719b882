#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace zr::test {

/// A user to run a sandboxed program as.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct RunOptions {
  std::map<std::string, std::string> env;  // set or override
  std::vector<std::string> unset_env;      // removed from the inherited environment
  std::string stdin_text;                  // standard input (empty: /dev/null)
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  std::optional<RunAs> as_user;  // real and effective uid/gid, no supplementary groups
};

/// A private root for end-to-end tests. Programs started through Run/Start see
/// the sandbox at the fixed paths, inside their own mount namespace
/// (tests/e2e/nsrun.sh; needs root):
///   /etc, /usr/sbin, /usr/bin  overlays: the host's files, plus/replaced by the
///                              sandbox's (a sandbox file hides the host's one)
///   /srv, /var/log             the sandbox's directories only (bind mounts)
/// Everything else (/tmp, /proc, the build tree) is the host's. The host's real
/// directories are never changed. Write /etc and /usr files before starting a
/// program that reads them (overlay upper dirs should not change under a
/// mounted overlay); /srv and /var/log may change at any time.
///
///   Sandbox sb;
///   sb.WriteFile("/etc/zr-stats/conf.d/a.conf", "keep_stats_days=1\n");
///   sb.InstallTool("/usr/sbin/repquota", "#!/bin/sh\necho '#root,0,0'\n");
///   sb.AddUser("alice", 1001, 1001);
///   ProcessResult r = sb.Run({ZR_BINARY_DIR "/zr-stats", "--uid", "1001"});
///   auto daemon = sb.Start({ZR_BINARY_DIR "/zr-stats-daemon"}, {.env = {{"ZRSTATS_DEBUG", "1"}}});
///   daemon.WaitForOutput("MainLoop start", std::chrono::seconds(10));
///   daemon.Signal(SIGTERM);
///   ProcessResult d = daemon.Wait(std::chrono::seconds(30));
///   std::string db = sb.HostPath("/srv/zr-stats/zr-stats.db");  // open it from the test
class Sandbox {
 public:
  Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  /// The sandbox root on the host (layout: etc/ usr/sbin/ usr/bin/ srv/ var/log/ .work/).
  const std::string& root() const { return dir_.path(); }
  /// Where a fixed path (under /etc, /usr/sbin, /usr/bin, /srv or /var/log)
  /// lies on the host. Throws std::invalid_argument for any other path.
  std::string HostPath(std::string_view fixed_path) const;

  /// Writes a file at a fixed path (parents created 0755) with exactly `mode`.
  void WriteFile(std::string_view fixed_path, std::string_view content, mode_t mode = 0644) const;
  /// Creates a directory (and parents) at a fixed path; the last level gets `mode`.
  void MakeDir(std::string_view fixed_path, mode_t mode = 0755) const;
  /// Installs an executable (mode 0755), e.g. a shell script standing in for a tool.
  void InstallTool(std::string_view fixed_path, std::string_view script) const;
  /// Hides a host file under /etc, /usr/sbin or /usr/bin (overlay whiteout), or
  /// removes a sandbox file under /srv or /var/log.
  void Remove(std::string_view fixed_path) const;
  /// The sandbox's view of a file as the host path holds it (throws when missing).
  std::string ReadFile(std::string_view fixed_path) const;
  bool Exists(std::string_view fixed_path) const;

  /// Adds a line to the sandbox's /etc/passwd (a copy of the host's at first).
  void AddUser(std::string_view name, uid_t uid, gid_t gid, std::string_view home = "/nonexistent");
  /// Adds a line to the sandbox's /etc/group (a copy of the host's at first).
  void AddGroup(std::string_view name, gid_t gid, std::string_view members = "");

  /// Runs argv[0] (absolute path, or a name found in PATH) inside the sandbox to
  /// its end. Throws std::runtime_error when the harness cannot start.
  ProcessResult Run(const std::vector<std::string>& argv, const RunOptions& options = {}) const;
  /// Starts it in the background; pid() and Signal() reach the program itself.
  BackgroundProcess Start(const std::vector<std::string>& argv,
                          const RunOptions& options = {}) const;

  /// The harness script.
  static std::string NsrunPath();

 private:
  std::vector<std::string> wrap(const std::vector<std::string>& argv,
                                const RunOptions& options) const;
  ProcessOptions processOptions(const RunOptions& options) const;
  void appendLine(std::string_view fixed_path, const std::string& line) const;

  TempDir dir_;
};

}  // namespace zr::test
