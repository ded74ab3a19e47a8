// The gateway's inputs checked without serving (the -check option): what start-up reads, read
// the same way (config.json through the configuration loader with the environment, the
// logging configuration, the key files; the API server channel's TLS files only as far as they
// can be read), and what start-up would refuse, found without opening a listener, a log file or
// a connection.
//
//   std::vector<main::Finding> found = main::Check(options);
//   for (const main::Finding& f : found) std::puts(f.Line().c_str());
//   return main::WouldStart(found) ? 0 : 1;
//
// Errors are what would end the start (or leave the process without a logger); warnings what
// the gateway starts with but an operator should hear of: settings that nothing reads (a
// misspelt key or variable has no effect at all), a key pair that is not one, a logging configuration
// that does not load (the development logger takes its place), a CORS policy that lets every
// origin make credentialed calls. The API server's address is
// not resolved or tried.
//
// The warning texts are shared with the normal start, which logs each of them at warn level.
//
// Thread safety: Check uses the process-wide configuration loader, so it runs on the main
// thread, once, instead of the start-up; the message functions keep no state.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "configuration/configuration.h"
#include "main/options.h"

namespace kelpwave::main {

struct Finding {
  bool error = false;  // the gateway would not start
  std::string where;   // the file, and the setting in it when there is one
  std::string what;

  // "error: conf/config.json: limits: ..." or "warning: ...".
  std::string Line() const;
};

std::vector<Finding> Check(const Options& options);
// No finding is an error.
bool WouldStart(const std::vector<Finding>& found);

// "conf/config.json: serverHandler.readTimout (line 3, column 5) is not a setting: nothing reads
// it", for the start's warn line.
std::string UnknownSettingMessage(const configuration::UnknownSetting& s);

// The environment variables named like settings (with the configuration's prefix, else
// beginning with "_") that neither the loading of `cfg` (as loaded from config.json) nor that of
// the logging configuration at `log_config` consults: a misspelt name, or one under a section
// the file does not have. Variables with empty values are not counted (nothing reads them).
std::vector<std::string> UnknownVariables(const config::Config& cfg, const std::string& log_config);
// "the environment variable _SERVERHANDLER_READTIMOUT is not a setting (or belongs to a section
// config.json does not have): nothing reads it".
std::string UnknownVariableMessage(const std::string& name);

}  // namespace kelpwave::main
