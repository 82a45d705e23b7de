/*
 * Drives the router through its public interface and checks what comes out: published replies, log
 * entries and callbacks. Most tests hand requests to an in-process wire that is both the router's
 * source and its publisher, so a request runs from the test's thread through the router's queue to
 * a worker, and the reply comes back through a second queue. Two tests use a real transport and
 * broker instead; only there do idle workers lend themselves to the dispatch. Handlers run on
 * worker threads, so what they share with a test is atomic or under a mutex. Waits have a time
 * limit, so a lost message fails a test instead of hanging it.
 */
#include "brackenfold/router/router.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "base/queue.h"
#include "base/testing/environment.h"
#include "trelkit/testing/broker.h"

namespace brackenfold::router {
namespace {

using namespace std::chrono_literals;
using base::log::CapturingSink;
using trelkit::Message;
using trelkit::TrelMessage;
using trelkit::testing::Broker;
using trelkit::testing::TestClient;
using Json = nlohmann::json;

// Each Evt topic is the Cmd topic above it with mt:cmd changed to mt:evt; the tests expect replies
// there when a request names no resp_to. kRespTo differs from them in mt and rn too, so the two
// destinations cannot be confused.
constexpr const char* kAppCmd = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";
constexpr const char* kAppEvt = "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1";
constexpr const char* kDevCmd = "pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:chargepoint/ad:3_1";
constexpr const char* kDevEvt = "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:chargepoint/ad:3_1";
constexpr const char* kRespTo = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";

// Polls `done` on the calling thread every 2 ms, so the predicate has to lock whatever the workers
// write.
template <typename P>
bool Eventually(P done, base::Duration limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The time is looked at only after a failed check, so a condition that came true during the
    // last sleep still counts.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Makes a processor that answers with the given type and the request's own service. It reads the
// payload unchecked, so it belongs behind a ForType vote, which a message without an envelope does
// not pass.
MessageProcessor Reply(std::string type) {
  return [type](const Message& m) -> ProcessResult {
    return trelkit::NewStringMessage(type, m.Payload->Service, "ok");
  };
}

// A routing that answers "cmd.marker" with "evt.marker": sent after a message whose answer must not
// come, the marker's answer arriving next shows that none came.
Routing Marker() {
  return NewRouting(NewMessageHandler(Reply("evt.marker")), ForType("cmd.marker"));
}

// The transport as the router sees it, in process: messages the test sends reach the registered
// queue decoded as the transport decodes them, and every publication is recorded. Like the
// transport, it refuses to publish to a topic with a wildcard.
class Wire final : public Source, public trelkit::Publisher {
 public:
  void RegisterChannel(std::string, trelkit::MessageCh ch) override {
    base::MutexLock lock(mu_);
    // Start makes a new queue for every run, so a restart puts its queue here in place of the one
    // the last Stop removed.
    channel_ = std::move(ch);
  }
  void UnregisterChannel(const std::string&) override {
    base::MutexLock lock(mu_);
    channel_.reset();
  }

  base::Result<void> Publish(const trelkit::Address& addr, const TrelMessage& msg) override {
    return PublishToTopic(addr.Serialize(), msg, trelkit::Delivery::kKept);
  }
  base::Result<void> PublishToTopic(std::string_view topic, const TrelMessage& msg,
                                    trelkit::Delivery) override {
    // Refused before anything is recorded, so Next does not see such a reply; the error returned
    // makes the router log "failed to publish response".
    if (topic.find_first_of("+#") != std::string_view::npos) {
      return base::Fail("mqtt: refused to publish to topic {}", topic);
    }
    auto json = msg.SerializeToJson();
    if (!json) return base::Fail(json.error());
    sent_.TryPush({std::string(topic), *json});
    return {};
  }
  // The router does not come this way: it works out the reply address itself and calls Publish.
  base::Result<void> RespondToRequest(const TrelMessage& request,
                                      const TrelMessage& response) override {
    return PublishToTopic(request.ResponseToTopic, response, trelkit::Delivery::kKept);
  }
  // A token without a stop source never signals, which fits a wire that has no connection to
  // renew.
  std::stop_token ConnectionRenewed() const override { return {}; }

  // A message received on `topic`, as the transport hands it on; lost when no queue is
  // registered, as a broker's message is.
  void Deliver(const std::string& topic, std::string_view body) {
    auto m = std::make_shared<Message>();
    m->Topic = topic;
    // The parse result is used unchecked, so `topic` must be a valid address.
    m->Addr = std::make_shared<const trelkit::Address>(*trelkit::NewAddressFromString(topic));
    // A body that cannot be decoded leaves Payload null and the message is still delivered; the
    // test of messages without an envelope depends on this.
    if (auto decoded = trelkit::NewMessageFromBytes(body)) m->Payload = std::move(*decoded);
    // Held through the push, so once UnregisterChannel has returned no delivery is still on its
    // way into the old queue. A push waiting on a full queue delays the unregistering, but the
    // router unregisters before it asks its workers to stop, so they can still make room.
    base::MutexLock lock(mu_);
    if (channel_) {
      EXPECT_TRUE(channel_->PushFor(std::move(m), 5s));
    }
  }

  // The next publication: its topic and body.
  std::optional<std::pair<std::string, std::string>> Next() { return sent_.PopFor(5s); }

 private:
  base::Mutex mu_;
  trelkit::MessageCh channel_ LW_GUARDED_BY(mu_);
  // 1000 places are more than any test here leaves unread, so PublishToTopic need not wait for
  // room and hold up a worker.
  base::BoundedQueue<std::pair<std::string, std::string>> sent_{base::testing::SystemEnvironment(),
                                                                1000};
};

class RouterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The result is dropped because a test may have stopped the router itself, and a second Stop
    // fails without effect. The pointer is null when a test ended before StartRouter made the
    // router.
    if (router_) (void)router_->Stop();
  }

