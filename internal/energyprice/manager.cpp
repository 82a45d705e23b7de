/*
 * Keeps an energy price schedule in step with the configured delivery area, operator, VAT rate and
 * tariff, and publishes it and the price report drawn from it. SendReport drives the cycle: it
 * calls Refresh, which asks the cloud for a schedule when the stored one no longer fits or its
 * next update has passed, and blocks until an answer is announced. That answer comes in through
 * UpdateScheduleReport, which checks and stores it and then publishes the event the blocked call
 * waits for, so the two must run on different threads. Schedules, failure counts and the last
 * price report live in the shared State; the settings are read afresh on each use.
 */
#include "internal/energyprice/manager.h"

#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/stop_signal.h"
#include "internal/energyprice/state.h"
#include "trelkit/message.h"

namespace loadwarden::energyprice {

namespace event = brackenfold::event;
namespace price = ampwise::price;
using base::Error;
using base::Fail;
using base::Result;

namespace {

// The cloud prices in hundredths of the currency.
constexpr std::int64_t kRequestScale = 100;

// Kept byte for byte, "failed send" included, for the hub's peers that read it in the log.
constexpr char kSendOnRefreshFailed[] = "{}: failed send schedule report on refresh";

// Whether the schedule fits the parameters at `t`. A manual tariff is compared after both sides
// are brought to the schedule's scale: the cloud echoes the tariff and normalisation rescales it,
// so a tariff configured at another scale would otherwise never match its stored copy and every
// tick would ask the cloud again.
bool fits(const price::Schedule* s, const base::Time& t, const price::ScheduleParameters& p) {
  // The tariff comparison below needs a schedule, a wanted tariff and a positive scale to convert
  // to. With an operator set, or without a manual tariff, there is nothing to rescale and ValidFor
  // decides alone.
  if (s == nullptr || !p.Operator.empty() || p.EnergyTariffs.empty() || s->Scale <= 0)
    return price::ValidFor(s, t, p);
  // Copies, because UnifyScale changes its argument in place while the stored schedule is shared
  // and const. With a tariff configured at scale 100 and a schedule at 10000, both sides are
  // brought to 10000 before they are compared.
  price::EnergyTariffs wanted = p.EnergyTariffs;
  price::EnergyTariffs stored = s->EnergyTariffs;
  price::UnifyScale(wanted, s->Scale);
  price::UnifyScale(stored, s->Scale);
  if (!price::Equal(stored, wanted)) return false;
  price::ScheduleParameters rest = p;
  rest.EnergyTariffs.clear();  // matched above
  return price::ValidFor(s, t, rest);
}

// Evaluates fits first, so NextUpdate is read only from a report that passed it. The comparison is
// strict: a report due at 13:00:00 is not yet due at exactly that instant, only after it.
bool needsUpdate(const price::ScheduleReport* r, const base::Time& t,
                 const price::ScheduleParameters& p) {
  return !fits(r, t, p) || r->NextUpdate < t;
}

class manager final : public Manager {
 public:
  manager(std::shared_ptr<trelkit::Publisher> mqtt, std::shared_ptr<ConfigService> cfg,
          std::shared_ptr<State> state, std::shared_ptr<event::Manager> eventManager,
          std::string topic, const base::StopSignal& serviceStop, const base::Clock& clock)
      : mqtt_(std::move(mqtt)),
        cfgSrv_(std::move(cfg)),
        state_(std::move(state)),
        eventManager_(std::move(eventManager)),
        topic_(std::move(topic)),
        serviceStop_(serviceStop),
        clock_(clock) {}

  Result<std::shared_ptr<const price::Schedule>> ActivePriceSchedule() override {
    auto report = getValidScheduleReport();
    if (!report) return Fail(report.error());
    // Converts the pointer from the report to its schedule base; both share ownership, so nothing
    // is copied and the schedule stays alive as long as the caller holds it.
    return std::shared_ptr<const price::Schedule>(*report);
  }

  // Joins the stored pieces between the two times into one schedule. A valid active schedule is
  // required even for a range in the past, since its time zone is handed to the state for the
  // lookup; UTC stands in when it names none. No pieces to combine gives an empty optional, not an
  // error.
  Result<std::optional<price::Schedule>> AggregatedPriceSchedule(const base::Time& from,
                                                                 const base::Time& to) override {
    const price::DeliveryArea area = cfgSrv_->GetEnergyPriceDeliveryArea();
    if (area.empty()) return Fail("price manager: delivery area is not configured");
    auto active = ActivePriceSchedule();
    if (!active) return Fail("price manager: cannot retrieve the active schedule");
    const base::Zone zone = (*active)->Timezone.value_or(base::Zone::UTC());
    auto pieces = state_->aggregatedSchedules(area, from, to, zone);
    if (!pieces)
      return Fail(Error::Wrap(pieces.error(),
                              "price manager: failed to retrieve aggregated price schedules"));
    std::optional<price::Schedule> combined = price::Combine(*pieces);
    if (!combined) return std::optional<price::Schedule>{};
    if (!combined->Timezone) {
      // Pieces stored without a zone carry only their value.
      for (price::Price& p : combined->Prices) {
        // Only a price with a positive value and no components at all is filled in: a Value of 25
        // with zero spot price, VAT and fee gets a SpotPrice of 25. A price with any component set
        // is left alone. This happens before Normalize so that it works on the completed prices.
        if (p.SpotPrice == 0 && p.VAT == 0 && p.OperatorFee == 0 && p.Value > 0)
          p.SpotPrice = p.Value;
      }
    }
    return std::optional<price::Schedule>(price::Normalize(std::move(*combined)));
  }

