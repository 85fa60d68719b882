/*
 * Tests the key=value configuration parser and the loader that merges a directory's *.conf files
 * into one ConfigMap. ParseConfText fills the caller's map and returns the first line without '=',
 * or nullopt. LoadIni reads matching files in byte order, so later files override earlier keys,
 * and logs each file while toolbelt verbose mode is on. A parse error ends the process with code 2
 * and a read error with code 1.
 */
#include "toolbelt/ini.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "toolbelt/fatal.h"

namespace zr::toolbelt {
namespace {

using test::TempDir;

TEST(IniTest, ParseConfText) {
  struct Case {
    std::string name;
    std::string content;
    ConfigMap want;
  };
  // Keys and values are trimmed of ASCII and Unicode whitespace, and the line splits at the first
  // '='. '#' starts a comment only in column 0, and other bytes are kept as they are, including
  // quotes, brackets and invalid UTF-8. A repeated key keeps its last value.
  const Case cases[] = {
      {"plain", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
      {"blanks around", "  key = a=b \n", {{"key", "a=b"}}},
      {"empty key and value", "=\ny=\n", {{"", ""}, {"y", ""}}},
      {"comment only at column 0",
       "#x\n#=ignored\na=1 # not a comment\n",
       {{"a", "1 # not a comment"}}},
      {"empty lines", "\n\na=1\n\n", {{"a", "1"}}},
      {"carriage return", "a=1\r\nb = two words\r\n", {{"a", "1"}, {"b", "two words"}}},
      {"tabs and other ASCII space", "\t\va\f=\t1\v\r\n", {{"a", "1"}}},
      {"unicode spaces", "\u00a0a\u3000=\u2003x y\u00a0\u202f\u0085\u2029\n", {{"a", "x y"}}},
      {"later wins", "a=1\na=2\n", {{"a", "2"}}},
      {"case matters", "A=1\na=2\n", {{"A", "1"}, {"a", "2"}}},
      {"section-like value", "k=[main]\n", {{"k", "[main]"}}},
      {"invalid utf-8 kept", "k=\xff \n", {{"k", "\xff"}}},
      {"quotes kept", "k=\"v\"\n", {{"k", "\"v\""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigMap got;
    EXPECT_EQ(ParseConfText(c.content, got), std::nullopt);
    EXPECT_EQ(got, c.want);
  }
}

TEST(IniTest, ParseConfTextReportsLineWithoutEquals) {
  struct Case {
    std::string content;
    std::string want_line;
  };
  // Only a truly empty line is skipped. A line of spaces, a lone "\r" left after splitting at
  // '\n', an indented '#' or a section header is reported untrimmed.
  const Case cases[] = {
      {"a=1\n #x\n", " #x"}, {"[main]\na=1\n", "[main]"}, {"a=1\n   \n", "   "},
      {"a=1\r\n\r\n", "\r"}, {"novalue", "novalue"},      {"x=1\nfoo bar\ny=2", "foo bar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ConfigMap got;
    EXPECT_EQ(ParseConfText(c.content, got), c.want_line);
  }
}

TEST(IniTest, LoadIniReadsConfFilesInByteOrder) {
  TempDir dir;
  dir.Write("b.conf", "x=2\n");
  dir.Write("a.conf", "x = 1\ny=\n");
  dir.Write("B.conf", "x=0\nupper=1\n");  // 'B' sorts before 'a'
  dir.Write(".conf", "hidden=1\n");
  dir.Write(".z.conf", "dot=1\n");
  dir.Write("x.conf.bak", "bak=1\n");
  dir.Write("pm.ini", "[main]\n");
  dir.Write("conf", "bare=1\n");
  dir.MakeDir("sub.d");
  // Byte order here is .conf, .z.conf, B.conf, a.conf, b.conf, so x ends as 2 from b.conf. Only
  // names ending in ".conf" are read, dot files included, so conf, x.conf.bak, pm.ini and sub.d
  // add nothing.
  ConfigMap want = {{"x", "2"}, {"y", ""}, {"upper", "1"}, {"hidden", "1"}, {"dot", "1"}};
  EXPECT_EQ(LoadIni(dir.path()), want);
}

TEST(IniTest, LoadIniEmptyDirectory) {
  TempDir dir;
  EXPECT_TRUE(LoadIni(dir.path()).empty());
}

TEST(IniTest, LoadIniLogsEachFileWhenVerbose) {
  TempDir dir;
  dir.Write("a.conf", "a=1\n");
  dir.Write("b.conf", "b=1\n");
  SetToolbeltVerbose(true);
  testing::internal::CaptureStderr();
  LoadIni(dir.path());
  std::string err = testing::internal::GetCapturedStderr();
  SetToolbeltVerbose(false);
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      err, "[0-9/]{10} [0-9:]{8} Reading:  " + dir.path() + "/a.conf\n" +
               "[0-9/]{10} [0-9:]{8} Reading:  " + dir.path() + "/b.conf\n"))
      << err;

  // With verbose mode off again, the same load writes nothing.
  testing::internal::CaptureStderr();
  LoadIni(dir.path());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(IniDeathTest, LineWithoutEqualsAbortsInEveryMode) {
  struct Case {
    std::string content;
    std::string line_pattern;
  };
  const Case cases[] = {{"a=1\n #x\n", " #x"}, {"[main]\n", "\\[main\\]"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir dir;
    std::string path = dir.Write("a.conf", c.content);
    EXPECT_EXIT(
        LoadIni(dir.path()), ::testing::ExitedWithCode(2),
        "^Error parsing configuration file " + path + ", error line: " + c.line_pattern + "\n");
  }
}

// A directory whose name ends in ".conf" is still picked up and fails on read, and a missing
// directory fails on open; both exit with code 1, not the code 2 of a parse error.
TEST(IniDeathTest, UnreadableEntriesAreFatal) {
  TempDir dir;
  dir.MakeDir("sub.conf");
  EXPECT_EXIT(LoadIni(dir.path()), ::testing::ExitedWithCode(1),
              "Error: " + dir.path() + "/sub.conf read failed read " + dir.path() +
                  "/sub.conf: Is a directory\n$");
  EXPECT_EXIT(LoadIni(dir.Path("missing")), ::testing::ExitedWithCode(1),
              "Error: " + dir.Path("missing") + " read dir failed open " + dir.Path("missing") +
                  ": No such file or directory\n$");
}

}  // namespace
}  // namespace zr::toolbelt