  void StartRouter(std::vector<Routing> routings, std::vector<Option> options = {}) {
    // Added last, so that the test's own routings have seen the marker message before its answer
    // is published.
    routings.push_back(Marker());
    // The same wire is passed twice, as the source that feeds the queue and as the publisher that
    // takes the replies.
    router_ = NewRouter(base::testing::SystemEnvironment(), wire_, wire_, "main_router",
                        std::move(routings));
    // Must come before Start, as a running router refuses options.
    router_->WithOptions(std::move(options));
    ASSERT_TRUE(router_->Start());
  }

  // Sends a request to the router and returns it.
  std::shared_ptr<TrelMessage> Send(std::string topic, std::string type, std::string resp_to = "") {
    // The request goes through JSON, so handlers see a decoded copy; the returned original lets a
    // test compare its UID with a reply's corid.
    auto m = trelkit::NewStringMessage(std::move(type), "loadwarden", "x");
    m->ResponseToTopic = std::move(resp_to);
    wire_->Deliver(topic, *m->SerializeToJson());
    return m;
  }

  // The next message the router publishes: its topic and JSON body.
  std::pair<std::string, Json> Next() {
    auto m = wire_->Next();
    // With nothing published in five seconds the topic reads "nothing" and the body is null, so a
    // failed topic comparison shows what happened.
    if (!m) return {"nothing", Json()};
    return {m->first, Json::parse(m->second)};
  }

  // The marker's type gives it an order key of its own, so another worker may run it beside an
  // earlier message. For its answer to prove anything about that message, the test must first have
  // seen the message handled, by a reply, a log entry or a count.
  void ExpectNothingBeforeTheMarker() {
    Send(kAppCmd, "cmd.marker");
    auto [topic, body] = Next();
    EXPECT_EQ(body.value("type", ""), "evt.marker") << topic << " " << body.dump();
  }

