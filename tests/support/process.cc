/*
 * Starts and supervises child programs for tests. Start puts stdin text in a memory file, then
 * spawns the program with posix_spawnp as leader of its own process group, with stdout and stderr
 * dup'd onto two more memory files. It also opens a pidfd for waiting. Wait reaps the child, or
 * kills its group at the deadline, then reads both files into result_. Stdout, Stderr and
 * WaitForOutput read the same files while the program runs. reaped_ keeps the child from being
 * killed or waited for twice, and release kills and reaps a child that is still running.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zr::test {
namespace {

int memFile(const char* name) {
  // MFD_CLOEXEC keeps these descriptors out of later spawns. The child gets its copies through
  // dup2 onto 0, 1 and 2, which do not inherit close-on-exec.
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
  return fd;
}

// pread at an explicit offset leaves the shared file offset alone, and the child keeps writing at
// that offset. Each call therefore returns everything written so far, from byte 0.
std::string readAll(int fd) {
  std::string text;
  if (fd < 0) return text;
  char buf[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

// Takes the inherited environment minus names overridden in options.env or listed in unset_env,
// then appends options.env. For example, PATH=/bin and HOME=/root with env {HOME: /tmp} and unset
// {PATH} gives just "HOME=/tmp".
std::vector<std::string> buildEnvironment(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    std::string_view name = text.substr(0, text.find('='));
    bool drop = options.env.count(std::string(name)) > 0;
    for (const auto& unset : options.unset_env) drop = drop || unset == name;
    if (!drop) env.emplace_back(text);
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  return env;
}

// The pointers aim into `texts` and stay valid only while it lives unchanged. The trailing nullptr
// ends the list as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

BackgroundProcess BackgroundProcess::Start(const std::vector<std::string>& argv,
                                           const ProcessOptions& options) {
  if (argv.empty()) throw std::invalid_argument("BackgroundProcess: empty argv");
  BackgroundProcess process;
  process.out_fd_ = memFile("stdout");
  process.err_fd_ = memFile("stderr");
  int in_fd = -1;
  if (!options.stdin_text.empty()) {
    in_fd = memFile("stdin");
    std::string_view rest = options.stdin_text;
    while (!rest.empty()) {
      ssize_t n = ::write(in_fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(in_fd);
        throw std::runtime_error("writing stdin file failed");
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::lseek(in_fd, 0, SEEK_SET);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  } else {
    // Without stdin_text the child sees end of input at once instead of reading the test's own
    // stdin.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, process.out_fd_, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, process.err_fd_, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  // The child starts with no blocked signals, whatever mask the calling thread has.
  posix_spawnattr_setsigmask(&attr, &empty);
  // Group 0 makes the child lead a new group whose id is its pid, which is why kill(-pid_) reaches
  // it and its descendants.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = buildEnvironment(options);
  std::vector<char*> arg_ptrs = pointers(args);
  std::vector<char*> env_ptrs = pointers(env);
  int rc = ::posix_spawnp(&process.pid_, args[0].c_str(), &actions, &attr, arg_ptrs.data(),
                          env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child holds its own copy, so the parent's can go.
  if (in_fd >= 0) ::close(in_fd);
  if (rc != 0) {
    // A pid of -1 keeps release from killing or waiting on anything.
    process.pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  // If pidfd_open fails this is -1, and Wait falls back to sleeping between checks.
  process.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, process.pid_, 0));
  return process;
}

BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept {
  *this = std::move(other);
}

BackgroundProcess& BackgroundProcess::operator=(BackgroundProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    out_fd_ = other.out_fd_;
    err_fd_ = other.err_fd_;
    reaped_ = other.reaped_;
    result_ = std::move(other.result_);
    // With reaped_ true and every descriptor -1, the moved-from object's release does nothing.
    other.pid_ = other.pidfd_ = other.out_fd_ = other.err_fd_ = -1;
    other.reaped_ = true;
  }
  return *this;
}

BackgroundProcess::~BackgroundProcess() { release(); }

// Kills both the group and the pid, then retries waitpid on EINTR so no zombie is left.
void BackgroundProcess::release() noexcept {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  for (int* fd : {&pidfd_, &out_fd_, &err_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  pid_ = -1;
}

void BackgroundProcess::Signal(int sig) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

ProcessResult BackgroundProcess::Wait(std::chrono::milliseconds timeout) {
  // A second Wait returns the stored result.
  if (reaped_) return result_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result_.timed_out = true;
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    // Blocks until the pidfd signals the exit, at most 1 s per round, before checking waitpid
    // again.
    if (pidfd_ >= 0) {
      pollfd fd{pidfd_, POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
  reaped_ = true;
  // Whatever the program left running in its group goes with it.
  ::kill(-pid_, SIGKILL);
  // A normal exit gives its status. An ended-by-signal gives the negated signal, e.g. -SIGKILL
  // after a timeout.
  result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  result_.out = readAll(out_fd_);
  result_.err = readAll(err_fd_);
  return result_;
}

std::string BackgroundProcess::Stdout() const { return readAll(out_fd_); }

std::string BackgroundProcess::Stderr() const { return readAll(err_fd_); }

// Rereads the whole stream every 20 ms, so a needle split across several writes is still found.
bool BackgroundProcess::WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout,
                                      bool in_stdout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (readAll(in_stdout ? out_fd_ : err_fd_).find(needle) != std::string::npos) return true;
    if (reaped_ || std::chrono::steady_clock::now() >= deadline) return false;
    siginfo_t info{};
    // Ended (but not reaped yet)? Look once more at the output, then give up.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      return readAll(in_stdout ? out_fd_ : err_fd_).find(needle) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  BackgroundProcess process = BackgroundProcess::Start(argv, options);
  return process.Wait(options.timeout);
}

}  // namespace zr::test
