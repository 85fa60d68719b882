#include "toolbelt/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <ctime>
#include <thread>

#include "toolbelt/duration.h"
#include "toolbelt/fatal.h"

extern char** environ;

namespace zr::toolbelt {
namespace {

class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
};

// Pipes are close-on-exec so a child started by another thread never holds
// our ends open; posix_spawn's dup2 clears the flag on the child's copies.
int makePipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  pipe.read_end.Reset(fds[0]);
  pipe.write_end.Reset(fds[1]);
  return 0;
}

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Blocks SIGPIPE in the calling thread while we feed the child, so a child that
// exits without reading its input cannot kill us; a SIGPIPE raised meanwhile
// is taken off the thread before the old mask returns.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{};
      while (sigtimedwait(&set, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// The end of a program's time limit on the monotonic clock, if it has one.
class Deadline {
 public:
  explicit Deadline(TimeLimit limit) {
    if (limit) end_ = std::chrono::steady_clock::now() + *limit;
  }
  bool Passed() const { return end_ && std::chrono::steady_clock::now() >= *end_; }
  // A poll timeout: -1 without a limit, else the time left rounded up to whole
  // milliseconds (0 once it has passed).
  int PollTimeoutMs() const {
    if (!end_) return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*end_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> end_;
};

bool hasExited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Waits, without reaping, until the program has ended or the deadline has
// passed; true when it ended. A program may close its output long before it
// ends, so the end of the output alone does not tell.
bool waitForExit(pid_t pid, const Deadline& deadline) {
  Fd pidfd;
  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage for C++.
  pidfd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  while (true) {
    if (hasExited(pid)) return true;
    if (deadline.Passed()) return false;
    if (pidfd.get() < 0) {
      // Kernels without pidfd: look again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    pollfd fd{pidfd.get(), POLLIN, 0};
    if (::poll(&fd, 1, deadline.PollTimeoutMs()) < 0 && errno != EINTR) {
      pidfd.Close();
    }
  }
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* descr = sigdescr_np(sig);
    std::string text = descr ? descr : "signal " + std::to_string(sig);
    if (!text.empty())
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    std::string out = "signal: " + text;
    if (WCOREDUMP(status)) out += " (core dumped)";
    return out;
  }
  return "unknown wait status " + std::to_string(status);
}

}  // namespace

std::string TimeLimitText(std::chrono::nanoseconds limit) {
  return "killed after the time limit of " + FormatDuration(limit);
}

SubprocessResult Subprocess(const std::string& program, const std::vector<std::string>& args,
                            std::string_view input, TimeLimit time_limit) {
  SubprocessResult result;
  auto startError = [&](int err) {
    result.error = "fork/exec " + program + ": " + ErrnoText(err);
    return result;
  };

  Pipe out;
  Pipe in;
  if (int err = makePipe(out)) return startError(err);
  if (!input.empty()) {
    if (int err = makePipe(in)) return startError(err);
  }

  SpawnActions actions;
  if (input.empty()) {
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  } else {
    ::posix_spawn_file_actions_adddup2(actions.get(), in.read_end.get(), STDIN_FILENO);
  }
  ::posix_spawn_file_actions_adddup2(actions.get(), out.write_end.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Descriptors the rest of the process opened without O_CLOEXEC stay behind.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  // The child starts with no blocked signals and default actions, whatever the
  // calling thread blocks (the daemon blocks its stop signals) or ignores.
  SpawnAttr attr;
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig = 1; sig < SIGRTMIN; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
  }
  ::posix_spawnattr_setsigmask(attr.get(), &empty);
  ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  // A process group of its own (group id = its pid), so that the program and
  // every child it starts can be killed together at the time limit.
  ::posix_spawnattr_setpgroup(attr.get(), 0);
  ::posix_spawnattr_setflags(
      attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> arg_texts;
  arg_texts.reserve(args.size() + 1);
  arg_texts.push_back(program);
  arg_texts.insert(arg_texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : arg_texts) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // posix_spawn (clone + exec, nothing unsafe in between) may be called from
  // any thread while others run.
  pid_t pid = -1;
  int spawn_rc =
      program.find('/') == std::string::npos
          ? ::posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ)
          : ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (spawn_rc != 0) return startError(spawn_rc);
  out.write_end.Close();
  in.read_end.Close();

  const Deadline deadline(time_limit);
  bool timed_out = false;
  {
    // Feed the input and drain the output together, so neither side can block
    // the other however large both are.
    SigpipeGuard sigpipe_guard;
    if (in.write_end.get() >= 0) {
      ::fcntl(in.write_end.get(), F_SETFL, ::fcntl(in.write_end.get(), F_GETFL) | O_NONBLOCK);
    }
    std::string_view pending_input = input;
    char buf[65536];
    while (out.read_end.get() >= 0 || in.write_end.get() >= 0) {
      // Checked before each poll too: a program that writes without pause
      // never lets a poll time out.
      if (deadline.Passed()) {
        timed_out = true;
        break;
      }
      pollfd fds[2];
      nfds_t count = 0;
      if (out.read_end.get() >= 0) fds[count++] = {out.read_end.get(), POLLIN, 0};
      if (in.write_end.get() >= 0) fds[count++] = {in.write_end.get(), POLLOUT, 0};
      const int ready = ::poll(fds, count, deadline.PollTimeoutMs());
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (ready == 0) continue;  // the deadline, seen at the top
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == out.read_end.get()) {
          ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          if (n > 0) {
            result.output.append(buf, static_cast<size_t>(n));
          } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            out.read_end.Close();
          }
        } else {
          ssize_t n = ::write(fds[i].fd, pending_input.data(), pending_input.size());
          if (n > 0) {
            pending_input.remove_prefix(static_cast<size_t>(n));
            if (pending_input.empty()) in.write_end.Close();
          } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            // EPIPE: the program stopped reading; what it wrote still counts.
            if (errno == EPIPE) sigpipe_guard.Raised();
            in.write_end.Close();
          }
        }
      }
    }
  }

  // Closed before waiting, so a program still writing cannot block us forever.
  out.read_end.Close();
  in.write_end.Close();
  if (!timed_out && time_limit) timed_out = !waitForExit(pid, deadline);
  // The program is not reaped yet, so its pid still names its group.
  if (timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.error = "wait: " + ErrnoText(errno);
      return result;
    }
  }
  if (timed_out) {
    result.error = TimeLimitText(*time_limit);
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    result.error = describeStatus(status);
  }
  return result;
}

std::string CheckSubprocess(const std::string& program, const std::vector<std::string>& args,
                            std::string_view input, TimeLimit time_limit) {
  SubprocessResult result = Subprocess(program, args, input, time_limit);
  if (result.error) {
    std::string joined;
    for (size_t i = 0; i < args.size(); ++i) {
      if (i) joined += ' ';
      joined += args[i];
    }
    FatalError("Error running " + program + " " + joined + " : " + *result.error +
               " output: " + result.output);
  }
  return result.output;
}

}  // namespace zr::toolbelt