  std::shared_ptr<Wire> wire_ = std::make_shared<Wire>();
  std::unique_ptr<Router> router_;
};

LW_BROKER_TESTS("RouterOverTheBroker.*");

// Over the real transport, subscribed to every command, and a peer on the same broker.
class RouterOverTheBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start());
    mqtt_ = trelkit::testing::NewTestTransport(broker_.Uri());
    ASSERT_TRUE(mqtt_->Start());
    // "+" matches any one first level and "#" the rest, so commands for applications and devices
    // both arrive, while the router's own evt and rsp replies do not match and are not fed back to
    // it.
    ASSERT_TRUE(mqtt_->Subscribe("+/mt:cmd/#"));
    auto peer = TestClient::Connect(broker_.Uri());
    ASSERT_TRUE(peer);
    peer_ = std::move(*peer);
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, and then the transport may not have been made yet.
    if (mqtt_) mqtt_->Stop();
  }

  // Declared first and so destroyed last, after the peer and the fixture's hold on the transport,
  // both of which connect to it.
  Broker broker_;
  std::shared_ptr<trelkit::MqttTransport> mqtt_;
  std::unique_ptr<TestClient> peer_;
};

// What goes over the wire, requests in and replies out.
TEST_F(RouterOverTheBroker, AnswersRequestsOnTheirTopicsAndRespTo) {
  // Both possible reply topics are subscribed before the first request goes out, so that no answer
  // is published while the peer is not yet listening.
  ASSERT_TRUE(peer_->Subscribe("pt:j1/mt:evt/#"));
  ASSERT_TRUE(peer_->Subscribe("pt:j1/mt:rsp/#"));
  auto router =
      NewRouter(base::testing::SystemEnvironment(), mqtt_, "main_router",
                {NewRouting(NewMessageHandler(Reply("evt.plain")), ForType("cmd.plain"))});
  ASSERT_TRUE(router->Start());
  for (const std::string resp_to : {"", kRespTo}) {
    SCOPED_TRACE(resp_to);
    auto m = trelkit::NewStringMessage("cmd.plain", "loadwarden", "x");
    m->ResponseToTopic = resp_to;
    ASSERT_TRUE(peer_->Publish(kDevCmd, *m->SerializeToJson()));
    auto answer = peer_->Next();
    ASSERT_TRUE(answer);
    // The first round has an empty resp_to and expects the event topic that belongs to kDevCmd;
    // the second expects kRespTo itself.
    EXPECT_EQ(answer->topic, resp_to.empty() ? std::string(kDevEvt) : resp_to);
    auto body = Json::parse(answer->payload);
    EXPECT_EQ(body["type"], "evt.plain");
    EXPECT_EQ(body["corid"], m->UID);
  }
  ASSERT_TRUE(router->Stop());
}

TEST_F(RouterTest, EveryAcceptingRoutingAnswersInRegistrationOrder) {
  StartRouter({
      NewRouting(NewMessageHandler(Reply("evt.first")), ForType("cmd.both")),
      NewRouting(NewMessageHandler(Reply("evt.never")), ForType("cmd.other")),
      NewRouting(NewMessageHandler(Reply("evt.second")), ForService("loadwarden"),
                 ForType("cmd.both")),
  });
  // One worker offers this message to the routings one after another, so the order of the two
  // answers does not depend on how many workers there are.
  Send(kAppCmd, "cmd.both");
  EXPECT_EQ(Next().second.value("type", ""), "evt.first");
  EXPECT_EQ(Next().second.value("type", ""), "evt.second");
  ExpectNothingBeforeTheMarker();
}

TEST_F(RouterTest, RepliesGoToRespToOrTheRequestAddressWithTheRequestUidAsCorid) {
  StartRouter({
      NewRouting(NewMessageHandler(Reply("evt.plain")), ForType("cmd.plain")),
      NewRouting(NewMessageHandler([](const Message& m) -> ProcessResult {
                   auto r = trelkit::NewStringMessage("evt.own", "loadwarden", "ok");
                   // The router fills in only an empty corid, so this one must reach the reply
                   // unchanged.
                   r->CorrelationID = "mine";
                   (void)m;
                   return r;
                 }),
                 ForType("cmd.own")),
  });
  struct Case {
    std::string topic, type, resp_to, reply_topic;
    bool own_corid;
  };
  for (const auto& c : std::vector<Case>{{kAppCmd, "cmd.plain", "", kAppEvt, false},
                                         {kDevCmd, "cmd.plain", "", kDevEvt, false},
                                         {kAppCmd, "cmd.plain", kRespTo, kRespTo, false},
                                         {kAppCmd, "cmd.own", "", kAppEvt, true}}) {
    SCOPED_TRACE(c.type + " " + c.topic + " " + c.resp_to);
    // Each case waits for its answer before the next request goes out, so the reply read below
    // belongs to this request.
    auto request = Send(c.topic, c.type, c.resp_to);
    auto [topic, body] = Next();
    EXPECT_EQ(topic, c.reply_topic);
    EXPECT_EQ(body.value("corid", ""), c.own_corid ? "mine" : request->UID);
  }
}

