/*
 * Runs the prime client over a real broker, transport and request/response client against a fake
 * central service. Each test tells the fake what to answer, calls the client, and then checks the
 * decoded records or the request bodies the fake recorded. Besides the envelope and the decoding,
 * the tests cover refusals, time-outs and overlapping calls. The parallel test silences the fake
 * and publishes the answers itself, so that it controls when they arrive.
 */
#include "brackenfold/prime/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/testing/environment.h"
#include "brackenfold/prime/testing/fake_central_service.h"
#include "trelkit/sync_client.h"
#include "trelkit/testing/broker.h"
#include "trelkit/transport.h"

namespace brackenfold::prime {
namespace {

using ::testing::ElementsAre;
using testing::FakeCentralService;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The client over the real request/response client, transport and broker, against the double.
class ClientTest : public ::testing::Test {
 protected:
  // The broker comes first, because the transport and the fake both connect to its address. A
  // failed ASSERT leaves this method early and the test body is skipped.
  void SetUp() override {
    ASSERT_TRUE(broker_.Start());
    mqtt_ = trelkit::testing::NewTestTransport(broker_.Uri());
    ASSERT_TRUE(mqtt_->Start());
    auto hub = FakeCentralService::Start(broker_.Uri());
    ASSERT_TRUE(hub.has_value()) << hub.error().Text();
    hub_ = std::move(*hub);
    client_ = NewClient("loadwarden", Exchange(), std::chrono::seconds(5));
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when the transport may not exist yet.
    if (mqtt_) mqtt_->Stop();
  }

  // Adapts the library's client to the SyncClient interface. The lambda owns the library's client,
  // which therefore lives as long as the exchange does.
  std::shared_ptr<SyncClient> Exchange() {
    return std::make_shared<SyncClientFn>(
        [sync = std::make_shared<trelkit::SyncClient>(mqtt_, base::testing::SystemEnvironment())](
            auto&&... args) { return sync->SendReqRespTrel(args...); });
  }

  // Declared first and so destroyed last, after the client, the fake and the transport that use
  // it.
  trelkit::testing::Broker broker_;
  std::shared_ptr<trelkit::MqttTransport> mqtt_;
  std::unique_ptr<FakeCentralService> hub_;
  std::shared_ptr<Client> client_;
};

// Keeps the order of the list, so the checks on ids also cover the order of the records.
std::vector<std::int64_t> IDs(const Devices& devices) {
  std::vector<std::int64_t> out;
  for (const auto& d : devices) out.push_back(d->ID);
  return out;
}

LW_BROKER_TESTS("ClientTest.*");

TEST_F(ClientTest, GetComponentsSendsTheRequestEnvelope) {
  hub_->Answer(R"({"cmd":"get","success":true,"requestId":null,"errors":null,)"
               R"("param":{"device":[{"id":1},{"id":2}]}})");
  auto set = client_->GetComponents({"device"});
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  EXPECT_THAT(IDs(set->Devices), ElementsAre(1, 2));

  auto requests = hub_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // ordered_json keeps the members as they were sent; the plain json type would sort them and make
  // the key check below useless.
  auto body = nlohmann::ordered_json::parse(requests[0]);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("type", "serv", "val_t", "val", "tags", "props", "ver", "corid",
                                "resp_to", "src", "ctime", "uid"));
  EXPECT_EQ(body["type"], "cmd.pd7.request");
  EXPECT_EQ(body["serv"], "corlund");
  EXPECT_EQ(body["val_t"], "object");
  // Checked on the raw text: a get request carries "component" as null, and the zero id of its
  // "param" does not appear.
  EXPECT_THAT(
      requests[0],
      HasSubstr(R"("val":{"cmd":"get","component":null,"param":{"components":["device"]}})"));
  EXPECT_EQ(body["tags"], nullptr);
  EXPECT_EQ(body["props"], nullptr);
  EXPECT_EQ(body["ver"], "1");
  EXPECT_EQ(body["corid"], "");
  EXPECT_EQ(body["resp_to"], "pt:j1/mt:rsp/rt:app/rn:loadwarden/ad:1");
  EXPECT_EQ(body["src"], "loadwarden");
  EXPECT_EQ(body["uid"].get<std::string>().size(), 36u);
}

TEST_F(ClientTest, InvalidComponentSendsNothing) {
  // The valid name stands first, to show that the later one is checked as well before anything is
  // sent.
  auto set = client_->GetComponents({"device", "gadget"});
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Text(), "prime client: invalid component gadget");

