#include "internal/maxguard/reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/random.h"
#include "brackenfold/event/listener.h"
#include "internal/devicemanager/events.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/recording_publisher.h"
#include "internal/maxguard/tasks.h"
#include "internal/maxguard/testing/fake_manager.h"
#include "trelkit/testing/broker.h"
#include "trelkit/transport.h"

namespace loadwarden::maxguard {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace cache = brackenfold::adapter::cache;
namespace dmtesting = devicemanager::testing;

constexpr const char* kEventTopic = "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1";

// The reporter on a real transport and loopback broker, its reports read back as the app reads
// them. The device refresh handler is run here on the test's thread, so each step is done before
// the next one starts.
class EligibleDevicesReportOverTheBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start());
    mqtt_ = trelkit::testing::NewTestTransport(broker_.Uri());
    ASSERT_TRUE(mqtt_->Start());
    auto app = trelkit::testing::TestClient::Connect(broker_.Uri(), "app-" + base::NewUUID());
    ASSERT_TRUE(app) << app.error().Text();
    app_ = std::move(*app);
    ASSERT_TRUE(app_->Subscribe(kEventTopic));
    reporter_ = NewReporter(mqtt_, manager_, cache::ReportOnChangeOnly(),
                            std::make_shared<cache::ReportingCache>(base::SystemClock::Instance()));
    handler_ = NewDeviceRefreshEventHandler(reporter_);
  }
  void TearDown() override {
    if (mqtt_) mqtt_->Stop();
  }

  void Refresh() {
    auto e = devicemanager::newDevicesRefreshEvent();
    ASSERT_TRUE(brackenfold::event::Accepts(handler_.filters, e));
    handler_.processor(e);
  }

  // The ids of the next report on the event topic; none within the time-out.
  std::optional<std::vector<std::int64_t>> NextReport() {
    auto m = app_->Next(10s);
    if (!m) return std::nullopt;
    auto body = nlohmann::json::parse(m->payload);
    EXPECT_EQ(m->topic, kEventTopic);
    EXPECT_EQ(body["type"], "evt.max_guard.eligible_devices_report");
    EXPECT_EQ(body["serv"], "max_guard");
    EXPECT_EQ(body["val_t"], "object");
    std::vector<std::int64_t> ids;
    for (const auto& d : body["val"]) ids.push_back(d["id"]);
    return ids;
  }

  trelkit::testing::Broker broker_;
  std::shared_ptr<trelkit::MqttTransport> mqtt_;
  std::unique_ptr<trelkit::testing::TestClient> app_;
  std::shared_ptr<testing::FakeManager> manager_ = std::make_shared<testing::FakeManager>();
  std::shared_ptr<Reporter> reporter_;
  brackenfold::event::Handler handler_;
};

LW_BROKER_TESTS("EligibleDevicesReportOverTheBroker.*");

TEST_F(EligibleDevicesReportOverTheBroker, OnlyAChangedListIsPublished) {
  EXPECT_EQ(handler_.sub_id, "max_guard_device_refresh_handler");
  EXPECT_EQ(handler_.buffer, 10u);
  EXPECT_FALSE(brackenfold::event::Accepts(handler_.filters,
                                           brackenfold::event::New("schedule", "schedule_update")));

  manager_->SetEligibleDevices(
      {dmtesting::NewTestWaterBoiler(9, base::SystemClock::Instance()),
       dmtesting::NewTestRoomThermostat(3, base::SystemClock::Instance())});
  ASSERT_TRUE(reporter_->ReportEligibleDevices());  // the first is always sent
  EXPECT_EQ(NextReport(), (std::vector<std::int64_t>{3, 9}));

  // Unchanged, by the task and by a device refresh: nothing goes out. The broker keeps one
  // sender's order, so the next report read is the one after the change.
  ASSERT_TRUE(reporter_->ReportEligibleDevices());
  Refresh();
  // The same devices in another order and as other objects are the same list.
  manager_->SetEligibleDevices({dmtesting::NewTestRoomThermostat(3, base::SystemClock::Instance()),
                                dmtesting::NewTestWaterBoiler(9, base::SystemClock::Instance())});
  Refresh();

  manager_->SetEligibleDevices(
      {dmtesting::NewTestWaterBoiler(9, base::SystemClock::Instance()),
       dmtesting::NewTestRoomThermostat(3, base::SystemClock::Instance()),
       dmtesting::NewTestLoadBalancingCapableCarCharger(5, base::SystemClock::Instance())});
  Refresh();
  EXPECT_EQ(NextReport(), (std::vector<std::int64_t>{3, 5, 9}));

  manager_->SetEligibleDevices({});
  ASSERT_TRUE(reporter_->ReportEligibleDevices());
  EXPECT_EQ(NextReport(), (std::vector<std::int64_t>{}));
}

TEST(EligibleDevicesReport, AFailedPublicationIsTriedAgain) {
  std::atomic<bool> fail = true;
  auto publisher =
      std::make_shared<dmtesting::RecordingPublisher>([&](auto, auto&) -> base::Result<void> {
        if (fail) return base::Fail("mqtt: not connected");
        return {};
      });
  auto manager = std::make_shared<testing::FakeManager>();
  manager->SetEligibleDevices({dmtesting::NewTestRoomThermostat(3, base::SystemClock::Instance())});
  auto reporter =
      NewReporter(publisher, manager, cache::ReportOnChangeOnly(),
                  std::make_shared<cache::ReportingCache>(base::SystemClock::Instance()));
  auto r = reporter->ReportEligibleDevices();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "max_guard: failed to publish eligible devices report: mqtt: not connected");
  fail = false;
  ASSERT_TRUE(reporter->ReportEligibleDevices());
  ASSERT_TRUE(reporter->ReportEligibleDevices());
  auto sent = publisher->Sent();
  ASSERT_EQ(sent.size(), 2u);  // the failed one, its retry, and nothing for the unchanged list
  EXPECT_EQ(sent[1].topic, kEventTopic);
  EXPECT_EQ(sent[1].message.Type, "evt.max_guard.eligible_devices_report");
}

}  // namespace
}  // namespace loadwarden::maxguard
