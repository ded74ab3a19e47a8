/*
 * Puts usable defaults into server settings and describes the settings records to the runtime type
 * model. Control runs from the outermost Validate down through the server layer to the connection
 * rules, then back up to the name and the read/write rules. Reflect mirrors that layering with
 * Base entries, so an inner record's fields are declared once.
 */
#include "web/settings.h"

namespace kelpwave::web {

namespace {
// Clamps through the reference, so the caller's member itself changes: -5 becomes 0, while 0 and
// above stay.
void NotNegative(Duration& d) {
  if (d < Duration::zero()) d = Duration::zero();
}
void NotNegative(int64_t& n) {
  if (n < 0) n = 0;
}
}  // namespace

types::Error ConnectionHandlers::Validate() {
  // Zero is also what an unset member holds, so it counts as missing here, unlike the durations
  // below, which keep 0.
  if (Concurrency <= 0) Concurrency = 256 * 1024;
  NotNegative(KeepAlive);
  NotNegative(HandshakeTimeout);
  return {};
}

types::Result<std::shared_ptr<web::Listener>> ConnectionHandlers::Listener(
    const std::shared_ptr<context::ServerCtx>&) const {
  return Listen(Network, Address);
}

const types::Type* ConnectionHandlers::Reflect() {
  // The static is built on the first call, which the language guards against concurrent callers;
  // later calls return the same pointer. TLSConfig has no Field entry, so it is not part of this
  // description.
  static const types::Type* t =
      types::Record<ConnectionHandlers>("ConnectionHandlers", "kelpwave/web")
          .Field<&ConnectionHandlers::Network>("Network", R"(json:"network" yaml:"network")")
          .Field<&ConnectionHandlers::Address>("Address", R"(json:"address" yaml:"address")")
          .Field<&ConnectionHandlers::Concurrency>("Concurrency", R"(json:"concurrency" yaml:"concurrency")")
          .Field<&ConnectionHandlers::KeepAlive>("KeepAlive", R"(json:"keepAlive" yaml:"keepAlive")")
          .Field<&ConnectionHandlers::HandshakeTimeout>("HandshakeTimeout",
                                                        R"(json:"handshakeTimeout" yaml:"handshakeTimeout")")
          .Build();
  return t;
}

types::Error ReadWriteHandlers::Validate() {
  if (MaxMessageSize <= 0) MaxMessageSize = 4096;
  NotNegative(ReadBufferSize);
  NotNegative(WriteBufferSize);
  NotNegative(ReadTimeout);
  NotNegative(WriteTimeout);
  return {};
}

const types::Type* ReadWriteHandlers::Reflect() {
  static const types::Type* t =
      types::Record<ReadWriteHandlers>("ReadWriteHandlers", "kelpwave/web")
          .Field<&ReadWriteHandlers::MaxMessageSize>("MaxMessageSize", R"(json:"maxMessageSize" yaml:"maxMessageSize")")
          .Field<&ReadWriteHandlers::ReadBufferSize>("ReadBufferSize", R"(json:"readBufferSize" yaml:"readBufferSize")")
          .Field<&ReadWriteHandlers::WriteBufferSize>("WriteBufferSize",
                                                      R"(json:"writeBufferSize" yaml:"writeBufferSize")")
          .Field<&ReadWriteHandlers::ReadTimeout>("ReadTimeout", R"(json:"readTimeout" yaml:"readTimeout")")
          .Field<&ReadWriteHandlers::WriteTimeout>("WriteTimeout", R"(json:"writeTimeout" yaml:"writeTimeout")")
          .Build();
  return t;
}

namespace server {

types::Error ServerHandlers::Validate() {
  // The qualified name matters: a bare Validate() would call this method again without end. An
  // error tests true, so a failed lower layer returns before Name is touched.
  if (types::Error err = ConnectionHandlers::Validate()) return err;
  if (Name.empty()) Name = "Server";
  return {};
}

const types::Type* ServerHandlers::Reflect() {
  // The web layer's record has the same name; only the package path tells the two apart.
  static const types::Type* t = types::Record<ServerHandlers>("ServerHandlers", "kelpwave/web/server")
                                    .Base<ConnectionHandlers>()
                                    .Field<&ServerHandlers::Name>("Name", R"(json:"name" yaml:"name")")
                                    .Build();
  return t;
}

}  // namespace server

types::Error ServerHandlers::Validate() {
  if (types::Error err = server::ServerHandlers::Validate()) return err;
  return ReadWriteHandlers::Validate();
}

const types::Type* ServerHandlers::Reflect() {
  static const types::Type* t = types::Record<ServerHandlers>("ServerHandlers", "kelpwave/web")
                                    .Base<server::ServerHandlers>()
                                    .Base<ReadWriteHandlers>()
                                    .Build();
  return t;
}

}  // namespace kelpwave::web
