/*
 * Runs the price manager against a real store in a temporary directory, the real event bus and a
 * fake wall clock, with the configuration and the broker replaced by fakes. The broker's callback
 * plays the cloud: when a request is published, it hands a prepared report to UpdateScheduleReport
 * on the same thread, so the answer lands while Refresh is still inside its publish. Tests put
 * settings and stored records in place, call Start so the manager loads them, then drive it and
 * look at the messages sent and the records left behind. Settings may also change after Start and
 * take effect on the next call.
 */
#include "internal/energyprice/manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/testing/environment.h"
#include "brackenfold/database/database.h"
#include "brackenfold/database/testing/temp_dir.h"
#include "internal/devicemanager/testing/recording_publisher.h"
#include "internal/energyprice/testing/fake_config_service.h"

namespace loadwarden::energyprice {
namespace {

namespace price = ampwise::price;
namespace event = brackenfold::event;
namespace database = brackenfold::database;
using namespace std::chrono_literals;

constexpr std::string_view kOwnTopic = "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1";

// The zone is loaded on first use because kNow below needs it while the file's constants are still
// being initialised.
const base::Zone& Oslo() {
  static const base::Zone zone = *base::Zone::Load("Europe/Oslo");
  return zone;
}

// 2025-03-10 is a Monday; the clock stands at 10:30 Oslo time.
base::Time At(int day, int hour, int min = 0) {
  // Oslo is one hour ahead of UTC on the days used here, so At(10, 0) is 23:00 UTC on the 9th.
  // Summer time begins on 30 March 2025, so these days have 24 hours each, which the counts of 24,
  // 48 and 72 prices rest on.
  return base::Time::Date(2025, 3, day, hour, min, 0, 0, Oslo());
}
const base::Time kNow = At(10, 10, 30);

// What happened, in order, across the bus and the broker.
struct Journal {
  // Needed because two refreshes running at once both write their "wait" entry here.
  std::mutex mu;
  std::vector<std::string> entries;
  void Add(std::string e) {
    std::lock_guard l(mu);
    entries.push_back(std::move(e));
  }
  // Hands out a copy, so a test can walk the entries without holding the lock.
  std::vector<std::string> Entries() {
    std::lock_guard l(mu);
    return entries;
  }
};

// The real bus, with every WaitFor written into the journal.
class JournalBus final : public event::Manager {
 public:
  explicit JournalBus(Journal& journal) : journal_(journal) {}
  void Publish(const event::Event& e) override { bus_->Publish(e); }
  event::Channel Subscribe(const std::string& id, std::size_t buffer,
                           std::vector<event::Filter> filters) override {
    return bus_->Subscribe(id, buffer, std::move(filters));
  }
  void Unsubscribe(const std::string& id) override { bus_->Unsubscribe(id); }
  event::Waiter WaitFor(base::Duration timeout, std::vector<event::Filter> filters) override {
    // Noted before the real wait is created. Answer notes the publishes in the same journal, so
    // the order of the entries shows which of the two the manager did first.
    journal_.Add("wait");
    return bus_->WaitFor(timeout, std::move(filters));
  }

