#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zr::test {

/// How a program ended.
struct ProcessResult {
  int exit_code = 0;       // exit status, or minus the signal number that ended it
  std::string out;         // standard output
  std::string err;         // standard error
  bool timed_out = false;  // killed (SIGKILL) because the timeout passed
};

struct ProcessOptions {
  std::map<std::string, std::string> env;  // set or override, on top of our environment
  std::vector<std::string> unset_env;      // removed from the inherited environment
  std::string stdin_text;                  // standard input (empty: nothing to read)
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

/// A program running in the background in its own process group. Its output
/// goes to memory files, so it never blocks on a full pipe and can be read
/// while it runs. The destructor kills the whole group (SIGKILL) and reaps it.
///   auto daemon = BackgroundProcess::Start({"/bin/sleep", "100"});
///   daemon.Signal(SIGTERM);
///   ProcessResult r = daemon.Wait(std::chrono::seconds(10));  // r.exit_code == -SIGTERM
class BackgroundProcess {
 public:
  /// Throws std::runtime_error when the program cannot be started.
  static BackgroundProcess Start(const std::vector<std::string>& argv,
                                 const ProcessOptions& options = {});
  BackgroundProcess(BackgroundProcess&& other) noexcept;
  BackgroundProcess& operator=(BackgroundProcess&& other) noexcept;
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  ~BackgroundProcess();

  pid_t pid() const { return pid_; }
  /// Sends `sig` to the program itself (not its group).
  void Signal(int sig) const;
  /// Waits until the program ends; past `timeout` kills its group and sets timed_out.
  ProcessResult Wait(std::chrono::milliseconds timeout);
  /// Output written so far.
  std::string Stdout() const;
  std::string Stderr() const;
  /// Waits until standard error (or output, when `in_stdout`) contains `needle`;
  /// false when the program ended or `timeout` passed first.
  bool WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout,
                     bool in_stdout = false) const;

 private:
  BackgroundProcess() = default;
  void release() noexcept;

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  ProcessResult result_;
};

/// Runs a program to its end (or the timeout) and returns what it did.
/// Throws std::runtime_error when it cannot be started.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace zr::test
