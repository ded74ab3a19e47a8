// The readers and the shared decoder, without files or environment.
#include "configuration/document.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "types/types.h"

namespace kelpwave::configuration {
namespace {

using types::Any;
using types::Value;

// Parses JSON, YAML and TOML texts into a Node tree and decodes that tree into C++ records,
// checking values, error messages and limits. The records at the top each describe their members
// in a static Reflect, and the key strings given there decide which document key fills which
// member. A KeyRule picks the reader and is then passed to Decode, so one record can use different
// keys per format. The Decode tests mainly run both steps through DecodeText, while the Readers
// tests look at the parsed tree or its error. The input is held in the source, so a run depends on
// no outside state.
struct Limits {
  // The narrow widths here and in Port are for the range checks: -128 and 65535 still fit, 128 and
  // 70000 must give overflow errors.
  int8_t Small = 0;
  uint16_t Port = 0;
  float Ratio = 0;
  double Weight = 0;
  bool On = false;
  // Filled from a whole number of nanoseconds, so 30000000000 is 30 seconds; a string such as "5s"
  // is refused.
  std::chrono::nanoseconds Timeout{};
  std::string Text;
  // The local static is built on the first call and kept, so later calls return the same
  // descriptor pointer.
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<Limits>("Limits", "kelpwave/configtest")
                                      .Field<&Limits::Small>("Small", R"(json:"small")")
                                      .Field<&Limits::Port>("Port", R"(json:"port")")
                                      .Field<&Limits::Ratio>("Ratio", R"(json:"ratio")")
                                      .Field<&Limits::Weight>("Weight", R"(json:"weight")")
                                      .Field<&Limits::On>("On", R"(json:"on")")
                                      .Field<&Limits::Timeout>("Timeout", R"(json:"timeout")")
                                      .Field<&Limits::Text>("Text", R"(json:"text")")
                                      .Build();
    return t;
  }
};

// Port has a different key in each format, while Host has only a json entry, which YAML falls back
// to. Tests build this with Inner{"host", 1}, so the member order matters and a constructor would
// break them.
struct Inner {
  std::string Host;
  int64_t Port = 0;
  static const types::Type* Reflect() {
    // types::Int() makes errors call Port's type "int", although the member is an int64_t; a plain
    // int64_t, as in Counts, is reported as "int64".
    static const types::Type* t = types::Record<Inner>("Inner", "kelpwave/configtest")
                                      .Field<&Inner::Host>("Host", R"(json:"host")")
                                      .Field<&Inner::Port>("Port", R"(json:"port" yaml:"p" toml:"tp")", types::Int())
                                      .Build();
    return t;
  }
};

// Registered as a base of Shape without a key, so its members are looked up at Shape's own level.
struct Layer {
  std::string Name;    // hidden by Shape's own "name"
  std::string Region;  // promoted
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<Layer>("Layer", "kelpwave/configtest")
                                      .Field<&Layer::Name>("Name", R"(json:"name")")
                                      .Field<&Layer::Region>("Region", R"(json:"region")")
                                      .Build();
    return t;
  }
};

// Registered as a base of Shape with the key "keyed", so Zone is reached as keyed.zone and not as
// a top-level zone.
struct Keyed {
  std::string Zone;
  static const types::Type* Reflect() {
    static const types::Type* t =
        types::Record<Keyed>("Keyed", "kelpwave/configtest").Field<&Keyed::Zone>("Zone", R"(json:"zone")").Build();
    return t;
  }
};