 private:
  Journal& journal_;
  // The bus gets the system environment, not the fixture's, so tests of a silent cloud set a
  // time-out of zero instead of moving the fake clock.
  std::shared_ptr<event::Manager> bus_ = event::NewManager(base::testing::SystemEnvironment(), 10);
};

// Hourly prices from `first` for `hours`, as the cloud sends them (times in UTC, not sorted
// by anything but their start).
price::ScheduleReport CloudReport(const base::Time& first, int hours, base::Time nextUpdate,
                                  price::DeliveryArea area = "NO1") {
  // Area NO1 and VAT rate 25 agree with what the fake configuration yields, so the manager accepts
  // the report unless a test changes one of them.
  price::ScheduleReport r;
  r.DeliveryArea = std::move(area);
  r.Timezone = Oslo();
  r.Currency = "NOK";
  r.Scale = 100;
  r.EnergyUnit = "kWh";
  r.VatRate = 25;
  // The spot price rises by one each hour, so a price tells which hour it belongs to: in a report
  // starting at At(10, 0), the hour from 10:00 local time costs 110 and midnight of the 11th costs
  // 124.
  for (int h = 0; h < hours; ++h) {
    const base::Time from = first.Add(std::chrono::hours(h)).UTC();
    r.Prices.push_back(price::Price{.From = from,
                                    .To = from.Add(1h),
                                    .Value = 0,
                                    .SpotPrice = 100 + h,
                                    .OperatorFee = 0,
                                    .VAT = 0,
                                    .Classification = ""});
  }
  r.NextUpdate = nextUpdate;
  return r;
}

// Holds everything one manager needs. Members are declared in order of dependence: the environment
// uses the clock, the store uses the environment and the directory, and the bus keeps a reference
// to the journal. The manager comes last and is therefore released first. `domain` opens the same
// records the manager uses, so tests can seed and inspect its state directly.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    auto opened = database::NewDatabase(dir.path(), *env);
    // The ASSERT macros return from the function, which a constructor does not allow, so this can
    // only be an EXPECT.
    EXPECT_TRUE(opened.has_value());
    db = *opened;
    domain = database::NewDomainDatabase("energy_price", db);
  }

  // Builds the manager over what the database holds now.
  void Start() {
    // The manager receives the publisher held at this moment. A test that swaps the publisher must
    // call Start afterwards, or the manager goes on using the old one.
    auto m = NewManager(publisher, cfg, db, bus, std::string(kOwnTopic), *env);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    manager = *m;
  }

  // Looks at the current publisher's messages, so replacing the publisher starts the counts again
  // from zero.
  std::vector<devicemanager::testing::RecordingPublisher::Message> SentOfType(
      std::string_view type) {
    std::vector<devicemanager::testing::RecordingPublisher::Message> out;
    for (auto& m : publisher->Sent())
      if (m.message.Type == type) out.push_back(m);
    return out;
  }

  // Reads the counter from the store rather than through the manager, which proves it was
  // persisted. A missing record and a failed read both fail the expectation and leave -1.
  std::int32_t StoredCounter() {
    std::int32_t n = -1;
    EXPECT_TRUE(domain->Get("state", "failureCounter", n).value_or(false));
    return n;
  }

  // Called by the publisher for every message, on the thread that publishes. Refresh must
  // therefore not hold a lock across its publish that UpdateScheduleReport also takes, or an
  // answered request would deadlock.
  base::Result<void> Answer(const std::string_view topic) {
    journal.Add(std::string("publish ") + std::string(topic));
    if (topic == kCloudRequestTopic) {
      // Returns before the answer is delivered: a request that could not be published never
      // reaches the cloud.
      if (failRequest) return base::Fail("broker gone");
      // The outcome is kept aside and the publish still succeeds, because the broker knows nothing
      // of whether the manager accepted the report.
      if (answer) answerResult = manager->UpdateScheduleReport(*answer);
    }
    return {};
  }

  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(kNow);
  // The prices' times and the store's expiries on the fake clock; its stop is never requested here.
  const std::unique_ptr<base::Environment> env = base::NewSystemEnvironmentWithWallClock(*clock);
  database::testing::TempDir dir;
  std::shared_ptr<database::Database> db;
  std::shared_ptr<database::Database> domain;
  // Ten seconds is only a ceiling: an answer arrives within the publish itself, so tests with an
  // answering cloud do not wait that long.
  std::shared_ptr<testing::FakeConfigService> cfg = [] {
    auto c = std::make_shared<testing::FakeConfigService>();
    c->Put(settings::kRefreshTimeout, 10s);
    return c;
  }();
  Journal journal;
  std::shared_ptr<JournalBus> bus = std::make_shared<JournalBus>(journal);
  // The cloud's answer to a request, handed in while the refresh waits; none: silence.
  std::optional<price::ScheduleReport> answer;
  // Empty means no answer was handed in, which differs from an answer the manager refused.
  std::optional<base::Result<void>> answerResult;
  bool failRequest = false;
  std::shared_ptr<devicemanager::testing::RecordingPublisher> publisher =
      std::make_shared<devicemanager::testing::RecordingPublisher>(
          [this](std::string_view topic, const trelkit::TrelMessage&) { return Answer(topic); });
  std::shared_ptr<Manager> manager;
};

