#pragma once
// Reading the schedule domain's time-keyed records back: the keys of a range of start seconds,
// and the records under a list of keys. Shared by the scheduler and the operation logger, whose
// keys both begin with a start time in whole UTC seconds.
//
//   auto keys = keysOfRange(db, "scaling_logs", from, to);
//   auto logs = readRecords<ScalingLog>(db, "scaling_logs", *keys, Damaged::kFail, wrap);
//
// Stateless; safe from any thread as far as the database is.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/peer_text.h"
#include "base/time.h"
#include "brackenfold/database/database.h"

namespace loadwarden::schedule {

// The key text of a start time: UTC, whole seconds, "Z".
inline std::string keyBound(const base::Time& t) { return t.UTC().FormatRFC3339(); }

// Key texts sort as their times only up to year 9999 (UTC): a bound after it ("10000-...") would
// sort before every key, so it is taken as lying after all of them.
inline bool afterEveryKey(const base::Time& t) { return t.UTC().Year() > 9999; }

// The keys from `from`'s second on and, unless `to` is zero, before `to`'s second.
inline base::Result<std::vector<std::string>> keysOfRange(brackenfold::database::Database& db,
                                                          std::string_view bucket,
                                                          const base::Time& from,
                                                          const base::Time& to) {
  if (afterEveryKey(from)) return std::vector<std::string>{};
  if (to.IsZero() || afterEveryKey(to)) return db.KeysFrom(bucket, keyBound(from));
  return db.KeysBetween(bucket, keyBound(from), keyBound(to));
}

// True when a record keyed by `t` lies in the range keysOfRange lists.
inline bool inKeyRange(const base::Time& t, const base::Time& from, const base::Time& to) {
  if (afterEveryKey(from)) return false;
  const std::string k = keyBound(t);
  return k >= keyBound(from) && (to.IsZero() || afterEveryKey(to) || k < keyBound(to));
}

// What to do with a stored record that does not decode.
enum class Damaged {
  kFail,
  // Log it and go on: at start-up one damaged record must not keep the whole service down.
  kSkip,
};

// The records under `keys`, in their order; keys whose record is gone (expired meanwhile) are
// skipped. `wrap(error, key)` makes the error of a failed read.
template <typename T, typename Wrap>
base::Result<std::vector<T>> readRecords(brackenfold::database::Database& db,
                                         std::string_view bucket,
                                         const std::vector<std::string>& keys, Damaged damaged,
                                         std::string_view component, Wrap wrap) {
  std::vector<T> out;
  for (const std::string& key : keys) {
    T record{};
    auto found = db.Get(bucket, key, record);
    if (!found) {
      if (damaged == Damaged::kSkip && found.error().Is(base::ErrorKind::kInvalid)) {
        base::log::Error(fmt::format("{}: skipped stored record {}:{} that cannot be read",
                                     component, bucket, base::QuotePeerText(key)),
                         {{"error", found.error().Text()}});
        continue;
      }
      return base::Fail(wrap(found.error(), key));
    }
    if (*found) out.push_back(std::move(record));
  }
  return out;
}

}  // namespace loadwarden::schedule
