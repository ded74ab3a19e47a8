/*
 * Checks byte helpers against literal tables and plain reference code: ASCII case mapping and
 * comparison, trimming, the token character class, and scanners that test the eight bytes of a
 * uint64_t at once. The scanners are held to a simple loop over the same bytes, and LoadShort to
 * Load4 and Load8. The tests share no state and can run in any order.
 */
#include "types/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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
  // Only the first argument is folded: "get" becomes "GET", which differs from "get", so callers
  // must pass the second already in upper case.
  EXPECT_FALSE(EqualsUpper("get", "get"));
  EXPECT_FALSE(EqualsUpper("[", "{"));
}

TEST(Bytes, TrimsEachSetFromBothEndsOnly) {
  struct Case {
    // For " \ta b\t " `spaces` stops at the tabs, while `space_tab` goes on to the letters; only
    // `white` also strips line ends, \v and \f.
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
    // Where char is signed, values from 128 up turn negative here, so `expected` tests the range
    // on `b`.
    char c = static_cast<char>(b);
    bool expected = b > 32 && b < 127 && separators.find(c) == std::string_view::npos;
    EXPECT_EQ(IsTokenChar(c), expected) << b;
  }
  EXPECT_TRUE(AllTokenChars(""));
  EXPECT_TRUE(AllTokenChars("X-Request-Id!#$%&'*+.^_`|~"));
  EXPECT_FALSE(AllTokenChars("X Request"));
  // The explicit length keeps the NUL inside the view; without it the view would be just "a" and
  // pass.
  EXPECT_FALSE(AllTokenChars(std::string_view("a\0b", 3)));
}

// Each word scanner against a byte-by-byte check, with the byte sought at every position and
// the bytes on either side of each boundary.
TEST(Bytes, WordScannersSeeEveryByte) {
  const unsigned char probes[] = {0x00, 0x01, 0x1f, 0x20, 0x21, '"', '{', 0x7e, 0x7f, 0x80, 0x81, 0xfe, 0xff};
  // 0x20 is the lowest value HasByteBelow8(w, 0x20) must not report, so this fill puts the other
  // seven bytes right on the limit.
  for (unsigned char fill : {static_cast<unsigned char>('a'), static_cast<unsigned char>(0x20)}) {
    for (size_t at = 0; at < 8; ++at) {
      for (unsigned char b : probes) {
        char text[8];
        std::memset(text, fill, sizeof text);
        text[at] = static_cast<char>(b);
        uint64_t w = Load8(text);
        auto any = [&](auto pred) {
          for (char c : text) {
            if (pred(static_cast<unsigned char>(c))) return true;
          }
          return false;
        };
        EXPECT_EQ(HasByte8(w, '{'), any([](unsigned char c) { return c == '{'; })) << at << " " << int{b};
        EXPECT_EQ(HasByte8(w, 0x7f), any([](unsigned char c) { return c == 0x7f; })) << at << " " << int{b};
        EXPECT_EQ(HasByteBelow8(w, 0x20), any([](unsigned char c) { return c < 0x20; })) << at << " " << int{b};
        EXPECT_EQ(HasHighByte8(w), any([](unsigned char c) { return c > 127; })) << at << " " << int{b};
      }
    }
  }
  const char text[] = "abcdefgh";
  for (size_t n = 4; n <= 8; ++n) {
    // The low half holds the first four bytes and the high half the last four, overlapping below
    // 8: n = 5 gives "abcd" and "bcde".
    uint64_t w = LoadShort(text, n);
    EXPECT_EQ(static_cast<uint32_t>(w), Load4(text)) << n;
    EXPECT_EQ(static_cast<uint32_t>(w >> 32), Load4(text + n - 4)) << n;
  }
  EXPECT_EQ(LoadShort(text, 8), Load8(text));
}

}  // namespace
}  // namespace kelpwave::types