// Each row seeds a stored report, a failure count and the time since the last refresh, runs one
// Refresh, and checks what was sent, returned and stored.
TEST_F(ManagerTest, RefreshAsksOnlyWhenNeededAndNotWhileBackingOff) {
  // Covers the 10th and 11th and is due at 13:00 on the 11th, so at 10:30 on the 10th it is both
  // in force and not due. It serves as the stored report and as the cloud's answer.
  const price::ScheduleReport fresh = CloudReport(At(10, 0), 48, At(11, 13));
  struct Case {
    std::string name;
    std::optional<price::ScheduleReport> stored;  // stored normalised, as the manager keeps it
    std::string area;
    std::int32_t counter;
    // Subtracted from kNow to give the stored "lastRefresh"; with two or more failures, 44 minutes
    // still holds the request back and 45 lets it go.
    base::Duration sinceLastRefresh;
    bool cloudAnswers;
    bool failPublish;
    bool requestSent;
    std::string result;  // "" for success
    // Equals requestSent except for "no area", where nothing is asked but an empty report still
    // goes out. Failed rounds send it too.
    bool scheduleReportSent;
  };
  // A stored report is replaced for a different area (NO2 against NO1), a next update already
  // passed (10:00 against 10:30), or prices that ended at midnight. Back-off matters only when a
  // schedule is needed, and being held back counts as success.
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, "NO1", 0, 0s, true, false, true, "", true},
      {"valid and not due", fresh, "NO1", 0, 0s, true, false, false, "", false},
      {"valid, not due, backing off", fresh, "NO1", 5, 1min, true, false, false, "", false},
      {"another area stored", CloudReport(At(10, 0), 48, At(11, 13), "NO2"), "NO1", 0, 0s, true,
       false, true, "", true},
      {"next update passed", CloudReport(At(10, 0), 48, At(10, 10)), "NO1", 0, 0s, true, false,
       true, "", true},
      {"schedule over", CloudReport(At(9, 0), 24, At(11, 13)), "NO1", 0, 0s, true, false, true, "",
       true},
      {"one failure asks at once", std::nullopt, "NO1", 1, 1min, true, false, true, "", true},
      {"second failure backs off", std::nullopt, "NO1", 2, 44min, true, false, false, "", false},
      {"back-off ends exactly", std::nullopt, "NO1", 2, 45min, true, false, true, "", true},
      {"back-off passed", std::nullopt, "NO1", 7, 46min, true, false, true, "", true},
      {"no area", fresh, "", 0, 0s, true, false, false, "", true},
      {"silent cloud", std::nullopt, "NO1", 0, 0s, false, false, true,
       "price manager: schedule request message timed out", true},
      {"publish fails", std::nullopt, "NO1", 0, 0s, true, true, true,
       "price manager: failed to publish schedule request message: broker gone", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one store, so the records of the previous row must go first.
    ASSERT_TRUE(db->Reset().has_value());
    journal.entries.clear();
    if (c.stored) {
      ASSERT_TRUE(domain->Set("state", "scheduleReport", price::Normalize(*c.stored)).has_value());
    }
    ASSERT_TRUE(domain->Set("state", "failureCounter", c.counter).has_value());
    ASSERT_TRUE(domain->Set("state", "lastRefresh", kNow.Add(-c.sinceLastRefresh)).has_value());
    cfg->Put(settings::kDeliveryArea, c.area);
    // With no answer coming, a zero time-out ends the wait at once instead of costing real
    // seconds.
    cfg->Put(settings::kRefreshTimeout, c.cloudAnswers ? 10s : 0s);
    answer = c.cloudAnswers ? std::optional(fresh) : std::nullopt;
    answerResult.reset();
    failRequest = c.failPublish;
    // A fresh publisher drops the previous row's messages; it has to be in place before Start.
    publisher = std::make_shared<devicemanager::testing::RecordingPublisher>(
        [this](std::string_view topic, const trelkit::TrelMessage&) { return Answer(topic); });
    Start();

    auto r = manager->Refresh();
    EXPECT_EQ(r ? "" : r.error().Text(), c.result);
    auto requests = SentOfType("cmd.energy_price.get_schedule_report");
    ASSERT_EQ(requests.size(), c.requestSent ? 1u : 0u);
    EXPECT_EQ(SentOfType("evt.energy_price.schedule_report").size(),
              c.scheduleReportSent ? 1u : 0u);
    if (c.requestSent) {
      EXPECT_EQ(requests[0].topic, kCloudRequestTopic);
      EXPECT_EQ(requests[0].message.Service, "energy_price");
      // The wait is in place before the request goes out.
      const std::vector<std::string> begin = {"wait", "publish " + std::string(kCloudRequestTopic)};
      auto entries = journal.Entries();
      ASSERT_GE(entries.size(), 2u);
      // Further entries may follow, such as the schedule report on the own topic, so just the
      // first two are compared. The size check above keeps the range valid.
      EXPECT_EQ(std::vector(entries.begin(), entries.begin() + 2), begin);
    }
    // The row with the failing publish is left out because its answer was never delivered.
    if (c.requestSent && c.cloudAnswers && !c.failPublish) {
      ASSERT_TRUE(answerResult.has_value());
      EXPECT_TRUE(answerResult->has_value());
      // An accepted report clears earlier failures whatever their number, for example from 7 to 0.
      EXPECT_EQ(StoredCounter(), 0);
      EXPECT_TRUE(manager->ScheduleReport().has_value());
    }
    if (!c.cloudAnswers) {
      EXPECT_EQ(StoredCounter(), c.counter + 1);
    }
  }
}

