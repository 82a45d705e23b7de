/*
 * Checks the route by itself, with no broker and no real observer. Messages are built in memory
 * and given to Accepts or Handle. A recording observer shows what got as far as Update, and a log
 * sink shows what failed on the way.
 */
#include "brackenfold/prime/observer/route.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/log.h"

namespace brackenfold::prime::observer {
namespace {

using ::testing::HasSubstr;

// Written out again because the constant in route.cpp is local to that file. The two have to
// agree, or the accepted case fails.
constexpr const char* kCorlund = "pt:j1/mt:evt/rt:app/rn:corlund/ad:1";

// Records the notifications it is handed; fails them when told to.
class RecordingObserver final : public Observer {
 public:
  base::Result<Areas> GetAreas() override { return Areas{}; }
  base::Result<Devices> GetDevices() override { return Devices{}; }
  base::Result<Rooms> GetRooms() override { return Rooms{}; }
  base::Result<Things> GetThings() override { return Things{}; }
  base::Result<void> Refresh(bool) override { return {}; }
  base::Result<void> Update(const Notify& notify) override {
    std::lock_guard l(mu_);
    // Recorded before the failure is returned, so that a refused update still counts as having
    // reached the observer.
    updates_.push_back(notify);
    if (fail_) return base::Fail("prime observer: failed to update device: bad record");
    return {};
  }

  void FailUpdates() { fail_ = true; }
  std::vector<Notify> Updates() const {
    std::lock_guard l(mu_);
    return updates_;
  }

 private:
  // Guards the recorded list, which the route fills and the test copies out, possibly from
  // different threads.
  mutable std::mutex mu_;
  std::vector<Notify> updates_;
  bool fail_ = false;
};

trelkit::Message Msg(std::string topic, std::string service, std::string type,
                     std::string_view object) {
  trelkit::Message m;
  // The address is parsed first, because the next line moves the topic away.
  m.Addr = std::make_shared<const trelkit::Address>(*trelkit::NewAddressFromString(topic));
  m.Topic = std::move(topic);
  // Through its wire form, as the transport hands a received envelope over.
  auto sent = trelkit::NewMessage(std::move(type), std::move(service), "object",
                                  trelkit::ObjectValue{std::string(object)});
  m.Payload = *trelkit::NewMessageFromBytes(*sent->SerializeToJson());
  return m;
}

constexpr std::string_view kDelete = R"({"cmd":"delete","component":"device","id":3})";

TEST(RouteEvtPD7Notify, TakesOnlyTheCentralServicesNotifications) {
  struct Case {
    std::string_view name;
    trelkit::Message message;
    bool accepted;
  };
  // Each refused message differs from the accepted one in a single field, so a refusal points to
  // the filter for that field.
  const std::vector<Case> cases = {
      {"notification", Msg(kCorlund, "corlund", "evt.pd7.notify", kDelete), true},
      {"another resource",
       Msg("pt:j1/mt:evt/rt:app/rn:other/ad:1", "corlund", "evt.pd7.notify", kDelete), false},
      {"another service", Msg(kCorlund, "vinculum", "evt.pd7.notify", kDelete), false},
      {"another type", Msg(kCorlund, "corlund", "evt.pd7.response", kDelete), false},
  };
  auto route = RouteEvtPD7Notify(std::make_shared<RecordingObserver>());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(route.Accepts(c.message), c.accepted);
  }
  // A copy of the accepted message, so that the missing payload alone explains the refusal. The
  // filters have to cope with a null payload.
  trelkit::Message bare = cases[0].message;
  bare.Payload = nullptr;
  EXPECT_FALSE(route.Accepts(bare));
}

TEST(RouteEvtPD7Notify, PatchesTheObserverAndAnswersNothing) {
  auto observer = std::make_shared<RecordingObserver>();
  auto route = RouteEvtPD7Notify(observer);
  // An empty optional means that the router has nothing to send back.
  EXPECT_EQ(route.handler->Handle(Msg(kCorlund, "corlund", "evt.pd7.notify", kDelete)),
            std::nullopt);
  auto updates = observer->Updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].Cmd, "delete");
  EXPECT_EQ(updates[0].Component, "device");
}

TEST(RouteEvtPD7Notify, FailuresAreLoggedAndNeverAnswered) {
  struct Case {
    std::string_view name;
    std::string_view object;
    bool fail_update;
    std::string_view error;
  };
  // Handle returns the same empty result for success and for failure, so the log entry is what
  // tells them apart.
  for (const auto& c : {
           Case{"not a notification", "[1,2]", false,
                "observer: failed to read a prime notification: "},
           Case{"refused by the observer", kDelete, true,
                "observer: failed to process a prime notification: prime observer: failed to "
                "update device: bad record"},
       }) {
    SCOPED_TRACE(c.name);
    // Made anew for each case and before the message is handled, so that exactly one entry is
    // expected.
    base::log::CapturingSink logs;
    auto observer = std::make_shared<RecordingObserver>();
    if (c.fail_update) observer->FailUpdates();
    auto route = RouteEvtPD7Notify(observer);
    EXPECT_EQ(route.handler->Handle(Msg(kCorlund, "corlund", "evt.pd7.notify", c.object)),
              std::nullopt);
    auto entries = logs.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "handler failed to process incoming message");
    ASSERT_FALSE(entries[0].fields.empty());
    EXPECT_EQ(entries[0].fields[0].key, "error");
    EXPECT_THAT(entries[0].fields[0].value, HasSubstr(c.error));
    // A message that cannot be read stops before Update and leaves 0 records; one that the
    // observer refuses has reached it and leaves 1.
    EXPECT_EQ(observer->Updates().size(), c.fail_update ? 1u : 0u);
  }
}

}  // namespace
}  // namespace brackenfold::prime::observer
