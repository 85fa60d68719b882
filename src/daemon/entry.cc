#include "daemon/entry.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "daemon/config.h"
#include "daemon/daemon.h"
#include "daemon/scheduler.h"
#include "toolbelt/fatal.h"
#include "toolbelt/files.h"
#include "toolbelt/verbose_log.h"

namespace zr::daemon {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

}  // namespace

int RunDaemon(int argc, char** argv) {
  if (getuid() != 0) {
    std::fputs("Error: Permission denied\n", stdout);
    std::fflush(stdout);
    return 0;
  }
  // Lives until _exit below; the scheduler thread uses it to the end.
  static Daemon daemon;
  InitVars(daemon, argc, argv);
  toolbelt::CreateLogFile(daemon.GetPaths().log_file, 0600);
  daemon.SetLoopInterval(std::chrono::seconds(5));
  daemon.CalculateIterations();

  // Blocked here, before the scheduler thread exists, so every thread
  // inherits the mask and only sigwait below ever receives them.
  const sigset_t signals = stopSignals();
  if (const int err = pthread_sigmask(SIG_BLOCK, &signals, nullptr); err != 0) {
    toolbelt::FatalError("Error: blocking signals failed: " + toolbelt::ErrnoText(err));
  }
  static SystemClock clock;
  std::thread([] { RunScheduler(daemon, clock); }).detach();

  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  toolbelt::VerboseLog(strsignal(sig));
  daemon.ExitMainLoop();
  std::this_thread::sleep_for(daemon.LoopInterval());
  // Ends the process whatever the scheduler is doing: no destructors, no
  // thread joins, so a running plugin is simply cut off.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace zr::daemon
