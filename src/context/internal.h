// The one implementation of Context, visible for tests of its misuse checks.
#pragma once

#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "context/context.h"
#include "types/thread_annotations.h"

namespace kelpwave::context::internal {

struct AnyHash {
  size_t operator()(const types::Any& a) const { return a.Hash(); }
};

class defaultContext final : public Context {
 public:
  // A context without an attribute map: every attribute operation aborts. NewContext makes
  // usable ones.
  defaultContext() = default;
  defaultContext(std::shared_ptr<Context> parent, bool with_map);

  bool ContainsAttribute(const types::Any& key) const override;
  types::Any GetAttribute(const types::Any& key) const override;
  std::shared_ptr<Context> Parent() const override { return Context_; }
  void RemoveAttribute(const types::Any& key) override;
  void SetAttribute(const types::Any& key, types::Any value) override;

 private:
  using Map = std::unordered_map<types::Any, types::Any, AnyHash>;
  // The map, checked to exist; the callers read it under mtx_.
  const Map& attributes() const NO_THREAD_SAFETY_ANALYSIS;

  std::shared_ptr<Context> Context_;
  mutable types::SharedMutex mtx_;
  std::unique_ptr<Map> attributes_ PT_GUARDED_BY(mtx_);  // set at construction only
};

}  // namespace kelpwave::context::internal