  bool IsConfigured() override { return !cfgSrv_->GetEnergyPriceDeliveryArea().empty(); }

  // Fails when the schedule is missing or outdated, whereas SendReport builds its report from
  // whatever is stored.
  Result<price::Report> PriceReport() override {
    auto report = getValidScheduleReport();
    if (!report) return Fail(report.error());
    return price::PriceReport(report->get(), clock_.Now());
  }

  // Does nothing while the stored schedule is current or the back-off runs. Otherwise the schedule
  // report is sent whether or not the request succeeded; a failure to send it is only logged, so
  // the caller gets the outcome of the request.
  Result<void> Refresh() override {
    auto stored = state_->scheduleReport();
    if (!needsUpdate(stored.get(), clock_.Now(), getValidScheduleParameters())) return {};
    if (shouldBackOff()) return {};
    Result<void> result = request();
    if (auto sent = SendScheduleReport(); !sent) {
      base::log::Error(fmt::format(kSendOnRefreshFailed, kServiceName),
                       {{"error", sent.error().Text()}});
    }
    return result;
  }

  Result<std::shared_ptr<const price::ScheduleReport>> ScheduleReport() override {
    return getValidScheduleReport();
  }

  // A failed refresh does not stop the report: the price can change with the clock alone while the
  // stored schedule stays the same.
  Result<void> SendReport() override {
    if (auto r = Refresh(); !r) {
      base::log::Error("price manager: failed to refresh the price schedule",
                       {{"error", r.error().Text()}});
    }
    auto stored = state_->scheduleReport();
    price::Report report = price::PriceReport(stored.get(), clock_.Now());
    if (report == state_->priceReport()) return {};
    auto msg =
        trelkit::NewObjectMessage("evt.energy_price.report", std::string(kServiceName), report);
    // Published before it is stored. If publishing fails, the state still holds the previous
    // report, so the next call sees the difference again and retries.
    if (auto r = mqtt_->PublishToTopic(topic_, *msg, trelkit::Delivery::kKept); !r)
      return Fail(Error::Wrap(r.error(), "price manager: failed to publish price report"));
    if (auto r = state_->updatePriceReport(report); !r)
      return Fail(Error::Wrap(r.error(), "price manager: failed to persist a new price report"));
    return {};
  }

  Result<void> SendScheduleReport() override {
    auto valid = getValidScheduleReport();
    const price::ScheduleReport empty{};
    // Without a valid schedule a default report goes out in its place, so an outdated one is never
    // sent. The reference points into the object held by valid, which must therefore stay in scope
    // until the message is built.
    const price::ScheduleReport& report = valid ? **valid : empty;
    auto msg = trelkit::NewObjectMessage("evt.energy_price.schedule_report",
                                         std::string(kServiceName), report);
    if (auto r = mqtt_->PublishToTopic(topic_, *msg, trelkit::Delivery::kKept); !r)
      return Fail(Error::Wrap(r.error(), "price manager: failed to publish schedule report"));
    return {};
  }

  Result<void> UpdateScheduleReport(price::ScheduleReport report) override {
    // Stored before the event goes out, so a refresh woken by it already finds the new report in
    // the state when it sends the schedule on.
    Result<void> result = accept(std::move(report));
    // Every waiting refresh ends here, whatever became of the report.
    eventManager_->Publish(event::New(std::string(kEventDomain), std::string(kEventRefresh)));
    return result;
  }

 private:
  // Adds the manual tariff only when no operator is set, so the operator and the tariffs are never
  // both filled. fits relies on the same split.
  price::ScheduleParameters getValidScheduleParameters() const {
    price::ScheduleParameters p{
        .DeliveryArea = cfgSrv_->GetEnergyPriceDeliveryArea(),
        .Operator = cfgSrv_->GetEnergyPriceEnergyOperator(),
        .VATRate = cfgSrv_->GetEnergyPriceVatRate(),
        .EnergyTariffs = {},
    };
    if (p.Operator.empty()) {
      if (auto tariff = cfgSrv_->GetEnergyPriceManualTariff()) p.EnergyTariffs.push_back(*tariff);
    }
    return p;
  }

