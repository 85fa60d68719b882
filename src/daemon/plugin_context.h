#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "store/database.h"
#include "toolbelt/paths.h"

namespace zr::daemon {

/// What a plugin may use of the daemon. Values are read at call time; all
/// calls happen on the scheduler thread (or before it starts).
class PluginContext {
 public:
  virtual ~PluginContext() = default;

  /// The open statistics database. Throws std::logic_error before it is open.
  virtual store::Database& Db() = 0;
  /// Users below this id are not sampled and get no quota row.
  virtual uint32_t MinUid() const = 0;
  /// Rows at or before loop start minus this are deleted by the truncations.
  virtual std::chrono::nanoseconds KeepStats() const = 0;
  /// The vacuum runs when the database has more free pages than this.
  virtual int64_t MaxUnusedDbPages() const = 0;
  /// Collection runs per aggregation interval at the current loop interval (>= 0).
  virtual int64_t Iterations() const = 0;
  /// The fixed paths (database, outside programs, ...).
  virtual const toolbelt::Paths& GetPaths() const = 0;
  /// Appends `name` to DisabledPlugins: the scheduler skips it from its next entry on.
  virtual void DisablePlugin(const std::string& name) = 0;
};

}  // namespace zr::daemon
