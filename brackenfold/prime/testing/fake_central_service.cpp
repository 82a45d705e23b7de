/*
 * Serves requests from one background thread while the test's thread sets the responder and reads
 * what came in; the two meet under the mutex. Each request is recorded first, then waiters are
 * woken, and only then is an answer computed and published.
 */
#include "brackenfold/prime/testing/fake_central_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <utility>

#include "base/random.h"

namespace brackenfold::prime::testing {

base::Result<std::unique_ptr<FakeCentralService>> FakeCentralService::Start(
    const std::string& broker_uri) {
  auto peer = trelkit::testing::TestClient::Connect(broker_uri, "fake-corlund-" + base::NewUUID());
  if (!peer) return base::Fail(peer.error());
  if (auto r = (*peer)->Subscribe(std::string(kCommandTopic)); !r) return base::Fail(r.error());
  std::unique_ptr<FakeCentralService> hub(new FakeCentralService());
  hub->peer_ = std::move(*peer);
  // Started last, because Serve uses peer_ without a lock. The raw pointer stays valid when the
  // unique_ptr is moved, since the object itself does not move.
  hub->server_ = std::jthread([h = hub.get()](std::stop_token stop) { h->Serve(stop); });
  return hub;
}

FakeCentralService::~FakeCentralService() {
  server_.request_stop();
  if (server_.joinable()) server_.join();
}

void FakeCentralService::Answer(std::string value) {
  // Returns a copy on each call, so one value answers any number of requests.
  Respond([value = std::move(value)](const trelkit::TrelMessage&) { return value; });
}

void FakeCentralService::Respond(Responder responder) {
  base::MutexLock lock(mu_);
  responder_ = std::move(responder);
}

void FakeCentralService::Silence() { Respond(nullptr); }

std::vector<std::string> FakeCentralService::Requests() const {
  base::MutexLock lock(mu_);
  return requests_;
}

bool FakeCentralService::WaitForRequests(std::size_t count, base::Duration timeout) const {
  base::UniqueLock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    mu_.AssertHeld();
    // Counts from Start and not from the previous wait: to await a second request, pass 2.
    return requests_.size() >= count;
  });
}

base::Result<void> FakeCentralService::Notify(std::string_view value) {
  auto notify = trelkit::NewMessage("evt.pd7.notify", "corlund", "object",
                                    trelkit::ObjectValue{std::string(value)});
  notify->Source = "corlund";
  auto body = notify->SerializeToJson();
  if (!body) return base::Fail(body.error());
  return peer_->Publish(std::string(kEventTopic), *body);
}

void FakeCentralService::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // The short wait lets the loop notice a stop request when no message comes.
    auto in = peer_->Next(std::chrono::milliseconds(20));
    if (!in) continue;
    auto request = trelkit::NewMessageFromBytes(in->payload);
    // Anything else on the topic is neither recorded nor answered.
    if (!request || (*request)->Type != "cmd.pd7.request") continue;
    Responder responder;
    {
      base::MutexLock lock(mu_);
      requests_.push_back(in->payload);
      // Copied so that it runs without the mutex; a responder may then call Requests or Answer
      // without deadlock. A later Respond does not affect a request already past this point.
      responder = responder_;
    }
    // Waiters can wake before the answer is published, so a satisfied WaitForRequests does not
    // mean the reply has gone out.
    changed_.notify_all();
    if (!responder || (*request)->ResponseToTopic.empty()) continue;
    // The responder is the test's code: one that throws fails its test, not the whole binary.
    std::optional<std::string> value;
    try {
      value = responder(**request);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "central service responder threw: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "central service responder threw";
    }
    // Reached with no value when the responder chose silence or threw.
    if (!value) continue;
    auto answer = trelkit::NewMessage("evt.pd7.response", "corlund", "object",
                                      trelkit::ObjectValue{std::move(*value)}, {}, std::nullopt,
                                      request->get());
    answer->Source = "corlund";
    if (auto body = answer->SerializeToJson(); body)
      (void)peer_->Publish((*request)->ResponseToTopic, *body);
  }
}

}  // namespace brackenfold::prime::testing
