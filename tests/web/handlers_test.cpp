// The HTTP-layer handler set on exchanges built in memory: context paths, routing, the error
// reply and the lifecycle fan-out to servlets.
#include "web/handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "web/exchange.h"
#include "web/log_capture.h"

namespace kelpwave::web {
namespace {

namespace bhttp = internal::http;

// Builds a GET exchange in memory, with no socket. The target goes in exactly as written, so tests
// can pass unclean paths such as "//webapp//a" or "*". The caller must keep the returned pointer
// alive while it uses the request or response inside it.
std::unique_ptr<internal::Exchange> Exchange(const std::string& target) {
  auto x = std::make_unique<internal::Exchange>();
  // 11 is Beast's encoding of HTTP/1.1.
  internal::RequestMessage m{bhttp::verb::get, target, 11};
  // EXPECT rather than ASSERT, because gtest's fatal macros return void and cannot be used in a
  // function that returns a value. A failed Start is reported with its target, and the test still
  // goes on.
  EXPECT_TRUE(x->Start(std::move(m))) << target;
  return x;
}

// Records the calls it gets; fails Init or OnStart when told to.
class Recorder : public Servlets {
 public:
  // The log is borrowed, not owned, so the vector must outlive the recorder. Several recorders
  // share one log, and the name prefix tells their entries apart.
  explicit Recorder(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  types::Error Init(const ServerCtxPtr&) override {
    // Logged before the failure is decided, so a failing call leaves an entry too. The lifecycle
    // test relies on this to see which servlet failed.
    log_->push_back(name_ + ".Init");
    return fail_init ? types::Error(name_ + " init failed") : types::Error();
  }
  types::Error OnStart(const ServerCtxPtr&) override {
    log_->push_back(name_ + ".OnStart");
    return fail_start ? types::Error(name_ + " start failed") : types::Error();
  }
  void OnStop(const ServerCtxPtr&) override { log_->push_back(name_ + ".OnStop"); }
  void Destroy(const ServerCtxPtr&) override { log_->push_back(name_ + ".Destroy"); }
  // Stands in for both an ordinary servlet and an error servlet. With no error in the context it
  // only records the call; with one it renders the reply from the code and message.
  types::Error Handle(const ServletCtxPtr& ctx, Request& req) override {
    log_->push_back(name_ + ".Handle");
    last_ctx = ctx;
    if (ctx->ContainsAttribute(context::ErrorKey())) {
      types::Any e = ctx->GetAttribute(context::ErrorKey());
      // Two lookups are needed: the attribute holds a types::Error, and the status code lives in
      // the web::Error carried inside it. Either may yield null, in which case the reply is left
      // alone.
      const types::Error* err = e.As<types::Error>();
      if (err != nullptr && err->As<web::Error>() != nullptr) {
        req.Response().SetStatus(static_cast<int>(err->As<web::Error>()->Code));
        req.Response().SetBody("rendered: " + err->message());
      }
    }
    return {};
  }
  bool fail_init = false;
  bool fail_start = false;
  // Keeps the context alive after Handle returns, so a test can inspect what it was given.
  ServletCtxPtr last_ctx;

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

TEST(Error, CarriesCodeAndCause) {
  types::Error cause("Missing parameter: signinID");
  types::Error err = NewError(400, cause);
  EXPECT_EQ(err.message(), "Missing parameter: signinID");
  const Error* e = err.As<Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, 400);
  EXPECT_EQ(e->Cause, cause);
  EXPECT_EQ(e->Message(), cause.message());
  // The lookup by type succeeds only on the wrapped error; the plain cause has no code to find.
  EXPECT_EQ(cause.As<Error>(), nullptr);
}

TEST(ContextPath, FirstSegment) {
  struct Case {
    std::string path, want, error;
  };
  // Surrounding whitespace is ignored when the segment is taken, yet the error message quotes the
  // path untrimmed, as in "The path[ webapp/x]". A path of slashes alone gives "/".
  const std::vector<Case> cases = {
      {"/webapp/account/signin", "/webapp", ""},
      {"/webapp", "/webapp", ""},
      {"/webapp/", "/webapp", ""},
      {"/", "/", ""},
      {"//", "/", ""},
      {"/a//b", "/a", ""},
      {"  /webapp/x \t", "/webapp", ""},
      {"/webappx/a", "/webappx", ""},
      {"webapp", "", "The path[webapp] must started /"},
      {" webapp/x", "", "The path[ webapp/x] must started /"},
      {"", "", "The path[] must started /"},
      {"*", "", "The path[*] must started /"},
  };
  for (const auto& c : cases) {
    auto [got, err] = getContextPath(c.path);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.path << ": " << err.message();
      EXPECT_EQ(got, c.want) << c.path;
    } else {
      EXPECT_EQ(err.message(), c.error) << c.path;
    }
  }
}

TEST(Servlets, RequestPathRemovesEveryOccurrence) {
  struct Case {
    std::string context_path, target, want;
  };
  // The path is cleaned and loses its query first, then the context path is removed as plain text,
  // not by segment. So "/webapp/x/webappz" loses "/webapp" twice, leaving "/x" and "z", which join
  // to "/xz". A trailing slash survives, and an empty context path removes nothing.
  const std::vector<Case> cases = {
      {"/webapp", "/webapp/account/signin?x=1", "/account/signin"},
      {"/webapp", "/webapp", ""},
      {"/webapp", "/webapp/", "/"},
      {"/webapp", "/webapp/x/webapp/y", "/x/y"},
      {"/webapp", "/webapp/x/webappz", "/xz"},
      {"/webapp", "//webapp//account/./signin", "/account/signin"},
      {"/a", "/a/b", "/b"},
      {"", "/a/b", "/a/b"},
  };
  for (const auto& c : cases) {
    Servlets s;
    s.setContextPath(c.context_path);
    EXPECT_EQ(s.ContextPath, c.context_path);
    auto x = Exchange(c.target);
    EXPECT_EQ(s.RequestPath(x->request), c.want) << c.context_path << " " << c.target;
  }
}

TEST(Servlets, BaseAnswersWithTheDefaultReply) {
  Servlets s;
  auto server = context::NewServerCtx();
  EXPECT_FALSE(s.Init(server));
  EXPECT_FALSE(s.OnStart(server));
  ServletCtxPtr a = s.ServletCtx(server);
  ServletCtxPtr b = s.ServletCtx(server);
  ASSERT_NE(a, nullptr);
  // Each call makes a fresh servlet context, while the server context behind it is shared.
  EXPECT_NE(a, b);
  EXPECT_EQ(a->ServerCtx(), server);
  auto x = Exchange("/webapp");
  EXPECT_FALSE(s.Handle(a, x->request));
  EXPECT_EQ(x->response.Status(), 200);
  EXPECT_EQ(x->response.Body(), "");
}

TEST(Routing, ByContextPath) {
  testing::LogCapture& log = testing::LogCapture::Get();
  std::vector<std::string> calls;
  auto webapp = std::make_shared<Recorder>("webapp", &calls);
  auto slash = std::make_shared<Recorder>("slash", &calls);
  auto bare = std::make_shared<Recorder>("bare", &calls);
  auto root = std::make_shared<Recorder>("root", &calls);
  http::ServerHandlers h;
  EXPECT_EQ(h.servlets(), nullptr);
  // Registering the same path again replaces the earlier servlet, which is why four registrations
  // leave three entries.
  h.RegisterServlet("/webapp", std::make_shared<Recorder>("replaced", &calls));
  h.RegisterServlet("/webapp", webapp);
  // Keys are stored as given, but lookup uses the first segment in the form "/other". Neither
  // "/other/" nor "other" can equal that, so both servlets stay unreachable.
  h.RegisterServlet("/other/", slash);
  h.RegisterServlet("other", bare);
  EXPECT_EQ(webapp->ContextPath, "/webapp");
  EXPECT_EQ(slash->ContextPath, "/other/");
  EXPECT_EQ(h.servlets()->size(), 3u);

  struct Case {
    std::string target;
    Servlet* want;
    std::string warning;  // empty: none
  };
  const std::vector<Case> cases = {
      {"/webapp/account/signin", webapp.get(), ""},
      {"/webapp", webapp.get(), ""},
      {"/webapp/", webapp.get(), ""},
      {"//webapp//a", webapp.get(), ""},
      {"/x/../webapp/a", webapp.get(), ""},
      {"/webappx/a", nullptr, "Servlet is not exist for url[/webappx/a]"},
      {"/", nullptr, "Servlet is not exist for url[/]"},
      {"/other/a", nullptr, "Servlet is not exist for url[/other/a]"},
      {"/other", nullptr, "Servlet is not exist for url[/other]"},
      {"*", nullptr, "Bad Request The path[*] must started /"},
      {"webapp/a", nullptr, "Bad Request The path[webapp/a] must started /"},
  };
  auto server = context::NewServerCtx();
  for (const auto& c : cases) {
    // The log capture is shared and keeps earlier messages, so each case compares against the
    // count taken just before its own lookup.
    size_t before = log.Messages("warn").size();
    auto x = Exchange(c.target);
    EXPECT_EQ(h.Servlet(server, x->request).get(), c.want) << c.target;
    std::vector<std::string> warns = log.Messages("warn");
    if (c.warning.empty()) {
      EXPECT_EQ(warns.size(), before) << c.target;
    } else {
      // Must be fatal: warns.back() on an empty vector would be undefined.
      ASSERT_EQ(warns.size(), before + 1) << c.target;
      EXPECT_EQ(warns.back(), c.warning);
    }
  }

  // A servlet at "/" serves the root path; a null registration serves nothing.
  h.RegisterServlet("/", root);
  auto x = Exchange("/");
  EXPECT_EQ(h.Servlet(server, x->request), root);
  h.RegisterServlet("/", nullptr);
  EXPECT_EQ(h.Servlet(server, x->request), nullptr);
  EXPECT_TRUE(calls.empty());  // routing calls no servlet operation
}

TEST(OnError, ClearsTheReplyCompletely) {
  http::ServerHandlers h;
  auto x = Exchange("/webapp");
  Response& res = x->response;
  // Fills in status, headers, cookie and body first, so that anything left over from a half-built
  // reply would show up below.
  res.SetStatus(202);
  res.SetHeader("Access-Control-Allow-Origin", "https://a.example");
  res.AddHeader("Vary", "Origin");
  res.SetCookie({.Name = "sid", .Value = "1"});
  res.SetContentType("application/json");
  res.SetBody("{\"partial\":");

  h.OnError(context::NewServerCtx(), x->request, Error{404, types::Error("Not Found")});
  EXPECT_EQ(res.Status(), 404);
  EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.Body(), "Not Found");
  for (const char* gone : {"Access-Control-Allow-Origin", "Vary", "Set-Cookie"})
    EXPECT_EQ(res.Header(gone), "") << gone;
  // Counting the raw fields also catches a leftover header that the loop above does not name.
  size_t fields = 0;
  for (auto it = x->headers.begin(); it != x->headers.end(); ++it) ++fields;
  EXPECT_EQ(fields, 1u);  // only the content type

