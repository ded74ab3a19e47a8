/*
 * Checks conversions between dynamically typed values: the scalar converters, the type-driven
 * converter for lists, maps and interfaces, the error they return, and the helpers that look
 * through pointers. Many scalar cases are table rows that pair a converter, wrapped into one
 * common function type, with a source and the expected text, so results and full error messages
 * are compared in the same way. The tests of the type-driven converter partly take their expected
 * messages from the scalar converters, which ties the two layers together. A recurring rule is
 * that the exact type decides, not the kind: declared types over string or int are refused where
 * the built-in ones are accepted.
 */
#include "convert/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "convert/parse.h"
#include "types/types.h"

namespace kelpwave::convert {
namespace {

using types::Any;
using types::Kind;
using types::Type;

// These two share their kind with string and int but are types of their own, which lets the tests
// show that converters refuse them as sources and as targets.
const Type* ScopeType() { return types::DeclareType("ScopeType", "kelpwave/convert_test", types::String()); }
const Type* Level() { return types::DeclareType("Level", "kelpwave/convert_test", types::Int()); }

struct MemberService {
  std::string Name;
  // The function-local static builds the type once, so repeated calls return the same pointer and
  // the tests can compare types by address.
  static const Type* Reflect() {
    static const Type* t =
        types::Record<MemberService>("MemberService", "kelpwave/service").Field<&MemberService::Name>("Name").Build();
    return t;
  }
};

// Any(int64_t) has type int64, which differs from int, so values of the plain int and uint types
// must be tagged explicitly.
Any Int(int64_t v) { return Any(types::Int(), v); }
Any Uint(uint64_t v) { return Any(types::Uint(), v); }

// The outcome of one conversion as text: the number, or "error: " and the message.
using Outcome = std::string (*)(const Any&);

// The converter is a template argument, so each instance is a plain function that fits the Outcome
// pointer. An error takes precedence: the value that comes with it is not shown.
template <auto F>
std::string Show(const Any& v) {
  auto r = F(v);
  if (r.error) return "error: " + r.error.message();
  if constexpr (std::is_same_v<decltype(r.value), std::string>) {
    return r.value;
  } else {
    // Unary plus promotes bool and the narrow integers to int, so true shows as 1 and an int8 as a
    // number.
    return std::to_string(+r.value);
  }
}

struct IntegerTarget {
  const char* name;
  Outcome run;
};
// The pointer test runs the same checks through this whole table and uses the name to label a
// failure.
const IntegerTarget kIntegerTargets[] = {
    {"int", Show<ConvertToInt>},       {"int8", Show<ConvertToInt8>},     {"int16", Show<ConvertToInt16>},
    {"int32", Show<ConvertToInt32>},   {"int64", Show<ConvertToInt64>},   {"uint", Show<ConvertToUint>},
    {"uint8", Show<ConvertToUint8>},   {"uint16", Show<ConvertToUint16>}, {"uint32", Show<ConvertToUint32>},
    {"uint64", Show<ConvertToUint64>},
};

struct Case {
  Outcome run;
  Any source;
  std::string want;
};

// Uses EXPECT rather than ASSERT, so one failing row does not hide the rows after it. The label
// tests the type pointer first, because a nil source has none.
void ExpectAll(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].run(cases[i].source), cases[i].want)
        << "case " << i << ": " << types::FormatLiteral(cases[i].source) << " of type "
        << (cases[i].source.type() ? cases[i].source.type()->String() : "<nil>");
  }
}

// Integer sources keep only the low bits of the target width, without an error. 300 is 256 + 44,
// so both 8-bit targets give 44; uint8 200 reads as 200 - 256 = -56 in int8; 0x100000005 leaves 5
// in 32 bits, and the int64 minimum leaves 0 because its only set bit is the top one. Bools count
// as 1 and 0, and nil gives 0.
TEST(ConvertToInteger, IntegerSourcesWrapToTheTargetWidth) {
  ExpectAll({
      {Show<ConvertToInt8>, Int(300), "44"},
      {Show<ConvertToUint8>, Int(300), "44"},
      {Show<ConvertToInt16>, Int(300), "300"},
      {Show<ConvertToInt8>, Any(uint8_t{200}), "-56"},
      {Show<ConvertToUint8>, Int(-1), "255"},
      {Show<ConvertToUint16>, Any(int8_t{-1}), "65535"},  // sign-extended first
      {Show<ConvertToUint32>, Int(-1), "4294967295"},
      {Show<ConvertToUint>, Int(-1), "18446744073709551615"},
      {Show<ConvertToUint64>, Any(int32_t{-2}), "18446744073709551614"},
      {Show<ConvertToInt32>, Any(int64_t{0x100000005}), "5"},
      {Show<ConvertToInt32>, Any(std::numeric_limits<int64_t>::min()), "0"},
      {Show<ConvertToInt64>, Any(std::numeric_limits<uint64_t>::max()), "-1"},
      {Show<ConvertToInt>, Uint(std::numeric_limits<uint64_t>::max()), "-1"},
      {Show<ConvertToUint8>, Any(types::Uintptr(), uintptr_t{0x1ff}), "255"},
      {Show<ConvertToInt16>, Any(uint16_t{0xffff}), "-1"},
      {Show<ConvertToInt>, Any(true), "1"},
      {Show<ConvertToUint8>, Any(false), "0"},
      {Show<ConvertToInt8>, Any(), "0"},
  });
}

