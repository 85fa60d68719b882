#include "pm/pm.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <utility>

#include "pm/config.h"
#include "pm/exporter.h"
#include "pm/http_service.h"
#include "pm/web_config.h"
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

// "host:port" as the start line shows it; ":port" for every address.
std::string listenText(const std::string& address, const std::string& port) {
  if (address.find(':') != std::string::npos && !address.starts_with("[")) {
    return "[" + address + "]:" + port;
  }
  return address + ":" + port;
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

  // Before the port opens: an exporter asked to start protected never starts open.
  HttpSecurity security;
  if (!config.web_config_file.empty()) {
    try {
      security = MakeHttpSecurity(LoadWebConfig(config.web_config_file));
    } catch (const WebConfigError& e) {
      toolbelt::LogLine(std::string("Refusing to start: ") + e.what());
      return 1;
    }
  }

  Exporter exporter(metrics, ScrapeSources{env.library, env.users, env.paths, env.quota_call});
  HttpService service(
      [&exporter](const HttpRequest& req, HttpResponse& res) { exporter.metricsHandler(req, res); },
      std::move(security));

  printLine("Starting server at " + listenText(config.listen_address, config.port));

  // Blocked here on the main thread before any other thread exists, so every
  // thread inherits the mask and the signals wait for sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&signals, sig);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::thread serving([&service, &config] {
    toolbelt::Error error = service.Listen(config.listen_address, config.port);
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
