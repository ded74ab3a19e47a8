/*
 * Tests the path from annotation text to filled records: splitting an entry into names and
 * attributes, looking the names up among the registered types, and converting attribute text to
 * the kind of the member it belongs to. The splitter, the list and map converters and the options
 * class are also called directly, without the fixture. Cases that need registered annotations use
 * the fixture, which runs the startup steps first; those steps include the registration of the two
 * annotation types declared here. Parses hand their records back in a map keyed by the
 * annotation's pointer type, and most checks read members out of that map.
 */
#include "annotation/annotation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "annotation/internal.h"
#include "startup/startup.h"

namespace kelpwave::annotation {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using types::Any;
using types::KeyString;
using types::TypeOf;

// MatchesRegex has to match the whole text, so a pattern made of this prefix and a message also
// proves that no other line was logged.
constexpr const char* kPlainStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Serves as the type of a nested member and of a pointed-to member, two kinds that the parse
// refuses to assign. Label staying empty shows that nothing was written.
struct Inner {
  std::string Label;
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<Inner>("Inner", "kelpwave/annotation_test").Build();
    return t;
  }
};

// Attributes of every member kind.
struct KindsAnnotation : TypeAnnotation {
  std::string Text;
  std::vector<int64_t> Numbers;
  std::map<std::string, int64_t> Limits;
  std::array<std::string, 2> Pair;
  std::shared_ptr<Inner> Ref;
  Inner Nested;
  int64_t Count = 0;
  bool On = false;
  double Ratio = 0;
  // An ordinary string in C++, but reflected below with ScopeType() as its type. The assignment
  // has to accept that type as well as the plain string.
  std::string Scope;
  Any Anything;
  // Declared as an attribute like the others, yet the parse is expected to leave it empty and to
  // log nothing about it.
  std::string hidden;
  static const types::Type* Reflect() {
    // The static is built on the first call and shared afterwards, so the type keeps one address
    // and can be compared by pointer. The blanks and the ", ignored" in the base's entry are
    // deliberate input: the annotation must still be found as "@test:Kinds".
    static const types::Type* t = types::Record<KindsAnnotation>("KindsAnnotation", "kelpwave/annotation_test")
                                      .Base<TypeAnnotation>(R"(@annotation:" @test:Kinds, ignored ")")
                                      .Field<&KindsAnnotation::Text>("Text", R"(@annotation:"text")")
                                      .Field<&KindsAnnotation::Numbers>("Numbers", R"(@annotation:"numbers")")
                                      .Field<&KindsAnnotation::Limits>("Limits", R"(@annotation:"limits")")
                                      .Field<&KindsAnnotation::Pair>("Pair", R"(@annotation:"pair")")
                                      .Field<&KindsAnnotation::Ref>("Ref", R"(@annotation:"ref")")
                                      .Field<&KindsAnnotation::Nested>("Nested", R"(@annotation:"nested")")
                                      .Field<&KindsAnnotation::Count>("Count", R"(@annotation:"count")")
                                      .Field<&KindsAnnotation::On>("On", R"(@annotation:"on")")
                                      .Field<&KindsAnnotation::Ratio>("Ratio", R"(@annotation:"ratio")")
                                      .Field<&KindsAnnotation::Scope>("Scope", R"(@annotation:"scope")", ScopeType())
                                      .Field<&KindsAnnotation::Anything>("Anything", R"(@annotation:"any")")
                                      .Field<&KindsAnnotation::hidden>("hidden", R"(@annotation:"hidden")")
                                      .Build();
    return t;
  }
};

// Attributes from a base record, with options; a later declaration of a name wins.
struct Common {
  std::string Name;
  std::string Alias;
  static const types::Type* Reflect() {
    // In "name,omitempty,x" the text up to the first comma is the attribute's name, and the rest,
    // "omitempty,x", is kept as its options.
    static const types::Type* t = types::Record<Common>("Common", "kelpwave/annotation_test")
                                      .Field<&Common::Name>("Name", R"(@annotation:"name,omitempty,x")")
                                      .Field<&Common::Alias>("Alias", R"(@annotation:"alias")")
                                      .Build();
    return t;
  }
};
// Three tagged members give two attributes: Common brings "name" and "alias", then Other claims
// "alias" again. Other has to stay after Base<Common>() in the builder chain, since the order of
// declaration decides which member the attribute sets.
struct LayeredAnnotation : TypeAnnotation, Common {
  std::string Other;
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<LayeredAnnotation>("LayeredAnnotation", "kelpwave/annotation_test")
                                      .Base<TypeAnnotation>(R"(@annotation:"@test:Layered")")
                                      .Base<Common>()
                                      .Field<&LayeredAnnotation::Other>("Other", R"(@annotation:"alias")")
                                      .Build();
    return t;
  }
};

