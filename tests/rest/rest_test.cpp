// The REST servlet over real HTTP: components of the process-wide registry mapped by their
// annotations, parameters from the query (GET) or the form body (POST), and the error replies.
#include "rest/rest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "annotation/annotation.h"
#include "registry/registry.h"
#include "serving.h"
#include "startup/startup.h"
#include "task/task.h"
#include "web/exchange.h"
#include "web/log_capture.h"

namespace kelpwave::rest_test {
namespace {

using annotation::MethodAnnotation;
using annotation::Tag;
using types::Any;
using types::Error;
using types::TypeOf;
using web::Request;
using web::ServletCtxPtr;

constexpr std::string_view kModule = "kelpwave/rest_test";
// Also sent with a GET that has its token only in the body, to show that the form is ignored there
// even when it is labelled correctly.
const RequestHeaders kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};

// Builds the annotation text for one mapped method. Mapping("GET", "/count", "[n]") gives
// @kelpwave:RequestMapping(method='GET', entry='/count', params='[n]'), and empty params leave
// that attribute out altogether. The values go between single quotes without escaping, so they
// must not contain one.
std::string Mapping(std::string_view method, std::string_view entry, std::string_view params = "") {
  std::string text =
      "@kelpwave:RequestMapping(method='" + std::string(method) + "', entry='" + std::string(entry) + "'";
  if (!params.empty()) text += ", params='" + std::string(params) + "'";
  return Tag(text + ")");
}

// The service under test. Every method writes what it received, bracketed, so that empty texts
// show; Ghost is mapped but has no method.
struct EchoService : annotation::TypeAnnotation {
  // Counts the runs of Replace. That method writes no reply, so the counter is the only trace of a
  // call.
  static inline std::atomic<int> puts{0};

  // These members only carry annotations. Reflect names each one after its method with a leading
  // underscore, which is how "_Signin" comes to describe Signin.
  MethodAnnotation signin_, confirm_, ping_, put_, fail_, count_, later_, many_, ghost_;

  // The texts after the context and the request arrive in the order of the mapping's params list:
  // signinID becomes id and signinPW becomes pw.
  Error Signin(ServletCtxPtr ctx, Request* req, std::string id, std::string pw) {
    req->Response().Write("signin [" + id + "] [" + pw + "]");
    return {};
  }
  Error EmailConfirm(ServletCtxPtr ctx, Request* req, std::string token) {
    req->Response().Write("confirm [" + token + "]");
    return {};
  }
  // The two leading values only: a fresh servlet context over the server's, and the request.
  Error Ping(ServletCtxPtr ctx, Request* req) {
    req->Response().Write(ctx != nullptr && ctx->ServerCtx() != nullptr ? "pong" : "no context");
    return {};
  }
  Error Replace(ServletCtxPtr ctx, Request* req) {
    ++puts;
    return {};
  }
  // The returned error becomes a 500 reply with this text as its body; for why=bad that is "wrong
  // password: bad".
  Error Fail(ServletCtxPtr ctx, Request* req, std::string why) { return Error("wrong password: " + why); }
  // Takes a number where the request has only text, so the conversion happens before the method is
  // entered. n=7 arrives as 7, while n=x has to end in an error without running the body.
  Error Count(ServletCtxPtr ctx, Request* req, int64_t n) {
    req->Response().Write("count " + std::to_string(n));
    return {};
  }
  // Waits as upstream calls do: the operation completes on another thread.
  Error Later(ServletCtxPtr ctx, Request* req, std::string v) {
    std::string reply;
    // Suspend comes back only after resume has been called, which keeps the local reply alive
    // while the detached thread writes to it by reference.
    task::Suspend([&](task::Resume resume) {
      // v and resume are copied because the thread can outlive the callback that starts it; resume
      // is a parameter of that callback and would be gone.
      std::thread([&reply, v, resume] {
        reply = "later [" + v + "]";
        // Has to come after the assignment. Once resumed, the method reads reply and may return,
        // so the thread must not touch it any more.
        resume();
      }).detach();
    });
    req->Response().Write(reply);
    return {};
  }
  // Takes nine texts after the two leading values to exercise a long argument list. Joining them
  // in order makes a swapped or missing one visible: a=1 to i=9 must give "123456789".
  Error Many(ServletCtxPtr ctx, Request* req, std::string a, std::string b, std::string c, std::string d, std::string e,
             std::string f, std::string g, std::string h, std::string i) {
    req->Response().Write(a + b + c + d + e + f + g + h + i);
    return {};
  }