  Result<std::shared_ptr<const price::ScheduleReport>> getValidScheduleReport() const {
    const price::ScheduleParameters p = getValidScheduleParameters();
    if (p.DeliveryArea.empty()) return Fail("price manager: delivery area is not configured");
    auto stored = state_->scheduleReport();
    if (!fits(stored.get(), clock_.Now(), p))
      return Fail("price manager: missing or outdated schedule");
    return stored;
  }

  // The first failure is retried without delay; from a counter of 2 on, the back-off counts from
  // the last refresh. With 45 minutes and a last refresh at 10:00, requests are held until 10:45
  // and allowed at that very instant.
  bool shouldBackOff() const {
    if (state_->failureCounter() <= 1) return false;
    return state_->lastRefresh().Add(cfgSrv_->GetEnergyPriceRefreshBackoff()).After(clock_.Now());
  }

  // The part of Refresh after which the schedule report is always sent.
  Result<void> request() {
    if (cfgSrv_->GetEnergyPriceDeliveryArea().empty()) return {};
    // Subscribed before the request goes out, so that no answer can slip past.
    event::Waiter answered = eventManager_->WaitFor(
        cfgSrv_->GetEnergyPriceRefreshTimeout(), {event::WaitForDomain(std::string(kEventDomain)),
                                                  event::WaitForClass(std::string(kEventRefresh))});
    const price::ScheduleParameters p = getValidScheduleParameters();
    const price::ScheduleRequest body{
        .DeliveryArea = p.DeliveryArea,
        .Operator = p.Operator,
        .VATRate = p.VATRate,
        .EnergyTariffs = p.EnergyTariffs,
        .Scale = kRequestScale,
    };
    auto msg = trelkit::NewObjectMessage("cmd.energy_price.get_schedule_report",
                                         std::string(kServiceName), body);
    // A failed publish returns without recording a refresh failure here, so it does not itself
    // lead towards the back-off.
    if (auto r = mqtt_->PublishToTopic(kCloudRequestTopic, *msg, trelkit::Delivery::kKept); !r)
      return Fail(
          Error::Wrap(r.error(), "price manager: failed to publish schedule request message"));
    const std::stop_token stop = serviceStop_.Token();
    // Any refresh event ends the wait, also one for a report that accept turned down. That case
    // returns success here because accept has already recorded the failure, and recording it again
    // would count it twice.
    if (answered.Get(stop)) return {};
    // The service is stopping: the cloud did not fail, and nothing waits for its answer now.
    if (stop.stop_requested()) return {};
    if (auto r = state_->recordRefreshFailure(); !r)
      return Fail(Error::Wrap(
          r.error(),
          "price manager: failed to update state when schedule request message timed out"));
    return Fail(Error::Kind(base::ErrorKind::kTimeout,
                            "price manager: schedule request message timed out"));
  }

  // Checks the report against the settings as they are now, not as they were when the request went
  // out. If the VAT rate changes in between, an answer for the old rate is judged by the new one.
  // A rejected report leaves the stored schedule untouched.
  Result<void> accept(price::ScheduleReport report) {
    if (!fits(&report, clock_.Now(), getValidScheduleParameters())) {
      if (auto r = state_->recordRefreshFailure(); !r)
        return Fail(Error::Wrap(r.error(),
                                "price manager: failed to update state when received an "
                                "outdated price schedule report"));
      return Fail("price manager: received an outdated price schedule report");
    }
    if (auto r = state_->updateScheduleReport(std::move(report)); !r)
      return Fail(Error::Wrap(r.error(), "price manager: failed to persist a new schedule report"));
    return {};
  }

  const std::shared_ptr<trelkit::Publisher> mqtt_;
  const std::shared_ptr<ConfigService> cfgSrv_;
  const std::shared_ptr<State> state_;
  const std::shared_ptr<event::Manager> eventManager_;
  const std::string topic_;
  // The stop signal and the clock are held by reference and come from the environment given to
  // NewManager, which must outlive the manager.
  const base::StopSignal& serviceStop_;
  const base::Clock& clock_;
};

}  // namespace

Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<trelkit::Publisher> mqtt,
                                            std::shared_ptr<ConfigService> cfg,
                                            std::shared_ptr<brackenfold::database::Database> db,
                                            std::shared_ptr<event::Manager> eventManager,
                                            std::string topic, base::Environment& env) {
  // The state takes its own copy of cfg, because the pointer is moved into the manager further
  // down. A state that cannot be created ends here with its error, before any manager exists.
  auto state = NewState(cfg, std::move(db), env);
  if (!state) return Fail(state.error());
  return std::shared_ptr<Manager>(
      std::make_shared<manager>(std::move(mqtt), std::move(cfg), std::move(*state),
                                std::move(eventManager), std::move(topic), env.Stop(), env));
}

}  // namespace loadwarden::energyprice
