// Server settings, in layers: connection settings and read/write settings at the bottom, the
// server layer (web::server::ServerHandlers, adds the name) on the connection settings, and the
// web layer (web::ServerHandlers) on both. Each layer is a C++ base of the next and a base
// member of the next in the runtime type model, without a key string of its own, so one flat
// settings object ("network", "address", "concurrency", "keepAlive", "handshakeTimeout", "name",
// "maxMessageSize", "readBufferSize", "writeBufferSize", "readTimeout", "writeTimeout") fills
// every layer. Durations are integer nanoseconds.
//
// Getters return the members as stored; defaults come only from Validate, which changes the
// record in place and never fails. An outer layer's Validate runs the rules of the layers below
// it, in order.
//
// Thread safety: none. The settings are written before the server starts and only read after.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "context/context.h"
#include "types/types.h"
#include "web/listener.h"

namespace kelpwave::web {

using Duration = std::chrono::nanoseconds;

// The TLS configuration a server may carry; nothing reads it (the listener never layers TLS).
struct TLSSettings {};

struct ConnectionHandlers {
  std::string Network;
  std::string Address;
  int64_t Concurrency = 0;
  Duration KeepAlive{0};
  Duration HandshakeTimeout{0};
  std::shared_ptr<const TLSSettings> TLSConfig;

  int64_t GetConcurrency() const { return Concurrency; }
  Duration GetKeepAlive() const { return KeepAlive; }
  Duration GetHandshakeTimeout() const { return HandshakeTimeout; }
  std::shared_ptr<const TLSSettings> GetTLSConfig() const { return TLSConfig; }

  // Concurrency of 0 or less becomes 262144; negative durations become 0.
  types::Error Validate();
  // Opens the stream listener on Network and Address; the platform's error on failure. The
  // context is not used.
  types::Result<std::shared_ptr<web::Listener>> Listener(const std::shared_ptr<context::ServerCtx>& ctx) const;

  static const types::Type* Reflect();
};

struct ReadWriteHandlers {
  int64_t MaxMessageSize = 0;
  int64_t ReadBufferSize = 0;
  int64_t WriteBufferSize = 0;
  Duration ReadTimeout{0};
  Duration WriteTimeout{0};

  int64_t GetMaxMessageSize() const { return MaxMessageSize; }
  int64_t GetReadBufferSize() const { return ReadBufferSize; }
  int64_t GetWriteBufferSize() const { return WriteBufferSize; }
  Duration GetReadTimeout() const { return ReadTimeout; }
  Duration GetWriteTimeout() const { return WriteTimeout; }

  // MaxMessageSize of 0 or less becomes 4096; negative sizes and durations become 0.
  types::Error Validate();

  static const types::Type* Reflect();
};

namespace server {

// The server layer: connection settings, the name and the lifecycle callbacks.
struct ServerHandlers : ConnectionHandlers {
  std::string Name;

  const std::string& GetName() const { return Name; }

  // The connection rules, then an empty Name becomes "Server".
  types::Error Validate();
  // A new server context over a fresh attribute context; every call makes a new one.
  std::shared_ptr<context::ServerCtx> ServerCtx() const { return context::NewServerCtx(); }

  // Init and OnStart succeed and do nothing else; OnStop and Destroy do nothing.
  types::Error Init(const std::shared_ptr<context::ServerCtx>&) { return {}; }
  types::Error OnStart(const std::shared_ptr<context::ServerCtx>&) { return {}; }
  void OnStop(const std::shared_ptr<context::ServerCtx>&) {}
  void Destroy(const std::shared_ptr<context::ServerCtx>&) {}

  static const types::Type* Reflect();
};

}  // namespace server

// The web layer: the server layer plus the read/write settings.
struct ServerHandlers : server::ServerHandlers, ReadWriteHandlers {
  // The server layer's rules, then the read/write rules.
  types::Error Validate();

  static const types::Type* Reflect();
};

}  // namespace kelpwave::web
