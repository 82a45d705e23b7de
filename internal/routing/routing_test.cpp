#include "internal/routing/routing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "brackenfold/database/testing/temp_dir.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/fake_store.h"
#include "internal/energyprice/testing/fake_manager.h"
#include "trelkit/address.h"
#include "trelkit/message.h"

namespace loadwarden::routing {
namespace {

namespace prime = brackenfold::prime;
using devicemanager::testing::FakeStore;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the commands of the notifications it is given; every read fails.
class RecordingObserver final : public prime::observer::Observer {
 public:
  base::Result<prime::Areas> GetAreas() override { return base::Fail("unused"); }
  base::Result<prime::Devices> GetDevices() override { return base::Fail("unused"); }
  base::Result<prime::Rooms> GetRooms() override { return base::Fail("unused"); }
  base::Result<prime::Things> GetThings() override { return base::Fail("unused"); }
  base::Result<void> Refresh(bool) override { return {}; }
  base::Result<void> Update(const prime::Notify& notify) override {
    std::lock_guard lock(mu_);
    updates_.push_back(notify.Cmd);
    return {};
  }
  std::vector<std::string> Updates() const {
    std::lock_guard lock(mu_);
    return updates_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> updates_;
};

trelkit::Message Received(const std::string& topic, const std::string& envelope) {
  trelkit::Message m;
  m.Topic = topic;
  m.Addr = std::make_shared<trelkit::Address>(trelkit::NewAddressFromString(topic).value());
  m.Payload = trelkit::NewMessageFromBytes(envelope).value();
  return m;
}

// Offers the message to every route in list order, as the router does, and runs each that
// accepts; the positions of those routes.
std::vector<std::size_t> Deliver(const std::vector<brackenfold::router::Routing>& routes,
                                 const trelkit::Message& m) {
  std::vector<std::size_t> accepted;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (!routes[i].Accepts(m)) continue;
    accepted.push_back(i);
    routes[i].handler->Handle(m);
  }
  return accepted;
}

class RouteList : public ::testing::Test {
 protected:
  void SetUp() override {
    store_->SetDevices({devicemanager::testing::NewTestMeter(1)});
    brackenfold::database::testing::WriteFile(dir_.File("config.json"), R"({"log_level": "info"})");
    ASSERT_TRUE(config_->Load());
  }
  void TearDown() override { base::log::SetLevel(level_); }

  brackenfold::database::testing::TempDir dir_;
  base::log::Level level_ = base::log::GetLevel();
  std::shared_ptr<config::Service> config_ = config::NewConfigService(dir_.path(), dir_.path());