// The cloud stays silent here: Refresh fails, but the request was recorded before the wait ended
// and its body can be examined.
TEST_F(ManagerTest, RequestCarriesTheParametersAtScaleHundred) {
  cfg->Put(settings::kEnergyOperator, "");
  cfg->Put(settings::kManualTariff, price::EnergyTariff{.ValidFrom = At(1, 0),
                                                        .ValidTo = std::nullopt,
                                                        .Rules = {{.HourFrom = 0,
                                                                   .HourTo = 0,
                                                                   .Days = {0, 1, 2, 3, 4, 5, 6},
                                                                   .Months = {1, 2, 3},
                                                                   .HolidaysMode = 0,
                                                                   .Price = 35,
                                                                   .Scale = 100}}});
  Start();
  cfg->Put(settings::kRefreshTimeout, 0s);
  ASSERT_FALSE(manager->Refresh().has_value());
  auto requests = SentOfType("cmd.energy_price.get_schedule_report");
  ASSERT_EQ(requests.size(), 1u);
  auto body = requests[0].message.SerializeToJson();
  ASSERT_TRUE(body.has_value());
  // Pins the member order too. With an empty operator, nothing stands between the VAT rate and the
  // tariffs.
  EXPECT_NE(body->find(R"("val":{"delivery_area":"NO1","vat_rate":25,"energy_tariffs":[{)"),
            std::string::npos)
      << *body;
  // The inner scale belongs to the rule, where 35 at scale 100 is 0.35; the last one belongs to
  // the request itself.
  EXPECT_NE(body->find(R"("price":35,"scale":100}]}],"scale":100})"), std::string::npos) << *body;
}

