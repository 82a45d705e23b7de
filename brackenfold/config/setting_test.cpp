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

}  // namespace
}  // namespace brackenfold::config