TEST_F(RouterTest, ErrorReportsHaveTheirFormatAndFollowRespTo) {
  StartRouter({NewRouting(NewMessageHandler([](const Message&) -> ProcessResult {
                            return base::Fail("max guard: limit too low");
                          }),
                          ForType("cmd.fail"))});
  struct Case {
    std::string topic, resp_to, reply_topic;
    bool skip;
  };
  // Of the three, only the report on the device topic is expected to carry a "storage" entry.
  for (const auto& c : std::vector<Case>{{kAppCmd, "", kAppEvt, false},
                                         {kDevCmd, "", kDevEvt, true},
                                         {kAppCmd, kRespTo, kRespTo, false}}) {
    SCOPED_TRACE(c.topic + " " + c.resp_to);
    auto request = Send(c.topic, "cmd.fail", c.resp_to);
    auto [topic, body] = Next();
    EXPECT_EQ(topic, c.reply_topic);
    // Collected before the lookups below: operator[] on a non-const JSON object adds a missing key
    // as null, so the check of "tags" alone would also pass if the key were not sent.
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    std::vector<std::string> want = {"corid", "ctime", "props", "serv",  "tags",
                                     "type",  "uid",   "val",   "val_t", "ver"};
    // Index 4 is "tags", so "storage" lands between "serv" and "tags", where the sorted keys of
    // the body have it.
    if (c.skip) want.insert(want.begin() + 4, "storage");
    EXPECT_EQ(keys, want);  // nlohmann sorts keys
    EXPECT_EQ(body["type"], "evt.error.report");
    EXPECT_EQ(body["serv"], "loadwarden");
    EXPECT_EQ(body["val_t"], "string");
    EXPECT_EQ(body["val"], "failed to process incoming message");
    EXPECT_EQ(body["tags"], nullptr);
    EXPECT_EQ(body["props"], (Json{{"msg", "max guard: limit too low"},
                                   {"cmd_topic", c.topic},
                                   {"cmd_service", "loadwarden"},
                                   {"cmd_type", "cmd.fail"}}));
    EXPECT_EQ(body["ver"], "1");
    EXPECT_EQ(body["corid"], request->UID);
    if (c.skip) {
      EXPECT_EQ(body["storage"], (Json{{"strategy", "skip"}}));
    }
  }
}

TEST_F(RouterTest, SilentFailuresAndEmptyAnswersPublishNothing) {
  // Made before the router starts, so that it is in place for whatever the workers log.
  CapturingSink logs;
  StartRouter({
      NewRouting(NewMessageHandler([](const Message&)
                                       -> ProcessResult { return base::Fail("store: bad report"); },
                                   WithSilentErrors()),
                 ForType("evt.meter.report")),
      NewRouting(NewMessageHandler([](const Message&) -> ProcessResult { return nullptr; }),
                 ForType("cmd.quiet")),
  });
  Send(kDevCmd, "evt.meter.report");
  Send(kAppCmd, "cmd.quiet");
  // Silent means that no error report is published; the failure is still logged. Waiting for the
  // entry also shows that the failing message was handled before the marker is sent.
  ASSERT_TRUE(Eventually([&] { return logs.Has("handler failed to process incoming message"); }));
  ExpectNothingBeforeTheMarker();
}