TEST_F(ManagerTest, AnswerForAnotherAreaEndsTheWaitAndCounts) {
  Start();
  answer = CloudReport(At(10, 0), 48, At(11, 13), "NO2");
  cfg->Put(settings::kRefreshTimeout, 10s);  // the answer, not the time-out, must end the wait
  // Refresh succeeds although the report is refused: it waits for a report to be handled, not
  // accepted. The refusal shows in answerResult and in the failure count, which goes from 0 to 1.
  EXPECT_TRUE(manager->Refresh().has_value());
  ASSERT_TRUE(answerResult.has_value());
  ASSERT_FALSE(answerResult->has_value());
  EXPECT_EQ(answerResult->error().Text(),
            "price manager: received an outdated price schedule report");
  EXPECT_EQ(StoredCounter(), 1);
  EXPECT_EQ(manager->ScheduleReport().error().Text(),
            "price manager: missing or outdated schedule");
  bool stored = true;
  price::ScheduleReport ignored;
  // False from Get means no such record; value_or(true) makes a failed read fail the test as well.
  EXPECT_FALSE(domain->Get("state", "scheduleReport", ignored).value_or(true)) << stored;
}

TEST_F(ManagerTest, StoredReportPastItsNextUpdateIsAskedAgain) {
  Start();
  // Due at 09:00 while the clock says 10:30. Being due does not make a report unusable: it is
  // stored and gives prices, but the next refresh asks again.
  answer = CloudReport(At(10, 0), 48, At(10, 9));  // due already
  ASSERT_TRUE(manager->Refresh().has_value());
  ASSERT_TRUE(answerResult.has_value() && answerResult->has_value());
  EXPECT_TRUE(manager->PriceReport().has_value());  // stored and usable
  answerResult.reset();
  ASSERT_TRUE(manager->Refresh().has_value());
  EXPECT_EQ(SentOfType("cmd.energy_price.get_schedule_report").size(), 2u);
}

// The clock stands still during both silent rounds, so the back-off runs from 10:30 to 11:15:
// nothing is asked at 11:14, and a request goes out at 11:15.
TEST_F(ManagerTest, TwoSilentRoundsBackOffUntilTheBackoffPassed) {
  Start();
  cfg->Put(settings::kRefreshTimeout, 0s);
  auto requests = [&] { return SentOfType("cmd.energy_price.get_schedule_report").size(); };
  EXPECT_FALSE(manager->Refresh().has_value());
  EXPECT_FALSE(manager->Refresh().has_value());  // the first failure does not hold it back
  EXPECT_EQ(requests(), 2u);
  clock->Advance(44min);
  EXPECT_TRUE(manager->Refresh().has_value());
  EXPECT_EQ(requests(), 2u);
  clock->Advance(1min);
  answer = CloudReport(At(10, 0), 48, At(11, 13));
  cfg->Put(settings::kRefreshTimeout, 10s);
  EXPECT_TRUE(manager->Refresh().has_value());
  EXPECT_EQ(requests(), 3u);
  EXPECT_EQ(StoredCounter(), 0);
}

// The manual tariff is configured in thousandths; the cloud answers in hundredths and echoes the
// tariff, which normalisation stores rescaled.
TEST_F(ManagerTest, ManualTariffAtAnotherScaleStillMatchesTheStoredSchedule) {
  cfg->Put(settings::kManualTariff, price::EnergyTariff{.ValidFrom = At(1, 0),
                                                        .ValidTo = std::nullopt,
                                                        .Rules = {{.HourFrom = 0,
                                                                   .HourTo = 0,
                                                                   .Days = {0, 1, 2, 3, 4, 5, 6},
                                                                   .Months = {3},
                                                                   .HolidaysMode = 0,
                                                                   .Price = 350,
                                                                   .Scale = 1000}}});
  Start();
  price::ScheduleReport report = CloudReport(At(10, 0), 48, At(11, 13));
  report.EnergyTariffs = {*cfg->GetEnergyPriceManualTariff()};
  answer = report;
  ASSERT_TRUE(manager->Refresh().has_value());
  ASSERT_TRUE(answerResult.has_value() && answerResult->has_value())
      << answerResult->error().Text();
  auto now = manager->PriceReport();
  ASSERT_TRUE(now.has_value()) << now.error().Text();
  // The cloud's prices carry no operator fee, so this one comes from the tariff: 350 at scale 1000
  // is 35 at the report's scale of 100. The rule covers all hours of all days in March.
  EXPECT_EQ(now->OperatorFee, 35);
  // With the cloud now silent, a second request would time out and fail the refresh; success shows
  // the stored schedule matched.
  answer.reset();
  ASSERT_TRUE(manager->Refresh().has_value());
  EXPECT_EQ(SentOfType("cmd.energy_price.get_schedule_report").size(), 1u);

  // A different tariff still does not match.
  auto other = *cfg->GetEnergyPriceManualTariff();
  // 360 at scale 1000 is 36 at scale 100, against the stored 35, so the schedule no longer fits
  // the configuration.
  other.Rules[0].Price = 360;
  cfg->Put(settings::kManualTariff, other);
  EXPECT_FALSE(manager->PriceReport().has_value());
}

