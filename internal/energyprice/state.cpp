/*
 * Holds the price data in memory and mirrors it in a key-value database. NewState runs initialize
 * before it hands the object out, because the four getters answer from model_ alone and never go
 * to the database. Writers change model_ and then store the same values under the exclusive lock,
 * so the next start can rebuild the model from them. Day pieces take another path:
 * updateScheduleReport writes them under dated keys and aggregatedSchedules reads them back from
 * the database, with no copy in model_. Both sides build their keys through makeScheduleKey, so
 * writing and lookup stay in step.
 */
#include "internal/energyprice/state.h"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"

namespace loadwarden::energyprice {

namespace price = ampwise::price;
using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr std::string_view kStateBucket = "state";
constexpr std::string_view kScheduleBucket = "schedule";
constexpr std::string_view kScheduleReportKey = "scheduleReport";
constexpr std::string_view kPriceReportKey = "priceReport";
constexpr std::string_view kLastRefreshKey = "lastRefresh";
constexpr std::string_view kFailureCounterKey = "failureCounter";
// Kept byte for byte, "last Refresh" included, for the hub's peers that read it in errors.
constexpr const char* kLastRefreshFailed = "state: failed to update last Refresh";

template <typename T>
Result<T> decodeAs(const nlohmann::json& raw) {
  // T must be default-constructible. A value that ReadInto filled only partly is dropped on
  // failure, so callers get a whole T or an error.
  T out{};
  if (auto r = base::json::ReadInto(raw, out); !r) return Fail(r.error());
  return out;
}

// One record of bucket "state": none when it is missing, and none (logged) when it is stored but
// no longer decodes, so that one bad record cannot stop every start. Only a store that cannot be
// read is an error.
template <typename T, typename Decode>
Result<std::optional<T>> loadRecord(brackenfold::database::Database& db, std::string_view key,
                                    std::string_view failure, Decode decode) {
  nlohmann::json raw;
  auto found = db.Get(kStateBucket, key, raw);
  if (!found) return Fail(Error::Wrap(found.error(), "{}", failure));
  // Tested before decoding, since raw holds nothing to decode when the key is absent. The caller
  // sees an empty optional and leaves its field alone.
  if (!*found) return std::optional<T>{};
  Result<T> value = decode(raw);
  if (!value) {
    base::log::Error("state: a stored record does not decode, it starts from its default",
                     {{"key", std::string(key)}, {"error", value.error().Text()}});
    return std::optional<T>{};
  }
  return std::optional<T>(std::move(*value));
}

}  // namespace

State::State(std::shared_ptr<ConfigService> cfg,
             std::shared_ptr<brackenfold::database::Database> db, const base::Clock& clock)
    : cfgSrv_(std::move(cfg)), db_(std::move(db)), clock_(clock) {}

// Each record found overwrites one field of model_, and an absent one leaves the default from
// stateModel, which for ScheduleReport is an empty report and not a null pointer. The first read
// error ends the load, with the fields read before it already set.
Result<void> State::initialize() {
  base::MutexLock l(lock_);
  auto report = loadRecord<price::ScheduleReport>(
      *db_, kScheduleReportKey, "state: failed to get schedule report",
      [](const nlohmann::json& raw) { return price::ReadScheduleReport(raw); });
  if (!report) return Fail(report.error());
  if (*report)
    model_.ScheduleReport = std::make_shared<const price::ScheduleReport>(std::move(**report));

  auto sent = loadRecord<price::Report>(*db_, kPriceReportKey, "state: failed to get price report",
                                        decodeAs<price::Report>);
  if (!sent) return Fail(sent.error());
  if (*sent) model_.PriceReport = std::move(**sent);

  auto last = loadRecord<base::Time>(*db_, kLastRefreshKey, "state: failed to get last refresh",
                                     decodeAs<base::Time>);
  if (!last) return Fail(last.error());
  if (*last) model_.LastRefresh = **last;

  auto counter = loadRecord<std::int32_t>(
      *db_, kFailureCounterKey, "state: failed to get failure counter", decodeAs<std::int32_t>);
  if (!counter) return Fail(counter.error());
  if (*counter) model_.FailureCounter = **counter;
  return {};
}

// Copies only the pointer under the lock. A reader that holds it across a later
// updateScheduleReport keeps the old report intact, as the update swaps in a new object.
std::shared_ptr<const price::ScheduleReport> State::scheduleReport() const {
  base::ReaderLock l(lock_);
  return model_.ScheduleReport;
}

price::Report State::priceReport() const {
  base::ReaderLock l(lock_);
  return model_.PriceReport;
}

base::Time State::lastRefresh() const {
  base::ReaderLock l(lock_);
  return model_.LastRefresh;
}

std::int32_t State::failureCounter() const {
  base::ReaderLock l(lock_);
  return model_.FailureCounter;
}

Result<void> State::updatePriceReport(const price::Report& report) {
  base::MutexLock l(lock_);
  model_.PriceReport = report;
  if (auto r = db_->Set(kStateBucket, kPriceReportKey, model_.PriceReport); !r)
    return Fail(Error::Wrap(r.error(), "state: failed to update price report"));
  return {};
}

