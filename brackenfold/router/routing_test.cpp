/*
 * Checks voters, routings, the package's handler and topic patterns without a router: messages are
 * built by hand and passed straight to the voters or to `Handle`. `Msg` and `Request` supply the
 * input, and the handler tests compare the returned message with the request that caused it. Where
 * the outcome is a log entry, a `CapturingSink` is created before the handler runs and read
 * afterwards. Counters and lists captured by the test lambdas show whether, and in what order, the
 * code under test called them.
 */
#include "brackenfold/router/routing.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/log.h"
#include "brackenfold/router/topic_pattern.h"

namespace brackenfold::router {
namespace {

using base::log::CapturingSink;
using trelkit::Message;
using trelkit::TrelMessage;

constexpr const char* kAppTopic = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";
// The "dev" resource type matters here: it makes an error report carry the skip storage strategy,
// which the "app" topic does not.
constexpr const char* kDevTopic = "pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:chargepoint/ad:3_1";

Message Msg(std::string topic, std::shared_ptr<const TrelMessage> envelope) {
  Message m;
  // The parse result is dereferenced unchecked, so `topic` must be a valid address. Parsing also
  // has to precede the move on the next line.
  m.Addr = std::make_shared<const trelkit::Address>(*trelkit::NewAddressFromString(topic));
  m.Topic = std::move(topic);
  m.Payload = std::move(envelope);
  return m;
}

// Returns a non-const envelope so that the source can be set; `Msg` then holds it as const.
std::shared_ptr<TrelMessage> Request(std::string type = "cmd.config.get_report") {
  auto m = trelkit::NewStringMessage(std::move(type), "loadwarden", "x");
  m->Source = "tessel-app";
  return m;
}

// Each voter is asked about two messages that differ only in the envelope. Voters on the topic or
// address answer the same for both, while those on type, service or source turn false without an
// envelope.
TEST(Voters, CompareExactlyAndRejectMessagesWithoutEnvelope) {
  const Message with = Msg(kAppTopic, Request());
  const Message without = Msg(kAppTopic, nullptr);
  struct Case {
    std::string_view name;
    MessageVoter voter;
    bool with_envelope;
    bool without_envelope;
  };
  // The wildcard row shows that a pattern is compared as plain text, and the "cmd.config" row that
  // a prefix is no match. The empty source is rejected even without an envelope, so a missing
  // envelope does not count as an empty field.
  const std::vector<Case> cases = {
      {"topic", ForTopic(kAppTopic), true, true},
      {"topic wildcard", ForTopic("pt:j1/mt:cmd/rt:app/rn:loadwarden/+"), false, false},
      {"type", ForType("cmd.config.get_report"), true, false},
      {"type case", ForType("CMD.config.get_report"), false, false},
      {"type prefix", ForType("cmd.config"), false, false},
      {"service", ForService("loadwarden"), true, false},
      {"service case", ForService("Loadwarden"), false, false},
      {"source", ForSource("tessel-app"), true, false},
      {"empty source", ForSource(""), false, false},
      {"message type", ForMessageType("cmd"), true, true},
      {"other message type", ForMessageType("evt"), false, false},
      {"resource type", ForResourceType("app"), true, true},
      {"other resource type", ForResourceType("dev"), false, false},
      {"or of none", Or({}), false, false},
      {"or", Or({ForType("cmd.other"), ForType("cmd.config.get_report")}), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.voter(with), c.with_envelope);
    EXPECT_EQ(c.voter(without), c.without_envelope);
  }
}

TEST(Voters, AskInOrderAndStopAtTheDecidingAnswer) {
  std::vector<std::string> asked;
  // Each voter records its name before answering, so `asked` holds exactly the voters that were
  // called, in order.
  auto voter = [&](std::string name, bool answer) -> MessageVoter {
    return [&asked, name, answer](const Message&) {
      asked.push_back(name);
      return answer;
    };
  };
  const Message m = Msg(kAppTopic, Request());
  // "b" accepts, which settles `Or`, so "c" must not be asked.
  EXPECT_TRUE(Or({voter("a", false), voter("b", true), voter("c", true)})(m));
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b"}));

  asked.clear();
  // The mirror case: "b" rejects, which settles `Accepts`. The handler can be null because
  // `Accepts` never touches it.
  EXPECT_FALSE(
      NewRouting(nullptr, voter("a", true), voter("b", false), voter("c", true)).Accepts(m));
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b"}));
  // No voters means accept here, whereas `Or` of none rejects.
  EXPECT_TRUE(NewRouting(nullptr).Accepts(m));
}

TEST(Routings, WrapPutsTheNewVotersFirstAndCombineKeepsOrder) {
  auto handler = NewMessageHandler([](const Message&) -> ProcessResult { return nullptr; });
  std::vector<std::string> asked;
  // These voters always accept; a rejection would end the round early and hide the rest of the
  // order.
  auto voter = [&](std::string name) -> MessageVoter {
    return [&asked, name](const Message&) {
      asked.push_back(name);
      return true;
    };
  };
  Routing wrapped = NewRouting(handler, voter("own")).Wrap({voter("new1"), voter("new2")});
  EXPECT_EQ(wrapped.handler, handler);
  EXPECT_TRUE(wrapped.Accepts(Msg(kAppTopic, Request())));
  EXPECT_EQ(asked, (std::vector<std::string>{"new1", "new2", "own"}));

  auto a = NewRouting(handler, ForType("a"));
  auto b = NewRouting(handler, ForType("b"));
  auto c = NewRouting(handler, ForType("c"));
  // The empty list in the middle must add nothing, hence three routings. Asking all of them about
  // type "b" then shows the order, as only the second accepts.
  auto all = Combine({{a}, {}, {b, c}});
  ASSERT_EQ(all.size(), 3u);
  const Message for_b = Msg(kAppTopic, Request("b"));
  EXPECT_EQ(
      (std::vector<bool>{all[0].Accepts(for_b), all[1].Accepts(for_b), all[2].Accepts(for_b)}),
      (std::vector<bool>{false, true, false}));
}

// --- The package's handler, used alone ---

MessageProcessor Fails(std::string text) {
  // Captures the text by value, since the processor outlives this call.
  return [text](const Message&) -> ProcessResult { return base::Fail(base::Error(text)); };
}

TEST(MessageHandler, RepliesOnTheRequestAddressWithMessageTypeEvt) {
  struct Case {
    std::string request_topic;
    std::vector<MessageHandlerOption> options;
    std::string reply_topic;
  };
  // Carries "cmd" on purpose: the expected topic has "mt:evt", so the default address gets its
  // message type replaced as well.
  trelkit::Address fixed{.PayloadType = "j1",
                         .MsgType = "cmd",
                         .ResourceType = "app",
                         .ResourceName = "other",
                         .ResourceAddress = "2"};
  // The "gw/" row has a global prefix on the request that must be gone from the reply; the device
  // row keeps its service parts.
  const std::vector<Case> cases = {
      {kAppTopic, {}, "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1"},
      {kDevTopic, {}, "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:chargepoint/ad:3_1"},
      {"gw/pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1", {}, "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1"},
      {kAppTopic, {WithDefaultAddress(fixed)}, "pt:j1/mt:evt/rt:app/rn:other/ad:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_topic);
    auto reply = trelkit::NewStringMessage("evt.x.report", "loadwarden", "ok");
    // A vector of options selects the non-template overload; the variadic one would treat the
    // whole vector as a single option.
    auto handler =
        NewMessageHandler([&](const Message&) -> ProcessResult { return reply; }, c.options);
    auto out = handler->Handle(Msg(c.request_topic, Request()));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Addr->Serialize(), c.reply_topic);
    EXPECT_EQ(out->Topic, c.reply_topic);
    // Compares pointers: the processor's envelope must be passed on as it is, not rebuilt.
    EXPECT_EQ(out->Payload, reply);
  }
}

TEST(MessageHandler, NoReplyIsNothingUnlessSuccessIsConfirmed) {
  // A null envelope is a success without a reply, not a failure.
  auto none = [](const Message&) -> ProcessResult { return nullptr; };
  const Message request = Msg(kAppTopic, Request());
  EXPECT_FALSE(NewMessageHandler(none)->Handle(request));

  auto out = NewMessageHandler(none, WithConfirmSuccess())->Handle(request);
  ASSERT_TRUE(out);
  const TrelMessage& r = *out->Payload;
  EXPECT_EQ(r.Type, "evt.success.report");
  EXPECT_EQ(r.Service, "loadwarden");
  EXPECT_EQ(r.ValueType, "null");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.Value));
  EXPECT_EQ(r.Properties.Values(), (trelkit::Props::Map{{"cmd_topic", kAppTopic},
                                                        {"cmd_service", "loadwarden"},
                                                        {"cmd_type", "cmd.config.get_report"}}));
  // The requester matches the report to its command by this ID.
  EXPECT_EQ(r.CorrelationID, request.Payload->UID);
  EXPECT_FALSE(r.Tags);
}