TEST_F(ManagerTest, UnreadableStoredRecordsStartFromTheirDefaults) {
  auto report = base::json::Write(price::Normalize(CloudReport(At(10, 0), 48, At(11, 13))));
  ASSERT_TRUE(report.has_value());
  std::string gone = *report;
  // The record remains well-formed JSON but names a zone that cannot be loaded, so reading it into
  // a report fails.
  gone.replace(gone.find("Europe/Oslo"), 11, "Europe/Atlantis");
  ASSERT_TRUE(domain->Set("state", "scheduleReport", base::json::Parse(gone).value()).has_value());
  ASSERT_TRUE(domain->Set("state", "failureCounter", std::string("three")).has_value());
  // This record is readable, hence two errors below and not three. With the counter back at zero,
  // so recent a refresh does not hold the next one back.
  ASSERT_TRUE(domain->Set("state", "lastRefresh", kNow).has_value());
  base::log::CapturingSink logs;
  Start();
  auto entries = logs.Entries();
  int errors = 0;
  for (const auto& e : entries)
    if (e.level == base::log::Level::kError) ++errors;
  EXPECT_EQ(errors, 2);
  // Both start from their defaults: nothing stored, no failure, so the next refresh asks.
  cfg->Put(settings::kRefreshTimeout, 0s);
  EXPECT_FALSE(manager->Refresh().has_value());
  EXPECT_EQ(StoredCounter(), 1);
  EXPECT_EQ(SentOfType("cmd.energy_price.get_schedule_report").size(), 1u);
}

// Unlike a single unreadable record, which falls back to its default, a store that cannot be read
// at all stops the construction. Just the beginning of the text is compared, since the rest comes
// from the database.
TEST_F(ManagerTest, StoreThatCannotBeReadFailsTheConstruction) {
  ASSERT_TRUE(db->Stop().has_value());
  auto m = NewManager(publisher, cfg, db, bus, std::string(kOwnTopic), *env);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().Text().starts_with(
      "state: failed to initialize state: state: failed to get schedule report: database: "))
      << m.error().Text();
}

TEST_F(ManagerTest, OverlappingReportsLeaveOnePiecePerDateTheNewer) {
  Start();
  ASSERT_TRUE(manager->UpdateScheduleReport(CloudReport(At(10, 0), 48, At(11, 13))).has_value());
  price::ScheduleReport newer = CloudReport(At(11, 0), 48, At(12, 13));
  for (auto& p : newer.Prices) p.SpotPrice += 1000;
  clock->Advance(24h);  // the newer report must hold the period now in force
  ASSERT_TRUE(manager->UpdateScheduleReport(newer).has_value());
  auto keys = domain->Keys("schedule");
  ASSERT_TRUE(keys.has_value());
  // Pieces are keyed by area and local day. Both reports hold the 11th, yet one key stands for it,
  // and the 10th is kept from the older report.
  EXPECT_EQ(*keys,
            (std::vector<std::string>{"NO1_2025-03-10", "NO1_2025-03-11", "NO1_2025-03-12"}));
  price::Schedule piece;
  ASSERT_TRUE(domain->Get("schedule", "NO1_2025-03-11", piece).value_or(false));
  ASSERT_EQ(piece.Prices.size(), 24u);
  // The newer report starts at midnight of the 11th, so its first price is 100 + 1000. The older
  // report's price for that hour would be 124.
  EXPECT_EQ(piece.Prices[0].SpotPrice, 1100);
}