// Holds one member for each kind of target the decoder handles: bases, lists, fixed arrays, maps,
// pointers and any-values. Name is declared here and in Layer, so the base's copy can only be
// reached as s.Layer::Name.
struct Shape : Layer, Keyed {
  std::string Name;
  std::string Plain;  // no key string: its own name
  std::string Omit;
  // Its key string is "-", which takes it out of decoding: neither "Skipped" nor "-" in a document
  // fills it.
  std::string Skipped;
  // Passed over although its key string is json:"hidden"; the lower-case registered name is what
  // sets it apart from the members that are filled.
  std::string hidden;
  std::vector<Inner> Items;
  std::array<int64_t, 2> Pair{};
  std::map<std::string, int64_t> Counts;
  // Document keys are text, so they are converted to int64: "10" becomes 10, and "x" is an error.
  std::map<int64_t, std::string> ByNumber;
  std::shared_ptr<Inner> Ptr;
  // Two levels of ownership, so decoding into an empty one has to allocate both the outer and the
  // inner pointer.
  std::shared_ptr<std::shared_ptr<Inner>> PtrPtr;
  Any Extra;
  std::map<std::string, Any> Fields;
  static const types::Type* Reflect() {
    // The order and spelling here matter to the tests: the names are matched with case, and a
    // member without a key string, like Plain, is found under its registered name.
    static const types::Type* t = types::Record<Shape>("Shape", "kelpwave/configtest")
                                      .Base<Layer>()
                                      .Base<Keyed>(R"(json:"keyed")")
                                      .Field<&Shape::Name>("Name", R"(json:"name")")
                                      .Field<&Shape::Plain>("Plain")
                                      .Field<&Shape::Omit>("Omit", R"(json:"omit,omitempty")")
                                      .Field<&Shape::Skipped>("Skipped", R"(json:"-")")
                                      .Field<&Shape::hidden>("hidden", R"(json:"hidden")")
                                      .Field<&Shape::Items>("Items", R"(json:"items")")
                                      .Field<&Shape::Pair>("Pair", R"(json:"pair")")
                                      .Field<&Shape::Counts>("Counts", R"(json:"counts")")
                                      .Field<&Shape::ByNumber>("ByNumber", R"(json:"byNumber")")
                                      .Field<&Shape::Ptr>("Ptr", R"(json:"ptr")")
                                      .Field<&Shape::PtrPtr>("PtrPtr", R"(json:"ptrPtr")")
                                      .Field<&Shape::Extra>("Extra", R"(json:"extra")")
                                      .Field<&Shape::Fields>("Fields", R"(json:"fields")")
                                      .Build();
    return t;
  }
};

// Runs the reader for the rule, then decodes into the object the target refers to. A reader error
// is returned before Decode is called, so the object is then unchanged. A rule that is neither
// Json nor Yaml goes to the TOML reader.
types::Error DecodeText(std::string_view text, KeyRule rule, Value target) {
  types::Result<Node> doc = rule == KeyRule::Json   ? ParseJSON(text)
                            : rule == KeyRule::Yaml ? ParseYAML(text)
                                                    : ParseTOML(text);
  if (doc.error) return doc.error;
  return Decode(doc.value, target, rule);
}

// The members that must not be written start as "kept", so a wrong write shows up. The unknown key
// with its nested list must be ignored without an error.
TEST(Decode, RecordKeysBasesAndSkippedMembers) {
  Shape s;
  s.Skipped = "kept";
  s.hidden = "kept";
  s.Plain = "old";
  ASSERT_FALSE(DecodeText(R"({"name":"own","region":"eu","keyed":{"zone":"z1"},"Plain":"p","omit":"o",
                              "Skipped":"x","-":"x","hidden":"x","unknown":{"deep":[1,2]}})",
                          KeyRule::Json, Value::Of(s)));
  EXPECT_EQ(s.Name, "own");
  EXPECT_EQ(s.Layer::Name, "");  // hidden by the record's own member
  EXPECT_EQ(s.Region, "eu");     // promoted from a base without a key
  EXPECT_EQ(s.Zone, "z1");       // a base with a key of its own is an object
  EXPECT_EQ(s.Plain, "p");
  EXPECT_EQ(s.Omit, "o");
  EXPECT_EQ(s.Skipped, "kept");
  EXPECT_EQ(s.hidden, "kept");
}

