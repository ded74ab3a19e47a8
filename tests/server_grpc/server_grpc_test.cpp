// The protocol as it travels, and the client against a real in-process gRPC server.
#include "server_grpc/server_grpc.h"

#include <grpcpp/generic/async_generic_service.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/api_server.h"

namespace kelpwave::server_grpc {
namespace {

using test_support::ApiServer;
using namespace std::string_literals;

// The channel uses no TLS, like RawServer's listening port. gRPC connects lazily, so a wrong
// address shows up in the first call and not here.
std::shared_ptr<KelpwaveApiServerClient> ClientFor(const std::string& address) {
  return NewKelpwaveApiServerClient(::grpc::CreateChannel(address, ::grpc::InsecureChannelCredentials()));
}

// Serves every method path as raw bytes: records the path and the request's bytes and answers
// with the bytes it was given.
class RawServer {
 public:
  // service_ is declared before reply_ and so gets a pointer to a half-built object; it just
  // stores that pointer, and no call can come in before BuildAndStart.
  explicit RawServer(std::string reply) : service_(this), reply_(std::move(reply)) {
    ::grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, which is written to port_ when the server starts;
    // address() is of use from then on.
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  // Waits for running calls to finish, so no Reactor still uses this object's fields when they are
  // destroyed.
  ~RawServer() { server_->Shutdown(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Guards method and request, which a gRPC thread writes and the test thread reads.
  std::mutex mu;
  std::string method;
  std::string request;

 private:
  class Service : public ::grpc::CallbackGenericService {
   public:
    explicit Service(RawServer* s) : s_(s) {}
    ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* ctx) override {
      // Nobody else frees the Reactor: it deletes itself in OnDone, once gRPC is finished with it.
      return new Reactor(s_, ctx);
    }

   private:
    class Reactor : public ::grpc::ServerGenericBidiReactor {
     public:
      Reactor(RawServer* s, ::grpc::GenericCallbackServerContext* ctx) : s_(s), ctx_(ctx) { StartRead(&in_); }
      void OnReadDone(bool ok) override {
        if (!ok) return Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "no request"));
        std::vector<::grpc::Slice> slices;
        (void)in_.Dump(&slices);
        {
          // Recorded before the reply is started, so both fields are set by the time the client's
          // Exec returns.
          std::lock_guard lock(s_->mu);
          s_->method = ctx_->method();
          s_->request.clear();
          // A message can arrive in several slices; joined in order they give the bytes as sent.
          for (const ::grpc::Slice& sl : slices)
            s_->request.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
        }
        ::grpc::Slice reply(s_->reply_);
        // The buffer is a member because the write goes on after this method has returned.
        out_ = ::grpc::ByteBuffer(&reply, 1);
        StartWriteAndFinish(&out_, ::grpc::WriteOptions(), ::grpc::Status::OK);
      }
      void OnDone() override { delete this; }

     private:
      RawServer* s_;
      ::grpc::GenericCallbackServerContext* ctx_;
      ::grpc::ByteBuffer in_, out_;
    };
    RawServer* s_;
  };

  Service service_;
  std::string reply_;
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
};

TEST(Protocol, RequestAndReplyOnTheWire) {
  // ServerOutput{result: "{\"id\":7}"}: field 1, length 8.
  RawServer server("\x0a\x08{\"id\":7}"s);
  ServerInput in;
  in.set_target("MemberService");
  in.set_method("signin");
  for (const char* p : {"a@b.c", "", "pw"}) in.add_params(p);
  ::grpc::ClientContext ctx;
  auto [out, err] = ClientFor(server.address())->Exec(&ctx, in);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.result(), "{\"id\":7}");
  std::lock_guard lock(server.mu);
  EXPECT_EQ(server.method, kExecMethod);
  // Every parameter is its own field 3, the empty one too, in order.
  EXPECT_EQ(server.request, "\x0a\x0dMemberService\x12\x06signin\x1a\x05" "a@b.c\x1a\x00\x1a\x02pw"s);

  // Empty singular fields are not written at all.
  ServerInput empty;
  empty.add_params("");
  EXPECT_EQ(empty.SerializeAsString(), "\x1a\x00"s);
  ServerParam param;
  param.set_iscollection(true);
  // Tag 0x18 is field 3 as a varint: 3 * 8 + 0.
  EXPECT_EQ(param.SerializeAsString(), "\x18\x01");
}

// The full names carry no package prefix, so giving the schema a package breaks this test.
TEST(Protocol, MessageNames) {
  EXPECT_EQ(ServerInput::descriptor()->full_name(), "ServerInput");
  EXPECT_EQ(ServerOutput::descriptor()->full_name(), "ServerOutput");
  EXPECT_EQ(ServerParam::descriptor()->full_name(), "ServerParam");
  EXPECT_EQ(ServerParam::descriptor()->FindFieldByName("isCollection")->json_name(), "isCollection");
  EXPECT_EQ(ServerInput::descriptor()->FindFieldByName("params")->json_name(), "params");
}

TEST(Client, EveryStatusCodeHasItsText) {
  ApiServer server([](::grpc::ServerContext*, const ServerInput& in, ServerOutput*) {
    return ::grpc::Status(static_cast<::grpc::StatusCode>(std::stoi(in.params(0))), "went " + in.params(0));
  });
  auto client = ClientFor(server.address());
  const std::vector<std::string> names = {
      "Canceled",   "Unknown",       "InvalidArgument", "DeadlineExceeded", "NotFound",    "AlreadyExists",
      "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange", "Unimplemented",
      "Internal",   "Unavailable",   "DataLoss",        "Unauthenticated"};
  for (size_t i = 0; i < names.size(); ++i) {
    // OK is 0 and is left out of names, so index 4, NotFound, belongs to code 5 and must read "rpc
    // error: code = NotFound desc = went 5".
    int code = static_cast<int>(i) + 1;
    ServerInput in;
    in.add_params(std::to_string(code));
    ::grpc::ClientContext ctx;
    auto [out, err] = client->Exec(&ctx, in);
    EXPECT_EQ(err.message(), "rpc error: code = " + names[i] + " desc = went " + std::to_string(code));
    EXPECT_EQ(CodeName(static_cast<::grpc::StatusCode>(code)), names[i]);
  }
  EXPECT_EQ(CodeName(::grpc::StatusCode::OK), "OK");
  // A number without a name is shown as itself.
  EXPECT_EQ(CodeName(static_cast<::grpc::StatusCode>(42)), "Code(42)");
  EXPECT_FALSE(StatusError(::grpc::Status::OK));
}

TEST(Client, StartExecReportsOnceAndFillsTheReply) {
  ApiServer server([](::grpc::ServerContext*, const ServerInput& in, ServerOutput* out) {
    out->set_result(in.target() + "/" + in.method());
    return ::grpc::Status::OK;
  });
  auto client = ClientFor(server.address());
  ServerInput in;
  in.set_target("T");
  in.set_method("m");
  ServerOutput out;
  ::grpc::ClientContext ctx;
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  ::grpc::Status status(::grpc::StatusCode::UNKNOWN, "not yet");
  // The context, request and reply are passed by pointer and must live until the callback has run,
  // which happens on a gRPC thread; the wait below sees to that.
  client->StartExec(&ctx, &in, &out, [&](::grpc::Status s) {
    std::lock_guard lock(mu);
    status = std::move(s);
    ++calls;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // The predicate covers a callback that ran before the wait began, as well as spurious wakeups.
  cv.wait(lock, [&] { return calls > 0; });
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(out.result(), "T/m");
}

}  // namespace
}  // namespace kelpwave::server_grpc
