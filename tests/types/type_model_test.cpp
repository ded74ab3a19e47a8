/*
 * Checks the runtime type model by describing sample C++ records to it and then driving them
 * through the descriptions. The records' static Reflect functions list fields and methods. The
 * tests look these up by name, write through Value handles and call methods with arrays of Values.
 * Type descriptions are compared by pointer, so identity matters as much as the printed name.
 * Later tests cover Any as an owning container, an interface described for a shared pointer, the
 * key/value tag scanner and the text formatting of values.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "types/types.h"

namespace kelpwave::types {
namespace {

// A named type over String: same kind, but a different identity. The static keeps the pointer,
// though a second DeclareType with the same arguments returns the same one, as the first test
// checks.
const Type* ScopeType() {
  static const Type* t = DeclareType("ScopeType", "kelpwave/sample", String());
  return t;
}

struct Named {
  std::string Label;
  std::string Describe() const { return "named " + Label; }
  static const Type* Reflect() {
    static const Type* t = Record<Named>("Named", "kelpwave/sample")
                               .Field<&Named::Label>("Label", R"(json:"label" yaml:"lbl")")
                               .Method<&Named::Describe>("Describe")
                               .Build();
    return t;
  }
};

// Covers the member shapes the tests need: a base, a field with a substituted type, an unexported
// field, a list, a map and a pointer.
struct Sample : Named {
  std::string scope;
  int64_t Count = 0;
  int64_t hidden = 0;
  std::vector<std::string> Tags;
  std::map<std::string, int64_t> Limits;
  std::shared_ptr<Named> Child;

  // A negative n is refused before Count changes, so a failed call leaves the record as it was;
  // zero is accepted. The failure travels as an ordinary result, which lets the tests tell it from
  // a call that could not be made.
  Error Add(int64_t n, const std::string& why) {
    if (n < 0) return Error("negative: " + why);
    Count += n;
    return {};
  }
  // The tuple is described as two separate results, so a reflected call yields a string and an
  // error.
  std::tuple<std::string, Error> Hello() const { return {"hello " + scope, Error()}; }

  // Registration order fixes the member indexes used below: the base is 0, Scope 1, Count 2,
  // hidden 3. Names come from the strings, not from C++, so scope appears as "Scope". The extra
  // type argument replaces the deduced one: Count is an int64_t but is described as Int. Methods
  // are registered out of alphabetical order on purpose for the sorting test.
  static const Type* Reflect() {
    static const Type* t = Record<Sample>("Sample", "kelpwave/sample")
                               .Base<Named>()
                               .Field<&Sample::scope>("Scope", R"(json:"scope")", ScopeType())
                               .Field<&Sample::Count>("Count", R"(json:"count" default:"3")", Int())
                               .Field<&Sample::hidden>("hidden")
                               .Field<&Sample::Tags>("Tags")
                               .Field<&Sample::Limits>("Limits")
                               .Field<&Sample::Child>("Child")
                               .Method<&Sample::Hello>("Hello")
                               .Method<&Sample::Add>("Add")
                               .Build();
    return t;
  }
};

TEST(TypeModel, BasicTypesAreDistinctByIdentity) {
  EXPECT_EQ(TypeOf<int64_t>(), Int64());
  EXPECT_NE(Int(), Int64());
  EXPECT_EQ(Int()->kind(), Kind::Int);
  // Int and Int64 are distinct types sharing one storage description, compared here by address.
  // This is what lets a value typed Int be read as int64_t.
  EXPECT_EQ(&Int()->storage(), &Int64()->storage());
  EXPECT_NE(Uintptr(), Uint64());
  EXPECT_EQ(TypeOf<std::string>()->String(), "string");
  EXPECT_EQ(Int8()->String(), "int8");
  EXPECT_EQ(Int8()->name(), "int8");
  EXPECT_EQ(Int8()->module_path(), "");
  EXPECT_EQ(ScopeType()->kind(), Kind::String);
  EXPECT_NE(ScopeType(), String());
  EXPECT_EQ(ScopeType()->String(), "sample.ScopeType");
  // Declaring again with equal arguments gives back the existing type instead of a second one.
  EXPECT_EQ(DeclareType("ScopeType", "kelpwave/sample", String()), ScopeType());
  EXPECT_EQ(ErrorType()->String(), "error");
  EXPECT_EQ(TypeOf<Error>(), ErrorType());
  EXPECT_EQ(Duration()->kind(), Kind::Int64);
}

TEST(TypeModel, CompositeTypesAreInterned) {
  EXPECT_EQ(TypeOf<std::vector<std::string>>(), TypeOf<std::vector<std::string>>());
  EXPECT_EQ(TypeOf<std::vector<std::string>>()->String(), "[]string");
  // A composite type has no name of its own; its text is put together from its parts.
  EXPECT_EQ(TypeOf<std::vector<std::string>>()->name(), "");
  EXPECT_EQ((TypeOf<std::map<std::string, int64_t>>()->String()), "map[string]int64");
  EXPECT_EQ(TypeOf<Sample*>(), PointerTo(TypeOf<Sample>()));
  EXPECT_EQ(TypeOf<Sample*>()->String(), "*sample.Sample");
  EXPECT_EQ(TypeOf<Sample**>()->elem(), TypeOf<Sample*>());
  EXPECT_EQ((TypeOf<std::array<int8_t, 3>>()->String()), "[3]int8");
  EXPECT_EQ(TypeOf<Any>()->kind(), Kind::Interface);
}

TEST(TypeModel, RecordMembersAndBases) {
  const Type* t = TypeOf<Sample>();
  ASSERT_EQ(t->kind(), Kind::Record);
  EXPECT_EQ(t->name(), "Sample");
  EXPECT_EQ(t->module_path(), "kelpwave/sample");
  auto m = t->members();
  // One base plus six fields. Label is not counted, although FindMember reaches it through the
  // base.
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(m[0].name, "Named");
  EXPECT_TRUE(m[0].base);
  EXPECT_EQ(m[0].type, TypeOf<Named>());
  EXPECT_EQ(m[1].name, "Scope");
  EXPECT_EQ(m[1].type, ScopeType());
  EXPECT_EQ(m[1].tag.Get("json"), "scope");
  EXPECT_EQ(m[2].type, Int());
  EXPECT_EQ(m[2].tag.Get("default"), "3");
  EXPECT_TRUE(m[2].exported);
  EXPECT_FALSE(m[3].exported);
  // A base's members count as members of the including record.
  const Member* label = t->FindMember("Label");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->tag.Get("yaml"), "lbl");

  Sample s;
  // The handle refers to s rather than to a copy, so the writes below show up in s itself.
  Value v = Value::Of(s);
  Value lv = v.MemberByName("Label");
  ASSERT_TRUE(lv.valid());
  lv.SetString("x");
  EXPECT_EQ(s.Label, "x");
  v.MemberByName("Scope").SetString("admin");
  EXPECT_EQ(s.scope, "admin");
  EXPECT_FALSE(v.MemberByName("hidden").CanSet());
}

TEST(TypeModel, MethodsSortedWithPromotedOnesAndCallable) {
  const Type* t = TypeOf<Sample>();
  auto ms = t->methods();
  // Sample registers two methods; the third, Describe, comes from Named and is sorted in among
  // them.
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0].name, "Add");
  EXPECT_EQ(ms[1].name, "Describe");  // promoted from the base
  EXPECT_EQ(ms[2].name, "Hello");
  // The receiver is shown as an explicit first parameter of pointer type.
  EXPECT_EQ(ms[0].type->String(), "func(*sample.Sample, int64, string) error");
  EXPECT_EQ(ms[2].type->String(), "func(*sample.Sample) (string, error)");

  Sample s;
  s.scope = "world";
  s.Label = "base";
  Sample* ps = &s;
  Value recv = Value::Of(ps);
  int64_t n = 5;
  std::string why = "because";
  // The Values refer to the local variables, so those must outlive the array.
  Value args[] = {recv, Value::Of(n), Value::Of(why)};
  auto r = t->FindMethod("Add")->Call(args);
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(s.Count, 5);
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_TRUE(r.value[0].As<Error>()->ok());

  // args is not rebuilt: its second entry still refers to n, so the next call sees -1.
  n = -1;
  r = t->FindMethod("Add")->Call(args);
  // The call itself succeeded; Add's refusal is in its result. With n at -1, Add returns early and
  // Count stays 5.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value[0].As<Error>()->message(), "negative: because");

  // The receiver may also be the record itself, not just a pointer to it.
  Value self[] = {Value::Of(s)};
  auto h = t->FindMethod("Hello")->Call(self);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h.value[0].As<std::string>(), "hello world");
  auto d = t->FindMethod("Describe")->Call(self);
  ASSERT_TRUE(d.ok()) << d.error.message();
  EXPECT_EQ(*d.value[0].As<std::string>(), "named base");

  // A wrongly typed argument is an error, not a crash.
  std::string wrong = "x";
  Value bad[] = {recv, Value::Of(wrong), Value::Of(why)};
  EXPECT_FALSE(t->FindMethod("Add")->Call(bad).ok());
  // self holds just the receiver while Add takes three arguments, so a wrong count is reported as
  // an error too.
  EXPECT_FALSE(t->FindMethod("Add")->Call(self).ok());
}

TEST(TypeModel, AnyHoldsValuesInlineAndCompares) {
  Any a(std::string("abc"));
  Any b("abc");
  EXPECT_EQ(a.type(), String());
  EXPECT_TRUE(a == b);
  // The explicit type labels the content without changing its storage, so it is still read as
  // std::string below.
  Any c(ScopeType(), "abc");
  EXPECT_FALSE(a == c);  // the type is part of identity
  EXPECT_EQ(*c.As<std::string>(), "abc");
  Any i(Int(), int64_t{7});
  EXPECT_EQ(*i.As<int64_t>(), 7);
  // Both hold 7, but one is typed Int and the other Int64, so they differ.
  EXPECT_FALSE(i == Any(int64_t{7}));
  Any copy = a;
  Any moved = std::move(copy);
  EXPECT_EQ(*moved.As<std::string>(), "abc");
  EXPECT_FALSE(Any().has_value());
  EXPECT_TRUE(Any() == Any());
  // A null equal function marks a storage that has no comparison, as for this vector.
  EXPECT_EQ(Any(std::vector<std::string>{"a"}).type()->storage().equal, nullptr);

  Any big(std::map<std::string, int64_t>{{"a", 1}});
  Any big2 = big;
  EXPECT_EQ((big2.As<std::map<std::string, int64_t>>()->at("a")), 1);
}

TEST(TypeModel, ZeroValuesAndDeepZeroComparison) {
  Sample s;
  EXPECT_TRUE(Value::Of(s).IsZero());
  s.Tags.push_back("x");
  EXPECT_FALSE(Value::Of(s).IsZero());
  Any z = Any::Zero(TypeOf<Sample>());
  EXPECT_TRUE(z.Ref().IsZero());
  EXPECT_TRUE(Any::Zero(Float64()).Ref().IsZero());
  // In C++ -0.0 == 0.0 holds, yet negative zero does not count as a zero value here.
  EXPECT_FALSE(Any(-0.0).Ref().IsZero());
}

TEST(TypeModel, HandlesOverPointersListsAndMaps) {
  Sample s;
  Value v = Value::Of(s);
  Value child = v.MemberByName("Child");
  EXPECT_TRUE(child.IsNil());
  // NewElem creates a Named and stores it in the null pointer it was called on, which is why the
  // label written through made is seen in s.Child.
  Value made = child.NewElem();
  ASSERT_TRUE(made.valid());
  made.MemberByName("Label").SetString("kid");
  EXPECT_EQ(s.Child->Label, "kid");

  Value tags = v.MemberByName("Tags");
  tags.Resize(2);
  tags.Index(1).SetString("b");
  EXPECT_EQ(s.Tags[1], "b");
  // After Resize(2) the valid indexes are 0 and 1; one past the end gives an invalid handle
  // instead of undefined behaviour.
  EXPECT_FALSE(tags.Index(2).valid());

  Value limits = v.MemberByName("Limits");
  ASSERT_TRUE(limits.MapSet(Any("a"), Any(int64_t{3})).ok());
  // The map's value type is int64, so a string is refused and the 3 stored before stays.
  EXPECT_FALSE(limits.MapSet(Any("a"), Any("3")).ok());
  EXPECT_EQ(s.Limits["a"], 3);

  // The content is itself an Any. Elem and Get both see through to the int8 inside it, not to a
  // nested Any.
  Any holder = Any::Zero(AnyType());
  ASSERT_TRUE(holder.Ref().Set(Any(int8_t{4})).ok());
  EXPECT_EQ(holder.Ref().Elem().type(), Int8());
  EXPECT_EQ(*holder.Ref().Get().As<int8_t>(), 4);
}

// An abstract class passed around as a std::shared_ptr, described as an interface of its own.
struct Greeter {
  virtual ~Greeter() = default;
  virtual std::string Greet() const = 0;
};
struct Hello final : Greeter {
  std::string Greet() const override { return "hello"; }
};

}  // namespace

// The unnamed namespace is closed around this because a specialization must be declared in a
// namespace enclosing its template. It must also come before the first use that would instantiate
// the general form for this pointer type.
template <>
struct Describe<std::shared_ptr<Greeter>> {
  static const Type* Get() {
    static const Type* t = DeclareInterface("Greeter", "kelpwave/sample", StorageOf<std::shared_ptr<Greeter>>());
    return t;
  }
};

namespace {

// Say dereferences g directly, so callers must pass a non-null pointer.
struct Greeting {
  std::tuple<std::string, Error> Say(std::shared_ptr<Greeter> g) { return {g->Greet(), Error()}; }
  static const Type* Reflect() {
    static const Type* t = Record<Greeting>("Greeting", "kelpwave/sample").Method<&Greeting::Say>("Say").Build();
    return t;
  }
};

TEST(TypeModel, InterfaceOverACxxObjectPassesByIdentity) {
  const Type* t = TypeOf<std::shared_ptr<Greeter>>();  // the description wins over "pointer"
  EXPECT_EQ(t->kind(), Kind::Interface);
  // Unlike the interface type of Any, this one stores the shared pointer itself.
  EXPECT_FALSE(t->holds_any());
  EXPECT_EQ(t->String(), "sample.Greeter");
  EXPECT_EQ(t, DeclareInterface("Greeter", "kelpwave/sample", StorageOf<std::shared_ptr<Greeter>>()));

  // The zero value is a null shared pointer, hence nil, zero and printed as <nil>.
  Any zero = Any::Zero(t);
  EXPECT_TRUE(zero.Ref().IsNil());
  EXPECT_TRUE(zero.Ref().IsZero());
  EXPECT_EQ(FormatValue(zero), "<nil>");
  std::shared_ptr<Greeter> g = std::make_shared<Hello>();
  ASSERT_TRUE(zero.Ref().Set(Any(g)).ok());
  EXPECT_FALSE(zero.Ref().IsNil());
  // Shared pointers compare by address, so this proves the same object is held, not a copy.
  EXPECT_EQ(*zero.As<std::shared_ptr<Greeter>>(), g);
  EXPECT_FALSE(zero.Ref().Set(Any("text")).ok());  // only a value of its own type

  // A method call gets the object itself; results can go to the caller's own room.
  Greeting greeting;
  Value args[] = {Value::Of(greeting), Value::Of(g)};
  const Method* say = TypeOf<Greeting>()->FindMethod("Say");
  // One slot for each result of Say: the string, then the error.
  Any results[2];
  ASSERT_TRUE(say->CallInto(args, results).ok());
  EXPECT_EQ(*results[0].As<std::string>(), "hello");
  EXPECT_TRUE(results[1].As<Error>()->ok());
  EXPECT_FALSE(say->CallInto(args, std::span<Any>(results, 1)).ok());  // no room for both
}

// Entries are read left to right, and extra spaces between them are skipped. In the case where
// json lacks its colon, the scan stops there, so the well-formed yaml entry behind it is not
// found. An escaped quote does not end a value and is returned unescaped.
TEST(KeyString, FirstEntryWinsAndMalformedEndsScan) {
  struct Case {
    const char* text;
    const char* key;
    const char* want;
  } cases[] = {
      {R"(json:"serverHandler")", "json", "serverHandler"},
      {R"(json:"a" json:"b")", "json", "a"},
      {R"(json:"a"  yaml:"b")", "yaml", "b"},
      {R"x(annotation:"@Resource(name='SignKey')")x", "annotation", "@Resource(name='SignKey')"},
      {R"(env:"X" default:"[a, b]")", "default", "[a, b]"},
      {R"(json:"a\"q")", "json", "a\"q"},
      {R"(json:"a")", "yaml", ""},
      {R"(json "a" yaml:"b")", "yaml", ""},
      {R"(json:"unterminated)", "json", ""},
      {"", "json", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeyString(c.text).Get(c.key), c.want) << c.text;
  }
}

TEST(Format, QuoteEscapesLikeALiteral) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\x01\x7f", R"("\n\t\x01\x7f")"},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(Format, ValueAndLiteralNotation) {
  EXPECT_EQ(FormatLiteral(Any("abc")), R"("abc")");
  EXPECT_EQ(FormatLiteral(Any()), "<nil>");
  EXPECT_EQ(FormatLiteral(Any(int8_t{-5})), "-5");
  EXPECT_EQ(FormatLiteral(Any(true)), "true");
  EXPECT_EQ(FormatLiteral(Any(1.5)), "1.5");
  EXPECT_EQ(FormatValue(Any(std::vector<std::string>{"a", "b"})), "[a b]");
  EXPECT_EQ(FormatLiteral(Any(std::vector<std::string>{"a", "b"})), R"([]string{"a", "b"})");
  EXPECT_EQ(FormatValue(Any(1e21)), "1e+21");
  // FormatFloat writes all the digits, where FormatValue above switches to an exponent for the
  // same number.
  EXPECT_EQ(FormatFloat(1e21, 64), "1000000000000000000000");
  // The width matters: 0.1f widened to double is about 0.100000001490116, and formatting at 32
  // bits gives the shortest text that identifies the float.
  EXPECT_EQ(FormatFloat(0.1f, 32), "0.1");
  std::vector<std::string> names = {"config.json"};
  EXPECT_EQ(FormatList(names), "[config.json]");
  // The # flag selects the literal notation, which adds the quotes; an Error prints as its
  // message.
  EXPECT_EQ(fmt::format("{}|{:#}|{}", Any("x"), Any("x"), Error("boom")), "x|\"x\"|boom");
}

}  // namespace
}  // namespace kelpwave::types
