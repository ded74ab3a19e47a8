// The request a servlet serves: what the client sent, and the response being built.
//
// Request gives the method as sent, the path (percent-decoded, duplicate slashes collapsed, dot
// segments resolved, without the query), the request target as sent, headers, the body, the
// query arguments, the URL-encoded form arguments and cookies. Query and form arguments are
// parsed on first use: the first occurrence of a name wins, values are percent-decoded and "+"
// reads as a blank; the form is read only when Content-Type begins with
// "application/x-www-form-urlencoded" (other bodies give an empty set).
//
// Response starts as status 200 with no headers and an empty body. The server adds Server, Date
// and Content-Length to every reply, and "text/plain; charset=utf-8" when no content type is
// set. Header names that are not tokens and values containing CR, LF or NUL are refused, so that
// nothing a caller passes on can split a reply; so are names and values of 64 KiB or more.
//
// Thread safety: a request and its response belong to one request at a time; the server hands
// them from thread to thread with proper ordering but never uses them from two threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "types/error.h"

namespace kelpwave::types {
class Type;
}

namespace kelpwave::web {

class Args;

namespace internal {
struct Exchange;
bool ParseArgs(std::string_view text, Args* out);
}  // namespace internal

// Arguments of a query string or form body.
//
// A client chooses how many there are, so every operation costs the same however many came
// before: a few are searched in turn, more through a hash index of the names. The index's hash
// is keyed with a seed drawn once per process, so that no client can pick names that all land
// in one place. The decoded names and values share one buffer and an argument is a few offsets
// into it, so that an argument costs no allocation of its own; Get and Items make strings only
// for what they are asked (kept, so the results stay valid as long as the arguments).
class Args {
 public:
  // The value of the first occurrence of `name`, or null when the name does not occur.
  const std::string* Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Index(name) != kNone; }
  size_t size() const { return items_.size(); }
  // In order of first occurrence.
  const std::vector<std::pair<std::string, std::string>>& Items() const;
  // Adds a name unless it is present already.
  void Add(std::string_view name, std::string_view value);
  // Room for `n` arguments.
  void Reserve(size_t n) { items_.reserve(n); }

 private:
  friend bool internal::ParseArgs(std::string_view text, Args* out);

  // Up to this many arguments no index is kept.
  static constexpr size_t kScanned = 8;
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // Offsets into bytes_: the name, then the value right after it. They are 32 bits: an argument
  // ending beyond is dropped (no body or header comes near).
  static constexpr bool OffsetFits(size_t end) { return end <= UINT32_MAX; }
  struct Item {
    uint32_t name;
    uint32_t name_size;
    uint32_t value_size;
  };
  std::string_view NameOf(const Item& item) const { return {bytes_.get() + item.name, item.name_size}; }
  std::string_view ValueOf(const Item& item) const {
    return {bytes_.get() + item.name + item.name_size, item.value_size};
  }
  // Room for `n` more bytes at bytes_.get() + bytes_size_.
  void MoreBytes(size_t n);

  size_t Index(std::string_view name) const;
  size_t Find(std::string_view name, uint64_t hash, size_t* slot) const;
  void Rehash(size_t slots);
  uint32_t Entry(uint64_t hash, size_t i) const;
  // Keeps `item`, whose bytes are in bytes_ already, as an argument unless its name is present;
  // `hash` is its name's hash, read only once the index is kept. False when it is dropped.
  bool Insert(const Item& item, uint64_t hash);
  // Where the index would hold the name of `hash` (the table is fetched ahead from there).
  const uint32_t* SlotOf(uint64_t hash) const { return &slots_[hash & (slots_.size() - 1)]; }