TEST_F(RouterTest, UnparsableRespToAndRefusedTopicsAreLoggedOnly) {
  CapturingSink logs;
  StartRouter({NewRouting(NewMessageHandler(Reply("evt.plain")), ForType("cmd.plain"))});
  // The second part has no colon, so the address does not parse. The handler has already answered
  // by then, but the reply is dropped; it does not fall back to the handler's address.
  auto bad = Send(kAppCmd, "cmd.plain", "pt:j1/nocolon");
  ASSERT_TRUE(Eventually([&] { return logs.Has("failed to parse respond to topic address"); }));
  for (const auto& e : logs.Entries()) {
    if (e.message != "failed to parse respond to topic address") continue;
    // The fields come in the order error, topic, message. Topic and message are the request's
    // here, since there is no reply address to show.
    ASSERT_EQ(e.fields.size(), 3u);
    EXPECT_EQ(e.fields[0].key, "error");
    EXPECT_EQ(e.fields[1].value, kAppCmd);
    EXPECT_EQ(Json::parse(e.fields[2].value)["uid"], bad->UID);
  }
  const std::string refused = "pt:j1/mt:evt/rt:app/rn:+/ad:1";  // a wildcard the transport refuses
  Send(kAppCmd, "cmd.plain", refused);
  ASSERT_TRUE(Eventually([&] { return logs.Has("failed to publish response"); }));
  ExpectNothingBeforeTheMarker();
  for (const auto& e : logs.Entries()) {
    if (e.message != "failed to publish response") continue;
    ASSERT_EQ(e.fields.size(), 3u);
    EXPECT_EQ(e.fields[1].key, "topic");
    // The router logs the parsed address as Serialize writes it, so the expected text goes through
    // the same two steps.
    EXPECT_EQ(e.fields[1].value, trelkit::NewAddressFromString(refused)->Serialize())
        << "the topic it published to, not the request's";
  }
}

TEST_F(RouterTest, ACrashIsLoggedAndTheLaterRoutingsAndMessagesStillRun) {
  CapturingSink logs;
  // Atomic because the callback runs on a worker while the test's thread polls the count.
  std::atomic<int> panics{0};
  StartRouter({NewRouting(NewMessageHandler([](const Message&) -> ProcessResult {
                            throw std::runtime_error("boom");
                          }),
                          ForType("cmd.crash")),
               NewRouting(NewMessageHandler(Reply("evt.after")), ForType("cmd.crash"))},
              {WithPanicCallback([&](const Message& m, const std::string& what) {
                EXPECT_EQ(m.Topic, kAppCmd);
                EXPECT_EQ(what, "boom");
                ++panics;
              })});
  Send(kAppCmd, "cmd.crash");
  // The first routing throws for this same message, so the answer can only come from the second
  // one, run after the crash.
  EXPECT_EQ(Next().second.value("type", ""), "evt.after");
  Send(kAppCmd, "cmd.crash");
  EXPECT_EQ(Next().second.value("type", ""), "evt.after");
  ASSERT_TRUE(Eventually([&] { return panics == 2; }));
  // OnCrash logs before it calls the callback, so with two callbacks counted both entries are
  // present.
  auto entries = logs.Entries();
  auto crash = std::find_if(entries.begin(), entries.end(), [](const auto& e) {
    return e.message == "message router: panic occurred while processing message: boom";
  });
  ASSERT_NE(crash, entries.end());
  ASSERT_EQ(crash->fields.size(), 4u);
  EXPECT_EQ(crash->fields[0].key, "topic");
  EXPECT_EQ(crash->fields[0].value, kAppCmd);
  EXPECT_EQ(crash->fields[1].value, "loadwarden");
  EXPECT_EQ(crash->fields[2].value, "cmd.crash");
  EXPECT_EQ(crash->fields[3].key, "stack");
  EXPECT_FALSE(crash->fields[3].value.empty());
}

// Implements MessageHandler directly, so it also gets messages without an envelope, which the
// processors given to NewMessageHandler are not expected to see. It counts them and gives no
// reply.
class RawHandler : public MessageHandler {
 public:
  std::atomic<int> without_envelope{0};
  std::optional<Message> Handle(const Message& m) override {
    if (!m.Payload) ++without_envelope;
    return std::nullopt;
  }
};

