#include "daemon/scheduler.h"

#include <exception>
#include <map>
#include <string>
#include <thread>

#include "toolbelt/failure_policy.h"
#include "toolbelt/fatal.h"
#include "toolbelt/files.h"
#include "toolbelt/verbose_log.h"

namespace zr::daemon {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

WallTime SystemClock::Now() { return std::chrono::system_clock::now(); }
steady_clock::time_point SystemClock::Monotonic() { return steady_clock::now(); }
void SystemClock::Sleep(nanoseconds d) { std::this_thread::sleep_for(d); }

void RunPlugin(const Plugin& plugin, WallTime start) {
  if (!plugin.OnFailure) {
    plugin.Func(start);
    return;
  }
  toolbelt::RunUnderFailurePolicy([&] { plugin.Func(start); }, plugin.OnFailure);
}

void MainLoop(Daemon& daemon, Clock& clock) {
  toolbelt::VerboseLog("MainLoop start");
  // Last run of each plugin: the monotonic reading of that loop's start, so
  // wall-clock steps never make a plugin early or late.
  std::map<std::string, steady_clock::time_point> last_run;
  while (true) {
    const WallTime start = clock.Now();
    const steady_clock::time_point start_mono = clock.Monotonic();
    if (daemon.ExitRequested()) break;
    for (Plugin& plugin : daemon.Plugins()) {
      // Read afresh per entry: a plugin may disable others during this walk.
      if (toolbelt::FindString(daemon.DisabledPlugins(), plugin.Name) >= 0) continue;
      const auto it = last_run.find(plugin.Name);
      const bool due = it == last_run.end() || clock.Monotonic() - it->second >= plugin.Interval;
      if (!due) continue;
      toolbelt::VerboseLog("running", plugin.Name, "...");
      last_run[plugin.Name] = start_mono;
      RunPlugin(plugin, start);
    }
    if (daemon.ExitRequested()) break;

    const nanoseconds elapsed = clock.Monotonic() - start_mono;
    const nanoseconds pause = daemon.LoopInterval() - elapsed;
    if (pause > nanoseconds(0)) {
      clock.Sleep(pause);
    } else {
      daemon.SetLoopInterval(daemon.LoopInterval() + std::chrono::seconds(1));
      daemon.CalculateIterations();
    }
    const nanoseconds total = clock.Monotonic() - start_mono;
    toolbelt::VerboseLog("elapsed:", elapsed.count());
    toolbelt::VerboseLog("loop_interval:", daemon.LoopInterval().count());
    toolbelt::VerboseLog("pause (loop_interval-elapsed):", pause.count());
    toolbelt::VerboseLog("total_elapsed (pause+elapsed=loop_interval):", total.count());
    toolbelt::VerboseLog("----------------------------------------------");
  }
  toolbelt::VerboseLog("MainLoop end");
}

void RunScheduler(Daemon& daemon, Clock& clock) noexcept {
  // Nothing may leave a thread function (that would be std::terminate and
  // SIGABRT); a plugin failure that was let through ends the daemon here.
  try {
    MainLoop(daemon, clock);
  } catch (const std::exception& e) {
    toolbelt::Abort(e.what());
  } catch (...) {
    toolbelt::Abort("unknown failure in a plugin");
  }
}

}  // namespace zr::daemon
