// Decoding argument texts into typed storage by the kind of each target.
#include "invoke/decode.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "context/context.h"
#include "fixtures.h"
#include "types/types.h"

namespace kelpwave::invoke {
namespace {

using test::Point;
using types::Any;
using types::Type;

// Runs SetValueWithJSONStringArray over tables of texts and targets and checks both the error and
// what the storage holds afterwards. A case names its targets by kind; Slots owns one variable per
// kind, Target wraps a pointer to it in an Any, and Show reads the same variable back as text.
// ScopeType is a named type over String, declared once so that each call returns the same
// descriptor. Its storage is an ordinary string, yet the converter refuses it where a plain string
// target takes any text.
const Type* ScopeType() {
  static const Type* t = types::DeclareType("ScopeType", "kelpwave/decode", types::String());
  return t;
}

// Storage of every kind a test decodes into, with values that show when a target is untouched.
struct Slots {
  std::string str = "old";
  int64_t integer = 7;  // typed int
  bool flag = false;
  std::vector<int64_t> list{9};
  std::array<int64_t, 3> array{9, 9, 9};
  std::map<std::string, int64_t> map;
  Point point;
  Any any;
  uint8_t u8 = 1;
  int8_t i8 = 1;
  double f64 = 1;
  std::string scope = "old";
  // Points at the sibling member, so a copied Slots would still refer to the integer of the
  // original.
  int64_t* int_ptr = &integer;
  std::shared_ptr<context::ServletCtx> ctx;