  std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<brackenfold::event::Manager> bus_ = brackenfold::event::NewManager(10);
  std::shared_ptr<energyprice::testing::FakeManager> prices_ =
      std::make_shared<energyprice::testing::FakeManager>();
  std::vector<brackenfold::router::Routing> routes_ = New({.config = config_,
                                                           .observer = observer_,
                                                           .deviceStore = store_,
                                                           .eventManager = bus_,
                                                           .energyPriceManager = prices_});
};

TEST_F(RouteList, TheLogLevelSetThenGetComeFirstAndKeepTheTextAsReceived) {
  const std::string topic = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";
  auto set = Received(topic, R"({"type":"cmd.log.set_level","serv":"loadwarden",)"
                             R"("val_t":"string","val":"WARN","ver":"1"})");
  EXPECT_THAT(Deliver(routes_, set), ElementsAre(0u));
  EXPECT_EQ(config_->GetLogLevel(), "WARN");
  EXPECT_EQ(base::log::GetLevel(), base::log::Level::kWarning);

  auto get = Received(topic, R"({"type":"cmd.log.get_level","serv":"loadwarden",)"
                             R"("val_t":"null","ver":"1"})");
  ASSERT_THAT(Deliver(routes_, get), ElementsAre(1u));
  auto reply = routes_[1].handler->Handle(get);
  ASSERT_TRUE(reply && reply->Payload);
  EXPECT_EQ(reply->Payload->Type, "evt.log.level_report");
  EXPECT_EQ(reply->Payload->GetStringValue(), "WARN");
}

TEST_F(RouteList, TheInventoryNotificationComesNextThenTheDeviceStoresRoutes) {
  ASSERT_EQ(routes_.size(), 38u);

  auto notify = Received("pt:j1/mt:evt/rt:app/rn:corlund/ad:1",
                         R"({"type":"evt.pd7.notify","serv":"corlund","val_t":"object",)"
                         R"("val":{"cmd":"delete","component":"device","id":5},"ver":"1"})");
  EXPECT_THAT(Deliver(routes_, notify), ElementsAre(2u));
  EXPECT_THAT(observer_->Updates(), ElementsAre("delete"));
  EXPECT_THAT(store_->Calls(), IsEmpty());

  auto report =
      Received("pt:j1/mt:evt" + devicemanager::testing::ServiceAddress(1, "meter_elec"),
               R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":2500,)"
               R"("props":{"unit":"W"},"ver":"1","ctime":"2024-03-05T12:00:00Z"})");
  auto accepted = Deliver(routes_, report);
  ASSERT_THAT(accepted, ::testing::Not(IsEmpty()));
  EXPECT_GT(accepted.front(), 2u);
  ASSERT_EQ(store_->Calls().size(), 1u);
  EXPECT_EQ(store_->Calls()[0].op, "recordPower");
  EXPECT_EQ(store_->Calls()[0].deviceID, 1);
  EXPECT_THAT(observer_->Updates(), ElementsAre("delete"));
}

TEST_F(RouteList, TheEnergyPriceGroupFollowsTheDeviceStore) {
  const std::string topic = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";
  auto report = Received(topic, R"({"type":"cmd.energy_price.get_report",)"
                                R"("serv":"energy_price","val_t":"null","ver":"1"})");
  EXPECT_THAT(Deliver(routes_, report), ElementsAre(14u));

  auto cloud = Received("pt:j1c1/mt:evt/rt:cloud/rn:loadwarden/ad:energy_price",
                        R"({"type":"evt.energy_price.schedule_report","serv":"energy_price",)"
                        R"("val_t":"object","val":{"timezone":"UTC","delivery_area":"NO1"},)"
                        R"("ver":"1"})");
  EXPECT_THAT(Deliver(routes_, cloud), ElementsAre(16u));
  EXPECT_EQ(prices_->Calls().updates.size(), 1u);

  auto backoff = Received(topic, R"({"type":"cmd.config.get_refresh_backoff",)"
                                 R"("serv":"energy_price","val_t":"null","ver":"1"})");
  ASSERT_THAT(Deliver(routes_, backoff), ElementsAre(33u));
  auto reply = routes_[33].handler->Handle(backoff);
  ASSERT_TRUE(reply && reply->Payload);
  EXPECT_EQ(reply->Payload->Type, "evt.config.refresh_backoff_report");
  EXPECT_EQ(reply->Payload->GetStringValue(), "45m0s");

  // The configure command stores the four settings in the configuration file.
  auto configure = Received(topic, R"({"type":"cmd.config.configure_energy_price",)"
                                   R"("serv":"energy_price","val_t":"object","ver":"1",)"
                                   R"("val":{"delivery_area":"SE3","vat_rate":25,)"
                                   R"("energy_operator":"Ellevio","manual_tariff":null}})");
  ASSERT_THAT(Deliver(routes_, configure), ElementsAre(37u));
  auto reloaded = config::NewConfigService(dir_.path(), dir_.path());
  ASSERT_TRUE(reloaded->Load());
  EXPECT_EQ(reloaded->GetEnergyPriceDeliveryArea(), "SE3");
  EXPECT_EQ(reloaded->GetEnergyPriceVatRate(), 25);
  EXPECT_EQ(reloaded->GetEnergyPriceEnergyOperator(), "Ellevio");
}

}  // namespace
}  // namespace loadwarden::routing
