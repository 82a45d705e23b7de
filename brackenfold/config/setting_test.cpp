/*
 * Drives setting rows end to end through an in-memory store that plays the view. A command goes as
 * JSON into the routes built by RouteRows, passes the row's checks on a set, and reaches the store
 * through the view's virtual Get and Set. The tests compare the reply, what the view reads and the
 * raw entry. Only the raw entry shows whether something was written, because a fallback is worked
 * out on reading. Within a test, later steps build on values left by earlier ones.
 */
#include "brackenfold/config/setting.h"

#include <gtest/gtest.h>

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "trelkit/address.h"
#include "trelkit/message.h"

namespace brackenfold::config {
namespace {

using namespace std::chrono_literals;

// The one row that adds this package's setting; a second one, positive and with a check of its
// own, shows what a row can change.
inline constexpr DurationSetting kProbeInterval{.Section = "probe",
                                                .Key = "interval_v2",
                                                .Fallback = 45s,
                                                .Service = "probe",
                                                .Route = "probe_interval"};

// Worded differently from the default check, so a reply shows which of the two ran. Zero passes
// here and is left to the check that Positive adds.
base::Result<void> refuseNegative(const base::Duration& d) {
  if (d < 0s) return base::Fail("probe: keep cannot be negative");
  return {};
}
// Without a Route the key names its routes, hence cmd.config.set_keep.
inline constexpr DurationSetting kProbeKeep{.Section = "probe",
                                            .Key = "keep",
                                            .Fallback = 2h,
                                            .Positive = true,
                                            .Service = "probe",
                                            .Refuse = refuseNegative};

// A number and a text of the same package, one row each.
inline constexpr Setting<double> kProbeLimit{.Section = "probe",
                                             .Key = "limit_v3",
                                             .Fallback = 12.5,
                                             .Service = "probe",
                                             .Route = "probe_limit",
                                             .Checks = {IsBetween<0.0, 30.0>, IsGreater<0.0>}};
base::Result<void> knownMode(const std::string& v) {
  if (v != "eco" && v != "boost") return base::Fail("probe: unknown mode {}", v);
  return {};
}
inline constexpr Setting<std::string> kProbeMode{.Section = "probe",
                                                 .Key = "mode",
                                                 .Fallback = "eco",
                                                 .Service = "probe",
                                                 .Checks = {knownMode}};

// The package's view, which names one of its rows.
class probeView : public Settings<base::Duration, double, std::string> {
 public:
  base::Duration GetInterval() const { return Get(kProbeInterval); }
};

// What plays it, as a configuration file does: each duration as its stored text, each other
// value as stored, by "section.key".
class probeStore final : public probeView,
                         public ServeSettings<probeStore, probeView::SettingTypes> {
 public:
  using ServeSettings::Get;
  using ServeSettings::Set;

  // Get lands here for each of the view's value types, through the cast in ServeSettingsOf.
  template <typename T>
  T GetRow(const Row<T>& row) const {
    std::lock_guard l(mu_);
    if constexpr (std::is_same_v<T, base::Duration>) {
      auto at = texts_.find(row.Name());
      // The conditional makes a temporary string that lives until the return statement ends, long
      // enough for the string_view that ReadDuration takes of it.
      return ReadDuration(row, at == texts_.end() ? "" : at->second);
    } else {
      auto at = values_.find(row.Name());
      // A missing entry becomes T{}, which Read turns into the fallback: 0.0 gives 12.5 for
      // kProbeLimit. The cast must name the exact type SetRow stored; any other would throw
      // std::bad_any_cast.
      return row.Read(at == values_.end() ? T{} : std::any_cast<T>(at->second));
    }
  }
  template <typename T>
  base::Result<void> SetRow(const Row<T>& row, const T& v) {
    std::lock_guard l(mu_);
    if constexpr (std::is_same_v<T, base::Duration>) {
      texts_[row.Name()] = StoredDuration(v);
    } else {
      // Held as exactly T, which the any_casts in GetRow and Stored depend on.
      values_[row.Name()] = v;
    }
    return {};
  }

  // Shows the raw text with no fallback applied; a missing entry and an empty text look the same.
  std::string Stored(const DurationSetting& row) const {
    std::lock_guard l(mu_);
    auto at = texts_.find(row.Name());
    return at == texts_.end() ? "" : at->second;
  }
  // Bypasses both the checks and the canonical form, so a test can plant text that no set would
  // write, such as "soon".
  void Store(const DurationSetting& row, std::string text) {
    std::lock_guard l(mu_);
    texts_[row.Name()] = std::move(text);
  }
  // Unlike the duration overload, tells a missing entry from a stored one by returning nullopt.
  template <typename T>
  std::optional<T> Stored(const Setting<T>& row) const {
    std::lock_guard l(mu_);
    auto at = values_.find(row.Name());
    if (at == values_.end()) return std::nullopt;
    return std::any_cast<T>(at->second);
  }

 private:
  // Mutable so that the const readers can lock it. It is not recursive, so the methods that hold
  // it must not call one another.
  mutable std::mutex mu_;
  std::map<std::string, std::string> texts_;
  std::map<std::string, std::any> values_;
};

// Offers one command to all the routes and returns the payload of the reply, or null when there
// was none. `val` is pasted in as raw JSON, so a text has to bring its own quotes while a number
// such as 22.5 goes bare.
std::shared_ptr<const trelkit::TrelMessage> ask(const std::vector<router::Routing>& routes,
                                                const std::string& type, const std::string& val_t,
                                                const std::string& val) {
  const std::string topic = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";
  trelkit::Message m;
  m.Topic = topic;
  m.Addr = std::make_shared<trelkit::Address>(trelkit::NewAddressFromString(topic).value());
  m.Payload = trelkit::NewMessageFromBytes(R"({"type":")" + type + R"(","serv":"probe","val_t":")" +
                                           val_t + R"(","val":)" + val + R"(,"ver":"1"})")
                  .value();
  std::shared_ptr<const trelkit::TrelMessage> reply;
  for (const auto& r : routes) {
    if (!r.Accepts(m)) continue;
    // Checked before the handler runs, so a second accepting route is reported once an earlier one
    // has replied.
    EXPECT_EQ(reply, nullptr) << "one route answers " << type;
    auto out = r.handler->Handle(m);
    if (out && out->Payload) reply = out->Payload;
  }
  return reply;
}

