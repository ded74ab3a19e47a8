#include "devapi/api.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <vector>

#include "configuration/document.h"
#include "logging/logging.h"
#include "server_grpc/server_grpc.h"
#include "types/format.h"

namespace kelpwave::devapi {

using ::grpc::StatusCode;
using Params = std::span<const std::string>;

namespace {

// One row of the dispatch table. The size of params is the required parameter count, and its names
// appear in the refusal text. Every function gets sent, the prepared mail answer, so that all
// share one signature.
struct Target {
  std::string_view name;
  std::vector<std::string_view> params;
  types::Result<std::string> (*call)(Store& store, Params p, const std::string& sent);
};

// Passes an error on unchanged, so ToStatus can still find the Refused in it.
types::Result<std::string> AsJSON(types::Result<Member> m) {
  if (m.error) return m.error;
  return MemberJSON(m.value);
}

// The text member `key` of a JSON object; the last one when the key repeats.
types::Result<std::string> TextMember(const configuration::Node& object, std::string_view key) {
  // The last match decides even when its kind is wrong: {"email":"a","email":1} is refused,
  // although the first entry is a text.
  const configuration::Node* found = nullptr;
  for (const configuration::Node& entry : object.children)
    if (entry.key == key) found = &entry;
  if (found == nullptr || found->kind != configuration::Node::Kind::String)
    return Refuse(StatusCode::INVALID_ARGUMENT, "member needs the text \"" + std::string(key) + "\"");
  return found->text;
}

types::Result<std::string> Signup(Store& store, Params p, const std::string&) {
  auto [doc, err] = configuration::ParseJSON(p[0]);
  if (err) return Refuse(StatusCode::INVALID_ARGUMENT, "member is not JSON: " + err.message());
  if (doc.kind != configuration::Node::Kind::Map)
    return Refuse(StatusCode::INVALID_ARGUMENT, "member must be a JSON object with the texts \"email\" and \"name\"");
  auto [email, eerr] = TextMember(doc, "email");
  if (eerr) return eerr;
  auto [name, nerr] = TextMember(doc, "name");
  if (nerr) return nerr;
  return AsJSON(store.Signup(email, name, p[1]));
}

types::Result<std::string> Signin(Store& store, Params p, const std::string&) {
  return AsJSON(store.Signin(p[0], p[1]));
}

types::Result<std::string> SendEmailForPassword(Store& store, Params p, const std::string& sent) {
  if (auto err = store.SendResetMail(p[0])) return err;
  return sent;
}

// Returns the key and new password to the store only after the escapes are validated; a key such
// as "%zz" stops here.
types::Result<std::string> ResetPassword(Store& store, Params p, const std::string&) {
  // The gateway query-escapes the key; "+" stands for a blank there.
  auto escaped = boost::urls::make_pct_string_view(p[0]);
  if (!escaped)
    return Refuse(StatusCode::INVALID_ARGUMENT, "the reset key is not query-escaped: " + escaped.error().message());
  // The option turns "+" into a blank while decoding, so "a%2Bb+c" becomes "a+b c".
  return AsJSON(store.ResetPassword(escaped->decode(boost::urls::encoding_opts(true)), p[1]));
}

types::Result<std::string> ReadByMemberEmail(Store& store, Params p, const std::string&) {
  return AsJSON(store.Read(p[0]));
}

// The order of names in a row must match the indexes its function uses: for signin, p[0] is
// signinID and p[1] is signinPW.
const std::array<Target, 5> kTargets = {{
    {"MemberService.signup", {"member", "pw"}, Signup},
    {"MemberService.signin", {"signinID", "signinPW"}, Signin},
    {"MemberService.sendEmailForPassword", {"signinID"}, SendEmailForPassword},
    {"MemberService.resetPassword", {"key", "pw"}, ResetPassword},
    {"DomainMemberService.readByMemberEmail", {"email"}, ReadByMemberEmail},
}};

std::string Names() {
  std::string out;
  for (const Target& t : kTargets) out += (out.empty() ? "" : ", ") + std::string(t.name);
  return out;
}

std::string ParamList(const Target& t) {
  std::string out;
  for (std::string_view p : t.params) out += (out.empty() ? "" : ", ") + std::string(p);
  return out;
}

::grpc::Status ToStatus(const types::Error& err) {
  if (const Refused* r = err.As<Refused>()) return {r->code, r->text};
  return {StatusCode::INTERNAL, "the development API server failed: " + err.message()};
}

}  // namespace

ApiService::ApiService(Store& store, CallCounts* counts)
    : store_(store),
      counts_(counts),
      sent_(nlohmann::json{{"message",
                            "If a member has this e-mail address, a mail with a link to reset the password has been "
                            "written for it. This development server sends no mail."},
                           {"outbox", "table outbox of " + store.path() + ", and the log of kelpwave-devapi"}}
                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {}

types::Result<std::string> ApiService::Exec(const ::ServerInput& in) {
  const std::string name = in.target() + "." + in.method();
  for (const Target& t : kTargets) {
    if (t.name != name) continue;
    // One parameter for signin gives "MemberService.signin takes 2 parameters (signinID,
    // signinPW), not 1".
    if (static_cast<size_t>(in.params_size()) != t.params.size())
      return Refuse(StatusCode::INVALID_ARGUMENT, name + " takes " + std::to_string(t.params.size()) +
                                                      (t.params.size() == 1 ? " parameter (" : " parameters (") +
                                                      ParamList(t) + "), not " + std::to_string(in.params_size()));
    // A span needs contiguous strings, which the protobuf repeated field does not provide, hence
    // the copy; it lives until the call returns.
    std::vector<std::string> params(in.params().begin(), in.params().end());
    return t.call(store_, params, sent_);
  }
  return Refuse(StatusCode::UNIMPLEMENTED, "unknown target " + types::Quote(name) + "; this server has " + Names());
}

::grpc::Status ApiService::exec(::grpc::ServerContext* ctx, const ::ServerInput* in, ::ServerOutput* out) {
  if (counts_ != nullptr) {
    const ::grpc::string_ref key("x-request-id");
    const auto& metadata = ctx->client_metadata();
    auto id = metadata.lower_bound(key);  // the first of the key's values
    const bool found = id != metadata.end() && id->first == key;
    counts_->Add(found ? std::string_view(id->second.data(), id->second.size()) : std::string_view());
  }
  auto [result, err] = Exec(*in);
  const std::string name = types::Quote(in->target() + "." + in->method());
  if (!err) {
    logging::Logger().Infof("exec {}: OK", name);
    out->set_result(std::move(result));
    return ::grpc::Status::OK;
  }
  ::grpc::Status status = ToStatus(err);
  if (err.As<Refused>()) {
    logging::Logger().Infof("exec {}: {}: {}", name, server_grpc::CodeName(status.error_code()),
                            status.error_message());
  } else {
    logging::Logger().Errorf("exec {}: {}", name, err.message());
  }
  return status;
}

namespace {

// A PEM file of the TLS options, whole; `option` names it in errors.
types::Result<std::string> ReadPEM(const std::string& option, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open())
    return types::Error("cannot read " + option + " " + types::Quote(path) + ": " + std::strerror(errno));
  std::string text;
  char buf[8192];
  while (in && text.size() <= kMaxTLSFileBytes) {
    in.read(buf, sizeof buf);
    text.append(buf, static_cast<size_t>(in.gcount()));
  }
  if (!in.eof() || text.size() > kMaxTLSFileBytes)
    return types::Error("cannot read " + option + " " + types::Quote(path) +
                        (text.size() > kMaxTLSFileBytes ? ": larger than 1 MiB" : ""));
  return text;
}

types::Result<std::shared_ptr<::grpc::ServerCredentials>> Credentials(const ApiTLS& tls) {
  if (tls.cert_file.empty() && tls.key_file.empty() && tls.client_ca_file.empty())
    return ::grpc::InsecureServerCredentials();
  if (tls.cert_file.empty() && tls.key_file.empty()) return types::Error("-tls-client-ca needs -tls-cert and -tls-key");
  if (tls.cert_file.empty() || tls.key_file.empty()) return types::Error("-tls-cert and -tls-key go together");
  ::grpc::SslServerCredentialsOptions options;
  auto [cert, cert_err] = ReadPEM("-tls-cert", tls.cert_file);
  if (cert_err) return cert_err;
  auto [key, key_err] = ReadPEM("-tls-key", tls.key_file);
  if (key_err) return key_err;
  options.pem_key_cert_pairs.push_back({std::move(key), std::move(cert)});
  if (!tls.client_ca_file.empty()) {
    auto [roots, roots_err] = ReadPEM("-tls-client-ca", tls.client_ca_file);
    if (roots_err) return roots_err;
    options.pem_root_certs = std::move(roots);
    options.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  return ::grpc::SslServerCredentials(options);
}

}  // namespace

types::Result<ApiEndpoint> ServeApi(const std::string& address, ApiService* service, const ApiTLS& tls) {
  auto [credentials, err] = Credentials(tls);
  if (err) return err;
  ApiEndpoint api;
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort(address, credentials, &api.port);
  builder.RegisterService(service);
  builder.SetMaxReceiveMessageSize(kMaxRequestBytes);
  api.server = builder.BuildAndStart();
  if (api.server == nullptr || api.port == 0)
    return types::Error(
        "cannot serve gRPC on " + address +
        (tls.cert_file.empty() ? "" : " (or -tls-cert and -tls-key are not a certificate and its key)"));
  return api;
}

}  // namespace kelpwave::devapi
