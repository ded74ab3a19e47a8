// The configuration loader: fills a configuration record from JSON, YAML or TOML files and
// then from the process environment (overrides, defaults, required members), driven by the
// key strings of the record's members.
//
// Thread safety: none. A loader is configured and used by one thread at a time; the
// process-wide loader is used once, by the main thread, during start-up.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.h"
#include "types/value.h"

namespace kelpwave::configuration {

class Configuration {
 public:
  virtual ~Configuration() = default;
  // `target` is a handle to a pointer to a record (or to the record itself); `names` are file
  // names or paths in priority order, later ones winning.
  virtual types::Error Load(types::Value target, const std::vector<std::string>& names) = 0;
  // Decodes everything `reader` yields onto the target by `extension` (".json", ".yaml", ...);
  // no environment pass.
  virtual types::Error LoadReader(types::Value target, std::string_view extension, std::istream& reader) = 0;
  virtual types::Error SetConfigPath(const std::string& path) = 0;
  virtual void SetEnvPrefix(const std::string& prefix) = 0;
};

// A new loader with no configuration directory and no prefix.
std::unique_ptr<Configuration> New();

// The process-wide loader's operations.
types::Error SetConfigPath(const std::string& path);
types::Error Load(types::Value target, const std::vector<std::string>& names);

// Convenience for a C++ record: Load(types::Value::Of(record), names).
template <class T>
types::Error LoadInto(Configuration& c, T& record, const std::vector<std::string>& names) {
  return c.Load(types::Value::Of(record), names);
}

types::Result<std::string> ABSPathify(std::string_view path);
bool Exists(const std::string& path);

}  // namespace kelpwave::configuration