// Unlike integers, floats clamp at the limits of the target instead of wrapping. The fraction is
// dropped first, so 127.9 still fits int8 as 127, while 128.0 is clamped to 127. Negative values
// clamp to 0 for unsigned targets, NaN becomes 0, and a complex source contributes its real part
// only.
TEST(ConvertToInteger, FloatsTruncateTowardZeroAndSaturateBeyondTheRange) {
  const double inf = std::numeric_limits<double>::infinity();
  ExpectAll({
      {Show<ConvertToInt>, Any(3.9), "3"},
      {Show<ConvertToInt>, Any(-3.9), "-3"},
      {Show<ConvertToInt>, Any(std::complex<double>(2.5, 7)), "2"},
      {Show<ConvertToInt16>, Any(std::complex<float>(-3.5f, 1)), "-3"},
      {Show<ConvertToUint8>, Any(-0.5f), "0"},
      {Show<ConvertToInt8>, Any(127.9), "127"},
      {Show<ConvertToInt8>, Any(128.0), "127"},
      {Show<ConvertToInt8>, Any(-1e300), "-128"},
      {Show<ConvertToUint32>, Any(-5.0), "0"},
      {Show<ConvertToUint64>, Any(1e300), "18446744073709551615"},
      {Show<ConvertToInt64>, Any(9.3e18), "9223372036854775807"},
      {Show<ConvertToInt64>, Any(-9.3e18), "-9223372036854775808"},
      {Show<ConvertToInt32>, Any(inf), "2147483647"},
      {Show<ConvertToInt64>, Any(std::nan("")), "0"},
  });
}

// Texts follow stricter rules than numbers: "300" is an error for int8, although the integer 300
// wraps to 44. A 0x prefix means hex and a leading 0 means octal, so "010" is 8 and "08" has an
// invalid digit. The range is that of the target, so "-0x80" fits int8 but "0x80" (128) does not.
// Unsigned targets report a minus sign as a syntax error, not a range error. Spaces are refused, a
// leading plus is accepted and an empty text gives 0.
TEST(ConvertToInteger, TextsAreParsedForTheTargetWidth) {
  ExpectAll({
      {Show<ConvertToInt8>, Any("0x7f"), "127"},
      {Show<ConvertToInt8>, Any("-0x80"), "-128"},
      {Show<ConvertToInt8>, Any("0x80"),
       R"(error: Can not convert '"0x80"' of type 'string' to 'int8', reason: ParseInt: parsing "0x80": value out of range)"},
      {Show<ConvertToInt8>, Any("010"), "8"},
      {Show<ConvertToInt8>, Any("08"),
       R"(error: Can not convert '"08"' of type 'string' to 'int8', reason: ParseInt: parsing "08": invalid syntax)"},
      {Show<ConvertToInt8>, Any(" 5"),
       R"(error: Can not convert '" 5"' of type 'string' to 'int8', reason: ParseInt: parsing " 5": invalid syntax)"},
      {Show<ConvertToInt8>, Any("+5"), "5"},
      {Show<ConvertToInt8>, Any(""), "0"},
      {Show<ConvertToInt8>, Any("300"),
       R"(error: Can not convert '"300"' of type 'string' to 'int8', reason: ParseInt: parsing "300": value out of range)"},
      {Show<ConvertToInt16>, Any("-32768"), "-32768"},
      {Show<ConvertToInt32>, Any("2147483648"),
       R"(error: Can not convert '"2147483648"' of type 'string' to 'int32', reason: ParseInt: parsing "2147483648": value out of range)"},
      {Show<ConvertToInt>, Any("-9223372036854775808"), "-9223372036854775808"},
      {Show<ConvertToUint8>, Any("-1"),
       R"(error: Can not convert '"-1"' of type 'string' to 'uint8', reason: ParseUint: parsing "-1": invalid syntax)"},
      {Show<ConvertToUint16>, Any("0xFFFF"), "65535"},
      {Show<ConvertToUint>, Any("18446744073709551615"), "18446744073709551615"},
      {Show<ConvertToUint64>, Any("18446744073709551616"),
       R"(error: Can not convert '"18446744073709551616"' of type 'string' to 'uint64', reason: ParseUint: parsing "18446744073709551616": value out of range)"},
  });
}

