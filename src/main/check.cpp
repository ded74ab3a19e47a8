/*
 * Rehearses start-up by collecting problems in a list instead of stopping at the first one. Check
 * passes one vector through the logging, config.json and key file checks in that order, and each
 * appends its findings, so the report follows the same order. Checks that need the contents of
 * config.json run only when it loaded, while the sign and verify key files are tried either way.
 * WouldStart then reduces the list to a verdict.
 */
#include "main/check.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "limits/limits.h"
#include "logging/logger_config.h"
#include "main/keys.h"
#include "server/server.h"
#include "service/jwks.h"

namespace kelpwave::main {

namespace {

// Appends a finding that makes WouldStart return false. Because this function is named Error, the
// error type is written as types::Error throughout.
void Error(std::vector<Finding>& out, std::string where, std::string what) {
  out.push_back(Finding{true, std::move(where), std::move(what)});
}
// An empty `where` is for messages that already name their file or variable; Finding::Line then
// leaves the prefix out.
void Warning(std::vector<Finding>& out, std::string where, std::string what) {
  out.push_back(Finding{false, std::move(where), std::move(what)});
}

void Unknown(std::vector<Finding>& out, const std::vector<configuration::UnknownSetting>& found) {
  for (const configuration::UnknownSetting& s : found) Warning(out, "", UnknownSettingMessage(s));
}

// As InitializeLogger reads it, with a loader of its own.
void CheckLogging(const std::string& path, std::vector<Finding>& out) {
  if (path.empty()) return;  // the development logger, as asked for
  logging::Config record;
  logging::Config* target = &record;
  std::unique_ptr<configuration::Configuration> loader = configuration::New();
  if (types::Error err = loader->Load(types::Value::Of(target), {path})) {
    // Only a warning, because the process still gets a logger. The return keeps CheckConfig from
    // judging a record that did not load.
    Warning(out, path, "does not load, so the development logger would be used: " + err.message());
    return;
  }
  // A record that loads but is refused here counts as an error, unlike one that does not load.
  // Unknown settings are listed in either case.
  if (types::Error err = logging::CheckConfig(record)) Error(out, path, err.message());
  Unknown(out, loader->UnknownSettings(logging::Config::Reflect(), {path}));
}

// The API server channel's TLS files, as start-up takes them (relative to the configuration
// directory): each must be readable. What they hold is checked when the channel is made.
void CheckTLSFiles(const config::Config& cfg, const std::string& config_dir, const std::string& file,
                   std::vector<Finding>& out) {
  // Each of these sections is optional; when one is absent there are no TLS files to look for.
  if (cfg.External == nullptr || cfg.External->GRPC == nullptr || cfg.External->GRPC->TLS == nullptr) return;
  const external::grpc::TLS& tls = *cfg.External->GRPC->TLS;
  const std::pair<const char*, const std::string*> files[] = {
      {"caFile", &tls.CaFile}, {"certFile", &tls.CertFile}, {"keyFile", &tls.KeyFile}};
  for (const auto& [key, path] : files) {
    if (path->empty()) continue;
    // An absolute path is used as written. A relative one is joined: "ca.pem" with the directory
    // "conf" becomes "conf/ca.pem".
    std::string at = (*path)[0] == '/' ? *path : JoinPath(config_dir, *path);
    if (types::Error err = ReadFile(at).error) {
      Error(out, file + ": external.grpc.tls." + key, err.message());
    }
  }
}

// What NewServer refuses of a loaded record.
void CheckRecord(const config::Config& cfg, const std::string& file, std::vector<Finding>& out) {
  // Recorded without returning, so that one run can report this together with the problems found
  // below.
  if (cfg.ServerHandler == nullptr) Error(out, file + ": serverHandler", "Config: serverHandler must be specified");
  if (types::Error err = cfg.Shutdown.Validate()) Error(out, file + ": shutdown", err.message());
  if (server::AllowsAnyOriginWithCredentials(cfg)) {
    Warning(out, file + ": cors", std::string(server::kCredentialedAnyOriginWarning));
  }
  if (cfg.Limits != nullptr) {
    // The limiter is built only to learn whether its settings are accepted; the result is dropped
    // at once.
    if (types::Error err = limits::New(*cfg.Limits).error) Error(out, file + ": limits", err.message());
  }
  if (cfg.AccessLog != nullptr && cfg.AccessLog->Enabled) {
    for (const std::string& path : cfg.AccessLog->OutputPaths) {
      if (types::Error err = logging::CheckOutput(path)) {
        Error(out, file + ": accessLog.outputPaths", "accessLog: " + err.message());
      }
    }
  }
}

}  // namespace

// With error set, where "config.json: shutdown" and what "bad value", the line is "error:
// config.json: shutdown: bad value".
std::string Finding::Line() const {
  return std::string(error ? "error: " : "warning: ") + (where.empty() ? "" : where + ": ") + what;
}

// Warnings do not count, and an empty list gives true.
bool WouldStart(const std::vector<Finding>& found) {
  for (const Finding& f : found) {
    if (f.error) return false;
  }
  return true;
}

std::string UnknownSettingMessage(const configuration::UnknownSetting& s) {
  // A line of 0 means that no position is known, so the parenthesis is left out.
  std::string at = s.line > 0 ? fmt::format(" (line {}, column {})", s.line, s.column) : std::string();
  return s.file + ": " + s.key + at + " is not a setting: nothing reads it";
}

// Gathers the names that loading consults, then reports each prefixed environment variable that is
// not among them. `cfg` must already be loaded, since the names depend on the sections it has.
std::vector<std::string> UnknownVariables(const config::Config& cfg, const std::string& log_config) {
  // Only read: a handle of the value model is made of a writable object.
  std::vector<std::string> read = configuration::VariableNames(types::Value::Of(const_cast<config::Config&>(cfg)));
  if (!log_config.empty()) {
    logging::Config record;
    logging::Config* target = &record;
    std::unique_ptr<configuration::Configuration> loader = configuration::New();
    // The error converts to true on failure, so the names are added only after a successful load.
    if (!loader->Load(types::Value::Of(target), {log_config})) {
      std::vector<std::string> more = loader->VariableNames(types::Value::Of(record));
      read.insert(read.end(), more.begin(), more.end());
    }
  }
  // Sorted after both sources are merged, because the binary search below needs one ordered range.
  // Duplicates do no harm.
  std::sort(read.begin(), read.end());
  const char* p = std::getenv("CONFIG_ENV_PREFIX");
  // With the prefix variable unset this is "_"; with "GW" it is "GW_".
  const std::string prefix = std::string(p != nullptr ? p : "") + "_";
  std::vector<std::string> unknown;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    // An entry such as "_A=" has its '=' at index 2 and a size of 3, so it counts as empty and is
    // skipped.
    if (eq == std::string_view::npos || eq + 1 == entry.size()) continue;
    std::string name(entry.substr(0, eq));
    // The name must be longer than the prefix, so the variable "_" that shells set is not reported
    // when the prefix is "_".
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!std::binary_search(read.begin(), read.end(), name)) unknown.push_back(std::move(name));
  }
  // The environment has no fixed order; sorting keeps the report the same from run to run.
  std::sort(unknown.begin(), unknown.end());
  return unknown;
}