TEST(DurationSettingTest, OneRowGivesTheRoutesTheFallbackAndTheStoredForm) {
  auto view = std::make_shared<probeStore>();
  // No event manager is needed, as no duration row announces. Two rows give two routes each, hence
  // the four below.
  const auto routes = RouteRows(view, nullptr, kProbeInterval, kProbeKeep);
  ASSERT_EQ(routes.size(), 4u);

  // Nothing stored, or text that does not parse: the fallback, never written back.
  auto get = ask(routes, "cmd.config.get_probe_interval", "null", "null");
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get->Type, "evt.config.probe_interval_report");
  EXPECT_EQ(get->GetStringValue(), "45s");
  view->Store(kProbeInterval, "soon");
  EXPECT_EQ(view->GetInterval(), 45s);
  EXPECT_EQ(view->Stored(kProbeInterval), "soon");

  // A set replies with the text as received and stores the canonical form under the row's key.
  auto set = ask(routes, "cmd.config.set_probe_interval", "string", R"("90m")");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->Type, "evt.config.probe_interval_report");
  EXPECT_EQ(set->GetStringValue(), "90m");
  EXPECT_EQ(view->Stored(kProbeInterval), "1h30m0s");
  EXPECT_EQ(ask(routes, "cmd.config.get_probe_interval", "null", "null")->GetStringValue(),
            "1h30m0s");

  // Refusals change nothing: the row's own check first, then zero for a positive row.
  struct Refused {
    const char* type;
    const char* val;
    const char* msg;
  };
  // The first row uses the default check, the second its own. For 0s, refuseNegative passes
  // because 0 < 0 is false, and the check added by Positive then refuses it.
  for (const auto& c : {
           Refused{"cmd.config.set_probe_interval", R"("-1s")",
                   "config: failed to validate setting: config: duration cannot be negative"},
           Refused{"cmd.config.set_keep", R"("-1s")",
                   "config: failed to validate setting: probe: keep cannot be negative"},
           Refused{"cmd.config.set_keep", R"("0s")",
                   "config: failed to validate setting: config: retention must be positive"},
       }) {
    SCOPED_TRACE(std::string(c.type) + " " + c.val);
    auto reply = ask(routes, c.type, "string", c.val);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Type, "evt.error.report");
    EXPECT_EQ(reply->Properties.GetStringValue("msg").value_or(""), c.msg);
  }
  // Still the 90m set earlier; kProbeKeep has had no successful set, so its text is empty.
  EXPECT_EQ(view->Stored(kProbeInterval), "1h30m0s");
  EXPECT_EQ(view->Stored(kProbeKeep), "");

  // A stored value out of the row's range reads as the fallback and says so.
  view->Store(kProbeKeep, "0s");
  bool outOfRange = false;
  // 0s parses, but a positive row needs more than zero, so the answer is 2h and the flag is set.
  EXPECT_EQ(ReadDuration(kProbeKeep, view->Stored(kProbeKeep), &outOfRange), 2h);
  EXPECT_TRUE(outOfRange);
  // The flag is still true from the call above, so this also shows that ReadDuration clears it.
  EXPECT_EQ(ReadDuration(kProbeKeep, "later", &outOfRange), 2h);
  EXPECT_FALSE(outOfRange) << "text that does not parse is no out-of-range value";
}

