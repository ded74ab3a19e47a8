#include "types/bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelpwave::types {
namespace {

TEST(Bytes, CaseMapsOnlyAsciiLetters) {
  struct Case {
    std::string_view in, upper, lower;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Content-Type", "CONTENT-TYPE", "content-type"},
      {"az@[`{AZ09", "AZ@[`{AZ09", "az@[`{az09"},                    // the neighbours of the letter ranges stay
      {"\xc3\xa9\xc3\x89", "\xc3\xa9\xc3\x89", "\xc3\xa9\xc3\x89"},  // bytes above 127 stay
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsciiUpper(c.in), c.upper) << c.in;
    EXPECT_EQ(AsciiLower(c.in), c.lower) << c.in;
    EXPECT_TRUE(EqualsUpper(c.in, c.upper)) << c.in;
    EXPECT_TRUE(EqualsIgnoreCase(c.in, c.lower)) << c.in;
    EXPECT_TRUE(EqualsIgnoreCase(c.upper, c.lower)) << c.in;
  }
  EXPECT_FALSE(EqualsIgnoreCase("get", "GETS"));
  EXPECT_FALSE(EqualsIgnoreCase("@", "`"));  // differ in the case bit but are no letters
  EXPECT_FALSE(EqualsUpper("get", "get"));
  EXPECT_FALSE(EqualsUpper("[", "{"));
}

TEST(Bytes, TrimsEachSetFromBothEndsOnly) {
  struct Case {
    std::string_view in, space_tab, white, spaces;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"   ", "", "", ""},
      {" \ta b\t ", "a b", "a b", "\ta b\t"},
      {"\r\n x \v\f", "\r\n x \v\f", "x", "\r\n x \v\f"},
      {"\x85x\xa0", "\x85x\xa0", "\x85x\xa0", "\x85x\xa0"},
      {"a", "a", "a", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpaceTab(c.in), c.space_tab);
    EXPECT_EQ(TrimWhiteSpace(c.in), c.white);
    EXPECT_EQ(TrimSpaces(c.in), c.spaces);
  }
}

TEST(Bytes, TokenCharactersAreVisibleAsciiButTheSeparators) {
  const std::string_view separators = "()<>@,;:\\\"/[]?={}";
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    bool expected = b > 32 && b < 127 && separators.find(c) == std::string_view::npos;
    EXPECT_EQ(IsTokenChar(c), expected) << b;
  }
  EXPECT_TRUE(AllTokenChars(""));
  EXPECT_TRUE(AllTokenChars("X-Request-Id!#$%&'*+.^_`|~"));
  EXPECT_FALSE(AllTokenChars("X Request"));
  EXPECT_FALSE(AllTokenChars(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace kelpwave::types
