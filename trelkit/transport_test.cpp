#include "trelkit/transport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "base/log.h"
#include "base/random.h"
#include "base/testing/environment.h"
#include "trelkit/compressor.h"
#include "trelkit/testing/broker.h"

namespace trelkit {
namespace {

using namespace std::chrono_literals;
using base::log::CapturingSink;
using base::log::Level;
using testing::Broker;
using testing::Eventually;
using testing::TestClient;

constexpr const char* kAppEvt = "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1";

std::shared_ptr<MqttTransport> NewTransport(const std::string& uri) {
  return testing::NewTestTransport(uri);
}

std::string Json(const TrelMessage& m) { return *m.SerializeToJson(); }

std::unique_ptr<TestClient> Peer(const Broker& b) {
  auto c = TestClient::Connect(b.Uri());
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start());
    mqtt_ = NewTransport(broker_.Uri());
    ASSERT_TRUE(mqtt_->Start());
    peer_ = Peer(broker_);
    ASSERT_TRUE(peer_);
  }
  MessageCh Register(std::string id, std::size_t capacity = 100) {
    auto ch = std::make_shared<MessageQueue>(base::testing::SystemEnvironment(), capacity);
    mqtt_->RegisterChannel(std::move(id), ch);
    return ch;
  }

  Broker broker_;
  std::shared_ptr<MqttTransport> mqtt_;
  std::unique_ptr<TestClient> peer_;
};

// --- Start ladder ---

LW_BROKER_TESTS("TransportStart.*");

TEST(TransportStart, ConnectsOnALaterAttemptWhenTheBrokerComesLate) {
  CapturingSink logs;
  Broker broker;
  broker.ReservePort();
  auto mqtt = NewTransport(broker.Uri());
  std::vector<int> pauses;
  mqtt->SetStartRetryPause([&](std::chrono::seconds d) {
    pauses.push_back(static_cast<int>(d.count()));
    if (pauses.size() == 3) {
      ASSERT_TRUE(broker.Start());
    }
  });
  ASSERT_TRUE(mqtt->Start());
  EXPECT_EQ(pauses, (std::vector{1, 4, 9}));
  EXPECT_TRUE(logs.Has("<MqttAd> Connecting to MQTT broker ", Level::kInfo));
  for (int s : {1, 4, 9}) {
    EXPECT_TRUE(logs.Has(fmt::format("<MqttAd> Connection failed , retrying after {} sec.... ", s),
                         Level::kInfo));
  }
  EXPECT_TRUE(Eventually([&] {
    return logs.Has("<MqttAd> Connection established with MQTT broker .", Level::kInfo);
  }));
}

TEST(TransportStart, ReturnsTheLastErrorAfterNineAttempts) {
  CapturingSink logs;
  auto mqtt = NewTransport("tcp://127.0.0.1:" + std::to_string(testing::FreePort()));
  std::vector<int> pauses;
  mqtt->SetStartRetryPause(
      [&](std::chrono::seconds d) { pauses.push_back(static_cast<int>(d.count())); });
  auto r = mqtt->Start();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kUnavailable)) << r.error().Text();
  EXPECT_EQ(pauses, (std::vector{1, 4, 9, 16, 25, 36, 49, 64, 81}));
  EXPECT_EQ(logs.Count("<MqttAd> Connection failed , retrying after "), 9);
}

// A stop while the start pauses between attempts ends the start with the last attempt's error,
// instead of after the rest of a ladder that here lasts forty minutes: the transport's own Stop
// and the service's.
TEST(TransportStart, AStopEndsThePauseBetweenAttempts) {
  for (const bool service : {false, true}) {
    SCOPED_TRACE(service ? "the service's stop" : "the transport's Stop");
    CapturingSink logs;
    const auto env = base::NewSystemEnvironment();
    auto mqtt = NewMqttTransport(*env, "tcp://127.0.0.1:" + std::to_string(testing::FreePort()),
                                 "lw-" + base::NewUUID(), "", "", true, 1, 1);
    mqtt->SetStartAutoRetryCount(20);
    auto started = std::async(std::launch::async, [&] { return mqtt->Start(); });
    ASSERT_TRUE(
        Eventually([&] { return logs.Count("<MqttAd> Connection failed , retrying after ") > 0; }));
    if (service) {
      env->Stop().Request();
    } else {
      mqtt->Stop();
    }
    ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
    auto r = started.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kUnavailable)) << r.error().Text();
  }
}

