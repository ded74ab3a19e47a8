/*
 * Pins down the integer, floating-point and bool parsers by their exact outcomes: either a value
 * or the full error text. Table-driven tests feed a text and a bit width to a parser, turn the
 * result into one comparable string or value, and print the input when a row fails. Expected
 * messages are built by two small helpers, so each failing row also states whether malformed text
 * or an unrepresentable value is the reported cause. Separate tests cover results that a table of
 * equal values cannot express, such as NaN, the sign of zero and the fields of the error object.
 */
#include "convert/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kelpwave::convert {
namespace {

// "ok <value>" or the error message, so that a table row reads as the expected outcome.
std::string IntOutcome(std::string_view text, int bits) {
  // The error tests true when parsing failed, so the value is read only on success.
  auto r = ParseInt(text, bits);
  return r.error ? r.error.message() : "ok " + std::to_string(r.value);
}

// Unsigned twin of IntOutcome; std::to_string picks its overload from the value's type, so results
// up to 18446744073709551615 print without a sign.
std::string UintOutcome(std::string_view text, int bits) {
  auto r = ParseUint(text, bits);
  return r.error ? r.error.message() : "ok " + std::to_string(r.value);
}

// The caller passes the input with its quotes already on: Syntax("ParseInt", "\"08\"") gives
// ParseInt: parsing "08": invalid syntax.
std::string Syntax(const char* func, const std::string& quoted) {
  return std::string(func) + ": parsing " + quoted + ": invalid syntax";
}
// Differs from Syntax only in the cause, so choosing between the two in a row fixes which failure
// must be reported.
std::string Range(const char* func, const std::string& quoted) {
  return std::string(func) + ": parsing " + quoted + ": value out of range";
}

// A 0x or 0X prefix selects hexadecimal and a leading 0 selects octal, so "0777" is 7*64 + 7*8 + 7
// = 511 and "08" is malformed. The sign counts before the range check: -0x80 is -128 and fits 8
// bits, while 0x80 is 128 and does not.
TEST(ParseInt, BasesSignsAndRangesPerWidth) {
  struct Case {
    const char* text;
    int bits;
    std::string want;
  };
  const Case cases[] = {
      {"0x7f", 8, "ok 127"},
      {"-0x80", 8, "ok -128"},
      {"0x80", 8, Range("ParseInt", R"("0x80")")},
      {"010", 8, "ok 8"},
      {"0777", 16, "ok 511"},
      {"00", 8, "ok 0"},
      {"0", 8, "ok 0"},
      {"-0", 8, "ok 0"},
      {"+5", 8, "ok 5"},
      {"0XfF", 16, "ok 255"},
      {"127", 8, "ok 127"},
      {"128", 8, Range("ParseInt", R"("128")")},
      {"-128", 8, "ok -128"},
      {"-129", 8, Range("ParseInt", R"("-129")")},
      {"32767", 16, "ok 32767"},
      {"32768", 16, Range("ParseInt", R"("32768")")},
      {"-32768", 16, "ok -32768"},
      {"2147483647", 32, "ok 2147483647"},
      {"2147483648", 32, Range("ParseInt", R"("2147483648")")},
      {"-2147483648", 32, "ok -2147483648"},
      {"9223372036854775807", 64, "ok 9223372036854775807"},
      {"9223372036854775808", 64, Range("ParseInt", R"("9223372036854775808")")},
      {"-9223372036854775808", 64, "ok -9223372036854775808"},
      {"-9223372036854775809", 64, Range("ParseInt", R"("-9223372036854775809")")},
      {"0x7fffffffffffffff", 64, "ok 9223372036854775807"},
      {"-0x8000000000000000", 64, "ok -9223372036854775808"},
      {"0x8000000000000000", 64, Range("ParseInt", R"("0x8000000000000000")")},
      {"123456789012345678901234567890", 64, Range("ParseInt", R"("123456789012345678901234567890")")},
      // Malformed text is invalid syntax even when its digits alone would overflow.
      {"123456789012345678901234567890x", 64, Syntax("ParseInt", R"("123456789012345678901234567890x")")},
      {"08", 8, Syntax("ParseInt", R"("08")")},
      {" 5", 8, Syntax("ParseInt", R"(" 5")")},
      {"5 ", 8, Syntax("ParseInt", R"("5 ")")},
      {"", 64, Syntax("ParseInt", R"("")")},
      {"+", 64, Syntax("ParseInt", R"("+")")},
      {"-", 64, Syntax("ParseInt", R"("-")")},
      {"0x", 64, Syntax("ParseInt", R"("0x")")},
      {"-0x", 64, Syntax("ParseInt", R"("-0x")")},
      {"0x1g", 64, Syntax("ParseInt", R"("0x1g")")},
      {"0b101", 64, Syntax("ParseInt", R"("0b101")")},
      {"0o17", 64, Syntax("ParseInt", R"("0o17")")},
      {"1_000", 64, Syntax("ParseInt", R"("1_000")")},
      {"--1", 64, Syntax("ParseInt", R"("--1")")},
      {"+-1", 64, Syntax("ParseInt", R"("+-1")")},
      {"1e3", 64, Syntax("ParseInt", R"("1e3")")},
      {"abc", 8, Syntax("ParseInt", R"("abc")")},
  };
  for (const Case& c : cases) EXPECT_EQ(IntOutcome(c.text, c.bits), c.want) << c.text << " bits " << c.bits;
}

// Texts of one to nine digits take a word-at-a-time path; every length, and a stray byte at
// every position, must read as a digit-by-digit parse would.
TEST(ParseInt, ShortDecimalTextsAtEveryLengthAndPosition) {
  // The nine digits all differ, so a dropped or swapped digit changes the value. Eight of them
  // fill a 64-bit word and the ninth goes one past it.
  const std::string digits = "918273645";
  for (size_t len = 1; len <= digits.size(); ++len) {
    std::string text = digits.substr(0, len);
    EXPECT_EQ(IntOutcome(text, 64), "ok " + text);
    EXPECT_EQ(IntOutcome("-" + text, 64), "ok -" + text);
    for (size_t at = 0; at < len; ++at) {
      // '/' and ':' are the ASCII neighbours of '0' and '9'. '\xb9' is '9' with the top bit set,
      // which a check that masks that bit would take for a digit.
      for (char bad : {'/', ':', 'a', ' ', '\0', '\x80', '\xb9'}) {
        std::string broken = text;
        // Overwriting keeps the length, and the std::string carries '\0' as an ordinary byte, so
        // the parser sees the whole text.
        broken[at] = bad;
        // The cast prints the byte as a number, since some of these bytes are unprintable.
        EXPECT_TRUE(ParseInt(broken, 64).error) << "length " << len << " position " << at << " byte " << int(bad);
      }
    }
  }
  // The largest and smallest eight-digit numbers: all nines for carries between digits, and zeros
  // after the first digit.
  EXPECT_EQ(IntOutcome("99999999", 64), "ok 99999999");
  EXPECT_EQ(IntOutcome("10000000", 32), "ok 10000000");
}

// A sign is a syntax error here even on "-0". Prefixes work as for ParseInt, so "017" is 8 + 7 =
// 15, and 0x10000000000000000 is 2^64, one more than 64 bits hold.
TEST(ParseUint, RejectsSignsAndChecksEachWidth) {
  struct Case {
    const char* text;
    int bits;
    std::string want;
  };
  const Case cases[] = {
      {"255", 8, "ok 255"},
      {"256", 8, Range("ParseUint", R"("256")")},
      {"0xff", 8, "ok 255"},
      {"017", 8, "ok 15"},
      {"65535", 16, "ok 65535"},
      {"65536", 16, Range("ParseUint", R"("65536")")},
      {"4294967295", 32, "ok 4294967295"},
      {"4294967296", 32, Range("ParseUint", R"("4294967296")")},
      {"18446744073709551615", 64, "ok 18446744073709551615"},
      {"0xFFFFFFFFFFFFFFFF", 64, "ok 18446744073709551615"},
      {"18446744073709551616", 64, Range("ParseUint", R"("18446744073709551616")")},
      {"0x10000000000000000", 64, Range("ParseUint", R"("0x10000000000000000")")},
      {"-1", 8, Syntax("ParseUint", R"("-1")")},
      {"+1", 8, Syntax("ParseUint", R"("+1")")},
      {"-0", 64, Syntax("ParseUint", R"("-0")")},
      {"09", 64, Syntax("ParseUint", R"("09")")},
  };
  for (const Case& c : cases) EXPECT_EQ(UintOutcome(c.text, c.bits), c.want) << c.text << " bits " << c.bits;
}

// Values too small to represent become zero without an error, unlike values too large. The
// exponent may itself be longer than any integer type holds, and a zero mantissa stays zero
// whatever the exponent.
TEST(ParseFloat, AcceptsTheDecimalGrammarAndTheWords) {
  struct Case {
    const char* text;
    int bits;
    // A double at both widths: for 32 bits it is the nearest float widened, so "0.1" gives a
    // different number than at 64 bits.
    double want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"0.1", 64, 0.1},
      {"0.1", 32, static_cast<double>(0.1f)},
      {"1.", 64, 1.0},
      {".5", 64, 0.5},
      {"-.5", 64, -0.5},
      {"+1.5e+3", 64, 1500.0},
      {"25E-2", 64, 0.25},
      {"007", 64, 7.0},  // decimal, not octal
      {"1e39", 64, 1e39},
      {"3.4028234e38", 32, static_cast<double>(std::numeric_limits<float>::max())},
      {"1e-400", 64, 0.0},
      {"1e-99999999999999999999", 64, 0.0},
      {"0e99999999999999999999", 64, 0.0},
      {"inf", 64, inf},
      {"+Inf", 32, inf},
      {"-INFINITY", 64, -inf},
      {"iNfInItY", 64, inf},
  };
  for (const Case& c : cases) {
    auto r = ParseFloat(c.text, c.bits);
    // ASSERT leaves the test here, so the value of a failed parse is not compared.
    ASSERT_FALSE(r.error) << c.text << ": " << r.error.message();
    EXPECT_EQ(r.value, c.want) << c.text << " bits " << c.bits;
  }
  // -0.0 == 0.0 holds, so the table could not tell whether the sign survives underflow; signbit
  // can.
  EXPECT_TRUE(std::signbit(ParseFloat("-1e-400", 64).value));
  // NaN is unequal to itself, so these words cannot be rows of the table above.
  for (const char* nan : {"nan", "NaN", "nAN"}) {
    auto r = ParseFloat(nan, 64);
    EXPECT_TRUE(r.ok() && std::isnan(r.value)) << nan;
  }
}

