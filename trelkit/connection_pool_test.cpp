/*
 * Runs the connection pool against a real broker started by the tests, first directly and then
 * through the request client that borrows from it. Lending and removal are checked by the pool's
 * counts and log lines, and the loss of subscriptions by what a queue receives. One test points at
 * a port without a broker to see how a failed start is lent, and the last covers a client that
 * makes its own transport without a pool.
 */
#include "trelkit/connection_pool.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/testing/environment.h"
#include "trelkit/sync_client.h"
#include "trelkit/testing/broker.h"
#include "trelkit/testing/peer.h"

namespace trelkit {
namespace {

using namespace std::chrono_literals;
using base::log::CapturingSink;
using base::log::Level;
using testing::Broker;
using testing::Eventually;
using testing::TrelPeer;

// Leaves ClientID unset, since the pool writes its own into each copy of this record.
MqttConnectionConfigs Template(const std::string& uri) {
  MqttConnectionConfigs c;
  c.ServerURI = uri;
  c.CleanSession = true;
  c.SubQos = 1;
  c.PubQos = 1;
  c.StartFailRetryCount = 2;
  return c;
}

class PoolTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its broker.
  // gtest builds a new fixture for each test, so brokers are not shared either.
  void SetUp() override { ASSERT_TRUE(broker_.Start()); }
  Broker broker_;
};

LW_BROKER_TESTS("PoolTest.*");

TEST_F(PoolTest, LendsIdleConnectionsAndMakesNewOnesUpToTheMaximum) {
  CapturingSink logs;
  // Base size 0 and maximum 2. The pool is never started, so no check runs and the counts change
  // only through the calls below.
  MqttConnectionPool pool(base::testing::SystemEnvironment(), Template(broker_.Uri()), "lw-pool", 0,
                          2, 1h);
  auto a = pool.BorrowConnection();
  ASSERT_TRUE(a.status) << a.status.error().Text();
  EXPECT_TRUE(a.transport->IsConnected());
  auto b = pool.BorrowConnection();
  ASSERT_TRUE(b.status);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(pool.TotalConnections(), 2);
  EXPECT_EQ(pool.IdleConnections(), 0);
  // The size in the line is taken after the new entry is in the map, hence 2 for the second
  // connection.
  EXPECT_TRUE(
      logs.Has(fmt::format("New connection {} created . Pool size = 2", b.id), Level::kDebug));

  // Both connections are still lent, so there is neither an idle one to reuse nor room for a
  // third.
  auto refused = pool.BorrowConnection();
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().Text(), "too many connections");
  EXPECT_EQ(refused.transport, nullptr);
  EXPECT_TRUE(logs.Has("<mq-pool> Too many connections", Level::kError));

  // Returned, a connection loses its subscriptions and is lent again.
  auto ch = std::make_shared<MessageQueue>(base::testing::SystemEnvironment(), 10);
  a.transport->RegisterChannel("c", ch);
  const std::string topic = "pt:j1/mt:evt/rt:app/rn:pool/ad:1";
  const std::string marker = "pt:j1/mt:evt/rt:app/rn:marker/ad:1";
  ASSERT_TRUE(a.transport->Subscribe(topic));
  pool.ReturnConnection(a.id);
  EXPECT_TRUE(logs.Has(fmt::format("Connection {} returned to pool.", a.id), Level::kDebug));
  EXPECT_EQ(pool.IdleConnections(), 1);
  auto again = pool.BorrowConnection();
  // The other connection is still lent, so the returned one is the sole candidate.
  EXPECT_EQ(again.id, a.id);
  EXPECT_EQ(again.transport, a.transport);
  ASSERT_TRUE(a.transport->Subscribe(marker));
  // This goes out before the marker, so a subscription that had survived the return should put it
  // first in the queue. Receiving the marker first shows that the topic is gone, without waiting a
  // fixed time for nothing to arrive.
  ASSERT_TRUE(b.transport->PublishToTopic(topic, *NewNullMessage("evt.x", "s"), Delivery::kKept));
  ASSERT_TRUE(b.transport->PublishToTopic(marker, *NewNullMessage("evt.x", "s"), Delivery::kKept));
  auto m = ch->PopFor(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Topic, marker);
}