// Short texts are read from the string's buffer a word at a time, including the bytes after
// the text: whatever those hold (a longer text written before, a heap buffer with room to
// spare) must not change the result.
TEST(ConvertToInteger, ShortTextsReadTheSameWhateverFollowsThemInTheBuffer) {
  // Every prefix fits uint32 and none starts with 0, so all of them are read as decimal and must
  // come back as the same text.
  const std::string digits = "73910482";
  for (bool on_heap : {false, true}) {
    // The text over a buffer full of digits: a heap buffer moves into the value as it is.
    auto held = [&](const std::string& t) {
      // Sixty characters are too long for the in-place buffer of the common standard libraries,
      // while fifteen fit, so the two passes cover both kinds of storage. Assigning the shorter
      // text normally reuses the buffer, which leaves nines behind the terminator.
      std::string buf(on_heap ? 60 : 15, '9');
      buf = t;
      return Any(std::move(buf));
    };
    for (size_t len = 1; len <= digits.size(); ++len) {
      std::string text = digits.substr(0, len);
      SCOPED_TRACE(text + (on_heap ? " on the heap" : " in place"));
      EXPECT_EQ(Show<ConvertToInt64>(held(text)), text);
      EXPECT_EQ(Show<ConvertToUint32>(held(text)), text);
      EXPECT_EQ(Show<ConvertToInt64>(held("-" + text)), "-" + text);
      // Each position is broken in turn, so a check that skips one byte of the word would show.
      for (size_t at = 0; at < len; ++at) {
        // The slash and the colon are the direct neighbours of '0' and '9' in ASCII, '\xb0' is '0'
        // with the high bit set, and '\0' lies inside the length of the text, so it must not end
        // the number early.
        for (char bad : {'/', ':', 'a', '\0', '\xb0'}) {
          std::string broken = text;
          broken[at] = bad;
          EXPECT_TRUE(ConvertToInt64(held(broken)).error) << "position " << at << " byte " << int(bad);
          EXPECT_TRUE(ConvertToUint8(held(broken)).error) << "position " << at << " byte " << int(bad);
        }
      }
    }
  }
}

// A declared type is refused even when its underlying content would convert, as with the ScopeType
// holding "5". The message then ends after the target type, because no parse was tried that could
// supply a reason.
TEST(ConvertToInteger, OnlyBasicTypesAreSources) {
  std::vector<int64_t> list{1};
  ExpectAll({
      {Show<ConvertToInt>, Any(ScopeType(), std::string("5")),
       R"(error: Can not convert '"5"' of type 'convert_test.ScopeType' to 'int')"},
      {Show<ConvertToInt64>, Any(Level(), int64_t{5}),
       "error: Can not convert 'convert_test.Level(5)' of type 'convert_test.Level' to 'int64'"},
      {Show<ConvertToUint8>, Any(types::Duration(), std::chrono::nanoseconds(5)),
       "error: Can not convert 'time.Duration(5)' of type 'time.Duration' to 'uint8'"},
      {Show<ConvertToInt32>, Any(list), "error: Can not convert '[]int64{1}' of type '[]int64' to 'int32'"},
  });
  // Reads the parts of the error directly, which shows that it keeps the type objects themselves
  // and not only their names.
  auto r = ConvertToInt16(Any(MemberService{"m"}));
  const ErrCanNotConvertType* e = r.error.As<ErrCanNotConvertType>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->from, MemberService::Reflect());
  EXPECT_EQ(e->to, types::Int16());
  EXPECT_TRUE(e->reason.empty());
}

TEST(ConvertToInteger, DereferencesExactlyOnePointerLevel) {
  std::string text = "12";
  std::string* p = &text;
  std::string* null = nullptr;
  for (const IntegerTarget& t : kIntegerTargets) {
    EXPECT_EQ(t.run(Any(p)), "12") << t.name;
    // A shared_ptr counts as a pointer level just like a raw pointer, and a null pointer below
    // gives zero, as nil does.
    EXPECT_EQ(t.run(Any(std::make_shared<std::string>("12"))), "12") << t.name;
    EXPECT_EQ(t.run(Any(null)), "0") << t.name;
  }

  // One dereference of this value leaves a pointer to string, which is not a valid source. The
  // error must report the outer pointer as it was passed, not the inner one that was reached.
  Any twice(&p);
  for (const types::Error& err : {ConvertToInt(twice).error, ConvertToUint16(twice).error}) {
    const ErrCanNotConvertType* e = err.As<ErrCanNotConvertType>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->from, types::PointerTo(types::PointerTo(types::String())));
    EXPECT_EQ(e->value, twice);
    EXPECT_TRUE(e->reason.empty());
  }

  // After a failed parse the error holds the text reached, and the type as passed.
  std::string bad = "1x";
  auto r = ConvertToInt8(Any(&bad));
  const ErrCanNotConvertType* e = r.error.As<ErrCanNotConvertType>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->value, Any("1x"));
  EXPECT_EQ(e->from, types::PointerTo(types::String()));
  EXPECT_EQ(e->to, types::Int8());
  EXPECT_EQ(e->reason, std::vector<std::string>{R"(ParseInt: parsing "1x": invalid syntax)"});
}

