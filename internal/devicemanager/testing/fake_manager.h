#pragma once
// A device Manager for tests of the components that command devices: every command is recorded
// when it arrives and then held until the test lets it through, so a test can see which commands
// are in flight at once, and order its checks against them without sleeping.
//
//   auto manager = std::make_shared<FakeManager>();
//   executor->Execute(charger);
//   ASSERT_TRUE(manager->WaitForCalls(1));            // the scale-down is in flight, held
//   manager->FailNext("ScaleDownController", base::Error("manager: boom"));
//   manager->Release();                               // it returns, with the failure
//   manager->SetHold(false);                          // from now on commands return at once
//
// A released command returns its scripted failure, if any, else success; after a success the
// hook set by OnSuccess runs, so a test can play the device's confirming report. ShouldBackoff
// answers per device id (false until set). Thread-safe: commands come from many threads.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/devicemanager/manager.h"

namespace loadwarden::devicemanager::testing {

class FakeManager final : public Manager {
 public:
  struct Call {
    std::string op;             // the operation's name, e.g. "BalanceLoad"
    std::int64_t deviceID = 0;  // the controller's ID
    std::string value;          // the current, the phase mode or the state's JSON; empty otherwise
    friend bool operator==(const Call&, const Call&) = default;
  };

  // With `hold` (the default) each command waits for a Release; without, commands return at once
  // and those waiting are let through.
  void SetHold(bool hold);
  // Lets `n` commands through, the ones waiting first, then the next ones to come.
  void Release(int n = 1);
  // The next command of `op` fails with `e` when it is let through.
  void FailNext(const std::string& op, base::Error e);
  void SetBackoff(std::int64_t deviceID, bool backoff);
  // Runs after every successful command, on the commanding thread, with the controller.
  void OnSuccess(std::function<void(const Call&, Controller&)> hook);

  // True once `n` commands have arrived (held or not) within `timeout`.
  bool WaitForCalls(std::size_t n, base::Duration timeout = std::chrono::seconds(10)) const;
  // True once `n` commands have returned within `timeout`.
  bool WaitForReturns(std::size_t n, base::Duration timeout = std::chrono::seconds(10)) const;
  std::vector<Call> Calls() const;
  // The commands that arrived and were not yet let through.
  std::size_t Held() const;
  // The devices asked about in ShouldBackoff, in order.
  std::vector<std::int64_t> BackoffQuestions() const;

  // A held command given a stop returns, canceled, once it is requested.
  base::Result<void> BalanceLoad(LoadBalancingCapableCarCharger& charger, std::int64_t current,
                                 std::stop_token stop) override;
  base::Result<void> RevertController(Controller& controller, const StateValue& state,
                                      std::stop_token stop) override;
  base::Result<void> ScaleDownController(Controller& controller) override;
  base::Result<void> ScaleUpController(Controller& controller, std::stop_token stop) override;
  base::Result<void> SetPhaseMode(LoadBalancingCapableCarCharger& charger, const PhaseMode& mode,
                                  std::stop_token stop) override;
  bool ShouldBackoff(const Controller& controller, CommandKind command) const override;

 private:
  base::Result<void> command(Call call, Controller& controller, std::stop_token stop = {});

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool hold_ = true;
  int permits_ = 0;
  std::size_t held_ = 0;
  std::size_t returned_ = 0;
  std::vector<Call> calls_;
  std::map<std::string, base::Error> failures_;
  std::set<std::int64_t> backoff_;
  mutable std::vector<std::int64_t> backoffQuestions_;
  std::function<void(const Call&, Controller&)> onSuccess_;
};

}  // namespace loadwarden::devicemanager::testing
