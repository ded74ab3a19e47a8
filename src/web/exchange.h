// One request and its response: Beast's message types, with the reply's header lines kept in a
// list of their own; internal to the web module (and its tests).
#pragma once

#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "web/request.h"

namespace kelpwave::web::internal {

namespace http = boost::beast::http;

// Decodes and normalises the path of a request target (origin or absolute form): percent
// escapes decoded, empty and "." segments dropped, ".." resolved (never above the root), a
// trailing slash kept. A path that does not begin with "/" (such as "*", or a relative
// "webapp/x") is kept as decoded.
// False when the target is malformed.
bool NormalizePath(std::string_view target, std::string* path, std::string_view* raw_query);

// Parses "a=1&b=2" with "+" as a blank and "%XX" escapes decoded, every other byte as it stands;
// false at a "%" without two hex digits after it.
bool ParseArgs(std::string_view text, Args* out);

// Room for one request's header fields and its reply's, so that the usual ones take none of
// them from the heap: room for a browser's request of a dozen fields and a reply of as many
// lines (a request's field takes some 60 bytes besides its text, a reply's line 20; a preflight
// and its reply take about 800 bytes).
// Allocation bumps a cursor; the room is reused once everything taken from it has been given
// back (after each request, the parser's message and the exchange being gone). What does not
// fit comes from the heap. Used by one thread at a time, like the connection it belongs to.
class FieldArena {
 public:
  static constexpr size_t kSize = 2048;

  FieldArena() = default;
  FieldArena(const FieldArena&) = delete;
  FieldArena& operator=(const FieldArena&) = delete;

  void* Allocate(size_t bytes, size_t align) {
    if (align <= alignof(std::max_align_t)) {
      size_t at = (used_ + align - 1) & ~(align - 1);
      if (bytes <= kSize && at <= kSize - bytes) {
        used_ = at + bytes;
        ++live_;
        return room_ + at;
      }
    }
    return ::operator new(bytes, std::align_val_t(align));
  }
  void Deallocate(void* p, size_t bytes, size_t align) noexcept {
    if (Owns(p)) {
      if (--live_ == 0) used_ = 0;
      return;
    }
    ::operator delete(p, bytes, std::align_val_t(align));
  }
  // Bytes of the room in use (for tests).
  size_t used() const { return used_; }

 private:
  bool Owns(const void* p) const {
    auto at = reinterpret_cast<uintptr_t>(p), begin = reinterpret_cast<uintptr_t>(room_);
    return at >= begin && at < begin + kSize;
  }

  alignas(std::max_align_t) char room_[kSize];
  size_t used_ = 0;
  size_t live_ = 0;  // allocations from the room not yet given back
};

// Beast's fields allocator over a FieldArena; without one (default-constructed) it is the heap.
template <class T>
class FieldAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  FieldAllocator() noexcept = default;
  explicit FieldAllocator(FieldArena* arena) noexcept : arena_(arena) {}
  template <class U>
  FieldAllocator(const FieldAllocator<U>& other) noexcept : arena_(other.arena()) {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    if (!arena_) return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    return static_cast<T*>(arena_->Allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (!arena_) return ::operator delete(p, n * sizeof(T), std::align_val_t(alignof(T)));
    arena_->Deallocate(p, n * sizeof(T), alignof(T));
  }

  FieldArena* arena() const noexcept { return arena_; }
  template <class U>
  bool operator==(const FieldAllocator<U>& other) const noexcept {
    return arena_ == other.arena();
  }

 private:
  FieldArena* arena_ = nullptr;
};

using Fields = http::basic_fields<FieldAllocator<char>>;
using RequestMessage = http::request<http::string_body, Fields>;
// The reply's status, reason and body; its header lines are ReplyHeaders.
using ResponseMessage = http::response<http::string_body, Fields>;

// The header lines of a reply in the order they are sent, lines of one name kept together in
// the order they were added (as Beast keeps fields). Each line is one piece of the arena (or
// the heap), its text as it is sent ("name: value\r\n"), on a singly linked list: adding one
// copies it once and searches no tree, and writing it out is one copy. Names compare without
// regard to case; the caller checks names and values.
class ReplyHeaders {
 public:
  class Line {
   public:
    http::field name() const { return field_; }
    std::string_view name_string() const { return {text(), name_size_}; }
    std::string_view value() const { return {text() + name_size_ + 2, value_size_}; }
    std::string_view line() const { return {text(), size_t{name_size_} + value_size_ + 4}; }
    const Line* next() const { return next_; }

