// The one implementation of Context, visible for tests of its misuse checks.
#pragma once

#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "context/context.h"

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
  const Map& attributes() const;

  std::shared_ptr<Context> Context_;
  std::unique_ptr<Map> attributes_;
  mutable std::shared_mutex mtx_;
};

}  // namespace kelpwave::context::internal