TEST(MessageHandler, FailureIsLoggedAndAnsweredWithAnErrorReport) {
  struct Case {
    std::string topic;
    bool skip_storage;
  };
  // The same failure on both topics, so the storage strategy is the one difference that the
  // resource type may cause.
  for (const auto& [topic, skip_storage] : {Case{kAppTopic, false}, Case{kDevTopic, true}}) {
    SCOPED_TRACE(topic);
    // Created anew in each round, so the count of one entry below covers this request alone.
    CapturingSink logs;
    const Message request = Msg(topic, Request());
    auto out = NewMessageHandler(Fails("max guard: bad limit"))->Handle(request);
    ASSERT_TRUE(out);
    const TrelMessage& r = *out->Payload;
    EXPECT_EQ(r.Type, "evt.error.report");
    EXPECT_EQ(r.Service, "loadwarden");
    EXPECT_EQ(r.ValueType, "string");
    EXPECT_EQ(r.GetStringValue(), "failed to process incoming message");
    EXPECT_EQ(r.Properties.Values(), (trelkit::Props::Map{{"msg", "max guard: bad limit"},
                                                          {"cmd_topic", topic},
                                                          {"cmd_service", "loadwarden"},
                                                          {"cmd_type", "cmd.config.get_report"}}));
    EXPECT_EQ(r.CorrelationID, request.Payload->UID);
    EXPECT_EQ(r.Storage.has_value(), skip_storage);
    // `Storage` is empty for the "app" topic and must not be dereferenced there.
    if (skip_storage) {
      EXPECT_EQ(r.Storage->Strategy, "skip");
    }

    auto entries = logs.Entries();
    // Asserted rather than expected, because the lines below index into the entries.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "handler failed to process incoming message");
    EXPECT_EQ(entries[0].level, base::log::Level::kError);
    // The fields are checked by position: error, topic, service, type. Quoting leaves these plain
    // values unchanged.
    ASSERT_EQ(entries[0].fields.size(), 4u);
    EXPECT_EQ(entries[0].fields[0].value, "max guard: bad limit");
    EXPECT_EQ(entries[0].fields[1].value, topic);
    EXPECT_EQ(entries[0].fields[2].value, "loadwarden");
    EXPECT_EQ(entries[0].fields[3].value, "cmd.config.get_report");
  }
}

