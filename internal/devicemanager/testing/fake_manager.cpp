/*
 * Records device commands and holds them until a test lets them go. The command methods turn their
 * arguments into a Call and share command(), which logs it, waits for a permit, then takes a
 * scripted failure or runs the success hook. One mutex guards the state, and one condition
 * variable serves both the held commands and the tests waiting on the counts, so changes to either
 * are announced with notify_all.
 */
#include "internal/devicemanager/testing/fake_manager.h"

#include <utility>

namespace loadwarden::devicemanager::testing {

void FakeManager::SetHold(bool hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
  cv_.notify_all();
}

void FakeManager::Release(int n) {
  std::lock_guard lock(mu_);
  // Permits add up: Release(2) with one command waiting leaves one permit for the next arrival.
  // They are spent only while holding is on, so leftovers survive a SetHold(false).
  permits_ += n;
  cv_.notify_all();
}

void FakeManager::FailNext(const std::string& op, base::Error e) {
  std::lock_guard lock(mu_);
  // There is one pending failure per operation; a second one set before the first is used replaces
  // it.
  failures_.insert_or_assign(op, std::move(e));
}

void FakeManager::SetBackoff(std::int64_t deviceID, bool backoff) {
  std::lock_guard lock(mu_);
  if (backoff)
    backoff_.insert(deviceID);
  else
    backoff_.erase(deviceID);
}

void FakeManager::OnSuccess(std::function<void(const Call&, Controller&)> hook) {
  std::lock_guard lock(mu_);
  onSuccess_ = std::move(hook);
}

bool FakeManager::WaitForCalls(std::size_t n, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  // The log never shrinks, so n counts from the manager's creation, not from the previous wait. On
  // a timeout the result is whether the count has been reached by then.
  return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

bool FakeManager::WaitForReturns(std::size_t n, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return returned_ >= n; });
}

std::vector<FakeManager::Call> FakeManager::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::size_t FakeManager::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::vector<std::int64_t> FakeManager::BackoffQuestions() const {
  std::lock_guard lock(mu_);
  return backoffQuestions_;
}

base::Result<void> FakeManager::command(Call call, Controller& controller, std::stop_token stop) {
  std::function<void(const Call&, Controller&)> hook;
  std::optional<base::Error> failure;
  {
    std::unique_lock lock(mu_);
    calls_.push_back(call);
    ++held_;
    cv_.notify_all();
    std::stop_callback wake(stop, [this] {
      std::lock_guard woken(mu_);
      cv_.notify_all();
    });
    cv_.wait(lock, [&] { return !hold_ || permits_ > 0 || stop.stop_requested(); });
    --held_;
    // Holding is still on and no permit is left, so it was a stop that ended the wait. If a permit
    // is there as well, the command takes it and goes on as released.
    if (hold_ && permits_ == 0) {
      ++returned_;
      cv_.notify_all();
      return base::Fail(base::Error::Kind(base::ErrorKind::kCanceled, "fake manager: stopped"));
    }
    if (hold_) --permits_;
    // Looked up after the wait, so FailNext also reaches a command that is already held. Erasing
    // it makes the failure strike once.
    if (auto it = failures_.find(call.op); it != failures_.end()) {
      failure = std::move(it->second);
      failures_.erase(it);
    }
    hook = onSuccess_;
  }
  // Called on a copy and without the mutex, so the hook may itself call methods such as Calls() or
  // Release(). It runs before returned_ goes up, so its effects are in place once WaitForReturns
  // succeeds.
  if (!failure && hook) hook(call, controller);
  {
    std::lock_guard lock(mu_);
    ++returned_;
    cv_.notify_all();
  }
  if (failure) return base::Fail(*std::move(failure));
  return {};
}

base::Result<void> FakeManager::BalanceLoad(LoadBalancingCapableCarCharger& charger,
                                            std::int64_t current, std::stop_token stop) {
  return command({"BalanceLoad", charger.ID(), std::to_string(current)}, charger, std::move(stop));
}

base::Result<void> FakeManager::RevertController(Controller& controller, const StateValue& state,
                                                 std::stop_token stop) {
  auto text = base::json::Write(state);
  return command({"RevertController", controller.ID(), text ? *text : std::string()}, controller,
                 std::move(stop));
}

base::Result<void> FakeManager::ScaleDownController(Controller& controller) {
  // Without a stop token, this command waits until a Release or SetHold(false).
  return command({"ScaleDownController", controller.ID(), ""}, controller);
}

base::Result<void> FakeManager::ScaleUpController(Controller& controller, std::stop_token stop) {
  return command({"ScaleUpController", controller.ID(), ""}, controller, std::move(stop));
}

base::Result<void> FakeManager::SetPhaseMode(LoadBalancingCapableCarCharger& charger,
                                             const PhaseMode& mode, std::stop_token stop) {
  return command({"SetPhaseMode", charger.ID(), mode.String()}, charger, std::move(stop));
}

bool FakeManager::ShouldBackoff(const Controller& controller, CommandKind) const {
  std::lock_guard lock(mu_);
  // Repeated questions are kept, whatever kind of command they were about.
  backoffQuestions_.push_back(controller.ID());
  return backoff_.count(controller.ID()) > 0;
}

}  // namespace loadwarden::devicemanager::testing