  hub_->Answer(R"({"success":true,"param":{}})");
  // A valid call after the rejected one shows that requests do arrive, so the count of one below
  // means that the first call sent nothing.
  ASSERT_TRUE(client_->GetComponents({"device", "room"}));
  auto requests = hub_->Requests();
  ASSERT_EQ(requests.size(), 1u);  // only the valid call reached the central service
  EXPECT_THAT(requests[0], HasSubstr(R"("components":["device","room"])"));
}

TEST_F(ClientTest, AnswersAreDecodedWhateverWasAsked) {
  struct Case {
    std::string_view name;
    std::string_view answer;
    std::vector<std::int64_t> devices;
    std::size_t rooms;
  };
  // Each case asks for device only. The refusal passes because it carries that component, while
  // the last case shows that a missing component is an error only in a refusal.
  for (const auto& c : {
           Case{"every component carried is decoded",
                R"({"success":true,"param":{"device":[{"id":4}],"room":[{"id":1},{"id":2}]}})",
                {4},
                2},
           Case{"a refusal that carries the component decodes like any other",
                R"({"success":false,"errors":"partial","param":{"device":[{"id":5}]}})",
                {5},
                0},
           Case{"a success without the component is an empty list",
                R"({"success":true,"param":{}})",
                {},
                0},
       }) {
    SCOPED_TRACE(c.name);
    hub_->Answer(std::string(c.answer));
    auto set = client_->GetComponents({"device"});
    ASSERT_TRUE(set.has_value()) << set.error().Text();
    EXPECT_EQ(IDs(set->Devices), c.devices);
    // Rooms were not requested, yet those in the answer must show up in the set.
    EXPECT_EQ(set->Rooms.size(), c.rooms);
  }
}

TEST_F(ClientTest, FailedAnswers) {
  struct Case {
    std::string_view name;
    std::string_view answer;
    std::string_view error;
  };
  for (const auto& c : {
           // Read as an empty list, a refusal would make every device disappear.
           Case{"refusal without the component",
                R"({"success":false,"errors":["busy"],"param":{"room":[]}})",
                R"(prime client: get request for components device was refused: ["busy"])"},
           Case{"value that is no object", R"("busy")",
                "prime client: error while parsing get response for components device: "
                "response: failed to unmarshal message value: "},
           Case{"component that does not decode", R"({"success":true,"param":{"device":{}}})",
                "response: failed to unmarshal component device: "},
       }) {
    SCOPED_TRACE(c.name);
    hub_->Answer(std::string(c.answer));
    auto set = client_->GetComponents({"device"});
    ASSERT_FALSE(set.has_value());
    // Only the start is compared, as the parser's own details may follow. The undecodable
    // component lacks the "prime client" prefix because its error comes from Response::GetAll,
    // which GetComponents returns without wrapping.
    EXPECT_THAT(set.error().Text(), StartsWith(c.error));
  }
  // The same rule through a single getter: without it, the refusal would look like a success with
  // a null state.
  hub_->Answer(R"({"success":false,"param":{}})");
  auto state = client_->GetState();
  ASSERT_FALSE(state.has_value());
  EXPECT_THAT(state.error().Text(),
              StartsWith("prime client: get request for components state was refused"));
}

