// A real gRPC server in the test process, serving the API server's "exec" on 127.0.0.1 with a
// handler the test gives. Calls are served on the server's own threads, several at once.
#pragma once

#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "server_grpc/server_grpc.h"

namespace kelpwave::test_support {

class ApiServer {
 public:
  using Handler = std::function<::grpc::Status(::grpc::ServerContext*, const ::ServerInput&, ::ServerOutput*)>;

  // Listens on `port`, or on a free one when 0; plaintext without `credentials`.
  explicit ApiServer(Handler handler, int port = 0, std::shared_ptr<::grpc::ServerCredentials> credentials = nullptr)
      : service_(std::move(handler)) {
    ::grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port),
                             credentials != nullptr ? credentials : ::grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    if (server_ == nullptr || port_ == 0) std::abort();
  }
  ~ApiServer() { server_->Shutdown(); }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // A loopback port that was free a moment ago, for a server that starts later.
  static int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    ::close(fd);
    return ntohs(a.sin_port);
  }

 private:
  class Service final : public ::KelpwaveApiServer::Service {
   public:
    explicit Service(Handler h) : handler_(std::move(h)) {}
    ::grpc::Status exec(::grpc::ServerContext* ctx, const ::ServerInput* in, ::ServerOutput* out) override {
      return handler_(ctx, *in, out);
    }

   private:
    Handler handler_;
  };

  Service service_;
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
};

}  // namespace kelpwave::test_support
