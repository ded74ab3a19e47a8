// Attribute contexts: thread-safe maps from keys to values with an optional parent.
//
// Keys and values are dynamic values (types::Any). Two keys are the same when they have the same
// type and equal values, so the ContextKey "ErrorKey" and the plain string "ErrorKey" are two
// different keys. A lookup that misses the own map asks the parent; removal removes the nearest
// holder only; SetAttribute writes the own map only.
//
// Two roles: the server context (ServerCtx), made once per server start and handed to every
// lifecycle callback, and the servlet context (ServletCtx), made for every request; a servlet
// context does not see the server context's attributes but hands out the server context itself.
//
// Misuse is a programming error and aborts the process with a message on standard error: a
// context whose attribute map was never made ("Attribute Manager: must be initialized"), an
// absent key ("nil key") or a key of a type without equality ("key is not comparable").
//
// Thread safety: every operation may be called from many threads at once. Each context has its
// own reader-writer lock; readers share it, writers hold it alone. A lookup that falls through to
// the parent holds its own lock while the parent answers, so locks are always taken child first.
#pragma once

#include <memory>
#include <string>

#include "types/types.h"

namespace kelpwave::context {

// The descriptor of ContextKey: a declared string type of its own.
const types::Type* ContextKeyType();

// A key of type ContextKey. It is a types::Any holding the text, so it can be passed wherever a
// key is expected; String returns the text.
class ContextKey : public types::Any {
 public:
  explicit ContextKey(std::string text) : types::Any(ContextKeyType(), std::move(text)) {}
  const std::string& String() const { return *As<std::string>(); }
};

// The key under which the HTTP layer hands a web error to the error servlet.
inline const ContextKey& ErrorKey() {
  static const ContextKey k("ErrorKey");
  return k;
}

class Context {
 public:
  virtual ~Context() = default;
  virtual bool ContainsAttribute(const types::Any& key) const = 0;
  // Absent when neither this context nor a parent holds the key.
  virtual types::Any GetAttribute(const types::Any& key) const = 0;
  // May be null.
  virtual std::shared_ptr<Context> Parent() const = 0;
  virtual void RemoveAttribute(const types::Any& key) = 0;
  virtual void SetAttribute(const types::Any& key, types::Any value) = 0;
};

// A new context with an empty map under `parent` (which may be null).
std::shared_ptr<Context> NewContext(std::shared_ptr<Context> parent = nullptr);

class ServerCtx : public Context {};

class ServletCtx : public Context {
 public:
  // The server context given when this servlet context was made.
  virtual std::shared_ptr<context::ServerCtx> ServerCtx() const = 0;
};

// A server context over a fresh context (empty, no parent).
std::shared_ptr<ServerCtx> NewServerCtx();
// A servlet context over a fresh context that holds `server`.
std::shared_ptr<ServletCtx> NewServletCtx(std::shared_ptr<ServerCtx> server);

}  // namespace kelpwave::context

namespace kelpwave::types {
// To the type model a servlet context is an interface, context.ServletCtx, whose slot holds the
// std::shared_ptr itself: a servlet context passed to a method described with such a parameter
// arrives as the same object, and the zero value is an empty (null) slot.
template <>
struct Describe<std::shared_ptr<context::ServletCtx>> {
  static const Type* Get();
};
}  // namespace kelpwave::types
