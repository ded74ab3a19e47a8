// The Kafka producer without a broker (a plain loopback listener stands where the broker would
// be), and its partitioner against librdkafka's in-process mock cluster.
#include "external/kafka.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/api_server.h"
#include "web/log_capture.h"

namespace kelpwave::external::kafka {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string NoBroker() { return "127.0.0.1:" + std::to_string(test_support::ApiServer::FreePort()); }

TEST(Producer, ConnectsToTheConfiguredAddressWithoutWaitingForIt) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);

  // Made while nothing answers on the port: the listener accepts only below.
  auto [p, err] = Producer::New("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  ASSERT_FALSE(err) << err.message();
  pollfd pfd{fd, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 10'000), 1) << "the producer did not connect";
  int conn = accept(fd, nullptr, nullptr);
  EXPECT_GE(conn, 0);
  EXPECT_FALSE(p->Close());
  close(conn);
  close(fd);
}

TEST(Producer, ClosesWithinItsBound) {
  struct Case {
    const char* name;
    int messages;
    std::string error;
  } cases[] = {
      {"nothing queued", 0, ""},
      {"a message no broker takes", 1, "Kafka: close: Local: Timed out (undelivered messages dropped)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [p, err] = Producer::New(NoBroker());
    ASSERT_FALSE(err) << err.message();
    for (int i = 0; i < c.messages; ++i) EXPECT_FALSE(p->Produce("{\"metric\":1}"));
    auto start = Clock::now();
    EXPECT_EQ(p->Close(200ms).message(), c.error);
    // Far above the bound, only to tell a bounded close from one that waits for a broker.
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(p->Produce("late").message(), "Kafka: the producer is closed");
    EXPECT_FALSE(p->Close());
  }
}

TEST(Producer, EachMessageGoesWhereTheFewestBytesWent) {
  // librdkafka's mock cluster needs a client to live in.
  char errstr[256];
  rd_kafka_t* host = rd_kafka_new(RD_KAFKA_PRODUCER, rd_kafka_conf_new(), errstr, sizeof errstr);
  ASSERT_NE(host, nullptr) << errstr;
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(host, 1);
  ASSERT_NE(cluster, nullptr);
  ASSERT_EQ(rd_kafka_mock_topic_create(cluster, std::string(kTopic).c_str(), 3, 1), RD_KAFKA_RESP_ERR_NO_ERROR);

  auto [p, err] = Producer::New(rd_kafka_mock_cluster_bootstraps(cluster));
  ASSERT_FALSE(err) << err.message();
  // The first message waits for the partitions to be known, and then goes to partition 0.
  ASSERT_FALSE(p->Produce(std::string(100, 'a')));
  auto until = Clock::now() + 10s;
  while (p->PartitionBytes().empty() && Clock::now() < until) std::this_thread::sleep_for(2ms);
  for (size_t size : {10, 10, 10, 50, 5}) ASSERT_FALSE(p->Produce(std::string(size, 'b')));
  // 100 -> 0; 10 -> 1; 10 -> 2; 10 -> 1 (tie with 2: the lower); 50 -> 2; 5 -> 1
  EXPECT_EQ(p->PartitionBytes(), (std::vector<uint64_t>{100, 25, 60}));
  EXPECT_FALSE(p->Close(10s));  // all delivered

  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(host);
}

TEST(Package, MadeOnlyWithSettingsAndFailuresAtCloseAreLogged) {
  auto& log = web::testing::LogCapture::Get();
  InitPackage(nullptr);
  EXPECT_EQ(ProcessProducer(), nullptr);

  Kafka settings{"tcp", NoBroker()};
  InitPackage(&settings);
  ASSERT_NE(ProcessProducer(), nullptr);
  DestroyPackage(nullptr);  // without settings nothing is closed
  ASSERT_NE(ProcessProducer(), nullptr);
  EXPECT_FALSE(ProcessProducer()->Produce("{}"));
  DestroyPackage(&settings);
  EXPECT_EQ(ProcessProducer(), nullptr);
  EXPECT_EQ(log.Messages("error").back(), "Kafka: close: Local: Timed out (undelivered messages dropped)");
}

}  // namespace
}  // namespace kelpwave::external::kafka
