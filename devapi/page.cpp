/*
 * Builds the demo page's HTML once and serves it from memory on a thread of its own.
 * PageServer::Start hands the filled template to a PageServlet, starts the server and waits on a
 * future. PageHandlers fulfils that future when the listener opens or fails, or the serving thread
 * does when the server ends before that. Stop shuts the server down and joins the thread; the
 * destructor does the same for a page still running.
 */
#include "devapi/page.h"

#include <boost/url/parse.hpp>
#include <chrono>
#include <future>
#include <mutex>

#include "types/format.h"
#include "web/server.h"

namespace kelpwave::devapi {

extern const std::string_view kPageTemplate;  // page/index.html, embedded at build time

namespace {

constexpr std::string_view kGatewayMark = "{{GATEWAY_URL}}";

std::string EscapeAttribute(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The HTML is const after construction, so Handle reads it without a lock.
class PageServlet : public web::Servlets {
 public:
  explicit PageServlet(std::string html) : html_(std::move(html)) {}

  types::Error Handle(const web::ServletCtxPtr&, web::Request& req) override {
    web::Response& res = req.Response();
    // The path is checked before the method, so a POST to "/x" gets 404 and a POST to "/" gets
    // 405.
    if (req.Path() != "/") return web::NewError(404, types::Error("Not Found"));
    if (req.Method() != "GET" && req.Method() != "HEAD") {
      res.SetStatus(405);
      res.SetHeader("Allow", "GET, HEAD");
      res.SetBody("Method Not Allowed");
      return {};
    }
    res.SetContentType("text/html; charset=utf-8");
    res.SetHeader("Cache-Control", "no-store");
    res.SetHeader("Referrer-Policy", "no-referrer");
    res.SetHeader("X-Content-Type-Options", "nosniff");
    res.SetBody(html_);
    return {};
  }

 private:
  const std::string html_;
};

// Routes every request (no CORS: the page is same-origin with itself) and tells Start where
// the socket was opened, or why it was not.
class PageHandlers : public web::http::ServerHandlers {
 public:
  using web::http::ServerHandlers::ServerHandlers;

  bool CheckOrigin(web::Request&) override { return false; }

  types::Result<std::shared_ptr<web::Listener>> Listener(const web::ServerCtxPtr& ctx) override {
    auto result = web::http::ServerHandlers::Listener(ctx);
    Tell(result.error ? types::Result<std::string>(result.error)
                      : types::Result<std::string>("http://" + result.value->Addr()));
    return result;
  }

  // Once: the page's URL, or the error of the start.
  void Tell(types::Result<std::string> outcome) {
    // A promise may be set just once and throws on a second try. The call_once lets both the
    // listener and the serving thread report, and the first report wins.
    std::call_once(told_, [&] { started_.set_value(std::move(outcome)); });
  }
  std::future<types::Result<std::string>> Started() { return started_.get_future(); }

 private:
  std::once_flag told_;
  std::promise<types::Result<std::string>> started_;
};

}  // namespace

types::Result<std::string> CheckGatewayURL(std::string_view url) {
  std::string_view trimmed = url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto parsed = boost::urls::parse_absolute_uri(boost::core::string_view(trimmed.data(), trimmed.size()));
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->host().empty() ||
      parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment())
    return types::Error(
        "-gateway-url must be an http or https URL without user, query or fragment, such as "
        "http://127.0.0.1:8080, not " +
        types::Quote(url));
  return std::string(trimmed);
}

std::string PageHTML(std::string_view gateway_url) {
  std::string html(kPageTemplate);
  // Each search starts again at the front, so the loop ends only if the inserted URL does not
  // itself contain the mark. CheckGatewayURL ensures this, as braces are not allowed in a URI.
  for (size_t at; (at = html.find(kGatewayMark)) != std::string::npos;)
    html.replace(at, kGatewayMark.size(), EscapeAttribute(gateway_url));
  return html;
}

types::Result<std::unique_ptr<PageServer>> PageServer::Start(const std::string& address, std::string_view gateway_url) {
  web::ServerHandlers settings;
  settings.Network = "tcp";
  settings.Address = address;
  settings.Name = "kelpwave-devapi-page";
  settings.ReadTimeout = std::chrono::seconds(30);
  settings.WriteTimeout = std::chrono::seconds(30);
  auto handlers = std::make_shared<PageHandlers>(settings);
  handlers->RegisterServlet("/", std::make_shared<PageServlet>(PageHTML(gateway_url)));
  auto started = handlers->Started();

  std::unique_ptr<PageServer> page(new PageServer);
  page->server_ = std::make_unique<web::Server>(handlers);
  // The thread holds a bare pointer to the server, so server_ must outlive it; the handlers are
  // shared.
  page->serving_ = std::thread([server = page->server_.get(), handlers] {
    types::Error err = server->ListenAndServe();
    // Has no effect once Listener has reported. Without it, a server that ended before reaching
    // Listener would leave started.get() below waiting for good.
    handlers->Tell(err ? err : types::Error("the page server ended before it listened"));
  });
  auto [url, err] = started.get();
  if (err) {
    page->serving_.join();
    return types::Error("page: " + err.message());
  }
  page->url_ = std::move(url);
  return page;
}

types::Error PageServer::Stop() {
  if (!serving_.joinable()) return {};
  types::Error err = server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  // After a failed shutdown the thread stays joinable, so Stop can be called again and the
  // destructor still knows to wait.
  if (!err) serving_.join();
  return err;
}

// Destroying a std::thread that is still joinable terminates the process, so this may block past
// Stop's deadline until the thread has ended.
PageServer::~PageServer() {
  if (!serving_.joinable()) return;
  // A destructor has no caller to tell.
  (void)Stop();
  // A shutdown past its deadline still ends; the server must not go before its thread.
  if (serving_.joinable()) serving_.join();
}

}  // namespace kelpwave::devapi
