/*
 * Turns the argument list into an Options value, or into a diagnostic and exit status for a run
 * that must end. One table, kOptions, drives both sides: ParseOptions looks names up in it and
 * writes through its member pointers, and Usage prints it. The first error ends parsing through
 * Fail, which appends the usage text.
 */
#include "main/options.h"

#include <array>

namespace kelpwave::main {
namespace {

// A string option (`target`) or a flag (`flag`).
struct OptionSpec {
  std::string_view name;
  std::string_view help;
  // Used for the usage text alone; the value in force without the option is the initializer in
  // Options, so a change must be made in both places.
  std::string_view default_value;
  // Exactly one of target and flag is set in each entry. ParseOptions tests flag and otherwise
  // writes through target unchecked.
  std::string Options::*target = nullptr;
  bool Options::*flag = nullptr;
};

// Listed in the order the usage shows them (by name).
const std::array<OptionSpec, 4> kOptions = {{
    {"check",
     "check the configuration, the environment, the logging configuration and the key files, then exit "
     "(0: the gateway would start, 1: it would not)",
     "", nullptr, &Options::check},
    {"config-dir", "Config directory", "./", &Options::config_dir},
    {"log-config", "logging config path", "", &Options::log_config},
    {"version", "print the version and exit", "", nullptr, &Options::version},
}};

// A flag's value after "=", as the usual spellings of true and false.
bool ParseFlag(std::string_view v, bool* out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) {
      *out = true;
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) {
      *out = false;
      return true;
    }
  }
  // Anything else, the empty value of "-check=" included, is refused and leaves *out as it was.
  return false;
}

// The whole name must match, without dashes; abbreviations such as "conf" find nothing.
const OptionSpec* Find(std::string_view name) {
  for (const OptionSpec& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// The default as a double-quoted text with backslash escapes.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

ParsedOptions Fail(ParsedOptions p, std::string_view program, std::string message) {
  p.stop = true;
  p.exit_status = 2;
  // An empty message, as for -h, gives the usage text with no error line before it.
  p.diagnostic = message.empty() ? Usage(program) : std::move(message) + "\n" + Usage(program);
  return p;
}

}  // namespace

std::string Usage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const OptionSpec& o : kOptions) {
    out += "  -" + std::string(o.name) + (o.flag != nullptr ? "" : " string") + "\n    \t" + std::string(o.help);
    if (!o.default_value.empty()) out += " (default " + Quoted(o.default_value) + ")";
    out += "\n";
  }
  return out;
}

ParsedOptions ParseOptions(std::span<const std::string> args, std::string_view program) {
  ParsedOptions p;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument also stops the parsing here.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option, "-" included
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {
      ++i;  // "--" ends the options and is not kept
      break;
    }
    std::string_view body = std::string_view(arg).substr(dashes);
    // Catches "---check" (body "-check") and "-=x".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Fail(std::move(p), program, "bad flag syntax: " + arg);
    }
    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    // Splits at the first "=", so "-log-config=a=b" gives the value "a=b".
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    const OptionSpec* option = Find(name);
    if (option == nullptr) {
      // Reached after Find fails, so a table entry named "help" would take precedence.
      if (name == "h" || name == "help") return Fail(std::move(p), program, "");
      return Fail(std::move(p), program, "flag provided but not defined: -" + std::string(name));
    }
    if (option->flag != nullptr) {
      // A flag takes no next argument: only "-flag" or "-flag=value".
      bool on = true;
      if (has_value && !ParseFlag(value, &on)) {
        return Fail(std::move(p), program,
                    "invalid boolean value \"" + std::string(value) + "\" for -" + std::string(name) + ": parse error");
      }
      p.values.*(option->flag) = on;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        return Fail(std::move(p), program, "flag needs an argument: -" + std::string(name));
      }
      // The next argument is taken whatever it looks like: "-config-dir -check" sets the directory
      // to "-check". Advancing i keeps the loop from parsing it again.
      value = args[++i];
    }
    // A repeated option overwrites the earlier value, so the last one wins.
    p.values.*(option->target) = std::string(value);
  }
  p.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return p;
}

}  // namespace kelpwave::main