TEST(TransportStart, LogsTheBrokersReasonForARefusal) {
  CapturingSink logs;
  Broker broker({.users = {{"lw", "right"}}});
  ASSERT_TRUE(broker.Start());
  auto mqtt = testing::NewTestTransport(broker.Uri(), "lw-" + base::NewUUID(), "lw", "wrong");
  mqtt->SetStartAutoRetryCount(2);
  mqtt->SetStartRetryPause([](std::chrono::seconds) {});
  ASSERT_FALSE(mqtt->Start());
  EXPECT_EQ(logs.Count("<MqttAd> Connection failed , retrying after 1 sec.... "), 1);
  std::string reason;
  for (const auto& e : logs.Entries()) {
    if (e.message.starts_with("<MqttAd> Connection attempt failed. Error : ")) reason = e.message;
  }
  EXPECT_NE(reason.find("not authorised"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("wrong"), std::string::npos);  // never the password
}

// --- Subscriptions ---

LW_BROKER_TESTS("TransportTest.*");

TEST_F(TransportTest, RenewsOnlySuccessfulSubscriptionsAfterBrokerRestart) {
  CapturingSink logs;
  auto ch = Register("c");
  const std::string kept = "pt:j1/mt:evt/rt:app/rn:kept/ad:1";
  const std::string timed_out = "pt:j1/mt:evt/rt:app/rn:late/ad:1";
  ASSERT_TRUE(mqtt_->Subscribe(kept));

  mqtt_->SetSubscribeTimeout(300ms);
  broker_.Pause();
  auto r = mqtt_->Subscribe(timed_out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "subscribe timed out");
  EXPECT_TRUE(base::IsTimeout(r.error()));
  EXPECT_TRUE(logs.Has("<MqttAd> Subscribe operation timed out", Level::kError));
  broker_.Resume();
  mqtt_->SetSubscribeTimeout(5s);

  ASSERT_TRUE(broker_.Restart());
  EXPECT_TRUE(Eventually(
      [&] { return logs.Count("<MqttAd> Connection lost with MQTT broker . Error : ") == 1; }));
  peer_ = Peer(broker_);
  // The late-acknowledged subscription was never remembered, so only the kept one comes back.
  bool renewed = Eventually([&] {
    EXPECT_TRUE(peer_->Publish(timed_out, Json(*NewNullMessage("evt.x", "late"))));
    EXPECT_TRUE(peer_->Publish(kept, Json(*NewNullMessage("evt.x", "kept"))));
    return ch->PopFor(50ms).has_value();
  });
  ASSERT_TRUE(renewed);
  while (auto m = ch->PopFor(200ms)) EXPECT_EQ((*m)->Topic, kept);
}

TEST_F(TransportTest, SubscriptionsAreCountedPerFilter) {
  auto ch = Register("c");
  const std::string shared = "pt:j1/mt:evt/rt:app/rn:shared/ad:1";
  const std::string marker = "pt:j1/mt:evt/rt:app/rn:marker/ad:1";
  ASSERT_TRUE(mqtt_->Subscribe(marker));
  ASSERT_TRUE(mqtt_->Subscribe(shared));  // standing
  ASSERT_TRUE(mqtt_->Subscribe(shared));  // a call's
  ASSERT_TRUE(mqtt_->Unsubscribe(shared));
  // Reaches `ch` only while someone still holds `shared`; the marker shows what got through.
  auto next_topic = [&] {
    EXPECT_TRUE(peer_->Publish(shared, Json(*NewNullMessage("evt.x", "s"))));
    EXPECT_TRUE(peer_->Publish(marker, Json(*NewNullMessage("evt.x", "m"))));
    auto m = ch->PopFor(5s);
    std::string topic = m ? (*m)->Topic : "";
    while (m && (*m)->Topic != marker) m = ch->PopFor(5s);
    return topic;
  };
  EXPECT_EQ(next_topic(), shared);
  ASSERT_TRUE(mqtt_->Unsubscribe(shared));
  EXPECT_EQ(next_topic(), marker);
}

TEST_F(TransportTest, UnsubscribeAndBlankTopics) {
  CapturingSink logs;
  auto ch = Register("c");
  const std::string a = "pt:j1/mt:evt/rt:app/rn:a/ad:1";
  const std::string b = "pt:j1/mt:evt/rt:app/rn:b/ad:1";
  ASSERT_TRUE(mqtt_->Subscribe(a));
  ASSERT_TRUE(mqtt_->Subscribe(b));
  EXPECT_TRUE(logs.Has("<MqttAd> Subscribing to topic:" + a, Level::kDebug));
  ASSERT_TRUE(mqtt_->Unsubscribe(a));
  EXPECT_TRUE(logs.Has("<MqttAd> Unsubscribing from topic:" + a, Level::kDebug));
  ASSERT_TRUE(peer_->Publish(a, Json(*NewNullMessage("evt.x", "a"))));
  ASSERT_TRUE(peer_->Publish(b, Json(*NewNullMessage("evt.x", "b"))));
  auto m = ch->PopFor(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Topic, b);  // delivery keeps order, so a was not delivered

  // Blank topics never reach the broker: a frozen broker would make them time out.
  mqtt_->SetSubscribeTimeout(300ms);
  broker_.Pause();
  EXPECT_TRUE(mqtt_->Subscribe(" \t "));
  EXPECT_TRUE(mqtt_->Subscribe(""));
  EXPECT_TRUE(mqtt_->Unsubscribe(""));
  auto u = mqtt_->Unsubscribe(b);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "unsubscribe timed out");
  EXPECT_TRUE(logs.Has("<MqttAd> Unsubscribe operation timed out", Level::kError));
  broker_.Resume();
}