// The keys Decode passes over, and only those: by the key rule of the format, through bases,
// pointers and lists, never inside maps' keys or any-values, and never the "-" member's or
// an unexported member's key read as known.
TEST(UnknownKeys, NameEveryKeyDecodePassesOver) {
  // The unknown list is compared whole, so the order, the count and the exact paths matter; an
  // empty list means that every key was either known or is data.
  struct Case {
    std::string text;
    KeyRule rule;
    std::vector<std::string> unknown;
  };
  // List positions in a path count from 0: in items, the second element's misspelt "hots" gives
  // items[1].hots. Keys of a nested record are joined with a dot, as in keyed.zoen.
  const std::vector<Case> cases = {
      {R"({"name":"n","region":"r","keyed":{"zone":"z"},"Plain":"p","omit":"o"})", KeyRule::Json, {}},
      {R"({"nmae":"n","keyed":{"zoen":"z"},"Skipped":"x","hidden":"x","plain":"case matters"})",
       KeyRule::Json,
       {"nmae", "keyed.zoen", "Skipped", "hidden", "plain"}},
      {R"({"items":[{"host":"a"},{"hots":"b","port":1}],"ptr":{"prot":1},"ptrPtr":{"host":"h","x":1}})",
       KeyRule::Json,
       {"items[1].hots", "ptr.prot", "ptrPtr.x"}},
      // Map keys are data; a map's values are still looked into (here plain numbers).
      {R"({"counts":{"anything":1},"fields":{"free":{"form":true}},"extra":{"also":"free"}})", KeyRule::Json, {}},
      // A node of the wrong kind is Decode's error, not an unknown key.
      {R"({"items":{"host":"a"},"ptr":[1]})", KeyRule::Json, {}},
      // YAML and TOML take their own keys first.
      {"items:\n  - p: 1\n    port: 2\n", KeyRule::Yaml, {"items[0].port"}},
      {"[[items]]\ntp = 1\np = 2\n", KeyRule::Toml, {"items[0].p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Parsed here and not through DecodeText, because UnknownKeys needs the tree itself.
    types::Result<Node> doc = c.rule == KeyRule::Json   ? ParseJSON(c.text)
                              : c.rule == KeyRule::Yaml ? ParseYAML(c.text)
                                                        : ParseTOML(c.text);
    ASSERT_FALSE(doc.error) << doc.error.message();
    std::vector<std::string> found;
    // Only the type is passed, not an object: the check compares the tree with the descriptor and
    // fills nothing.
    for (const UnknownKey& k : UnknownKeys(doc.value, types::TypeOf<Shape>(), c.rule)) found.push_back(k.path);
    EXPECT_EQ(found, c.unknown);
  }
  // Positions come from the readers that know them.
  auto [yaml, err] = ParseYAML("name: a\nnmae: b\n");
  ASSERT_FALSE(err);
  // Passes the pointer type Shape* on purpose: the check has to look through it to the record's
  // keys.
  std::vector<UnknownKey> keys = UnknownKeys(yaml, types::TypeOf<Shape*>(), KeyRule::Yaml);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].path, "nmae");
  EXPECT_EQ(keys[0].line, 2);
}

// The texts carry port, p and tp with different numbers, so the value that arrives tells which key
// was used: 1 for JSON, 2 for YAML, 3 for TOML.
TEST(Decode, KeyRulePerFormat) {
  struct Case {
    KeyRule rule;
    std::string text;
    int64_t port;
  };
  for (const Case& c : std::vector<Case>{
           {KeyRule::Json, R"({"port": 1, "p": 2, "tp": 3})", 1},
           {KeyRule::Yaml, "port: 1\np: 2\ntp: 3\n", 2},
           {KeyRule::Yaml, "port: 1\n", 0},  // the yaml entry replaces the json name
           {KeyRule::Toml, "port = 1\np = 2\ntp = 3\n", 3},
       }) {
    Inner in;
    ASSERT_FALSE(DecodeText(c.text, c.rule, Value::Of(in))) << c.text;
    EXPECT_EQ(in.Port, c.port) << c.text;
  }
  // A member without a yaml entry is found by its json key; Port differs only because it has a
  // yaml entry.
  Inner in;  // no yaml entry: the json name
  ASSERT_FALSE(DecodeText("host: h\n", KeyRule::Yaml, Value::Of(in)));
  EXPECT_EQ(in.Host, "h");
}

