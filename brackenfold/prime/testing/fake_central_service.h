#pragma once
// Plays the hub's central service over a real broker for tests: answers every "cmd.pd7.request"
// on the request's "resp_to" and broadcasts "evt.pd7.notify" when told to.
//
//   trelkit::testing::Broker broker;
//   ASSERT_TRUE(broker.Start());
//   auto hub = FakeCentralService::Start(broker.Uri());
//   (*hub)->Answer(R"({"cmd":"get","success":true,"param":{"device":[{"id":1}]}})");
//   ... the code under test asks ...
//   auto requests = (*hub)->Requests();           // the bodies exactly as they came
//   (*hub)->Notify(R"({"cmd":"delete","component":"device","id":1})");
//
// Answers are "evt.pd7.response" envelopes of service "corlund" with the given text as their
// "object" value and the request's "uid" as "corid". The double answers on a thread of its own;
// every method is thread-safe.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "trelkit/message.h"
#include "trelkit/testing/broker.h"

namespace brackenfold::prime::testing {

inline constexpr std::string_view kCommandTopic = "pt:j1/mt:cmd/rt:app/rn:corlund/ad:1";
inline constexpr std::string_view kEventTopic = "pt:j1/mt:evt/rt:app/rn:corlund/ad:1";

class FakeCentralService {
 public:
  // The answer's value for a request; nullopt leaves the request unanswered.
  using Responder = std::function<std::optional<std::string>(const trelkit::TrelMessage& request)>;

  // Connects to the broker and subscribes the central service's command topic. Until told
  // otherwise it answers nothing.
  static base::Result<std::unique_ptr<FakeCentralService>> Start(const std::string& broker_uri);
  ~FakeCentralService();

  // Every later request is answered with `value`.
  void Answer(std::string value);
  void Respond(Responder responder);
  void Silence();

  // The "cmd.pd7.request" bodies received so far, in order.
  std::vector<std::string> Requests() const;
  // Waits until `count` requests have come; false when they do not within `timeout`.
  bool WaitForRequests(std::size_t count, base::Duration timeout = std::chrono::seconds(5)) const;

  // Broadcasts "evt.pd7.notify" with `value` as its object value, waiting for the broker.
  base::Result<void> Notify(std::string_view value);

 private:
  FakeCentralService() = default;
  void Serve(std::stop_token stop);

  std::unique_ptr<trelkit::testing::TestClient> peer_;
  mutable base::Mutex mu_;
  mutable std::condition_variable_any changed_;
  Responder responder_ LW_GUARDED_BY(mu_);
  std::vector<std::string> requests_ LW_GUARDED_BY(mu_);
  std::jthread server_;  // declared last: stops first
};

}  // namespace brackenfold::prime::testing