TEST(ParseFloat, RoundsOnceAtSinglePrecision) {
  // Just above the midpoint between 1 and the next float: the nearest float is 1 + 2^-23. Read
  // as a double first, the text would become the midpoint itself and then round to even, 1.
  auto r = ParseFloat("1.000000059604644775390625000001", 32);
  ASSERT_TRUE(r.ok());
  // 1 + 2^-23 is exact in a double, so plain equality is enough.
  EXPECT_EQ(r.value, 1.0 + std::ldexp(1.0, -23));
}

// 1e39 is beyond the largest float but is accepted at 64 bits above. 3.4028236e38 lies more than
// half a step past the largest float, so it rounds out of range, while 3.4028234e38 rounds back to
// the maximum.
TEST(ParseFloat, OverflowIsOutOfRangeAndMalformedTextIsInvalid) {
  EXPECT_EQ(ParseFloat("1e39", 32).error.message(), Range("ParseFloat", R"("1e39")"));
  EXPECT_EQ(ParseFloat("-1e39", 32).error.message(), Range("ParseFloat", R"("-1e39")"));
  EXPECT_EQ(ParseFloat("3.4028236e38", 32).error.message(), Range("ParseFloat", R"("3.4028236e38")"));
  EXPECT_EQ(ParseFloat("1e309", 64).error.message(), Range("ParseFloat", R"("1e309")"));
  EXPECT_EQ(ParseFloat("0.0001e99999", 64).error.message(), Range("ParseFloat", R"("0.0001e99999")"));

  // A sign is allowed before inf but not before nan, and a word must be complete: "infin" is
  // refused. Hexadecimal floats, digit separators and surrounding spaces are refused too.
  for (const char* text : {"",    ".",  "e5", "+",    "-",    "1e",   "1.5e+", "1e+-5", "1..2",   "1.2.3",  "0x1p3",
                           "1_0", " 1", "1 ", "1e5x", "+nan", "-nan", "infin", "in",    "inf(0)", "nan(1)", "--1"}) {
    auto r = ParseFloat(text, 64);
    EXPECT_EQ(r.error.message(), Syntax("ParseFloat", "\"" + std::string(text) + "\"")) << text;
  }
}