// Each row decodes one text into a fresh Limits and expects either success or an error starting
// with the given text.
TEST(Decode, ScalarsByTargetType) {
  struct Case {
    KeyRule rule;
    std::string text;
    std::string error;  // empty: success
  };
  // Scalars are not converted between kinds: a quoted "1" does not become a number, 1 does not
  // become a bool, and 1.5 does not become an integer. A whole number may fill a double, as weight
  // does with 2. In YAML an unquoted abc is reported as a "value", a quoted '5' as a "string".
  for (const Case& c : std::vector<Case>{
           {KeyRule::Json, R"({"small": -128, "port": 65535, "ratio": 1.5, "weight": 2, "on": true})", ""},
           {KeyRule::Json, R"({"small": 128})", "json: number 128 overflows int8 at small"},
           {KeyRule::Json, R"({"port": -1})", "json: number -1 overflows uint16 at port"},
           {KeyRule::Json, R"({"port": 70000})", "json: number 70000 overflows uint16 at port"},
           {KeyRule::Json, R"({"port": 18446744073709551615})", "json: number 18446744073709551615 overflows uint16"},
           {KeyRule::Json, R"({"small": "1"})", R"(json: cannot decode string "1" into int8 at small)"},
           {KeyRule::Json, R"({"small": 1.5})", "json: cannot decode float 1.5 into int8 at small"},
           {KeyRule::Json, R"({"on": 1})", "json: cannot decode int 1 into bool at on"},
           {KeyRule::Json, R"({"text": 5})", "json: cannot decode int 5 into string at text"},
           {KeyRule::Json, R"({"text": {}})", "json: cannot decode mapping into string at text"},
           {KeyRule::Json, R"({"ratio": 1e300})", "json: number 1e300 overflows float32 at ratio"},
           {KeyRule::Json, R"({"timeout": "5s"})", R"(json: cannot decode string "5s" into time.Duration)"},
           {KeyRule::Json, R"([1])", "json: cannot decode list into configtest.Limits"},
           {KeyRule::Yaml, "small: abc\n", R"(yaml: cannot decode value "abc" into int8 at small (line 1, column 8))"},
           {KeyRule::Yaml, "small: '5'\n", R"(yaml: cannot decode string "5" into int8 at small (line 1, column 8))"},
           {KeyRule::Yaml, "on: yes\n", R"(yaml: cannot decode value "yes" into bool at on)"},
           {KeyRule::Yaml, "small: 99999999999999999999999\n", "yaml: number 99999999999999999999999 overflows int8"},
           {KeyRule::Toml, "small = 'x'\n", R"(toml: cannot decode string "x" into int8 at small (line 1, column 9))"},
       }) {
    Limits l;
    types::Error err = DecodeText(c.text, c.rule, Value::Of(l));
    // The expected values belong to the single row without an error, so a second successful row
    // would need its own checks.
    if (c.error.empty()) {
      ASSERT_FALSE(err) << c.text << ": " << err.message();
      EXPECT_EQ(l.Small, -128);
      EXPECT_EQ(l.Port, 65535);
      EXPECT_FLOAT_EQ(l.Ratio, 1.5f);
      EXPECT_DOUBLE_EQ(l.Weight, 2);
      EXPECT_TRUE(l.On);
    } else {
      ASSERT_TRUE(err) << c.text;
      // Only the beginning is compared, so a row may leave out the path or the position that
      // follows.
      EXPECT_EQ(err.message().substr(0, c.error.size()), c.error) << c.text;
    }
  }
}

// An unquoted YAML scalar reaches a string member exactly as written: 010 keeps its leading zero
// and 1.50 its last digit, where a reader that typed it first would lose them.
TEST(Decode, YamlPlainScalarsAreUntyped) {
  struct Case {
    std::string yaml;
    std::string text;  // what a string member receives
  };
  for (const Case& c : std::vector<Case>{
           {"text: 8080", "8080"},
           {"text: true", "true"},
           {"text: 010", "010"},
           {"text: 1.50", "1.50"},
           {"text: '8080'", "8080"},
           {"text: localhost:8080", "localhost:8080"},
           {"text: two words", "two words"},
       }) {
    Limits l;
    ASSERT_FALSE(DecodeText(c.yaml, KeyRule::Yaml, Value::Of(l))) << c.yaml;
    EXPECT_EQ(l.Text, c.text) << c.yaml;
  }
  Limits l;
  // The same kind of unquoted text is read as a number or bool once the member asks for one: 0o17
  // is octal, 1 * 8 + 7 = 15, and TRUE is accepted in capitals.
  ASSERT_FALSE(DecodeText("port: 0o17\nweight: .inf\non: TRUE\ntimeout: 30000000000\nsmall: -12\n", KeyRule::Yaml,
                          Value::Of(l)));
  EXPECT_EQ(l.Port, 15);
  EXPECT_TRUE(std::isinf(l.Weight));
  EXPECT_TRUE(l.On);
  EXPECT_EQ(l.Timeout, std::chrono::seconds(30));
  EXPECT_EQ(l.Small, -12);
}