TEST_F(RouterTest, AMessageWithoutEnvelopeReachesNoEnvelopeVoterAndStopsNothing) {
  auto raw = std::make_shared<RawHandler>();
  std::atomic<int> processed{0};
  auto count = [&](const Message&) -> ProcessResult {
    ++processed;
    return nullptr;
  };
  StartRouter({NewRouting(NewMessageHandler(count), ForType("cmd.x")),
               NewRouting(NewMessageHandler(count), ForTopic(kAppCmd)), NewRouting(raw)});
  // Properties that are no texts: the transport hands it on without an envelope.
  wire_->Deliver(kAppCmd, R"({"type":"cmd.x","serv":"loadwarden","val_t":"null","props":{"a":1}})");
  // This routing comes after the two counting ones, so once it has counted the message, both of
  // those have already been offered it.
  ASSERT_TRUE(Eventually([&] { return raw->without_envelope == 1; }));
  ExpectNothingBeforeTheMarker();
  EXPECT_EQ(processed, 1);  // the marker only, seen by the topic routing
}

TEST_F(RouterTest, StartAndStopTwiceFailAndARestartWorks) {
  StartRouter({});
  auto again = router_->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "message router: cannot be started as it is already running");
  ASSERT_TRUE(router_->Stop());
  auto stopped = router_->Stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(),
            "message router: cannot be stopped as it is already not running");
  // Builds a new queue and new workers; the marker's answer then shows that the new queue is the
  // one registered.
  ASSERT_TRUE(router_->Start());
  ExpectNothingBeforeTheMarker();
}

TEST_F(RouterTest, ConcurrencyOptionsGivenWhileRunningChangeNothing) {
  CapturingSink logs;
  std::atomic<int> calls = 0;
  StartRouter({NewRouting(NewMessageHandler(Reply("evt.plain")), ForType("cmd.plain"))});
  router_->WithOptions({WithStatsCallback([&](const Stats&) { ++calls; })});
  EXPECT_TRUE(logs.Has("message router: options cannot be changed while it is running",
                       base::log::Level::kWarning));
  Send(kAppCmd, "cmd.plain");
  EXPECT_EQ(Next().first, kAppEvt);
  ASSERT_TRUE(router_->Stop());  // joins the workers: any callback has run by now
  EXPECT_EQ(calls, 0);

  router_->WithOptions({WithStatsCallback([&](const Stats&) { ++calls; })});  // stopped: applies
  ASSERT_TRUE(router_->Start());
  Send(kAppCmd, "cmd.plain");
  EXPECT_EQ(Next().first, kAppEvt);
  ASSERT_TRUE(router_->Stop());
  EXPECT_GE(calls, 1);
}

TEST_F(RouterTest, StatsTellTheRequestTheAnswerAndTheTime) {
  std::mutex mu;
  std::vector<Stats> stats;
  StartRouter({NewRouting(NewMessageHandler(Reply("evt.plain")), ForType("cmd.plain"))},
              {WithStatsCallback([&](const Stats& s) {
                std::lock_guard lock(mu);
                stats.push_back(s);
              })});
  auto request = Send(kAppCmd, "cmd.plain");
  EXPECT_EQ(Next().first, kAppEvt);
  // The callback runs after the reply is published, so the answer can be read before the stats are
  // there.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !stats.empty();
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(stats[0].InputMessage.Payload->UID, request->UID);
  ASSERT_TRUE(stats[0].OutputMessage);
  EXPECT_EQ(stats[0].OutputMessage->Payload->Type, "evt.plain");
  EXPECT_GT(stats[0].ProcessingDuration.count(), 0);
}