TEST_F(PoolTest, CheckRemovesConnectionsIdleTooLongDownToTheBaseSize) {
  CapturingSink logs;
  // Base size 1, maximum 3 and an idle age of zero: a returned connection is due as soon as the
  // clock has moved on.
  MqttConnectionPool pool(base::testing::SystemEnvironment(), Template(broker_.Uri()), "lw-pool", 1,
                          3, 0s);
  pool.SetCheckInterval(20ms);
  std::vector<MqttConnectionPool::Lent> lent;
  // All three are borrowed before any is returned, which forces three separate connections.
  for (int i = 0; i < 3; ++i) lent.push_back(pool.BorrowConnection());
  pool.Start();
  pool.Start();                           // does nothing
  EXPECT_EQ(pool.TotalConnections(), 3);  // all lent: nothing to remove
  for (const auto& l : lent) pool.ReturnConnection(l.id);
  // Polled because the removal happens on the pool's own thread.
  ASSERT_TRUE(Eventually([&] { return pool.TotalConnections() == 1; }));
  EXPECT_EQ(pool.IdleConnections(), 1);
  // Three connections less the base size of 1. The pool logs each removal before erasing the
  // entry, under one lock, so both lines are there once the total reads 1.
  EXPECT_EQ(logs.Count("<conn-pool> Destroying old connection"), 2);
  pool.Stop();
}

TEST(PoolUnreachable, LendsTheNewConnectionWithItsStartError) {
  CapturingSink logs;
  auto configs = Template("tcp://127.0.0.1:" + std::to_string(testing::FreePort()));
  MqttConnectionPool pool(base::testing::SystemEnvironment(), configs, "lw-pool", 0, 1, 1h);
  auto lent = pool.BorrowConnection();
  ASSERT_FALSE(lent.status);
  // Unlike a refusal at the maximum size, a failed start still hands over a transport and an id.
  ASSERT_NE(lent.transport, nullptr);
  EXPECT_FALSE(lent.transport->IsConnected());
  // Needed even after a failed start, as the entry counts as lent until it is returned.
  pool.ReturnConnection(lent.id);

  // A client in pool mode fails with that error and hands the connection back.
  SyncClient client(std::make_shared<MqttConnectionPool>(base::testing::SystemEnvironment(),
                                                         configs, "lw-pool", 0, 1, 1h),
                    base::testing::SystemEnvironment());
  auto r = client.SendTrel("pt:j1/mt:cmd/rt:app/rn:x/ad:1", *NewNullMessage("cmd.x", "s"), 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kUnavailable)) << r.error().Text();
}

TEST_F(PoolTest, SyncClientBorrowsAConnectionPerCall) {
  constexpr const char* kRequest = "pt:j1/mt:cmd/rt:app/rn:corlund/ad:1";
  constexpr const char* kResponse = "pt:j1/mt:rsp/rt:app/rn:loadwarden/ad:1";
  // The peer is started before the client sends, so that the request finds a subscriber.
  auto peer =
      TrelPeer::Start(broker_.Uri(), {kRequest}, [](const std::string&, const TrelMessage& req) {
        return std::vector<TrelPeer::Reply>{
            {kResponse,
             TrelPeer::Json(*NewStringMessage("evt.x", "s", "pooled", {}, std::nullopt, &req))}};
      });
  ASSERT_TRUE(peer);
  auto pool = std::make_shared<MqttConnectionPool>(base::testing::SystemEnvironment(),
                                                   Template(broker_.Uri()), "lw-pool", 0, 2, 1h);
  SyncClient client(pool, base::testing::SystemEnvironment());
  // The maximum of 2 would allow a second connection, so a total of 1 after both rounds shows that
  // the first call gave its connection back.
  for (int i = 0; i < 2; ++i) {
    auto r = client.SendReqRespTrel(kRequest, kResponse, *NewNullMessage("cmd.x", "s"), 5, true);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*(*r)->GetStringValue(), "pooled");
    EXPECT_EQ(pool->TotalConnections(), 1);  // the same connection, lent twice
    // Read straight after the call, so the connection must be back before the client hands over
    // its result.
    EXPECT_EQ(pool->IdleConnections(), 1);
  }
}

LW_BROKER_TESTS("SyncClientConnect.*");

TEST(SyncClientConnect, MakesItsOwnTransportOnce) {
  CapturingSink logs;
  Broker broker;
  ASSERT_TRUE(broker.Start());
  // The typed null selects the constructor that takes a transport; a bare nullptr would fit the
  // one for a pool as well.
  SyncClient client(std::shared_ptr<MqttTransport>(nullptr), base::testing::SystemEnvironment());
  ASSERT_TRUE(client.Connect(broker.Uri(), "lw-own", "", "", true, 1, 1));
  EXPECT_TRUE(logs.Has("<SyncClient> Connecting to mqtt broker", Level::kInfo));
  // The repeated call succeeds too, so only the log line tells it from a first connect.
  ASSERT_TRUE(client.Connect(broker.Uri(), "lw-own", "", "", true, 1, 1));
  EXPECT_TRUE(logs.Has("<SyncClient> Already connected", Level::kInfo));
  client.Stop();
  // Sending after Stop must give an error to the caller.
  auto r = client.SendTrel("pt:j1/mt:cmd/rt:app/rn:x/ad:1", *NewNullMessage("cmd.x", "s"), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "publishing failed");
}

}  // namespace
}  // namespace trelkit
