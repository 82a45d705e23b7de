#include "internal/energyprice/routes.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "ampwise/price/schedule.h"
#include "ampwise/price/tariff.h"
#include "base/json.h"
#include "base/time.h"
#include "brackenfold/config/handlers.h"
#include "brackenfold/config/routes.h"
#include "brackenfold/config/setting.h"
#include "brackenfold/config/validate.h"
#include "trelkit/message.h"

namespace loadwarden::energyprice {
namespace {

namespace fwconfig = brackenfold::config;
namespace price = ampwise::price;
namespace router = brackenfold::router;
using base::Error;
using base::Fail;
using base::Result;

const std::string kService(kServiceName);
// Kept byte for byte, "configre" included, for the hub's peers (the app) that receive it in the
// error reply.
constexpr char kConfigureFailed[] = "{}: failed to configre energy price";

// The value of "cmd.energy_price.get_aggregated_schedule_report"; "to" may be left out.
struct rangeRequest {
  base::Time From;
  base::Time To;
};

// The value of "cmd.config.configure_energy_price".
struct ConfigurationRequest {
  price::DeliveryArea DeliveryArea;
  double VatRate = 0;
  std::string EnergyOperator;
  std::optional<price::EnergyTariff> ManualTariff;
};

}  // namespace
}  // namespace loadwarden::energyprice

template <>
struct base::json::Fields<loadwarden::energyprice::rangeRequest> {
  using R = loadwarden::energyprice::rangeRequest;
  static constexpr auto value = std::tuple{Field("from", &R::From), Field("to", &R::To)};
};

template <>
struct base::json::Fields<loadwarden::energyprice::ConfigurationRequest> {
  using R = loadwarden::energyprice::ConfigurationRequest;
  static constexpr auto value = std::tuple{
      Field("delivery_area", &R::DeliveryArea),
      Field("vat_rate", &R::VatRate),
      Field("energy_operator", &R::EnergyOperator),
      Field("manual_tariff", &R::ManualTariff),
  };
};

