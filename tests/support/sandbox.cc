/*
 * Keeps a directory tree under dir_ that mirrors a few fixed system paths, and runs programs
 * through the ZR_NSRUN script with that tree as root. Every file helper maps a fixed path to
 * root() plus the path, after mountOf checks that the path lies under one of kMounts. Run and
 * Start wrap argv into a call of that script and pass the options on to RunProcess or
 * BackgroundProcess.
 */
#include "support/sandbox.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zr::test {
namespace {

struct Mount {
  std::string_view path;
  bool overlay;
};
constexpr Mount kMounts[] = {
    {"/etc", true}, {"/usr/sbin", true}, {"/usr/bin", true}, {"/srv", false}, {"/var/log", false},
};

// Accepts a mount path itself or anything below it. "/etc" and "/etc/passwd" pass, while "/etcx"
// fails because the next character must be '/'. Any ".." component is refused.
const Mount& mountOf(std::string_view fixed_path) {
  if (fixed_path.find("/../") != std::string_view::npos || fixed_path.ends_with("/..")) {
    throw std::invalid_argument("Sandbox: '..' in " + std::string(fixed_path));
  }
  for (const Mount& mount : kMounts) {
    if (fixed_path == mount.path ||
        (fixed_path.starts_with(mount.path) && fixed_path[mount.path.size()] == '/')) {
      return mount;
    }
  }
  throw std::invalid_argument("Sandbox: not a sandboxed path: " + std::string(fixed_path));
}

}  // namespace

Sandbox::Sandbox() : dir_("zr-sandbox") {
  // One directory for each of kMounts, plus ".work".
  for (const char* sub : {"etc", "usr/sbin", "usr/bin", "srv", "var/log", ".work"}) {
    dir_.MakeDir(sub);
  }
}

std::string Sandbox::NsrunPath() { return ZR_NSRUN; }

std::string Sandbox::HostPath(std::string_view fixed_path) const {
  // Called only for its checks, which throw. Its result is unused.
  mountOf(fixed_path);
  return root() + std::string(fixed_path);
}

void Sandbox::WriteFile(std::string_view fixed_path, std::string_view content, mode_t mode) const {
  WriteFileText(HostPath(fixed_path), content, mode);
}

void Sandbox::MakeDir(std::string_view fixed_path, mode_t mode) const {
  MakeDirAll(HostPath(fixed_path), mode);
}

void Sandbox::InstallTool(std::string_view fixed_path, std::string_view script) const {
  WriteFile(fixed_path, script, 0755);
}

void Sandbox::Remove(std::string_view fixed_path) const {
  std::string host = HostPath(fixed_path);
  RemoveTree(host);
  // For mounts flagged overlay, the path must also hide the file of the layer below, not just lose
  // the sandbox copy. The parent directories are created first because the path may not exist here
  // yet.
  if (mountOf(fixed_path).overlay) {
    // A 0:0 character device in the upper dir is overlayfs's whiteout.
    MakeDirAll(host.substr(0, host.find_last_of('/')), 0755);
    if (::mknod(host.c_str(), S_IFCHR | 0000, makedev(0, 0)) != 0) {
      throw std::runtime_error("mknod " + host + ": " + std::strerror(errno));
    }
  }
}

std::string Sandbox::ReadFile(std::string_view fixed_path) const {
  return ReadFileText(HostPath(fixed_path));
}

bool Sandbox::Exists(std::string_view fixed_path) const {
  struct stat st {};
  return ::lstat(HostPath(fixed_path).c_str(), &st) == 0;
}

void Sandbox::appendLine(std::string_view fixed_path, const std::string& line) const {
  // Without a sandbox copy yet, starts from the host's file at the same path, e.g. the real
  // /etc/passwd, so new entries extend it.
  std::string content =
      Exists(fixed_path) ? ReadFile(fixed_path) : ReadFileText(std::string(fixed_path));
  if (!content.empty() && content.back() != '\n') content += '\n';
  WriteFile(fixed_path, content + line + "\n", 0644);
}

void Sandbox::AddUser(std::string_view name, uid_t uid, gid_t gid, std::string_view home) {
  // For example, ("svc", 1001, 1001, "/srv/svc") appends
  // "svc:x:1001:1001::/srv/svc:/usr/sbin/nologin".
  appendLine("/etc/passwd", std::string(name) + ":x:" + std::to_string(uid) + ":" +
                                std::to_string(gid) + "::" + std::string(home) +
                                ":/usr/sbin/nologin");
}

void Sandbox::AddGroup(std::string_view name, gid_t gid, std::string_view members) {
  appendLine("/etc/group",
             std::string(name) + ":x:" + std::to_string(gid) + ":" + std::string(members));
}

std::vector<std::string> Sandbox::wrap(const std::vector<std::string>& argv,
                                       const RunOptions& options) const {
  if (argv.empty()) throw std::invalid_argument("Sandbox: empty argv");
  // For example, {"id"} with as_user becomes /bin/sh, the script, the root, --, setpriv --reuid=U
  // --regid=G --clear-groups --, id.
  std::vector<std::string> out = {"/bin/sh", NsrunPath(), root(), "--"};
  if (options.as_user) {
    // setpriv sets the real and effective uid and gid and drops supplementary groups before
    // starting the program.
    out.insert(out.end(),
               {"setpriv", "--reuid=" + std::to_string(options.as_user->uid),
                "--regid=" + std::to_string(options.as_user->gid), "--clear-groups", "--"});
  }
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

ProcessOptions Sandbox::processOptions(const RunOptions& options) const {
  // Copies only the fields ProcessOptions shares; as_user is used by wrap instead.
  ProcessOptions out;
  out.env = options.env;
  out.unset_env = options.unset_env;
  out.stdin_text = options.stdin_text;
  out.timeout = options.timeout;
  return out;
}

ProcessResult Sandbox::Run(const std::vector<std::string>& argv, const RunOptions& options) const {
  return RunProcess(wrap(argv, options), processOptions(options));
}

BackgroundProcess Sandbox::Start(const std::vector<std::string>& argv,
                                 const RunOptions& options) const {
  return BackgroundProcess::Start(wrap(argv, options), processOptions(options));
}

}  // namespace zr::test
