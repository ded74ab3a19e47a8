// ParseAnnotation on any input: as a whole key string, and as the text of an `annotation`
// entry. No input may crash, hang or trip a sanitizer, and every result must be well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "annotation/annotation.h"
#include "startup/startup.h"

namespace annotation = kelpwave::annotation;
namespace types = kelpwave::types;

namespace {

void Check(const types::KeyString& tag) {
  auto [m, err] = annotation::ParseAnnotation(tag);
  if (err && m) std::abort();             // a failure gives no map
  if (m && m->empty()) std::abort();      // a map is never empty
  if (m) {
    for (const auto& [t, a] : *m) {
      if (!a || a.type() != t || !a.Record().valid()) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (kelpwave::startup::Run(), true);
  (void)ready;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Check(types::KeyString(std::string(input)));
  // The same bytes as the entry's value.
  Check(types::KeyString(annotation::Tag(input)));
  return 0;
}
