/*
 * Stands in for the schedule executor by noting each pass it is asked to run, guarded by one mutex
 * shared with the started flag.
 */
#include "internal/loadwarden/testing/fake_executor.h"

#include <utility>

namespace loadwarden::loadwarden::testing {

std::vector<FakeScheduleExecutor::Call> FakeScheduleExecutor::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeScheduleExecutor::Execute(std::shared_ptr<devicemanager::Controller> controller,
                                   Pass pass) {
  // A null controller leaves no record and does not reach the hook.
  if (!controller) return;
  Call call{controller->ControllerID(), pass};
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
  }
  // Called with the lock released, so the hook may itself use Calls or Execute; the mutex is not
  // recursive.
  if (hook_) hook_(call);
}

base::Result<void> FakeScheduleExecutor::Start() {
  std::lock_guard lock(mu_);
  if (started_) return base::Fail("schedule executor: already started");
  started_ = true;
  return {};
}

base::Result<void> FakeScheduleExecutor::Stop() {
  std::lock_guard lock(mu_);
  if (!started_) return base::Fail("schedule executor: already stopped");
  started_ = false;
  return {};
}

}  // namespace loadwarden::loadwarden::testing