   private:
    friend class ReplyHeaders;
    Line(http::field field, std::string_view name, std::string_view value);
    const char* text() const { return reinterpret_cast<const char*>(this + 1); }
    size_t bytes() const { return sizeof(Line) + name_size_ + value_size_ + 4; }

    Line* next_ = nullptr;
    http::field field_;
    uint16_t name_size_;
    uint16_t value_size_;
  };
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Line;
    using difference_type = std::ptrdiff_t;
    using pointer = const Line*;
    using reference = const Line&;
    explicit const_iterator(const Line* at = nullptr) : at_(at) {}
    const Line& operator*() const { return *at_; }
    const Line* operator->() const { return at_; }
    const_iterator& operator++() {
      at_ = at_->next();
      return *this;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }
    bool operator!=(const const_iterator& other) const { return at_ != other.at_; }

   private:
    const Line* at_;
  };

  // Lines come from `arena` when given (it must outlive them), else from the heap.
  explicit ReplyHeaders(FieldArena* arena) : arena_(arena) {}
  ReplyHeaders(const ReplyHeaders&) = delete;
  ReplyHeaders& operator=(const ReplyHeaders&) = delete;
  ~ReplyHeaders() { Clear(); }

  const_iterator begin() const { return const_iterator(head_); }
  const_iterator end() const { return const_iterator(); }
  bool empty() const { return head_ == nullptr; }

  // The first line called `name`, or null.
  const Line* Find(std::string_view name) const;
  // Adds a line after the last one of its name, or at the end. The name and the value (blanks
  // around it dropped, as Beast does) must each be shorter than 64 KiB.
  void Add(http::field field, std::string_view name, std::string_view value);
  // Removes every line called `name`.
  void Remove(std::string_view name);
  // Replaces every line of its name (Remove, then Add in one pass).
  void Set(http::field field, std::string_view name, std::string_view value);
  void Clear() noexcept;

 private:
  Line* New(http::field field, std::string_view name, std::string_view value);

  FieldArena* arena_;
  Line* head_ = nullptr;
};

// Random request ids: 128 bits as 32 lower-case hex digits, from a xoshiro256** generator seeded
// from the system's random source. One per loop, used on its thread only.
class IdSource {
 public:
  static constexpr size_t kDigits = 32;
  IdSource();
  void Next(char* out);  // writes kDigits characters

 private:
  uint64_t Draw();
  uint64_t s_[4];
};

struct Exchange {
  // Fields come from `arena` when given (it must outlive the exchange), else from the heap.
  explicit Exchange(FieldArena* arena = nullptr)
      : req(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldAllocator<char>(arena))),
        res(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldAllocator<char>(arena))),
        headers(arena),
        request(this),
        response(this) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Takes the parsed message; false when its target is malformed.
  bool Start(RequestMessage&& message);
  // Takes the head of a message whose body is still to come (head_done is set); false when its
  // target is malformed. TakeBody then adds the body, and the trailer fields of a chunked one.
  bool StartHead(RequestMessage::header_type&& head);
  void TakeBody(RequestMessage&& rest);
  // A fresh reply (status 200, no header lines, empty body) on the same allocator.
  void ResetResponse() {
    res = ResponseMessage(std::piecewise_construct, std::make_tuple(), std::make_tuple(res.get_allocator()));
    headers.Clear();
  }

  RequestMessage req;
  ResponseMessage res;
  ReplyHeaders headers;
  std::string path;
  std::string_view raw_query;
  const std::string* remote = nullptr;  // the connection's; none when unknown
  // For the observer: the served servlet's context path (a prefix of `path`, set by the
  // server's routing), the upstream target the request called (web::NoteUpstream), and what the
  // servlet noted (web::NoteRoute, NoteLimited, NoteTokenFailure).
  std::string_view servlet;
  std::string upstream;
  std::string_view route;
  bool limited = false;
  std::string_view token_failure;
  // The request's id (scope.h), made on first use from `ids` unless the client sent one; and
  // for the observer, the status name of the upstream call and the time it waited for its turn.
  IdSource* ids = nullptr;
  std::string_view ID();
  std::string upstream_code;
  std::chrono::nanoseconds upstream_wait{0};

  // Set by the engine when the head handler ran for this request (EngineOptions::head_handler).
  bool head_done = false;
  // Set by the head handler or its continuation when it has answered the request.
  bool answered = false;
  bool query_done = false;
  bool form_done = false;
  bool cookies_done = false;
  Args query;
  Args form;
  Args cookies;
  types::Error query_error;
  types::Error form_error;

  web::Request request;
  web::Response response;

 private:
  std::string_view id_;
  char id_room_[IdSource::kDigits];
};

}  // namespace kelpwave::web::internal
