/*
 * Checks account and group lookups against the root entry on the host, and what lookups of unknown
 * or malformed ids do. Getpwuid and Getpwnam take a quiet flag that turns the fatal exit into an
 * empty optional. Group lookups instead report failures as text in GroupLookup.error.
 */
#include "toolbelt/accounts.h"

#include <gtest/gtest.h>

#include "toolbelt/fatal.h"

namespace zr::toolbelt {
namespace {

TEST(AccountsTest, RootIsFoundByIdAndName) {
  for (const auto& account : {Getpwuid("0"), Getpwnam("root")}) {
    ASSERT_TRUE(account.has_value());
    EXPECT_EQ(account->uid, "0");
    EXPECT_EQ(account->gid, "0");
    EXPECT_EQ(account->name, "root");
    EXPECT_EQ(account->home, "/root");
  }
}

// Only a bare decimal that fits in 32 bits is accepted as a uid: signs, spaces, hex, exponents and
// values from 4294967296 up return nothing. 3999999999 fits but is expected to have no account.
TEST(AccountsTest, QuietLookupsOfUnknownOrMalformedIds) {
  for (const char* text : {"", " 0", "0 ", "+0", "-0", "0x0", "1e3", "abc", "4294967296",
                           "99999999999999999999", "3999999999"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Getpwuid(text, true), std::nullopt);
  }
  EXPECT_EQ(Getpwnam("zr-no-such-user", true), std::nullopt);
  EXPECT_EQ(Getpwnam("", true), std::nullopt);
  // The name has an embedded NUL after root, so a lookup that stopped at the NUL would wrongly
  // find root.
  EXPECT_EQ(Getpwnam(std::string("root\0x", 6), true), std::nullopt);
}

TEST(AccountsTest, Groups) {
  GroupLookup by_id = LookupGroupId("0");
  ASSERT_TRUE(by_id.group.has_value()) << by_id.error;
  EXPECT_EQ(by_id.group->name, "root");
  GroupLookup by_name = LookupGroupName("root");
  ASSERT_TRUE(by_name.group.has_value()) << by_name.error;
  EXPECT_EQ(by_name.group->gid, "0");

  GroupLookup missing = LookupGroupId("3999999999");
  EXPECT_FALSE(missing.group.has_value());
  EXPECT_EQ(missing.error, "group: unknown groupid 3999999999");
  GroupLookup bad = LookupGroupId("x1");
  EXPECT_FALSE(bad.group.has_value());
  EXPECT_FALSE(bad.error.empty());
  GroupLookup missing_name = LookupGroupName("zr-no-such-group");
  EXPECT_FALSE(missing_name.group.has_value());
  EXPECT_EQ(missing_name.error, "group: unknown group zr-no-such-group");
}

TEST(AccountsDeathTest, UnknownAccountsAreFatalUnlessQuiet) {
  // Verbose mode makes fatal errors abort with exit code 2 and a trace, so it is turned off here
  // to get exit code 1 and the timestamped one-line message.
  SetToolbeltVerbose(false);
  EXPECT_EXIT(Getpwuid("3999999999"), ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} Error: uid not found: 3999999999\n$");
  EXPECT_EXIT(Getpwnam("zr-no-such-user"), ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} Error: user not found: zr-no-such-user\n$");
}

}  // namespace
}  // namespace zr::toolbelt
