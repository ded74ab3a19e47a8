// kelpwave-devapi's command line, in the gateway's style: options with one or two leading
// dashes, the value after "=" or as the next argument:
//   kelpwave-devapi -data-dir ./devapi-data --grpc-address=127.0.0.1:9000
// Parsing stops at the first argument that is not an option; "--" ends the options. An unknown
// option, a missing value, an argument left over, or -h / -help / --help ends the run with exit
// status 2 and a usage text for standard error.
//
// Thread safety: the functions keep no state; call them from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kelpwave::devapi {

struct Options {
  std::string data_dir = "./devapi-data";
  std::string gateway_url = "http://127.0.0.1:8080";
  std::string grpc_address = "127.0.0.1:9000";
  std::string log_config;
  std::string page_address = "127.0.0.1:8081";
  std::string request_id_counts;  // a file for the calls counted per request id; empty: none
  // PEM files: the gRPC service's certificate chain and key (TLS when given), and the roots that
  // clients' certificates must verify against (then required).
  std::string tls_cert;
  std::string tls_client_ca;
  std::string tls_key;
};

struct ParsedOptions {
  Options values;
  // True when the run ends here with `diagnostic` on standard error and `exit_status`.
  bool stop = false;
  int exit_status = 0;
  std::string diagnostic;
};

// `args` are the arguments after the program name; `program` names the program in the usage.
ParsedOptions ParseOptions(std::span<const std::string> args, std::string_view program);

std::string Usage(std::string_view program);

}  // namespace kelpwave::devapi
