// The cross-origin (CORS) policy in front of every request.
//
// A policy is built once from Options (New) or with the allow-everything options (AllowAll)
// and then decides for each request:
//   - a preflight (method "OPTIONS" as sent, with a non-empty Access-Control-Request-Method
//     header) gets Vary "Origin", "Access-Control-Request-Method" and
//     "Access-Control-Request-Headers", and when origin, requested method and requested headers
//     are all allowed Access-Control-Allow-Origin, -Allow-Methods (the requested method in
//     upper case), -Allow-Headers (the requested names as parsed, in request order, when any),
//     -Allow-Credentials "true" (with AllowCredentials) and -Max-Age (MaxAge above 0). Handle
//     then sets status 200 and returns true (the request is answered), or with
//     OptionsPassthrough returns false and leaves the status alone;
//   - any other request gets Vary "Origin" (except one with the method OPTIONS, which gets
//     nothing), and when origin and method are allowed Access-Control-Allow-Origin,
//     -Expose-Headers (when ExposedHeaders is set) and -Allow-Credentials; Handle returns false.
// Access-Control-Allow-Origin is "*" when every origin is allowed and credentials are not,
// otherwise the Origin header as received. A refused request is never answered with an error:
// it just gets no Access-Control-Allow-* headers, and the browser withholds the reply from the
// page.
//
// Every decision is logged at info level through the process logger: "Handler: Preflight
// request" or "Handler: Actual request", then a detail line beginning with two blanks when the
// policy adds nothing ("  Preflight aborted: origin 'https://x.example' not allowed"). With
// info disabled a decision costs one atomic load for logging, and the usual request takes
// nothing from the heap here.
//
// Thread safety: a policy is immutable once built; Handle and the servlet made by Handler may
// run for many requests at once and only write the request's own response. AllowOriginFunc,
// when given, must be safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cors/internal/internal.h"
#include "types/types.h"
#include "web/request.h"
#include "web/servlet.h"

namespace kelpwave::cors {

using internal::Convert;
using internal::ParseHeaderList;
using internal::Wildcard;

struct Options {
  // Allowed origins, compared without regard to case; "*" allows every origin, and an entry
  // with a "*" elsewhere is a wildcard. Empty: every origin, unless AllowOriginFunc is set.
  std::vector<std::string> AllowedOrigins{};
  // When set, it alone decides about the Origin header as received; AllowedOrigins is unused.
  std::function<bool(std::string_view origin)> AllowOriginFunc{};
  // Methods a preflight may ask for, compared in upper case; empty: GET, POST, HEAD. OPTIONS is
  // always allowed.
  std::vector<std::string> AllowedMethods{};
  // Request headers a preflight may ask for; "*" allows all; empty: Origin, Accept,
  // Content-Type. Origin is always allowed.
  std::vector<std::string> AllowedHeaders{};
  // Response headers the page may read, announced on actual requests.
  std::vector<std::string> ExposedHeaders{};
  // Announce credentials as allowed; Access-Control-Allow-Origin then echoes the origin.
  bool AllowCredentials = false;
  // Seconds a preflight answer may be cached; sent only when above 0.
  int64_t MaxAge = 0;
  // A preflight goes on to the next handler after its headers are set.
  bool OptionsPassthrough = false;

  // Describes every member but AllowOriginFunc, with the keys allowedOrigins, allowedMethods,
  // allowedHeaders, exposedHeaders, allowCredentials, maxAge and optionsPassthrough.
  static const types::Type* Reflect();
};

class Cors {
 public:
  virtual ~Cors() = default;

  // Applies the policy to the request (see the top). True when the request was a preflight and
  // has been answered (status 200): nothing else may run.
  virtual bool Handle(web::Request& req) const = 0;
  // A servlet that applies the policy to each request and then hands it to `next`, except a
  // preflight without OptionsPassthrough, which it answers with status 200 itself. Every other
  // operation is next's. The servlet keeps its own copy of the policy.
  virtual std::shared_ptr<web::Servlet> Handler(std::shared_ptr<web::Servlet> next) const = 0;
};

// The policy that New builds.
class defaultCors final : public Cors {
 public:
  explicit defaultCors(Options options);

  bool Handle(web::Request& req) const override;
  std::shared_ptr<web::Servlet> Handler(std::shared_ptr<web::Servlet> next) const override;

  // Every origin is allowed (no AllowOriginFunc decides) and credentials too: any site may
  // then make credentialed calls.
  bool AllowsAnyOriginWithCredentials() const {
    return allowedOriginsAll && !co.AllowOriginFunc && co.AllowCredentials;
  }

 private:
  // `requested_method` is the request's Access-Control-Request-Method, read once by Handle.
  void handlePreflight(web::Request& req, std::string_view method, std::string_view requested_method) const;
  void handleActualRequest(web::Request& req, std::string_view method) const;
  bool isOriginAllowed(std::string_view origin) const;
  bool isMethodAllowed(std::string_view method) const;
  // Whether every name of `requested` (names joined by ", ") is allowed.
  bool areHeadersAllowed(std::string_view requested) const;
  // The value of Access-Control-Allow-Origin for an allowed origin.
  std::string_view allowOrigin(std::string_view origin) const;

  // The policy's documented field names (the options' own), kept as they are.
  // NOLINTBEGIN(readability-identifier-naming)
  Options co;
  bool allowedOriginsAll = false;
  std::vector<std::string> allowedOrigins;  // lower case
  std::vector<Wildcard> allowedWOrigins;    // lower case
  bool allowedHeadersAll = false;
  std::vector<std::string> allowedHeaders;  // canonical form
  std::vector<std::string> allowedMethods;  // upper case
  std::vector<std::string> exposedHeaders;  // canonical form
  // NOLINTEND(readability-identifier-naming)
  std::string exposedHeadersValue_;  // exposedHeaders joined by ", "
};

// The policy of `options`. Never fails.
std::shared_ptr<defaultCors> New(Options options);

// New with every origin (echoed, since credentials are allowed), the methods HEAD, GET, POST,
// PUT, PATCH and DELETE, every request header, AllowCredentials, no MaxAge, no exposed headers
// and no passthrough.
std::shared_ptr<defaultCors> AllowAll();

}  // namespace kelpwave::cors