TEST(SettingTest, OneRowGivesTheRoutesTheFallbackAndTheChecks) {
  auto view = std::make_shared<probeStore>();
  auto routes = RouteRows(view, nullptr, kProbeLimit, kProbeMode);
  ASSERT_EQ(routes.size(), 4u);

  // Nothing stored: the fallbacks, in the routes' value types.
  auto limit = ask(routes, "cmd.config.get_probe_limit", "null", "null");
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->Type, "evt.config.probe_limit_report");
  EXPECT_EQ(limit->ValueType, "float");
  EXPECT_EQ(limit->GetFloatValue(), 12.5);
  auto mode = ask(routes, "cmd.config.get_mode", "null", "null");
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(mode->ValueType, "string");
  EXPECT_EQ(mode->GetStringValue(), "eco");

  // A set stores the value under the row's key and replies with it.
  auto set = ask(routes, "cmd.config.set_probe_limit", "float", "22.5");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->Type, "evt.config.probe_limit_report");
  EXPECT_EQ(set->GetFloatValue(), 22.5);
  ASSERT_NE(ask(routes, "cmd.config.set_mode", "string", R"("boost")"), nullptr);
  // Stored returns an optional, and an empty one equals no value, so these also prove that an
  // entry exists.
  EXPECT_EQ(view->Stored(kProbeLimit), 22.5);
  EXPECT_EQ(view->Stored(kProbeMode), "boost");

  // The row's checks in order; a refusal changes nothing.
  struct Refused {
    const char* type;
    const char* val_t;
    const char* val;
    const char* msg;
  };
  // 31 fails IsBetween, the first check. 0 lies within its inclusive range and fails
  // IsGreater<0.0> next; were it stored, it would read back as the fallback 12.5.
  for (const auto& c : {
           Refused{"cmd.config.set_probe_limit", "float", "31",
                   "config: failed to validate setting: config: provided value 31 is greater than "
                   "the maximum allowed value: 30"},
           Refused{"cmd.config.set_probe_limit", "float", "0",
                   "config: failed to validate setting: config: provided value 0 must be greater "
                   "than the minimum allowed value: 0"},
           Refused{"cmd.config.set_mode", "string", R"("off")",
                   "config: failed to validate setting: probe: unknown mode off"},
       }) {
    SCOPED_TRACE(std::string(c.type) + " " + c.val);
    auto reply = ask(routes, c.type, c.val_t, c.val);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Type, "evt.error.report");
    EXPECT_EQ(reply->Properties.GetStringValue("msg").value_or(""), c.msg);
  }
  EXPECT_EQ(view->Stored(kProbeLimit), 22.5);
  EXPECT_EQ(view->Stored(kProbeMode), "boost");
}

}  // namespace
}  // namespace brackenfold::config
