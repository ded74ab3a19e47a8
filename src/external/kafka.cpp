#include "external/kafka.h"

#include <librdkafka/rdkafka.h>

#include <mutex>
#include <utility>

#include "logging/logging.h"
#include "types/thread_annotations.h"

namespace kelpwave::external::kafka {

const types::Type* Kafka::Reflect() {
  static const types::Type* t = types::Record<Kafka>("Kafka", "kelpwave/external/kafka")
                                    .Field<&Kafka::Network>("Network", R"(json:"network")")
                                    .Field<&Kafka::Address>("Address", R"(json:"address")")
                                    .Build();
  return t;
}

struct Producer::Handles {
  rd_kafka_t* rk = nullptr;
  rd_kafka_topic_t* rkt = nullptr;
  mutable types::Mutex mu;  // the partitioner runs on librdkafka's threads too
  std::vector<uint64_t> bytes GUARDED_BY(mu);  // given to each partition so far
};

namespace {

// librdkafka's partitioner sees a message's key but not its value, so Produce passes the value's
// size as the message's opaque pointer, which nothing else reads.
void* SizeAsOpaque(size_t n) { return reinterpret_cast<void*>(static_cast<uintptr_t>(n)); }

int32_t FewestBytes(const rd_kafka_topic_t* rkt, const void*, size_t, int32_t partitions, void* topic_opaque,
                    void* msg_opaque) {
  auto* h = static_cast<Producer::Handles*>(topic_opaque);
  uint64_t size = reinterpret_cast<uintptr_t>(msg_opaque);
  types::MutexLock lock(h->mu);
  if (h->bytes.size() < static_cast<size_t>(partitions)) h->bytes.resize(partitions);
  int32_t best = -1;
  for (bool any : {false, true}) {  // first among the partitions with a leader, else among all
    for (int32_t p = 0; p < partitions; ++p) {
      if (!any && rd_kafka_topic_partition_available(rkt, p) == 0) continue;
      if (best < 0 || h->bytes[p] < h->bytes[best]) best = p;
    }
    if (best >= 0) break;
  }
  if (best < 0) return RD_KAFKA_PARTITION_UA;
  h->bytes[best] += size;
  return best;
}

types::Error KafkaError(std::string_view what, std::string_view detail) {
  return types::Error(fmt::format("Kafka: {}: {}", what, detail));
}

}  // namespace

Producer::Producer() : h_(new Handles) {}

// A destructor has no caller to tell; Close() returns the outcome to a caller that wants it.
Producer::~Producer() { (void)Close(); }

types::Result<std::unique_ptr<Producer>> Producer::New(const std::string& broker) {
  std::unique_ptr<Producer> p(new Producer);
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // librdkafka hands messages without a key to a "sticky" partition for a while and asks the
  // partitioner only for keyed ones, unless that is switched off; it is the one setting that
  // differs from librdkafka's defaults.
  for (auto [name, value] : {std::pair<const char*, std::string>{"bootstrap.servers", broker},
                             {"sticky.partitioning.linger.ms", "0"}}) {
    if (value.empty()) continue;
    if (rd_kafka_conf_set(conf, name, value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return KafkaError(name, errstr);
    }
  }
  p->h_->rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);  // takes conf when it succeeds
  if (p->h_->rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    return KafkaError("new producer", errstr);
  }
  rd_kafka_topic_conf_t* tconf = rd_kafka_topic_conf_new();
  rd_kafka_topic_conf_set_partitioner_cb(tconf, FewestBytes);
  rd_kafka_topic_conf_set_opaque(tconf, p->h_.get());
  p->h_->rkt = rd_kafka_topic_new(p->h_->rk, std::string(kTopic).c_str(), tconf);
  if (p->h_->rkt == nullptr) return KafkaError("new topic", rd_kafka_err2str(rd_kafka_last_error()));
  return p;
}

types::Error Producer::Produce(std::string_view value) {
  if (h_->rkt == nullptr) return types::Error("Kafka: the producer is closed");
  if (rd_kafka_produce(h_->rkt, RD_KAFKA_PARTITION_UA, RD_KAFKA_MSG_F_COPY, const_cast<char*>(value.data()),
                       value.size(), nullptr, 0, SizeAsOpaque(value.size())) != 0)
    return KafkaError("produce", rd_kafka_err2str(rd_kafka_last_error()));
  return {};
}

types::Error Producer::Close(std::chrono::milliseconds bound) {
  if (h_->rk == nullptr) return {};
  types::Error result;
  rd_kafka_resp_err_t err = rd_kafka_flush(h_->rk, static_cast<int>(bound.count()));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    result = KafkaError("close", fmt::format("{} (undelivered messages dropped)", rd_kafka_err2str(err)));
    // Dropped rather than waited for, so that destroying does not wait for a broker either.
    rd_kafka_purge(h_->rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
  }
  if (h_->rkt != nullptr) rd_kafka_topic_destroy(h_->rkt);
  rd_kafka_destroy(h_->rk);
  h_->rkt = nullptr;
  h_->rk = nullptr;
  return result;
}

std::vector<uint64_t> Producer::PartitionBytes() const {
  types::MutexLock lock(h_->mu);
  return h_->bytes;
}

namespace {

std::unique_ptr<Producer>& TheProducer() {
  static auto* p = new std::unique_ptr<Producer>;
  return *p;
}

}  // namespace

void InitPackage(const Kafka* settings) {
  if (settings == nullptr) return;
  auto [p, err] = Producer::New(settings->Address);
  if (err) {
    logging::Logger().Error(err);
    return;
  }
  TheProducer() = std::move(p);
}

void DestroyPackage(const Kafka* settings) {
  if (settings == nullptr) return;
  std::unique_ptr<Producer> p = std::move(TheProducer());
  if (p == nullptr) return;
  if (types::Error err = p->Close()) logging::Logger().Error(err);
}

Producer* ProcessProducer() { return TheProducer().get(); }

}  // namespace kelpwave::external::kafka
