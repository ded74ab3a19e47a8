// Figure config.load_vs_parse: loading a ~2 KiB config.json into an application-shaped record,
// file lookup and environment pass included, against parsing the same bytes into a JSON tree.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "configuration/configuration.h"
#include "figure.h"
#include "types/types.h"

namespace {

namespace types = kelpwave::types;
using std::chrono::nanoseconds;

// The outermost fields of the server settings, inherited by ServerLayer. The config text gives the
// two durations as plain integers that fill nanosecond fields, so "keepAlive": 30000000000 stands
// for 30 seconds.
struct ConnectionHandlers {
  std::string Network;
  std::string Address;
  int64_t Concurrency = 0;
  nanoseconds KeepAlive{};
  nanoseconds HandshakeTimeout{};
  static const types::Type* Reflect() {
    // Built on the first call and kept in a function static, so every later call returns the same
    // Type pointer. The other Reflect functions here follow the same pattern.
    static const types::Type* t =
        types::Record<ConnectionHandlers>("ConnectionHandlers", "kelpwave/bench")
            .Field<&ConnectionHandlers::Network>("Network", R"(json:"network")")
            .Field<&ConnectionHandlers::Address>("Address", R"(json:"address")")
            .Field<&ConnectionHandlers::Concurrency>("Concurrency", R"(json:"concurrency")")
            .Field<&ConnectionHandlers::KeepAlive>("KeepAlive", R"(json:"keepAlive")")
            .Field<&ConnectionHandlers::HandshakeTimeout>("HandshakeTimeout", R"(json:"handshakeTimeout")")
            .Build();
    return t;
  }
};

struct ReadWriteHandlers {
  int64_t MaxMessageSize = 0;
  int64_t ReadBufferSize = 0;
  int64_t WriteBufferSize = 0;
  nanoseconds ReadTimeout{};
  nanoseconds WriteTimeout{};
  static const types::Type* Reflect() {
    static const types::Type* t =
        types::Record<ReadWriteHandlers>("ReadWriteHandlers", "kelpwave/bench")
            .Field<&ReadWriteHandlers::MaxMessageSize>("MaxMessageSize", R"(json:"maxMessageSize")")
            .Field<&ReadWriteHandlers::ReadBufferSize>("ReadBufferSize", R"(json:"readBufferSize")")
            .Field<&ReadWriteHandlers::WriteBufferSize>("WriteBufferSize", R"(json:"writeBufferSize")")
            .Field<&ReadWriteHandlers::ReadTimeout>("ReadTimeout", R"(json:"readTimeout")")
            .Field<&ReadWriteHandlers::WriteTimeout>("WriteTimeout", R"(json:"writeTimeout")")
            .Build();
    return t;
  }
};

// Adds a name to the connection settings. The default tag gives "Server", while the config text
// says "kelpwave-gateway"; main compares against the latter, so a load that left the default in
// place would be caught.
struct ServerLayer : ConnectionHandlers {
  std::string Name;
  static const types::Type* Reflect() {
    // WebLayer registers under this same record name, "ServerHandlers". Only the second argument,
    // ending in "server" here and "web" there, tells the two apart, so keep those different.
    static const types::Type* t = types::Record<ServerLayer>("ServerHandlers", "kelpwave/bench/server")
                                      .Base<ConnectionHandlers>()
                                      .Field<&ServerLayer::Name>("Name", R"(json:"name" default:"Server")")
                                      .Build();
    return t;
  }
};

// Has no fields of its own: everything comes from its two bases, one of which has a base itself.
// In the config text the "serverHandler" object is flat, with "network", "name" and
// "maxMessageSize" side by side although they belong to three different structs.
struct WebLayer : ServerLayer, ReadWriteHandlers {
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<WebLayer>("ServerHandlers", "kelpwave/bench/web")
                                      .Base<ServerLayer>()
                                      .Base<ReadWriteHandlers>()
                                      .Build();
    return t;
  }
};

// Self is not used in the body. It makes Endpoint<GRPC> and Endpoint<Kafka> separate classes, so
// &GRPC::Network and &Kafka::Network are member pointers of different types. With a plain shared
// base both would be the very same pointer to a member of that base.
template <class Self>
struct Endpoint {
  std::string Network;
  std::string Address;
};

