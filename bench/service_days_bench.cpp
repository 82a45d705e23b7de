// Two simulated weeks of the service's device side, not in real time, on a simulated environment:
// 20 devices (the main meter, three chargers and sixteen metered switches, each with its
// electricity meter) read by the prime observer from a central service double, the real device
// store and its refresh of the device list and of the maximum power values, the watcher and the
// event bus with the store's device-change handler, the point queue, all at the shipped intervals
// on the task manager's threads, while every meter reports its power twice a second and the main
// meter its three phase currents as well. At day 1, 2, 7 and 14 (and the last) it prints what the
// allocator has handed out (in use) and the anonymous memory after `malloc_trim`, so that what
// the periodic jobs keep shows apart from the readings, which are kept for the shipped 24 h.
//
// A shorter "store_measurement_retention" than the shipped 24 h leaves the readings out of the
// figures sooner.
//
//   build/bench/bench/service_days_bench [days [store_measurement_retention]]     # 14 24h

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/duration/duration.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/random.h"
#include "base/testing/memory.h"
#include "brackenfold/event/listener.h"
#include "brackenfold/event/manager.h"
#include "brackenfold/prime/client.h"
#include "brackenfold/prime/observer/observer.h"
#include "brackenfold/task/manager.h"
#include "brackenfold/task/task.h"
#include "internal/config/config.h"
#include "internal/config/service.h"
#include "internal/devicemanager/components.h"
#include "internal/devicemanager/config_service.h"
#include "internal/devicemanager/extractor.h"
#include "internal/devicemanager/store.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/watcher.h"
#include "internal/timeseries/point.h"
#include "internal/timeseries/point_queue.h"
#include "trelkit/publisher.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace dm = loadwarden::devicemanager;
namespace prime = brackenfold::prime;
namespace series = ampwise::series;
namespace timeseries = loadwarden::timeseries;

constexpr int kChargers = 3;
constexpr int kSwitches = 16;

template <typename T>
base::Result<T> NotServed() {
  return base::Fail("central service double: not served");
}

// The hub's inventory, answered at once, with no state and no stored history.
class CentralService final : public prime::Client, public series::Repository {
 public:
  CentralService() {
    using dm::testing::InventoryDevice, dm::testing::MeterService;
    auto main = InventoryDevice(1, "Main", {{"meter_elec", MeterService()}});
    main.Type = {{"type", "meter"}, {"subtype", "main_elec"}};
    set_.Devices.push_back(std::make_shared<prime::Device>(main));
    // A charger that tells its states, so that the watcher asks it for them.
    auto chargepoint = dm::testing::ChargepointService();
    chargepoint.Props["sup_states"] = {"charging", "ready_to_charge"};
    for (int i = 0; i < kChargers; ++i)
      set_.Devices.push_back(std::make_shared<prime::Device>(
          InventoryDevice(2 + i, "Charger " + std::to_string(i),
                          {{"meter_elec", MeterService()}, {"chargepoint", chargepoint}})));
    for (int i = 0; i < kSwitches; ++i)
      set_.Devices.push_back(std::make_shared<prime::Device>(InventoryDevice(
          2 + kChargers + i, "Switch " + std::to_string(i),
          {{"meter_elec", MeterService()}, {"out_bin_switch", dm::testing::SwitchService()}})));
  }

  base::Result<prime::ComponentSet> GetComponents(const std::vector<std::string>&) override {
    return set_;
  }
  base::Result<std::shared_ptr<const prime::State>> GetState() override {
    return std::make_shared<const prime::State>();
  }
  base::Result<prime::Response> ChangeMode(const std::string&) override {
    return NotServed<prime::Response>();
  }
  base::Result<prime::ComponentSet> GetAll() override { return set_; }
  base::Result<prime::Areas> GetAreas() override { return prime::Areas{}; }
  base::Result<prime::Devices> GetDevices() override { return set_.Devices; }
  base::Result<std::shared_ptr<const prime::House>> GetHouse() override {
    return NotServed<std::shared_ptr<const prime::House>>();
  }
  base::Result<std::shared_ptr<const prime::Hub>> GetHub() override {
    return NotServed<std::shared_ptr<const prime::Hub>>();
  }
  base::Result<prime::Modes> GetModes() override { return prime::Modes{}; }
  base::Result<prime::Rooms> GetRooms() override { return prime::Rooms{}; }
  base::Result<prime::Shortcuts> GetShortcuts() override { return prime::Shortcuts{}; }
  base::Result<prime::Things> GetThings() override { return prime::Things{}; }
  base::Result<prime::Timers> GetTimers() override { return prime::Timers{}; }
  base::Result<std::shared_ptr<const prime::CorlundServices>> GetCorlundServices() override {
    return NotServed<std::shared_ptr<const prime::CorlundServices>>();
  }
  base::Result<prime::Response> RunShortcut(std::int64_t) override {
    return NotServed<prime::Response>();
  }

  // The series repository: nothing stored yet.
  base::Result<series::Measurements> AmperageMeasurements(
      base::Time, base::Time, const std::vector<std::int64_t>&) override {
    return series::Measurements{};
  }
  base::Result<series::Measurements> EnergyMeasurements(base::Time, base::Time,
                                                        const std::vector<std::int64_t>&) override {
    return series::Measurements{};
  }
  base::Result<series::Measurements> Measurements(base::Time, base::Time,
                                                  const std::vector<std::int64_t>&) override {
    return series::Measurements{};
  }
  base::Result<series::Values> PowerMaximumValues(const std::vector<std::int64_t>&) override {
    return series::Values{};
  }
  base::Result<series::Measurements> PowerMeasurements(base::Time, base::Time,
                                                       const std::vector<std::int64_t>&) override {
    return series::Measurements{};
  }

