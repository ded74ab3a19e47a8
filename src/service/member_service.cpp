#include "service/member_service.h"

#include <string>
#include <utility>
#include <vector>

#include "external/grpc.h"
#include "registry/registry.h"
#include "service/json.h"
#include "service/query.h"
#include "service/token.h"
#include "startup/startup.h"
#include "task/task.h"
#include "types/openssl.h"
#include "web/observer.h"

namespace kelpwave::service {

namespace {

// Verification costs time in proportion to the token's length. Up to this length, far above an
// issued token's, it runs in place; longer tokens, which only a client that means harm sends,
// are verified on the blocking pool.
constexpr size_t kInlineVerifyBytes = 8 * 1024;

// A call that got no turn with the API server (external::grpc::NoTurn): answered 503 with a
// Retry-After here, the CORS headers the policy set kept (and Retry-After exposed to a page the
// policy allowed, as for the limiter's 429), and no error returned. False for any other error.
bool AnsweredNoTurn(const types::Error& err, web::Request* req) {
  if (err.As<external::grpc::NoTurn>() == nullptr) return false;
  web::Response& res = req->Response();
  res.SetStatus(503);
  res.SetHeader("Retry-After", std::to_string(external::grpc::NoTurn::kRetryAfterSeconds));
  if (!res.Header("Access-Control-Allow-Origin").empty()) res.AddHeader("Access-Control-Expose-Headers", "Retry-After");
  res.SetContentType("text/plain; charset=utf-8");
  res.SetBody("Service Unavailable");
  return true;
}

// The API server's result as the whole reply body.
types::Error Forward(web::Request* req, std::string_view target, const std::vector<std::string>& params) {
  auto [result, err] = external::grpc::Exec(target, params);
  if (AnsweredNoTurn(err, req)) return {};
  if (err) return err;
  req->Response().SetBody(std::move(result));
  return {};
}

}  // namespace

const types::Type* MemberService::Reflect() {
  using annotation::Tag;
  static const types::Type* t =
      types::Record<MemberService>("MemberService", "kelpwave/service")
          .Base<annotation::TypeAnnotation>(Tag("@kelpwave:RESTService()"))
          .Field<&MemberService::VerifyKey>("VerifyKey", Tag("@Resource(name='VerifyKey')"))
          .Field<&MemberService::SignKey>("SignKey", Tag("@Resource(name='SignKey')"))
          .Field<&MemberService::PreviousVerifyKeys>(
              "PreviousVerifyKeys", Tag("@Resource(name='" + std::string(kPreviousVerifyKeysResource) + "')"))
          .Field<&MemberService::signin_>(
              "_Signin",
              Tag("@kelpwave:RequestMapping(method='POST', entry='/account/signin', params='[signinID, signinPW]')"))
          .Field<&MemberService::signinByCookie_>(
              "_SigninByCookie",
              Tag("@kelpwave:RequestMapping(method='POST', entry='/account/signin_cookie', params='[authToken]')"))
          .Field<&MemberService::signup_>(
              "_Signup", Tag("@kelpwave:RequestMapping(method='POST', entry='/account/signup', params='[member, pw]')"))
          .Field<&MemberService::emailConfirm_>(
              "_EmailConfirm",
              Tag("@kelpwave:RequestMapping(method='GET', entry='/account/email_confirm', params='[token]')"))
          .Field<&MemberService::forgotPassword_>(
              "_ForgotPassword",
              Tag("@kelpwave:RequestMapping(method='POST', entry='/account/forgot_password', params='[signinID]')"))
          .Field<&MemberService::resetPwConfirm_>(
              "_ResetPwConfirm",
              Tag("@kelpwave:RequestMapping(method='POST', entry='/account/reset_pw_confirm', params='[pw, key]')"))
          .Field<&MemberService::Audience>("Audience",
                                           Tag("@Resource(name='" + std::string(kTokenAudienceResource) + "')"))
          .Method<&MemberService::Signin>("Signin")
          .Method<&MemberService::SigninByCookie>("SigninByCookie")
          .Method<&MemberService::Signup>("Signup")
          .Method<&MemberService::EmailConfirm>("EmailConfirm")
          .Method<&MemberService::ForgotPassword>("ForgotPassword")
          .Method<&MemberService::ResetPwConfirm>("ResetPwConfirm")
          .Build();
  return t;
}

types::Error MemberService::Signin(web::ServletCtxPtr, web::Request* req, std::string signinID, std::string signinPW) {
  // The signature and the parse of a member record of any size, off the request's loop (on the
  // grpc thread that took the call's answer, or on the blocking pool): signed in place, the
  // sign-ins of a flood would queue up on their loops and hold up the other requests there,
  // while going no faster.
  auto [body, err] = external::grpc::Exec("MemberService.signin", {signinID, signinPW},
                                          [&](std::string& member) -> types::Result<std::string> {
                                            auto [token, terr] = IssueToken(SignKey, Audience, signinID);
                                            if (terr) return terr;
                                            return WriteSigninResult(token, member);
                                          });
  if (AnsweredNoTurn(err, req)) return {};
  if (err) return err;
  req->Response().SetBody(std::move(body));
  return {};
}

types::Error MemberService::SigninByCookie(web::ServletCtxPtr, web::Request* req, std::string authToken) {
  auto verify = [&] { return VerifyToken(authToken, VerifyKey, PreviousVerifyKeys); };
  auto [verified, err] = authToken.size() <= kInlineVerifyBytes ? verify() : task::RunBlocking(verify);
  if (err) {
    web::NoteTokenFailure(TokenFailureReason(err));
    return err;
  }
  auto [subject, serr] = verified.Subject();
  if (serr) {
    web::NoteTokenFailure(TokenFailureReason(serr));
    return serr;
  }
  return Forward(req, "DomainMemberService.readByMemberEmail", {std::move(subject)});
}

types::Error MemberService::Signup(web::ServletCtxPtr, web::Request* req, std::string member, std::string pw) {
  return Forward(req, "MemberService.signup", {std::move(member), std::move(pw)});
}

types::Error MemberService::EmailConfirm(web::ServletCtxPtr, web::Request* req, std::string) {
  req->Response().SetCookie(web::Cookie{.Name = "cookie-name", .Value = "cookie-value"});
  req->Response().SetBody("DDDDDDD");
  return {};
}

types::Error MemberService::ForgotPassword(web::ServletCtxPtr, web::Request* req, std::string signinID) {
  return Forward(req, "MemberService.sendEmailForPassword", {std::move(signinID)});
}

types::Error MemberService::ResetPwConfirm(web::ServletCtxPtr, web::Request* req, std::string pw, std::string key) {
  return Forward(req, "MemberService.resetPassword", {QueryEscape(key), std::move(pw)});
}

// After the annotation catalogue, whose names the type's annotations use.
KELPWAVE_STARTUP(service, annotation) { registry::RegisterType(types::TypeOf<MemberService*>()); }

}  // namespace kelpwave::service