TEST_F(TransportTest, GlobalPrefixOnEverySubscriptionAndPublication) {
  mqtt_->SetGlobalTopicPrefix("site7");
  auto ch = Register("c");
  ASSERT_TRUE(mqtt_->Subscribe(kAppEvt));
  ASSERT_TRUE(peer_->Subscribe("site7/#"));
  ASSERT_TRUE(peer_->Publish(std::string("site7/") + kAppEvt, Json(*NewNullMessage("evt.x", "s"))));
  auto in = ch->PopFor(5s);
  ASSERT_TRUE(in);
  EXPECT_EQ((*in)->Topic, kAppEvt);  // without the prefix
  ASSERT_TRUE(mqtt_->PublishToTopic("pt:j1/mt:cmd/rt:app/rn:x/ad:1", *NewNullMessage("cmd.x", "s"),
                                    trelkit::Delivery::kKept));
  auto out = peer_->Next();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->topic, std::string("site7/") + kAppEvt);  // our own message came round first
  out = peer_->Next();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->topic, "site7/pt:j1/mt:cmd/rt:app/rn:x/ad:1");
}

// --- Delivery ---

TEST_F(TransportTest, DecodesOnceAndFansOutToInterestedQueues) {
  CapturingSink logs;
  auto all1 = Register("all1");
  auto all2 = Register("all2");
  auto by_filter = std::make_shared<MessageQueue>(base::testing::SystemEnvironment(), 100);
  mqtt_->RegisterChannelWithFilter("f", by_filter, {"pt:j1/mt:evt/#", "meter_elec", "*"});
  auto by_func = std::make_shared<MessageQueue>(base::testing::SystemEnvironment(), 100);
  mqtt_->RegisterChannelWithFilterFunc("ff", by_func,
                                       [](const std::string&, const Address& a, const auto& m) {
                                         if (a.ResourceName == "crash")
                                           throw std::runtime_error("boom");
                                         return m == nullptr || a.ResourceName == "end";
                                       });
  ASSERT_TRUE(mqtt_->Subscribe("#"));

  auto compressor = NewMsgCompressor();
  auto meter = NewIntMessage("evt.meter.report", "meter_elec", 5);
  const std::string kEvt = "pt:j1/mt:evt/rt:app/rn:x/ad:1";
  const std::string whole = Json(*meter);
  struct Case {
    std::string topic;
    std::string body;
    bool delivered;     // to the queues without filter
    bool envelope;      // with a decoded envelope
    bool raw;           // with the body in RawPayload
    bool filter, func;  // to the filtered queues
  };
  const std::vector<Case> cases = {
      {"pt:j1/mt:evt/rt:dev/rn:z/ad:1/sv:meter_elec/ad:1", Json(*meter), true, true, false, true,
       false},
      {"pt:j1/mt:evt/rt:app/rn:x/ad:1", R"({"type":"evt.a","serv":"other","props":{"a":1}})", true,
       false, false, true, true},
      {"pt:j1/mt:evt/rt:app/rn:x/ad:1",
       R"({"type":"evt.a","serv":"other","val_t":"int","val":"x"})", true, true, false, false,
       false},
      {"pt:j1c1/mt:evt/rt:app/rn:x/ad:1", *compressor->CompressBinMsg(Json(*meter)), true, true,
       false, false, false},
      {"pt:j1c1/mt:evt/rt:app/rn:x/ad:1", "not gzip", true, false, false, false, true},
      {"pt:bin/mt:evt/rt:app/rn:x/ad:1", "\x01\x02", true, false, true, false, true},
      {"pt:j1/mt:evt//rn:x/ad:1", Json(*meter), false, false, false, false, false},
      {"pt:j1/mt:cmd/rt:app/rn:crash/ad:1", Json(*meter), true, true, false, false, false},
      // A body cut short, at its closing brace or inside a text, or with more after it, reaches
      // no one: the members before the cut would pass for a whole message.
      {kEvt, whole.substr(0, whole.size() - 1), false, false, false, false, false},
      {kEvt, whole.substr(0, whole.find("\"uid\"") + 10), false, false, false, false, false},
      {kEvt, whole.substr(0, whole.find("\"val\"") + 3), false, false, false, false, false},
      {kEvt, whole + " {}", false, false, false, false, false},
      {kEvt, whole + " \n", true, true, false, true, false},
      // A list type whose value is no list is the value's error, as for any other type.
      {kEvt, R"({"type":"evt.a","serv":"other","val_t":"int_array","val":null})", true, true, false,
       false, false},
  };
  for (const auto& c : cases) ASSERT_TRUE(peer_->Publish(c.topic, c.body));
  ASSERT_TRUE(peer_->Publish("pt:j1/mt:evt/rt:app/rn:end/ad:1", Json(*meter)));

  auto drain = [](MessageQueue& q) {
    std::vector<std::shared_ptr<const Message>> out;
    while (auto m = q.PopFor(5s)) {
      if ((*m)->Topic == "pt:j1/mt:evt/rt:app/rn:end/ad:1") break;
      out.push_back(*m);
    }
    return out;
  };
  auto got1 = drain(*all1), got2 = drain(*all2), filtered = drain(*by_filter),
       funced = drain(*by_func);
  std::size_t i1 = 0, i2 = 0, ifl = 0, ifn = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic + " " + c.body);
    if (c.delivered) {
      ASSERT_LT(i1, got1.size());
      ASSERT_LT(i2, got2.size());
      const auto& m = got1[i1++];
      EXPECT_EQ(m, got2[i2++]);  // one decoded message shared by both
      EXPECT_EQ(m->Topic, c.topic);
      EXPECT_EQ(m->Payload != nullptr, c.envelope);
      EXPECT_EQ(m->RawPayload, c.raw ? c.body : "");
    }
    if (c.filter) {
      EXPECT_EQ(filtered.at(ifl++)->Topic, c.topic);
    }
    if (c.func) {
      EXPECT_EQ(funced.at(ifn++)->Topic, c.topic);
    }
  }
  EXPECT_EQ(i1, got1.size());
  EXPECT_EQ(ifl, filtered.size());
  EXPECT_EQ(ifn, funced.size());
  EXPECT_EQ(logs.Count("<MqttAd> Error processing address :"), 1);
  EXPECT_EQ(logs.Count("<MqttAd> Filter CRASHED with error :boom"), 1);
  EXPECT_GE(logs.Count("Decompression error 1 .Err:"), 1);
  EXPECT_TRUE(logs.Has("<MqttAd> Unknown binary payload :bin", Level::kTrace));
  EXPECT_EQ(logs.Count("<MqttAd> Message is not one whole JSON object, dropped."), 4);
  // The outright failures ("props" that do not fit, a body that is no gzip) are said once each.
  EXPECT_EQ(logs.Count("<MqttAd> Error processing payload :"), 2);
  // A value that does not fit its type reaches consumers as its zero value, with its error.
  ASSERT_GE(got1.size(), 3u);
  EXPECT_EQ(std::get<std::int64_t>(got1[2]->Payload->Value), 0);
  const auto& list = got1.back()->Payload;
  EXPECT_EQ(list->GetIntArrayValue().error().Text(),
            "trelkit: member \"val\" is missing or not an array");
}