// What the one-topic-and-type order promises of the handlers' starts: ad:1's requests in arrival
// order, and the other topic's beside the first of them, before the second. Whether the first or
// the other starts first is left to the workers.
void ExpectTheFirstTopicInOrderBesideTheOther(const std::vector<std::string>& entered) {
  std::vector<std::string> first;
  for (const std::string& e : entered)
    if (e.starts_with("1 ")) first.push_back(e);
  EXPECT_EQ(first, (std::vector<std::string>{"1 1", "1 2", "1 3"}));
  // Gives the position of the first match, or entered.size() when there is none, so a lost "2 x"
  // fails the check below. For "1 1", "2 x", "1 2", "1 3" it compares 1 with 2 and passes.
  const auto at = [&](const char* e) { return std::ranges::find(entered, e) - entered.begin(); };
  EXPECT_LT(at("2 x"), at("1 2")) << fmt::format("{}", fmt::join(entered, ", "));
}

// Over the transport the idle workers dispatch its messages themselves: one topic and type still
// runs in arrival order beside another, and a burst far beyond the queue and the backlogs, which
// holds every worker busy while the transport's own thread dispatches, is handled whole and in
// order.
TEST_F(RouterOverTheBroker, LentWorkersKeepEachKeysOrderAndTakeABurstWhole) {
  constexpr const char* kOther = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:2";
  constexpr const char* kBurst = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:3";
  // Far more than can wait in the router at once: by default the queue has ten places and the
  // backlogs hold ten messages together.
  constexpr int kBurstSize = 300;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> entered;  // "<topic's ad> <value>" of the first two topics
  std::vector<std::string> burst;
  bool otherDone = false;
  // Declared after everything its handler captures, so on leaving the test early its destructor
  // joins the workers before the mutex, the condition variable and the vectors are gone.
  auto router = NewRouter(
      base::testing::SystemEnvironment(), mqtt_, "main_router",
      {NewRouting(NewMessageHandler([&](const Message& m) -> ProcessResult {
                    const auto value = *m.Payload->GetStringValue();
                    std::unique_lock lock(mu);
                    // Tested first because the burst also contains a value "1", which must neither
                    // wait below nor be mixed into `entered`.
                    if (m.Topic == kBurst) {
                      burst.push_back(value);
                    } else {
                      entered.push_back(fmt::format("{} {}", m.Addr->ResourceAddress, value));
                      otherDone |= m.Topic == kOther;
                      // Keeps the first topic's key taken until the other topic's request has run.
                      // The wait releases `mu`, without which the other handler could not get in.
                      if (value == "1") cv.wait_for(lock, 10s, [&] { return otherDone; });
                    }
                    // Wakes both the handler waiting for the other topic and the test's thread
                    // waiting for the full count.
                    cv.notify_all();
                    return nullptr;
                  }),
                  ForType("cmd.set"))});
  ASSERT_TRUE(router->Start());
  auto send = [&](const char* topic, const std::string& value) {
    ASSERT_TRUE(peer_->Publish(
        topic, *trelkit::NewStringMessage("cmd.set", "loadwarden", value)->SerializeToJson()));
  };
  // While "1" is being handled, "2" and "3" have to wait for its key. "x", sent after them, has
  // another key, so a free worker can run it first.
  for (const char* value : {"1", "2", "3"}) send(kAppCmd, value);
  send(kOther, "x");
  for (int i = 0; i < kBurstSize; ++i) send(kBurst, std::to_string(i));
  std::vector<std::string> want;
  for (int i = 0; i < kBurstSize; ++i) want.push_back(std::to_string(i));
  {
    // The lock ends with this block, before Stop: Stop joins the workers, and one still in the
    // handler would need `mu` to finish.
    std::unique_lock lock(mu);
    // A timeout only marks the test as failed and goes on, so the comparisons below still show
    // which messages were handled.
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] {
      return entered.size() == 4 && burst.size() == static_cast<std::size_t>(kBurstSize);
    }));
    EXPECT_EQ(entered.size(), 4u);
    ExpectTheFirstTopicInOrderBesideTheOther(entered);
    EXPECT_EQ(burst, want);
  }
  ASSERT_TRUE(router->Stop());
}