  // The returned pointers lead into this object, which must stay in place while they are used.
  // Where the C++ type does not say enough, ptr names the type explicitly: integer is an int64_t
  // but has to be seen as int, and scope is a std::string but has to be seen as ScopeType. A kind
  // not listed here also ends up absent.
  Any Target(const std::string& kind) {
    auto ptr = [](const Type* t, void* p) { return Any(types::PointerTo(t), p); };
    if (kind == "string") return Any(&str);
    if (kind == "int") return ptr(types::Int(), &integer);
    if (kind == "bool") return Any(&flag);
    if (kind == "list") return Any(&list);
    if (kind == "array") return Any(&array);
    if (kind == "map") return Any(&map);
    if (kind == "record") return Any(&point);
    if (kind == "any") return Any(&any);
    if (kind == "uint8") return Any(&u8);
    if (kind == "int8") return Any(&i8);
    if (kind == "float64") return Any(&f64);
    if (kind == "scope") return ptr(ScopeType(), &scope);
    if (kind == "int-ptr-ptr") return ptr(types::PointerTo(types::Int()), &int_ptr);
    if (kind == "ctx") return Any(&ctx);
    if (kind == "plain-int") return Any(types::Int(), int64_t{5});
    if (kind == "nil-ptr") return Any(static_cast<int64_t*>(nullptr));
    return Any();  // "absent"
  }
  // What a target points to, as %v.
  std::string Show(const std::string& kind) {
    Any t = Target(kind);
    // The order matters: an absent Any has no type to ask for, and only a pointer that is not nil
    // can be followed by Elem below.
    if (!t.has_value() || t.type()->kind() != types::Kind::Pointer || t.Ref().IsNil()) return "-";
    return types::FormatValue(t.Ref().Elem().Get());
  }
};

TEST(SetValueWithJSONStringArray, DecodesByTheKindOfEachTarget) {
  struct Case {
    std::vector<std::string> texts;
    std::vector<std::string> kinds;
    std::string error;  // empty: success
    std::vector<std::string> after;
    bool error_is_prefix = false;
  };
  // Some rows worked through: "0x10" and "010" take their base from the prefix and give 16 and 8;
  // "300" is beyond the 127 an int8 can hold, so the old 1 stays. "[1,2]" read into an array of
  // three 9s gives [1 2 0], the place without an element being zeroed. "[1," fails in the parser
  // before anything is stored, so the list keeps its 9.
  const std::vector<Case> cases = {
      // Counts.
      {{"abc", "5"}, {"string", "int"}, "", {"abc", "5"}},
      {{"a", "b"}, {"string", "int", "bool"}, "Count of raw[2] and targets[3] is not same", {"old", "7", "false"}},
      {{"a"}, {}, "Count of raw[1] and targets[0] is not same", {}},
      {{}, {}, "", {}},
      // Basic kinds go through the converter.
      {{"x"}, {"int"}, "Type conversion of value[x] has been failed to int[0]", {"7"}},
      {{" 5"}, {"int"}, "Type conversion of value[ 5] has been failed to int[0]", {"7"}},
      {{""}, {"int"}, "", {"0"}},
      {{"a", "yes"}, {"string", "bool"}, "Type conversion of value[yes] has been failed to bool[1]", {"a", "false"}},
      {{"1", "TRUE"}, {"bool", "bool"}, "", {"true", "true"}},
      {{""}, {"bool"}, "", {"false"}},
      {{"\"q\""}, {"string"}, "", {"\"q\""}},
      {{""}, {"string"}, "", {""}},
      {{"0x10", "010", "1e3"}, {"uint8", "int8", "float64"}, "", {"16", "8", "1000"}},
      {{"300"}, {"int8"}, "Type conversion of value[300] has been failed to int8[0]", {"1"}},
      {{"x y"}, {"any"}, "", {"x y"}},
      {{"s"}, {"scope"}, "Type conversion of value[s] has been failed to string[0]", {"old"}},
      {{"x"}, {"ctx"}, "Type conversion of value[x] has been failed to interface[0]", {"<nil>"}},
      // JSON kinds go through the JSON reader.
      {{"[1,2]"}, {"list"}, "", {"[1 2]"}},
      {{"[1,2]"}, {"array"}, "", {"[1 2 0]"}},
      {{R"({"a":1,"b":2})"}, {"map"}, "", {"map[a:1 b:2]"}},
      {{R"({"x":3,"label":"p","other":true})"}, {"record"}, "", {"{3 p}"}},
      {{"[1,"}, {"list"}, "[json.exception.parse_error", {"[9]"}, true},
      {{""}, {"list"}, "[json.exception.parse_error", {"[9]"}, true},
      {{R"(["x"])"}, {"list"}, "json: ", {"-"}, true},
      {{"5"}, {"record"}, "json: ", {"-"}, true},
      // Targets that are not a pointer to storage.
      {{"5"}, {"plain-int"}, "Type of target[0] must be ptr but is int, value=5", {"-"}},
      {{"a", "5"}, {"string", "absent"}, "Type of target[1] must be ptr but is invalid, value=5", {"a", "-"}},
      {{"5"}, {"int-ptr-ptr"}, "Type of target[0] cannot be double ptr, value=5", {"-"}},
      {{"5"}, {"nil-ptr"}, "Target[0] is a nil ptr, value=5", {"-"}},
      // The first failure stops: earlier targets keep what was stored, later ones are untouched.
      {{"a", "x", "1"},
       {"string", "int", "bool"},
       "Type conversion of value[x] has been failed to int[1]",
       {"a", "7", "false"}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& k : c.kinds) label += k + " ";
    SCOPED_TRACE(label);
    // Fresh storage for each case, so an untouched target shows its initial value and not what an
    // earlier case stored.
    Slots slots;
    std::vector<Any> targets;
    for (const auto& k : c.kinds) targets.push_back(slots.Target(k));
    types::Error err = SetValueWithJSONStringArray(c.texts, targets);
    // Only the start is compared where the rest of the message is the JSON reader's own wording.
    if (c.error_is_prefix) {
      EXPECT_EQ(err.message().substr(0, c.error.size()), c.error) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.error);
    }
    for (size_t i = 0; i < c.after.size(); ++i) {
      // A dash means that nothing is claimed about this target, either because it has no storage
      // to show or because the failed read may have changed it.
      if (c.after[i] != "-") {
        EXPECT_EQ(slots.Show(c.kinds[i]), c.after[i]) << "target " << i;
      }
    }
  }
}

TEST(SetValueWithJSONStringArray, InterfaceTargetTakesTheTextAsAString) {
  Slots slots;
  Any target = slots.Target("any");
  ASSERT_FALSE(SetValueWithJSONStringArray({"12"}, std::span<const Any>(&target, 1)));
  // Shown as text, the string "12" and the number 12 would look the same, so the stored type
  // itself is checked.
  ASSERT_NE(slots.any.As<std::string>(), nullptr);
  EXPECT_EQ(*slots.any.As<std::string>(), "12");
}

TEST(SetValueWithJSONStringArray, TakesTextsOfEveryForm) {
  std::string a, b;
  // The targets point at a and b, so the same list serves all three calls and each call overwrites
  // what the one before it stored.
  const std::vector<Any> targets = {Any(&a), Any(&b)};
  const std::vector<std::string> strings = {"s1", "s2"};
  ASSERT_FALSE(SetValueWithJSONStringArray(strings, targets));
  EXPECT_EQ(a + b, "s1s2");
  const std::array<std::string_view, 2> views = {"v1", "v2"};
  ASSERT_FALSE(SetValueWithJSONStringArray(views, targets));
  EXPECT_EQ(a + b, "v1v2");
  ASSERT_FALSE(SetValueWithJSONStringArray({"l1", "l2"}, targets));
  EXPECT_EQ(a + b, "l1l2");
}

}  // namespace
}  // namespace kelpwave::invoke