// Of the number types only plain int is accepted, where any nonzero value is true; int8, int64,
// uint and float64 are refused even for 1. An empty text and nil are false.
TEST(ConvertToBool, TakesBoolsPlainIntsAndBooleanWords) {
  ExpectAll({
      {Show<ConvertToBool>, Any(true), "1"},
      {Show<ConvertToBool>, Int(5), "1"},
      {Show<ConvertToBool>, Int(0), "0"},
      {Show<ConvertToBool>, Any(""), "0"},
      {Show<ConvertToBool>, Any("True"), "1"},
      {Show<ConvertToBool>, Any("0"), "0"},
      {Show<ConvertToBool>, Any(), "0"},
      {Show<ConvertToBool>, Any(int8_t{1}), "error: Can not convert '1' of type 'int8' to 'bool'"},
      {Show<ConvertToBool>, Any(int64_t{1}), "error: Can not convert '1' of type 'int64' to 'bool'"},
      {Show<ConvertToBool>, Uint(1), "error: Can not convert '1' of type 'uint' to 'bool'"},
      {Show<ConvertToBool>, Any(1.0), "error: Can not convert '1' of type 'float64' to 'bool'"},
  });

  // A word that does not parse comes back as the bare ParseError, not wrapped in the conversion
  // error as with the integer converters, so the message names neither the source type nor the
  // target.
  auto r = ConvertToBool(Any("yes"));
  EXPECT_EQ(r.error.As<ErrCanNotConvertType>(), nullptr);
  ASSERT_NE(r.error.As<ParseError>(), nullptr);
  EXPECT_EQ(r.error.message(), R"(ParseBool: parsing "yes": invalid syntax)");
}

TEST(ConvertToFloat, ParsesAndRoundsAtTheTargetPrecision) {
  EXPECT_EQ(ConvertToFloat64(Any("0.1")).value, 0.1);
  EXPECT_EQ(ConvertToFloat32(Any("0.1")).value, 0.1f);
  EXPECT_EQ(ConvertToFloat32(Any(0.1)).value, 0.1f);
  // Widening a float is exact, so the rounding error of 0.1f stays visible and the result is not
  // the double 0.1.
  EXPECT_EQ(ConvertToFloat64(Any(0.1f)).value, 0.10000000149011612);
  EXPECT_EQ(ConvertToFloat64(Any(std::complex<double>(1.5, 2))).value, 1.5);
  EXPECT_EQ(ConvertToFloat32(Any(std::complex<float>(-2.5f, 2))).value, -2.5f);
  EXPECT_EQ(ConvertToFloat32(Any(true)).value, 1.0f);
  EXPECT_EQ(ConvertToFloat64(Any()).value, 0.0);
  // A number too large for float32 becomes infinity, whereas a text that is too large, such as
  // "1e39" below, is a range error with value 0.
  EXPECT_EQ(ConvertToFloat32(Any(1e300)).value, std::numeric_limits<float>::infinity());
  EXPECT_EQ(ConvertToFloat64(Any("-Infinity")).value, -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(ConvertToFloat32(Any("NaN")).value));

  // Integers round once, to the target: 2^60 + 2^36 + 1 lies just above a midpoint between two
  // floats, which a detour through double would turn into the midpoint itself.
  const int64_t above_midpoint = (int64_t{1} << 60) + (int64_t{1} << 36) + 1;
  // Floats near 2^60 are 2^37 apart, so the midpoint is 2^60 + 2^36 and the extra 1 forces
  // rounding up. Doubles there are 256 apart and would lose that 1; the tie would then go to the
  // even neighbour, 2^60.
  EXPECT_EQ(ConvertToFloat32(Any(above_midpoint)).value, std::ldexp(1.0f, 60) + std::ldexp(1.0f, 37));
  // 2^53 + 1 lies exactly between two doubles, and the tie goes to the even one, 2^53.
  EXPECT_EQ(ConvertToFloat64(Uint((uint64_t{1} << 53) + 1)).value, std::ldexp(1.0, 53));
  EXPECT_EQ(ConvertToFloat64(Int(-7)).value, -7.0);

  auto r = ConvertToFloat32(Any("1e39"));
  EXPECT_EQ(r.value, 0.0f);
  EXPECT_EQ(
      r.error.message(),
      R"(Can not convert '"1e39"' of type 'string' to 'float32', reason: ParseFloat: parsing "1e39": value out of range)");
  EXPECT_EQ(ConvertToFloat64(Any("1e39")).value, 1e39);
  EXPECT_NE(ConvertToFloat64(Any(ScopeType(), std::string("1"))).error.As<ErrCanNotConvertType>(), nullptr);
}