TEST_F(TransportTest, MessageHandlerSeesDecodableMessagesOnly) {
  CapturingSink logs;
  std::atomic<int> handled{0};
  mqtt_->SetMessageHandler(
      [&](const std::string&, const Address&, const auto& m, std::string_view) {
        EXPECT_TRUE(m);
        ++handled;
      });
  auto ch = Register("c");
  ASSERT_TRUE(mqtt_->Subscribe("#"));
  ASSERT_TRUE(peer_->Publish(kAppEvt, R"({"type":"evt.a","val_t":"int","val":"x"})"));
  ASSERT_TRUE(peer_->Publish(kAppEvt, Json(*NewNullMessage("evt.x", "s"))));
  auto m = ch->PopFor(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Payload->Type, "evt.x");  // the undecodable one was dropped
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(logs.Count("<MqttAd> Error processing payload :"), 1);
}

// A consumer's thread lent to the dispatch takes the messages that come while it waits and
// delivers them, on its own thread, to every consumer in arrival order; while it is busy the
// transport's own thread delivers them, also into the lender's queue, which it reads when it
// comes back.
TEST_F(TransportTest, ALentThreadDispatchesWhileItWaitsAndTheTransportsThreadWhileItIsBusy) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread::id> on;  // the thread of each message's dispatch
  std::vector<std::int64_t> read;   // what the lender read from its queue
  bool held = false;                // the lender is busy with the message "hold" names
  bool release = false;
  mqtt_->SetMessageHandler([&](const std::string&, const Address&, const auto&, std::string_view) {
    std::lock_guard lock(mu);
    on.push_back(std::this_thread::get_id());
  });
  auto mine = Register("mine");
  auto other = Register("other");
  ASSERT_TRUE(mqtt_->Subscribe(kAppEvt));
  std::atomic<std::int64_t> holdAt{-1};  // the message the lender is busy with once read
  std::jthread lender([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (auto m = mine->TryPop()) {
        const auto value = std::get<std::int64_t>((*m)->Payload->Value);
        std::unique_lock lock(mu);
        read.push_back(value);
        held |= value == holdAt;
        cv.notify_all();
        if (value == holdAt) cv.wait(lock, [&] { return release; });
        continue;
      }
      mqtt_->Lend(stop, mine);
    }
  });
  // A failed assertion before the release must not leave the lender's join waiting for it.
  struct Releasing {
    std::function<void()> release;
    ~Releasing() { release(); }
  } releasing{[&] {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }};
  std::int64_t next = 0;  // the next message's value
  // One at a time, each read by the other consumer before the next is sent, until one went by
  // the lender, which waits in Lend between its reads.
  const auto sendAndRead = [&] {
    ASSERT_TRUE(peer_->Publish(kAppEvt, Json(*NewIntMessage("evt.x", "s", next))));
    auto m = other->PopFor(5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<std::int64_t>((*m)->Payload->Value), next);
    ++next;
  };
  const auto byLender = [&](std::size_t from) {
    std::lock_guard lock(mu);
    return std::count(on.begin() + static_cast<std::ptrdiff_t>(from), on.end(), lender.get_id());
  };
  while (byLender(0) == 0 && next < 1000) ASSERT_NO_FATAL_FAILURE(sendAndRead());
  EXPECT_GE(byLender(0), 1) << "no message went by the lender";
  holdAt = next;
  ASSERT_NO_FATAL_FAILURE(sendAndRead());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return held; }));
  }
  const std::size_t before = [&] {
    std::lock_guard lock(mu);
    return on.size();
  }();
  // While it is busy, the transport's thread delivers to both.
  for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(sendAndRead());
  EXPECT_EQ(byLender(before), 0);
  std::vector<std::int64_t> want;
  for (std::int64_t i = 0; i < next; ++i) want.push_back(i);
  std::unique_lock lock(mu);
  release = true;
  cv.notify_all();
  EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return read.size() == want.size(); }));
  EXPECT_EQ(read, want);
}