  struct Case {
    int64_t code;
    std::string cause;
    int status;
  };
  // The last code is 4294967700, whose low 32 bits are 404. Narrowing it to int before the range
  // check would let it pass as a valid 404, so the check has to be made on the 64-bit value. The
  // cause text reaches the body unchanged, even when empty or when the status falls back to 500.
  const std::vector<Case> cases = {
      {400, "Missing parameter: signinID", 400},
      {500, "line1\nline2 <b>", 500},
      {503, "", 503},
      {0, "no code", 500},  // codes that cannot be sent
      {1000, "too big", 500},
      {-404, "negative", 500},
      {int64_t{1} << 32 | 404, "wraps", 500},
  };
  for (const Case& c : cases) {
    auto y = Exchange("/");
    h.OnError(context::NewServerCtx(), y->request, Error{c.code, types::Error(c.cause)});
    EXPECT_EQ(y->response.Status(), c.status) << c.code;
    EXPECT_EQ(y->response.Body(), c.cause);
    EXPECT_EQ(y->response.Header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(OnError, HandsTheErrorToTheErrorServlet) {
  std::vector<std::string> calls;
  auto renderer = std::make_shared<Recorder>("errors", &calls);
  http::ServerHandlers h;
  h.ErrorServelt = renderer;
  auto server = context::NewServerCtx();
  auto x = Exchange("/webapp");
  // Set beforehand to show that, with an error servlet in place, the reply is not cleared first.
  x->response.SetHeader("Access-Control-Allow-Origin", "*");
  h.OnError(server, x->request, Error{418, types::Error("short and stout")});
  // Only Handle runs; reporting an error does not initialise or start the error servlet.
  EXPECT_EQ(calls, std::vector<std::string>{"errors.Handle"});
  ASSERT_NE(renderer->last_ctx, nullptr);
  EXPECT_EQ(renderer->last_ctx->ServerCtx(), server);
  EXPECT_FALSE(renderer->last_ctx->ContainsAttribute(types::Any("ErrorKey")));  // the typed key only
  EXPECT_EQ(x->response.Status(), 418);
  EXPECT_EQ(x->response.Body(), "rendered: short and stout");
  EXPECT_EQ(x->response.Header("Access-Control-Allow-Origin"), "*");  // the error servlet decides
}

TEST(Lifecycle, FansOutToServlets) {
  auto server = context::NewServerCtx();
  // A set with nothing registered has a null servlets(), and all four lifecycle calls must still
  // succeed on it.
  http::ServerHandlers empty;
  EXPECT_FALSE(empty.Init(server));
  EXPECT_FALSE(empty.OnStart(server));
  empty.OnStop(server);
  empty.Destroy(server);

  std::vector<std::string> calls;
  auto a = std::make_shared<Recorder>("a", &calls);
  auto b = std::make_shared<Recorder>("b", &calls);
  http::ServerHandlers h;
  h.RegisterServlet("/a", a);
  h.RegisterServlet("/b", b);
  EXPECT_FALSE(h.Init(server));
  EXPECT_FALSE(h.OnStart(server));
  h.OnStop(server);
  h.Destroy(server);
  // Counts calls instead of comparing the whole sequence, so the test does not depend on which
  // servlet is visited first.
  auto count = [&](const std::string& call) { return std::count(calls.begin(), calls.end(), call); };
  for (const char* call :
       {"a.Init", "b.Init", "a.OnStart", "b.OnStart", "a.OnStop", "b.OnStop", "a.Destroy", "b.Destroy"})
    EXPECT_EQ(count(call), 1) << call;

  // The first error is returned at once.
  for (bool init : {true, false}) {
    calls.clear();
    (init ? a->fail_init : a->fail_start) = true;
    (init ? b->fail_init : b->fail_start) = true;
    // Both servlets are set to fail, so whichever comes first ends the loop and the other is not
    // called.
    types::Error err = init ? h.Init(server) : h.OnStart(server);
    ASSERT_TRUE(err);
    EXPECT_EQ(calls.size(), 1u);
    // The expected name comes from the log, as the visiting order is not assumed: an entry
    // "b.Init" means the message must be "b init failed".
    EXPECT_EQ(err.message(), calls[0].substr(0, 1) + (init ? " init failed" : " start failed"));
    a->fail_init = b->fail_init = a->fail_start = b->fail_start = false;
  }

  // A copy of the handler set, as an application makes from its settings, shares the servlets.
  http::ServerHandlers copy = h;
  // Both sides return the same registry, not an equal one, so copying the set does not duplicate
  // servlets or their state.
  EXPECT_EQ(copy.servlets(), h.servlets());
  EXPECT_EQ(http::ServerHandlers::Reflect()->members().size(), 1u);
}

TEST(Handlers, BaseCheckOriginAnswersEverything) {
  http::ServerHandlers h;
  auto x = Exchange("/webapp");
  // The base check accepts a request that carries no Origin header and leaves the status at 200.
  EXPECT_TRUE(h.CheckOrigin(x->request));
  EXPECT_EQ(x->response.Status(), 200);
}

}  // namespace
}  // namespace kelpwave::web
