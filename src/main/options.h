// The gateway's command line.
//
// Two string options exist, `config-dir` and `log-config`. They are written with one or two
// leading dashes, the value following an "=" or as the next argument:
//   kelpwave-gateway -config-dir /etc/kelpwave --log-config=/etc/kelpwave/logging.json
// Two flags, `check` and `version`, are written alone ("-check") or with "=true" / "=false"
// (also 1, 0, t, f, TRUE, FALSE, True, False); they never take the next argument.
// Parsing stops at the first argument that is not an option (a lone "-" counts as one); "--"
// ends the options and is consumed. An unknown option, a missing value or -h / -help / --help
// ends the run with exit status 2 and a usage text for standard error.
//
// Thread safety: the functions here keep no state; call them from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelpwave::main {

struct Options {
  std::string config_dir = "./";
  std::string log_config;
  bool check = false;    // check the inputs instead of serving
  bool version = false;  // print the version instead of serving
};

struct ParsedOptions {
  Options values;
  // The first argument that is not an option and everything after it; not used by the gateway.
  std::vector<std::string> rest;
  // True when the run must end here: `diagnostic` goes to standard error and the process exits
  // with `exit_status`.
  bool stop = false;
  int exit_status = 0;
  std::string diagnostic;
};

// `args` are the arguments after the program name; `program` names the program in the usage.
ParsedOptions ParseOptions(std::span<const std::string> args, std::string_view program);

// The usage text: a header line, then each option with the word string (not for a flag), its
// help text and its default where that is not empty.
std::string Usage(std::string_view program);

}  // namespace kelpwave::main