// Has a tagged member but no TypeAnnotation base. Registration must refuse it, which shows that a
// tag alone does not make a type an annotation.
struct NotAnnotation {
  std::string Name;
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<NotAnnotation>("NotAnnotation", "kelpwave/annotation_test")
                                      .Field<&NotAnnotation::Name>("Name", R"(@annotation:"name")")
                                      .Build();
    return t;
  }
};

// The test's own annotations register after the catalogue, as a module's would.
KELPWAVE_STARTUP(annotation_test, annotation) {
  // The cases below show whether the registrations took.
  (void)RegisterAnnotation(TypeOf<KindsAnnotation*>());
  (void)RegisterAnnotation(TypeOf<LayeredAnnotation*>());
}

class AnnotationTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so one process calls it many times; the tests count on
  // the repeated calls leaving the registrations in place.
  void SetUp() override { startup::Run(); }

  // Tag wraps the bare text as an `annotation` entry, so cases can be written without the key
  // string's own quoting.
  static types::Result<std::optional<AnnotationMap>> Parse(const std::string& entry) {
    return ParseAnnotation(KeyString(Tag(entry)));
  }

  // The one annotation of `entry`, as R, with the plain log lines the parse wrote.
  template <class R>
  static const R* ParseOne(const std::string& entry, AnnotationMap* keep, std::string* log = nullptr) {
    ::testing::internal::CaptureStderr();
    // Only the parse runs while standard error is captured, so `written` holds nothing else. gtest
    // allows one such capture at a time: no return may come between its start and its end.
    auto [m, err] = Parse(entry);
    std::string written = ::testing::internal::GetCapturedStderr();
    if (log != nullptr) *log = written;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one. The size check below stops the failing case instead.
    EXPECT_FALSE(err) << err.message();
    if (!m || m->size() != 1) {
      ADD_FAILURE() << "not one annotation in " << entry;
      return nullptr;
    }
    *keep = *m;
    // The pointer is taken from the caller's map, not from the local one that ends here. Use it
    // only until `keep` is filled again: a second call with the same map replaces the entry it
    // came from. A record of another type than R gives null.
    return keep->begin()->second.As<R>();
  }
};

