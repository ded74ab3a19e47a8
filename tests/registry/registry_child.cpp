// Registers component types in a process of its own, for the abort paths of RegisterType:
//   registry_child null|not_record|type_twice|name_twice|ok
// "ok" registers two types and prints "registered".
#include <cstdio>
#include <string>

#include "components.h"
#include "registry/registry.h"
#include "startup/startup.h"

namespace registry = kelpwave::registry;
namespace types = kelpwave::types;
namespace annotation = kelpwave::annotation;
using namespace kelpwave::registry_test;

namespace {

// Takes Store's name through its @Component annotation.
struct Named : TypeAnnotation {
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<Named>("Named", kModule)
                                      .Base<TypeAnnotation>(annotation::Tag("@Component(name='Store')"))
                                      .Build();
    return t;
  }
};

}  // namespace

int main(int argc, char** argv) {
  kelpwave::startup::Run();
  std::string scenario = argc > 1 ? argv[1] : "";
  if (scenario == "null") {
    registry::RegisterType(nullptr);
  } else if (scenario == "not_record") {
    registry::RegisterType(types::TypeOf<int64_t>());
  } else if (scenario == "type_twice") {
    registry::RegisterType(types::TypeOf<Store*>());
    registry::RegisterType(types::TypeOf<Store*>());
  } else if (scenario == "name_twice") {
    registry::RegisterType(types::TypeOf<Store*>());  // a blank @Component name: named "Store"
    registry::RegisterType(types::TypeOf<Named*>());
  } else if (scenario == "ok") {
    registry::RegisterType(types::TypeOf<Store*>());
    registry::RegisterType(types::TypeOf<AccountService*>());
    std::puts("registered");
  }
  return 0;
}
