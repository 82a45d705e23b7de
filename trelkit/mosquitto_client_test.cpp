#include "trelkit/mosquitto_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/queue.h"
#include "base/random.h"
#include "base/testing/environment.h"
#include "trelkit/testing/broker.h"

namespace trelkit {
namespace {

using namespace std::chrono_literals;
using testing::Broker;
using testing::Eventually;
using testing::TestClient;

// A client whose callbacks land in queues the test reads.
struct Probe {
  base::BoundedQueue<MqttReceived> received{base::testing::SystemEnvironment(), 10000};
  std::atomic<int> connected{0};
  base::BoundedQueue<std::string> lost{base::testing::SystemEnvironment(), 100};
  std::unique_ptr<MosquittoClient> client;

  explicit Probe(std::string uri, MqttOptions options = {}) {
    options.server_uri = std::move(uri);
    if (options.client_id.empty()) options.client_id = "probe-" + base::NewUUID();
    client = std::make_unique<MosquittoClient>(
        options, MosquittoClient::Callbacks{
                     .on_message = [this](MqttReceived m) { received.TryPush(std::move(m)); },
                     .on_connected = [this] { ++connected; },
                     .on_connection_lost = [this](const base::Error& e) { lost.TryPush(e.Text()); },
                 });
  }
  base::Result<void> Subscribe(std::string filter, int qos = 1) {
    return client->Subscribe(std::span(&filter, 1), qos, 5s);
  }
};

class MosquittoClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.Start()); }
  Broker broker_;
};

LW_BROKER_TESTS("MosquittoClient*");

TEST_F(MosquittoClientTest, DeliversInOrderWithQosAndRetainFlag) {
  Probe p(broker_.Uri());
  ASSERT_TRUE(p.client->Connect());
  EXPECT_TRUE(p.client->IsConnected());
  ASSERT_TRUE(p.Subscribe("a/#", 2));
  auto peer = TestClient::Connect(broker_.Uri());
  ASSERT_TRUE(peer);
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE((*peer)->Publish("a/" + std::to_string(i % 3), std::to_string(i)));
  for (int i = 0; i < 200; ++i) {
    auto m = p.received.PopFor(5s);
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->topic, "a/" + std::to_string(i % 3));
    EXPECT_EQ(m->payload, std::to_string(i));
    EXPECT_EQ(m->qos, 1);
    EXPECT_FALSE(m->retain);
  }
  // Our own publications: an empty payload, and the retain flag seen by a later subscriber.
  ASSERT_TRUE(p.Subscribe("b/#"));
  ASSERT_TRUE(p.client->PublishAndWait("b/e", "", 1, false, 5s));
  auto empty = p.received.PopFor(5s);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->payload, "");
  ASSERT_TRUE(p.client->PublishAndWait("b/r", "kept", 1, true, 5s));
  auto late = TestClient::Connect(broker_.Uri());
  ASSERT_TRUE(late);
  ASSERT_TRUE((*late)->Subscribe("b/#"));
  auto r = (*late)->Next();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->retain);
  EXPECT_EQ(r->payload, "kept");
}

TEST_F(MosquittoClientTest, ConnectFailuresLeaveNothingRunning) {
  {
    Probe absent("tcp://127.0.0.1:" + std::to_string(testing::FreePort()));
    auto r = absent.client->Connect();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kUnavailable)) << r.error().Text();
    EXPECT_FALSE(absent.client->IsConnected());
  }
  {
    broker_.Pause();
    Probe frozen(broker_.Uri(), {.connect_timeout = 1s});
    auto start = std::chrono::steady_clock::now();
    auto r = frozen.client->Connect();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::IsTimeout(r.error())) << r.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    broker_.Resume();
    // The abandoned attempt does not connect behind our back.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(frozen.client->IsConnected());
    EXPECT_EQ(frozen.connected, 0);
    ASSERT_TRUE(frozen.client->Connect());
  }
  for (std::string uri : {"ssl://127.0.0.1:1", "127.0.0.1:x", "tcp://:5"}) {
    SCOPED_TRACE(uri);
    Probe bad(uri);
    auto r = bad.client->Connect();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalid)) << r.error().Text();
  }
}