// The members are filled beforehand because the kinds differ in what happens to old content: a
// list is replaced, a map is merged, and a set pointer keeps its record.
TEST(Decode, ContainersPointersAndAny) {
  Shape s;
  s.Items = {Inner{"old", 1}, Inner{"old", 2}, Inner{"old", 3}};
  s.Counts = {{"keep", 1}, {"a", 0}};
  s.Ptr = std::make_shared<Inner>(Inner{"kept", 7});
  ASSERT_FALSE(DecodeText(R"({"items":[{"host":"a"},{"port":2}], "pair":[5], "counts":{"a":2,"b":3},
                             "byNumber":{"10":"ten","-1":"minus"}, "ptr":{"port":8}, "ptrPtr":{"host":"pp"},
                             "extra":{"n":1,"f":1.5,"s":"x","l":[true,null],"big":18446744073709551615},
                             "fields":{"k":"v"}})",
                          KeyRule::Json, Value::Of(s)));
  ASSERT_EQ(s.Items.size(), 2u);  // replaced by fresh elements
  EXPECT_EQ(s.Items[0].Host, "a");
  EXPECT_EQ(s.Items[0].Port, 0);
  EXPECT_EQ(s.Items[1].Host, "");
  EXPECT_EQ(s.Items[1].Port, 2);
  // One value for two slots is accepted and the second slot reads 0; three values would be an
  // error.
  EXPECT_EQ(s.Pair, (std::array<int64_t, 2>{5, 0}));
  // "a" is overwritten, "b" is added, and "keep", which the document does not mention, stays.
  EXPECT_EQ(s.Counts, (std::map<std::string, int64_t>{{"keep", 1}, {"a", 2}, {"b", 3}}));
  EXPECT_EQ(s.ByNumber, (std::map<int64_t, std::string>{{10, "ten"}, {-1, "minus"}}));
  ASSERT_TRUE(s.Ptr);
  EXPECT_EQ(s.Ptr->Host, "kept");  // decoded into the existing record
  EXPECT_EQ(s.Ptr->Port, 8);
  // Both levels started out null, so this also checks that each was allocated.
  ASSERT_TRUE(s.PtrPtr && *s.PtrPtr);
  EXPECT_EQ((*s.PtrPtr)->Host, "pp");

  // With no target type to follow, an object in an any-value becomes a map of any-values. The null
  // check guards the dereferences below.
  const auto* extra = s.Extra.As<std::map<std::string, Any>>();
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(extra->at("n").type(), types::Int());
  EXPECT_EQ(*extra->at("n").As<int64_t>(), 1);
  EXPECT_EQ(*extra->at("f").As<double>(), 1.5);
  EXPECT_EQ(*extra->at("s").As<std::string>(), "x");
  // 18446744073709551615 is 2^64 - 1, too large for int64_t, so this number is held as uint64_t
  // while the small n is held as an int.
  EXPECT_EQ(*extra->at("big").As<uint64_t>(), 18446744073709551615u);
  const auto* list = extra->at("l").As<std::vector<Any>>();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(*(*list)[0].As<bool>(), true);
  // A null in a list still takes its place, as an empty any-value, so the size above is 2.
  EXPECT_FALSE((*list)[1].has_value());
  EXPECT_EQ(*s.Fields.at("k").As<std::string>(), "v");

  // Null empties pointers and any-values and leaves the rest alone.
  ASSERT_FALSE(DecodeText(R"({"ptr":null,"extra":null,"name":null,"items":null})", KeyRule::Json, Value::Of(s)));
  EXPECT_FALSE(s.Ptr);
  EXPECT_FALSE(s.Extra.has_value());
  // The second decode ran on the same object, so these are the two elements left by the first one:
  // null did not clear the list.
  EXPECT_EQ(s.Items.size(), 2u);
}

