/*
 * Compares the JSON written by WriteSigninResult and AppendJSONString with exact expected text.
 * Most tests go through Check, which feeds each input to Member; that cuts the fixed head and the
 * closing brace off the reply and hands back just the rewritten member, or the error as text. A
 * table row therefore pairs an API result with its canonical form: spaces dropped, keys sorted,
 * numbers and escapes normalised. Failures are compared with what configuration::ParseJSON says of
 * the same text.
 */
#include "service/json.h"

#include <gtest/gtest.h>

#include <string>

namespace kelpwave::service {
namespace {

// The member part of a sign-in reply for `api_result`, or the error's text.
std::string Member(std::string_view api_result) {
  auto [body, err] = WriteSigninResult("T", api_result);
  if (err) return "error: " + err.message();
  const std::string head = R"({"authToken":"T","domainMember":)";
  EXPECT_EQ(body.substr(0, head.size()), head);
  EXPECT_EQ(body.back(), '}');
  // The length leaves out the head and the closing brace: a body ending in "domainMember":7} gives
  // "7".
  return body.substr(head.size(), body.size() - head.size() - 1);
}

struct Case {
  std::string_view in, out;
};

void Check(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(Member(c.in), c.out) << c.in;
}

TEST(SigninResult, EveryKindAtTheTop) {
  Check({
      {"null", "null"},
      {" true ", "true"},
      {"false", "false"},
      {"7", "7"},
      {R"("text")", R"("text")"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"([1, "a", null, [true], {"b": {}}])", R"([1,"a",null,[true],{"b":{}}])"},
  });
  // The token is escaped like the member's strings: its quote and its < both change.
  auto [body, err] = WriteSigninResult(R"(a"<b)", R"({"id":7,"name":"<Ann>"})");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(body, R"({"authToken":"a\"\u003cb","domainMember":{"id":7,"name":"\u003cAnn\u003e"}})");
}

// A later value replaces the earlier one whole, and the key still takes its sorted place; both
// rules hold in nested objects too.
TEST(SigninResult, ObjectsAreSortedByKeyBytesAndKeepTheLastOfARepeatedKey) {
  Check({
      {R"({"name":"Ann","id":7})", R"({"id":7,"name":"Ann"})"},
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {R"({"b":1,"b":{"z":1,"y":2},"a":[{"d":1,"c":2}]})", R"({"a":[{"c":2,"d":1}],"b":{"y":2,"z":1}})"},
      // Byte order of the raw keys, not of their escaped forms: ';' < '<' < 'Z' < 'a' < 0xC3.
      {R"({"é":1,"a":2,"Z":3,"<":4,";":5})", R"({";":5,"\u003c":4,"Z":3,"a":2,"é":1})"},
      {R"({"":1," ":2})", R"({"":1," ":2})"},
  });
}

// Plain digits are used from 1e-6 up to, but not including, 1e21, and an exponent outside that.
// 999999999999999999999 has no double of its own, rounds to 1e21 and so comes out as 1e+21.
TEST(SigninResult, NumbersTakeTheShortestFormOfTheirDouble) {
  Check({
      {"0", "0"},
      {"-0.0", "-0"},
      {"1.0", "1"},
      {"2.50", "2.5"},
      {"-17", "-17"},
      {"0.1", "0.1"},
      {"1E2", "100"},
      {"123456.789e3", "123456789"},
      {"0.000001", "0.000001"},
      {"0.00000123", "0.00000123"},
      {"1e-7", "1e-7"},
      {"1.5e-7", "1.5e-7"},
      {"-2.5e-10", "-2.5e-10"},
      {"5e-324", "5e-324"},
      {"1e20", "100000000000000000000"},
      {"999999999999999999999", "1e+21"},
      {"1e21", "1e+21"},
      {"-2e30", "-2e+30"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      // Integers go through a double too: the shortest digits, padded with zeros.
      {"9007199254740993", "9007199254740992"},
      {"12345678901234567890", "12345678901234567000"},
      {"-9223372036854775808", "-9223372036854776000"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
  });
}

// An escaped slash comes out bare and 0x7F stays raw, while <, > and & are escaped. U+2028 and
// U+2029 are escaped but their neighbours are not, and a surrogate pair becomes one character.
TEST(SigninResult, StringEscapes) {
  Check({
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u0000\u0001\u001f\u007f")", "\"\\u0000\\u0001\\u001f\x7f\""},
      {R"("<a href='x'>&amp;</a>")", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {R"("\u2028\u2029 \u2027\u202a")", "\"\\u2028\\u2029 \xE2\x80\xA7\xE2\x80\xAA\""},
      {R"("é € 😀 \u00e9\ud83d\ude00")", "\"é € 😀 é😀\""},
      {R"({"<k\n":"v"})", R"({"\u003ck\n":"v"})"},
  });
}

TEST(SigninResult, TextThatIsNotJSONFailsWithTheReadersMessage) {
  // The last two are well formed but for a byte that is not UTF-8 and a number too large for a
  // double.
  for (std::string_view in : {"", "   ", "{", "nul", "[1,]", "{} {}", "{'a':1}", "\"\xFF\"", "1e400"}) {
    auto [body, err] = WriteSigninResult("T", in);
    auto [doc, reader_err] = configuration::ParseJSON(in);
    ASSERT_TRUE(reader_err) << in;
    ASSERT_TRUE(err) << in;
    EXPECT_EQ(err.message(), reader_err.message());
    EXPECT_TRUE(body.empty());
  }
  EXPECT_NE(Member("").find("parse error"), std::string::npos) << Member("");
}

TEST(JSONString, InvalidUTF8BecomesReplacementCharacters) {
  const Case cases[] = {
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},                                // cut short
      {"\xE2\x82", R"("\ufffd\ufffd")"},                      // cut short, byte by byte
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"ok \xF0\x9F\x98\x80 \xE2\x80\xA8", R"("ok 😀 \u2028")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
}  // namespace kelpwave::service
