// The three readers on any text, each reading decoded into the gateway's configuration record
// by its own key rule, as a config.json, config.yaml or config.toml would be: the same bytes go
// through all three. No input may crash, hang or trip a sanitizer; a reader either fails with a
// message or gives a document the decoder takes or refuses with a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"
#include "configuration/document.h"
#include "startup/startup.h"

namespace {

using namespace kelpwave;
using configuration::KeyRule;

void ReadInto(types::Result<configuration::Node> (*parse)(std::string_view), KeyRule rule, std::string_view text) {
  auto [doc, err] = parse(text);
  if (err) {
    if (err.message().empty()) std::abort();
    return;
  }
  config::Config cfg;
  if (types::Error derr = configuration::Decode(doc, types::Value::Of(cfg), rule)) {
    if (derr.message().empty()) std::abort();
    return;
  }
  // What the server does with the settings first; any outcome is fine, the input must only not crash.
  if (cfg.ServerHandler != nullptr) (void)cfg.ServerHandler->Validate();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (startup::Run(), true);
  (void)ready;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ReadInto(configuration::ParseJSON, KeyRule::Json, text);
  ReadInto(configuration::ParseYAML, KeyRule::Yaml, text);
  ReadInto(configuration::ParseTOML, KeyRule::Toml, text);
  return 0;
}
