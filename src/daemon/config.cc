/*
 * Turns the daemon's INI configuration into plugin settings and runs the start-up sequence. Each
 * Parse function is pure and returns a value or an error message. The Daemon-facing wrappers pass
 * that result through orAbort, so a bad value ends the process with its message. InitVars applies
 * the configuration first. It then sets the file-creation mask and tightens the database file's
 * mode before opening the database. Only then does it read retention, create the schema and bind
 * each plugin's work, because that work needs the open database.
 */
#include "daemon/config.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "daemon/file_safety.h"
#include "daemon/plugin_table.h"
#include "store/database.h"
#include "toolbelt/fatal.h"
#include "toolbelt/files.h"
#include "toolbelt/flags.h"
#include "toolbelt/number.h"
#include "toolbelt/verbose_log.h"

namespace zr::daemon {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The largest whole numbers of seconds and days whose nanoseconds still fit
// in a signed 64-bit count.
constexpr uint64_t kMaxSeconds = 9223372036;
constexpr uint64_t kMaxDays = 106751;
constexpr int64_t kSecondsPerDay = 86400;
constexpr nanoseconds kDefaultKeepStats = seconds(7 * kSecondsPerDay);

std::string parseError(std::string_view key) {
  return "Error parsing value of " + std::string(key) + " option";
}

// Unwraps a Parsed result; any error ends the process with its message before the value is ever
// used.
template <class T>
T orAbort(Parsed<T> parsed) {
  if (parsed.error) toolbelt::Abort(*parsed.error);
  return std::move(parsed.value);
}

}  // namespace

// An absent key and an empty value both give "" here, and every caller treats the two alike.
std::string GetStatsConfig(const toolbelt::ConfigMap& config, std::string_view key) {
  const auto it = config.find(std::string(key));
  return it == config.end() ? std::string() : it->second;
}

// Anything other than the three words counts as off, including "" and values with spaces; for
// example "YES" becomes "yes" and enables.
bool SwitchEnables(std::string_view value) {
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "yes" || lower == "true" || lower == "1";
}

Parsed<std::optional<nanoseconds>> ParseIntervalSec(const toolbelt::ConfigMap& config,
                                                    std::string_view key) {
  const std::string value = GetStatsConfig(config, key);
  // No interval and no error, so the plugin keeps its table interval.
  if (value.empty()) return {};
  const auto secs = toolbelt::ParseIntegerText<uint64_t>(value);
  // For example "300" gives 300 s, while "9223372037" is past kMaxSeconds and gives the error.
  if (!secs || *secs > kMaxSeconds) return {std::nullopt, parseError(key)};
  return {seconds(static_cast<int64_t>(*secs)), std::nullopt};
}

Parsed<int64_t> ParseIntConf(const toolbelt::ConfigMap& config, std::string_view key) {
  const std::string value = GetStatsConfig(config, key);
  // -1 marks an unset key; the only caller acts on positive values, so 0 and negatives also leave
  // the default.
  if (value.empty()) return {-1, std::nullopt};
  const auto number = toolbelt::ParseIntegerText<int64_t>(value);
  if (!number) return {0, parseError(key)};
  return {*number, std::nullopt};
}

Parsed<nanoseconds> ParseKeepStats(const toolbelt::ConfigMap& config) {
  const auto it = config.find("keep_stats_days");
  // Only a missing key gives the default; an empty value goes on to the parse below and fails.
  if (it == config.end()) return {kDefaultKeepStats, std::nullopt};
  const auto days = toolbelt::ParseIntegerText<uint64_t>(it->second);
  if (!days || *days > kMaxDays) return {nanoseconds(0), parseError("keep_stats_days")};
  // Cannot overflow: the largest accepted value, 106751 days, is 106751 × 86400 = 9223286400 s,
  // which is under kMaxSeconds.
  return {seconds(static_cast<int64_t>(*days) * kSecondsPerDay), std::nullopt};
}

