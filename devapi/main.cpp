// kelpwave-devapi: the development API server behind the gateway, and the demo page that calls
// the gateway from a browser (the README's "Development API server and demo page").
//
// Prints, once both serve, "grpc HOST:PORT" and then "listening http://HOST:PORT" (the page's
// origin) on standard output; runs until SIGHUP, SIGINT, SIGTERM or SIGQUIT and then ends with
// status 0. A start that fails (an address in use, a data directory that cannot be written, a
// TLS file that cannot be read) is logged at the panic level and ends the process with status 2.
//
// With -request-id-counts FILE every exec call is counted by its request id (devapi/call_counts.h);
// FILE is written when the server starts (nothing counted yet, so that a path that cannot be
// written ends the start) and again once the gRPC server has stopped, with every call counted.
// A failure of that last write is logged at the error level and ends the process with status 1.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "devapi/api.h"
#include "devapi/options.h"
#include "devapi/page.h"
#include "devapi/store.h"
#include "logging/logging.h"

namespace {

using namespace kelpwave;

constexpr std::chrono::seconds kShutdownGrace{5};

// `address` with its port replaced by `port`.
std::string WithPort(const std::string& address, int port) {
  return address.substr(0, address.rfind(':')) + ":" + std::to_string(port);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  devapi::ParsedOptions parsed = devapi::ParseOptions(args, argc > 0 ? argv[0] : "kelpwave-devapi");
  if (parsed.stop) {
    std::fputs(parsed.diagnostic.c_str(), stderr);
    return parsed.exit_status;
  }
  const devapi::Options& options = parsed.values;
  // Its outcome is reported by the logging set-up itself (the development fallback).
  (void)logging::InitializeLogger(options.log_config);
  logging::StructuredLogger& log = logging::Logger();

  auto [gateway_url, url_err] = devapi::CheckGatewayURL(options.gateway_url);
  if (url_err) log.Panic(url_err);

  // Blocked before any thread starts, so that every thread inherits the mask and the signals
  // reach only the sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&signals, sig);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto [page, page_err] = devapi::PageServer::Start(options.page_address, gateway_url);
  if (page_err) log.Panic(page_err);

  devapi::StoreOptions store_options;
  store_options.data_dir = options.data_dir;
  store_options.reset_page = page->url() + "/";
  auto [store, store_err] = devapi::Store::Open(std::move(store_options));
  if (store_err) log.Panic(store_err);

  devapi::CallCounts counts;
  const bool counting = !options.request_id_counts.empty();
  if (counting) {
    if (types::Error err = counts.WriteFile(options.request_id_counts)) log.Panic(err);
  }
  devapi::ApiService service(*store, counting ? &counts : nullptr);
  auto [api, api_err] =
      devapi::ServeApi(options.grpc_address, &service, {options.tls_cert, options.tls_key, options.tls_client_ca});
  if (api_err) log.Panic(api_err);
  const std::string grpc_address = WithPort(options.grpc_address, api.port);

  log.Infof("kelpwave-devapi: API server on {} (gRPC{}), members in {}", grpc_address,
            options.tls_cert.empty()        ? ""
            : options.tls_client_ca.empty() ? " over TLS"
                                            : " over TLS, client certificates required",
            store->path());
  log.Infof("kelpwave-devapi: demo page on {}/, calling the gateway at {}", page->url(), gateway_url);
  std::printf("grpc %s\nlistening %s\n", grpc_address.c_str(), page->url().c_str());
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  log.Infof("kelpwave-devapi: stopping on signal {}", sig);
  api.server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  api.server->Wait();
  int status = 0;
  if (counting) {
    if (types::Error err = counts.WriteFile(options.request_id_counts)) {
      log.Errorf("kelpwave-devapi: {}", err.message());
      status = 1;
    }
  }
  if (types::Error err = page->Stop()) {
    log.Errorf("kelpwave-devapi: {}", err.message());
    log.Sync();
    std::fflush(nullptr);
    std::_Exit(status);  // the page's serving thread outlived its deadline: leave without destructors
  }
  log.Infof("kelpwave-devapi: stopped");
  log.Sync();
  return status;
}
