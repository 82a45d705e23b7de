#pragma once
// A device adapter on the real loopback broker for tests of the device manager and the watcher.
// It takes every device command ("pt:j1/mt:cmd/rt:dev/#") and, as told, confirms it at once,
// confirms it late, or never answers. A confirmation is what the store publishes on the event
// bus when it records the device's report (ReportEvents), so the adapter stands in for the
// adapter and the store's report route together.
//
//   trelkit::testing::Broker broker;  broker.Start();
//   auto adapter = FakeAdapter::Start(broker.Uri(), bus);
//   (*adapter)->SetAnswer(FakeAdapter::Answer::kNever);
//   manager->ScaleUpController(*charger);            // times out
//   EXPECT_EQ((*adapter)->Commands().size(), 1u);
//
// Devices are those of devices.h: the id is read from the topic's last part "ad:<id>_0".
// Commands are served one at a time on the adapter's own thread, a late confirmation holding it
// for its delay. Thread-safe.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "brackenfold/event/event.h"
#include "brackenfold/event/manager.h"
#include "trelkit/message.h"
#include "trelkit/testing/broker.h"
#include "trelkit/testing/peer.h"
#include "trelkit/transport.h"

namespace loadwarden::devicemanager::testing {

// The device events with which the store would announce the report that answers `command`,
// sent to `topic`: the state a command set (a charger's "cmd.charge.stop" answered with
// "ready_to_charge"), the requested readings (one "measurement_update" per value, phases as
// "A"), the offered current and the phase mode; a state request gets the state "ready_to_charge"
// for a charger, the mode "off", or the binary off. None for a command it does not know.
std::vector<brackenfold::event::Event> ReportEvents(const std::string& topic,
                                                    const trelkit::TrelMessage& command);

class FakeAdapter {
 public:
  enum class Answer { kConfirm, kConfirmLate, kNever };

  struct Command {
    std::string topic;
    std::string type;
    // A text as it is, texts joined by ",", a number or a flag as written; empty for null.
    std::string value;
  };

  static base::Result<std::unique_ptr<FakeAdapter>> Start(
      const std::string& uri, std::shared_ptr<brackenfold::event::Manager> bus);

  // How the commands received from now on are answered; a late confirmation comes `late` after
  // the command. Confirms at once until told otherwise.
  void SetAnswer(Answer answer, base::Duration late = {});
  // Every command received so far, in arrival order.
  std::vector<Command> Commands() const;
  // Confirmations published so far.
  int Confirmed() const { return confirmed_; }

 private:
  FakeAdapter() = default;
  std::vector<trelkit::testing::TrelPeer::Reply> Serve(const std::string& topic,
                                                       const trelkit::TrelMessage& command);

  std::shared_ptr<brackenfold::event::Manager> bus_;
  mutable base::Mutex mu_;
  Answer answer_ LW_GUARDED_BY(mu_) = Answer::kConfirm;
  base::Duration late_ LW_GUARDED_BY(mu_){};
  std::vector<Command> commands_ LW_GUARDED_BY(mu_);
  std::atomic<int> confirmed_{0};
  std::unique_ptr<trelkit::testing::TrelPeer> peer_;  // last: its thread stops first
};

// What a test of commands runs on: a broker of its own, the service's transport connected to it,
// an event bus of 10-event waits, and an adapter that confirms at once.
//
//   auto rig = CommandRig::Start();
//   ASSERT_TRUE(rig) << rig.error().Text();
//   commandExecutor executor((*rig)->mqtt, (*rig)->bus);
struct CommandRig {
  static base::Result<std::unique_ptr<CommandRig>> Start();

  trelkit::testing::Broker broker;
  std::shared_ptr<trelkit::MqttTransport> mqtt;
  std::shared_ptr<brackenfold::event::Manager> bus;
  std::unique_ptr<FakeAdapter> adapter;  // last: goes first
};

}  // namespace loadwarden::devicemanager::testing