// Whole messages are compared here, so these JSON errors must end with the path and carry no line
// or column. A bad value under a map key is named by that key, counts.a, while a bad key is
// reported at the map itself, byNumber.
TEST(Decode, ContainerErrorsNameThePath) {
  struct Case {
    std::string json;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"items":[{"port":1},{"port":"x"}]})", R"(json: cannot decode string "x" into int at items[1].port)"},
           {R"({"items":{}})", "json: cannot decode mapping into []configtest.Inner at items"},
           {R"({"pair":[1,2,3]})", "json: cannot decode a list of 3 values into [2]int64 at pair"},
           {R"({"byNumber":{"x":"y"}})", R"(json: cannot use the key "x" as a key of type int64 at byNumber)"},
           {R"({"counts":{"a":"b"}})", R"(json: cannot decode string "b" into int64 at counts.a)"},
           {R"({"ptr":[1]})", "json: cannot decode list into configtest.Inner at ptr"},
       }) {
    Shape s;
    types::Error err = DecodeText(c.json, KeyRule::Json, Value::Of(s));
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err.message(), c.error);
  }
}

// A null shared_ptr is given a new record, but a null raw pointer must give an error. The same
// parsed tree then serves the second decode, once raw points at a record.
TEST(Decode, RawPointerCannotBeAllocated) {
  Inner* raw = nullptr;
  auto [doc, err] = ParseJSON(R"({"host":"h"})");
  ASSERT_FALSE(err);
  types::Error e = Decode(doc, Value::Of(raw), KeyRule::Json);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("cannot allocate"), std::string::npos) << e.message();
  Inner target;
  raw = &target;  // a set raw pointer is followed
  ASSERT_FALSE(Decode(doc, Value::Of(raw), KeyRule::Json));
  EXPECT_EQ(target.Host, "h");
}

