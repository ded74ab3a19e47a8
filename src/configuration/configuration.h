// The configuration loader: fills a configuration record from JSON, YAML or TOML files and
// then from the process environment (overrides, defaults, required members), driven by the
// key strings of the record's members.
//
// Files. Load looks for each name twice: first as given (relative names against the working
// directory), then under the configuration directory (SetConfigPath). Every file found is
// decoded onto the same record in that order, so later files override earlier ones member by
// member. The format follows the extension exactly: ".json" JSON, ".yaml"/".yml" YAML, ".toml"
// TOML; any other extension (".JSON" included) tries TOML, then JSON, then YAML.
// Document keys: JSON uses each member's `json` name, else the member's name; YAML and TOML use
// the `yaml` (or `toml`) entry when present, else as JSON does. Durations are integer
// nanoseconds. Decoding rules in detail: configuration/document.h.
//
// Environment. After the files, Load walks the record's exported members in declaration order:
//   env:"NAME"        only that variable is consulted for the member;
//                     otherwise PREFIX_Path_To_Member, then the same in upper case, where PREFIX
//                     is SetEnvPrefix's prefix, else $CONFIG_ENV_PREFIX, else empty (so a
//                     top-level member Port is _Port, then _PORT);
//   default:"YAML"    decoded into the member when it is still zero after files and environment;
//   required:"true"   a member still zero after that fails with "Field[Name] is required";
//   anonymous:"true"  on a base: its members are named as if they were the including record's.
// Variable values and defaults are YAML documents: 8080 fills a number, true a flag, [a, b] a
// list, a mapping a record or map, plain text a string unchanged. Records reached through
// pointers are walked only when the pointer is set; lists of records name their elements by
// index (APP_Nodes_1_Host). Maps, arrays and any-values are not walked. An empty list or map
// counts as zero.
//
// Limits: a file (or LoadReader input) may hold at most 16 MiB; only regular files are read;
// nesting is bounded (document.h). Errors are returned, never thrown.
//
// Thread safety: none. A loader is configured and used by one thread at a time; the
// process-wide loader is used once, by the main thread, during start-up.
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.h"
#include "types/value.h"

namespace kelpwave::configuration {

// A setting of a configuration file that no member of the record reads, so that it has no
// effect: a misspelt key, or one the program does not have.
struct UnknownSetting {
  std::string file;  // the file's resolved path
  std::string key;   // the path to it: "serverHandler.readTimout", "limits.trustedProxies"
  int line = 0;      // 1-based; 0 when the format does not tell
  int column = 0;
};

class Configuration {
 public:
  virtual ~Configuration() = default;
  // `target` is a handle to a record, or to a pointer to one (a null pointer gets a new
  // record); `names` are file names or paths in priority order, later ones winning. Fails with
  // "Config: have no config files in [[a.json b.json]]" when none exists, with the first
  // read or decode error, or with the environment pass's error. What was written before an
  // error stays written.
  virtual types::Error Load(types::Value target, const std::vector<std::string>& names) = 0;
  // Decodes everything `reader` yields onto the target by `extension` (".json", ".yaml", ...),
  // without the environment pass: no overrides, defaults or required checks. A read failure
  // ends the input; what was read is decoded.
  virtual types::Error LoadReader(types::Value target, std::string_view extension, std::istream& reader) = 0;
  // The configuration directory, resolved with ABSPathify; empty leaves it unchanged. The
  // directory need not exist.
  virtual types::Error SetConfigPath(const std::string& path) = 0;
  // The environment prefix; empty leaves it unchanged.
  virtual void SetEnvPrefix(const std::string& prefix) = 0;
  // Every setting of the files that Load(a target of `type`, names) would read that no member
  // of `type`, or of what it holds, reads (document.h, UnknownKeys); each file once, in Load's
  // order. Files that do not read or parse are passed over: Load reports them.
  virtual std::vector<UnknownSetting> UnknownSettings(const types::Type* type,
                                                      const std::vector<std::string>& names) = 0;
  // The environment variables that Load's environment pass consults over `target` as it is now
  // (after a Load: what that Load consulted), in its order: with the prefix Load chooses, both
  // spellings, `env` names alone; nothing below a null pointer. The environment is not read.
  virtual std::vector<std::string> VariableNames(types::Value target) = 0;
};

// A new loader with no configuration directory and no prefix.
std::unique_ptr<Configuration> New();

// The process-wide loader's operations.
types::Error SetConfigPath(const std::string& path);
types::Error Load(types::Value target, const std::vector<std::string>& names);
std::vector<UnknownSetting> UnknownSettings(const types::Type* type, const std::vector<std::string>& names);
std::vector<std::string> VariableNames(types::Value target);

// Convenience for a C++ record: Load(types::Value::Of(record), names).
template <class T>
types::Error LoadInto(Configuration& c, T& record, const std::vector<std::string>& names) {
  return c.Load(types::Value::Of(record), names);
}

// An absolute, lexically cleaned path. A leading "$HOME" becomes $HOME's value; then a leading
// "$NAME/" becomes $NAME's value followed by "/" ("$NAME" alone: the whole value); unset
// variables read as empty. A relative result is taken against the working directory, whose
// lookup is the only failure.
types::Result<std::string> ABSPathify(std::string_view path);
// True exactly when `path`, following symbolic links, names a regular file.
bool Exists(const std::string& path);

}  // namespace kelpwave::configuration
