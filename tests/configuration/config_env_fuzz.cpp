// The environment pass of the loader with fuzzed variables: Load of a config.json that has
// every section of the gateway's configuration record, so that each of them is walked, into a
// fresh record, with the input as environment entries.
//
// The input is a list of NAME=VALUE entries, each ended by a NUL byte (the last one may end the
// input instead), like an environment block. Only names that begin with "_" are set, which are
// the names the record's settings have with no prefix (CONFIG_ENV_PREFIX is cleared at start),
// so that nothing else in the process is disturbed; every entry is unset again after the input.
// The entries are put in place with putenv, which keeps the fuzzer's own copies: setenv would
// keep every value ever set for the rest of the process.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "configuration/configuration.h"
#include "startup/startup.h"
#include "support/temp_dir.h"

namespace {

using namespace kelpwave;

struct Files {
  Files() {
    startup::Run();
    ::unsetenv("CONFIG_ENV_PREFIX");
    bool ok = dir.Write("config.json", R"({
      "serverHandler": {"network": "tcp", "address": "127.0.0.1:8080", "name": "gw", "concurrency": 16,
                        "readTimeout": 30000000000, "writeTimeout": 30000000000},
      "external": {"grpc": {"network": "tcp", "address": "127.0.0.1:9000", "callTimeout": 30000000000},
                   "kafka": {"network": "tcp", "address": "127.0.0.1:9092"},
                   "redis": {"network": "tcp", "address": "127.0.0.1:6379"}},
      "cors": {"allowedOrigins": ["https://app.example"], "allowCredentials": true, "maxAge": 600},
      "token": {"audience": "kelpwave.io"}})");
    if (!ok) std::abort();
  }
  test_support::TempDir dir{"kw-fuzz-env"};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Files files;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  while (!input.empty()) {
    size_t end = input.find('\0');
    std::string_view entry = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (entry.size() < 2 || entry[0] != '_' || entry.find('=') == std::string_view::npos) continue;
    entries.emplace_back(entry);
  }
  for (std::string& entry : entries) {
    if (::putenv(entry.data()) != 0) std::abort();
  }
  config::Config cfg;
  types::Error err = configuration::New()->Load(types::Value::Of(cfg), {files.dir / "config.json"});
  if (err && err.message().empty()) std::abort();
  // Any outcome is fine; the input must only not crash.
  if (!err && cfg.ServerHandler != nullptr) (void)cfg.ServerHandler->Validate();
  for (const std::string& entry : entries) ::unsetenv(entry.substr(0, entry.find('=')).c_str());
  return 0;
}