// Defines one endpoint struct and its Reflect. #T turns the struct's name into the record name, so
// the two cannot drift apart, and each struct gets its own static Type.
#define KW_ENDPOINT(T)                                                                      \
  struct T : Endpoint<T> {                                                                  \
    static const types::Type* Reflect() {                                                   \
      static const types::Type* t = types::Record<T>(#T, "kelpwave/bench/external")         \
                                        .Field<&T::Network>("Network", R"(json:"network")") \
                                        .Field<&T::Address>("Address", R"(json:"address")") \
                                        .Build();                                           \
      return t;                                                                             \
    }                                                                                       \
  };
KW_ENDPOINT(GRPC)
KW_ENDPOINT(Kafka)
KW_ENDPOINT(Redis)
#undef KW_ENDPOINT

struct External {
  // The three pointers are null in a fresh record. The text has a block for each of them, and main
  // tests RedisPool to see that a nested optional record was really created.
  std::shared_ptr<GRPC> Grpc;
  std::shared_ptr<Kafka> KafkaProducer;
  std::shared_ptr<Redis> RedisPool;
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<External>("External", "kelpwave/bench/external")
                                      .Field<&External::Grpc>("GRPC", R"(json:"grpc")")
                                      .Field<&External::KafkaProducer>("Kafka", R"(json:"kafka")")
                                      .Field<&External::RedisPool>("Redis", R"(json:"redis")")
                                      .Build();
    return t;
  }
};

// Element type of AppConfig::Routes. Entry is tagged as required, and each of the six routes in
// the config text supplies one.
struct Route {
  std::string Method;
  std::string Entry;
  std::vector<std::string> Params;
  nanoseconds Timeout{};
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<Route>("Route", "kelpwave/bench")
                                      .Field<&Route::Method>("Method", R"(json:"method")")
                                      .Field<&Route::Entry>("Entry", R"(json:"entry" required:"true")")
                                      .Field<&Route::Params>("Params", R"(json:"params")")
                                      .Field<&Route::Timeout>("Timeout", R"(json:"timeout")")
                                      .Build();
    return t;
  }
};

// The record being loaded. It mixes the shapes an application would use: records behind pointers,
// a vector of records, a vector of strings, maps to bool and to integer, and a string with a
// default. Only ServerHandler is tagged as required at this level.
struct AppConfig {
  std::shared_ptr<WebLayer> ServerHandler;
  std::shared_ptr<External> Ext;
  std::vector<Route> Routes;
  std::vector<std::string> AllowedOrigins;
  std::map<std::string, bool> Features;
  std::map<std::string, int64_t> Limits;
  std::string Environment;
  static const types::Type* Reflect() {
    static const types::Type* t =
        types::Record<AppConfig>("Config", "kelpwave/bench")
            .Field<&AppConfig::ServerHandler>("ServerHandler", R"(json:"serverHandler" required:"true")")
            .Field<&AppConfig::Ext>("External", R"(json:"external")")
            .Field<&AppConfig::Routes>("Routes", R"(json:"routes")")
            .Field<&AppConfig::AllowedOrigins>("AllowedOrigins", R"(json:"allowedOrigins")")
            .Field<&AppConfig::Features>("Features", R"(json:"features")")
            .Field<&AppConfig::Limits>("Limits", R"(json:"limits")")
            .Field<&AppConfig::Environment>("Environment", R"(json:"environment" default:"production")")
            .Build();
    return t;
  }
};

