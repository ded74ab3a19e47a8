/*
 * Passes each service's settings, as a borrowed pointer, to that service's own set-up and
 * tear-down.
 */
#include "external/external.h"

namespace kelpwave::external {

const types::Type* External::Reflect() {
  static const types::Type* t = types::Record<External>("External", "kelpwave/external")
                                    .Field<&External::GRPC>("GRPC", R"(json:"grpc")")
                                    .Field<&External::Kafka>("Kafka", R"(json:"kafka")")
                                    .Field<&External::Redis>("Redis", R"(json:"redis")")
                                    .Build();
  return t;
}

void InitPackage(const External* settings) {
  if (settings == nullptr) return;
  // A service left out of the configuration arrives as null, on which the gRPC and Kafka functions
  // return at once.
  grpc::InitPackage(settings->GRPC.get());
  redis::InitPackage(settings->Redis.get());
  kafka::InitPackage(settings->Kafka.get());
}

void DestroyPackage(const External* settings) {
  if (settings == nullptr) return;
  redis::DestroyPackage(settings->Redis.get());
  // Closing flushes the queued messages first, so this call can wait on the broker.
  kafka::DestroyPackage(settings->Kafka.get());
}

}  // namespace kelpwave::external
