/*
 * Turns the argument list into an Options value through one table, kFlags, whose rows tie a flag
 * name to the string field it fills. ParseOptions looks each name up there and Usage prints the
 * same rows, so a flag added to the table is both accepted and listed. Whatever ends the run early
 * goes through Stop, which returns fresh default values rather than those parsed so far.
 */
#include "devapi/options.h"

#include <array>

#include "types/format.h"

namespace kelpwave::devapi {

namespace {

struct Flag {
  std::string_view name;
  std::string_view help;
  std::string Options::*value;
};

// By name, as the usage lists them.
const std::array<Flag, 9> kFlags = {{
    {"data-dir", "directory of the member database", &Options::data_dir},
    {"gateway-url", "the gateway the demo page calls", &Options::gateway_url},
    {"grpc-address", "host:port of the API server's gRPC service", &Options::grpc_address},
    {"log-config", "logging config path", &Options::log_config},
    {"page-address", "host:port of the demo page", &Options::page_address},
    {"request-id-counts", "write the calls per x-request-id to this JSON file at exit", &Options::request_id_counts},
    {"tls-cert", "PEM certificate chain of the gRPC service, which is then TLS (with -tls-key)", &Options::tls_cert},
    {"tls-client-ca", "PEM roots: every client must show a certificate they verify", &Options::tls_client_ca},
    {"tls-key", "PEM private key of -tls-cert", &Options::tls_key},
}};

ParsedOptions Stop(std::string_view program, const std::string& why) {
  ParsedOptions p;
  p.stop = true;
  p.exit_status = 2;
  p.diagnostic = (why.empty() ? "" : why + "\n") + Usage(program);
  return p;
}

}  // namespace

std::string Usage(std::string_view program) {
  const Options defaults;
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const Flag& f : kFlags) {
    // The default shown is read from a default-constructed Options, so the usage text follows the
    // initialisers in the header.
    const std::string& d = defaults.*(f.value);
    out += "  -" + std::string(f.name) + " string\n    \t" + std::string(f.help) +
           (d.empty() ? "" : " (default " + types::Quote(d) + ")") + "\n";
  }
  return out;
}

ParsedOptions ParseOptions(std::span<const std::string> args, std::string_view program) {
  ParsedOptions p;
  size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    // A lone "-" counts as an argument, not an option, and is then refused as left over.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return Stop(program, "bad flag syntax: " + std::string(arg));
    size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    const Flag* flag = nullptr;
    for (const Flag& f : kFlags)
      if (f.name == name) flag = &f;
    if (flag == nullptr)
      return Stop(program, name == "h" || name == "help" ? "" : "flag provided but not defined: -" + std::string(name));
    ++i;
    if (eq != std::string_view::npos) {
      // Splits at the first "=": "-log-config=a=b" stores "a=b", and "-log-config=" stores an
      // empty value.
      p.values.*(flag->value) = std::string(body.substr(eq + 1));
    } else if (i < args.size()) {
      // The next argument is taken whatever it looks like: "-data-dir -x" stores "-x".
      p.values.*(flag->value) = args[i++];
    } else {
      return Stop(program, "flag needs an argument: -" + std::string(name));
    }
  }
  if (i < args.size()) return Stop(program, "unexpected argument: " + args[i]);
  return p;
}

}  // namespace kelpwave::devapi