// Real sources are rounded to float before they become the real part, so the double 0.1 ends up as
// 0.10000000149011612 and the int 16777217 (2^24 + 1) as 16777216. Only a complex128 source keeps
// its full precision. Replacing the detour with a direct widening would change these results.
TEST(ConvertToComplex, Complex128PassesRealSourcesThroughSinglePrecision) {
  const double single_tenth = static_cast<double>(0.1f);
  // Confirms the expected constant first, so a mismatch in the rows points at the converter and
  // not at the platform's float.
  ASSERT_EQ(single_tenth, 0.10000000149011612);
  struct Row {
    Any source;
    std::complex<double> want;
  };
  const Row rows[] = {
      {Any(0.1), {single_tenth, 0}},
      {Any("0.1"), {single_tenth, 0}},
      {Any(0.1f), {single_tenth, 0}},
      {Int(16777217), {16777216.0, 0}},
      {Any(true), {1, 0}},
      {Any(std::complex<float>(0.1f, 0.2f)), {single_tenth, static_cast<double>(0.2f)}},
      {Any(std::complex<double>(0.1, 0.2)), {0.1, 0.2}},  // unchanged
  };
  for (const Row& row : rows) {
    auto r = ConvertToComplex128(row.source);
    ASSERT_TRUE(r.ok()) << r.error.message();
    EXPECT_EQ(r.value, row.want) << types::FormatLiteral(row.source);
  }
}

TEST(ConvertToComplex, Complex64RoundsBothParts) {
  EXPECT_EQ(ConvertToComplex64(Any(std::complex<double>(0.1, 0.2))).value, std::complex<float>(0.1f, 0.2f));
  EXPECT_EQ(ConvertToComplex64(Any(0.1)).value, std::complex<float>(0.1f, 0));
  EXPECT_EQ(ConvertToComplex64(Any("2.5")).value, std::complex<float>(2.5f, 0));
  EXPECT_EQ(ConvertToComplex64(Any(true)).value, std::complex<float>(1, 0));
  // The text is parsed as a real number, hence the ParseFloat reason, while the message still
  // names complex64 as the target.
  EXPECT_EQ(
      ConvertToComplex64(Any("x")).error.message(),
      R"(Can not convert '"x"' of type 'string' to 'complex64', reason: ParseFloat: parsing "x": invalid syntax)");
}