// An infinite number cannot be written as JSON: instead of a reply nobody could send, the
// requester gets the error report.
TEST(MessageHandler, AReplyThatDoesNotEncodeIsAnsweredWithAnErrorReport) {
  CapturingSink logs;
  const Message request = Msg(kAppTopic, Request("cmd.max_guard.get_energy_status"));
  // The processor itself succeeds; the failure arises afterwards, when the handler tries to encode
  // the infinite value.
  auto out = NewMessageHandler([](const Message&) -> ProcessResult {
               return trelkit::NewMessage("evt.max_guard.energy_status_report", "max_guard",
                                          "float", std::numeric_limits<double>::infinity());
             })->Handle(request);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Payload->Type, "evt.error.report");
  EXPECT_EQ(out->Payload->CorrelationID, request.Payload->UID);
  auto msg = out->Payload->Properties.GetStringValue("msg");
  ASSERT_TRUE(msg);
  // Only the handler's own prefix is checked, as the encoder's wording follows it.
  EXPECT_TRUE(msg->starts_with("failed to encode the reply: ")) << *msg;
  // The report that replaces the reply must itself encode, or the requester would still get
  // nothing.
  EXPECT_TRUE(out->Payload->SerializeToJson());
  EXPECT_TRUE(logs.Has("handler failed to process incoming message"));
}

