/*
 * Drives a real reporter and a real manager over a fake store, configuration and prices, and reads
 * what reached a recording publisher. One test walks through the reporter's memory in order: first
 * report, no change, change with a failing publication, retry, no change again. Each step depends
 * on what the one before left behind, so the steps cannot be reordered.
 */
#include "internal/priceguard/reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/fake_store.h"
#include "internal/devicemanager/testing/recording_publisher.h"
#include "internal/priceguard/testing/fakes.h"
#include "internal/schedule/testing/fake_scheduler.h"

namespace loadwarden::priceguard {
namespace {

using devicemanager::testing::NewTestLoadBalancingCapableCarCharger;
using devicemanager::testing::NewTestRoomThermostat;
using devicemanager::testing::NewTestWaterBoiler;

TEST(EligibleDevicesReporter, PublishesOnChangeOnlyAndRetriesAFailedPublish) {
  // The publisher's callback holds this by reference, so it is declared before the publisher and
  // destroyed after it; switching it later makes publications fail.
  std::atomic<bool> down = false;
  auto publisher = std::make_shared<devicemanager::testing::RecordingPublisher>(
      [&](std::string_view, const trelkit::TrelMessage&) -> base::Result<void> {
        if (down) return base::Fail("mqtt: not connected");
        return {};
      });
  auto store = std::make_shared<devicemanager::testing::FakeStore>();
  auto cfg = std::make_shared<testing::FakeConfigService>();
  auto boiler = NewTestWaterBoiler(5, base::SystemClock::Instance());
  auto charger = NewTestLoadBalancingCapableCarCharger(9, base::SystemClock::Instance());
  // A thermostat is no device of the price guard's.
  store->SetDevices({charger, NewTestRoomThermostat(13, base::SystemClock::Instance()), boiler});
  auto reporter = NewReporter(
      publisher,
      NewManager(cfg, store, std::make_shared<testing::FakeEnergyPriceManager>(),
                 std::make_shared<schedule::testing::FakeScheduler>(base::SystemClock::Instance()),
                 base::SystemClock::Instance()));

  // The first report after start always goes out, sorted by device id.
  ASSERT_TRUE(reporter->ReportEligibleDevices());
  ASSERT_EQ(publisher->Sent().size(), 1u);
  const auto sent = publisher->Sent()[0];
  EXPECT_EQ(sent.topic, "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1");
  EXPECT_EQ(sent.message.Type, "evt.price_guard.eligible_devices_report");
  EXPECT_EQ(sent.message.Service, "price_guard");
  EXPECT_EQ(sent.message.ValueType, "object");
  const auto& value = std::get<trelkit::ObjectValue>(sent.message.Value).json;
  ASSERT_TRUE(value);
  auto ids = nlohmann::json::array();
  for (const auto& d : nlohmann::json::parse(*value)) ids.push_back(d["id"]);
  // The store was given 9, 13 and 5 in that order, so [5, 9] shows both the filtering and the
  // sorting.
  EXPECT_EQ(ids, nlohmann::json::parse("[5, 9]"));

  // Unchanged: nothing.
  ASSERT_TRUE(reporter->ReportEligibleDevices());
  EXPECT_EQ(publisher->Sent().size(), 1u);

  // Changed while the broker is away: the failure is returned and not remembered.
  cfg->SetLoadwardenDisableChargerPausing(true);
  down = true;
  auto r = reporter->ReportEligibleDevices();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "price_guard: failed to publish eligible devices report: mqtt: not connected");
  down = false;
  ASSERT_TRUE(reporter->ReportEligibleDevices());
  // Failed attempts are recorded too: the first report, the refused one and the retry make three.
  ASSERT_EQ(publisher->Sent().size(), 3u);
  // The retry was remembered, so the count stays at three.
  ASSERT_TRUE(reporter->ReportEligibleDevices());
  EXPECT_EQ(publisher->Sent().size(), 3u);
}

}  // namespace
}  // namespace loadwarden::priceguard