 private:
  prime::ComponentSet set_;
};

// The broker side: what the watcher asks for goes nowhere, as to adapters that do not answer.
struct NoBroker final : trelkit::Publisher {
  base::Result<void> Publish(const trelkit::Address&, const trelkit::TrelMessage&) override {
    return {};
  }
  base::Result<void> PublishToTopic(std::string_view, const trelkit::TrelMessage&,
                                    trelkit::Delivery) override {
    return {};
  }
  base::Result<void> RespondToRequest(const trelkit::TrelMessage&,
                                      const trelkit::TrelMessage&) override {
    return {};
  }
  std::stop_token ConnectionRenewed() const override { return {}; }
};

// InfluxDB that takes every write.
struct Influx final : timeseries::LoadwardenRepository {
  base::Result<void> Init() override { return {}; }
  base::Result<void> WriteDataPoints(const std::vector<timeseries::Point>&) override { return {}; }
};

int Fail(const std::string& what) {
  std::fprintf(stderr, "service_days_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int days = argc > 1 ? std::atoi(argv[1]) : 14;
  if (days < 1) return Fail("days must be at least 1");
  base::log::SetLevel(base::log::Level::kError);  // the watcher's unanswered requests are expected
  const fs::path work = fs::temp_directory_path() / ("service-days-bench-" + base::NewUUID());
  fs::create_directories(work / "config");
  fs::copy_file(fs::path(LOADWARDEN_SOURCE_DIR) / "config/config.json",
                work / "config/config.json");

  const base::Time start = base::Time::Unix(1'700'000'000);
  base::SimulatedEnvironment env(start, base::SimulatedEnvironment::Advancing::kByHand);
  auto cfg = loadwarden::config::NewConfigService((work / "config").string(), work.string(), env);
  if (auto r = cfg->Load(); !r) return Fail(r.error().Text());
  cfg->Model().Initialize();
  if (argc > 2) {
    auto retention = base::ParseDuration(argv[2]);
    if (!retention) return Fail(retention.error().Text());
    if (auto r = cfg->Set(dm::settings::kStoreMeasurementRetention, *retention); !r)
      return Fail(r.error().Text());
  }

  auto bus = brackenfold::event::NewManager(env, 10);
  auto hub = std::make_shared<CentralService>();
  auto observer = prime::observer::New(hub, bus, *cfg, {"device"}, env);
  if (!observer) return Fail(observer.error().Text());
  auto store = dm::NewStore(
      dm::NewExtractor(loadwarden::config::ExtractorConfigOf(cfg->Model().DeviceManager),
                       dm::AllDeviceTypes()),
      *observer, hub, hub, bus, *cfg, env);
  if (auto r = store->refreshDevices(true); !r) return Fail(r.error().Text());
  const auto meters = store->GetMeters();
  if (!store->GetMainMeter()) return Fail("the store has no main meter");
  std::printf("devices %zu, meters %zu\n", store->GetDevices().size(), meters.size());
  auto watcher = dm::NewWatcher(std::make_shared<NoBroker>(), bus, store, env);
  auto points = timeseries::NewQueuedLoadwardenRepository(env, std::make_shared<Influx>());

  auto listener =
      brackenfold::event::NewListener(env, bus, {dm::NewDeviceChangeEventHandler(store)});
  auto tasks = brackenfold::task::NewManager(
      brackenfold::task::Combine({prime::observer::TaskObserver(*observer),
                                  dm::TaskStore(store),
                                  {dm::TaskWatcher(watcher)}}),
      env);
  {
    base::SimulatedEnvironment::Hold hold(env);
    if (auto r = listener->Start(); !r) return Fail(r.error().Text());
    if (auto r = tasks->Start(); !r) return Fail(r.error().Text());
    if (auto r = points->Start(); !r) return Fail(r.error().Text());
  }

  auto print = [&](int day) {
    const long inUse = base::testing::HeapInUseKiB(), anonymous = base::testing::AnonymousKiB();
    std::printf("%-6d %14ld %14ld\n", day, inUse, anonymous);
    std::fflush(stdout);
  };
  std::printf("%-6s %14s %14s\n", "day", "in use (KiB)", "RssAnon (KiB)");
  print(0);

  std::mt19937 random(1);
  std::normal_distribution<double> noise(0, 50);
  const auto wall = std::chrono::steady_clock::now();
  const long secondsADay = 24L * 3600;
  long written = 0;
  for (int day = 1; day <= days; ++day) {
    for (long s = 0; s < secondsADay; ++s) {
      // Two reports a second from every meter, the clock moved once between them.
      for (auto half : {0ms, 500ms}) {
        const base::Time t = env.Now().Add(half);
        for (std::size_t d = 0; d < meters.size(); ++d) {
          const double w = 1500 + 400 * static_cast<double>(d % 5) + noise(random);
          store->recordPower(*meters[d], w, t, dm::Flow::kNet);
          if (d == 0) store->recordAmperage(*meters[d], {{"i1", w / 230}, {"i2", 7}, {"i3", 9}}, t);
        }
      }
      // A guard's point every 30 s, as the balance guard writes its recommendations.
      if (s % 30 == 0) {
        auto p = timeseries::NewPoint("balancing_recommendations",
                                      {{"source", "balance_guard"}, {"device_id", "2"}},
                                      {{"current", 16.0}}, env.Now());
        if (p) {
          (void)points->WriteDataPoints({*std::move(p)});
          ++written;
        }
      }
      env.Advance(1s);
    }
    if (day == 1 || day == 2 || day == 7 || day == 14 || day == days) print(day);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  std::printf("%-40s %12ld\n", "points written", written);
  std::printf("%-40s %12.1f\n", "wall time (s)", seconds);
  (void)tasks->Stop();
  (void)listener->Stop();
  (void)points->Stop();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