TEST(MessageHandler, SilentFailureIsOnlyLogged) {
  CapturingSink logs;
  auto out = NewMessageHandler(Fails("store: bad report"), WithSilentErrors())
                 ->Handle(Msg(kDevTopic, Request()));
  EXPECT_FALSE(out);
  EXPECT_TRUE(logs.Has("handler failed to process incoming message"));
}

// The test sets `free` to choose the answer of `Lock`, which does not change it; `unlocks` counts
// the releases.
class CountingLocker : public MessageHandlerLocker {
 public:
  bool free = true;
  int unlocks = 0;
  bool Lock() override { return free; }
  void Unlock() override { ++unlocks; }
};

TEST(MessageHandler, BusyLockerSkipsTheProcessorAndReportsIt) {
  auto locker = std::make_shared<CountingLocker>();
  int runs = 0;
  auto handler = NewMessageHandler(
      [&](const Message&) -> ProcessResult {
        ++runs;
        return nullptr;
      },
      WithLocker(locker));
  // The lock is granted, so the processor runs once and the lock is released once. Its null reply
  // leaves nothing to publish.
  EXPECT_FALSE(handler->Handle(Msg(kAppTopic, Request())));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(locker->unlocks, 1);

  locker->free = false;
  CapturingSink logs;
  auto out = handler->Handle(Msg(kAppTopic, Request()));
  // Both counts must stay at one: a refused run neither calls the processor nor releases the lock.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(locker->unlocks, 1);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Payload->Properties.GetStringValue("msg"),
            "another operation is already running, skipping message");
}

// If the processor did run, its failure would come back as an error report, so both the empty
// result and the zero count would break.
TEST(MessageHandler, PassesOverAMessageWithoutEnvelope) {
  int runs = 0;
  auto handler = NewMessageHandler([&](const Message&) -> ProcessResult {
    ++runs;
    return base::Fail("never");
  });
  EXPECT_FALSE(handler->Handle(Msg(kAppTopic, nullptr)));
  EXPECT_EQ(runs, 0);
}

// The resource type decides how many parts are rendered: seven when it is empty or "dev", five for
// "app", "cloud" and "ad", three for "discovery". Each empty part within that length becomes "+".
TEST(TopicPatterns, RenderEmptyPartsAsWildcards) {
  struct Case {
    TopicPattern pattern;
    std::string_view text;
  };
  // The "cloud" row sets a service name that must not appear, since its pattern ends at the
  // resource address.
  for (const auto& [pattern, text] : std::vector<Case>{
           {TopicPatternApplication("loadwarden"), "pt:j1/+/rt:app/rn:loadwarden/ad:1"},
           {TopicPatternDeviceServiceEvents("chargepoint"),
            "pt:j1/mt:evt/rt:dev/+/+/sv:chargepoint/+"},
           {TopicPattern{}, "+/+/+/+/+/+/+"},
           {TopicPattern{.PayloadType = "j1", .MsgType = "cmd", .ResourceType = "discovery"},
            "pt:j1/mt:cmd/rt:discovery"},
           {TopicPattern{.PayloadType = "j1",
           .MsgType = "evt",
           .ResourceType = "cloud",
           .ResourceName = "loadwarden",
           .ResourceAddress = "energy_price",
           .ServiceName = "ignored"},
            "pt:j1/mt:evt/rt:cloud/rn:loadwarden/ad:energy_price"},
           {TopicPattern{.ResourceType = "ad", .ResourceName = "gateway"},
            "+/+/rt:ad/rn:gateway/+"},
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(pattern.String(), text);
  }
}

}  // namespace
}  // namespace brackenfold::router
