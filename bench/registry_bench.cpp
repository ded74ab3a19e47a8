// Figures of the component registry: asking for an instance that exists already, against the
// smallest thing that could answer it, a map lookup under a shared lock.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "annotation/annotation.h"
#include "figure.h"
#include "registry/registry.h"
#include "startup/startup.h"

namespace annotation = kelpwave::annotation;
namespace registry = kelpwave::registry;
namespace types = kelpwave::types;

namespace {

// The component that is asked for. Its Name field carries a resource tag, and main registers a
// text resource under that same name.
struct Repository : annotation::TypeAnnotation {
  std::string Name;
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<Repository>("Repository", "kelpwave/registry_bench")
                                      .Base<annotation::TypeAnnotation>(annotation::Tag("@kelpwave:Service()"))
                                      .Field<&Repository::Name>("Name", annotation::Tag("@Resource()"))
                                      .Build();
    return t;
  }
};

}  // namespace

int main() {
  using kelpwave::bench::PrintFigure;
  using kelpwave::bench::Ratio;
  kelpwave::startup::Run();

  {
    auto r = registry::NewComponentRegistry();
    r->RegisterType(types::TypeOf<Repository*>());
    // Done before the first GetInstance, so the resource is already there when the instance is
    // first asked for.
    if (r->RegisterResource("Name", std::string("members"))) return 1;
    const types::Type* type = types::TypeOf<Repository*>();
    // The first request is made outside the timing, so the loop below measures repeated requests
    // only. An error here ends the run before any figure is printed.
    if (r->GetInstance(type).error) return 1;

    std::shared_mutex mu;
    // The values are null because the lookup stops at the iterator and never uses them.
    std::unordered_map<const types::Type*, void*> instances{{type, nullptr}, {types::TypeOf<Repository>(), nullptr}};
    double ratio = Ratio(
        [&] {
          auto inst = r->GetInstance(type);
          benchmark::DoNotOptimize(inst);
        },
        [&] {
          // Taken anew on each call, so the cost of locking is part of the reference. Only one
          // thread runs the loop, so the lock is never contended.
          std::shared_lock lock(mu);
          auto it = instances.find(type);
          benchmark::DoNotOptimize(it);
        });
    PrintFigure("registry.get_instance_cached_vs_map", ratio, "<=", 3);
  }
  return 0;
}