TEST_F(ManagerTest, AggregatedScheduleReadsTheDaysOfTheRange) {
  Start();
  ASSERT_TRUE(
      manager->UpdateScheduleReport(CloudReport(At(10, 0), 4 * 24, At(11, 13))).has_value());
  struct Case {
    std::string name;
    base::Time from, to;
    std::size_t prices;
  };
  // Whole local days are read whatever the hours given: from 10:00 on the 10th to 09:00 on the
  // 12th gives three days, 72 prices. A range without pieces is a success with no schedule, not an
  // error.
  for (const Case& c : std::vector<Case>{
           {"10:00 to 09:00 two days later", At(10, 10), At(12, 9), 72},
           {"no end reads through tomorrow", At(10, 10), {}, 48},
           {"one day", At(11, 0), At(11, 0), 24},
           {"before every piece", At(1, 0), At(2, 0), 0},
       }) {
    SCOPED_TRACE(c.name);
    auto s = manager->AggregatedPriceSchedule(c.from, c.to);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    if (c.prices == 0) {
      EXPECT_FALSE(s->has_value());
      continue;
    }
    ASSERT_TRUE(s->has_value());
    EXPECT_EQ((*s)->Prices.size(), c.prices);
    EXPECT_EQ(price::From(&**s), c.from.StartOfDay());
  }

  // Pieces older than the retention are gone from the result.
  cfg->Put(settings::kScheduleRetention, 1h);
  ASSERT_TRUE(
      manager->UpdateScheduleReport(CloudReport(At(10, 0), 24, At(11, 13), "NO1")).has_value());
  clock->Advance(2h);
  auto s = manager->AggregatedPriceSchedule(At(10, 0), At(13, 0));
  ASSERT_TRUE(s.has_value() && s->has_value());
  EXPECT_EQ((*s)->Prices.size(), 72u);  // the 10th, rewritten with one hour to live, expired
}

TEST_F(ManagerTest, AggregatedScheduleNeedsAreaAndActiveSchedule) {
  Start();
  EXPECT_EQ(manager->AggregatedPriceSchedule(At(10, 0), {}).error().Text(),
            "price manager: cannot retrieve the active schedule");
  // There is still no active schedule, so the changed error shows that the area is checked first.
  cfg->Put(settings::kDeliveryArea, "");
  EXPECT_EQ(manager->AggregatedPriceSchedule(At(10, 0), {}).error().Text(),
            "price manager: delivery area is not configured");
  EXPECT_FALSE(manager->IsConfigured());
}

TEST_F(ManagerTest, PriceReportIsSentOnlyWhenItChanged) {
  Start();
  cfg->Put(settings::kRefreshTimeout, 0s);
  auto reports = [&] { return SentOfType("evt.energy_price.report"); };
  // Without a schedule, the price now is reported with the classification "unknown". A second
  // identical report is held back even though the refresh fails again.
  ASSERT_TRUE(manager->SendReport().has_value());  // the refresh fails, the report goes on
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].topic, kOwnTopic);
  auto body = reports()[0].message.SerializeToJson();
  EXPECT_NE(body->find(R"("classification":"unknown")"), std::string::npos) << *body;
  ASSERT_TRUE(manager->SendReport().has_value());
  EXPECT_EQ(reports().size(), 1u);

  // Handed in directly, without a request. The price for 10:30 is now 110, which differs from the
  // unknown one; an hour later it is 111, so a third report goes out.
  ASSERT_TRUE(manager->UpdateScheduleReport(CloudReport(At(10, 0), 48, At(11, 13))).has_value());
  ASSERT_TRUE(manager->SendReport().has_value());
  EXPECT_EQ(reports().size(), 2u);
  ASSERT_TRUE(manager->SendReport().has_value());
  EXPECT_EQ(reports().size(), 2u);
  clock->Advance(1h);  // the next period
  ASSERT_TRUE(manager->SendReport().has_value());
  EXPECT_EQ(reports().size(), 3u);
}

