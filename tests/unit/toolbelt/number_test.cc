/*
 * Tests ParseInteger and ParseIntegerText, which convert a whole string to an integer of the
 * target type in a given base. Signs decides whether '+' and '-' are accepted. Malformed text
 * gives kSyntax, and well-formed text whose value does not fit the type gives kRange. ParseInteger
 * writes its target only on success, while ParseIntegerText returns nullopt instead of an error
 * code.
 */
#include "toolbelt/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zr::toolbelt {
namespace {

TEST(NumberTest, SignedSixtyFourBit) {
  struct Case {
    std::string text;
    Signs signs;
    IntegerError want;
    int64_t value;
  };
  // A blank on either side, a second sign, a lone sign, a "0x" prefix, a decimal point or empty
  // text is a syntax error, while leading zeros are fine. A digit run too long for int64 followed
  // by a letter still gives kSyntax, not kRange.
  const Case cases[] = {
      {"0", Signs::kPlusMinus, IntegerError::kNone, 0},
      {"42", Signs::kPlusMinus, IntegerError::kNone, 42},
      {"+42", Signs::kPlusMinus, IntegerError::kNone, 42},
      {"-42", Signs::kPlusMinus, IntegerError::kNone, -42},
      {"007", Signs::kPlusMinus, IntegerError::kNone, 7},
      {"9223372036854775807", Signs::kPlusMinus, IntegerError::kNone, INT64_MAX},
      {"-9223372036854775808", Signs::kPlusMinus, IntegerError::kNone, INT64_MIN},
      {"9223372036854775808", Signs::kPlusMinus, IntegerError::kRange, 0},
      {"-9223372036854775809", Signs::kPlusMinus, IntegerError::kRange, 0},
      {"+-5", Signs::kPlusMinus, IntegerError::kSyntax, 0},
      {"-+5", Signs::kPlusMinus, IntegerError::kSyntax, 0},
      {"--5", Signs::kPlusMinus, IntegerError::kSyntax, 0},
      {"++5", Signs::kPlusMinus, IntegerError::kSyntax, 0},
      {"", Signs::kPlusMinus, IntegerError::kSyntax, 0},
      {"+", Signs::kPlusMinus, IntegerError::kSyntax, 0},
      {"-", Signs::kPlusMinus, IntegerError::kSyntax, 0},
      {" 5", Signs::kPlusMinus, IntegerError::kSyntax, 0},
      {"5 ", Signs::kPlusMinus, IntegerError::kSyntax, 0},
      {"5x", Signs::kPlusMinus, IntegerError::kSyntax, 0},
      {"0x10", Signs::kPlusMinus, IntegerError::kSyntax, 0},
      {"1.0", Signs::kPlusMinus, IntegerError::kSyntax, 0},
      {"99999999999999999999x", Signs::kPlusMinus, IntegerError::kSyntax, 0},
      {"+5", Signs::kMinus, IntegerError::kSyntax, 0},
      {"-5", Signs::kMinus, IntegerError::kNone, -5},
      {"-5", Signs::kNone, IntegerError::kSyntax, 0},
      {"+5", Signs::kNone, IntegerError::kSyntax, 0},
      {"5", Signs::kNone, IntegerError::kNone, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    int64_t value = -1;
    EXPECT_EQ(ParseInteger(c.text, value, c.signs), c.want);
    // A refused text leaves the target as it was.
    EXPECT_EQ(value, c.want == IntegerError::kNone ? c.value : -1);
  }
}

// The range is the target type's own: 4294967296 is one past UINT32_MAX and 65536 one past the
// uint16_t maximum, so both give kRange.
TEST(NumberTest, TypeDecidesRangeAndDefaultSigns) {
  uint32_t u32 = 0;
  EXPECT_EQ(ParseInteger("4294967295", u32), IntegerError::kNone);
  EXPECT_EQ(u32, UINT32_MAX);
  EXPECT_EQ(ParseInteger("4294967296", u32), IntegerError::kRange);
  // Unsigned types take no sign by default, and never a minus.
  EXPECT_EQ(ParseInteger("+1", u32), IntegerError::kSyntax);
  EXPECT_EQ(ParseInteger("-1", u32, Signs::kPlusMinus), IntegerError::kSyntax);
  EXPECT_EQ(ParseInteger("+1", u32, Signs::kPlusMinus), IntegerError::kNone);
  EXPECT_EQ(u32, 1u);

  uint16_t port = 0;
  EXPECT_EQ(ParseInteger("65535", port), IntegerError::kNone);
  EXPECT_EQ(ParseInteger("65536", port), IntegerError::kRange);

  // For a signed target the default accepts '+', so "+7" parses, while kMinus refuses it.
  EXPECT_EQ(ParseIntegerText<int32_t>("-2147483648"), INT32_MIN);
  EXPECT_EQ(ParseIntegerText<int32_t>("2147483648"), std::nullopt);
  EXPECT_EQ(ParseIntegerText<uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseIntegerText<int64_t>("+7"), 7);
  EXPECT_EQ(ParseIntegerText<int64_t>("+7", Signs::kMinus), std::nullopt);
}

// A digit at or above the base is a syntax error, as with '8' in base 8. Hex letters are taken in
// either case, and a minus works in any base: "-101" in base 2 is -5.
TEST(NumberTest, OtherBases) {
  EXPECT_EQ(ParseIntegerText<uint64_t>("ff", Signs::kNone, 16), 255u);
  EXPECT_EQ(ParseIntegerText<uint64_t>("FF", Signs::kNone, 16), 255u);
  EXPECT_EQ(ParseIntegerText<uint64_t>("777", Signs::kNone, 8), 511u);
  EXPECT_EQ(ParseIntegerText<uint64_t>("8", Signs::kNone, 8), std::nullopt);
  EXPECT_EQ(ParseIntegerText<int64_t>("-101", Signs::kMinus, 2), -5);
}

}  // namespace
}  // namespace zr::toolbelt
