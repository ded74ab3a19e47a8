// The member-account endpoints, the gateway's one REST service. Each method receives the
// servlet context, the request and the request parameters its mapping declares, in order, and
// writes the reply body itself. The endpoints, their parameters and the upstream call each one
// makes are tabled in README.md ("Endpoints"); the mappings themselves are the annotations in
// member_service.cpp.
//
// A forwarded call's result becomes the body byte for byte; no status and no content type are
// set, so the server's "text/plain; charset=utf-8" applies, JSON or not. A failure (the API
// server's status error, "GRPC Client is not initialized", a token error) is returned unchanged
// and nothing is written. The service logs nothing. A call that got no turn with the API server
// (its line is full, the wait ran out, the client went, the server stops; external/grpc.h) is
// answered 503 "Service Unavailable" with "Retry-After: 1", the CORS headers kept.
//
// The abuse limits of Signin, Signup and ForgotPassword are asked by the server before a
// request's body is read (server/server.h): a client over its limit gets the 429 reply there and
// none of these methods runs. A refused token is noted with its reason (TokenFailureReason) on
// the request for the server's observer (web::NoteTokenFailure).
//
// The component registry makes the one instance at server assembly and injects the resources
// "VerifyKey" and "SignKey" (the key pair read at start-up), "PreviousVerifyKeys" (the keys of
// the token.previousVerifyKeys setting, tried after VerifyKey), "TokenAudience" (the `aud` claim
// of issued tokens, from the token.audience setting). The type
// registers with the process-wide registry in this module's start-up step, after the annotation
// catalogue.
//
// Signing a token is a private-key operation; it runs, together with the rewriting of the member
// record, through task::RunBlocking, so that the request's loop keeps serving its other
// connections meanwhile. Verification (a public-key operation, much cheaper) runs in place for a
// token of ordinary length, and on the blocking pool for one longer than 8 KiB, whose decoding
// would hold the loop too long.
//
// Thread safety: one instance serves every request at once. The members are written by the
// registry's injection before serving starts and only read afterwards; the methods keep nothing
// between calls.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

#include "annotation/annotation.h"
#include "types/types.h"
#include "web/request.h"
#include "web/servlet.h"

namespace kelpwave::service {

struct MemberService : annotation::TypeAnnotation {
  std::shared_ptr<EVP_PKEY> VerifyKey;  // public key: checks the tokens of SigninByCookie
  std::shared_ptr<EVP_PKEY> SignKey;    // private key: signs the tokens of Signin
  // Keys rotated out: SigninByCookie accepts what they verify when VerifyKey does not.
  std::vector<std::shared_ptr<EVP_PKEY>> PreviousVerifyKeys;

  // Markers that carry the request mappings (described as _Signin, _SigninByCookie, ...).
  annotation::MethodAnnotation signin_;
  annotation::MethodAnnotation signinByCookie_;
  annotation::MethodAnnotation signup_;
  annotation::MethodAnnotation emailConfirm_;
  annotation::MethodAnnotation forgotPassword_;
  annotation::MethodAnnotation resetPwConfirm_;

  // The `aud` claim of issued tokens.
  std::string Audience;

  types::Error Signin(web::ServletCtxPtr ctx, web::Request* req, std::string signinID, std::string signinPW);
  types::Error SigninByCookie(web::ServletCtxPtr ctx, web::Request* req, std::string authToken);
  types::Error Signup(web::ServletCtxPtr ctx, web::Request* req, std::string member, std::string pw);
  types::Error EmailConfirm(web::ServletCtxPtr ctx, web::Request* req, std::string token);
  types::Error ForgotPassword(web::ServletCtxPtr ctx, web::Request* req, std::string signinID);
  types::Error ResetPwConfirm(web::ServletCtxPtr ctx, web::Request* req, std::string pw, std::string key);

  static const types::Type* Reflect();
};

// The name of the resource that MemberService's Audience is injected from.
inline constexpr std::string_view kTokenAudienceResource = "TokenAudience";
// The name of the resource that MemberService's PreviousVerifyKeys are injected from.
inline constexpr std::string_view kPreviousVerifyKeysResource = "PreviousVerifyKeys";

}  // namespace kelpwave::service
