#pragma once
// A trelkit::Publisher for tests that need no broker: every envelope is recorded with its topic,
// and a hook the test gives decides what the publish returns (and may confirm the command, or
// hold it, before it does).
//
//   auto publisher = std::make_shared<RecordingPublisher>();
//   commandExecutor executor(publisher, bus);
//   ... executor.executeCommand(request, 30s, stop) on another thread ...
//   ASSERT_TRUE(publisher->WaitForSent(1, 10s));
//   EXPECT_EQ(publisher->Sent()[0].message.Type, "cmd.meter_ext.get_report");
//
// Thread-safe: code under test publishes from its own threads while the test reads.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "trelkit/publisher.h"

namespace loadwarden::devicemanager::testing {

class RecordingPublisher final : public trelkit::Publisher {
 public:
  struct Message {
    std::string topic;
    trelkit::TrelMessage message;
    trelkit::Delivery delivery = trelkit::Delivery::kKept;
  };
  // Runs after the envelope was recorded; its result is the publish's. Absent: success.
  using Hook =
      std::function<base::Result<void>(std::string_view topic, const trelkit::TrelMessage& msg)>;

  explicit RecordingPublisher(Hook hook = nullptr) : hook_(std::move(hook)) {}

  base::Result<void> Publish(const trelkit::Address& addr,
                             const trelkit::TrelMessage& msg) override;
  base::Result<void> PublishToTopic(std::string_view topic, const trelkit::TrelMessage& msg,
                                    trelkit::Delivery delivery) override;
  // Records the response under the request's "resp_to".
  base::Result<void> RespondToRequest(const trelkit::TrelMessage& request,
                                      const trelkit::TrelMessage& response) override;
  // It has no connection to lose.
  std::stop_token ConnectionRenewed() const override { return {}; }

  std::vector<Message> Sent() const;
  // Waits until at least `count` envelopes were recorded; false when `timeout` passed first.
  bool WaitForSent(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  const Hook hook_;
  mutable base::Mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Message> sent_ LW_GUARDED_BY(mu_);
};

}  // namespace loadwarden::devicemanager::testing
