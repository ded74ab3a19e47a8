// What the invoke tests share: a service shaped like the gateway's member service, a live
// request to call it with, and a small record to decode JSON into.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "types/types.h"
#include "web/exchange.h"
#include "web/servlet.h"

namespace kelpwave::invoke::test {

// What the last call of a method received.
struct Received {
  web::ServletCtxPtr ctx;
  web::Request* req = nullptr;
  std::string a, b;
};

// Six public methods, each (servlet context, request, strings...) returning only an error.
// Signin touches nothing of its own, so that it may run on many threads at once: it notes the
// id in the servlet context and writes "id/pw" into the response, as the real operations write
// their reply; the id "fail" gets the error kFailed back. The others note what they received.
struct MemberService {
  inline static const types::Error kFailed{"wrong password"};

  Received last;
  std::atomic<int> calls{0};

  MemberService() = default;
  MemberService(const MemberService& o) : last(o.last), calls(o.calls.load()) {}
  MemberService& operator=(const MemberService& o) {
    last = o.last;
    calls = o.calls.load();
    return *this;
  }

  types::Error Signin(web::ServletCtxPtr ctx, web::Request* req, std::string signinID, std::string signinPW) {
    ++calls;
    if (signinID == "fail") return kFailed;
    ctx->SetAttribute(types::Any("signinID"), types::Any(signinID));
    req->Response().Write(signinID + "/" + signinPW);
    return {};
  }
  types::Error SigninByCookie(web::ServletCtxPtr ctx, web::Request* req, std::string token) {
    return Record(std::move(ctx), req, std::move(token), "");
  }
  types::Error Signup(web::ServletCtxPtr ctx, web::Request* req, std::string email, std::string pw) {
    return Record(std::move(ctx), req, std::move(email), std::move(pw));
  }
  types::Error EmailConfirm(web::ServletCtxPtr ctx, web::Request* req, std::string token) {
    return Record(std::move(ctx), req, std::move(token), "");
  }
  types::Error ForgotPassword(web::ServletCtxPtr ctx, web::Request* req, std::string email) {
    return Record(std::move(ctx), req, std::move(email), "");
  }
  types::Error ResetPwConfirm(web::ServletCtxPtr ctx, web::Request* req, std::string key, std::string pw) {
    return Record(std::move(ctx), req, std::move(key), std::move(pw));
  }

  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<MemberService>("MemberService", "kelpwave/service")
                                      .Method<&MemberService::Signin>("Signin")
                                      .Method<&MemberService::SigninByCookie>("SigninByCookie")
                                      .Method<&MemberService::Signup>("Signup")
                                      .Method<&MemberService::EmailConfirm>("EmailConfirm")
                                      .Method<&MemberService::ForgotPassword>("ForgotPassword")
                                      .Method<&MemberService::ResetPwConfirm>("ResetPwConfirm")
                                      .Build();
    return t;
  }

 private:
  types::Error Record(web::ServletCtxPtr ctx, web::Request* req, std::string a, std::string b) {
    ++calls;
    last = Received{std::move(ctx), req, std::move(a), std::move(b)};
    return {};
  }
};

// A record read from JSON by its members' JSON keys.
struct Point {
  int64_t X = 0;
  std::string Label;
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<Point>("Point", "kelpwave/fixtures")
                                      .Field<&Point::X>("X", R"(json:"x")")
                                      .Field<&Point::Label>("Label", R"(json:"label")")
                                      .Build();
    return t;
  }
};

// A request as the server hands it to a servlet.
class LiveRequest {
 public:
  explicit LiveRequest(const std::string& target = "/webapp/account/signin") {
    web::internal::RequestMessage m;
    m.method_string("POST");
    m.target(target);
    m.version(11);
    exchange_.Start(std::move(m));
  }
  web::Request& get() { return exchange_.request; }

 private:
  web::internal::Exchange exchange_;
};

}  // namespace kelpwave::invoke::test
