// Device state records read and written from many threads while the device list is rebuilt, as
// the store's refresh, the router's workers and the guards do it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "internal/devicemanager/collections.h"
#include "internal/devicemanager/kinds.h"
#include "internal/devicemanager/testing/devices.h"

namespace loadwarden::devicemanager {
namespace {

using namespace std::chrono_literals;
namespace prime = brackenfold::prime;
using testing::InventoryDevice;
using testing::MeterService;

// The store's list and its lock, reduced to what a rebuild needs.
class DeviceList {
 public:
  Devices Get() const {
    std::shared_lock l(lock_);
    return devices_;
  }
  // Builds a fresh list, carries the state over and replaces the current one when it differs.
  void Rebuild(const std::string& chargerName) {
    prime::Device meter = InventoryDevice(1, "Main", {{"meter_elec", MeterService()}});
    prime::Device charger = InventoryDevice(
        2, chargerName,
        {{"meter_elec", MeterService()}, {"chargepoint", testing::ChargepointService()}});
    prime::Device thermostat = InventoryDevice(
        3, "Hall", {{"meter_elec", MeterService()}, {"thermostat", testing::ModeService()}});
    Devices fresh{newMeter(meter, DeviceTypeMainMeter), newLoadBalancingCapableCarCharger(charger),
                  newRoomThermostat(thermostat, thermostat, "heat", "off")};
    Devices current = Get();
    if (fresh.areEqual(current)) return;
    fresh.inheritStates(current);
    for (const auto& d : fresh)
      if (!d->isStateInitialized())
        d->initializeState(stateInitializationContext{.clock = base::SystemClock::Instance()});
    std::unique_lock l(lock_);
    devices_ = std::move(fresh);
  }

 private:
  mutable std::shared_mutex lock_;
  Devices devices_;
};

TEST(DeviceStateConcurrency, RecordsSurviveRebuildsUnderLoad) {
  constexpr int kWriters = 4;
  constexpr int kReports = 400;
  DeviceList list;
  list.Rebuild("Charger 0");
  // Series keep 24 h by the records' clock.
  const base::Time start = base::SystemClock::Instance().Now();
  std::atomic<bool> done{false};

  std::jthread rebuilder([&] {
    for (int i = 1; !done; ++i) list.Rebuild(i % 2 ? "Charger 1" : "Charger 0");
  });
  std::vector<std::jthread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      while (!done) {
        Devices devices = list.Get();
        if (auto main = devices.GetMainMeter()) {
          (void)main->Power();
          (void)main->PowerSeries();
          (void)main->PhasesCurrent();
          (void)main->CurrentSeries("i1");
        }
        for (const auto& c : devices.GetLoadBalancingCapableCarChargers()) {
          (void)c->CanBeScaledDown();
          (void)c->CanBeReverted(NewStateValue("charging"));
          (void)c->OfferedCurrent();
          (void)c->PhaseMode();
          (void)c->ControlTimeouts();
        }
        for (const auto& c : devices.GetControllers({DeviceCategoryHeating})) (void)c->IsScaledUp();
        // Each lookup a fresh list may have replaced, the way the report routes find devices.
        if (auto t = list.Get().GetControllerByID(3)) (void)t->LastManualControl();
        std::this_thread::yield();  // glibc's reader/writer lock prefers readers over writers
      }
    });
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&, w] {
        for (int i = 0; i < kReports; ++i) {
          base::Time t = start.Add(std::chrono::milliseconds(i * kWriters + w));
          if (auto main = list.Get().GetMainMeter()) {
            main->recordPower(1000 + i, t, 24h);
            main->recordCurrent(10, t, 24h, "i1");
            main->recordEnergyTimeout();
          }
          if (auto c = list.Get().GetLoadBalancingCapableCarChargerByID(2)) {
            c->recordState(NewStateValue(i % 2 ? "charging" : "ready_to_charge"), t);
            c->recordOfferedCurrent(6 + i % 10, t);
            c->recordPhaseMode(PhaseMode(i % 2 ? "NL1" : "NL1L2L3"), t);
            c->recordControlTimeout();
          }
          if (auto th = list.Get().GetControllerByID(3))
            th->recordState(NewModeStateValue("eco"), t);
        }
      });
  }
  done = true;
  rebuilder.join();
  readers.clear();

  // Every report reached the objects of the final list, whichever object it went through.
  Devices devices = list.Get();
  auto main = devices.GetMainMeter();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->EnergyTimeouts(), kWriters * kReports);
  EXPECT_EQ(main->PowerSeries().size(), std::size_t{kWriters * kReports});
  EXPECT_EQ(main->CurrentSeries("i1").size(), std::size_t{kWriters * kReports});
  EXPECT_EQ(main->Power(), 1000 + kReports - 1);  // the last writer's last report is the newest
  auto charger = devices.GetLoadBalancingCapableCarChargerByID(2);
  ASSERT_NE(charger, nullptr);
  EXPECT_EQ(charger->ControlTimeouts(), kWriters * kReports);
  EXPECT_EQ(devices.GetControllerByID(3)->State(), NewModeStateValue("eco"));
}

}  // namespace
}  // namespace loadwarden::devicemanager
