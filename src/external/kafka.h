// The process-wide Kafka producer.
//
// InitPackage makes a producer for the topic "kelpwave-metric-topic" whose broker is the
// settings' `address` (`network` is not used). Every other setting is librdkafka's default but
// one: sticky partitioning is off, since with it librdkafka would ask the partitioner only for
// messages with a key. Making it waits for no broker: librdkafka connects and looks the topic's
// partitions up in its own threads, again every few minutes. Each message goes to the partition
// that has been given the fewest bytes so far (lowest number on a tie), among those with a
// leader. DestroyPackage closes the producer: queued messages get a bounded time to be delivered
// (2 seconds), and a failure is logged at error level.
//
// Nothing in the gateway produces messages yet; Producer is the small interface a user (and the
// tests) would send through:
//   auto [p, err] = kafka::Producer::New("broker:9092");
//   p->Produce("{...}");   // queued; delivered by librdkafka's threads
//   p->Close();
//
// Thread safety: InitPackage and DestroyPackage run at server start and stop. Produce may be
// called from any number of threads at once, but not while Close runs; after it, it fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "types/types.h"

namespace kelpwave::external::kafka {

struct Kafka {
  std::string Network;  // not used
  std::string Address;  // the broker, host:port

  static const types::Type* Reflect();
};

inline constexpr std::string_view kTopic = "kelpwave-metric-topic";
inline constexpr std::chrono::milliseconds kCloseBound{2000};

class Producer {
 public:
  // A producer of kTopic with `broker` as its bootstrap broker; fails only when librdkafka
  // cannot make one at all.
  static types::Result<std::unique_ptr<Producer>> New(const std::string& broker);
  ~Producer();  // closes, if Close has not run
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Queues one message with `value` and no key; fails when the queue is full or after Close.
  types::Error Produce(std::string_view value);

  // Gives queued messages up to `bound` to be delivered, drops what is left, and ends the
  // producer. Fails when messages were left undelivered. Later calls do nothing.
  types::Error Close(std::chrono::milliseconds bound = kCloseBound);

  // The bytes given to each partition so far, by partition number.
  std::vector<uint64_t> PartitionBytes() const;

  struct Handles;

 private:
  Producer();
  std::unique_ptr<Handles> h_;
};

// Makes the process-wide producer; nothing happens when `settings` is null.
void InitPackage(const Kafka* settings);
// Closes the process-wide producer when `settings` is not null; a failure is logged ("%v").
void DestroyPackage(const Kafka* settings);
// The process-wide producer, or null before InitPackage and after DestroyPackage.
Producer* ProcessProducer();

}  // namespace kelpwave::external::kafka