std::string UnknownVariableMessage(const std::string& name) {
  return "the environment variable " + name +
         " is not a setting (or belongs to a section config.json does not have): nothing reads it";
}

std::vector<Finding> Check(const Options& options) {
  std::vector<Finding> out;
  CheckLogging(options.log_config, out);

  // config.json, with the environment's overrides, defaults and required settings.
  const std::string file = "config.json";
  config::Config cfg;
  (void)configuration::SetConfigPath(options.config_dir);
  // The error is kept, not returned, because the unknown settings and the key files can still be
  // reported after a failed load.
  types::Error load_err = configuration::Load(types::Value::Of(cfg), {file});
  if (load_err) Error(out, file, load_err.message());
  Unknown(out, configuration::UnknownSettings(config::Config::Reflect(), {file}));
  if (!load_err) {
    CheckRecord(cfg, file, out);
    CheckTLSFiles(cfg, options.config_dir, file, out);
    for (const std::string& name : UnknownVariables(cfg, options.log_config)) {
      Warning(out, "", UnknownVariableMessage(name));
    }
  }

  // Every key file, each on its own, so that one missing file does not hide another.
  KeyPair keys;
  auto [sign, sign_err] = LoadSignKey(options.config_dir);
  // Their errors name the file.
  if (sign_err) Error(out, "", sign_err.message());
  auto [verify, verify_err] = LoadVerifyKey(options.config_dir);
  if (verify_err) Error(out, "", verify_err.message());
  keys.sign_key = sign;
  keys.verify_key = verify;
  // IsPair is also false for a missing key, so both are tested first; otherwise a file that failed
  // to load would bring a second, misleading finding.
  if (sign && verify && !IsPair(keys)) Warning(out, "", NotAPairMessage(options.config_dir));
  if (load_err) return out;

  std::vector<std::shared_ptr<EVP_PKEY>> published{verify};
  bool previous_ok = true;
  for (const std::string& path : cfg.Token.PreviousVerifyKeys) {
    // One path per call, because LoadPublicKeys stops at its first error. Two bad files out of
    // three thus give two findings.
    auto [previous, err] = LoadPublicKeys(options.config_dir, {path});
    if (err) {
      Error(out, file + ": token.previousVerifyKeys", err.message());
      previous_ok = false;
    } else {
      published.insert(published.end(), previous.begin(), previous.end());
    }
  }
  // The key set is tried only when every key in it loaded. A failed one is already reported, and
  // `published` would hold a null or incomplete list.
  if (cfg.Admin != nullptr && verify && previous_ok) {
    if (types::Error err = service::JWKSet(published).error) Error(out, file + ": admin", err.message());
  }
  return out;
}

}  // namespace kelpwave::main