// Each word has three spellings: lower case, upper case and capitalised. Mixed forms such as
// "tRUE" fail, so matching is not simply case-insensitive.
TEST(ParseBool, TakesExactlyTheTwelveWords) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto r = ParseBool(t);
    EXPECT_TRUE(r.ok() && r.value) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto r = ParseBool(f);
    EXPECT_TRUE(r.ok() && !r.value) << f;
  }
  for (const char* bad : {"", "yes", "tRUE", "TRue", " true", "2", "on"}) {
    EXPECT_EQ(ParseBool(bad).error.message(), Syntax("ParseBool", "\"" + std::string(bad) + "\"")) << bad;
  }
}

// The input contains a quote and a newline: the field keeps them raw, while the message shows them
// escaped.
TEST(ParseError, CarriesItsPartsAndQuotesTheInput) {
  auto r = ParseUint("a\"\n", 16);
  const ParseError* e = r.error.As<ParseError>();
  // The lines below dereference the pointer, so a null one must end the test here.
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->func, "ParseUint");
  EXPECT_EQ(e->input, "a\"\n");
  EXPECT_EQ(e->cause, "invalid syntax");
  EXPECT_EQ(r.error.message(), R"(ParseUint: parsing "a\"\n": invalid syntax)");
}

}  // namespace
}  // namespace kelpwave::convert
