// The external services of the configuration's "external" section, and the set-up and tear-down
// of their process-wide clients:
//
//   "external": {
//     "grpc":  {"network": "tcp", "address": "api:9000", "callTimeout": 30000000000},
//     "kafka": {"network": "tcp", "address": "kafka:9092"},
//     "redis": {"network": "tcp", "address": "redis:6379"}
//   }
//
// Every member may be left out. InitPackage sets up the API server's client (grpc.h), then the
// Redis pool (redis.h), then the Kafka producer (kafka.h), each only when its settings are
// given; DestroyPackage closes the Redis pool, then the Kafka producer. The gRPC channel stays
// open for the rest of the process.
//
// Thread safety: InitPackage and DestroyPackage run at server start and stop, never at the same
// time; the records are read-only afterwards.
#pragma once

#include <memory>

#include "external/grpc.h"
#include "external/kafka.h"
#include "external/redis.h"
#include "types/types.h"

namespace kelpwave::external {

struct External {
  std::shared_ptr<grpc::GRPC> GRPC;
  std::shared_ptr<kafka::Kafka> Kafka;
  std::shared_ptr<redis::Redis> Redis;

  static const types::Type* Reflect();
};

// Nothing happens when `settings` is null.
void InitPackage(const External* settings);
void DestroyPackage(const External* settings);

}  // namespace kelpwave::external