TEST(MosquittoClientCredentials, PassesUserNameAndPassword) {
  Broker broker({.users = {{"hub", "s3cret"}}});
  ASSERT_TRUE(broker.Start());
  struct Case {
    std::string user, password;
    bool ok;
  };
  for (const auto& c :
       {Case{"hub", "s3cret", true}, Case{"hub", "wrong", false}, Case{"", "", false}}) {
    SCOPED_TRACE(c.user + "/" + c.password);
    Probe p(broker.Uri(), {.username = c.user, .password = c.password});
    auto r = p.client->Connect();
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().Text().find("s3cret"), std::string::npos);
    }
  }
}

TEST(MosquittoClientRefusal, RefusedSubscriptionNamesTheFilter) {
  Broker broker({.subscribable = {"allowed/#"}});
  ASSERT_TRUE(broker.Start());
  Probe p(broker.Uri());
  ASSERT_TRUE(p.client->Connect());
  EXPECT_TRUE(p.Subscribe("allowed/x"));
  std::vector<std::string> both{"allowed/y", "secret/#"};
  auto r = p.client->Subscribe(both, 1, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "mqtt: broker refused the subscription to secret/#");
}

TEST_F(MosquittoClientTest, AcknowledgementWaitsTimeOut) {
  Probe p(broker_.Uri());
  ASSERT_TRUE(p.client->Connect());
  broker_.Pause();
  std::string filter = "x/#";
  auto sub = p.client->Subscribe(std::span(&filter, 1), 1, 200ms);
  auto unsub = p.client->Unsubscribe(filter, 200ms);
  auto pub = p.client->PublishAndWait("x/y", "1", 1, false, 200ms);
  for (const auto* r : {&sub, &unsub, &pub}) {
    ASSERT_FALSE(*r);
    EXPECT_TRUE(base::IsTimeout(r->error())) << r->error().Text();
  }
  broker_.Resume();
  // Late answers to abandoned waits do not satisfy later ones.
  EXPECT_TRUE(p.client->Subscribe(std::span(&filter, 1), 1, 5s));
  EXPECT_TRUE(p.client->Unsubscribe(filter, 5s));
}

TEST_F(MosquittoClientTest, ReconnectsAfterBrokerRestart) {
  Probe p(broker_.Uri());
  ASSERT_TRUE(p.client->Connect());
  ASSERT_TRUE(
      Eventually([&] { return p.connected == 1; }));  // the callback follows Connect's return
  ASSERT_TRUE(broker_.Restart());
  auto lost = p.lost.PopFor(5s);
  ASSERT_TRUE(lost);
  EXPECT_TRUE(lost->starts_with("mqtt: connection lost")) << *lost;
  EXPECT_TRUE(Eventually([&] { return p.connected == 2; }, 10s));
  EXPECT_TRUE(p.client->IsConnected());
}

TEST_F(MosquittoClientTest, HoldsABoundedNumberOfQos1PublicationsWhileReconnecting) {
  Probe p(broker_.Uri(), MqttOptions{.max_queued_publications = 2});
  ASSERT_TRUE(p.client->Connect());
  broker_.Stop();
  ASSERT_TRUE(Eventually([&] { return !p.client->IsConnected(); }));
  auto qos0 = p.client->Publish("q/0", "x", 0, false);
  ASSERT_FALSE(qos0);
  EXPECT_EQ(qos0.error().Text(), "mqtt: not connected");
  EXPECT_TRUE(p.client->Publish("q/1", "a", 1, false));
  EXPECT_TRUE(p.client->Publish("q/1", "b", 1, false));
  auto full = p.client->Publish("q/1", "c", 1, false);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "mqtt: publish: too many publications waiting for the broker");
}