  static const types::Type* Reflect() {
    // Ties mappings to methods by name, so the Field and Method entries have to agree apart from
    // the underscore. "_Ghost" deliberately has no Method entry: its mapping is accepted, and the
    // request fails only when the method is looked up. The static local builds the description
    // once.
    static const types::Type* t =
        types::Record<EchoService>("EchoService", kModule)
            .Base<annotation::TypeAnnotation>(Tag("@kelpwave:RESTService()"))
            .Field<&EchoService::signin_>("_Signin", Mapping("POST", "/account/signin", "[signinID, signinPW]"))
            .Field<&EchoService::confirm_>("_EmailConfirm", Mapping("GET", "/account/email_confirm", "[token]"))
            .Field<&EchoService::ping_>("_Ping", Mapping("GET", "/ping"))
            .Field<&EchoService::put_>("_Replace", Mapping("PUT", "/account/signin"))
            .Field<&EchoService::fail_>("_Fail", Mapping("POST", "/fail", "[why]"))
            .Field<&EchoService::count_>("_Count", Mapping("GET", "/count", "[n]"))
            .Field<&EchoService::later_>("_Later", Mapping("GET", "/later", "[v]"))
            .Field<&EchoService::many_>("_Many", Mapping("GET", "/many", "[a, b, c, d, e, f, g, h, i]"))
            .Field<&EchoService::ghost_>("_Ghost", Mapping("POST", "/ghost"))
            .Method<&EchoService::Signin>("Signin")
            .Method<&EchoService::EmailConfirm>("EmailConfirm")
            .Method<&EchoService::Ping>("Ping")
            .Method<&EchoService::Replace>("Replace")
            .Method<&EchoService::Fail>("Fail")
            .Method<&EchoService::Count>("Count")
            .Method<&EchoService::Later>("Later")
            .Method<&EchoService::Many>("Many")
            .Build();
    return t;
  }
};

// Maps an entry that EchoService maps already, after one of its own.
struct TwinService : annotation::TypeAnnotation {
  // hello_ is listed before signin_, so the twin already has one mapping made when the collision
  // with EchoService comes up.
  MethodAnnotation hello_, signin_;
  Error Hello(ServletCtxPtr ctx, Request* req) {
    req->Response().Write("twin");
    return {};
  }
  // Writes nothing, unlike EchoService's Signin. If this one took over the entry, the reply would
  // be empty and not "signin [a] [b]".
  Error Signin(ServletCtxPtr ctx, Request* req) { return {}; }
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<TwinService>("TwinService", kModule)
                                      .Base<annotation::TypeAnnotation>(Tag("@kelpwave:RESTService()"))
                                      .Field<&TwinService::hello_>("_Hello", Mapping("GET", "/hello"))
                                      .Field<&TwinService::signin_>("_Signin", Mapping("POST", "/account/signin"))
                                      .Method<&TwinService::Hello>("Hello")
                                      .Method<&TwinService::Signin>("Signin")
                                      .Build();
    return t;
  }
};

// A REST service without any mapping, and a component that is no REST service.
struct QuietService : annotation::TypeAnnotation {
  // Has no annotated member, so no request can reach it; registering the service must still
  // succeed.
  Error Nothing(ServletCtxPtr ctx, Request* req) { return {}; }
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<QuietService>("QuietService", kModule)
                                      .Base<annotation::TypeAnnotation>(Tag("@kelpwave:RESTService()"))
                                      .Method<&QuietService::Nothing>("Nothing")
                                      .Build();
    return t;
  }
};
// Carries an annotation and is a registered component, so an instance can be made. What it lacks
// is the REST annotation, which is the reason the servlet gives for refusing it.
struct PlainComponent : annotation::TypeAnnotation {
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<PlainComponent>("PlainComponent", kModule)
                                      .Base<annotation::TypeAnnotation>(Tag("@Component()"))
                                      .Build();
    return t;
  }
};
// Never registered with the component registry.
struct StrayService {
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<StrayService>("StrayService", kModule).Build();
    return t;
  }
};

// Puts the services into the process-wide registry as part of startup and not in the fixture's
// SetUp, which runs for every test: registering a type twice ends the process. StrayService is
// left out on purpose.
KELPWAVE_STARTUP(rest_test, annotation) {
  registry::RegisterType(TypeOf<EchoService*>());
  registry::RegisterType(TypeOf<TwinService*>());
  registry::RegisterType(TypeOf<QuietService*>());
  registry::RegisterType(TypeOf<PlainComponent*>());
}

