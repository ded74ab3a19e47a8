// The text helpers of the CORS policy: wildcard origins, header lists and header names.
//
// Letter case is ASCII only: the names, methods and origins these functions see are tokens or
// ASCII host names, and a byte of 128 or more never changes case.
//
// Thread safety: pure functions and an immutable value type; safe from any thread.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "types/bytes.h"

namespace kelpwave::cors::internal {

// An origin pattern with one "*": what comes before it and what comes after it (a later "*"
// belongs to the suffix and is matched literally).
struct Wildcard {
  std::string Prefix;
  std::string Suffix;

  // The origin begins with Prefix and ends with Suffix, the two do not overlap, and what the
  // "*" stands for in between (the empty run too) is host-name text: letters, digits, hyphens
  // and dots, with no empty label ("https://*.example.com" takes "https://a.b.example.com" but
  // neither "https://.example.com" nor "https://evil.test/.example.com"); in a port (a Prefix
  // holding a ":" after its "://"), one or more digits. So a "/", "?", "#", "@", ":", blank,
  // backslash or any other byte there never matches.
  bool Match(std::string_view origin) const;
};

// Calls on_name(std::string_view) for each name of an Access-Control-Request-Headers value, in
// order and with duplicates: letters, digits, "-" and "_" are kept (other bytes dropped), the
// first letter and each letter after "-" or "_" in upper case and the others in lower case;
// blanks and commas separate names. The name handed over lives until on_name returns; nothing
// is taken from the heap unless a name is longer than 128 bytes.
template <class F>
void ForEachHeaderName(std::string_view value, F&& on_name) {
  fmt::basic_memory_buffer<char, 128> name;
  bool upper = true;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      name.push_back(upper ? types::AsciiUpper(c) : types::AsciiLower(c));
    } else if ((c >= '0' && c <= '9') || c == '-' || c == '_') {
      name.push_back(c);
    }
    bool separator = c == ' ' || c == ',';
    bool last = i + 1 == value.size();
    if ((separator || last) && name.size() > 0) {
      on_name(std::string_view(name.data(), name.size()));
      name.clear();
      upper = true;
    } else if (!separator && !last) {
      upper = c == '-' || c == '_';
    }
  }
}

// The names of an Access-Control-Request-Headers value (see ForEachHeaderName); an empty
// value gives an empty list.
std::vector<std::string> ParseHeaderList(std::string_view value);

// A new list with converter's result for each entry, in order; empty for an empty input.
std::vector<std::string> Convert(const std::vector<std::string>& s,
                                 const std::function<std::string(std::string_view)>& converter);

// The canonical form of a header name: the first character and each one after "-" in upper
// case, every other letter in lower case ("content-type" -> "Content-Type"). A name holding a
// byte that is not an HTTP token character (a blank, a byte of 128 or more) comes back as it is.
std::string CanonicalHeaderKey(std::string_view name);
// Whether `name`, put into canonical form, is `canonical`; nothing is built.
bool CanonicalEquals(std::string_view name, std::string_view canonical);

std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);

}  // namespace kelpwave::cors::internal