TEST_F(ManagerTest, ClearedAreaRefreshPublishesAnEmptyScheduleReport) {
  Start();
  ASSERT_TRUE(manager->UpdateScheduleReport(CloudReport(At(10, 0), 48, At(11, 13))).has_value());
  cfg->Put(settings::kDeliveryArea, "");
  EXPECT_FALSE(manager->IsConfigured());
  ASSERT_TRUE(manager->Refresh().has_value());
  EXPECT_TRUE(SentOfType("cmd.energy_price.get_schedule_report").empty());
  auto reports = SentOfType("evt.energy_price.schedule_report");
  // This message comes from Refresh alone: taking in the cloud's report above published none of
  // this type.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].topic, kOwnTopic);
  auto body = reports[0].message.SerializeToJson();
  ASSERT_TRUE(body.has_value());
  // An empty report goes out although one for the old area was stored, so receivers drop the
  // prices they hold.
  EXPECT_NE(body->find(R"("val":{"timezone":"","next_update":"0001-01-01T00:00:00Z")"),
            std::string::npos)
      << *body;
  EXPECT_EQ(body->find(R"("prices":[{)"), std::string::npos) << *body;
}

TEST_F(ManagerTest, FailedScheduleReportOnRefreshIsLoggedOnly) {
  Start();
  cfg->Put(settings::kDeliveryArea, "");
  publisher = std::make_shared<devicemanager::testing::RecordingPublisher>(
      [](std::string_view, const trelkit::TrelMessage&) -> base::Result<void> {
        return base::Fail("broker gone");
      });
  // The second Start hands the manager the failing publisher; the first manager still held the
  // recording one.
  Start();
  base::log::CapturingSink logs;
  EXPECT_TRUE(manager->Refresh().has_value());
  EXPECT_TRUE(
      logs.Has("energy_price: failed send schedule report on refresh", base::log::Level::kError));
}

// Two refreshes at once each ask and wait on their own subscription; one answer ends both.
TEST_F(ManagerTest, ConcurrencyOneAnswerEndsTwoWaitingRefreshes) {
  // Guards the request count, which both refreshing threads raise.
  std::mutex mu;
  int requests = 0;
  publisher = std::make_shared<devicemanager::testing::RecordingPublisher>(
      [&](std::string_view topic, const trelkit::TrelMessage&) -> base::Result<void> {
        // Messages on other topics return before the lock, so a publish made while the answer is
        // handled below cannot block on it.
        if (topic != kCloudRequestTopic) return {};
        std::lock_guard l(mu);
        // Each refresh sets up its wait before it publishes, so at the second request both are
        // waiting. Answering the first would let the other find a valid schedule and never ask.
        if (++requests == 2) answerResult = manager->UpdateScheduleReport(*answer);
        return {};
      });
  Start();
  answer = CloudReport(At(10, 0), 48, At(11, 13));
  cfg->Put(settings::kRefreshTimeout, 60s);
  base::Result<void> first, second;
  {
    // The threads join at the end of this block, so the results and the count can be read
    // afterwards without the lock.
    std::jthread a([&] { first = manager->Refresh(); });
    std::jthread b([&] { second = manager->Refresh(); });
  }
  EXPECT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(requests, 2);
  ASSERT_TRUE(answerResult.has_value() && answerResult->has_value());
  EXPECT_EQ(StoredCounter(), 0);
}

}  // namespace
}  // namespace loadwarden::energyprice
