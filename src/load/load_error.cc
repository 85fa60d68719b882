#include "load/load_error.h"

#include "toolbelt/log.h"

namespace zr::load {

void LoadStatsErrorHandler(LoadState& state, std::string_view message) {
  // A failure that repeats every loop is written once, and again only after
  // some step has succeeded in between (each success clears the flag).
  if (!state.LoadErrorLogged) {
    state.LoadErrorLogged = true;
    toolbelt::LogLine(message);
  }
  // Only the samples go: rows already aggregated carry finished minutes,
  // which the next successful save still writes.
  state.InitStatsMap();
  state.PrevStats.reset();
}

}  // namespace zr::load