// The broker stops answering, then dies before the client notices: what PublishNow handed over
// meanwhile, written to the dead connection or still waiting in the library behind a large
// publication, never reaches the next connection, while Publish's QoS 1 publication does.
TEST_F(MosquittoClientTest, PublishNowNeverOutlivesItsConnection) {
  Probe p(broker_.Uri());
  ASSERT_TRUE(p.client->Connect());
  ASSERT_TRUE(Eventually([&] { return p.connected == 1; }));
  broker_.Pause();
  // Retained, so that the restarted broker shows a later subscriber whatever reached it.
  ASSERT_TRUE(p.client->PublishNow("c/written", "stale", true));
  // More than the loopback socket buffers take from a broker that reads nothing.
  ASSERT_TRUE(p.client->PublishNow("c/large", std::string(16u << 20, 'x'), true));
  ASSERT_TRUE(p.client->PublishNow("c/queued", "stale", true));
  ASSERT_TRUE(p.client->Publish("c/kept", "kept", 1, true));
  EXPECT_TRUE(p.client->IsConnected());
  broker_.Kill();
  ASSERT_TRUE(broker_.Start());
  ASSERT_TRUE(Eventually([&] { return p.connected == 2; }, 30s));
  // A publication after the return goes out behind what was sent again: once it is acknowledged,
  // the broker holds whatever was.
  ASSERT_TRUE(p.client->PublishAndWait("c/trip", "", 1, false, 5s));

  auto peer = TestClient::Connect(broker_.Uri());
  ASSERT_TRUE(peer);
  ASSERT_TRUE((*peer)->Subscribe("c/#"));
  // Comes after the retained messages, which the broker sends with the subscription.
  ASSERT_TRUE((*peer)->Publish("c/end", ""));
  std::vector<std::string> retained;
  bool ended = false;
  while (auto m = (*peer)->Next()) {
    if ((ended = m->topic == "c/end")) break;
    retained.push_back(m->topic);
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(retained, std::vector<std::string>{"c/kept"});
}

// The library sends what it kept again only once the connection callback has returned. A
// publication made from another thread meanwhile (here while the callback waits for it, which
// widens a window that a loaded machine hits now and then) went out before the kept ones; now it
// waits behind them, and a peer that reads reports in arrival order never takes the older for the
// newer.
TEST(MosquittoClientReconnection, SendsWhatItKeptBeforeWhatFollowsTheReturn) {
  Broker broker(Broker::Options{.persistent = true});
  ASSERT_TRUE(broker.Start());
  auto peer = TestClient::ConnectKeeping(broker.Uri(), "o/#");
  ASSERT_TRUE(peer) << peer.error().Text();
  std::atomic<int> connections{0};
  std::atomic<bool> published{false};
  std::unique_ptr<MosquittoClient> client;
  base::Result<void> after;
  client = std::make_unique<MosquittoClient>(
      MqttOptions{.server_uri = broker.Uri(), .client_id = "order-" + base::NewUUID()},
      MosquittoClient::Callbacks{.on_connected = [&] {
        if (++connections != 2) return;
        std::jthread([&] { after = client->Publish("o/x", "after", 1, false); });
        published = true;
      }});
  ASSERT_TRUE(client->Connect());
  broker.Stop();
  ASSERT_TRUE(Eventually([&] { return !client->IsConnected(); }));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(client->Publish("o/x", fmt::format("kept {}", i), 1, false));
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(Eventually([&] { return published.load(); }, 60s));
  ASSERT_TRUE(after) << after.error().Text();

  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    auto m = (*peer)->Next(30s);
    ASSERT_TRUE(m) << i;
    got.push_back(m->payload);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"kept 0", "kept 1", "kept 2", "after"}));
  // A waited publication goes out as usual once they are through.
  EXPECT_TRUE(client->PublishAndWait("o/x", "waited", 1, false, 5s));
}

TEST_F(MosquittoClientTest, DisconnectWritesEverythingHandedOver) {
  auto peer = TestClient::Connect(broker_.Uri());
  ASSERT_TRUE(peer);
  ASSERT_TRUE((*peer)->Subscribe("d/#"));
  Probe p(broker_.Uri());
  ASSERT_TRUE(p.client->Connect());
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(p.client->Publish("d/x", std::to_string(i), 1, false));
  p.client->Disconnect(5s);
  EXPECT_FALSE(p.client->IsConnected());
  for (int i = 0; i < 300; ++i) {
    auto m = (*peer)->Next();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->payload, std::to_string(i));
  }
  EXPECT_EQ(p.lost.Size(), 0u);  // a requested disconnect is no loss
}

TEST_F(MosquittoClientTest, RefusesWithoutConnectionAndNulInTopics) {
  Probe p(broker_.Uri());
  for (auto r : {p.client->Publish("a", "x", 1, false), p.Subscribe("a")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "mqtt: not connected");
  }
  ASSERT_TRUE(p.client->Connect());
  std::string nul("a\0b", 3);
  for (auto r :
       {p.client->Publish(nul, "x", 1, false), p.Subscribe(nul), p.client->Unsubscribe(nul, 1s)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalid)) << r.error().Text();
  }
}

}  // namespace
}  // namespace trelkit
