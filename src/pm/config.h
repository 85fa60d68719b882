#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "toolbelt/error.h"

namespace zr::pm {

inline constexpr std::string_view kDefaultPort = "9099";

/// The exporter's settings as read from pm.ini.
struct PmConfig {
  std::string port{kDefaultPort};  ///< decimal text of the port
  std::string listen_address;      ///< host or IP address to listen on; empty: every address
  std::string web_config_file;     ///< path of the TLS and basic-auth settings; empty: none
  bool debug = false;
};

/// What LoadPmConfig gives: the settings, and the reader's error when the file
/// could not be loaded (the settings are then the defaults).
struct PmConfigLoad {
  PmConfig config;
  toolbelt::Error error;
};

/// Returns the value of an integer literal: optional sign, then decimal or a
/// base prefix (0x hexadecimal, 0o or a leading 0 octal, 0b binary); nullopt
/// for anything else or a value outside 64 bits. Pure.
std::optional<int64_t> ParseIntLiteral(std::string_view text);

/// Returns the boolean of a word ("1", "t", "yes", "on", "true"... / "0", "f",
/// "no", "off", "false"... in their listed spellings), nullopt otherwise. Pure.
std::optional<bool> ParseBoolWord(std::string_view text);

/// Returns the settings of an INI text: `port`, `listen_address` and
/// `web_config_file` of section `server`, `debug_mode` of the default section;
/// a bad or missing value gives its default. Returns the
/// syntax error ("line N: ...") when the text is no valid INI. Pure.
PmConfigLoad ParsePmConfig(std::string_view text);

/// Reads and parses the INI file at `path`; a file that is missing, unreadable
/// or not a regular file is a load error.
PmConfigLoad LoadPmConfig(const std::string& path);

}  // namespace zr::pm
