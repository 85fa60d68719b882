/*
 * Unit tests for the exporter's INI-style configuration. They cover integer literals with base
 * prefixes and strict boolean words. They check that ParsePmConfig reads debug_mode only from the
 * default section and the server keys only under [server]. They also check the file and syntax
 * error texts from LoadPmConfig. A value that will not parse leaves its default, port "9099" or
 * debug off, without setting an error; only a syntax problem or a file problem sets one.
 */
#include "pm/config.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zr::pm {
namespace {

TEST(ConfigTest, ParseIntLiteral) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> want;
  };
  // Prefixes pick the base: 0x or 0X for 16, 0o or a bare leading 0 for 8, 0b for 2. So 0x2383 is
  // 8192 + 768 + 128 + 3 = 9091, and 021613 is 8192 + 512 + 384 + 8 + 3 = 9099. A sign is allowed
  // across the full int64 range, but blanks, underscores, empty digits and digits outside the base
  // are rejected.
  const Case cases[] = {
      {"9099", 9099},
      {"0x2383", 9091},
      {"0X2383", 9091},
      {"0o21613", 9099},
      {"021613", 9099},
      {"0b10", 2},
      {"+80", 80},
      {"-1", -1},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"0x", std::nullopt},
      {"09", std::nullopt},
      {"0b2", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseIntLiteral(c.text), c.want);
  }
}

TEST(ConfigTest, ParseBoolWord) {
  // Accepted words are the listed digits and letters plus lower, capitalised or upper words.
  for (std::string_view word :
       {"1", "t", "T", "y", "yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(ParseBoolWord(word), true);
  }
  for (std::string_view word :
       {"0", "f", "F", "n", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(ParseBoolWord(word), false);
  }
  // Mixed case such as "yEs" or "tRUE" is rejected, and so are "enabled", "2" and the empty word.
  for (std::string_view word : {"enabled", "", "yEs", "2", "tRUE"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(ParseBoolWord(word), std::nullopt);
  }
}

TEST(ConfigTest, ParsePmConfig) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string port;
    bool debug;
    bool error;
  };
  // The port 0x2383 is stored as the decimal text "9091", while "-5" is kept as written. abc and
  // an empty port keep "9099" with no error. debug_mode counts only before any header, and port
  // only under [server], with both names case-sensitive. A key without "=" or an unclosed header
  // sets the error.
  const Case cases[] = {
      {"empty", "", "9099", false, false},
      {"hex port and debug yes", "debug_mode = yes\n[server]\nport = 0x2383\n", "9091", true,
       false},
      {"port abc", "[server]\nport = abc\n", "9099", false, false},
      {"empty port", "[server]\nport =\n", "9099", false, false},
      {"negative port kept as text", "[server]\nport=-5\n", "-5", false, false},
      {"octal port", "[server]\nport=0o21613\n", "9099", false, false},
      {"port outside its section", "port = 8080\n[server]\n", "9099", false, false},
      {"section names are case-sensitive", "[Server]\nport = 8080\n", "9099", false, false},
      {"key names are case-sensitive", "[server]\nPort = 8080\n", "9099", false, false},
      {"debug enabled is off", "debug_mode = enabled\n", "9099", false, false},
      {"debug after a section is not the default section", "[server]\ndebug_mode = 1\n", "9099",
       false, false},
      {"later key wins", "[server]\nport = 1\nport = 2\n", "2", false, false},
      {"key without value", "[server]\nport\n", "9099", false, true},
      {"bad section header", "[server\nport = 1\n", "9099", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PmConfigLoad got = ParsePmConfig(c.text);
    EXPECT_EQ(got.config.port, c.port);
    EXPECT_EQ(got.config.debug, c.debug);
    EXPECT_EQ(got.error.has_value(), c.error);
  }
}

TEST(ConfigTest, ListenAddressAndWebConfigFileComeFromTheServerSection) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string listen_address;
    std::string web_config_file;
  };
  // listen_address and web_config_file default to empty and are read only under [server]; their
  // values are kept as written, brackets included for IPv6.
  const Case cases[] = {
      {"absent: every address, no web configuration", "[server]\nport = 9100\n", "", ""},
      {"both set",
       "[server]\nlisten_address = 127.0.0.1\nweb_config_file = /etc/zr-stats/web.yml\n",
       "127.0.0.1", "/etc/zr-stats/web.yml"},
      {"IPv6 literal", "[server]\nlisten_address = [::1]\n", "[::1]", ""},
      {"empty values", "[server]\nlisten_address =\nweb_config_file =\n", "", ""},
      {"outside the server section", "listen_address = 10.0.0.1\nweb_config_file = /x\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PmConfigLoad got = ParsePmConfig(c.text);
    ASSERT_FALSE(got.error);
    EXPECT_EQ(got.config.listen_address, c.listen_address);
    EXPECT_EQ(got.config.web_config_file, c.web_config_file);
  }
}

// A missing file reports "open <path>: " plus the system message, and a directory reports "read
// <path>: not a regular file". A syntax error names the path and the line, counted from 1. In the
// missing and bad cases the config keeps its defaults.
TEST(ConfigTest, LoadPmConfigNeedsAReadableRegularFile) {
  test::TempDir dir;
  const std::string good = dir.Write("pm.ini", "debug_mode=on\n[server]\nport=9100\n");
  const std::string bad = dir.Write("bad.ini", "[server]\nport\n");
  const std::string missing = dir.Path("missing.ini");
  const std::string directory = dir.MakeDir("dir.ini");

  PmConfigLoad got = LoadPmConfig(good);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.config.port, "9100");
  EXPECT_TRUE(got.config.debug);

  got = LoadPmConfig(missing);
  EXPECT_EQ(got.error, "open " + missing + ": No such file or directory");
  EXPECT_EQ(got.config.port, "9099");

  got = LoadPmConfig(directory);
  EXPECT_EQ(got.error, "read " + directory + ": not a regular file");

  got = LoadPmConfig(bad);
  EXPECT_EQ(got.error, bad + ": line 2: syntax error");
  EXPECT_EQ(got.config.port, "9099");
  EXPECT_FALSE(got.config.debug);
}

}  // namespace
}  // namespace zr::pm