TEST_F(TransportTest, FullQueueDelaysDeliveryWhileAcknowledgementsKeepFlowing) {
  CapturingSink logs;
  mqtt_->SetReceiveChTimeout(1s);
  auto stuck = Register("a-stuck", 1);  // offered before the reader
  auto reader = Register("b-reader");
  ASSERT_TRUE(mqtt_->Subscribe(kAppEvt));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(peer_->Publish(kAppEvt, Json(*NewIntMessage("evt.x", "s", i))));

  auto first = reader->PopFor(5s);
  ASSERT_TRUE(first);
  // The dispatcher now waits at the stuck queue; the connection must not.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(mqtt_->Subscribe("pt:j1/mt:evt/rt:app/rn:unused/ad:1"));
  EXPECT_TRUE(mqtt_->PublishSync(*NewAddressFromString("pt:j1/mt:evt/rt:app/rn:other/ad:1"),
                                 *NewNullMessage("evt.y", "s")));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);

  for (int i = 1; i < 3; ++i) {
    auto m = reader->PopFor(5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<std::int64_t>((*m)->Payload->Value), i);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);  // two waits of 1 s at the stuck queue
  EXPECT_EQ(logs.Count("<MqttAd> Channel is not read for 1"), 2);
  EXPECT_EQ(stuck->Size(), 1u);
  // A closed queue is passed over at once, without a wait or a log line.
  stuck->Close();
  logs.Clear();
  auto t1 = std::chrono::steady_clock::now();
  ASSERT_TRUE(peer_->Publish(kAppEvt, Json(*NewIntMessage("evt.x", "s", 9))));
  ASSERT_TRUE(reader->PopFor(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 500ms);
  EXPECT_EQ(logs.Count("<MqttAd> Channel is not read for"), 0);
}

