#pragma once
// An energy price ConfigService for tests: every row held in memory from its fallback, every set
// recorded by the row's name (brackenfold/config/testing/fake_settings.h), with delivery area
// "NO1" and 25 % VAT put in place at the start (a configured household). The configure command
// stores its four rows as one, without a recorded set, counts its saves and fails when told to.
//
//   auto cfg = std::make_shared<FakeConfigService>();
//   cfg->Put(settings::kRefreshTimeout, 0s);
//   cfg->Update([](auto& e) { e.failConfigure = true; });
//
// Thread-safe: routes run on the router's workers while the manager and the test read.
#include <optional>
#include <string>

#include "base/error.h"
#include "brackenfold/config/testing/fake_settings.h"
#include "internal/energyprice/config_service.h"

namespace loadwarden::energyprice::testing {

struct FakeConfigExtras {
  int configures = 0;          // the configure command's saves
  bool failConfigure = false;  // "config: disk full", nothing stored
};

class FakeConfigService final
    : public brackenfold::config::testing::FakeSettings<ConfigService, FakeConfigExtras> {
 public:
  FakeConfigService() {
    Put(settings::kDeliveryArea, "NO1");
    Put(settings::kVatRate, 25);
  }

  base::Result<void> ConfigureEnergyPrice(
      const ampwise::price::DeliveryArea& area, const double& vatRate,
      const std::string& energyOperator,
      const std::optional<ampwise::price::EnergyTariff>& tariff) override {
    auto held = Hold();
    if (Extra().failConfigure) return base::Fail("config: disk full");
    Put(settings::kDeliveryArea, area);
    Put(settings::kVatRate, vatRate);
    Put(settings::kEnergyOperator, energyOperator);
    Put(settings::kManualTariff, tariff);
    Update([](FakeConfigExtras& e) { ++e.configures; });
    return {};
  }
  // The four price settings; the durations' texts are left empty.
  EnergyPriceConfig GetEnergyPriceConfig() const override {
    auto held = Hold();
    EnergyPriceConfig c;
    c.DeliveryArea = GetEnergyPriceDeliveryArea();
    c.VatRate = GetEnergyPriceVatRate();
    c.EnergyOperator = GetEnergyPriceEnergyOperator();
    c.ManualTariff = GetEnergyPriceManualTariff();
    return c;
  }
};

}  // namespace loadwarden::energyprice::testing
