// The loader's internals, visible to its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "configuration/configuration.h"

namespace kelpwave::configuration::internal {

// The loader record: one per loader, changed only by SetConfigPath and SetEnvPrefix.
class config : public Configuration {
 public:
  types::Error Load(types::Value target, const std::vector<std::string>& names) override;
  types::Error LoadReader(types::Value target, std::string_view extension, std::istream& reader) override;
  types::Error SetConfigPath(const std::string& path) override;
  void SetEnvPrefix(const std::string& prefix) override;
  std::vector<UnknownSetting> UnknownSettings(const types::Type* type, const std::vector<std::string>& names) override;
  std::vector<std::string> VariableNames(types::Value target) override;

  std::string configPath;  // absolute and cleaned, or empty
  std::string envPrefix;

 private:
  // The operations themselves; the public ones turn what they throw (memory) into errors.
  types::Error load(types::Value target, const std::vector<std::string>& names);
  types::Error loadReader(types::Value target, std::string_view extension, std::istream& reader);
};

// The candidate files: the names resolved on their own, then under `configPath`, each kept
// when it resolves and names a regular file. Duplicates stay.
std::vector<std::string> getConfigFiles(const std::string& configPath, const std::vector<std::string>& names);

// The part of the last path element from its last "." on, or empty.
std::string_view Extension(std::string_view path);

// Reads a regular file of at most kMaxInputBytes.
types::Result<std::string> ReadFile(const std::string& path);

// Decodes `bytes` onto `target` by `extension`, compared exactly.
types::Error unmarshalData(types::Value target, std::string_view extension, std::string_view bytes);

// `envPrefix`, else $CONFIG_ENV_PREFIX, else empty.
std::string getENVPrefix(const std::string& envPrefix);

// The environment pass over a record (or a pointer to one) with the given prefix list.
types::Error unmarshalTags(types::Value target, const std::vector<std::string>& prefixes);

// A path made of "/" and elements: runs of "/" as one, "." dropped, ".." removing the element
// before it (at the root: dropped), no trailing "/" except for the root itself.
std::string CleanAbsolute(std::string_view path);

}  // namespace kelpwave::configuration::internal