TEST_F(TransportTest, FallingBehindDropsByCountOrBytesWithALineASecondAtMost) {
  CapturingSink logs;
  mqtt_->SetReceiveChTimeout(60s);
  auto stuck = Register("a-stuck", 1);  // holds the dispatcher until it is closed
  auto seen = Register("b-seen", 10000);
  ASSERT_TRUE(mqtt_->Subscribe("pt:j1/mt:evt/#"));
  // Far fewer messages than the hand-off's count, but more bytes than it may hold.
  constexpr int kBurst = 1200;
  const std::string body = Json(*NewStringMessage("evt.x", "s", std::string(64 << 10, 'x')));
  const std::string marker = "pt:j1/mt:evt/rt:app/rn:marker/ad:1";
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBurst; ++i) {
    auto sent = peer_->Send(kAppEvt, body);
    ASSERT_TRUE(sent) << i << ": " << sent.error().Text();
  }
  ASSERT_TRUE(Eventually([&] { return logs.Count("<MqttAd> Dispatcher is behind, ") > 0; }, 60s));
  stuck->Close();
  // The marker comes after every message of the burst: dispatched or dropped by now.
  ASSERT_TRUE(peer_->Publish(marker, Json(*NewNullMessage("evt.m", "m"))));
  int delivered = 0;
  for (;;) {
    auto m = seen->PopFor(60s);
    ASSERT_TRUE(m);
    if ((*m)->Topic == marker) break;
    ++delivered;
  }
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_LT(delivered, kBurst);
  EXPECT_LE(logs.Count("<MqttAd> Dispatcher is behind, "), seconds + 1);
}

TEST_F(TransportTest, OversizedBodiesAreDroppedBeforeDecoding) {
  CapturingSink logs;
  auto ch = Register("c");
  const std::string compressed_topic = "pt:j1c1/mt:evt/rt:app/rn:big/ad:1";
  ASSERT_TRUE(mqtt_->Subscribe(kAppEvt));
  ASSERT_TRUE(mqtt_->Subscribe(compressed_topic));
  auto compressor = NewMsgCompressor();
  const std::string inflates_too_far =
      *compressor->CompressBinMsg(Json(*NewStringMessage("evt.x", "s", std::string(5 << 20, 'a'))));
  ASSERT_LT(inflates_too_far.size(), kMaxReceivedBody);
  ASSERT_TRUE(peer_->Publish(kAppEvt, std::string(kMaxReceivedBody + 1, ' ')));
  ASSERT_TRUE(peer_->Publish(compressed_topic, inflates_too_far));
  auto fits = NewStringMessage("evt.x", "s", std::string((4 << 20) - 200, 'a'));
  ASSERT_TRUE(peer_->Publish(kAppEvt, Json(*fits)));
  auto m = ch->PopFor(10s);
  ASSERT_TRUE(m);
  ASSERT_TRUE((*m)->Payload);
  EXPECT_EQ((*m)->Payload->UID, fits->UID);
  EXPECT_TRUE(logs.Has(fmt::format("<MqttAd> Message too large, dropped. Topic:{} Size:{}", kAppEvt,
                                   kMaxReceivedBody + 1),
                       Level::kWarning));
  EXPECT_TRUE(
      logs.Has(fmt::format("<MqttAd> Message too large, dropped. Topic:{} Size:more than {}",
                           compressed_topic, kMaxReceivedBody),
               Level::kWarning));
}

// Resident memory of this process, in bytes.
std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(TransportTest, MemoryReturnsAfterABurstOfLargeMessages) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory itself";
#endif
  auto ch = Register("c", 100);
  ASSERT_TRUE(mqtt_->Subscribe(kAppEvt));
  const std::string big = Json(*NewStringMessage("evt.x", "s", std::string(3 << 20, 'a')));
  auto burst = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(peer_->Send(kAppEvt, big));
    for (int i = 0; i < n; ++i) ASSERT_TRUE(ch->PopFor(30s)) << i;  // and let go at once
  };
  burst(1);
  const std::size_t before = ResidentBytes();
  burst(20);
  EXPECT_TRUE(Eventually([&] { return ResidentBytes() < before + (8u << 20); }, 30s))
      << "before " << before << ", now " << ResidentBytes();
  // Also while small messages keep coming, each well within a second of the one before.
  burst(20);
  const std::string small = Json(*NewStringMessage("evt.x", "s", "b"));
  EXPECT_TRUE(Eventually(
      [&] {
        return peer_->Send(kAppEvt, small) && ch->PopFor(30s) &&
               ResidentBytes() < before + (8u << 20);
      },
      30s))
      << "before " << before << ", now " << ResidentBytes();
}

// --- Publishing ---