// Takes no lock and stores whatever model_ holds, so callers set both fields first. When the first
// write fails the counter is not written, and its stored value stays behind the one in memory.
Result<void> State::writeRefresh() {
  if (auto r = db_->Set(kStateBucket, kLastRefreshKey, model_.LastRefresh); !r)
    return Fail(Error::Wrap(r.error(), kLastRefreshFailed));
  if (auto r = db_->Set(kStateBucket, kFailureCounterKey, model_.FailureCounter); !r)
    return Fail(Error::Wrap(r.error(), "state: failed to update failure counter"));
  return {};
}

Result<void> State::updateScheduleReport(price::ScheduleReport report) {
  const base::Duration retention = cfgSrv_->GetEnergyPriceScheduleRetention();
  // Normalised once, before the lock, into a const object that the model, the stored record and
  // the day pieces all share.
  auto normalized =
      std::make_shared<const price::ScheduleReport>(price::Normalize(std::move(report)));
  const base::Time now = clock_.Now();

  base::MutexLock l(lock_);
  model_.ScheduleReport = normalized;
  model_.LastRefresh = now;
  model_.FailureCounter = 0;
  // The writes are separate, not one transaction, and the first failure ends the sequence. If
  // storing a day piece fails, the report, refresh time and zero counter are already stored, as
  // are the pieces before it.
  if (auto r = db_->Set(kStateBucket, kScheduleReportKey, *normalized); !r)
    return Fail(Error::Wrap(r.error(), "state: failed to update schedule report"));
  if (auto r = writeRefresh(); !r) return r;
  for (const price::Schedule& piece : price::Split(normalized.get())) {
    if (auto r = db_->SetWithExpiry(kScheduleBucket, extractScheduleKey(piece), piece, retention);
        !r)
      return Fail(Error::Wrap(r.error(), "state: failed to persist schedule"));
  }
  return {};
}

Result<void> State::recordRefreshFailure() {
  const base::Time now = clock_.Now();
  base::MutexLock l(lock_);
  model_.LastRefresh = now;
  // Stops at the largest int32 value, because incrementing past it would be signed overflow, which
  // is undefined in C++.
  if (model_.FailureCounter < std::numeric_limits<std::int32_t>::max()) ++model_.FailureCounter;
  return writeRefresh();
}

Result<price::Schedules> State::aggregatedSchedules(const price::DeliveryArea& area,
                                                    const base::Time& from, const base::Time& to,
                                                    const base::Zone& zone) {
  const base::Time end = to.IsZero() ? clock_.Now().AddDate(0, 0, 1) : to;
  const std::string first = makeScheduleKey(area, from.In(zone));
  // The upper key carries the date after the end day. With area NO1, from on 2024-03-01 and to on
  // 2024-03-03 in zone, the bounds are NO1_2024-03-01 and NO1_2024-03-04. Converting to zone
  // before adding the day makes the step count from the local date.
  const std::string last = makeScheduleKey(area, end.In(zone).AddDate(0, 0, 1));

  // Held over the listing and all reads, so an updateScheduleReport on this object cannot replace
  // some of the pieces halfway through.
  base::ReaderLock l(lock_);
  auto keys = db_->KeysBetween(kScheduleBucket, first, last);
  if (!keys)
    return Fail(Error::Wrap(keys.error(), "state: failed to retrieve aggregated schedule keys"));
  price::Schedules pieces;
  for (const std::string& key : *keys) {
    auto piece = aggregatedSchedule(key);
    if (!piece)
      return Fail(Error::Wrap(piece.error(), "state: failed to retrieve aggregated schedule"));
    // Expired or removed between the listing and the read.
    if (*piece) pieces.push_back(std::move(**piece));
  }
  return pieces;
}

// Takes no lock itself and relies on aggregatedSchedules holding the read lock.
Result<std::optional<price::Schedule>> State::aggregatedSchedule(const std::string& key) {
  price::Schedule piece;
  auto found = db_->Get(kScheduleBucket, key, piece);
  if (!found)
    return Fail(Error::Wrap(found.error(), "state: failed to retrieve aggregated schedule"));
  if (!*found) return std::optional<price::Schedule>{};
  return std::optional<price::Schedule>(std::move(piece));
}

// Zero padding makes text order equal date order: 2024-09-30 sorts before 2024-10-01, while an
// unpadded 2024-9-30 would sort after it.
std::string State::makeScheduleKey(const price::DeliveryArea& area, const base::Time& t) {
  return fmt::format("{}_{:04d}-{:02d}-{:02d}", area, t.Year(), t.Month(), t.Day());
}

std::string State::extractScheduleKey(const price::Schedule& piece) {
  base::Time from = price::From(&piece);
  // The zone decides the day: a piece starting at 23:00 UTC on 1 March belongs to 2 March in Oslo.
  // Lookups therefore need the same zone as the piece to hit the same dates.
  if (piece.Timezone) from = from.In(*piece.Timezone);
  return makeScheduleKey(piece.DeliveryArea, from);
}

Result<std::shared_ptr<State>> NewState(std::shared_ptr<ConfigService> cfg,
                                        std::shared_ptr<brackenfold::database::Database> db,
                                        const base::Clock& clock) {
  // Wraps db in the domain view first, so every key this class uses lives inside that domain.
  auto state = std::make_shared<State>(
      std::move(cfg), brackenfold::database::NewDomainDatabase("energy_price", std::move(db)),
      clock);
  if (auto r = state->initialize(); !r)
    return Fail(Error::Wrap(r.error(), "state: failed to initialize state"));
  return state;
}

}  // namespace loadwarden::energyprice