// Floats are written with the fewest digits that identify them at the precision of the source:
// 0.1f gives "0.1", but the same value widened to double needs "0.10000000149011612". No exponent
// is used, so 1e21 is written out in full. Complex sources show their real part only, and nil
// gives an empty text.
TEST(ConvertToString, WritesEachKindAsDecimalText) {
  ExpectAll({
      {Show<ConvertToString>, Any(int64_t{5}), "5"},
      {Show<ConvertToString>, Int(-42), "-42"},
      {Show<ConvertToString>, Any(int8_t{-128}), "-128"},
      {Show<ConvertToString>, Any(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Show<ConvertToString>, Any(types::Uintptr(), uintptr_t{255}), "255"},
      {Show<ConvertToString>, Any(0.1f), "0.1"},
      {Show<ConvertToString>, Any(0.1), "0.1"},
      {Show<ConvertToString>, Any(static_cast<double>(0.1f)), "0.10000000149011612"},
      {Show<ConvertToString>, Any(1e21), "1000000000000000000000"},
      {Show<ConvertToString>, Any(-2.5e-7), "-0.00000025"},
      {Show<ConvertToString>, Any(-std::numeric_limits<double>::infinity()), "-Inf"},
      {Show<ConvertToString>, Any(std::complex<double>(1.5, 2)), "1.5"},
      {Show<ConvertToString>, Any(std::complex<float>(0.1f, 2)), "0.1"},
      {Show<ConvertToString>, Any(true), "true"},
      {Show<ConvertToString>, Any(false), "false"},
      {Show<ConvertToString>, Any(""), ""},
      {Show<ConvertToString>, Any("a b"), "a b"},
      {Show<ConvertToString>, Any(), ""},
      {Show<ConvertToString>, Any(ScopeType(), std::string("s")),
       R"(error: Can not convert '"s"' of type 'convert_test.ScopeType' to 'string')"},
  });
}

TEST(ConvertToType, ConvertsListsElementByElement) {
  const Type* ints = types::TypeOf<std::vector<int64_t>>();
  std::vector<std::string> texts{"1", "2"};
  texts.reserve(8);
  const Any source(std::move(texts));  // moved, so that the spare capacity stays
  // Without spare capacity in the source the comparison at the end of this block would prove
  // little, since two elements always need room for two.
  ASSERT_GE(source.As<std::vector<std::string>>()->capacity(), 8u);
  auto r = ConvertToType(source, ints);
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.value.type(), ints);
  EXPECT_EQ(*r.value.As<std::vector<int64_t>>(), (std::vector<int64_t>{1, 2}));
  EXPECT_GE(r.value.As<std::vector<int64_t>>()->capacity(), source.As<std::vector<std::string>>()->capacity());

  // One bad element fails the whole list: no partial result is returned, and the error is that of
  // the element, not one about the list types.
  auto bad = ConvertToType(Any(std::vector<std::string>{"1", "x"}), ints);
  EXPECT_FALSE(bad.value.has_value());
  EXPECT_EQ(bad.error.message(), ConvertToInt64(Any("x")).error.message());
  EXPECT_NE(bad.error.As<ErrCanNotConvertType>(), nullptr);

  std::vector<std::vector<std::string>> nested{{"1"}, {"2", "3"}};
  auto deep = ConvertToType(Any(nested), types::TypeOf<std::vector<std::vector<uint8_t>>>());
  ASSERT_TRUE(deep.ok()) << deep.error.message();
  EXPECT_EQ(*deep.value.As<std::vector<std::vector<uint8_t>>>(), (std::vector<std::vector<uint8_t>>{{1}, {2, 3}}));

  // With Any as the element type the strings are kept as they are, each wrapped in its own Any.
  auto anys = ConvertToType(source, types::TypeOf<std::vector<Any>>());
  ASSERT_TRUE(anys.ok());
  EXPECT_EQ(*anys.value.As<std::vector<Any>>(), (std::vector<Any>{Any("1"), Any("2")}));
}

TEST(ConvertToType, ConvertsMapsKeyAndElement) {
  auto r = ConvertToType(Any(std::map<std::string, std::string>{{"a", "1"}}),
                         types::TypeOf<std::map<std::string, int64_t>>());
  ASSERT_TRUE(r.ok()) << r.error.message();
  using IntMap = std::map<std::string, int64_t>;
  EXPECT_EQ(*r.value.As<IntMap>(), (IntMap{{"a", 1}}));

  // "1" and "01" (octal) are the same key once converted: one entry remains.
  auto merged = ConvertToType(Any(std::map<std::string, std::string>{{"1", "x"}, {"01", "y"}}),
                              types::TypeOf<std::unordered_map<int64_t, std::string>>());
  ASSERT_TRUE(merged.ok()) << merged.error.message();
  using IntKeys = std::unordered_map<int64_t, std::string>;
  // Only the size is checked, so which of the two values remains is left open.
  EXPECT_EQ(merged.value.As<IntKeys>()->size(), 1u);

  // The element "1" would convert, so the failure can only come from the key. The next case is the
  // reverse: its key converts and its element does not.
  auto bad_key =
      ConvertToType(Any(std::map<std::string, std::string>{{"k", "1"}}), types::TypeOf<std::map<int32_t, int32_t>>());
  EXPECT_FALSE(bad_key.value.has_value());
  EXPECT_EQ(bad_key.error.message(), ConvertToInt32(Any("k")).error.message());
  auto bad_elem =
      ConvertToType(Any(std::map<std::string, std::string>{{"1", "v"}}), types::TypeOf<std::map<int32_t, bool>>());
  EXPECT_EQ(bad_elem.error.message(), R"(ParseBool: parsing "v": invalid syntax)");

  auto anys =
      ConvertToType(Any(std::map<std::string, std::string>{{"a", "1"}}), types::TypeOf<std::map<std::string, Any>>());
  ASSERT_TRUE(anys.ok()) << anys.error.message();
  using AnyMap = std::map<std::string, Any>;
  EXPECT_EQ(anys.value.As<AnyMap>()->at("a"), Any("1"));
}

