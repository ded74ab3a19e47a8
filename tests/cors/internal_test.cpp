// The text helpers under the policy: header lists, canonical names, wildcards.
#include "cors/internal/internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelpwave::cors::internal {
namespace {

// Commas and blanks end a name, and empty names are skipped, so " , ," gives none; duplicates are
// kept. A letter is upper-cased at the start of a name and after "-" or "_", and other letters are
// lowered. A leading digit takes up the start, so "9x" keeps its small x.
TEST(ParseHeaderList, NamesInOrderAndShape) {
  struct Case {
    std::string value;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"X-FOO_bar,,  content-type", {"X-Foo_Bar", "Content-Type"}},
      {"x-requested-with, content-type", {"X-Requested-With", "Content-Type"}},
      {"a.b", {"Ab"}},
      {"", {}},
      {" , ,", {}},
      {"accept,accept", {"Accept", "Accept"}},
      // A dropped byte still ends the run of upper case; a separator starts it again.
      {"a\tb", {"Ab"}},
      {"ab.", {"Ab"}},
      {"-x,_y", {"-X", "_Y"}},
      {"9x-1a", {"9x-1a"}},
      {"x", {"X"}},
      // Bytes of 128 or more are dropped like any other, so the letter after them is small.
      {"\xc3\xa9t\xc3\xa9", {"t"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHeaderList(c.value), c.names) << c.value;
}

// Unlike ParseHeaderList, an underscore does not start a new capital here: "X-FOO_bar" gives
// "X-Foo_bar", not "X-Foo_Bar". A name with a byte that header names may not hold, such as a blank
// or a colon, comes back as it was.
TEST(CanonicalHeaderKey, UpperAfterHyphensOnlyAndNonTokensUnchanged) {
  struct Case {
    std::string name, canonical;
  };
  const std::vector<Case> cases = {
      {"content-type", "Content-Type"},
      {"X-FOO_bar", "X-Foo_bar"},
      {"ETAG", "Etag"},
      {"a--b", "A--B"},
      {"x-1a", "X-1a"},
      {"", ""},
      {"x bad", "x bad"},
      {"x-caf\xc3\xa9", "x-caf\xc3\xa9"},
      {"x:y", "x:y"},
      {"*", "*"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalHeaderKey(c.name), c.canonical) << c.name;
    // CanonicalEquals has to agree with CanonicalHeaderKey for each name: its first argument is
    // canonicalized for the comparison, its second is expected to be canonical already.
    EXPECT_TRUE(CanonicalEquals(c.name, c.canonical)) << c.name;
  }
  EXPECT_FALSE(CanonicalEquals("x bad", "X bad"));
  // Fails because the second argument is compared as it stands: "Content-Type" is not
  // "content-type".
  EXPECT_FALSE(CanonicalEquals("content-type", "content-type"));
  EXPECT_FALSE(CanonicalEquals("content-typ", "Content-Type"));
}

TEST(Convert, EveryEntryInOrder) {
  EXPECT_EQ(Convert({"get", "Put", "DELETE"}, ToUpper), (std::vector<std::string>{"GET", "PUT", "DELETE"}));
  EXPECT_TRUE(Convert({}, ToUpper).empty());
  // Only ASCII letters change; the two bytes of the accented capital stay as they are.
  EXPECT_EQ(ToLower("HTTPS://App.Example\xc3\x89"), "https://app.example\xc3\x89");
}

// Prefix and suffix must fit side by side. "aba" both starts and ends with "aba", but the pair
// needs six bytes, so only "abaaba" matches.
TEST(Wildcard, PrefixAndSuffixWithoutOverlap) {
  struct Case {
    Wildcard w;
    std::string origin;
    bool match;
  };
  const std::vector<Case> cases = {
      {{"a", "b"}, "ab", true},
      {{"a", "b"}, "axxb", true},
      {{"a", "b"}, "a", false},
      {{"a", "b"}, "b", false},
      {{"a", "b"}, "ba", false},
      // "a*b*c": the second "*" is part of the suffix.
      {{"a", "b*c"}, "ab*c", true},
      {{"a", "b*c"}, "axb*c", true},
      {{"a", "b*c"}, "abxc", false},
      {{"aba", "aba"}, "aba", false},
      {{"aba", "aba"}, "abaaba", true},
      {{"https://", ".example.com"}, "https://api.example.com", true},
      {{"https://", ".example.com"}, "https://example.com", false},
      {{"", ""}, "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.w.Match(c.origin), c.match) << c.w.Prefix << "*" << c.w.Suffix << " " << c.origin;
  }
}

TEST(Wildcard, TheStarStandsForHostNameTextOnly) {
  struct Case {
    Wildcard w;
    std::string origin;
    bool match;
  };
  const Wildcard sub{"https://", ".example.com"};
  const std::vector<Case> cases = {
      {sub, "https://a.b-c.example.com", true},
      {sub, "https://A1.example.com", true},
      {sub, "https://xn--bcher-kva.example.com", true},
      // Not an origin: a path, query, fragment, user part, port, blank, backslash, escape.
      {sub, "https://evil.test/.example.com", false},
      {sub, "https://evil.test?.example.com", false},
      {sub, "https://evil.test#.example.com", false},
      {sub, "https://evil.test@a.example.com", false},
      {sub, "https://evil.test:1.example.com", false},
      {sub, "https://evil test.example.com", false},
      {sub, "https://evil.test\\.example.com", false},
      {sub, "https://evil%2ftest.example.com", false},
      {sub, "https://a\tb.example.com", false},
      {sub, "https://caf\xc3\xa9.example.com", false},
      {sub, std::string("https://a\0b.example.com", 23), false},
      // Empty labels.
      {sub, "https://.example.com", false},
      {sub, "https://a..example.com", false},
      {sub, "https://.a.example.com", false},
      {{"https://", ""}, "https://", false},
      {{"https://", ""}, "https://app.example", true},
      {{"https://", ""}, "https://app.example/", false},
      {{"https://", ":8443"}, "https://:8443", false},
      {{"https://", "example.com"}, "https://example.com", true},
      {{"https://app.", ".example.com"}, "https://app..example.com", false},
      // A port: digits only, at least one.
      {{"http://localhost:", ""}, "http://localhost:8080", true},
      {{"http://localhost:", ""}, "http://localhost:", false},
      {{"http://localhost:", ""}, "http://localhost:80a", false},
      {{"http://localhost:", ""}, "http://localhost:80/x", false},
      {{"http://localhost:8", ""}, "http://localhost:8", true},
      // The scheme may be the wildcard's part too.
      {{"", "://app.example.com"}, "https://app.example.com", true},
      {{"", "://app.example.com"}, "https://x/://app.example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.w.Match(c.origin), c.match) << c.w.Prefix << "*" << c.w.Suffix << " " << c.origin;
  }
}

}  // namespace
}  // namespace kelpwave::cors::internal
