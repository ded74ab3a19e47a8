/*
 * Turns configured options into lookup lists once, then uses them to decide for each request which
 * cross-origin headers its response gets. The constructor normalises origins to lower case, header
 * names to canonical form and methods to upper case, and the matching functions depend on those
 * forms. Handle sends a request down the preflight or the actual-request path; both run their
 * checks before setting an allow header, so a refusal never leaves a partial set. PolicyServlet
 * puts that decision in front of another servlet and stops there when Handle reports the request
 * as answered.
 */
#include "cors/cors.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "logging/logging.h"
#include "types/bytes.h"
#include "types/format.h"

namespace kelpwave::cors {

namespace {

using namespace std::string_view_literals;

using types::EqualsUpper;
constexpr char Upper(char c) { return types::AsciiUpper(c); }
constexpr char Lower(char c) { return types::AsciiLower(c); }

// A view of the buffer's own bytes, valid only until the buffer grows or is destroyed.
template <class Buffer>
std::string_view View(const Buffer& b) {
  return {b.data(), b.size()};
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// Applies the policy in front of another servlet; everything else is the other servlet's.
class PolicyServlet final : public web::Servlet {
 public:
  // Takes the policy by value, so the servlet stays usable after the policy it came from is gone.
  // `next` must not be null, since every operation calls through it.
  PolicyServlet(defaultCors policy, std::shared_ptr<web::Servlet> next)
      : policy_(std::move(policy)), next_(std::move(next)) {}

  types::Error Handle(const web::ServletCtxPtr& ctx, web::Request& req) override {
    // True means the response is complete, so `next_` must not run; the empty error reports
    // success.
    if (policy_.Handle(req)) return {};
    return next_->Handle(ctx, req);
  }
  void Destroy(const web::ServerCtxPtr& ctx) override { next_->Destroy(ctx); }
  types::Error Init(const web::ServerCtxPtr& ctx) override { return next_->Init(ctx); }
  types::Error OnStart(const web::ServerCtxPtr& ctx) override { return next_->OnStart(ctx); }
  void OnStop(const web::ServerCtxPtr& ctx) override { next_->OnStop(ctx); }
  std::string RequestPath(const web::Request& req) const override { return next_->RequestPath(req); }
  web::ServletCtxPtr ServletCtx(const web::ServerCtxPtr& ctx) override { return next_->ServletCtx(ctx); }
  void setContextPath(const std::string& path) override { next_->setContextPath(path); }

 private:
  const defaultCors policy_;
  const std::shared_ptr<web::Servlet> next_;
};

}  // namespace

const types::Type* Options::Reflect() {
  // A function-local static: the description is built on the first call, and later calls return
  // the same pointer.
  static const types::Type* t =
      types::Record<Options>("Options", "kelpwave/cors")
          .Field<&Options::AllowedOrigins>("AllowedOrigins", R"(json:"allowedOrigins")")
          .Field<&Options::AllowedMethods>("AllowedMethods", R"(json:"allowedMethods")")
          .Field<&Options::AllowedHeaders>("AllowedHeaders", R"(json:"allowedHeaders")")
          .Field<&Options::ExposedHeaders>("ExposedHeaders", R"(json:"exposedHeaders")")
          .Field<&Options::AllowCredentials>("AllowCredentials", R"(json:"allowCredentials")")
          .Field<&Options::MaxAge>("MaxAge", R"(json:"maxAge")")
          .Field<&Options::OptionsPassthrough>("OptionsPassthrough", R"(json:"optionsPassthrough")")
          .Build();
  return t;
}

// `co` takes over the options first; everything below is derived from it and never changes
// afterwards.
defaultCors::defaultCors(Options options) : co(std::move(options)) {
  exposedHeaders = Convert(co.ExposedHeaders, internal::CanonicalHeaderKey);
  exposedHeadersValue_ = Join(exposedHeaders);

  if (co.AllowedOrigins.empty()) {
    // With a function and no list, the function decides.
    allowedOriginsAll = !co.AllowOriginFunc;
  } else {
    for (const std::string& entry : co.AllowedOrigins) {
      std::string origin = internal::ToLower(entry);
      if (origin == "*") {
        allowedOriginsAll = true;
        allowedOrigins.clear();
        allowedWOrigins.clear();
        break;
      }
      if (size_t star = origin.find('*'); star != std::string::npos) {
        allowedWOrigins.push_back(Wildcard{origin.substr(0, star), origin.substr(star + 1)});
      } else {
        allowedOrigins.push_back(std::move(origin));
      }
    }
  }

  if (co.AllowedHeaders.empty()) {
    // Written in canonical form already, because these defaults skip the conversion that
    // configured names go through.
    allowedHeaders = {"Origin", "Accept", "Content-Type"};
  } else {
    // Works on a copy so that `co` keeps the list as configured, without the added "Origin".
    std::vector<std::string> headers = co.AllowedHeaders;
    headers.push_back("Origin");
    allowedHeaders = Convert(headers, internal::CanonicalHeaderKey);
    if (std::find(co.AllowedHeaders.begin(), co.AllowedHeaders.end(), "*") != co.AllowedHeaders.end()) {
      allowedHeadersAll = true;
      allowedHeaders.clear();
    }
  }

  if (co.AllowedMethods.empty()) {
    allowedMethods = {"GET", "POST", "HEAD"};
  } else {
    allowedMethods = Convert(co.AllowedMethods, internal::ToUpper);
  }
}

std::shared_ptr<defaultCors> New(Options options) { return std::make_shared<defaultCors>(std::move(options)); }

std::shared_ptr<defaultCors> AllowAll() {
  Options o;
  o.AllowedOrigins = {"*"};
  o.AllowedMethods = {"HEAD", "GET", "POST", "PUT", "PATCH", "DELETE"};
  o.AllowedHeaders = {"*"};
  o.AllowCredentials = true;
  return New(std::move(o));
}

bool defaultCors::Handle(web::Request& req) const {
  std::string_view method = req.Method();
  if (method.empty()) method = "GET";
  // A preflight: OPTIONS as sent, asking for a method. A header present with an empty value
  // reads as absent, as every header here does.
  std::string_view requested_method = method == "OPTIONS" ? req.Header("Access-Control-Request-Method") : "";
  if (!requested_method.empty()) {
    logging::Logger().Infow("Handler: Preflight request");
    // No result comes back: a refused preflight also ends with status 200 below, and only its
    // missing allow headers tell the browser.
    handlePreflight(req, method, requested_method);
    if (co.OptionsPassthrough) return false;
    req.Response().SetStatus(200);
    return true;
  }
  logging::Logger().Infow("Handler: Actual request");
  handleActualRequest(req, method);
  return false;
}

std::shared_ptr<web::Servlet> defaultCors::Handler(std::shared_ptr<web::Servlet> next) const {
  return std::make_shared<PolicyServlet>(*this, std::move(next));
}

void defaultCors::handlePreflight(web::Request& req, std::string_view method, std::string_view requested_method) const {
  logging::StructuredLogger& log = logging::Logger();
  if (method != "OPTIONS") {
    log.Infof("  Preflight aborted: {}!=OPTIONS", method);
    return;
  }
  web::Response& res = req.Response();
  // Vary goes on before any check, so refused answers carry it too; without it a cache could serve
  // the answer for one origin to another.
  res.AddHeader("Vary", "Origin");
  res.AddHeader("Vary", "Access-Control-Request-Method");
  res.AddHeader("Vary", "Access-Control-Request-Headers");

  std::string_view origin = req.Header("Origin");
  if (origin.empty()) {
    log.Infow("  Preflight aborted: empty origin");
    return;
  }
  if (!isOriginAllowed(origin)) {
    log.Infof("  Preflight aborted: origin '{}' not allowed", origin);
    return;
  }
  if (!isMethodAllowed(requested_method)) {
    log.Infof("  Preflight aborted: method '{}' not allowed", requested_method);
    return;
  }
  // The requested names as they are sent back: joined by ", ", in request order.
  std::string_view requested_value = req.Header("Access-Control-Request-Headers");
  // For example "x-a,CONTENT-type" becomes "X-A, Content-Type". The same text is checked and then
  // sent back, so the answer names exactly what was approved.
  fmt::memory_buffer requested;
  internal::ForEachHeaderName(requested_value, [&](std::string_view name) {
    if (requested.size() > 0) requested.append(", "sv);
    requested.append(name);
  });
  if (!areHeadersAllowed(View(requested))) {
    // Parsing the list again allocates strings, so it is done only when the line will be logged.
    if (log.Enabled(logging::Level::Info)) {
      log.Infof("  Preflight aborted: headers '{}' not allowed", types::FormatList(ParseHeaderList(requested_value)));
    }
    return;
  }

  res.SetHeader("Access-Control-Allow-Origin", allowOrigin(origin));
  // Holds 32 characters in place; a longer method name moves to the heap.
  fmt::basic_memory_buffer<char, 32> upper;
  for (char c : requested_method) upper.push_back(Upper(c));
  res.SetHeader("Access-Control-Allow-Methods", View(upper));
  if (requested.size() > 0) res.SetHeader("Access-Control-Allow-Headers", View(requested));
  if (co.AllowCredentials) res.SetHeader("Access-Control-Allow-Credentials", "true");
  if (co.MaxAge > 0) {
    // The digits live inside `max_age`, which therefore has to outlast the view passed on.
    fmt::format_int max_age(co.MaxAge);
    res.SetHeader("Access-Control-Max-Age", std::string_view(max_age.data(), max_age.size()));
  }
}

// Handles whatever is not a preflight, including an OPTIONS request that names no requested
// method. A refusal here only withholds headers: Handle still returns false and the request goes
// on.
void defaultCors::handleActualRequest(web::Request& req, std::string_view method) const {
  logging::StructuredLogger& log = logging::Logger();
  if (method == "OPTIONS") {
    log.Infof("  Actual request no headers added: method == {}", method);
    return;
  }
  web::Response& res = req.Response();
  res.AddHeader("Vary", "Origin");
  std::string_view origin = req.Header("Origin");
  if (origin.empty()) {
    log.Infow("  Actual request no headers added: missing origin");
    return;
  }
  if (!isOriginAllowed(origin)) {
    log.Infof("  Actual request no headers added: origin '{}' not allowed", origin);
    return;
  }
  if (!isMethodAllowed(method)) {
    log.Infof("  Actual request no headers added: method '{}' not allowed", method);
    return;
  }
  res.SetHeader("Access-Control-Allow-Origin", allowOrigin(origin));
  if (!exposedHeaders.empty()) res.SetHeader("Access-Control-Expose-Headers", exposedHeadersValue_);
  if (co.AllowCredentials) res.SetHeader("Access-Control-Allow-Credentials", "true");
}

// Browsers reject "*" on credentialed requests, so with AllowCredentials the origin itself is
// returned. The result may point into `origin` and must not outlive it.
std::string_view defaultCors::allowOrigin(std::string_view origin) const {
  return allowedOriginsAll && !co.AllowCredentials ? "*"sv : origin;
}

bool defaultCors::isOriginAllowed(std::string_view origin) const {
  // The function comes first and its answer is final, even when the list holds "*". It sees the
  // origin before lower-casing.
  if (co.AllowOriginFunc) return co.AllowOriginFunc(origin);
  if (allowedOriginsAll) return true;
  fmt::memory_buffer lower;
  for (char c : origin) lower.push_back(Lower(c));
  std::string_view o = View(lower);
  if (std::find(allowedOrigins.begin(), allowedOrigins.end(), o) != allowedOrigins.end()) return true;
  return std::any_of(allowedWOrigins.begin(), allowedWOrigins.end(), [&](const Wildcard& w) { return w.Match(o); });
}

bool defaultCors::isMethodAllowed(std::string_view method) const {
  if (allowedMethods.empty()) return false;
  // Accepted whatever the configured list says, so that list need not name it.
  if (EqualsUpper(method, "OPTIONS")) return true;
  return std::any_of(allowedMethods.begin(), allowedMethods.end(),
                     [&](const std::string& m) { return EqualsUpper(method, m); });
}

// Expects the text handlePreflight builds. Parsed names hold only letters, digits, "-" and "_", so
// ", " can only be a separator. One name that is not allowed refuses the whole request.
bool defaultCors::areHeadersAllowed(std::string_view requested) const {
  if (allowedHeadersAll || requested.empty()) return true;
  while (!requested.empty()) {
    // With "X-A, Content-Type" the separator is at 3: the name is "X-A" and the rest starts at 5.
    // For the last name `comma` is npos, so substr takes all that remains and the loop ends.
    size_t comma = requested.find(", ");
    std::string_view name = requested.substr(0, comma);
    requested = comma == std::string_view::npos ? std::string_view() : requested.substr(comma + 2);
    // Plain equality would not do: parsing gives "X_Foo_Bar", while the configured name is stored
    // as "X_foo_bar", since only "-" starts a capital there. CanonicalEquals brings the parsed
    // name to the stored form as it compares.
    bool found = std::any_of(allowedHeaders.begin(), allowedHeaders.end(),
                             [&](const std::string& h) { return internal::CanonicalEquals(name, h); });
    if (!found) return false;
  }
  return true;
}

}  // namespace kelpwave::cors
