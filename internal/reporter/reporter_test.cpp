#include "internal/reporter/reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file/testing/faulty_file_system.h"
#include "base/log.h"
#include "base/random.h"
#include "base/testing/environment.h"
#include "brackenfold/database/database.h"
#include "brackenfold/database/testing/temp_dir.h"
#include "internal/reporter/testing/fake_config_service.h"
#include "trelkit/message.h"
#include "trelkit/sync_client.h"
#include "trelkit/testing/broker.h"
#include "trelkit/testing/peer.h"
#include "trelkit/transport.h"

namespace loadwarden::reporter {
namespace {

using namespace std::chrono_literals;
using base::Time;
using base::Zone;
using base::file::testing::FaultyFileSystem;
using ::testing::StartsWith;

// All test times lie in 2026 and in UTC, so a case needs to name only month, day and hour.
Time At(int month, int day, int hour, int min = 0) {
  return Time::Date(2026, month, day, hour, min, 0, 0, Zone::UTC());
}

// The four times are ordered kFirst, kDeactivated, kEnabledChange, kNow. The re-enabling cases
// depend on it: kEnabledChange has to lie after kDeactivated to count as a reactivation, and a
// stamp equal to kNow shows that the reporter took the clock's time instead of a stored one.
const Time kNow = At(12, 16, 8);
const Time kFirst = At(11, 1, 10);
const Time kDeactivated = At(12, 10, 12);
const Time kEnabledChange = At(12, 15, 9, 30);

// What the three counters and the controlled-device lists below give.
constexpr const char* kCounts =
    R"("MaxEligibleDevices":4,"PriceEligibleDevices":2,"BalanceEligibleDevices":1,)"
    R"("MaxActiveDevices":3,"PriceActiveDevices":1,"BalanceActiveDevices":1)";

// Brings its own quotes for a time and none for null, so the format text in Report must not quote
// the placeholders.
std::string Stamp(const std::optional<Time>& t) {
  return t ? "\"" + t->FormatRFC3339Nano() + "\"" : "null";
}

// The JSON of an activation report with these times and the counts above (or `counts`).
std::string Report(std::optional<Time> first, std::optional<Time> deactivated,
                   std::optional<Time> reactivated, const std::string& counts = kCounts) {
  // Doubled braces are literal braces to fmt. The counts go in verbatim as the tail of the object,
  // so they must be bare members without braces or a trailing comma. Member order matters, because
  // the sent request is compared with this text byte for byte.
  return fmt::format(
      R"({{"FirstActivatedAt":{},"LastDeactivatedAt":{},"LastReactivatedAt":{},{}}})", Stamp(first),
      Stamp(deactivated), Stamp(reactivated), counts);
}

// The cloud's observability service: records every request and answers it on the reply topic
// as told.
class Pollwick {
 public:
  // kSilent records the request and sends nothing; kAnswersAnotherRequest sends a proper answer
  // with a foreign correlation ID. Both must end in the reporter's time-out.
  enum class Mode { kAnswers, kSilent, kAnswersAnotherRequest };
  struct Request {
    std::string type, service, valueType, source;
    std::string value;  // the bytes of "val" as they came
  };

  // The handler captures this object, so it must stay where it is for as long as the peer runs.
  base::Result<void> Start(const std::string& uri) {
    auto peer = trelkit::testing::TrelPeer::Start(
        uri, {kRequestTopic}, [this](const std::string&, const trelkit::TrelMessage& req) {
          // Requests arrive on the peer's thread while the test reads and resets on its own, so
          // mode and list are touched only under the mutex.
          std::lock_guard lock(mu_);
          // Recorded before the mode is looked at, so a request that gets no answer is still seen;
          // the time-out cases wait for exactly that record.
          requests_.push_back(
              {req.Type, req.Service, req.ValueType, req.Source, req.GetRawObjectValue()});
          std::vector<trelkit::testing::TrelPeer::Reply> replies;
          if (mode_ == Mode::kSilent) return replies;
          auto answer = trelkit::NewStringMessage("evt.observability.report_saved", "pollwick",
                                                  "ok", {}, {}, &req);
          // Only the ID is swapped, while topic and type stay right. A reporter that took any
          // message on the response topic for its answer would succeed here and fail the case.
          if (mode_ == Mode::kAnswersAnotherRequest) answer->CorrelationID = base::NewUUID();
          replies.push_back({kResponseTopic, trelkit::testing::TrelPeer::Json(*answer)});
          return replies;
        });
    if (!peer) return base::Fail(peer.error());
    peer_ = std::move(*peer);
    return {};
  }
  // Mode and list change under one lock, so a request is handled wholly before or wholly after the
  // reset. One arriving late from an earlier case would still be counted for the next, which is
  // why the time-out cases wait for theirs.
  void Reset(Mode mode) {
    std::lock_guard lock(mu_);
    mode_ = mode;
    requests_.clear();
  }
  // Returns a copy, so the caller can inspect it without the lock while further requests arrive.
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  Mode mode_ = Mode::kAnswers;
  std::vector<Request> requests_;
  std::unique_ptr<trelkit::testing::TrelPeer> peer_;  // last: its thread stops first
};

// Holds what the cases share. The database is not here, since each case opens its own; the
// reporter is likewise built per run through NewReporter.
class ActivationOverTheBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    // The broker comes first because the transport and the cloud both need its address. The cloud
    // is started here too, ahead of any request, so that no request goes out before its peer is
    // up.
    ASSERT_TRUE(broker_.Start());
    mqtt_ = trelkit::testing::NewTestTransport(broker_.Uri());
    // The cases expect "loadwarden" as the source of each request, and this is where the test
    // gives the transport that name.
    mqtt_->SetDefaultSource("loadwarden");
    ASSERT_TRUE(mqtt_->Start());
    ASSERT_TRUE(cloud_.Start(broker_.Uri()));
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so the transport may not have
    // been created yet.
    if (mqtt_) mqtt_->Stop();
  }

