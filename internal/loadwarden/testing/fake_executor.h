#pragma once
// A ScheduleExecutor for tests of the guard cycle: every Execute is recorded with the controller's
// id and the kind of pass, and nothing is commanded. A hook the test gives runs
// inside each Execute, after the call was recorded, so a test can change the world mid-cycle.
//
//   auto executor = std::make_shared<FakeScheduleExecutor>();
//   manager->Guard();
//   EXPECT_THAT(executor->Calls(), ElementsAre(Field(&FakeScheduleExecutor::Call::deviceID, 7)));
//
// Start and Stop only track the started flag, with the real texts. Thread-safe.
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "internal/loadwarden/executor.h"

namespace loadwarden::loadwarden::testing {

class FakeScheduleExecutor final : public ScheduleExecutor {
 public:
  struct Call {
    std::int64_t deviceID = 0;  // the controller's ControllerID
    Pass pass = Pass::kGuard;
  };
  using Hook = std::function<void(const Call&)>;

  explicit FakeScheduleExecutor(Hook hook = nullptr) : hook_(std::move(hook)) {}

  std::vector<Call> Calls() const;

  void Execute(std::shared_ptr<devicemanager::Controller> controller, Pass pass) override;
  base::Result<void> Start() override;
  base::Result<void> Stop() override;

 private:
  const Hook hook_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  bool started_ = false;
};

}  // namespace loadwarden::loadwarden::testing