namespace loadwarden::energyprice {

namespace {

template <typename T>
router::ProcessResult Reply(std::string type, const T& value, const trelkit::Message& request) {
  return trelkit::NewObjectMessage(std::move(type), kService, value, {}, std::nullopt,
                                   request.Payload.get());
}

router::Routing Command(std::string type, router::MessageProcessor processor,
                        std::vector<router::MessageHandlerOption> options = {}) {
  return router::NewRouting(router::NewMessageHandler(std::move(processor), std::move(options)),
                            router::ForService(kService), router::ForType(std::move(type)));
}

router::Routing PriceReportRoute(std::shared_ptr<Manager> manager) {
  return Command(
      "cmd.energy_price.get_report",
      [manager = std::move(manager)](const trelkit::Message& m) -> router::ProcessResult {
        auto report = manager->PriceReport();
        if (!report) {
          return Fail(Error::Wrap(report.error(), "{}: failed to retrieve price report", kService));
        }
        return Reply("evt.energy_price.report", *report, m);
      });
}

router::Routing ScheduleReportRoute(std::shared_ptr<Manager> manager) {
  return Command(
      "cmd.energy_price.get_schedule_report",
      [manager = std::move(manager)](const trelkit::Message& m) -> router::ProcessResult {
        // Without a valid schedule the app gets an empty report, never an error.
        auto report = manager->ScheduleReport();
        if (!report || !*report)
          return Reply("evt.energy_price.schedule_report", price::ScheduleReport{}, m);
        return Reply("evt.energy_price.schedule_report", **report, m);
      });
}

router::Routing CloudScheduleReportRoute(std::shared_ptr<Manager> manager) {
  auto handler = router::NewMessageHandler(
      [manager = std::move(manager)](const trelkit::Message& m) -> router::ProcessResult {
        auto report = price::ReadScheduleReport(m.Payload->GetRawObjectValue());
        if (!report) {
          return Fail(Error::Wrap(report.error(),
                                  "{}: provided price schedule has an incorrect format", kService));
        }
        if (auto r = manager->UpdateScheduleReport(std::move(*report)); !r) {
          return Fail(Error::Wrap(r.error(), "{}: failed to update price schedule", kService));
        }
        return nullptr;
      },
      router::WithSilentErrors());
  return router::NewRouting(
      std::move(handler), router::ForService(kService),
      router::ForType("evt.energy_price.schedule_report"),
      router::Or({router::ForTopic(std::string(kCloudReportTopic)),
                  router::ForTopic(std::string(kCloudReportTopicCompressed))}));
}

Result<void> ValidateRange(const rangeRequest& r) {
  if (r.From.IsZero()) return Fail("request: missing 'from' timestamp");
  if (!r.To.IsZero() && r.To.Before(r.From)) {
    return Fail("request: 'from' timestamp is after 'to' timestamp");
  }
  return {};
}

router::Routing AggregatedScheduleRoute(std::shared_ptr<Manager> manager) {
  return Command(
      "cmd.energy_price.get_aggregated_schedule_report",
      [manager = std::move(manager)](const trelkit::Message& m) -> router::ProcessResult {
        rangeRequest range;
        if (auto r = m.Payload->GetObjectValue(range); !r) {
          return Fail(
              Error::Wrap(r.error(), "{}: provided request has an incorrect format", kService));
        }
        if (auto r = ValidateRange(range); !r) {
          return Fail(Error::Wrap(r.error(), "{}: provided request is invalid", kService));
        }
        auto schedule = manager->AggregatedPriceSchedule(range.From, range.To);
        if (!schedule) {
          return Fail(Error::Wrap(schedule.error(),
                                  "{}: failed to retrieve aggregated schedule report", kService));
        }
        // Null when no day piece lies in the range.
        return Reply("evt.energy_price.aggregated_schedule_report", *schedule, m);
      });
}

// Publishes the four change events, then logs the four new values, in the settings' order.
void AnnounceConfiguration(brackenfold::event::Manager& bus, const ConfigurationRequest& r) {
  for (auto setting : kPriceSettings) {
    bus.Publish(fwconfig::NewConfigurationChangeEvent(kService, std::string(setting)));
  }
  const trelkit::AnyValue values[] = {r.DeliveryArea, r.VatRate, r.EnergyOperator,
                                      trelkit::ObjectValue{base::json::Write(r.ManualTariff)}};
  for (std::size_t i = 0; i < std::size(kPriceSettings); ++i) {
    fwconfig::detail::AnnounceChange(kService, std::string(kPriceSettings[i]), {}, values[i]);
  }
}

// The member `name` of `object`, matched as the reader matches it, in either letter case; null
// when there is none.
const base::json::OrderedValue* Member(const base::json::OrderedValue& object,
                                       std::string_view name) {
  for (const auto& item : object.items()) {
    if (base::json::detail::EqualFoldASCII(item.key(), name)) return &item.value();
  }
  return nullptr;
}

// The path of the first null among the members `names` of `object`; nullopt when there is none.
std::optional<std::string> NullMember(const base::json::OrderedValue& object, std::string_view path,
                                      std::initializer_list<std::string_view> names) {
  if (!object.is_object()) return std::nullopt;  // the reader refuses the wrong type
  for (auto name : names) {
    if (const auto* v = Member(object, name); v && v->is_null())
      return fmt::format("{}.{}", path, name);
  }
  return std::nullopt;
}

// A null inside the tariff would be read as its member's empty value, a tariff valid from the
// year 1 or without rules; only "valid_to" may be null, an open end.
std::optional<std::string> NullInTariff(const base::json::OrderedValue& tariff) {
  if (auto found = NullMember(tariff, "manual_tariff", {"valid_from", "rules"})) return found;
  const auto* rules = tariff.is_object() ? Member(tariff, "rules") : nullptr;
  if (!rules || !rules->is_array()) return std::nullopt;
  for (std::size_t i = 0; i < rules->size(); ++i) {
    const auto path = fmt::format("manual_tariff.rules[{}]", i);
    if ((*rules)[i].is_null()) return path;
    std::optional<std::string> found;
    std::apply(
        [&](const auto&... field) {
          ((found = found ? found : NullMember((*rules)[i], path, {field.name})), ...);
        },
        base::json::Fields<price::EnergyTariffRule>::value);
    if (found) return found;
  }
  return std::nullopt;
}

// The request sets the four settings at once, so a value that leaves one out (a member missing or
// null, or an object of other members) would store that setting's empty value: it is refused.
// Only the manual tariff may be null, and one left out is null; a null inside it is refused too.
Result<void> ReadConfigurationRequest(const trelkit::TrelMessage& m, ConfigurationRequest& out) {
  if (m.ValueObj.empty()) return m.GetObjectValue(out);  // its error for a missing value
  auto value = base::json::ParseOrdered(m.ValueObj);
  if (!value) return Fail(value.error());
  if (!value->is_object()) {
    return Fail(base::json::detail::AtTop(base::json::detail::TypeError(*value, "object")));
  }
  std::optional<Error> refused;
  std::apply(
      [&](const auto&... field) {
        auto check = [&](std::string_view name) {
          if (refused || name == "manual_tariff") return;
          const auto* member = Member(*value, name);
          if (!member || member->is_null()) {
            refused = Error::Kind(base::ErrorKind::kInvalid, "json: member \"{}\" is {}", name,
                                  member ? "null" : "missing");
          }
        };
        (check(field.name), ...);
      },
      base::json::Fields<ConfigurationRequest>::value);
  if (refused) return Fail(*refused);
  if (const auto* tariff = Member(*value, "manual_tariff")) {
    if (auto null = NullInTariff(*tariff))
      return Fail(Error::Kind(base::ErrorKind::kInvalid, "json: member \"{}\" is null", *null));
  }
  return base::json::ReadInto(*value, out);
}

router::Routing ConfigureRoute(std::shared_ptr<ConfigService> cfg,
                               std::shared_ptr<brackenfold::event::Manager> bus) {
  return Command(
      "cmd.config.configure_energy_price",
      [cfg = std::move(cfg),
       bus = std::move(bus)](const trelkit::Message& m) -> router::ProcessResult {
        ConfigurationRequest request;
        if (auto r = ReadConfigurationRequest(*m.Payload, request); !r) {
          return Fail(Error::Wrap(
              r.error(), "{}: provided price configuration schedule has an incorrect format",
              kService));
        }
        if (auto r = ValidateDeliveryArea(request.DeliveryArea); !r) {
          return Fail(Error::Wrap(r.error(), "{}: invalid delivery area", kService));
        }
        if (auto r = ValidateVatRate(request.VatRate); !r) {
          return Fail(Error::Wrap(r.error(), "{}: invalid vat rate", kService));
        }
        if (auto r = ValidateEnergyOperator(request.EnergyOperator); !r) {
          return Fail(Error::Wrap(r.error(), "{}: invalid energy operator", kService));
        }
        // One save for the four settings, so the file never holds a mix of old and new ones.
        if (auto r = cfg->ConfigureEnergyPrice(request.DeliveryArea, request.VatRate,
                                               request.EnergyOperator, request.ManualTariff);
            !r) {
          return Fail(Error::Wrap(r.error(), kConfigureFailed, kService));
        }
        // Every setting is announced, changed or not: the handler's refresh decides.
        AnnounceConfiguration(*bus, request);
        return Reply("evt.config.report", cfg->GetEnergyPriceConfig(), m);
      });
}

std::vector<router::Routing> Settings(const std::shared_ptr<ConfigService>& cfg,
                                      const std::shared_ptr<brackenfold::event::Manager>& bus) {
  return router::Combine({
      fwconfig::RouteRows(cfg, bus, settings::kDeliveryArea, settings::kVatRate,
                          settings::kEnergyOperator, settings::kManualTariff),
      {
          // Reporting cannot be switched off: a set is accepted and changes nothing.
          fwconfig::RouteCmdConfigGetBool(kService, "reporting_enabled", [] { return true; }),
          fwconfig::RouteCmdConfigSetBool(kService, "reporting_enabled",
                                          [](const bool&) -> Result<void> { return {}; }),
      },
      // The durations: read when the objects are built or at each refresh, never announced.
      fwconfig::RouteRows(cfg, bus, settings::kReportingInterval, settings::kRefreshTimeout,
                          settings::kRefreshBackoff, settings::kScheduleRetention),
  });
}

}  // namespace

Result<void> ValidateDeliveryArea(const price::DeliveryArea& area) {
  if (area.size() > 4) return Fail("validator: delivery area is too long");
  return {};
}

Result<void> ValidateEnergyOperator(const std::string& energyOperator) {
  static const fwconfig::Validator<std::string> kFreeText = fwconfig::FreeText("energy_operator");
  return kFreeText(energyOperator);
}

Result<void> ValidateVatRate(const double& rate) {
  // Written so that a rate that is no number fails too.
  if (rate >= 0 && rate <= 100) return {};
  return Fail("validator: vat rate must be between 0 and 100 including, {:.2f} was given", rate);
}

std::vector<router::Routing> Route(std::shared_ptr<ConfigService> cfg,
                                   std::shared_ptr<Manager> manager,
                                   std::shared_ptr<brackenfold::event::Manager> eventManager) {
  std::vector<router::Routing> routes = {
      PriceReportRoute(manager),
      ScheduleReportRoute(manager),
      CloudScheduleReportRoute(manager),
      AggregatedScheduleRoute(manager),
      fwconfig::RouteCmdConfigGetReport(kService, [cfg] { return cfg->GetEnergyPriceConfig(); }),
  };
  for (auto& r : Settings(cfg, eventManager)) routes.push_back(std::move(r));
  routes.push_back(ConfigureRoute(cfg, eventManager));
  return routes;
}

}  // namespace loadwarden::energyprice
