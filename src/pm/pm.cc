#include "pm/pm.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "pm/config.h"
#include "pm/exporter.h"
#include "pm/http_service.h"
#include "toolbelt/flags.h"
#include "toolbelt/log.h"

namespace zr::pm {
namespace {

void printLine(const std::string& line) { std::cout << line << std::endl; }

// Ends the process at once, as the serving task must when it cannot listen:
// other threads are still running, so no destructors may run.
[[noreturn]] void exitNow(int status) {
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return "unknown signal";
  }
}

}  // namespace

int RunPm(Metrics& metrics, const PmEnvironment& env) {
  printLine("start pm");

  const PmConfigLoad load = LoadPmConfig(env.paths.pm_ini);
  PmConfig config;
  if (load.error) {
    printLine("Error loading configuration file: " + *load.error);
    printLine("Using default values");
  } else {
    config = load.config;
    toolbelt::SetDebugFlags({.debug = config.debug, .verbose = config.debug});
  }

  Exporter exporter(metrics, ScrapeSources{env.library, env.users, env.paths, env.quota_call});
  HttpService service([&exporter](const httplib::Request& req, httplib::Response& res) {
    exporter.metricsHandler(req, res);
  });

  printLine("Starting server at :" + config.port);

  // Blocked here on the main thread before any other thread exists, so every
  // thread inherits the mask and the signals wait for sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&signals, sig);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::thread serving([&service, &config] {
    toolbelt::Error error = service.Listen(config.port);
    if (!error) error = service.Serve();
    if (error) {
      toolbelt::LogLine("Could not listen on " + config.port + ": " + *error);
      exitNow(1);
    }
  });

  int sig = 0;
  sigwait(&signals, &sig);
  printLine(std::string("Received signal: ") + signalName(sig));

  const auto deadline = std::chrono::steady_clock::now() + env.shutdown_deadline;
  printLine("Shutting down server...");
  if (toolbelt::Error error = service.Shutdown(deadline)) {
    toolbelt::LogLine("Server Shutdown Failed:" + *error);
    exitNow(1);
  }
  serving.join();
  printLine("Server gracefully stopped");
  return 0;
}

}  // namespace zr::pm
