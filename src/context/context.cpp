/*
 * Attribute contexts are built from one locked hash map class, defaultContext, with an optional
 * parent pointer. The server and servlet contexts each wrap a private, parentless defaultContext
 * and forward every attribute call to it. A lookup or removal first tries the map under that
 * context's lock, then moves up the parent chain; a write stays in the first map. Misuse checks
 * run before the lock is taken and end the process.
 */
#include "context/context.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "context/internal.h"
#include "types/thread_annotations.h"

namespace kelpwave::context {

namespace {

// std::abort need not flush open streams, so the message is flushed first.
[[noreturn]] void Abort(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

class serverCtx final : public ServerCtx {
 public:
  serverCtx() : Context_(std::make_shared<internal::defaultContext>(nullptr, true)) {}
  bool ContainsAttribute(const types::Any& key) const override { return Context_->ContainsAttribute(key); }
  types::Any GetAttribute(const types::Any& key) const override { return Context_->GetAttribute(key); }
  std::shared_ptr<Context> Parent() const override { return Context_->Parent(); }
  void RemoveAttribute(const types::Any& key) override { Context_->RemoveAttribute(key); }
  void SetAttribute(const types::Any& key, types::Any value) override { Context_->SetAttribute(key, std::move(value)); }

 private:
  std::shared_ptr<Context> Context_;
};

class servletCtx final : public ServletCtx {
 public:
  // The server context is kept beside the inner context, not passed as its parent: as the parent,
  // its attributes would show through in lookups, and a removal that misses here would reach them.
  explicit servletCtx(std::shared_ptr<context::ServerCtx> server)
      : Context_(std::make_shared<internal::defaultContext>(nullptr, true)), serverCtx_(std::move(server)) {}
  bool ContainsAttribute(const types::Any& key) const override { return Context_->ContainsAttribute(key); }
  types::Any GetAttribute(const types::Any& key) const override { return Context_->GetAttribute(key); }
  std::shared_ptr<Context> Parent() const override { return Context_->Parent(); }
  void RemoveAttribute(const types::Any& key) override { Context_->RemoveAttribute(key); }
  void SetAttribute(const types::Any& key, types::Any value) override { Context_->SetAttribute(key, std::move(value)); }
  std::shared_ptr<context::ServerCtx> ServerCtx() const override { return serverCtx_; }

 private:
  std::shared_ptr<Context> Context_;
  std::shared_ptr<context::ServerCtx> serverCtx_;
};

}  // namespace

const types::Type* ContextKeyType() {
  static const types::Type* t = types::DeclareType("ContextKey", "kelpwave/context", types::String());
  return t;
}

std::shared_ptr<Context> NewContext(std::shared_ptr<Context> parent) {
  return std::make_shared<internal::defaultContext>(std::move(parent), true);
}

std::shared_ptr<ServerCtx> NewServerCtx() { return std::make_shared<serverCtx>(); }

std::shared_ptr<ServletCtx> NewServletCtx(std::shared_ptr<ServerCtx> server) {
  return std::make_shared<servletCtx>(std::move(server));
}

namespace internal {

defaultContext::defaultContext(std::shared_ptr<Context> parent, bool with_map) : Context_(std::move(parent)) {
  if (with_map) attributes_ = std::make_unique<Map>();
}

// Tests the pointer without the lock, which works because the pointer is set only in the
// constructor. The map's contents do change, so callers must lock before touching them.
const defaultContext::Map& defaultContext::attributes() const {
  if (!attributes_) Abort("Attribute Manager: must be initialized");
  return *attributes_;
}

// The key must be known to hold a value before its type is asked for. Setting an existing key
// replaces its value.
void defaultContext::SetAttribute(const types::Any& key, types::Any value) {
  attributes();
  if (!key.has_value()) Abort("nil key");
  if (!key.type()->comparable()) Abort("key is not comparable");
  types::WriterLock lock(mtx_);
  attributes_->insert_or_assign(key, std::move(value));
}

// The result is copied out while the lock is held. A key stored with an absent value stops the
// search here and looks like a missing key; ContainsAttribute tells the two apart.
types::Any defaultContext::GetAttribute(const types::Any& key) const {
  const Map& m = attributes();
  types::ReaderLock lock(mtx_);
  if (auto it = m.find(key); it != m.end()) return it->second;
  if (Context_) return Context_->GetAttribute(key);
  return {};
}

bool defaultContext::ContainsAttribute(const types::Any& key) const {
  const Map& m = attributes();
  types::ReaderLock lock(mtx_);
  if (m.contains(key)) return true;
  return Context_ ? Context_->ContainsAttribute(key) : false;
}

// If child and parent both hold a key, the first call erases the child's entry and lookups then
// find the parent's; a second call erases that one too.
void defaultContext::RemoveAttribute(const types::Any& key) {
  attributes();
  types::WriterLock lock(mtx_);
  if (attributes_->erase(key) > 0) return;
  if (Context_) Context_->RemoveAttribute(key);
}

}  // namespace internal
}  // namespace kelpwave::context

namespace kelpwave::types {

const Type* Describe<std::shared_ptr<context::ServletCtx>>::Get() {
  static const Type* t =
      DeclareInterface("ServletCtx", "kelpwave/context", StorageOf<std::shared_ptr<context::ServletCtx>>());
  return t;
}

}  // namespace kelpwave::types