// An interface target neither converts nor dereferences: a pointer stays a pointer and nil stays
// nil without an error. The declared interface accepts all four values just as the any type does.
TEST(ConvertToType, InterfaceTargetsTakeTheValueUnchanged) {
  std::string text = "x";
  const Type* stringer = types::DeclareInterface("Stringer", "kelpwave/convert_test");
  for (const Any& v : {Any("x"), Any(&text), Any(MemberService{"m"}), Any()}) {
    for (const Type* target : {types::AnyType(), stringer}) {
      auto r = ConvertToType(v, target);
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(r.value.type(), v.type());
    }
  }
  EXPECT_EQ(ConvertToType(Any("x"), types::AnyType()).value, Any("x"));
}

// Each wanted value carries the exact target type, so a converter that returned the right number
// under a neighbouring type, such as int64 for int, would be noticed.
TEST(ConvertToType, BasicTargetsGoThroughTheScalarConverters) {
  struct Row {
    const Type* target;
    Any want;
  };
  const Row rows[] = {
      {types::Bool(), Any(true)},
      {types::Int(), Int(1)},
      {types::Int8(), Any(int8_t{1})},
      {types::Int16(), Any(int16_t{1})},
      {types::Int32(), Any(int32_t{1})},
      {types::Int64(), Any(int64_t{1})},
      {types::Uint(), Uint(1)},
      {types::Uint8(), Any(uint8_t{1})},
      {types::Uint16(), Any(uint16_t{1})},
      {types::Uint32(), Any(uint32_t{1})},
      {types::Uint64(), Any(uint64_t{1})},
      {types::Float32(), Any(1.0f)},
      {types::Float64(), Any(1.0)},
      {types::Complex64(), Any(std::complex<float>(1, 0))},
      {types::Complex128(), Any(std::complex<double>(1, 0))},
      {types::String(), Any("1")},
  };
  for (const Row& row : rows) {
    auto r = ConvertToType(Any("1"), row.target);
    ASSERT_TRUE(r.ok()) << row.target->String() << ": " << r.error.message();
    EXPECT_EQ(r.value, row.want) << row.target->String();
  }

  // On failure the value is the target's zero value and the error is the converter's.
  auto r = ConvertToType(Any("abc"), types::Int8());
  EXPECT_EQ(r.value, Any(int8_t{0}));
  EXPECT_EQ(r.error.message(),
            R"(Can not convert '"abc"' of type 'string' to 'int8', reason: ParseInt: parsing "abc": invalid syntax)");
}

// These targets have no conversion from the given source: uintptr, although it is accepted as a
// source, declared types, arrays, pointers, and lists or maps whose source has another shape. The
// text "[1, 2]" is not parsed into a list. Here the result holds no value, not even a zero one.
TEST(ConvertToType, OtherTargetsFailWithoutReason) {
  struct Row {
    Any value;
    const Type* target;
    std::string want;
  };
  const Row rows[] = {
      {Any("5"), types::Uintptr(), R"(Can not convert '"5"' of type 'string' to 'uintptr')"},
      {Any("5"), ScopeType(), R"(Can not convert '"5"' of type 'string' to 'convert_test.ScopeType')"},
      {Any("5"), Level(), R"(Can not convert '"5"' of type 'string' to 'convert_test.Level')"},
      {Any("[1, 2]"), types::TypeOf<std::vector<int64_t>>(),
       R"(Can not convert '"[1, 2]"' of type 'string' to '[]int64')"},
      {Any(std::vector<std::string>{"1"}), types::TypeOf<std::map<std::string, int64_t>>(),
       R"(Can not convert '[]string{"1"}' of type '[]string' to 'map[string]int64')"},
      {Any("5"), types::TypeOf<std::array<int64_t, 1>>(), R"(Can not convert '"5"' of type 'string' to '[1]int64')"},
      {Any("5"), types::PointerTo(types::Int()), R"(Can not convert '"5"' of type 'string' to '*int')"},
  };
  for (const Row& row : rows) {
    auto r = ConvertToType(row.value, row.target);
    EXPECT_FALSE(r.value.has_value()) << row.want;
    const ErrCanNotConvertType* e = r.error.As<ErrCanNotConvertType>();
    ASSERT_NE(e, nullptr) << row.want;
    EXPECT_EQ(e->to, row.target);
    EXPECT_EQ(e->from, row.value.type());
    EXPECT_TRUE(e->reason.empty());
    EXPECT_EQ(r.error.message(), row.want);
  }
  auto rec = ConvertToType(Any("5"), MemberService::Reflect());
  ASSERT_NE(rec.error.As<ErrCanNotConvertType>(), nullptr);
}