// Gives a value holding a T*, the form in which the servlet takes its services. Components are
// made once, so repeated calls across the tests hand out the same service object. A failure is
// recorded but does not stop the caller.
template <class T>
Any Instance() {
  auto [instance, err] = registry::DefaultRegistry().GetInstance(TypeOf<T*>());
  EXPECT_FALSE(err) << err.message();
  return instance;
}

class RESTServletTest : public ::testing::Test {
 protected:
  void SetUp() override {
    startup::Run();
    web::testing::LogCapture::Get();
  }
  std::shared_ptr<rest::RESTServlets> servlet_ = std::make_shared<rest::RESTServlets>();
};

TEST_F(RESTServletTest, RequestsReachTheMappedMethods) {
  ASSERT_FALSE(servlet_->RegisterRESTServices({Instance<EchoService>()}));
  ServletServer server(servlet_);

  // The text a direct invocation gives for a count that is no number: the 500 carries it as is.
  auto direct = invoke::NewRESTRegistry();
  ASSERT_FALSE(direct->RegisterService(Instance<EchoService>(), ""));
  web::internal::Exchange unserved;
  const std::string not_a_number =
      direct->Invoke("EchoService.Count", {"x"}, context::NewServletCtx(context::NewServerCtx()), &unserved.request)
          .error.message();

  struct Case {
    std::string method, target;
    RequestHeaders headers;
    std::string body;
    int status;
    std::string reply;
  };
  const std::string multipart =
      "--b\r\nContent-Disposition: form-data; name=\"signinID\"\r\n\r\nid\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"signinPW\"\r\n\r\npw\r\n--b--\r\n";
  const Case cases[] = {
      // GET from the query string only, decoded.
      {"GET", "/webapp/account/email_confirm?token=a%20b+c", {}, "", 200, "confirm [a b c]"},
      {"GET", "/webapp/account/email_confirm", kForm, "token=abc", 400, "Parameter for token is not valied"},
      {"GET", "/webapp/account/email_confirm?token=%zz", {}, "", 400, "Parameter is not valied"},
      // POST from the form body only.
      {"POST", "/webapp/account/signin", kForm, "signinID=id&signinPW=p%26w", 200, "signin [id] [p&w]"},
      {"POST", "/webapp/account/signin?signinID=id&signinPW=pw", {}, "", 400, "Parameter for signinID is not valied"},
      {"POST", "/webapp/account/signin?signinID=id", kForm, "signinPW=pw", 400, "Parameter for signinID is not valied"},
      {"POST", "/webapp/account/signin", kForm, "signinID=id", 400, "Parameter for signinPW is not valied"},
      {"POST",
       "/webapp/account/signin",
       {{"Content-Type", "multipart/form-data; boundary=b"}},
       multipart,
       400,
       "Parameter for signinID is not valied"},
      {"POST", "/webapp/account/signin", kForm, "signinID=%zz&signinPW=pw", 400, "Parameter is not valied"},
      // Raw blanks and a JSON text, as a command line sends them unencoded.
      {"POST", "/webapp/account/signin", kForm, R"(signinID=a b&signinPW={"pw":"x y"})", 200,
       R"(signin [a b] [{"pw":"x y"}])"},
      // The first of a repeated key, extra keys ignored, empty values present.
      {"POST", "/webapp/account/signin", kForm, "signinID=first&extra=1&signinID=second&signinPW=pw", 200,
       "signin [first] [pw]"},
      {"POST", "/webapp/account/signin", kForm, "signinID=&signinPW", 200, "signin [] []"},
      // No params: only the leading values; nothing is parsed, so a broken query does no harm.
      {"GET", "/webapp/ping?%zz", {}, "", 200, "pong"},
      // Every occurrence of the context path leaves the entry.
      {"GET", "/webapp/webapp/ping", {}, "", 200, "pong"},
      {"GET", "/webapp/many?a=1&b=2&c=3&d=4&e=5&f=6&g=7&h=8&i=9", {}, "", 200, "123456789"},
      {"GET", "/webapp/count?n=7", {}, "", 200, "count 7"},
      {"GET", "/webapp/later?v=x", {}, "", 200, "later [x]"},
      // A mapped method other than GET and POST invokes nothing.
      {"PUT", "/webapp/account/signin", kForm, "signinID=id&signinPW=pw", 200, ""},
      // No mapping: case-sensitive methods, exact entries, the full path in the message.
      {"POST", "/webapp/account/email_confirm", kForm, "token=abc", 404,
       "Not Found for [POST]/webapp/account/email_confirm"},
      {"DELETE", "/webapp/account/signin", {}, "", 404, "Not Found for [DELETE]/webapp/account/signin"},
      {"post", "/webapp/account/signin", kForm, "signinID=id&signinPW=pw", 404,
       "Not Found for [post]/webapp/account/signin"},
      {"GET",
       "/webapp/account/Email_confirm?token=abc",
       {},
       "",
       404,
       "Not Found for [GET]/webapp/account/Email_confirm"},
      {"GET", "/webapp/x/webapp/ping", {}, "", 404, "Not Found for [GET]/webapp/x/webapp/ping"},
      {"GET", "/webapp", {}, "", 404, "Not Found for [GET]/webapp"},
      // Invoke's errors, their text unchanged.
      {"POST", "/webapp/fail", kForm, "why=bad", 500, "wrong password: bad"},
      {"POST", "/webapp/ghost", {}, "", 500, "ServiceRegistry: can't find method \"EchoService.Ghost\""},
      {"GET", "/webapp/count?n=x", {}, "", 500, not_a_number},
  };
  for (const Case& c : cases) {
    Reply r = server.Fetch(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.result_int(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body(), c.reply) << c.method << " " << c.target;
    if (c.status != 200) {
      EXPECT_EQ(r[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(EchoService::puts.load(), 0);
  EXPECT_FALSE(not_a_number.empty());
}

TEST_F(RESTServletTest, RequestsWaitingAtOnceGetTheirOwnReplies) {
  ASSERT_FALSE(servlet_->RegisterRESTServices({Instance<EchoService>()}));
  ServletServer server(servlet_);
  std::vector<std::thread> clients;
  std::vector<std::string> replies(16);
  for (size_t i = 0; i < replies.size(); ++i) {
    clients.emplace_back([&, i] { replies[i] = server.Fetch("GET", "/webapp/later?v=" + std::to_string(i)).body(); });
  }
  for (std::thread& t : clients) t.join();
  for (size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i], "later [" + std::to_string(i) + "]");
}

TEST_F(RESTServletTest, RegistrationErrors) {
  struct Case {
    std::vector<Any> services;
    std::string error;
  };
  StrayService stray;
  const Case cases[] = {
      {{Instance<PlainComponent>()}, "Service[PlainComponent] is not RESTService, use @RESTService"},
      {{Instance<EchoService>(), Any(&stray)}, "Service[StrayService] is not RESTService, use @RESTService"},
      {{Instance<EchoService>(), Instance<TwinService>()},
       "Mapping of method[POST], entry[/account/signin] is exist already"},
      {{Any()}, "Service[<nil>] is not RESTService, use @RESTService"},
  };
  for (const Case& c : cases) {
    rest::RESTServlets s;
    EXPECT_EQ(s.RegisterRESTServices(c.services).message(), c.error);
  }

  // Mappings made before the failure stay, the twin's own among them; its colliding one is not
  // made.
  ASSERT_TRUE(servlet_->RegisterRESTServices({Instance<EchoService>(), Instance<TwinService>()}));
  ServletServer server(servlet_);
  EXPECT_EQ(server.Fetch("GET", "/webapp/ping").body(), "pong");
  EXPECT_EQ(server.Fetch("GET", "/webapp/hello").body(), "twin");
  EXPECT_EQ(server.Fetch("POST", "/webapp/account/signin", kForm, "signinID=a&signinPW=b").body(), "signin [a] [b]");
}

TEST_F(RESTServletTest, EachRegistrationReplacesTheLastAndAnEmptyOneChangesNothing) {
  ASSERT_FALSE(servlet_->RegisterRESTServices({Instance<EchoService>()}));
  ASSERT_FALSE(servlet_->RegisterRESTServices({Instance<TwinService>(), Instance<QuietService>()}));
  ASSERT_FALSE(servlet_->RegisterRESTServices({}));
  ServletServer server(servlet_);
  EXPECT_EQ(server.Fetch("GET", "/webapp/hello").body(), "twin");
  Reply gone = server.Fetch("GET", "/webapp/ping");
  EXPECT_EQ(gone.result_int(), 404);
  EXPECT_EQ(gone.body(), "Not Found for [GET]/webapp/ping");
}

TEST_F(RESTServletTest, WithoutRegistrationEveryRequestIsNotFound) {
  ServletServer server(servlet_);
  Reply r = server.Fetch("GET", "/webapp/ping");
  EXPECT_EQ(r.result_int(), 404);
  EXPECT_EQ(r.body(), "Not Found for [GET]/webapp/ping");
}

}  // namespace
}  // namespace kelpwave::rest_test