// Puts the leaf inside depth pairs of brackets: Nested(2, "[", "]", "1") gives "[[1]]". The
// closing text may differ in length from the opening one, as with "{a: " and "}".
std::string Nested(size_t depth, std::string_view open, std::string_view close, std::string_view leaf) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += leaf;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(Readers, NestingIsBounded) {
  using Parse = types::Result<Node> (*)(std::string_view);
  // The make lambdas capture nothing, which is what lets them convert to a plain function pointer.
  struct Case {
    const char* name;
    Parse parse;
    std::string (*make)(size_t depth);
  };
  const std::vector<Case> cases = {
      {"json", ParseJSON, [](size_t d) { return Nested(d, "[", "]", "1"); }},
      {"yaml flow", ParseYAML, [](size_t d) { return Nested(d, "[", "]", "1"); }},
      {"yaml flow map", ParseYAML, [](size_t d) { return Nested(d, "{a: ", "}", "1"); }},
      {"toml", ParseTOML, [](size_t d) { return "a = " + Nested(d, "[", "]", "1"); }},
      {"toml dotted", ParseTOML,
       [](size_t d) {
         std::string s = "k";
         // Starts at 1 because the string already holds the first part: depth 3 gives "k.k.k = 1".
         // Dotted keys nest without any bracket, so they need the limit as well.
         for (size_t i = 1; i < d; ++i) s += ".k";
         return s + " = 1";
       }},
      {"toml header", ParseTOML,
       [](size_t d) {
         std::string s = "[k";
         for (size_t i = 1; i < d; ++i) s += ".k";
         return s + "]\nv = 1";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.parse(c.make(100)).error);
    // Depth 100 must pass and kMaxDepth + 2 must fail; the exact edge is not tested. At 100000
    // levels, a recursive parser that checked the depth only afterwards could run out of stack
    // first.
    for (size_t depth : {kMaxDepth + 2, size_t{100000}}) {
      types::Result<Node> r = c.parse(c.make(depth));
      ASSERT_TRUE(r.error) << depth;
      EXPECT_NE(r.error.message().find("nesting deeper than 256"), std::string::npos) << r.error.message();
    }
  }
}

// Has many brackets and dots but little nesting. The dots in floats, quoted strings, a quoted key
// and a multi-line string must not be counted as levels, nor may the 400 sibling lists add up.
TEST(Readers, WideTomlIsNotDeep) {
  std::string wide = "a = [";
  for (int i = 0; i < 400; ++i) wide += (i ? ", [" : "[") + std::to_string(i) + ".5, {k = 'x.y'}]";
  wide += "]\n[t.u]\n\"q.r.s\" = \"\"\"\n" + std::string(400, '.') + "\"\"\"\n";
  auto [doc, err] = ParseTOML(wide);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(doc.children.size(), 2u);
  EXPECT_EQ(doc.children[0].children.size(), 400u);
  // The path is t, then u, then the quoted key "q.r.s", which stays one key. TOML drops the line
  // break right after the opening quotes, so the text is exactly the 400 dots.
  EXPECT_EQ(doc.children[1].children[0].children[0].text, std::string(400, '.'));
}

TEST(Readers, BadInputGivesTheReadersError) {
  struct Case {
    const char* name;
    types::Result<Node> (*parse)(std::string_view);
    std::string text;
    std::string contains;
  };
  // The length is given because the first byte is zero; without it the string would end there and
  // be empty.
  std::string binary("\x00\xff\xfe\x01{\"a\x80\":", 9);
  // The truncated JSON text has 11 characters, so its error is at column 12, just past the end.
  // Rows whose wording comes from the parsing library ask for only a short part of the message.
  for (const Case& c : std::vector<Case>{
           {"json truncated", ParseJSON, R"({"a": [1, 2)", "parse error at line 1, column 12"},
           {"json binary", ParseJSON, binary, "parse error"},
           {"json empty", ParseJSON, "", "parse error"},
           {"json trailing", ParseJSON, "{} x", "parse error"},
           {"yaml unclosed", ParseYAML, "a: [1, 2", "yaml-cpp: error at line"},
           {"yaml bad indent", ParseYAML, "a:\n  b: 1\n c: 2\n", "yaml-cpp: error at line 3"},
           {"yaml binary", ParseYAML, binary, "yaml"},
           {"yaml unknown alias", ParseYAML, "a: *nope\n", "yaml"},
           {"yaml complex key", ParseYAML, "? [a, b]\n: 1\n", "yaml: a mapping key must be a scalar"},
           {"toml truncated", ParseTOML, "a = [1, 2", "toml: "},
           {"toml binary", ParseTOML, binary, "toml: "},
           {"toml duplicate", ParseTOML, "a = 1\na = 2\n", "(line 2, column "},
       }) {
    types::Result<Node> r = c.parse(c.text);
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_NE(r.error.message().find(c.contains), std::string::npos) << c.name << ": " << r.error.message();
  }
}

TEST(Readers, SizeAndAliasExpansionAreBounded) {
  // One byte over the limit. It is all spaces, so the size must be what stops it, and each of the
  // three readers has to check it.
  std::string big(kMaxInputBytes + 1, ' ');
  for (auto parse : {ParseJSON, ParseYAML, ParseTOML}) {
    types::Result<Node> r = parse(big);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error.message().find("exceeds the limit of 16777216 bytes"), std::string::npos) << r.error.message();
  }
  // Each level repeats the previous one ten times: 10^9 values from a few hundred bytes.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // The first round adds "b: &b [*a, *a, ...]" with ten aliases. Fully expanded, a holds 10
  // scalars, b 100, c 1000, and so on up to j, so the limit must count expanded values and not
  // input bytes.
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += (i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  types::Result<Node> r = ParseYAML(bomb);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error.message().find("yaml: document expands to more than"), std::string::npos) << r.error.message();
  // Nested anchors: each level would be copied once per enclosing anchor.
  std::string nested;
  std::string items;
  for (int i = 0; i < 100; ++i) items += "x, ";
  // The 200 levels stay below the depth limit of 256, so the expansion limit is the one that must
  // stop this. The text has only about 20000 scalars and no alias, but a copy for each enclosing
  // anchor would make about 100 * (1 + 2 + ... + 200) = 2010000.
  for (int level = 0; level < 200; ++level) nested += "&l" + std::to_string(level) + " [" + items;
  nested += "x" + std::string(200, ']');
  r = ParseYAML(nested);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error.message().find("yaml: document expands to more than"), std::string::npos) << r.error.message();
  // Ordinary aliases still work.
  auto [doc, err] = ParseYAML("base: &b {host: h, port: 1}\ncopy: *b\n");
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(doc.children.size(), 2u);
  EXPECT_EQ(doc.children[1].key, "copy");
  // The alias is expanded in the tree: copy has its own two children, host and port.
  EXPECT_EQ(doc.children[1].children.size(), 2u);
}

