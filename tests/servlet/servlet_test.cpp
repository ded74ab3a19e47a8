// The gateway's servlet as the server assembly sets it up: every REST service of the
// process-wide registry, mounted at /webapp.
#include "servlet/servlet.h"

#include <gtest/gtest.h>

#include "annotation/annotation.h"
#include "registry/registry.h"
#include "rest/serving.h"
#include "startup/startup.h"
#include "web/log_capture.h"

namespace kelpwave::servlet {
namespace {

using types::Error;
using web::Request;
using web::ServletCtxPtr;

struct GreetService : annotation::TypeAnnotation {
  // The request mapping for Hello is attached to this field, registered in Reflect as "_Hello",
  // and not to the method's own record.
  annotation::MethodAnnotation hello_;
  // `name` is filled from the request parameter listed in the mapping's params, so a form body of
  // name=kw produces "hello kw".
  Error Hello(ServletCtxPtr ctx, Request* req, std::string name) {
    req->Response().Write("hello " + name);
    return {};
  }
  static const types::Type* Reflect() {
    static const types::Type* t =
        types::Record<GreetService>("GreetService", "kelpwave/servlet_test")
            .Base<annotation::TypeAnnotation>(annotation::Tag("@kelpwave:RESTService()"))
            .Field<&GreetService::hello_>(
                "_Hello", annotation::Tag("@kelpwave:RequestMapping(method='POST', entry='/hello', params='[name]')"))
            .Method<&GreetService::Hello>("Hello")
            .Build();
    return t;
  }
};

// Naming annotation makes this step run after that module's step; the type is registered only once
// startup::Run() is called.
KELPWAVE_STARTUP(servlet_test, annotation) { registry::RegisterType(types::TypeOf<GreetService*>()); }

TEST(WebappServlets, ServesTheRegisteredRESTServicesAtWebapp) {
  // Has to precede the registry lookup below, since GreetService is not registered until its
  // start-up step has run.
  startup::Run();
  web::testing::LogCapture::Get();
  auto webapp = std::make_shared<WebappServlets>();
  auto [services, err] = registry::GetInstancesByAnnotationType(types::TypeOf<annotation::RESTServiceAnnotation*>());
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(webapp->RegisterRESTServices(services));

  rest_test::ServletServer server(webapp, "/webapp");
  auto ok = server.Fetch("POST", "/webapp/hello", {{"Content-Type", "application/x-www-form-urlencoded"}}, "name=kw");
  EXPECT_EQ(ok.result_int(), 200);
  EXPECT_EQ(ok.body(), "hello kw");
  // The path matches but the mapping accepts POST only: the answer is 404, and its body gives the
  // method and path without the query string.
  auto missing = server.Fetch("GET", "/webapp/hello?name=kw");
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(missing.body(), "Not Found for [GET]/webapp/hello");
}

}  // namespace
}  // namespace kelpwave::servlet
