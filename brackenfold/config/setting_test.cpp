#include "brackenfold/config/setting.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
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

base::Result<void> refuseNegative(const base::Duration& d) {
  if (d < 0s) return base::Fail("probe: keep cannot be negative");
  return {};
}
inline constexpr DurationSetting kProbeKeep{.Section = "probe",
                                            .Key = "keep",
                                            .Fallback = 2h,
                                            .Positive = true,
                                            .Service = "probe",
                                            .Refuse = refuseNegative};

// The package's view: its stored texts by "section.key", as a configuration file holds them.
class probeView {
 public:
  base::Duration GetInterval() const { return get(kProbeInterval); }
  base::Result<void> SetInterval(const base::Duration& v) { return set(kProbeInterval, v); }
  base::Duration GetKeep() const { return get(kProbeKeep); }
  base::Result<void> SetKeep(const base::Duration& v) { return set(kProbeKeep, v); }

  std::string Stored(const DurationSetting& row) const {
    std::lock_guard l(mu_);
    auto at = stored_.find(row.Name());
    return at == stored_.end() ? "" : at->second;
  }
  void Store(const DurationSetting& row, std::string text) {
    std::lock_guard l(mu_);
    stored_[row.Name()] = std::move(text);
  }

 private:
  base::Duration get(const DurationSetting& row) const { return ReadDuration(row, Stored(row)); }
  base::Result<void> set(const DurationSetting& row, base::Duration v) {
    Store(row, StoredDuration(v));
    return {};
  }

  mutable std::mutex mu_;
  std::map<std::string, std::string> stored_;
};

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
    EXPECT_EQ(reply, nullptr) << "one route answers " << type;
    auto out = r.handler->Handle(m);
    if (out && out->Payload) reply = out->Payload;
  }
  return reply;
}

TEST(DurationSettingTest, OneRowGivesTheRoutesTheFallbackAndTheStoredForm) {
  auto view = std::make_shared<probeView>();
  const auto routes = RouteDurationSettings<probeView>(
      view, {{kProbeInterval, &probeView::GetInterval, &probeView::SetInterval},
             {kProbeKeep, &probeView::GetKeep, &probeView::SetKeep}});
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
  EXPECT_EQ(view->Stored(kProbeInterval), "1h30m0s");
  EXPECT_EQ(view->Stored(kProbeKeep), "");

  // A stored value out of the row's range reads as the fallback and says so.
  view->Store(kProbeKeep, "0s");
  bool outOfRange = false;
  EXPECT_EQ(ReadDuration(kProbeKeep, view->Stored(kProbeKeep), &outOfRange), 2h);
  EXPECT_TRUE(outOfRange);
  EXPECT_EQ(ReadDuration(kProbeKeep, "later", &outOfRange), 2h);
  EXPECT_FALSE(outOfRange) << "text that does not parse is no out-of-range value";
}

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

// Its view keeps the values as a configuration file's record does.
class probeValues {
 public:
  double GetLimit() const { return kProbeLimit.Read(Stored().limit); }
  base::Result<void> SetLimit(const double& v) {
    return put([&](Record& r) { r.limit = v; });
  }
  std::string GetMode() const { return kProbeMode.Read(Stored().mode); }
  base::Result<void> SetMode(const std::string& v) {
    return put([&](Record& r) { r.mode = v; });
  }

  struct Record {
    double limit = 0;
    std::string mode;
  };
  Record Stored() const {
    std::lock_guard l(mu_);
    return record_;
  }

 private:
  template <typename F>
  base::Result<void> put(F change) {
    std::lock_guard l(mu_);
    change(record_);
    return {};
  }
  mutable std::mutex mu_;
  Record record_;
};

TEST(SettingTest, OneRowGivesTheRoutesTheFallbackAndTheChecks) {
  auto view = std::make_shared<probeValues>();
  auto routes = RouteSettings<probeValues, double>(
      view, {{kProbeLimit, &probeValues::GetLimit, &probeValues::SetLimit}});
  for (auto& r : RouteSetting(
           kProbeMode, [view] { return view->GetMode(); },
           [view](const std::string& v) { return view->SetMode(v); }))
    routes.push_back(std::move(r));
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
  EXPECT_EQ(view->Stored().limit, 22.5);
  EXPECT_EQ(view->Stored().mode, "boost");

  // The row's checks in order; a refusal changes nothing.
  struct Refused {
    const char* type;
    const char* val_t;
    const char* val;
    const char* msg;
  };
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
  EXPECT_EQ(view->Stored().limit, 22.5);
  EXPECT_EQ(view->Stored().mode, "boost");
}

}  // namespace
}  // namespace brackenfold::config