TEST_F(ClientTest, NoAnswerTimesOut) {
  // The fake has been given no answer in this test. The 1500 ms are cut to 1 second, and the bound
  // of 4 seconds below lies under the fixture's 5, so it also shows that this client's own
  // time-out applies.
  auto client = NewClient("loadwarden", Exchange(), std::chrono::milliseconds(1500));  // 1 s
  auto started = std::chrono::steady_clock::now();
  auto set = client->GetComponents({"device", "room"});
  ASSERT_FALSE(set.has_value());
  EXPECT_THAT(set.error().Text(),
              StartsWith("prime client: error while sending get request for components device, "
                         "room: "));
  // Wrapping the error must keep its kind, so that callers can still recognize a time-out.
  EXPECT_TRUE(base::IsTimeout(set.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST_F(ClientTest, OverlappingCallsEachGetTheirAnswer) {
  // They share one answer topic: a call that ends must not take it away from one still waiting.
  hub_->Answer(R"({"cmd":"get","success":true,"param":{"device":[{"id":7}]}})");
  // Sized before the threads start: each one writes through a reference to its own element, which
  // a growing vector would invalidate.
  std::vector<base::Result<Devices>> results(8);
  {
    // The jthreads join when this scope ends, so the results are read only after all calls have
    // finished.
    std::vector<std::jthread> callers;
    for (auto& r : results) callers.emplace_back([&] { r = client_->GetDevices(); });
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_THAT(IDs(*r), ElementsAre(7));
  }
}

TEST_F(ClientTest, CallsRunInParallel) {
  // With nullopt the fake records the request but sends no answer, which keeps both calls waiting.
  hub_->Respond([](const trelkit::TrelMessage&) { return std::nullopt; });
  std::vector<base::Result<Devices>> results(2);
  std::vector<std::jthread> callers;
  for (auto& r : results) callers.emplace_back([&] { r = client_->GetDevices(); });
  // Both requests are out while neither is answered: one call does not wait for the other.
  ASSERT_TRUE(hub_->WaitForRequests(2, std::chrono::seconds(4)));
  auto central = trelkit::testing::TestClient::Connect(broker_.Uri());
  ASSERT_TRUE(central.has_value());
  for (const auto& body : hub_->Requests()) {
    auto request = trelkit::NewMessageFromBytes(body);
    ASSERT_TRUE(request.has_value());
    // Passing the request ties the answer to it, so each waiting call can pick out its own on the
    // shared topic. The value has no "success" member; it is accepted in any case because it
    // carries the requested device.
    auto answer = trelkit::NewMessage(
        "evt.pd7.response", "corlund", "object",
        trelkit::ObjectValue{std::string(R"({"cmd":"get","param":{"device":[{"id":7}]}})")}, {},
        std::nullopt, request->get());
    ASSERT_TRUE((*central)->Publish((*request)->ResponseToTopic, *answer->SerializeToJson()));
  }
  // Destroying the jthreads joins them; the results must not be read before that.
  callers.clear();
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_THAT(IDs(*r), ElementsAre(7));
  }
}

TEST_F(ClientTest, SingleComponentGettersAndSetRequests) {
  // Chooses the answer by the request's text: the state request gets a state, everything else an
  // empty set answer.
  hub_->Respond([](const trelkit::TrelMessage& request) -> std::optional<std::string> {
    std::string body = request.GetRawObjectValue();
    if (body.find(R"("components":["state"])") != std::string::npos)
      return R"({"success":true,"param":{"state":{"devices":[{"id":9,"services":[]}]}}})";
    return R"({"cmd":"set","success":true,"param":{}})";
  });
  auto state = client_->GetState();
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  // A missing state would be a null pointer without an error, so this is checked before the
  // pointer is followed.
  ASSERT_NE(*state, nullptr);
  EXPECT_NE(FindDevice((*state)->Devices, 9), nullptr);

  auto mode = client_->ChangeMode("away");
  ASSERT_TRUE(mode.has_value()) << mode.error().Text();
  EXPECT_EQ(mode->Cmd, "set");
  ASSERT_TRUE(client_->RunShortcut(4));

  auto requests = hub_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  // Index 0 is the state request. The two set requests follow in call order and show the id once
  // as a string and once as a number.
  EXPECT_THAT(requests[1], HasSubstr(R"("val":{"cmd":"set","component":"mode","id":"away"})"));
  EXPECT_THAT(requests[2], HasSubstr(R"("val":{"cmd":"set","component":"shortcut","id":4})"));
}

}  // namespace
}  // namespace brackenfold::prime