TEST_F(TransportTest, PublishFillsSourceOnACopyWithQos1NotRetained) {
  mqtt_->SetDefaultSource("loadwarden");
  ASSERT_TRUE(peer_->Subscribe("pt:j1/#", 2));
  auto without = NewStringMessage("evt.x.report", "x", "v");
  auto with = NewStringMessage("evt.x.report", "x", "v");
  with->Source = "other";
  ASSERT_TRUE(mqtt_->PublishToTopic(kAppEvt, *without, trelkit::Delivery::kKept));
  Address no_payload_type = *NewAddressFromString(kAppEvt);
  no_payload_type.PayloadType.clear();  // sent as "j1"
  ASSERT_TRUE(mqtt_->Publish(no_payload_type, *with));
  EXPECT_EQ(without->Source, "");  // the caller's envelope is not changed
  for (const char* src : {"loadwarden", "other"}) {
    auto m = peer_->Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->topic, kAppEvt);
    EXPECT_EQ(m->qos, 1);
    EXPECT_FALSE(m->retain);
    auto env = NewMessageFromBytes(m->payload);
    ASSERT_TRUE(env);
    EXPECT_EQ((*env)->Source, src);
    EXPECT_EQ((*env)->UID, src == std::string("other") ? with->UID : without->UID);
  }
  // Nothing was retained: a late subscriber's first message is the one published after it came.
  auto late = Peer(broker_);
  ASSERT_TRUE(late->Subscribe("pt:j1/#"));
  ASSERT_TRUE(late->Publish("pt:j1/mt:evt/rt:app/rn:end/ad:1", "x"));
  auto first = late->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->topic, "pt:j1/mt:evt/rt:app/rn:end/ad:1");
}

TEST_F(TransportTest, CompressedTopicsAreGzippedBothWays) {
  const std::string topic = "pt:j1c1/mt:evt/rt:cloud/rn:loadwarden/ad:energy_price";
  ASSERT_TRUE(peer_->Subscribe(topic));
  auto ch = Register("c");
  ASSERT_TRUE(mqtt_->Subscribe(topic));
  auto msg = NewStrMapMessage("evt.price.report", "energy_price", {{"a", "1"}});
  ASSERT_TRUE(mqtt_->PublishToTopic(topic, *msg, trelkit::Delivery::kKept));
  ASSERT_TRUE(mqtt_->Publish(*NewAddressFromString(topic), *msg));
  for (int i = 0; i < 2; ++i) {
    auto raw = peer_->Next();
    ASSERT_TRUE(raw);
    auto json = DecompressBinMsg(raw->payload);
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, Json(*msg));
    auto in = ch->PopFor(5s);  // and read back through the transport
    ASSERT_TRUE(in);
    ASSERT_TRUE((*in)->Payload);
    EXPECT_EQ((*in)->Payload->UID, msg->UID);
  }
}

TEST_F(TransportTest, PublicationEdgeCases) {
  ASSERT_TRUE(peer_->Subscribe("#"));
  auto msg = NewNullMessage("evt.x", "s");
  // A topic that does not read is sent as plain JSON.
  ASSERT_TRUE(mqtt_->PublishToTopic("pt:j1c1//x", *msg, trelkit::Delivery::kKept));
  auto m = peer_->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, Json(*msg));
  // An unknown payload type publishes an empty body.
  ASSERT_TRUE(mqtt_->Publish(*NewAddressFromString("pt:bin/mt:evt/rt:app/rn:x/ad:1"), *msg));
  m = peer_->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "pt:bin/mt:evt/rt:app/rn:x/ad:1");
  EXPECT_EQ(m->payload, "");
  // Raw bytes go as they are; a response goes to the request's "resp_to".
  ASSERT_TRUE(mqtt_->PublishRaw("raw/t", std::string_view("\x00\x01", 2)));
  ASSERT_TRUE(mqtt_->PublishRawSync("raw/t", "sync"));
  for (std::string body : {std::string("\x00\x01", 2), std::string("sync")}) {
    m = peer_->Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, body);
  }
  auto request = NewNullMessage("cmd.x", "s");
  auto r = mqtt_->RespondToRequest(*request, *msg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "empty response topic");
  request->ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:asker/ad:1";
  ASSERT_TRUE(mqtt_->RespondToRequest(*request, *msg));
  m = peer_->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, request->ResponseToTopic);
}

TEST_F(TransportTest, RefusesTopicsThatWouldBreakTheConnection) {
  CapturingSink logs;
  auto msg = NewNullMessage("evt.x", "s");
  for (std::string topic : {std::string(""), std::string("a/+/b"), std::string("a/#"),
                            std::string("pt:j1/mt:rsp/rt:app/rn:x\0/ad:1", 30)}) {
    SCOPED_TRACE(topic);
    auto r = mqtt_->PublishToTopic(topic, *msg, trelkit::Delivery::kKept);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalid)) << r.error().Text();
    EXPECT_FALSE(mqtt_->PublishRaw(topic, "x"));
  }
  EXPECT_FALSE(mqtt_->Publish(*NewAddressFromString("pt:j1/mt:evt/rt:location"), *msg));
  Address wildcard = *NewAddressFromString(kAppEvt);
  wildcard.MsgType = "+";
  EXPECT_FALSE(mqtt_->Publish(wildcard, *msg));
  // The connection is still the same one.
  ASSERT_TRUE(peer_->Subscribe("ok/#"));
  ASSERT_TRUE(mqtt_->PublishRawSync("ok/t", "x"));
  ASSERT_TRUE(peer_->Next());
  EXPECT_EQ(logs.Count("<MqttAd> Connection lost"), 0);
}

