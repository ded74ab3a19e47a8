// The policy over requests as the web layer hands them: the headers each decision adds, in
// order, what Handle returns, the status, and the lines logged.
#include "cors/cors.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "web/exchange.h"
#include "web/log_capture.h"

namespace kelpwave::cors {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

// Every decision logs through the process logger, so each test needs one.
class ProcessLogger : public ::testing::Environment {
 public:
  // googletest runs this once before the first test, so the logger is in place by the time a
  // policy logs. The returned capture is not needed here.
  void SetUp() override { web::testing::LogCapture::Get(); }
};
// The call runs while globals are initialized, before the tests start, and the variable gives it a
// place at namespace scope. googletest takes ownership of the environment, so nothing here may
// delete it.
const auto* const kLogger = ::testing::AddGlobalTestEnvironment(new ProcessLogger);

const std::string kOrigin = "https://app.example";
// The two headers that make an OPTIONS request a preflight the policy can grant. Without a
// non-empty requested method the same OPTIONS request is treated as an actual request.
const Headers kPreflight = {{"Origin", kOrigin}, {"Access-Control-Request-Method", "POST"}};
// A preflight gets these three lines whether it is granted or aborted, since the answer depends on
// all three request headers and a cache must not reuse it across them. Actual requests vary on
// Origin alone.
const Lines kVary3 = {"Vary: Origin", "Vary: Access-Control-Request-Method", "Vary: Access-Control-Request-Headers"};

// Takes the left list by value, so shared constants such as kVary3 stay unchanged. T is deduced
// from the first argument alone, which is why callers can pass a braced list as the second.
template <class T>
std::vector<T> Plus(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A request and its response, as the engine builds them.
class Call {
 public:
  // The method is stored as the given text, so a lower-case "options" reaches the policy in lower
  // case. The target is the same for each call; the Handler test relies on its "/webapp" prefix.
  Call(const std::string& method, const Headers& headers) {
    web::internal::RequestMessage m;
    m.method_string(method);
    m.target("/webapp/account/signin");
    m.version(11);
    for (const auto& [k, v] : headers) m.insert(k, v);
    x_.Start(std::move(m));
  }
  // The reference points into this object, so the Call must outlive its use.
  web::Request& request() { return x_.request; }
  // The response's header lines, in order.
  Lines Headers() const {
    Lines out;
    // Formats each field as "Name: value", the form of the expected lists. Tests compare the whole
    // list, so an extra, missing or reordered header fails them.
    for (const auto& f : x_.headers) out.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
    return out;
  }
  int Status() const { return static_cast<int>(x_.res.result_int()); }

 private:
  web::internal::Exchange x_;
};

// The info lines logged while `fn` runs.
template <class F>
Lines Logged(F&& fn) {
  auto& capture = web::testing::LogCapture::Get();
  // The capture keeps the messages of the whole process, so the lines of one call are those past
  // this count. With 4 lines before `fn` and 6 after it, the last 2 are returned.
  size_t before = capture.Messages("info").size();
  fn();
  Lines all = capture.Messages("info");
  return Lines(all.begin() + static_cast<long>(before), all.end());
}

// One request and all that is expected of the policy for it. `response` and `logs` are complete
// lists, not samples: an empty list means that nothing may be added or logged.
struct Case {
  std::string name;
  std::string method;
  Headers headers;
  // What Handle returns: true when the policy has answered the request itself and the caller must
  // stop, false when the request should go on to the next servlet. Here it is true for preflights,
  // including aborted ones.
  bool handled;
  Lines response;
  Lines logs;
};

// Runs the cases against one policy, each with a fresh request and response so that headers cannot
// carry over. The case name is printed on failure, since the line number is the same for each
// case.
void Check(const Cors& policy, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Call call(c.method, c.headers);
    bool handled = false;
    // Handle runs inside the lambda so that the captured lines are those of this one decision; its
    // result comes out through `handled`.
    Lines logs = Logged([&] { handled = policy.Handle(call.request()); });
    EXPECT_EQ(handled, c.handled) << c.name;
    // The status is 200 for refusals too. A browser learns of a refusal from the missing
    // Access-Control-Allow-Origin header, not from the status.
    EXPECT_EQ(call.Status(), 200) << c.name;
    EXPECT_EQ(call.Headers(), c.response) << c.name;
    EXPECT_EQ(logs, c.logs) << c.name;
  }
}

// The first line logged tells which branch the request took. A refusal adds a second line,
// indented by two spaces, that gives the reason; a granted request logs nothing more.
const char* const kPre = "Handler: Preflight request";
const char* const kActual = "Handler: Actual request";

// A preflight is refused for a missing origin or an unlisted method, and then carries the Vary
// lines and nothing else. A granted one names just the requested method, upper-cased ("patch"
// gives "PATCH"), not the full list. An actual request gets no Allow-Methods line, but its method
// is checked as well: TRACE with a good origin gets only "Vary: Origin".
TEST(AllowAll, PreflightsAndActualRequests) {
  // The origin is echoed instead of "*" because this policy allows credentials, and browsers
  // reject "*" on responses to requests with credentials. No Allow-Headers line appears when the
  // preflight asked for none; when it did, the line comes between Methods and Credentials, so that
  // case spells out its list.
  const Lines allowed = {"Access-Control-Allow-Origin: " + kOrigin, "Access-Control-Allow-Methods: POST",
                         "Access-Control-Allow-Credentials: true"};
  Check(*AllowAll(),
        {
            {"preflight, no headers asked", "OPTIONS", kPreflight, true, Plus(kVary3, allowed), {kPre}},
            {"preflight asking for headers",
             "OPTIONS",
             Plus(kPreflight, {{"Access-Control-Request-Headers", "x-requested-with, content-type"}}),
             true,
             Plus(kVary3, {"Access-Control-Allow-Origin: " + kOrigin, "Access-Control-Allow-Methods: POST",
                           "Access-Control-Allow-Headers: X-Requested-With, Content-Type",
                           "Access-Control-Allow-Credentials: true"}),
             {kPre}},
            {"requested method upper-cased",
             "OPTIONS",
             {{"Origin", kOrigin}, {"Access-Control-Request-Method", "patch"}},
             true,
             Plus(kVary3, {"Access-Control-Allow-Origin: " + kOrigin, "Access-Control-Allow-Methods: PATCH",
                           "Access-Control-Allow-Credentials: true"}),
             {kPre}},
            {"OPTIONS may always be asked for",
             "OPTIONS",
             {{"Origin", kOrigin}, {"Access-Control-Request-Method", "OPTIONS"}},
             true,
             Plus(kVary3, {"Access-Control-Allow-Origin: " + kOrigin, "Access-Control-Allow-Methods: OPTIONS",
                           "Access-Control-Allow-Credentials: true"}),
             {kPre}},
            {"preflight without origin",
             "OPTIONS",
             {{"Access-Control-Request-Method", "POST"}},
             true,
             kVary3,
             {kPre, "  Preflight aborted: empty origin"}},
            {"method not in the list",
             "OPTIONS",
             {{"Origin", kOrigin}, {"Access-Control-Request-Method", "TRACE"}},
             true,
             kVary3,
             {kPre, "  Preflight aborted: method 'TRACE' not allowed"}},
            {"OPTIONS without a requested method is an actual request",
             "OPTIONS",
             {{"Origin", kOrigin}},
             false,
             {},
             {kActual, "  Actual request no headers added: method == OPTIONS"}},
            {"an empty requested method reads as none",
             "OPTIONS",
             {{"Origin", kOrigin}, {"Access-Control-Request-Method", ""}},
             false,
             {},
             {kActual, "  Actual request no headers added: method == OPTIONS"}},
            // Only "OPTIONS" as sent makes a preflight; the lower-case method is then an
            // actual request whose method (upper-cased) is allowed.
            {"lower-case options",
             "options",
             kPreflight,
             false,
             {"Vary: Origin", "Access-Control-Allow-Origin: " + kOrigin, "Access-Control-Allow-Credentials: true"},
             {kActual}},
            {"GET with an origin",
             "GET",
             {{"Origin", kOrigin}},
             false,
             {"Vary: Origin", "Access-Control-Allow-Origin: " + kOrigin, "Access-Control-Allow-Credentials: true"},
             {kActual}},
            {"GET without an origin",
             "GET",
             {},
             false,
             {"Vary: Origin"},
             {kActual, "  Actual request no headers added: missing origin"}},
            {"an actual request with a method not in the list",
             "TRACE",
             {{"Origin", kOrigin}},
             false,
             {"Vary: Origin"},
             {kActual, "  Actual request no headers added: method 'TRACE' not allowed"}},
        });
}

TEST(New, Origins) {
  const Lines echo = {"Vary: Origin", "Access-Control-Allow-Origin: " + kOrigin};
  // A refused origin still gets the Vary line: without it a cache could serve this answer, which
  // lacks the allow header, to an origin that is allowed.
  const Lines refused = {"Vary: Origin"};
  auto get = [](const std::string& origin) { return Headers{{"Origin", origin}}; };
  auto refusal = [](const std::string& origin) {
    return Lines{kActual, "  Actual request no headers added: origin '" + origin + "' not allowed"};
  };

  // No list and no function: every origin, announced as "*" unless credentials are allowed.
  Check(*New({}),
        {{"empty list", "GET", get(kOrigin), false, {"Vary: Origin", "Access-Control-Allow-Origin: *"}, {kActual}}});
  // The same open policy with credentials echoes the origin, as "*" would be useless to a browser
  // that sends credentials.
  Check(*New({.AllowCredentials = true}), {{"empty list, credentials",
                                            "GET",
                                            get(kOrigin),
                                            false,
                                            Plus(echo, {"Access-Control-Allow-Credentials: true"}),
                                            {kActual}}});
  // "*" anywhere in the list allows all; the entries before it do not matter.
  Check(*New({.AllowedOrigins = {"https://one.example", "*", "https://two.example"}}),
        {{"star",
          "GET",
          get("https://else.example"),
          false,
          {"Vary: Origin", "Access-Control-Allow-Origin: *"},
          {kActual}}});

  Check(
      *New({.AllowedOrigins = {"https://APP.example", "https://*.api.example", "http://a*b*c"}}),
      {
          {"listed, other case", "GET", get(kOrigin), false, echo, {kActual}},
          {"echoed as received",
           "GET",
           get("HTTPS://App.Example"),
           false,
           {"Vary: Origin", "Access-Control-Allow-Origin: HTTPS://App.Example"},
           {kActual}},
          {"not listed", "GET", get("https://app.example.org"), false, refused, refusal("https://app.example.org")},
          {"wildcard",
           "GET",
           get("https://eu.API.example"),
           false,
           {"Vary: Origin", "Access-Control-Allow-Origin: https://eu.API.example"},
           {kActual}},
          {"wildcard needs its dot", "GET", get("https://api.example"), false, refused, refusal("https://api.example")},
          {"wildcard takes only an origin", "GET", get("https://evil.test/.api.example"), false, refused,
           refusal("https://evil.test/.api.example")},
          {"wildcard takes no query", "GET", get("https://e?.api.example"), false, refused,
           refusal("https://e?.api.example")},
          {"wildcard takes no empty label", "GET", get("https://.api.example"), false, refused,
           refusal("https://.api.example")},
          {"second star is literal",
           "GET",
           get("http://axb*c"),
           false,
           {"Vary: Origin", "Access-Control-Allow-Origin: http://axb*c"},
           {kActual}},
          {"second star is not a wildcard", "GET", get("http://abxc"), false, refused, refusal("http://abxc")},
          {"preflight from a refused origin",
           "OPTIONS",
           Plus(get("https://evil.example"), {{"Access-Control-Request-Method", "POST"}}),
           true,
           kVary3,
           {kPre, "  Preflight aborted: origin 'https://evil.example' not allowed"}},
      });

  // A function alone decides, on the origin as received; the list is not consulted.
  Check(
      *New({.AllowedOrigins = {"*"}, .AllowOriginFunc = [](std::string_view o) { return o == "https://app.example"; }}),
      {
          {"function allows",
           "GET",
           get(kOrigin),
           false,
           {"Vary: Origin", "Access-Control-Allow-Origin: *"},
           {kActual}},
          {"function refuses other case", "GET", get("https://APP.example"), false, refused,
           refusal("https://APP.example")},
      });
  // With the function but no list, an allowed origin is echoed, while the policy above, with "*"
  // in its list, announces "*" for the same function. An absent list therefore means every origin
  // only when there is no function either.
  Check(*New({.AllowOriginFunc = [](std::string_view o) { return o == "https://app.example"; }}),
        {
            {"function without list", "GET", get(kOrigin), false, echo, {kActual}},
            {"function without list refuses", "GET", get("https://x.example"), false, refused,
             refusal("https://x.example")},
        });
}

// Requested headers may be separated by commas or blanks and come back in canonical form, joined
// by ", " in the order asked for. One header outside the list aborts the whole preflight, and the
// log then names all requested headers, including allowed ones such as Content-Type. A refused
// method is logged as it was sent: "delete" stays in lower case.
TEST(New, MethodsAndHeaders) {
  auto preflight = [](const std::string& method, const std::string& headers) {
    Headers h = {{"Origin", kOrigin}, {"Access-Control-Request-Method", method}};
    // An empty argument leaves the header out altogether, so the request asks for no headers
    // rather than for an empty list.
    if (!headers.empty()) h.emplace_back("Access-Control-Request-Headers", headers);
    return h;
  };
  // Fits policies that allow any origin without credentials, since it expects "*". The caller
  // passes the method and headers in the form of the answer: upper-case and canonical.
  auto allowed = [](const std::string& method, const std::string& headers) {
    Lines l = Plus(kVary3, {"Access-Control-Allow-Origin: *", "Access-Control-Allow-Methods: " + method});
    if (!headers.empty()) l.push_back("Access-Control-Allow-Headers: " + headers);
    return l;
  };

  // The defaults: GET, POST and HEAD; Origin, Accept and Content-Type.
  Check(*New({}), {
                      {"default method", "OPTIONS", preflight("head", ""), true, allowed("HEAD", ""), {kPre}},
                      {"default methods end there",
                       "OPTIONS",
                       preflight("PUT", ""),
                       true,
                       kVary3,
                       {kPre, "  Preflight aborted: method 'PUT' not allowed"}},
                      {"default headers",
                       "OPTIONS",
                       preflight("POST", "content-type,ACCEPT origin"),
                       true,
                       allowed("POST", "Content-Type, Accept, Origin"),
                       {kPre}},
                      {"a header beyond the defaults",
                       "OPTIONS",
                       preflight("POST", "content-type, x-custom, x-other"),
                       true,
                       kVary3,
                       {kPre, "  Preflight aborted: headers '[Content-Type X-Custom X-Other]' not allowed"}},
                      {"an actual request with another method",
                       "PUT",
                       {{"Origin", kOrigin}},
                       false,
                       {"Vary: Origin"},
                       {kActual, "  Actual request no headers added: method 'PUT' not allowed"}},
                  });

  // Given lists: methods upper-cased, headers canonical plus Origin.
  Check(*New({.AllowedMethods = {"get", "put"}, .AllowedHeaders = {"x-token"}}),
        {
            {"listed method", "OPTIONS", preflight("put", ""), true, allowed("PUT", ""), {kPre}},
            {"unlisted method",
             "OPTIONS",
             preflight("delete", ""),
             true,
             kVary3,
             {kPre, "  Preflight aborted: method 'delete' not allowed"}},
            {"options always", "OPTIONS", preflight("options", ""), true, allowed("OPTIONS", ""), {kPre}},
            {"listed header and Origin",
             "OPTIONS",
             preflight("GET", "x-token, origin"),
             true,
             allowed("GET", "X-Token, Origin"),
             {kPre}},
            {"defaults are replaced",
             "OPTIONS",
             preflight("GET", "accept"),
             true,
             kVary3,
             {kPre, "  Preflight aborted: headers '[Accept]' not allowed"}},
            {"actual request, listed method",
             "get",
             {{"Origin", kOrigin}},
             false,
             {"Vary: Origin", "Access-Control-Allow-Origin: *"},
             {kActual}},
        });

  // "*" among the headers allows any.
  Check(*New({.AllowedHeaders = {"x-token", "*"}}),
        {{"any header", "OPTIONS", preflight("GET", "x-anything"), true, allowed("GET", "X-Anything"), {kPre}}});
}

TEST(New, MaxAgeAndExposedHeaders) {
  // Asks for a header as well, so the expected list shows the max age coming after Allow-Headers.
  Headers preflight = Plus(kPreflight, {{"Access-Control-Request-Headers", "content-type"}});
  const Lines allowed = Plus(kVary3, {"Access-Control-Allow-Origin: *", "Access-Control-Allow-Methods: POST",
                                      "Access-Control-Allow-Headers: Content-Type"});
  // A positive age is written in decimal as the last line here.
  Check(*New({.MaxAge = 600}),
        {{"max age", "OPTIONS", preflight, true, Plus(allowed, {"Access-Control-Max-Age: 600"}), {kPre}}});
  // Zero leaves the header out instead of sending "Access-Control-Max-Age: 0", so a browser falls
  // back on its own default.
  Check(*New({.MaxAge = 0}), {{"no max age", "OPTIONS", preflight, true, allowed, {kPre}}});
  Check(*New({.MaxAge = -5}), {{"negative max age", "OPTIONS", preflight, true, allowed, {kPre}}});

  // The names are made canonical and keep their order, so "ETAG" is announced as "Etag". They are
  // sent with actual requests, whose responses a script reads, and not with preflights.
  Check(*New({.ExposedHeaders = {"x-total-count", "ETAG"}}),
        {
            {"exposed on actual requests",
             "GET",
             {{"Origin", kOrigin}},
             false,
             {"Vary: Origin", "Access-Control-Allow-Origin: *", "Access-Control-Expose-Headers: X-Total-Count, Etag"},
             {kActual}},
            {"not on preflights",
             "OPTIONS",
             kPreflight,
             true,
             Plus(kVary3, {"Access-Control-Allow-Origin: *", "Access-Control-Allow-Methods: POST"}),
             {kPre}},
        });
}

TEST(New, OptionsPassthroughLeavesTheStatus) {
  auto policy = New({.OptionsPassthrough = true});
  Call call("OPTIONS", kPreflight);
  // 204 serves as a marker: if the policy wrote a status of its own, the check below would see
  // another value.
  call.request().Response().SetStatus(204);
  // False although this is a preflight, so that the caller passes the request on. The headers are
  // set all the same, as the last check shows.
  EXPECT_FALSE(policy->Handle(call.request()));
  EXPECT_EQ(call.Status(), 204);
  EXPECT_EQ(call.Headers(), Plus(kVary3, {"Access-Control-Allow-Origin: *", "Access-Control-Allow-Methods: POST"}));

  // Without it, the policy answers with 200 whatever was set before.
  Call answered("OPTIONS", kPreflight);
  answered.request().Response().SetStatus(204);
  EXPECT_TRUE(New({})->Handle(answered.request()));
  EXPECT_EQ(answered.Status(), 200);
}

TEST(New, AnyOriginWithCredentials) {
  EXPECT_TRUE(AllowAll()->AllowsAnyOriginWithCredentials());
  EXPECT_TRUE(New({.AllowCredentials = true})->AllowsAnyOriginWithCredentials());
  EXPECT_TRUE(
      New({.AllowedOrigins = {"https://a.example", "*"}, .AllowCredentials = true})->AllowsAnyOriginWithCredentials());
  EXPECT_FALSE(New({})->AllowsAnyOriginWithCredentials());
  EXPECT_FALSE(New({.AllowedOrigins = {"https://*"}, .AllowCredentials = true})->AllowsAnyOriginWithCredentials());
  EXPECT_FALSE(New({.AllowOriginFunc = [](std::string_view) { return true; }, .AllowCredentials = true})
                   ->AllowsAnyOriginWithCredentials());
}

// The next servlet: records what reached it.
class Recorder : public web::Servlets {
 public:
  // The context is left unnamed and unused, which lets the test below pass nullptr for it. The
  // body marks a response that this servlet has written.
  types::Error Handle(const web::ServletCtxPtr&, web::Request& req) override {
    ++handled;
    req.Response().SetBody("servlet");
    return {};
  }
  // One recorder serves the whole Handler test, so the count runs on: 0 after the answered
  // preflight, 1 after the GET, 2 after the passthrough.
  int handled = 0;
};

TEST(Handler, AppliesThePolicyBeforeTheNextServlet) {
  auto next = std::make_shared<Recorder>();
  auto wrapped = AllowAll()->Handler(next);
  // The path is set on the wrapper, and the wrapped servlet must receive it too.
  wrapped->setContextPath("/webapp");
  EXPECT_EQ(next->ContextPath, "/webapp");

  Call pre("OPTIONS", kPreflight);
  // A false error means success here, not "not handled": an answered preflight is no failure. That
  // the chain stopped shows in the recorder's count and the empty body.
  Lines logs = Logged([&] { EXPECT_FALSE(wrapped->Handle(nullptr, pre.request())); });
  EXPECT_EQ(next->handled, 0);
  EXPECT_EQ(pre.Status(), 200);
  EXPECT_EQ(pre.request().Response().Body(), "");
  // Three Vary lines plus Allow-Origin, Allow-Methods and Allow-Credentials.
  EXPECT_EQ(pre.Headers().size(), 6u);
  EXPECT_EQ(logs, Lines{kPre});

  Call get("GET", {{"Origin", kOrigin}});
  // The wrapper cuts its context path off the target: "/webapp/account/signin" without "/webapp".
  EXPECT_EQ(wrapped->RequestPath(get.request()), "/account/signin");
  EXPECT_FALSE(wrapped->Handle(nullptr, get.request()));
  EXPECT_EQ(next->handled, 1);
  EXPECT_EQ(get.request().Response().Body(), "servlet");
  EXPECT_EQ(get.Headers(), (Lines{"Vary: Origin", "Access-Control-Allow-Origin: " + kOrigin,
                                  "Access-Control-Allow-Credentials: true"}));

  // With passthrough the preflight goes on, its headers set.
  auto through = New({.OptionsPassthrough = true})->Handler(next);
  Call pass("OPTIONS", kPreflight);
  EXPECT_FALSE(through->Handle(nullptr, pass.request()));
  EXPECT_EQ(next->handled, 2);
  // One fewer than for AllowAll: three Vary lines, Allow-Origin and Allow-Methods, but no
  // credentials line.
  EXPECT_EQ(pass.Headers().size(), 5u);
}

}  // namespace
}  // namespace kelpwave::cors
