#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/daemon.h"
#include "toolbelt/error.h"
#include "toolbelt/ini.h"

namespace zr::daemon {

/// A parsed value or the message the daemon aborts with.
template <class T>
struct Parsed {
  T value{};
  toolbelt::Error error;
};

/// The key's value in the configuration, or "" when absent.
std::string GetStatsConfig(const toolbelt::ConfigMap& config, std::string_view key);

/// True when the switch value, in lower case, is exactly "yes", "true" or "1".
bool SwitchEnables(std::string_view value);

/// The key's value as whole seconds; nullopt value when empty or absent. Error
/// "Error parsing value of <key> option" when not an unsigned number or beyond
/// 9223372036 s (a duration past that does not fit in 64-bit nanoseconds).
Parsed<std::optional<std::chrono::nanoseconds>> ParseIntervalSec(const toolbelt::ConfigMap& config,
                                                                 std::string_view key);

/// The key's value as a signed number, -1 when empty or absent; error
/// "Error parsing value of <key> option" when not a number.
Parsed<int64_t> ParseIntConf(const toolbelt::ConfigMap& config, std::string_view key);

/// Retention from keep_stats_days: 7 days when absent; error "Error parsing value
/// of keep_stats_days option" when present but not an unsigned number of days
/// (empty included) or beyond 106751 days.
Parsed<std::chrono::nanoseconds> ParseKeepStats(const toolbelt::ConfigMap& config);

// The operations below act on the daemon and abort (exit status 2) with the
// messages of the parsers above.

/// Disables `plugin` unless the key's value enables it; returns true when disabled.
bool SetPluginStatus(Daemon& daemon, std::string_view key, std::string_view plugin);
/// Sets the plugin's Interval from the key (seconds); nothing when empty.
void SetInterval(Daemon& daemon, std::string_view key, std::string_view plugin);
/// The key as a signed number, -1 when empty or absent.
int64_t GetIntConf(const Daemon& daemon, std::string_view key);
/// Sets KeepStats from keep_stats_days.
void ReadKeepStats(Daemon& daemon);

/// Takes `config` as the daemon's Config and applies the quota switches and
/// intervals and max_unused_db_pages, with the debug lines.
void ApplyConfigMap(Daemon& daemon, toolbelt::ConfigMap config);
/// Reads the configuration directory (fatal when unreadable) and applies it.
void ApplyConfig(Daemon& daemon);

/// The start-up sequence: debug switches, MinUid, configuration, database
/// directory (0700) and database, KeepStats, schema, plugin state.
void InitVars(Daemon& daemon, int argc, const char* const* argv);

}  // namespace zr::daemon
