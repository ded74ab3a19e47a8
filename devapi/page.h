// The demo page: one HTML document with its script, kept in memory and served at "/" of its own
// origin; every other path answers 404, every method but GET and HEAD 405. The page calls the
// gateway cross-origin with fetch, so the browser applies the gateway's CORS policy to it.
//
//   auto [page, err] = devapi::PageServer::Start("127.0.0.1:8081", "http://127.0.0.1:8080");
//   page->url();          // "http://127.0.0.1:8081", the page's origin
//   ...
//   page->Stop();
//
// The reply carries Cache-Control: no-store and Referrer-Policy: no-referrer, since a reset
// link brings its key in the page's address.
//
// Thread safety: Start and Stop from one thread; the server serves on threads of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "types/error.h"

namespace kelpwave::web {
class Server;
}

namespace kelpwave::devapi {

// `url` without a trailing "/", when it is an http or https URL with a host and without user
// information, query or fragment; an error naming the option otherwise.
types::Result<std::string> CheckGatewayURL(std::string_view url);

// The page's HTML, calling the gateway at `gateway_url` (checked already).
std::string PageHTML(std::string_view gateway_url);

class PageServer {
 public:
  // Serves the page on `address` ("host:port"; port 0 picks a free one) and returns once the
  // socket is open, or with the error that kept it from opening.
  static types::Result<std::unique_ptr<PageServer>> Start(const std::string& address, std::string_view gateway_url);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  const std::string& url() const { return url_; }
  // Stops serving (waiting up to 5 seconds for replies under way).
  types::Error Stop();

 private:
  PageServer() = default;
  std::unique_ptr<web::Server> server_;
  std::thread serving_;
  std::string url_;
};

}  // namespace kelpwave::devapi