// Reasons may be given as literals or std::string and are joined with a comma in the order passed.
// The value is printed as a quoted literal, so the quote inside a"b appears escaped.
TEST(ErrCanNotConvertType, HoldsItsPartsAndJoinsTheReasons) {
  ErrCanNotConvertType e =
      NewErrCanNotConvertType(Any("a\"b"), types::String(), types::Int8(), "first", std::string("second"));
  EXPECT_EQ(e.value, Any("a\"b"));
  EXPECT_EQ(e.from, types::String());
  EXPECT_EQ(e.to, types::Int8());
  EXPECT_EQ(e.reason, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(e.Error(), R"(Can not convert '"a\"b"' of type 'string' to 'int8', reason: first, second)");

  // Without reasons the whole reason part is left out of the message. A null source type, as
  // below, is printed as <nil>.
  EXPECT_EQ(NewErrCanNotConvertType(Any(int8_t{1}), types::Int8(), types::Bool()).Error(),
            "Can not convert '1' of type 'int8' to 'bool'");
  EXPECT_EQ(NewErrCanNotConvertType(Any(), nullptr, types::Int()).Error(),
            "Can not convert '<nil>' of type '<nil>' to 'int'");

  // Wrapping into the general error type keeps the concrete one retrievable, and its message is
  // the text from Error().
  types::Error err = types::Error::Of(e);
  ASSERT_NE(err.As<ErrCanNotConvertType>(), nullptr);
  EXPECT_EQ(err.message(), e.Error());
}

TEST(Indirect, DereferencesOneLevel) {
  std::string text = "t";
  std::string* p = &text;
  std::string* null = nullptr;
  EXPECT_EQ(Indirect(Any(p)), Any("t"));
  EXPECT_EQ(Indirect(Any(&p)).type(), types::PointerTo(types::String()));
  // Only the outer level is removed, so the result is the pointer p itself and not the text behind
  // it.
  EXPECT_EQ(*Indirect(Any(&p)).As<std::string*>(), p);
  EXPECT_EQ(Indirect(Any(std::make_shared<int32_t>(7))), Any(int32_t{7}));
  EXPECT_EQ(Indirect(Any("t")), Any("t"));
  EXPECT_FALSE(Indirect(Any()).has_value());
  // A null pointer gives an empty Any, the same result as for an empty input.
  EXPECT_FALSE(Indirect(Any(null)).has_value());

  // The handle form refers to the pointee itself, not to a copy.
  types::Value v = IndirectValue(types::Value::Of(p));
  EXPECT_EQ(v.type(), types::String());
  EXPECT_EQ(v.data(), &text);
  // A handle that is not a pointer comes back still referring to the same object.
  types::Value same = IndirectValue(types::Value::Of(text));
  EXPECT_EQ(same.data(), &text);
  EXPECT_FALSE(IndirectValue(types::Value::Of(null)).valid());
}

// The last argument of IsTypeKind chooses whether pointers are stripped before the kind is
// compared. Stripping removes all levels, here two, unlike Indirect, which removes one.
TEST(TypeInspection, IsTypeKindAndGetTypeInfoLookThroughPointers) {
  const Type* rec = MemberService::Reflect();
  const Type* ptr = types::PointerTo(rec);
  const Type* ptr2 = types::PointerTo(ptr);
  EXPECT_TRUE(IsTypeKind(rec, Kind::Record, false));
  EXPECT_TRUE(IsTypeKind(ptr, Kind::Record, true));
  EXPECT_TRUE(IsTypeKind(ptr2, Kind::Record, true));
  EXPECT_FALSE(IsTypeKind(ptr, Kind::Record, false));
  EXPECT_TRUE(IsTypeKind(ptr, Kind::Pointer, false));
  // Once the pointers are stripped, only the record is left to compare, so asking for
  // Kind::Pointer fails here. A null type below matches nothing and is not an error.
  EXPECT_FALSE(IsTypeKind(ptr, Kind::Pointer, true));
  EXPECT_TRUE(IsTypeKind(ScopeType(), Kind::String, true));
  EXPECT_FALSE(IsTypeKind(nullptr, Kind::Record, true));

  TypeInfo info = GetTypeInfo(ptr2);
  EXPECT_EQ(info.type, rec);
  EXPECT_EQ(info.module_path, "kelpwave/service");
  EXPECT_EQ(info.name, "MemberService");

  // A list type has no declared name, so both texts are empty, but the type itself is still
  // reported with the pointer removed.
  const Type* list = types::TypeOf<std::vector<std::string>>();
  TypeInfo unnamed = GetTypeInfo(types::PointerTo(list));
  EXPECT_EQ(unnamed.type, list);
  EXPECT_EQ(unnamed.module_path, "");
  EXPECT_EQ(unnamed.name, "");
  EXPECT_EQ(GetTypeInfo(types::Int()).name, "int");
}

}  // namespace
}  // namespace kelpwave::convert