  // The fixed counts 4, 2 and 1 are the eligible figures in kCounts; change one and the other has
  // to follow. The reporter receives the clock by reference, which the fixture keeps alive.
  std::shared_ptr<ActivationReporter> NewReporter(
      std::shared_ptr<brackenfold::database::Database> db) {
    auto count = [](std::int64_t n) {
      return std::make_shared<EligibleDeviceCounterFn>([n] { return n; });
    };
    return NewActivationReporter(
        cfg_, std::move(db),
        std::make_shared<trelkit::SyncClient>(mqtt_, base::testing::SystemEnvironment()), count(4),
        count(2), count(1), *clock_);
  }

  trelkit::testing::Broker broker_;
  std::shared_ptr<trelkit::MqttTransport> mqtt_;
  Pollwick cloud_;
  std::shared_ptr<testing::FakeConfigService> cfg_ = std::make_shared<testing::FakeConfigService>();
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
  // Built from *clock_ and therefore declared after it: members are initialised in declaration
  // order and destroyed in reverse. It gives the database the same wall clock as the reporter.
  const std::unique_ptr<base::Environment> dbEnv_ =
      base::NewSystemEnvironmentWithWallClock(*clock_);
};

LW_BROKER_TESTS("ActivationOverTheBroker.*");

TEST_F(ActivationOverTheBroker, ReportsSkipsAndFails) {
  using Mode = Pollwick::Mode;
  // kClosedStore stops the database before the run, so already the first read fails. kFailedWrite
  // leaves reading intact and breaks the save that follows a successful send.
  enum class Fault { kNone, kClosedStore, kFailedWrite };
  // A field left out of a case keeps its default, and the defaults describe a disabled guard, an
  // answering cloud and no fault. An absent `sent` asserts that nothing went out, except in the
  // time-out cases, which check only that one request arrived.
  struct Case {
    std::string name;
    std::optional<std::string> stored{};  // the report stored before the run
    bool enabled = false;
    Time enabledLastChange{};
    std::optional<base::Duration> lastSendAgo{};  // none: "last_sent_at" at its fallback
    std::int32_t forceSendDays = 3;
    // Expected: the report sent (none: nothing went out), what is stored afterwards, and the
    // start of the run's error ("" for success).
    std::optional<std::string> sent{};
    std::optional<std::string> storedAfter{};
    std::string error{};
    Mode cloud = Mode::kAnswers;
    base::Duration timeout = 10s;
    Fault fault = Fault::kNone;
    std::string warning{};
  };
  // With the guard enabled, a run over this stored report builds the same report again, since its
  // reactivation already follows its deactivation. Whether it is sent then depends on the last
  // send time alone.
  const std::string kEqual = Report(kFirst, kDeactivated, kEnabledChange);
  // For the threshold cases, three days before kNow is 13 December 08:00. A last send 24h ago (15
  // December) is later, so the equal report is skipped; 96h ago (12 December) is earlier, so it is
  // sent. In the changed-count case, index 21 of kCounts is the digit 4 after
  // "MaxEligibleDevices":, so the stored copy says 9 where the run finds 4.
  const std::vector<Case> cases = {
      {.name = "first run, enabled, never switched: activated now",
       .enabled = true,
       .sent = Report(kNow, {}, {}),
       .storedAfter = Report(kNow, {}, {})},
      {.name = "first run, enabled at a known time",
       .enabled = true,
       .enabledLastChange = kEnabledChange,
       .sent = Report(kEnabledChange, {}, {}),
       .storedAfter = Report(kEnabledChange, {}, {})},
      {.name = "first run, disabled: every time null",
       .sent = Report({}, {}, {}),
       .storedAfter = Report({}, {}, {})},
      {.name = "first run keeps no deactivation, only the copied reactivation",
       .stored = Report({}, kDeactivated, kEnabledChange),
       .sent = Report({}, {}, kEnabledChange),
       .storedAfter = Report({}, {}, kEnabledChange)},
      {.name = "disabled after activation: deactivated now",
       .stored = Report(kFirst, {}, {}),
       .sent = Report(kFirst, kNow, {}),
       .storedAfter = Report(kFirst, kNow, {})},
      {.name = "re-enabled after a deactivation",
       .stored = Report(kFirst, kDeactivated, {}),
       .enabled = true,
       .enabledLastChange = kEnabledChange,
       .sent = kEqual,
       .storedAfter = kEqual},
      {.name = "re-enabled, change time unknown: reactivated now",
       .stored = Report(kFirst, kDeactivated, {}),
       .enabled = true,
       .sent = Report(kFirst, kDeactivated, kNow),
       .storedAfter = Report(kFirst, kDeactivated, kNow)},
      {.name = "deactivated after the last reactivation: reactivated again",
       .stored = Report(kFirst, kDeactivated, At(12, 5, 0)),
       .enabled = true,
       .enabledLastChange = kEnabledChange,
       .sent = kEqual,
       .storedAfter = kEqual},
      {.name = "equal report a day after the last send: skipped",
       .stored = kEqual,
       .enabled = true,
       .enabledLastChange = At(12, 16, 7),  // a reactivation already recorded stays as it is
       .lastSendAgo = 24h,
       .storedAfter = kEqual},
      {.name = "equal report four days after the last send: sent",
       .stored = kEqual,
       .enabled = true,
       .lastSendAgo = 96h,
       .sent = kEqual,
       .storedAfter = kEqual},
      {.name = "equal report, last send at its fallback: sent",
       .stored = kEqual,
       .enabled = true,
       .sent = kEqual,
       .storedAfter = kEqual},
      {.name = "0 force-send days mean 3: two days back skipped",
       .stored = kEqual,
       .enabled = true,
       .lastSendAgo = 48h,
       .forceSendDays = 0,
       .storedAfter = kEqual},
      {.name = "0 force-send days mean 3: four days back sent",
       .stored = kEqual,
       .enabled = true,
       .lastSendAgo = 96h,
       .forceSendDays = 0,
       .sent = kEqual,
       .storedAfter = kEqual},
      {.name = "the largest day count does not overflow: skipped",
       .stored = kEqual,
       .enabled = true,
       .lastSendAgo = 96h,
       .forceSendDays = std::numeric_limits<std::int32_t>::max(),
       .storedAfter = kEqual},
      {.name = "the most negative day count does not overflow: sent",
       .stored = kEqual,
       .enabled = true,
       .lastSendAgo = 1h,
       .forceSendDays = std::numeric_limits<std::int32_t>::min(),
       .sent = kEqual,
       .storedAfter = kEqual},
      {.name = "a changed count is sent however recent the last send",
       .stored = Report(kFirst, {}, {}, std::string(kCounts).replace(21, 1, "9")),
       .enabled = true,
       .lastSendAgo = 1h,
       .sent = Report(kFirst, {}, {}),
       .storedAfter = Report(kFirst, {}, {})},
      {.name = "a stored report that does not decode counts as absent",
       .stored = R"({"FirstActivatedAt":"yesterday","MaxEligibleDevices":4})",
       .enabled = true,
       .lastSendAgo = 1h,
       .sent = Report(kNow, {}, {}),
       .storedAfter = Report(kNow, {}, {}),
       .warning = "reporter: stored activation report does not decode, treating it as absent"},
      {.name = "a silent cloud: nothing stored",
       .stored = Report(kFirst, {}, {}),
       .storedAfter = Report(kFirst, {}, {}),
       .error = "failed to send activation report: request timed out",
       .cloud = Mode::kSilent,
       .timeout = 1s},
      {.name = "an answer to another request is no answer",
       .enabled = true,
       .error = "failed to send activation report: request timed out",
       .cloud = Mode::kAnswersAnotherRequest,
       .timeout = 1s},
      {.name = "a time-out below one second does not wait",
       .enabled = true,
       .error = "failed to send activation report: request timed out",
       .timeout = 900ms},
      {.name = "the store cannot be read: nothing sent",
       .stored = Report(kFirst, {}, {}),
       .enabled = true,
       .error =
           "failed to get last report: database: failed to get the key: kvstore: database closed",
       .fault = Fault::kClosedStore},
      {.name = "the sent report cannot be saved: the old one stays",
       .stored = Report(kFirst, {}, {}),
       .sent = Report(kFirst, kNow, {}),
       .storedAfter = Report(kFirst, {}, {}),
       .error = "failed to save report: ",
       .fault = Fault::kFailedWrite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brackenfold::database::testing::TempDir dir;
    // Declared before the database that uses it, so it is destroyed after it.
    FaultyFileSystem fs;
    auto db = brackenfold::database::NewDatabase(dir.path(), *dbEnv_,
                                                 {brackenfold::database::WithFileSystem(fs)});
    ASSERT_TRUE(db) << db.error().Text();
    if (c.stored) {
      // Seeding has to come before either fault is set, or the case would fail here and not in the
      // run.
      ASSERT_TRUE((*db)->Set(kReportsBucket, kActivationKey, nlohmann::json::parse(*c.stored)));
    }
    // Without lastSendAgo this is the zero time, far behind any threshold, so an equal report is
    // sent.
    const Time lastSendAt = c.lastSendAgo ? kNow.Add(-*c.lastSendAgo) : Time{};
    // Only the lengths of the three lists matter: 3, 1 and 1 are the active counts in kCounts.
    cfg_->Update([&](auto& v) {
      v.enabled = c.enabled;
      v.enabledLastChange = c.enabledLastChange;
      v.lastSendAt = lastSendAt;
      v.loadwardenControlled = {7, 8, 9};
      v.priceControlled = {7};
      v.balanceControlled = {9};
    });
    cfg_->Put(settings::kForceSendDays, c.forceSendDays);
    cfg_->Put(settings::kTimeout, c.timeout);
    cloud_.Reset(c.cloud);
    base::log::CapturingSink logs;

    if (c.fault == Fault::kClosedStore) {
      ASSERT_TRUE((*db)->Stop());
    }
    // Armed after the seed is stored, so the failing write belongs to the run. The report has
    // reached the cloud by then, and the old one must still be in the store.
    if (c.fault == Fault::kFailedWrite) fs.FailAt(FaultyFileSystem::Op::kWrite, 1);
    // A new reporter for each case, so whatever it knows of an earlier report must come from the
    // database.
    auto r = NewReporter(*db)->ReportActivation();

    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      // Only the start is compared, because the save failure ends in text from the layers below
      // that the case leaves open.
      EXPECT_THAT(r.error().Text(), StartsWith(c.error));
    }
    // A timed-out run can return before the cloud has recorded the request, as with the 900ms
    // time-out that does not wait at all, so the record is polled for. In the other branch a sent
    // request was answered, and the cloud records before it answers, so the list can be read
    // directly.
    if (c.error.find("timed out") != std::string::npos) {
      EXPECT_TRUE(base::IsTimeout(r.error()));
      // The request went out; it reaches the cloud before the next case starts.
      EXPECT_TRUE(trelkit::testing::Eventually([&] { return cloud_.Requests().size() == 1; }));
    } else {
      auto requests = cloud_.Requests();
      // The failed-write case passes through here as well: it expects an error and yet one sent
      // request.
      ASSERT_EQ(requests.size(), c.sent ? 1u : 0u);
      if (c.sent) {
        EXPECT_EQ(requests[0].type, "cmd.observability.save_report");
        EXPECT_EQ(requests[0].service, "loadwarden");
        EXPECT_EQ(requests[0].valueType, "object");
        EXPECT_EQ(requests[0].source, "loadwarden");
        // Byte for byte: the report's members in its field order, as the stored copy has them.
        EXPECT_EQ(requests[0].value,
                  R"({"type":"LoadwardenActivationReport","data":)" + *c.sent + "}");
      }
    }
    // A closed store cannot be read back, so that case ends with its error and the check that
    // nothing was sent.
    if (c.fault != Fault::kClosedStore) {
      nlohmann::json after;
      auto found = (*db)->Get(kReportsBucket, kActivationKey, after);
      ASSERT_TRUE(found) << found.error().Text();
      // An absent key is a successful Get that yields false, so failure and absence are checked
      // apart. The wrong-answer case, which starts with an empty store, relies on this to show
      // that nothing was saved.
      EXPECT_EQ(*found, c.storedAfter.has_value());
      if (c.storedAfter) {
        EXPECT_EQ(after, nlohmann::json::parse(*c.storedAfter));
      }
    }
    if (!c.warning.empty()) {
      EXPECT_TRUE(logs.Has(c.warning, base::log::Level::kWarning));
    }
    // The reporter never moves the last send time: only its route does.
    EXPECT_EQ(cfg_->GetReporterLastSendAt(), lastSendAt);
  }
}

}  // namespace
}  // namespace loadwarden::reporter