// Builds the JSON that both sides of the figure work on: main writes it to config.json for the
// loader and hands the same string to the plain parser. The content is fixed, so runs are
// comparable.
std::string ConfigText() {
  std::ostringstream s;
  s << R"({
  "serverHandler": {
    "network": "tcp", "address": ":8080", "concurrency": 262144,
    "keepAlive": 30000000000, "handshakeTimeout": 10000000000, "name": "kelpwave-gateway",
    "maxMessageSize": 4194304, "readBufferSize": 65536, "writeBufferSize": 65536,
    "readTimeout": 15000000000, "writeTimeout": 15000000000
  },
  "external": {
    "grpc": {"network": "tcp", "address": "api-server.internal:9090"},
    "kafka": {"network": "tcp", "address": "kafka-0.internal:9092,kafka-1.internal:9092"},
    "redis": {"network": "tcp", "address": "redis.internal:6379"}
  },
  "routes": [)";
  // Six names, matching the loop bound below and the Routes.size() check in main. Change all three
  // together.
  const char* entries[] = {"signin", "signin_cookie", "signup", "email_confirm", "forgot_password", "reset_pw_confirm"};
  for (int i = 0; i < 6; ++i) {
    // The comma goes before each element but the first, since JSON allows none after the last. For
    // i = 3 the result is a GET route to /account/email_confirm; the other five are POST.
    s << (i ? "," : "") << R"(
    {"method": ")"
      << (i == 3 ? "GET" : "POST") << R"(", "entry": "/account/)" << entries[i]
      << R"(", "params": ["memberID", "memberPW", "token"], "timeout": 5000000000})";
  }
  s << R"(
  ],
  "allowedOrigins": ["https://www.example.com", "https://app.example.com", "https://admin.example.com",
                     "https://partners.example.com", "http://localhost:3000", "http://localhost:8081"],
  "features": {"signup": true, "cookieSignin": true, "passwordReset": true, "metrics": false, "tracing": false,
               "auditLog": true, "legacyTokens": false},
  "limits": {"maxBodyBytes": 1048576, "maxHeaderBytes": 16384, "maxParams": 32, "rateLimitPerMinute": 600,
             "burst": 100, "tokenLifetimeSeconds": 86400},
  "environment": "staging"
})";
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // Must be a writable string ending in six X characters, because mkdtemp replaces them in place
  // with the unique part of the name.
  std::string tmpl = (fs::temp_directory_path() / "kw-config-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  // Taken only after mkdtemp, when tmpl holds the real directory name.
  fs::path dir = tmpl;
  fs::create_directory(dir / "conf");
  fs::create_directory(dir / "work");
  fs::path old_cwd = fs::current_path();
  fs::current_path(dir / "work");  // the first pass finds nothing, the second finds the file
  const std::string text = ConfigText();
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the first load reads it.
  std::ofstream(dir / "conf" / "config.json", std::ios::binary) << text;

  auto loader = kelpwave::configuration::New();
  loader->SetEnvPrefix("KWBENCH");
  if (loader->SetConfigPath((dir / "conf").string())) return 1;
  {
    // One load is checked before any timing. The timed calls below discard their error, so without
    // this a load that fails early could pass for a fast one.
    AppConfig check;
    if (types::Error err = kelpwave::configuration::LoadInto(*loader, check, {"config.json"})) {
      std::fprintf(stderr, "load failed: %s\n", err.message().c_str());
      return 1;
    }
    if (check.Routes.size() != 6 || check.ServerHandler->Name != "kelpwave-gateway" || !check.Ext->RedisPool) {
      std::fprintf(stderr, "load gave an unexpected record\n");
      return 1;
    }
  }

  // With an argument of 5000 the loader runs 5000 times and no figure is printed. atol gives 0 for
  // text that is no number, and then nothing is loaded.
  if (argc > 1) {  // profiling aid: only the subject, as many times as asked
    long n = std::atol(argv[1]);
    for (long i = 0; i < n; ++i) {
      AppConfig c;
      benchmark::DoNotOptimize(kelpwave::configuration::LoadInto(*loader, c, {"config.json"}));
    }
  } else {
    std::fprintf(stderr, "config.json: %zu bytes\n", text.size());
    double ratio = kelpwave::bench::Ratio(
        [&] {
          // A fresh record for each call, so its pointers and containers start empty. Building and
          // destroying it counts towards the subject, just as destroying the JSON tree counts
          // towards the reference.
          AppConfig c;
          benchmark::DoNotOptimize(kelpwave::configuration::LoadInto(*loader, c, {"config.json"}));
        },
        [&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); }, 3000, 11);
    // The goal is only printed: a ratio above 4 does not change the exit code.
    kelpwave::bench::PrintFigure("config.load_vs_parse", ratio, "<=", 4);
  }

  // Leaves the work directory before the tree that contains it is removed.
  fs::current_path(old_cwd);
  // With an error_code, remove_all reports a failure there instead of throwing, so a failed
  // clean-up does not spoil a finished run.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
