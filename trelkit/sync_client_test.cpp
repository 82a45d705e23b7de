/*
 * Exercises SyncClient, mostly against a live broker, and checks which received message ends a
 * call, what a call leaves behind and how parallel calls behave. A peer listens on the request
 * topic and returns scripted replies; where decoys are sent they come ahead of the true answer, so
 * taking one shows up as a wrong value, type or service. Subscriptions a test relies on are made
 * before the request goes out, because the broker delivers a plain message only to clients already
 * subscribed. Time bounds tell a call that gave up at once from one that waited.
 */
#include "trelkit/sync_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "base/testing/environment.h"
#include "trelkit/testing/broker.h"
#include "trelkit/testing/peer.h"

namespace trelkit {
namespace {

using namespace std::chrono_literals;
using base::log::CapturingSink;
using base::log::Level;
using testing::Broker;
using testing::TrelPeer;
using Reply = TrelPeer::Reply;

constexpr const char* kRequestTopic = "pt:j1/mt:cmd/rt:app/rn:corlund/ad:1";
constexpr const char* kResponseTopic = "pt:j1/mt:rsp/rt:app/rn:loadwarden/ad:1";

// An answer to `req` whose value is the request's own value, so each caller can tell its own.
std::string AnswerTo(const TrelMessage& req, std::string type = "evt.pd7.response",
                     std::string service = "vinculum", bool correlated = true) {
  // A request without a string value is answered with an empty string. With `correlated` false no
  // request is handed on, so the answer carries no "corid" and can match only by its topic, type
  // and service.
  auto value = req.GetStringValue();
  return TrelPeer::Json(*NewStringMessage(std::move(type), std::move(service), value ? *value : "",
                                          {}, std::nullopt, correlated ? &req : nullptr));
}

// Folds a failed call into the text as "error: ...", so one EXPECT_EQ covers both outcomes and
// prints the reason when the call failed.
std::string ValueOf(const SyncClient::Response& r) {
  if (!r) return "error: " + r.error().Text();
  auto v = (*r)->GetStringValue();
  return v ? *v : "no value";
}

// Gives each test its own broker, one started transport and a client over it. The client shares
// the test's transport, so subscriptions made on `mqtt_` decide what reaches the calls.
class SyncClientTest : public ::testing::Test {
 protected:
  void SetUp() override { Connect(broker_); }
  // The ASSERTs return from this helper alone. SetUp does nothing after it, and GoogleTest skips
  // the test body once SetUp has recorded a fatal failure, so tests may use `mqtt_` and `client_`
  // unchecked.
  void Connect(Broker& broker) {
    ASSERT_TRUE(broker.Start());
    mqtt_ = testing::NewTestTransport(broker.Uri());
    ASSERT_TRUE(mqtt_->Start());
    client_ = NewSyncClient(mqtt_, base::testing::SystemEnvironment());
  }
  // Starts a peer on the request topic, at the fixture's broker unless another is given. A failed
  // start is recorded as a test failure and gives null.
  std::unique_ptr<TrelPeer> Serve(TrelPeer::Serve serve, Broker* broker = nullptr) {
    auto peer =
        TrelPeer::Start((broker ? broker : &broker_)->Uri(), {kRequestTopic}, std::move(serve));
    EXPECT_TRUE(peer);
    return peer ? std::move(*peer) : nullptr;
  }
  // Members are destroyed in reverse order: the client goes first, then the fixture's hold on the
  // transport, and the broker last.
  Broker broker_;
  std::shared_ptr<MqttTransport> mqtt_;
  std::unique_ptr<SyncClient> client_;
};

// Broker::Start fails a test whose name fits no such pattern, so a suite that starts a broker
// needs its line here.
LW_BROKER_TESTS("SyncClientTest.*");

TEST_F(SyncClientTest, MatchesByCorrelationIdWhateverTopicTypeAndService) {
  // Standing subscriptions of the application.
  ASSERT_TRUE(mqtt_->Subscribe("pt:j1/mt:evt/#"));
  // Lets the first decoy through: the reply on the "pt:bin" topic would otherwise stop at the
  // broker and prove nothing.
  ASSERT_TRUE(mqtt_->Subscribe("pt:bin/#"));
  auto peer = Serve([](const std::string&, const TrelMessage& req) {
    return std::vector<Reply>{
        {"pt:bin/mt:rsp/rt:app/rn:loadwarden/ad:1", "\x01"},  // no envelope
        {kResponseTopic,
         TrelPeer::Json(*NewStringMessage("evt.x", "x", "other call", {}, std::nullopt,
                                          NewNullMessage("cmd.y", "y").get()))},
        {"pt:j1/mt:evt/rt:dev/rn:z/ad:1/sv:x/ad:1", AnswerTo(req, "evt.any", "any")},
    };
  });
  // The second decoy is on the response topic but answers a different message, so its "corid" is
  // not this request's "uid". The third reply has an unrelated topic, type and service and still
  // wins, by "corid" alone.
  auto request = NewStringMessage("cmd.pd7.request", "vinculum", "mine");
  auto r = client_->SendReqRespTrel(kRequestTopic, kResponseTopic, *request, 5, true);
  EXPECT_EQ(ValueOf(r), "mine");
  EXPECT_EQ((*r)->CorrelationID, request->UID);
}

// The replies carry no "corid", which leaves topic, service and type to decide. The first fails on
// the topic (ad:2), the second on the service ("other"), the third fits in full.
TEST_F(SyncClientTest, MatchesByTopicServiceAndType) {
  auto peer = Serve([](const std::string&, const TrelMessage& req) {
    return std::vector<Reply>{
        // Right type and service on another topic; right topic with another service.
        {"pt:j1/mt:evt/rt:app/rn:loadwarden/ad:2", AnswerTo(req, "evt.t.report", "s", false)},
        {kResponseTopic, AnswerTo(req, "evt.t.report", "other", false)},
        {kResponseTopic, AnswerTo(req, "evt.t.report", "s", false)},
    };
  });
  // Without this the reply on the ad:2 topic would never reach the client, and the topic
  // comparison would go untested.
  ASSERT_TRUE(mqtt_->Subscribe("pt:j1/mt:evt/rt:app/rn:loadwarden/ad:2"));
  auto request = NewStringMessage("cmd.t.get", "s", "by topic");
  auto r = client_->sendTrelWithTopicResponse(kRequestTopic, *request, kResponseTopic, "s",
                                              "evt.t.report", 5, true);
  // The three replies hold the same value, so this shows that a reply came; the service check
  // below rules out the second one.
  EXPECT_EQ(ValueOf(r), "by topic");
  EXPECT_EQ((*r)->Service, "s");
  EXPECT_EQ((*r)->CorrelationID, "");

  // With no expected type and service, an untyped message on the response topic answers, while a
  // typed one with another "corid" does not.
  peer.reset();
  // The earlier peer is dropped first because it listens on the same request topic and would add
  // its own replies to this exchange.
  auto untyped = Serve([](const std::string&, const TrelMessage& req) {
    return std::vector<Reply>{{kResponseTopic, AnswerTo(req, "evt.t.report", "s", false)},
                              {kResponseTopic, AnswerTo(req, "", "", false)}};
  });
  request = NewStringMessage("cmd.t.get", "s", "untyped");
  r = client_->SendReqRespTrel(kRequestTopic, kResponseTopic, *request, 5, true);
  EXPECT_EQ(ValueOf(r), "untyped");
  // Both replies hold "untyped" as their value, so the empty type is what tells the second from
  // the first.
  EXPECT_EQ((*r)->Type, "");
}

TEST_F(SyncClientTest, TimesOutAndCleansUp) {
  CapturingSink logs;
  // A second queue on the same transport sees what the transport hands out, whichever call it was
  // meant for. It is used below to show what no longer arrives.
  auto probe = std::make_shared<MessageQueue>(base::testing::SystemEnvironment(), 100);
  mqtt_->RegisterChannel("probe", probe);
  auto peer = Serve([](const std::string&, const TrelMessage&) { return std::vector<Reply>{}; });
  auto request = NewStringMessage("cmd.x", "s", "v");
  auto start = std::chrono::steady_clock::now();
  auto r = client_->SendReqRespTrel(kRequestTopic, kResponseTopic, *request, 1, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "request timed out");
  EXPECT_TRUE(base::IsTimeout(r.error()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(logs.Has("<SyncClient> No response from queue for 1", Level::kInfo));
  EXPECT_TRUE(logs.Has("<SyncClient> Msg listener is started", Level::kDebug));
  // The request did reach the peer, so the time-out came from the missing answer and not from a
  // failed publish.
  EXPECT_EQ(peer->Received(), 1);

  // The response topic was unsubscribed: a message there reaches nobody, one on a subscribed
  // topic behind it does.
  auto raw = testing::TestClient::Connect(broker_.Uri());
  ASSERT_TRUE(raw);
  ASSERT_TRUE(mqtt_->Subscribe("pt:j1/mt:evt/#"));
  // Order matters: the message on the response topic goes out first. Were that topic still
  // subscribed, the probe would pop it first and the topic check below would fail.
  ASSERT_TRUE((*raw)->Publish(kResponseTopic, AnswerTo(*request)));
  ASSERT_TRUE((*raw)->Publish("pt:j1/mt:evt/rt:app/rn:x/ad:1", AnswerTo(*request)));
  auto m = probe->PopFor(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Topic, "pt:j1/mt:evt/rt:app/rn:x/ad:1");

  // A time-out of 0 s (or less) gives up at once.
  for (std::int64_t timeout : {0, -3}) {
    start = std::chrono::steady_clock::now();
    r = client_->SendTrel(kRequestTopic, *request, timeout);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "request timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  }
}

LW_BROKER_TESTS("SyncClientSubscription.*");

// The broker grants subscriptions under mt:cmd and mt:evt, so the response topic under mt:rsp is
// refused. With auto-subscribe the refusal is logged and the call goes on, answered by "corid"
// over the standing mt:evt subscription; without it the call ends before publishing.
TEST(SyncClientSubscription, RefusedResponseTopicDependsOnAutoSubscribe) {
  CapturingSink logs;
  Broker broker({.subscribable = {"pt:j1/mt:cmd/#", "pt:j1/mt:evt/#"}});
  ASSERT_TRUE(broker.Start());
  auto mqtt = testing::NewTestTransport(broker.Uri());
  ASSERT_TRUE(mqtt->Start());
  ASSERT_TRUE(mqtt->Subscribe("pt:j1/mt:evt/#"));
  auto peer = TrelPeer::Start(
      broker.Uri(), {kRequestTopic}, [](const std::string&, const TrelMessage& req) {
        return std::vector<Reply>{{"pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1", AnswerTo(req)}};
      });
  ASSERT_TRUE(peer);
  SyncClient client(mqtt, base::testing::SystemEnvironment());
  auto request = NewStringMessage("cmd.x", "s", "answered");

  auto r = client.SendReqRespTrel(kRequestTopic, kResponseTopic, *request, 5, true);
  EXPECT_EQ(ValueOf(r), "answered");
  EXPECT_EQ(logs.Count("<SyncClient> error subscribing to topic:"), 1);

  r = client.SendTrelWithTopicResponse(kRequestTopic, *request, kResponseTopic, "", "", 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "subscription failed");
  // Leaves time for a request sent by mistake to reach the peer; counting straight away could miss
  // it.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ((*peer)->Received(), 1);  // the second request was never published
}

// The transport is never started, so both the subscription and the publish fail. The refused
// subscription is merely logged, the publish ends the call, and the 5 s time-out is not waited
// out. No broker runs here, hence no LW_BROKER_TESTS line for this suite.
TEST(SyncClientNotConnected, FailsAtOnceWithPublishingFailed) {
  CapturingSink logs;
  auto mqtt = testing::NewTestTransport("tcp://127.0.0.1:1", "lw");
  SyncClient client(mqtt, base::testing::SystemEnvironment());
  auto start = std::chrono::steady_clock::now();
  auto r =
      client.SendReqRespTrel(kRequestTopic, kResponseTopic, *NewNullMessage("cmd.x", "s"), 5, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "publishing failed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(logs.Count("<SyncClient> error subscribing to topic:"), 1);
  EXPECT_EQ(logs.Count("<SyncClient> error publishing to topic:mqtt: not connected"), 1);
}

TEST_F(SyncClientTest, LateBurstDoesNotHoldUpTheTransport) {
  // Larger than a call's queue of 10, so 30 of these could not fit if the finished call's queue
  // still took messages. The "other" queue holds 100, enough for the answer and the burst
  // together, 41 messages.
  constexpr int kBurst = 40;
  ASSERT_TRUE(mqtt_->Subscribe("pt:j1/mt:evt/#"));
  auto other = std::make_shared<MessageQueue>(base::testing::SystemEnvironment(), 100);
  mqtt_->RegisterChannel("other", other);
  auto peer = Serve([](const std::string&, const TrelMessage& req) {
    // The answer leads, so the call is over or about to be while the burst is still arriving.
    std::vector<Reply> replies{{kResponseTopic, AnswerTo(req)}};
    for (int i = 0; i < kBurst; ++i) {
      replies.push_back(
          {"pt:j1/mt:evt/rt:app/rn:burst/ad:1", TrelPeer::Json(*NewNullMessage("evt.b", "b"))});
    }
    return replies;
  });
  auto start = std::chrono::steady_clock::now();
  auto r = client_->SendReqRespTrel(kRequestTopic, kResponseTopic,
                                    *NewStringMessage("cmd.x", "s", "v"), 5, true);
  EXPECT_EQ(ValueOf(r), "v");
  // "other" gets the answer too, since the transport hands a message to every open queue; it must
  // be popped before the burst is counted.
  auto answer = other->PopFor(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)->Topic, kResponseTopic);
  for (int i = 0; i < kBurst; ++i) {
    auto m = other->PopFor(5s);
    ASSERT_TRUE(m) << i;
    EXPECT_EQ((*m)->Topic, "pt:j1/mt:evt/rt:app/rn:burst/ad:1");
  }
  // A call's queue left full after its match would hold each message 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// With no expected type and service, an untyped message on the response topic counts as an answer.
// These payloads must therefore be rejected as unreadable or lacking an envelope, not read as
// messages with an empty type; the last reply, a true envelope with both fields empty, is the one
// that answers.
TEST_F(SyncClientTest, OnlyAnEnvelopeAnswers) {
  auto peer = Serve([](const std::string&, const TrelMessage& req) {
    return std::vector<Reply>{{kResponseTopic, ""},
                              {kResponseTopic, "garbage"},
                              {kResponseTopic, R"({"foo":1})"},
                              {kResponseTopic, R"({"type":"","serv":"")"},  // cut short
                              {kResponseTopic, AnswerTo(req, "", "")}};
  });
  auto request = NewStringMessage("cmd.pd7.request", "vinculum", "real");
  auto r = client_->SendReqRespTrel(kRequestTopic, kResponseTopic, *request, 5, true);
  EXPECT_EQ(ValueOf(r), "real");
}

TEST_F(SyncClientTest, ConcurrencyParallelCallsShareTheResponseSubscription) {
  // The peer answers only "first"; "second" is answered by hand once "first" has cleaned up.
  auto peer = Serve([](const std::string&, const TrelMessage& req) {
    // Wraps a copy of the request as a Response so that ValueOf can read its value.
    if (ValueOf(SyncClient::Response(std::make_shared<TrelMessage>(req))) != "first") {
      return std::vector<Reply>{};
    }
    return std::vector<Reply>{{kResponseTopic, AnswerTo(req)}};
  });
  auto second = NewStringMessage("cmd.x", "s", "second");
  // Written by the waiting thread and read after join(). Declared before the thread, as is
  // `second`, so both outlive it even when an ASSERT leaves the test early.
  SyncClient::Response second_answer;
  std::jthread waiting([&] {
    second_answer = client_->SendReqRespTrel(kRequestTopic, kResponseTopic, *second, 30, true);
  });
  // One request received means "second" has subscribed and published. Starting "first" earlier
  // could let it finish before the two calls overlap.
  ASSERT_TRUE(testing::Eventually([&] { return peer->Received() == 1; }, 10s));
  auto first = NewStringMessage("cmd.x", "s", "first");
  // The end of this call unsubscribes the response topic while "second" still needs it. If that
  // cut off the shared subscription, the answer published by hand below would be lost and "second"
  // would time out after 30 s.
  EXPECT_EQ(ValueOf(client_->SendReqRespTrel(kRequestTopic, kResponseTopic, *first, 10, true)),
            "first");
  auto raw = testing::TestClient::Connect(broker_.Uri());
  ASSERT_TRUE(raw);
  ASSERT_TRUE((*raw)->Publish(kResponseTopic, AnswerTo(*second)));
  waiting.join();
  EXPECT_EQ(ValueOf(second_answer), "second");
}

// Up to 16 calls wait at once and the answers share one topic, so a call also sees answers meant
// for others. Values such as "3-2" (caller 3, call 2) show that each call took its own.
TEST_F(SyncClientTest, ConcurrencyParallelCallsGetTheirOwnAnswers) {
  constexpr int kCallers = 16, kCalls = 4;
  ASSERT_TRUE(mqtt_->Subscribe(kResponseTopic));  // standing, so calls need not subscribe
  auto peer = Serve([](const std::string&, const TrelMessage& req) {
    return std::vector<Reply>{{kResponseTopic, AnswerTo(req)}};
  });
  std::vector<std::jthread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCalls; ++i) {
        std::string mine = fmt::format("{}-{}", c, i);
        auto request = NewStringMessage("cmd.x", "s", mine);
        EXPECT_EQ(ValueOf(client_->SendTrel(kRequestTopic, *request, 10)), mine);
      }
    });
  }
  // Destroying a jthread joins it, so the callers are done before the count: 16 * 4 = 64 requests,
  // none lost or sent twice.
  callers.clear();
  EXPECT_EQ(peer->Received(), kCallers * kCalls);
}

}  // namespace
}  // namespace trelkit