// Mutated documents (flipped, dropped and inserted bytes, truncation) must give a result or an
// error with a message, never a crash; run under the sanitizers this also checks memory use.
TEST(Readers, MutatedDocumentsNeverCrash) {
  struct Case {
    KeyRule rule;
    std::string text;
  };
  // The seeds use Shape's keys, so a text that survives its edits still reaches the decoder's
  // lists, maps, pointers and any-values.
  const std::vector<Case> seeds = {
      {KeyRule::Json, R"({"name":"n","items":[{"host":"a","port":1}],"counts":{"a":1},"ptr":{"port":2},
                         "extra":{"l":[1,2.5,"x",null,true]},"pair":[1,2],"byNumber":{"1":"x"}})"},
      {KeyRule::Yaml,
       "name: n\nitems:\n  - {host: a, port: 1}\n  - &x {host: b}\ncounts: {a: 1}\nptr: *x\n"
       "extra: [1, 2.5, x, ~, true, 'q', \"d\"]\npair: [1, 2]\n"},
      {KeyRule::Toml,
       "name = 'n'\npair = [1, 2]\n[[items]]\nhost = 'a'\nport = 1\n[counts]\na = 1\n"
       "[ptr]\nport = 2\n[extra]\nl = [1, 2]\nd = 1979-05-27T07:32:00Z\n"},
  };
  const std::string specials = "[]{}:,\"'&*!|>-#?\\\n\t \x00\xff.=";
  // A fixed start makes each run produce the same texts, so a failure can be repeated. It must not
  // be zero, because the shifts and xors below would then give zero forever.
  uint64_t state = 0x9e3779b97f4a7c15u;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (const Case& seed : seeds) {
    // The generator is not reset between seeds, so changing the number of rounds or the order of
    // seeds changes the later texts.
    for (int round = 0; round < 1500; ++round) {
      std::string text = seed.text;
      int edits = 1 + static_cast<int>(next() % 4);
      // One to four edits are made. The check for empty text is needed because an edit can remove
      // everything, and the remainder by size() below would then divide by zero.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        size_t at = next() % text.size();
        switch (next() % 4) {
          case 0: text[at] = specials[next() % specials.size()]; break;
          // The count may reach past the end; erase then stops at the end of the string.
          case 1: text.erase(at, 1 + next() % 3); break;
          case 2: text.insert(at, 1, specials[next() % specials.size()]); break;
          case 3: text.resize(at); break;
        }
      }
      types::Result<Node> doc = seed.rule == KeyRule::Json   ? ParseJSON(text)
                                : seed.rule == KeyRule::Yaml ? ParseYAML(text)
                                                             : ParseTOML(text);
      // Being rejected is a good outcome as long as there is a message; there is no tree to decode
      // in that case.
      if (doc.error) {
        EXPECT_FALSE(doc.error.message().empty());
        continue;
      }
      // A fresh record for each round, so nothing left by an earlier text affects this decode.
      Shape s;
      types::Error err = Decode(doc.value, Value::Of(s), seed.rule);
      if (err) {
        EXPECT_FALSE(err.message().empty());
      }
    }
  }
}

// Empty text is a valid document in YAML and TOML, and decoding it leaves the record as it was.
// JSON is not in the list because its reader must reject empty text.
TEST(Readers, EmptyDocuments) {
  for (auto parse : {ParseYAML, ParseTOML}) {
    auto [doc, err] = parse("");
    ASSERT_FALSE(err);
    Inner in{"h", 1};
    ASSERT_FALSE(Decode(doc, Value::Of(in), KeyRule::Yaml));
    EXPECT_EQ(in.Host, "h");
  }
}

}  // namespace
}  // namespace kelpwave::configuration