TEST_F(RouterTest, ConcurrencyFiveWorkersHandleFiveMessagesAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  int most = 0;
  StartRouter({NewRouting(NewMessageHandler([&](const Message& m) -> ProcessResult {
                            std::unique_lock lock(mu);
                            most = std::max(most, ++inside);
                            cv.notify_all();
                            // Waits on `most`, not on `inside`: `inside` falls again as soon as
                            // the first handler leaves, and those waking later would miss the
                            // five. The wait gives up `mu`, which lets the next handler enter.
                            cv.wait_for(lock, 5s, [&] { return most == 5; });
                            --inside;
                            return trelkit::NewStringMessage("evt.slow", m.Payload->Service, "ok");
                          }),
                          ForType("cmd.slow"))});
  // The number makes five topics and so five order keys. On one topic the requests would run one
  // after another and `most` would stay at 1.
  for (int i = 0; i < 5; ++i) Send(fmt::format("{}/sv:meter_elec/ad:{}", kAppCmd, i), "cmd.slow");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Next().second.value("type", ""), "evt.slow");
  std::lock_guard lock(mu);
  EXPECT_EQ(most, 5);
}

// Requests of one topic and type change one thing: the second must not start before the first has
// ended, while another topic's request is handled beside them.
TEST_F(RouterTest, ConcurrencyOneTopicAndTypeRunsInArrivalOrderBesideOtherTopics) {
  constexpr const char* kOther = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:2";
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> entered;  // "<topic's ad> <value>", as the handlers start
  bool otherDone = false;
  bool overlapped = false;
  int inside = 0;  // handlers of kAppCmd running
  StartRouter({NewRouting(NewMessageHandler([&](const Message& m) -> ProcessResult {
                            const auto value = *m.Payload->GetStringValue();
                            std::unique_lock lock(mu);
                            entered.push_back(fmt::format("{} {}", m.Addr->ResourceAddress, value));
                            if (m.Topic == kOther) {
                              otherDone = true;
                              cv.notify_all();
                            } else {
                              // Counts handlers of this topic only. During the wait below `mu` is
                              // free, so a "2" started too early would get in, raise `inside` to 2
                              // and set the flag.
                              overlapped |= ++inside > 1;
                              // The first holds its worker until the other topic's request has run
                              // beside it.
                              if (value == "1") cv.wait_for(lock, 10s, [&] { return otherDone; });
                              --inside;
                            }
                            return trelkit::NewStringMessage("evt.set", m.Payload->Service, value);
                          }),
                          ForType("cmd.set"))});
  auto send = [&](const char* topic, const char* value) {
    auto m = trelkit::NewStringMessage("cmd.set", "loadwarden", value);
    wire_->Deliver(topic, *m->SerializeToJson());
  };
  for (const char* value : {"1", "2", "3"}) send(kAppCmd, value);
  send(kOther, "x");
  // A reply is published after its handler has returned, so with four replies read `entered` is
  // complete.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Next().second.value("type", ""), "evt.set");
  std::lock_guard lock(mu);
  EXPECT_EQ(entered.size(), 4u);
  ExpectTheFirstTopicInOrderBesideTheOther(entered);
  EXPECT_FALSE(overlapped);
}

TEST_F(RouterTest, ConcurrencyStartAndStopFromManyThreadsWhileMessagesFlow) {
  StartRouter({NewRouting(NewMessageHandler(Reply("evt.plain")), ForType("cmd.plain"))});
  {
    // The threads are joined at the end of this block, so no Start or Stop is still under way when
    // the state is checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          (void)router_->Stop();
          (void)router_->Start();
        }
      });
    }
    // Requests sent while no queue is registered are lost, and so are those still queued at a
    // Stop, so the number of answers is not known.
    for (int i = 0; i < 20; ++i) Send(kAppCmd, "cmd.plain");
  }
  // Every call that found the router in the other state failed without effect; it ends running
  // and answers.
  EXPECT_FALSE(router_->Start());
  // Sent without the helper, which would take the first answer for the marker's; here any number
  // of "evt.plain" may come before it, and the loop reads past them.
  Send(kAppCmd, "cmd.marker");
  for (;;) {
    auto type = Next().second.value("type", "");
    if (type == "evt.marker") break;
    ASSERT_EQ(type, "evt.plain");
  }
}

}  // namespace
}  // namespace brackenfold::router