bool SetPluginStatus(Daemon& daemon, std::string_view key, std::string_view plugin) {
  // An absent or unrecognised switch disables the plugin, so the quota plugins run only when
  // switched on.
  if (SwitchEnables(GetStatsConfig(daemon.Config(), key))) return false;
  daemon.DisablePlugin(std::string(plugin));
  return true;
}

void SetInterval(Daemon& daemon, std::string_view key, std::string_view plugin) {
  const auto interval = orAbort(ParseIntervalSec(daemon.Config(), key));
  if (interval) daemon.SetPluginInterval(plugin, *interval);
}

int64_t GetIntConf(const Daemon& daemon, std::string_view key) {
  return orAbort(ParseIntConf(daemon.Config(), key));
}

void ReadKeepStats(Daemon& daemon) {
  daemon.SetKeepStats(orAbort(ParseKeepStats(daemon.Config())));
}

void ApplyConfigMap(Daemon& daemon, toolbelt::ConfigMap config) {
  // The configuration is stored before anything else runs, since every helper below reads it back
  // through daemon.Config().
  daemon.Config() = std::move(config);
  toolbelt::VerboseLog("Configuration:", daemon.Config());
  // Both switches are evaluated before any interval is read, so a bad
  // interval of a disabled plugin is never parsed.
  const bool user_disabled = SetPluginStatus(daemon, "SaveUserQuota", kUserQuotaPlugin);
  const bool group_disabled = SetPluginStatus(daemon, "SaveGroupQuota", kGroupQuotaPlugin);
  if (!user_disabled) SetInterval(daemon, "UserQuotaIntervalSec", kUserQuotaPlugin);
  if (!group_disabled) SetInterval(daemon, "GroupQuotaIntervalSec", kGroupQuotaPlugin);
  toolbelt::VerboseLog("disabled_plugins =", daemon.DisabledPlugins());
  toolbelt::VerboseLog("UserQuotaPlugin interval =", daemon.GetPluginInterval(kUserQuotaPlugin));
  toolbelt::VerboseLog("GroupQuotaPlugin interval =", daemon.GetPluginInterval(kGroupQuotaPlugin));
  const int64_t pages = GetIntConf(daemon, "max_unused_db_pages");
  // Absent (-1), zero or negative values keep the daemon's default page limit.
  if (pages > 0) daemon.SetMaxUnusedDbPages(pages);
}

void ApplyConfig(Daemon& daemon) {
  ApplyConfigMap(daemon, toolbelt::LoadIni(daemon.GetPaths().conf_dir));
}

void InitVars(Daemon& daemon, int argc, const char* const* argv) {
  toolbelt::CheckDebug(argc, argv);
  daemon.SetMinUid(toolbelt::GetMinUid(daemon.GetPaths().min_uid_file));
  ApplyConfig(daemon);
  // A bare file name has no parent, so the current directory holds the database.
  std::string db_dir = std::filesystem::path(daemon.GetPaths().db_path).parent_path().string();
  if (db_dir.empty()) db_dir = ".";
  // Before anything is created: the database and its journal (which the
  // engine gives the database's mode) must never be open to other users,
  // whatever mask the daemon was started with.
  const mode_t mask = SetDatabaseUmask(db_dir);
  toolbelt::CheckMakeDirs(0700, {db_dir});
  // Done before the database is opened, so a file left by an earlier start keeps only the bits the
  // new mask allows.
  TightenFileMode(daemon.GetPaths().db_path, mask);
  daemon.SetDatabase(store::OpenDB(daemon.GetPaths().db_path, false));
  // Read only after the database is open, so a bad keep_stats_days aborts at this point.
  ReadKeepStats(daemon);
  // Load table, then the two quota tables. A failure here is not fatal: the
  // writes that need a missing table fail later and are reported there.
  store::CreateSchema(daemon.Db());
  // Binding must come last: the plugin state is built once from the open database and the MinUid
  // already set, and each entry receives its work and failure handler by name.
  for (PluginSteps& steps : MakePluginSteps(daemon)) daemon.BindPlugin(std::move(steps));
}

}  // namespace zr::daemon
