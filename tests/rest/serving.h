// A servlet served over a real web::Server on 127.0.0.1 (a port of the system's choice), every
// request routed (no CORS in front), for the tests of the REST servlet and the servlets built on
// it.
//
//   ServletServer server(servlet);                      // mounted at /webapp, serving
//   Reply r = server.Fetch("GET", "/webapp/ping");
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/http_client.h"
#include "web/web.h"

namespace kelpwave::rest_test {

using test_support::Reply;
using test_support::RequestHeaders;

class ServletServer {
 public:
  explicit ServletServer(std::shared_ptr<web::Servlet> servlet, const std::string& path = "/webapp")
      : handlers_(std::make_shared<Handlers>()), server_(handlers_) {
    handlers_->RegisterServlet(path, std::move(servlet));
    serving_ = std::thread([this] { result_ = server_.ListenAndServe(); });
    std::unique_lock lock(handlers_->mu);
    if (!handlers_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return !handlers_->addr.empty(); })) {
      ADD_FAILURE() << "the server did not open its socket";
    }
  }
  ~ServletServer() {
    EXPECT_FALSE(server_.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    serving_.join();
    EXPECT_FALSE(result_) << result_.message();
  }
  ServletServer(const ServletServer&) = delete;
  ServletServer& operator=(const ServletServer&) = delete;

  // "127.0.0.1:PORT".
  std::string Addr() const {
    std::lock_guard lock(handlers_->mu);
    return handlers_->addr;
  }
  Reply Fetch(const std::string& method, const std::string& target, const RequestHeaders& headers = {},
              const std::string& body = {}) const {
    return test_support::Fetch(Addr(), method, target, headers, body);
  }

 private:
  struct Handlers : web::http::ServerHandlers {
    Handlers() {
      Network = "tcp";
      Address = "127.0.0.1:0";
    }
    bool CheckOrigin(web::Request&) override { return false; }
    types::Result<std::shared_ptr<web::Listener>> Listener(const web::ServerCtxPtr& ctx) override {
      auto result = web::http::ServerHandlers::Listener(ctx);
      if (result.value) {
        std::lock_guard lock(mu);
        addr = result.value->Addr();
        cv.notify_all();
      }
      return result;
    }
    mutable std::mutex mu;
    std::condition_variable cv;
    std::string addr;
  };

  std::shared_ptr<Handlers> handlers_;
  web::Server server_;
  std::thread serving_;
  types::Error result_;
};

}  // namespace kelpwave::rest_test
