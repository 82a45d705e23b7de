/*
 * Every publish, plain or in answer to a request, ends in PublishToTopic, which appends a copy of
 * the envelope to one mutex-guarded list that Sent copies out and WaitForSent watches through a
 * condition variable.
 */
#include "internal/devicemanager/testing/recording_publisher.h"

namespace loadwarden::devicemanager::testing {

base::Result<void> RecordingPublisher::Publish(const trelkit::Address& addr,
                                               const trelkit::TrelMessage& msg) {
  return PublishToTopic(addr.Serialize(), msg, trelkit::Delivery::kKept);
}

base::Result<void> RecordingPublisher::PublishToTopic(std::string_view topic,
                                                      const trelkit::TrelMessage& msg,
                                                      trelkit::Delivery delivery) {
  {
    base::MutexLock lock(mu_);
    sent_.push_back({std::string(topic), msg, delivery});
  }
  changed_.notify_all();
  // The lock is already released here, so a hook may block or call Sent itself without holding up
  // other threads.
  return hook_ ? hook_(topic, msg) : base::Result<void>{};
}

base::Result<void> RecordingPublisher::RespondToRequest(const trelkit::TrelMessage& request,
                                                        const trelkit::TrelMessage& response) {
  if (request.ResponseToTopic.empty())
    return base::Fail("recording publisher: the request names no response topic");
  return PublishToTopic(request.ResponseToTopic, response, trelkit::Delivery::kKept);
}

std::vector<RecordingPublisher::Message> RecordingPublisher::Sent() const {
  base::MutexLock lock(mu_);
  return sent_;
}

bool RecordingPublisher::WaitForSent(std::size_t count, std::chrono::milliseconds timeout) const {
  base::UniqueLock lock(mu_);
  // The predicate is checked before the first wait, so envelopes recorded earlier count too. The
  // result is its last value: a count reached right at the timeout still gives true.
  return changed_.wait_for(lock.native(), timeout, [&] {
    mu_.AssertHeld();
    return sent_.size() >= count;
  });
}

}  // namespace loadwarden::devicemanager::testing