  // The decoded names and values, back to back; bytes_size_ of bytes_room_ are in use. A parse
  // writes straight into room made for its whole text (decoding only shortens), so the room is
  // left uninitialised rather than cleared first.
  std::unique_ptr<char[]> bytes_;
  size_t bytes_size_ = 0;
  size_t bytes_room_ = 0;
  std::vector<Item> items_;
  // Once there are more than kScanned arguments: open addressing, at most half full, over
  // slots that each hold a position in items_ plus one in the bits below the table's size (a
  // power of two, so the position fits) and bits of its name's hash above them (0: a free
  // slot), so that a probe mostly reads a name only when the hashes agree.
  std::vector<uint32_t> slots_;
  // What Get and Items have handed out. An Args belongs to one request at a time (see the top),
  // so filling these from const members needs no lock.
  mutable std::unordered_map<uint32_t, std::string> values_;  // by position in items_
  mutable std::vector<std::pair<std::string, std::string>> listed_;
};

// A cookie to send; String renders the Set-Cookie value ("name=value; Path=/; HttpOnly").
struct Cookie {
  std::string Name{};
  std::string Value{};
  std::string Path{};
  std::string Domain{};
  std::string Expires{};  // an HTTP date, sent as given
  int64_t MaxAge = 0;     // > 0: Max-Age=n; < 0: Max-Age=0 (delete now); 0: not sent
  bool Secure = false;
  bool HttpOnly = false;
  std::string SameSite{};  // "Strict", "Lax", "None" or empty

  std::string String() const;
};

class Response {
 public:
  int Status() const;
  // A code outside 100..999 cannot be sent and becomes 500.
  void SetStatus(int code);

  // The first value of the header, or empty.
  std::string_view Header(std::string_view name) const;
  std::vector<std::string_view> HeaderValues(std::string_view name) const;
  // Replaces every earlier value of the header. False when refused (see the top).
  bool SetHeader(std::string_view name, std::string_view value);
  // Adds one header line, keeping earlier ones.
  bool AddHeader(std::string_view name, std::string_view value);
  void DelHeader(std::string_view name);
  bool SetContentType(std::string_view value);
  // Adds a Set-Cookie line; false when the cookie's name is not a token or a part holds CR or LF.
  bool SetCookie(const Cookie& cookie);

  std::string_view Body() const;
  void SetBody(std::string body);
  void Write(std::string_view data);

  // Back to status 200, no headers, no cookies, empty body.
  void Reset();

 private:
  friend struct internal::Exchange;
  explicit Response(internal::Exchange* x) : x_(x) {}
  internal::Exchange* x_;
};

class Request {
 public:
  // A detached request, bound to no exchange. It exists only as the zero value that the type
  // model makes for a parameter of type Request* (the storage of a method's parameters is made
  // before the leading values replace it); it is never served, and none of the operations below
  // may be called on it.
  Request() = default;

  // The method as sent, in the case sent.
  std::string_view Method() const;
  // The decoded, normalised path without the query; "/" for an empty path.
  const std::string& Path() const;
  // The request target as sent ("/webapp/a?x=1").
  std::string_view RequestURI() const;
  // The raw query string without "?", empty when none.
  std::string_view RawQuery() const;
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned Version() const;
  // The first value of the header, or empty.
  std::string_view Header(std::string_view name) const;
  std::vector<std::string_view> HeaderValues(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::string_view Body() const;
  // The peer's address ("127.0.0.1:51234"), empty when unknown.
  const std::string& RemoteAddr() const;
  // The request's id: its X-Request-Id when that is 1 to 128 visible ASCII characters, else 32
  // random hex digits made for it on first use (see scope.h); valid while it is served.
  std::string_view ID() const;

  // Query string arguments; an error when the query string is malformed.
  types::Result<const Args*> QueryArgs();
  // Form body arguments (see the top); an error when the body is malformed.
  types::Result<const Args*> FormArgs();
  // The value of the first cookie called `name`, or null.
  const std::string* Cookie(std::string_view name);

  web::Response& Response();

  // The record web.Request of the type model; it has no members of its own.
  static const types::Type* Reflect();

 private:
  friend struct internal::Exchange;
  explicit Request(internal::Exchange* x) : x_(x) {}
  internal::Exchange* x_ = nullptr;
};

}  // namespace kelpwave::web
