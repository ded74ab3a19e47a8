// The request and response servlets see, built over a parsed message as the engine hands it.
#include "web/request.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "web/exchange.h"

namespace kelpwave::web {
namespace {

namespace http = internal::http;

// Checks request parsing and response building in memory, without sockets. Message builds a parsed
// request, Exchange::Start takes it over and reports whether its target is acceptable, and the
// test then works on the exchange's request or response. Path normalisation and cookie rendering
// are called directly, with no exchange. Many of the tests are tables of input and expected
// result, with the input printed on a failure so that the case can be found.
struct Header {
  std::string name;
  std::string value;
};

internal::RequestMessage Message(std::string method, std::string target, std::vector<Header> headers = {},
                                 std::string body = {}) {
  internal::RequestMessage m;
  // Set as text, so that a method Beast does not know, such as "pAtCh", is kept as written.
  m.method_string(method);
  m.target(target);
  // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1.
  m.version(11);
  // insert keeps an earlier line of the same name where set would replace it; the tests of
  // repeated headers and cookies need both lines.
  for (const auto& h : headers) m.insert(h.name, h.value);
  m.body() = std::move(body);
  return m;
}

TEST(NormalizePath, DecodesCollapsesAndResolves) {
  struct Case {
    std::string target, path, query;
  };
  // Escapes are decoded before dot segments are resolved: "/a/%2e%2e/%2E%2E/b" is read as
  // "/a/../../b" and gives "/b". A ".." at the root stays at the root, and one at the end leaves a
  // slash ("/a/b/.." gives "/a/"). The query is split off and stays encoded, so "q=%41" is not
  // turned into "q=A". A target without a leading slash gets none added.
  const std::vector<Case> cases = {
      {"/", "/", ""},
      {"/webapp/account/signin?signinID=a&x=1", "/webapp/account/signin", "signinID=a&x=1"},
      {"//webapp///account", "/webapp/account", ""},
      {"/a/./b/../c", "/a/c", ""},
      {"/../../etc/passwd", "/etc/passwd", ""},
      {"/a/%2e%2e/%2E%2E/b", "/b", ""},
      {"/a%20b/%41?q=%41", "/a b/A", "q=%41"},
      {"/a/b/", "/a/b/", ""},
      {"/a/b/..", "/a/", ""},
      {"/a/..", "/", ""},
      {"/a/.hidden/b.", "/a/.hidden/b.", ""},
      {"/a.b/c..d/", "/a.b/c..d/", ""},
      {"/webapp?", "/webapp", ""},
      {"http://example.com/x//y?z", "/x/y", "z"},
      {"*", "*", ""},
      {"webapp", "webapp", ""},
      {"webapp/a%20b?x=1", "webapp/a b", "x=1"},
  };
  for (const auto& c : cases) {
    std::string path;
    std::string_view query;
    ASSERT_TRUE(internal::NormalizePath(c.target, &path, &query)) << c.target;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
  // An escape that is not hex, one cut short, a raw space and a control byte. The space is refused
  // only when raw: "/a%20b" is accepted above.
  for (std::string bad : {"/%zz", "/a%2", "/a b", "/\x01"}) {
    std::string path;
    std::string_view query;
    EXPECT_FALSE(internal::NormalizePath(bad, &path, &query)) << bad;
  }
}

TEST(Request, GivesWhatWasSent) {
  internal::Exchange x;
  // The path goes from "/webapp//a/../b" through "/webapp/a/../b" to "/webapp/b", while RequestURI
  // still gives the target as sent. X-One comes twice in different case: Header gives the first
  // value, HeaderValues both in order.
  ASSERT_TRUE(x.Start(Message("pAtCh", "/webapp//a/../b?k=v", {{"X-One", "1"}, {"x-one", "2"}}, "payload")));
  Request& r = x.request;
  EXPECT_EQ(r.Method(), "pAtCh");
  EXPECT_EQ(r.Path(), "/webapp/b");
  EXPECT_EQ(r.RequestURI(), "/webapp//a/../b?k=v");
  EXPECT_EQ(r.RawQuery(), "k=v");
  EXPECT_EQ(r.Header("X-ONE"), "1");
  EXPECT_EQ(r.HeaderValues("x-one"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_TRUE(r.HasHeader("x-one"));
  EXPECT_FALSE(r.HasHeader("x-two"));
  EXPECT_EQ(r.Header("x-two"), "");
  EXPECT_EQ(r.Body(), "payload");
  EXPECT_EQ(r.Version(), 11u);
  EXPECT_EQ(&r.Response(), &x.response);

  internal::Exchange bad;
  EXPECT_FALSE(bad.Start(Message("GET", "/%zz")));
}

// Names compare without regard to case but otherwise exactly, at every length (names are read
// eight bytes at a time); bytes that differ only in the bit that case flips, but are no letters,
// differ.
TEST(Request, HeaderNamesMatchIgnoringCaseOnly) {
  std::vector<Header> headers;
  // The lengths 1, 2, 3, 5, 15 and 30 cover names shorter than one eight-byte read and names that
  // end partway through one. As all lengths differ, so do the values ("v5", "v15"), and a match
  // with the wrong name shows.
  for (std::string name : {"A", "Ab", "X^a", "X-Tag", "Accept-Language", "Access-Control-Request-Headers"}) {
    headers.push_back({name, "v" + std::to_string(name.size())});
  }
  internal::Exchange x;
  ASSERT_TRUE(x.Start(Message("GET", "/", headers)));
  Request& r = x.request;
  for (const auto& h : headers) {
    std::string lower, upper;
    for (char c : h.name) {
      // Through unsigned char, because tolower is undefined for negative values other than EOF.
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(r.Header(h.name), h.value) << h.name;
    EXPECT_EQ(r.Header(lower), h.value) << lower;
    EXPECT_EQ(r.Header(upper), h.value) << upper;
  }
  // '^' is 0x5E and '~' is 0x7E, so "X~a" differs from "X^a" only in bit 0x20, the one that
  // separates 'A' from 'a'. The longer names differ in their last byte or are one byte short,
  // which a comparison that skips the tail would miss.
  for (std::string other : {"B", "X~a", "X\x7e\x41", "X-Tab", "Accept-Languagf", "Access-Control-Request-Headerz",
                            "Access-Control-Request-Header", "access-control-request-method"}) {
    EXPECT_FALSE(r.HasHeader(other)) << other;
  }
}

// Every field name Beast knows, as sent or in another case, is stored as its field (the engine
// reads some, such as Connection, by field), and other names as unknown.
TEST(Response, HeaderNamesKeepTheirField) {
  internal::Exchange x;
  ASSERT_TRUE(x.Start(Message("GET", "/")));
  Response& res = x.response;
  // The field of the last header line, or unknown when there are no lines.
  auto last = [&] {
    http::field f = http::field::unknown;
    for (const auto& line : x.headers) f = line.name();
    return f;
  };
  // Starts at 1 because 0 is field::unknown, and ends at xref, the last field in Beast's list.
  for (unsigned i = 1; i <= static_cast<unsigned>(http::field::xref); ++i) {
    auto f = static_cast<http::field>(i);
    std::string name(http::to_string(f));
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& n : {name, lower}) {
      ASSERT_TRUE(res.AddHeader(n, "v")) << n;
      EXPECT_EQ(last(), http::string_to_field(n)) << n;
      ASSERT_TRUE(res.SetHeader(n, "w")) << n;
      EXPECT_EQ(last(), http::string_to_field(n)) << n;
    }
    // Clears the lines of this field, so that the next one is checked on an empty response.
    res.Reset();
  }
  // Near misses of known names: one byte too many ("Vary2"), one too few ("Ag"), or another last
  // letter ("ETaf").
  for (std::string name : {"X-Custom", "Access-Control-Allow-Originx", "Vary2", "Ag", "ETaf"}) {
    ASSERT_TRUE(res.AddHeader(name, "v"));
    EXPECT_EQ(last(), http::field::unknown) << name;
  }
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(Request, QueryArguments) {
  struct Case {
    std::string query;
    Pairs want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2&b=3&a=4", {{"a", "1"}, {"b", "3"}}},
      // A repeat dropped between two kept arguments, decoded and empty ones alike.
      {"a=1&a=%41%42&b=%43&b=&c=&c=x", {{"a", "1"}, {"b", "C"}, {"c", ""}}},
      {"a=x+y%21&b=%2B", {{"a", "x y!"}, {"b", "+"}}},
      {"a+b=c", {{"a b", "c"}}},
      {"flag&empty=", {{"flag", ""}, {"empty", ""}}},
      {"&&a=1&", {{"a", "1"}}},
      {"n=%E4%B8%AD", {{"n", "\xE4\xB8\xAD"}}},
      {"e=a=b", {{"e", "a=b"}}},
      // Bytes a strict URL grammar refuses stand for themselves.
      {R"(m={"email":"a b"}&k=[1]|^`\)", {{"m", R"({"email":"a b"})"}, {"k", R"([1]|^`\)"}}},
      {"n=\xE4\xB8\xAD", {{"n", "\xE4\xB8\xAD"}}},
      {"=v&a=%41%4a", {{"", "v"}, {"a", "AJ"}}},
  };
  for (const auto& c : cases) {
    internal::Exchange x;
    ASSERT_TRUE(x.Start(Message("GET", "/p?" + c.query)));
    auto [args, err] = x.request.QueryArgs();
    ASSERT_FALSE(err) << c.query << ": " << err.message();
    EXPECT_EQ(args->Items(), c.want) << c.query;
  }
  // A name that is absent, and the first occurrence winning through Get.
  internal::Exchange x;
  ASSERT_TRUE(x.Start(Message("GET", "/p?a=1&a=2")));
  auto [args, err] = x.request.QueryArgs();
  ASSERT_FALSE(err);
  EXPECT_EQ(*args->Get("a"), "1");
  EXPECT_EQ(args->Get("b"), nullptr);
}

TEST(Request, FormArgumentsOnlyForUrlEncodedBodies) {
  struct Case {
    std::string content_type;  // empty: no header
    std::string body;
    Pairs want;
  };
  // The media type is compared without regard to case or to parameters such as charset. With
  // another type, or none, the result is an empty list and no error, even if the body looks like a
  // form.
  const std::vector<Case> cases = {
      {"application/x-www-form-urlencoded",
       "signinID=me%40x&signinPW=a+b",
       {{"signinID", "me@x"}, {"signinPW", "a b"}}},
      {"application/x-www-form-urlencoded; charset=UTF-8", "a=1&a=2", {{"a", "1"}}},
      {"Application/X-WWW-Form-Urlencoded", "a=1", {{"a", "1"}}},
      {"application/json", R"({"a":1})", {}},
      {"multipart/form-data; boundary=x", "a=1", {}},
      {"", "a=1", {}},
      {"application/x-www-form-urlencoded", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<Header> h;
    if (!c.content_type.empty()) h.push_back({"Content-Type", c.content_type});
    internal::Exchange x;
    ASSERT_TRUE(x.Start(Message("POST", "/p?q=1", h, c.body)));
    auto [args, err] = x.request.FormArgs();
    ASSERT_FALSE(err) << c.content_type << " " << c.body;
    EXPECT_EQ(args->Items(), c.want) << c.content_type << " " << c.body;
    // The query stays apart from the form.
    auto [query, qerr] = x.request.QueryArgs();
    ASSERT_FALSE(qerr);
    EXPECT_EQ(query->Items(), (Pairs{{"q", "1"}}));
  }
}

// Many arguments, as a hostile client sends them: names of every length (the index hashes them
// in pieces of 16, 8, 4 and fewer bytes), names that share long prefixes, and repeats, of which
// the first occurrence wins in the query, the form and the cookies alike.
TEST(Request, ManyArgumentsKeepTheFirstOccurrenceOfEachName) {
  auto name_of = [](int i) {
    std::string n = "k" + std::to_string(i);
    if (i % 5 == 0) n = std::string(static_cast<size_t>(i % 41), 'x') + n;  // 0..40 bytes of prefix
    return n;
  };
  std::string text;
  Pairs want;
  std::map<std::string, std::string> first;
  for (int i = 0; i < 6000; ++i) {
    std::string n = name_of(i % 4000), v = std::to_string(i);
    if (!text.empty()) text += '&';
    text += n + "=" + v;
    if (first.emplace(n, v).second) want.emplace_back(n, v);
  }
  text += "&=empty&=again";
  want.emplace_back("", "empty");
  first.emplace("", "empty");

  std::string cookies;
  for (const auto& [n, v] : want) {
    if (!n.empty()) cookies += n + "=" + v + "; ";
  }
  cookies += "k3=late";
  std::vector<Header> h = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Cookie", cookies}};
  internal::Exchange x;
  ASSERT_TRUE(x.Start(Message("POST", "/p?" + text, h, text)));
  auto [query, qerr] = x.request.QueryArgs();
  auto [form, ferr] = x.request.FormArgs();
  ASSERT_FALSE(qerr);
  ASSERT_FALSE(ferr);
  for (const Args* args : {query, form}) {
    EXPECT_EQ(args->Items(), want);
    for (const auto& [n, v] : first) {
      const std::string* got = args->Get(n);
      ASSERT_NE(got, nullptr) << n;
      EXPECT_EQ(*got, v) << n;
    }
    EXPECT_EQ(args->Get("k4000"), nullptr);
    EXPECT_EQ(args->Get("xk5"), nullptr);
  }
  for (const auto& [n, v] : want) {
    if (n.empty()) continue;
    const std::string* got = x.request.Cookie(n);
    ASSERT_NE(got, nullptr) << n;
    EXPECT_EQ(*got, v) << n;
  }
  EXPECT_EQ(x.request.Cookie("k4000"), nullptr);
}

// A plain reading of the argument rules: pieces split at "&", empty ones skipped, the name up to
// the first "=", "+" and "%XX" decoded, the first occurrence of a name kept. Empty when a "%" is
// not followed by two hex digits.
std::optional<Pairs> FirstWins(std::string_view text) {
  auto decode = [](std::string_view in, std::string* out) {
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '+') {
        *out += ' ';
      } else if (in[i] != '%') {
        *out += in[i];
      } else if (i + 2 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
        *out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        return false;
      }
    }
    return true;
  };
  Pairs out;
  std::map<std::string, std::string> seen;
  while (!text.empty()) {
    std::string_view piece = text.substr(0, text.find('&'));
    text.remove_prefix(std::min(text.size(), piece.size() + 1));
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string name, value;
    if (!decode(piece.substr(0, eq), &name)) return std::nullopt;
    if (eq != std::string_view::npos && !decode(piece.substr(eq + 1), &value)) return std::nullopt;
    if (seen.emplace(name, value).second) out.emplace_back(name, value);
  }
  return out;
}

// The index is probed some pieces after each is decoded, while pieces are kept strictly in order.
// Repeats close together and far apart, before and after the index is on, next to empty pieces,
// as the very last piece, and a broken escape after pieces still waiting: each gives what the
// plain reading gives.
TEST(Request, ArgumentsKeepTheFirstOccurrenceWhereverTheRepeatFalls) {
  auto run = [](int i) {
    std::string t;
    for (int k = 0; k < i; ++k) t += "n" + std::to_string(k) + "=" + std::to_string(k) + "&";
    return t;
  };
  std::vector<std::string> texts = {
      "a=1&a=2",
      run(8) + "n7=late",                         // the last scanned name, repeated as the index starts
      run(9) + "n8=late&n0=late",                 // the first indexed name and a scanned one, at the end
      run(12) + "n11=x&n11=y&n10=z",              // a repeat right behind its first, within the wait
      run(40) + "n3=x&n39=y&n20=z&n39=w",         // repeats of pieces long kept
      run(20) + "&&&n19=x&&=e&=f&&n5=%41&",        // empty pieces among them, an empty name twice
      "x=1&" + run(30) + "x=2&" + run(30) + "x",  // a repeat of the first name as the very last piece
      run(3) + "p+q=%41+b&p q=late&" + run(12) + "p%20q=later",
      run(20) + "n3=a&b=%4",                      // a broken escape while pieces wait
      run(20) + "%zz=1&" + run(5),                // a broken escape in a name, more after it
      run(5) + "b=%4g",                           // a broken escape before the index starts
  };
  // Larger texts from few names, so that most pieces repeat one a little or a long way before.
  std::mt19937 random(7);
  for (int pieces : {30, 300, 3000}) {
    std::string t;
    for (int k = 0; k < pieces; ++k) {
      int r = static_cast<int>(random() % 100);
      if (r < 5) {
        t += "&";
        continue;
      }
      t += "k" + std::to_string(random() % static_cast<unsigned>(pieces / 3 + 1)) + (r < 10 ? "+x" : "");
      if (r % 7 != 0) t += "=v" + std::to_string(k) + (r < 20 ? "%2B" : "");
      t += "&";
    }
    t += "k1=last";
    texts.push_back(t);
  }
  for (const auto& text : texts) {
    std::optional<Pairs> want = FirstWins(text);
    Args args;
    bool ok = internal::ParseArgs(text, &args);
    ASSERT_EQ(ok, want.has_value()) << text;
    if (!ok) continue;
    EXPECT_EQ(args.Items(), *want) << text;
    EXPECT_EQ(args.size(), want->size()) << text;
    for (const auto& [n, v] : *want) {
      const std::string* got = args.Get(n);
      ASSERT_NE(got, nullptr) << n << " in " << text;
      EXPECT_EQ(*got, v) << n << " in " << text;
    }
    EXPECT_FALSE(args.Has("absent")) << text;
  }
}

TEST(Request, MalformedArgumentsAreErrors) {
  // One bad escape fails the whole form: "a=1&b=%" is an error although a=1 is well formed. Names
  // are checked like values ("%g1=1"), and "%%41" is not read as a literal percent sign followed
  // by "41".
  for (std::string body : {"a=%zz", "a=1&b=%", "a=%4", "%g1=1", "a=%%41"}) {
    internal::Exchange x;
    ASSERT_TRUE(x.Start(Message("POST", "/p", {{"Content-Type", "application/x-www-form-urlencoded"}}, body)));
    auto [form, err] = x.request.FormArgs();
    EXPECT_TRUE(err) << body;
    EXPECT_EQ(err.message(), "invalid form body") << body;
    // Asked again: the same answer, not a parse of half the body.
    EXPECT_TRUE(x.request.FormArgs().error) << body;
  }
}

TEST(Request, Cookies) {
  internal::Exchange x;
  // Spaces around names and values are trimmed and the quotes taken off, so ` b = "two" ` gives b
  // the value two. Across the three Cookie lines the first "a" wins. A piece without '=' and a
  // name with a space inside are dropped without affecting their neighbours.
  ASSERT_TRUE(x.Start(Message(
      "GET", "/", {{"Cookie", "a=1; b = \"two\" ;broken; c="}, {"Cookie", "a=again; d=4"}, {"Cookie", "bad name=5"}})));
  Request& r = x.request;
  struct Case {
    std::string name;
    const char* want;  // null: absent
  };
  const std::vector<Case> cases = {
      {"a", "1"}, {"b", "two"}, {"c", ""}, {"d", "4"}, {"broken", nullptr}, {"bad name", nullptr}, {"e", nullptr},
  };
  for (const auto& c : cases) {
    // The pointer tells an empty cookie from an absent one: "c=" gives an empty string, "e" gives
    // null.
    const std::string* got = r.Cookie(c.name);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.name;
    } else {
      ASSERT_NE(got, nullptr) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

void BuildAndReset(Response& res);

// Run on the heap and, twice, on a connection's field arena: the room is given back after each
// request, and fields too big for it (a 60,000-byte header) come from the heap.
class ResponseTest : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Fields, ResponseTest, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Arena" : "Heap"; });

TEST_P(ResponseTest, BuildsAndResetsCompletely) {
  // Declared outside the loop, so that it outlives both exchanges and the second round runs on
  // room the first has used.
  internal::FieldArena arena;
  for (int round = 0; round < 2; ++round) {
    internal::Exchange x(GetParam() ? &arena : nullptr);
    // The first tuple is for the body, the second for the fields, which thus take their memory
    // from the exchange's allocator. Message() default-constructs its result and could not pass
    // that on.
    internal::RequestMessage m(std::piecewise_construct, std::make_tuple(), std::make_tuple(x.req.get_allocator()));
    m.method(http::verb::get);
    m.target("/");
    m.insert(http::field::host, "example.test");
    ASSERT_TRUE(x.Start(std::move(m)));
    EXPECT_EQ(x.request.Header("Host"), "example.test");
    BuildAndReset(x.response);
  }
  // Read after the exchanges are gone, so anything still counted was not given back. In the heap
  // run the arena is never handed out and stays at 0.
  EXPECT_EQ(arena.used(), 0u);
}

void BuildAndReset(Response& res) {
  EXPECT_EQ(res.Status(), 200);
  res.SetStatus(201);
  EXPECT_TRUE(res.SetHeader("Access-Control-Allow-Origin", "*"));
  EXPECT_TRUE(res.AddHeader("Vary", "Origin"));
  EXPECT_TRUE(res.AddHeader("Vary", "Accept"));
  EXPECT_EQ(res.HeaderValues("vary"), (std::vector<std::string_view>{"Origin", "Accept"}));
  // SetHeader replaces both Vary lines with one, where AddHeader had kept the earlier line.
  EXPECT_TRUE(res.SetHeader("Vary", "*"));
  EXPECT_EQ(res.HeaderValues("Vary"), (std::vector<std::string_view>{"*"}));
  EXPECT_TRUE(res.SetCookie({.Name = "sid", .Value = "abc", .Path = "/", .MaxAge = 60, .HttpOnly = true}));
  // Attributes that were not set, such as Domain and Secure, are left out.
  EXPECT_EQ(res.Header("Set-Cookie"), "sid=abc; Path=/; Max-Age=60; HttpOnly");
  res.SetBody("hello");
  res.Write(" world");
  EXPECT_EQ(res.Body(), "hello world");

  // Nothing that could split the reply gets in.
  EXPECT_FALSE(res.SetHeader("X-Evil", "a\r\nSet-Cookie: x=1"));
  // The length is given because a plain literal would end at the zero byte and test only "a".
  EXPECT_FALSE(res.AddHeader("X-Evil", std::string("a\0b", 3)));
  EXPECT_FALSE(res.SetHeader("Bad Name", "v"));
  EXPECT_FALSE(res.SetHeader("", "v"));
  // Sizes on both sides of the limit: a value of 70,000 bytes is refused here, one of 60,000 is
  // accepted below.
  EXPECT_FALSE(res.SetHeader("X-Big", std::string(70000, 'a')));
  EXPECT_FALSE(res.AddHeader(std::string(70000, 'a'), "v"));
  EXPECT_FALSE(res.SetCookie({.Name = "big", .Value = std::string(70000, 'a')}));
  EXPECT_TRUE(res.SetHeader("X-Large", std::string(60000, 'a')));
  res.DelHeader("X-Large");
  // A ';' ends a cookie pair, so within the name it would start an attribute.
  EXPECT_FALSE(res.SetCookie({.Name = "a;b", .Value = "v"}));
  EXPECT_FALSE(res.SetCookie({.Name = "a", .Value = "v\r\nX: y"}));
  // A refused call leaves no line behind.
  EXPECT_EQ(res.Header("X-Evil"), "");

  res.Reset();
  EXPECT_EQ(res.Status(), 200);
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(res.Header("Vary"), "");
  EXPECT_EQ(res.Header("Set-Cookie"), "");
  EXPECT_EQ(res.Body(), "");
  // Still usable after the reset.
  EXPECT_TRUE(res.SetHeader("Vary", "Origin"));
  EXPECT_EQ(res.Header("Vary"), "Origin");
}

TEST(Response, RefusesLineBreaksAnywhereInAValue) {
  internal::Exchange x;
  ASSERT_TRUE(x.Start(Message("GET", "/")));
  for (char bad : {'\r', '\n', '\0'}) {
    // Tries each of the 20 positions, so that neither the ends nor the middle of the value can go
    // unchecked.
    for (size_t at = 0; at < 20; ++at) {
      std::string v(20, 'a');
      v[at] = bad;
      EXPECT_FALSE(x.response.SetHeader("X-V", v)) << int(bad) << " at " << at;
    }
  }
  // Bytes that only resemble them (the same low bits, or the high bit set) are fine.
  EXPECT_TRUE(x.response.SetHeader("X-V", "\x8d\x8a\x80 caf\xc3\xa9 \x0e\x0b\x01 and some more text"));
  // 0x8d, 0x8a and 0x80 are CR, LF and NUL with the high bit set. The value has to come back byte
  // for byte.
  EXPECT_EQ(x.response.Header("X-V"), "\x8d\x8a\x80 caf\xc3\xa9 \x0e\x0b\x01 and some more text");
}

TEST(Cookie, Renders) {
  struct Case {
    web::Cookie cookie;
    std::string want;
  };
  // A negative MaxAge is written as Max-Age=0, which makes a browser drop the cookie, while an
  // unset one writes no attribute. Expires is given as text and appears unchanged.
  const std::vector<Case> cases = {
      {{.Name = "a", .Value = "1"}, "a=1"},
      {{.Name = "a", .Value = "1", .MaxAge = -1}, "a=1; Max-Age=0"},
      {{.Name = "t",
        .Value = "x",
        .Path = "/webapp",
        .Domain = "example.com",
        .Expires = "Wed, 21 Oct 2026 07:28:00 GMT",
        .Secure = true,
        .SameSite = "Lax"},
       "t=x; Path=/webapp; Domain=example.com; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Secure; SameSite=Lax"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cookie.String(), c.want);
}

}  // namespace
}  // namespace kelpwave::web