TEST(TransportNotConnected, PublishReturnsTheClientError) {
  auto mqtt = NewTransport("tcp://127.0.0.1:1");
  auto msg = NewNullMessage("evt.x", "s");
  for (auto r : {mqtt->PublishToTopic(kAppEvt, *msg, trelkit::Delivery::kKept),
                 mqtt->Publish(*NewAddressFromString(kAppEvt), *msg)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "mqtt: not connected");
  }
  EXPECT_FALSE(mqtt->Subscribe(kAppEvt));
}

LW_BROKER_TESTS("TransportReconnection.*");

TEST(TransportReconnection, KeepsQos1PublicationsUntilTheBrokerIsBack) {
  Broker broker(Broker::Options{.persistent = true});
  ASSERT_TRUE(broker.Start());
  auto peer = TestClient::ConnectKeeping(broker.Uri(), "pt:j1/mt:evt/#");
  ASSERT_TRUE(peer) << peer.error().Text();
  auto mqtt = NewTransport(broker.Uri());
  ASSERT_TRUE(mqtt->Start());

  broker.Stop();
  ASSERT_TRUE(Eventually([&] { return !mqtt->IsConnected(); }));
  auto during = NewStringMessage("evt.x.report", "x", "during");
  ASSERT_TRUE(mqtt->PublishToTopic(kAppEvt, *during, trelkit::Delivery::kKept));
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(Eventually([&] { return mqtt->IsConnected(); }, 60s));
  auto after = NewStringMessage("evt.x.report", "x", "after");
  ASSERT_TRUE(mqtt->PublishToTopic(kAppEvt, *after, trelkit::Delivery::kKept));

  // Once, and before what was published after the reconnection. The library sends what it kept
  // only after the connection callback has returned, and the transport counts as connected from
  // that callback on: the client holds back a publication made in between until the kept ones
  // are out, or "after" would overtake "during" (seen on a loaded machine).
  for (const auto* want : {during.get(), after.get()}) {
    auto m = (*peer)->Next(60s);
    ASSERT_TRUE(m);
    auto got = NewMessageFromBytes(m->payload);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->UID, want->UID);
  }

  // Stopped, nothing is kept any more.
  mqtt->Stop();
  auto r = mqtt->PublishToTopic(kAppEvt, *after, trelkit::Delivery::kKept);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "mqtt: not connected");
}

// --- Concurrency ---

TEST_F(TransportTest, ConcurrencyPublishersRegistrationsAndConsumers) {
  constexpr int kPublishers = 4, kEach = 50;
  ASSERT_TRUE(mqtt_->Subscribe("pt:j1/mt:evt/rt:app/rn:load/#"));
  auto steady = Register("steady", 1000);
  // One envelope shared by every publisher: the transport must not write into it.
  std::shared_ptr<const TrelMessage> shared = NewStringMessage("evt.x", "s", "v");
  mqtt_->SetDefaultSource("loadwarden");
  std::atomic<bool> done{false};
  std::jthread churn([&] {
    for (int i = 0; !done; ++i) {
      auto q = std::make_shared<MessageQueue>(base::testing::SystemEnvironment(), 1000);
      mqtt_->RegisterChannel("churn", q);
      while (q->TryPop()) {
      }
      mqtt_->UnregisterChannel("churn");
    }
  });
  std::vector<std::jthread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      const std::string topic = fmt::format("pt:j1/mt:evt/rt:app/rn:load/ad:{}", p);
      for (int i = 0; i < kEach; ++i) {
        // Half of them as device commands go, beside the network thread's acknowledgements.
        EXPECT_TRUE(
            mqtt_->PublishToTopic(topic, *shared, p % 2 == 0 ? Delivery::kKept : Delivery::kNow));
      }
    });
  }
  std::vector<int> next(kPublishers, 0);
  for (int n = 0; n < kPublishers * kEach; ++n) {
    auto m = steady->PopFor(10s);
    ASSERT_TRUE(m) << n;
    ASSERT_TRUE((*m)->Payload);
    EXPECT_EQ((*m)->Payload->Source, "loadwarden");
    int p = (*m)->Addr->ResourceAddress[0] - '0';
    ++next[p];
  }
  done = true;
  EXPECT_EQ(next, std::vector<int>(kPublishers, kEach));
  EXPECT_EQ(shared->Source, "");
}

}  // namespace
}  // namespace trelkit