// Calls the splitter directly, so names such as "@A" need no registration and attribute values
// stay plain text: "[a, b, c]" is one string here, not yet a list.
TEST(AnnotationGrammar, SplitsEntriesAsWritten) {
  using Split = std::vector<std::pair<std::string, std::map<std::string, std::string>>>;
  struct Case {
    std::string entry;
    Split expected;
  };
  // The value x=(@:[]{}, holds the grammar's own characters and must come back whole, since inside
  // the quotes they have no meaning. Two entries for "@A" are not merged: only b='2' of the second
  // is left.
  const Case cases[] = {
      {"@kelpwave:RESTService()", {{"@kelpwave:RESTService", {}}}},
      {"@kelpwave:RequestMapping(method='POST', entry='/account/signin', params='[signinID, signinPW]')",
       {{"@kelpwave:RequestMapping", {{"method", "POST"}, {"entry", "/account/signin"}, {"params", "[signinID, signinPW]"}}}}},
      // A comma inside the quotes stays; the next attribute comes after the closing quote.
      {"@A(params='[a, b, c]', x='1')", {{"@A", {{"params", "[a, b, c]"}, {"x", "1"}}}}},
      {"@Resource(name='VerifyKey') @Inject()", {{"@Resource", {{"name", "VerifyKey"}}}, {"@Inject", {}}}},
      // Blanks belong to names: before "=", at the start of the first attribute, before "(".
      {"@Resource(name = 'x')", {{"@Resource", {{"name ", "x"}}}}},
      {"@A( name='x',  next='y' )", {{"@A", {{" name", "x"}, {"next", "y"}}}}},
      {"@Resource (name='x')", {{"@Resource ", {{"name", "x"}}}}},
      {"@A(a='1' , b='2',c='3')", {{"@A", {{"a", "1"}, {"b", "2"}, {"c", "3"}}}}},
      {"@A(a='1')@B(b='2')", {{"@A", {{"a", "1"}}}, {"@B", {{"b", "2"}}}}},
      {"@A(a='1') text between is ignored, @B()", {{"@A", {{"a", "1"}}}, {"@B", {}}}},
      // Later duplicates replace earlier ones.
      {"@A(a='1') @A(b='2')", {{"@A", {{"b", "2"}}}}},
      {"@A(a='1', a='2')", {{"@A", {{"a", "2"}}}}},
      {"@A(v='x=(@:[]{},')", {{"@A", {{"v", "x=(@:[]{},"}}}}},
      {"@A(a='', b='')", {{"@A", {{"a", ""}, {"b", ""}}}}},
      {"@A(a='1',)", {{"@A", {{"a", "1"}}}}},
      // Text after the closing quote, before the comma, is not looked at; no "=" ends the list.
      {"@A(a='1'junk, b='2')", {{"@A", {{"a", "1"}, {"b", "2"}}}}},
      {"@A(name)", {{"@A", {}}}},
      {"@A(a='1', rest)", {{"@A", {{"a", "1"}}}}},
      {"no annotation here", {}},
      {"(parentheses) but no at", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto [split, err] = internal::splitAnnotation(c.entry);
    ASSERT_FALSE(err) << err.message();
    // Annotations are compared in the order they are written; attributes go through a std::map, so
    // their order is not checked.
    Split got;
    for (const internal::SplitAnnotation& a : split) {
      std::map<std::string, std::string> attributes;
      // emplace keeps the first of two equal keys. If the splitter still listed both values of
      // "a='1', a='2'" in order, this would store "1" and the case would fail, so the replacing
      // must happen in the splitter.
      for (const auto& [k, v] : a.attributes) attributes.emplace(k, v);
      got.emplace_back(a.name, attributes);
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(AnnotationGrammar, MalformedTextFailsNamingIt) {
  struct Case {
    std::string entry, what;
  };
  // The raw strings use the delimiter x because some texts contain a parenthesis followed by a
  // quote, which would end a plain raw string early. In "@A()) @B()" the second ")" has no open
  // "(" left, hence its message. A "(" ahead of the "@" is an error only when an "@" follows:
  // "(parentheses) but no at" splits to nothing in the test above.
  const Case cases[] = {
      {"@Resource", R"x("@" without "(")x"},
      {"@A() @B", R"x("@" without "(")x"},
      {"@A(name='x'", R"x("(" without ")")x"},
      {"@A)(", R"x(")" before "(")x"},
      {"@A()) @B()", R"x(")" before "(")x"},
      {"(x) @A()", R"x("(" before "@")x"},
      {"@A() (@B()", R"x("(" before "@")x"},
      {"@A(name=x)", R"x("=" without a quoted value)x"},
      {"@A(a='1', b=)", R"x("=" without a quoted value)x"},
      {"@A(a=, b='2')", R"x("=" without a quoted value)x"},
      {"@A(name='x)", "unterminated quote"},
      {"@A(a='1', b='2)", "unterminated quote"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto [split, err] = internal::splitAnnotation(c.entry);
    // The whole message is compared, so it must quote the complete entry, not just the annotation
    // at fault.
    EXPECT_EQ(err.message(), "Malformed annotation " + types::Quote(c.entry) + ": " + c.what);
  }
}

TEST_F(AnnotationTest, ParsesTheCatalogue) {
  auto [m, err] = Parse("@kelpwave:RESTService()");
  ASSERT_FALSE(err);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 1u);
  // The key is the pointer type while As takes the record type. at() throws on a missing key,
  // which would fail the test here.
  const AnnotationPtr& rest = m->at(TypeOf<RESTServiceAnnotation*>());
  EXPECT_EQ(rest.type(), TypeOf<RESTServiceAnnotation*>());
  EXPECT_NE(rest.As<RESTServiceAnnotation>(), nullptr);
  // Asking for a type other than the one held gives null, not a reinterpreted pointer.
  EXPECT_EQ(rest.As<ResourceAnnotation>(), nullptr);

  AnnotationMap keep;
  auto* rm = ParseOne<RequestMappingAnnotation>(
      "@kelpwave:RequestMapping(method='POST', entry='/account/signin', params='[signinID, signinPW]')", &keep);
  ASSERT_NE(rm, nullptr);
  EXPECT_EQ(rm->Method, "POST");
  EXPECT_EQ(rm->Entry, "/account/signin");
  // The brackets are dropped, the text is split at the comma and the blank before signinPW is
  // trimmed.
  EXPECT_THAT(rm->Params, ElementsAre("signinID", "signinPW"));

  auto [two, two_err] = Parse("@Resource(name='VerifyKey') @Inject()");
  ASSERT_FALSE(two_err);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(two->at(TypeOf<ResourceAnnotation*>()).As<ResourceAnnotation>()->Name, "VerifyKey");
  // An attribute that is not given leaves its member at the default.
  EXPECT_EQ(two->at(TypeOf<InjectAnnotation*>()).As<InjectAnnotation>()->Name, "");

  auto* c = ParseOne<ComponentAnnotation>("@Component(name='store', scope='singleton', initMethod='Init')", &keep);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Name, "store");
  EXPECT_EQ(c->Scope, "singleton");
  EXPECT_EQ(c->InitMethod, "Init");
  // The value reads as a plain string above, but the reflected member must still report the scope
  // type it was declared with.
  EXPECT_EQ(keep.begin()->second.Record().MemberByName("Scope").type(), ScopeType());

  // Every parse makes records of its own.
  auto [again, again_err] = Parse("@kelpwave:RESTService()");
  // The first map is still alive, so its record's address cannot have been reused, and different
  // pointers really mean different records.
  EXPECT_NE(again->at(TypeOf<RESTServiceAnnotation*>()).As<RESTServiceAnnotation>(),
            rest.As<RESTServiceAnnotation>());
}

TEST_F(AnnotationTest, EntriesWithoutAnnotationsYieldNoMap) {
  // These are whole key strings, passed without Tag, so that a missing entry and an entry under
  // another key can be tried beside empty, blank and "@"-less text. The answer is an absent map,
  // not an empty one, and no error.
  for (const char* tag : {"", R"(json:"x")", R"(annotation:"")", R"(annotation:"    ")", R"x(annotation:"no at (here)")x"}) {
    SCOPED_TRACE(tag);
    auto [m, err] = ParseAnnotation(KeyString(tag));
    EXPECT_FALSE(err);
    EXPECT_FALSE(m.has_value());
  }
}

TEST_F(AnnotationTest, FailuresYieldNoMap) {
  struct Case {
    std::string entry, message;
  };
  // "@Resource " splits without error, as the blank belongs to the name, and fails only at the
  // lookup. In the other two cases the first annotation is good, but an error in the second
  // discards it too.
  const Case cases[] = {
      {"@Resource (name='x')", "There is no annotation[@Resource ]"},
      {"@kelpwave:RESTService() @Missing()", "There is no annotation[@Missing]"},
      {"@kelpwave:RESTService() @Resource", R"(Malformed annotation "@kelpwave:RESTService() @Resource": "@" without "(")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto [m, err] = Parse(c.entry);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_FALSE(m.has_value());
  }
}

TEST_F(AnnotationTest, UndeclaredAttributesAreLoggedAndSkipped) {
  AnnotationMap keep;
  std::string log;
  // The attribute's name is "name " with its blank, which is not the declared "name". The parse
  // still succeeds and the value is dropped, so Name stays empty.
  auto* r = ParseOne<ResourceAnnotation>("@Resource(name = 'x')", &keep, &log);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Name, "");
  EXPECT_THAT(log, MatchesRegex(std::string(kPlainStamp) + R"(Attribute\[name \] of Type\[ResourceAnnotation\] is not exist)" + "\n"));
}

TEST_F(AnnotationTest, AttributesAreAssignedByMemberKind) {
  AnnotationMap keep;
  std::string log;
  auto* k = ParseOne<KindsAnnotation>(
      "@test:Kinds(text=' as is ', numbers='x[1, 2 ,3]y', limits='{a: 1, b : 2, a: 3}', pair='[a, b]', ref='r', "
      "nested='n', count='-7', on='true', ratio='0.5', scope='request', any='free', hidden='h')",
      &keep, &log);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->Text, " as is ");
  // The text outside the brackets, "x" and "y", is ignored, and the blanks around each number are
  // trimmed.
  EXPECT_THAT(k->Numbers, ElementsAre(1, 2, 3));
  // The key "a" appears twice, as 1 and then as 3, and the later value wins. Unlike these items,
  // the plain string ' as is ' above keeps its blanks.
  EXPECT_EQ(k->Limits, (std::map<std::string, int64_t>{{"a", 3}, {"b", 2}}));
  // An array, a pointer and a nested record cannot be set from text. Each is left at its default
  // with one log line, and the attributes after them are still assigned.
  EXPECT_EQ(k->Pair, (std::array<std::string, 2>{}));
  EXPECT_EQ(k->Ref, nullptr);
  EXPECT_EQ(k->Nested.Label, "");
  EXPECT_EQ(k->Count, -7);
  EXPECT_TRUE(k->On);
  EXPECT_EQ(k->Ratio, 0.5);
  EXPECT_EQ(k->Scope, "request");
  ASSERT_NE(k->Anything.As<std::string>(), nullptr);
  EXPECT_EQ(*k->Anything.As<std::string>(), "free");
  EXPECT_EQ(k->hidden, "");  // not exported: not written
  EXPECT_THAT(log, MatchesRegex(std::string(kPlainStamp) + "Array not support\n" + kPlainStamp +
                                "Pointer not support\n" + kPlainStamp + "Struct not support\n"));

  // Values that do not convert leave their members as they were, silently.
  k = ParseOne<KindsAnnotation>(
      "@test:Kinds(numbers='1, 2', limits='{}', count='seven', on='yes', ratio='[1]')", &keep, &log);
  ASSERT_NE(k, nullptr);
  // '1, 2' has no brackets, so the list conversion fails as a whole and no leading numbers are
  // kept.
  EXPECT_TRUE(k->Numbers.empty());
  EXPECT_TRUE(k->Limits.empty());
  EXPECT_EQ(k->Count, 0);
  // "yes" is not taken as a boolean.
  EXPECT_FALSE(k->On);
  EXPECT_EQ(k->Ratio, 0);
  // ParseOne overwrites `log` even when nothing was written, so the three lines of the parse
  // before are gone and an empty string proves this one was silent.
  EXPECT_EQ(log, "");

  auto* rm = ParseOne<RequestMappingAnnotation>("@kelpwave:RequestMapping(params='[]')", &keep);
  ASSERT_NE(rm, nullptr);
  // Empty brackets give a list of one empty string, not an empty list: the text between them is a
  // single, empty item.
  EXPECT_THAT(rm->Params, ElementsAre(""));
  rm = ParseOne<RequestMappingAnnotation>("@kelpwave:RequestMapping(params='[x, 1]')", &keep);
  // The member's type decides the conversion: 1 stays the text "1" in a list of strings.
  EXPECT_THAT(rm->Params, ElementsAre("x", "1"));
}

// Calls the converters directly, where the errors can be seen; a parse that meets the same
// failures logs nothing and leaves the member alone.
TEST(AnnotationValues, ListAndMapValues) {
  const types::Type* list = TypeOf<std::vector<int64_t>>();
  const types::Type* map = TypeOf<std::map<std::string, int64_t>>();
  struct Case {
    std::string value;
    const types::Type* type;
    std::string message;  // empty: converts
  };
  // "][1]" converts although a "]" comes first. A map item must have exactly one ":", so "b" and
  // "b:2:3" are both refused and named in the message. "{}" fails for the same reason: its one
  // item is empty, and so is the end of the message.
  const Case cases[] = {
      {"1, 2", list, "Value is not contain ["},
      {"[1, 2", list, "Value is not contain ]"},
      {"][1]", list, ""},
      {"[1, x]", list, "Can not convert '\"x\"' of type 'string' to 'int64', reason: "},
      {"a: 1", map, "Value is not contain {"},
      {"{a: 1", map, "Value is not contain }"},
      {"{}", map, "Map Value format k:v but "},
      {"{a: 1, b}", map, "Map Value format k:v but  b"},
      {"{a: 1, b:2:3}", map, "Map Value format k:v but  b:2:3"},
      {"{a: x}", map, "Can not convert"},
      {"pre{ a :1 }post", map, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Type descriptors are compared by address, so the case's type pointer is enough to choose the
    // converter.
    auto [v, err] = c.type == list ? internal::convertSlice(c.value, c.type) : internal::convertMap(c.value, c.type);
    if (c.message.empty()) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(v.type(), c.type);
    } else if (c.message.starts_with("Can not")) {
      // Only the start is compared; the reason that the number conversion gives at the end of the
      // message is left open.
      EXPECT_THAT(err.message(), ::testing::StartsWith(c.message));
    } else {
      EXPECT_EQ(err.message(), c.message);
    }
  }
}

TEST_F(AnnotationTest, RegistrationReadsNamesAndAttributes) {
  const AnnotationDefinition* kinds = FindAnnotation("@test:Kinds");
  ASSERT_NE(kinds, nullptr);
  // A definition holds both types: t is the pointer type that keys a parsed map, rt the record
  // type itself.
  EXPECT_EQ(kinds->t, TypeOf<KindsAnnotation*>());
  EXPECT_EQ(kinds->rt, TypeOf<KindsAnnotation>());
  // Definitions list members by attribute name, here "any", which need not resemble the member's
  // own name.
  EXPECT_EQ(kinds->fields.at("any").fieldName, "Anything");

  // Attributes of a base record count; a later declaration of a name replaces an earlier one.
  const AnnotationDefinition* layered = FindAnnotation("@test:Layered");
  ASSERT_NE(layered, nullptr);
  ASSERT_EQ(layered->fields.size(), 2u);
  EXPECT_EQ(layered->fields.at("name").fieldName, "Name");
  EXPECT_EQ(layered->fields.at("name").options.text(), "omitempty,x");
  EXPECT_EQ(layered->fields.at("alias").fieldName, "Other");

  // A name can be registered once. The refused second call must leave the existing definition in
  // place, which the lookup after it checks.
  EXPECT_EQ(RegisterAnnotation(TypeOf<RESTServiceAnnotation*>()).message(),
            "DI: name[@kelpwave:RESTService] of annotation exist already");
  EXPECT_EQ(FindAnnotation("@kelpwave:RESTService")->t, TypeOf<RESTServiceAnnotation*>());
  EXPECT_EQ(RegisterAnnotation(TypeOf<NotAnnotation*>()).message(), "DI: This type[NotAnnotation] is not Annotation");
  EXPECT_EQ(RegisterAnnotation(TypeOf<int64_t>()).message(), "DI: This type[int64] is not Annotation");
  // Null is a valid argument that gives an error; the message then has nothing between its
  // brackets.
  EXPECT_EQ(RegisterAnnotation(nullptr).message(), "DI: This type[] is not Annotation");
  EXPECT_EQ(FindAnnotation("@Missing"), nullptr);
}

TEST(AnnotationOptions, ContainsMatchesWholeItems) {
  // Items are split at the commas and not trimmed, so the third one is " y" with its blank. A part
  // of an item, such as "omit", does not match.
  anotationMetaOptions options("omitempty,x, y");
  EXPECT_TRUE(options.Contains("omitempty"));
  EXPECT_TRUE(options.Contains("x"));
  EXPECT_TRUE(options.Contains(" y"));
  EXPECT_FALSE(options.Contains("y"));
  EXPECT_FALSE(options.Contains("omit"));
  // Options built from nothing hold no items, not even an empty one, whereas "a,,b" has an empty
  // item between its commas.
  EXPECT_FALSE(anotationMetaOptions().Contains(""));
  EXPECT_TRUE(anotationMetaOptions("a,,b").Contains(""));
}

TEST_F(AnnotationTest, ParsesFromManyThreadsWhileOthersRegister) {
  // Registered nowhere but in this test: the name must still be free when the thread below
  // registers it, because a second registration is refused.
  struct LateAnnotation : TypeAnnotation {
    static const types::Type* Reflect() {
      static const types::Type* t = types::Record<LateAnnotation>("LateAnnotation", "kelpwave/annotation_test")
                                        .Base<TypeAnnotation>(R"(@annotation:"@test:Late")")
                                        .Build();
      return t;
    }
  };
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i) {
    // The 8 threads make 4000 parses in all while one more registers. They only count wrong
    // results, and the total is checked once they have ended.
    threads.emplace_back([&] {
      for (int n = 0; n < 500; ++n) {
        auto [m, err] = Parse("@kelpwave:RequestMapping(method='GET', params='[a, b]') @Inject()");
        if (err || !m || m->size() != 2 ||
            m->at(TypeOf<RequestMappingAnnotation*>()).As<RequestMappingAnnotation>()->Params.size() != 2) {
          ++wrong;
        }
      }
    });
  }
  threads.emplace_back([] { EXPECT_FALSE(RegisterAnnotation(TypeOf<LateAnnotation*>())); });
  // Joining comes first: the threads use `wrong` by reference, and both the count and the late
  // registration are final only after it.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_NE(FindAnnotation("@test:Late"), nullptr);
}

}  // namespace
}  // namespace kelpwave::annotation
