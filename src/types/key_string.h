// Key strings: the annotations a record member carries, written as blank-separated entries of a
// key, a colon and a double-quoted value:
//   json:"serverHandler" annotation:"@Resource(name='SignKey')"
// Get(key) yields the value of the first entry with that key, or empty text. A malformed entry
// ends the scan: entries before it are still found.
//
// Immutable; safe to share between threads.
#pragma once

#include <string>
#include <string_view>

namespace kelpwave::types {

class KeyString {
 public:
  KeyString() = default;
  explicit KeyString(std::string text) : text_(std::move(text)) {}

  // The value of the first entry named `key`, unquoted; empty when there is none.
  std::string Get(std::string_view key) const;
  // Like Get, and tells whether the entry exists at all. The value is written into *value,
  // whose capacity is reused.
  bool Lookup(std::string_view key, std::string* value) const;

  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

}  // namespace kelpwave::types
