// The development API server's side of "/KelpwaveApiServer/exec": the five targets the gateway
// calls, each with its parameters in the gateway's order, answered from the store.
//
//   MemberService.signup               member (JSON object with the texts "email" and "name"), pw
//   MemberService.signin               signinID (the e-mail address), signinPW
//   MemberService.sendEmailForPassword signinID
//   MemberService.resetPassword        key (query-escaped, as the gateway sends it), pw
//   DomainMemberService.readByMemberEmail  email
//
// Each result is one JSON text: the member record (store.h's MemberJSON) for all but
// sendEmailForPassword, which answers
//   {"message":"If a member has this e-mail address, ...","outbox":"<where the mail went>"}
// whether or not a member has the address. Failures are gRPC statuses: Unimplemented for
// another target, InvalidArgument for a wrong number of parameters, a member that is not such a
// JSON object, a key that is not query-escaped, or an address, name or password outside the
// store's rules; the store's other refusals with their own codes; Internal for the store's own
// failures. Each call is logged with its target and outcome (whose text may name an e-mail
// address); passwords, hashes and member texts are never logged.
//
//   ApiService service(store);
//   auto [api, err] = devapi::ServeApi("127.0.0.1:9000", &service);   // api.server, api.port
//   auto [tls_api, tls_err] = devapi::ServeApi("127.0.0.1:9443", &service, {"api.pem", "api.key"});
//
// With a CallCounts, each call is counted under its gRPC metadata `x-request-id` (the first value
// when it repeats) before it is answered, refused calls too.
//
// Thread safety: exec is called on the gRPC server's threads, several at once; the service
// keeps no state of its own besides the store and the counts, which are safe for that.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "devapi/call_counts.h"
#include "devapi/store.h"
#include "server_grpc/server_grpc.h"
#include "types/error.h"

namespace kelpwave::devapi {

// Requests larger than this are refused by the gRPC layer (ResourceExhausted).
inline constexpr int kMaxRequestBytes = 1 << 20;
// A TLS file larger than this is refused.
inline constexpr size_t kMaxTLSFileBytes = 1 << 20;

class ApiService final : public ::KelpwaveApiServer::Service {
 public:
  // `counts`, when given, must outlive the service.
  explicit ApiService(Store& store, CallCounts* counts = nullptr);

  ::grpc::Status exec(::grpc::ServerContext* ctx, const ::ServerInput* in, ::ServerOutput* out) override;

 private:
  // The answer to an exec call, without the gRPC layer.
  types::Result<std::string> Exec(const ::ServerInput& in);

  Store& store_;
  CallCounts* const counts_;
  const std::string sent_;  // the result of sendEmailForPassword
};

// Transport security of the gRPC service: PEM files. Without cert_file (and key_file, which
// goes with it) the service is plaintext; with client_ca_file every client must show a
// certificate that those roots verify.
struct ApiTLS {
  std::string cert_file, key_file, client_ca_file;
};

// A gRPC server for `service`, listening on `address` ("host:port"; port 0 picks a free one).
// Errors name the file that cannot be read, or the address.
struct ApiEndpoint {
  std::unique_ptr<::grpc::Server> server;
  int port = 0;
};
types::Result<ApiEndpoint> ServeApi(const std::string& address, ApiService* service, const ApiTLS& tls = {});

}  // namespace kelpwave::devapi
