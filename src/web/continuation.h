// Continuation: the servlet work a request's first stage hands to the engine; internal to the
// web module.
//
// A move-only void() function that keeps a callable of up to kInline bytes inside itself, so
// that the usual continuation (a few pointers and a shared pointer) takes nothing from the heap
// (std::function keeps only trivially copyable callables of two pointers inside); a larger one
// is kept on the heap. Empty (false) when the reply is ready.
//
// Thread safety: none of its own; one request's continuation is used by one thread at a time.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace kelpwave::web::internal {

class Continuation {
 public:
  static constexpr size_t kInline = 48;

  Continuation() noexcept = default;
  Continuation(std::nullptr_t) noexcept {}  // NOLINT: "return nullptr" reads as "no continuation"
  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, Continuation> && std::is_invocable_r_v<void, D&>>>
  Continuation(F&& f) {  // NOLINT: implicit, as from a lambda to std::function
    if constexpr (Fits<D>()) {
      ::new (static_cast<void*>(room_)) D(std::forward<F>(f));
      ops_ = &kInlineOps<D>;
    } else {
      *reinterpret_cast<D**>(room_) = new D(std::forward<F>(f));
      ops_ = &kHeapOps<D>;
    }
  }
  Continuation(Continuation&& other) noexcept { Take(other); }
  Continuation& operator=(Continuation&& other) noexcept {
    if (this != &other) {
      Clear();
      Take(other);
    }
    return *this;
  }
  Continuation& operator=(std::nullptr_t) noexcept {
    Clear();
    return *this;
  }
  Continuation(const Continuation&) = delete;
  Continuation& operator=(const Continuation&) = delete;
  ~Continuation() { Clear(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  // Must not be empty.
  void operator()() { ops_->call(room_); }

 private:
  struct Ops {
    void (*call)(void* room);
    void (*move)(void* from, void* to) noexcept;  // leaves `from` destroyed
    void (*destroy)(void* room) noexcept;
  };

  template <class D>
  static constexpr bool Fits() {
    return sizeof(D) <= kInline && alignof(D) <= alignof(std::max_align_t) &&
           std::is_nothrow_move_constructible_v<D>;
  }

  template <class D>
  static constexpr Ops kInlineOps = {
      [](void* room) { (*std::launder(static_cast<D*>(room)))(); },
      [](void* from, void* to) noexcept {
        D* f = std::launder(static_cast<D*>(from));
        ::new (to) D(std::move(*f));
        f->~D();
      },
      [](void* room) noexcept { std::launder(static_cast<D*>(room))->~D(); },
  };
  template <class D>
  static constexpr Ops kHeapOps = {
      [](void* room) { (**static_cast<D**>(room))(); },
      [](void* from, void* to) noexcept { *static_cast<D**>(to) = *static_cast<D**>(from); },
      [](void* room) noexcept { delete *static_cast<D**>(room); },
  };

  void Take(Continuation& other) noexcept {
    if (!other.ops_) return;
    other.ops_->move(other.room_, room_);
    ops_ = std::exchange(other.ops_, nullptr);
  }
  void Clear() noexcept {
    if (ops_) std::exchange(ops_, nullptr)->destroy(room_);
  }

  alignas(std::max_align_t) unsigned char room_[kInline];
  const Ops* ops_ = nullptr;
};

}  // namespace kelpwave::web::internal
