#pragma once
// A hub peer played over the real broker (the central service, an adapter, a cloud service):
// it receives envelopes on its filters and answers each with whatever the test's function
// returns.
//
//   auto peer = TrelPeer::Start(broker.Uri(), {"pt:j1/mt:cmd/rt:app/rn:corlund/ad:1"},
//       [](const std::string& topic, const TrelMessage& req) {
//         auto answer = NewStringMessage("evt.pd7.response", "vinculum", "ok", {}, {}, &req);
//         return std::vector{TrelPeer::Reply{"pt:j1/mt:rsp/rt:app/rn:loadwarden/ad:1",
//                                            TrelPeer::Json(*answer)}};
//       });
//
// Replies are raw bodies, so a test can also send what does not decode; the replies to one
// request go out back to back, in order. Requests are served one at a time, in arrival order, on
// the peer's own thread; a body that does not decode is passed over. Thread-safe.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "trelkit/message.h"
#include "trelkit/testing/broker.h"

namespace trelkit::testing {

class TrelPeer {
 public:
  struct Reply {
    std::string topic;
    std::string body;
  };
  using Serve =
      std::function<std::vector<Reply>(const std::string& topic, const TrelMessage& request)>;

  static base::Result<std::unique_ptr<TrelPeer>> Start(const std::string& uri,
                                                       const std::vector<std::string>& filters,
                                                       Serve serve);
  ~TrelPeer();

  // Envelopes received so far.
  int Received() const { return received_; }
  // The JSON form of an envelope, for replies.
  static std::string Json(const TrelMessage& m);

 private:
  TrelPeer() = default;
  void Run(std::stop_token stop);

  std::unique_ptr<TestClient> client_;
  Serve serve_;
  std::atomic<int> received_{0};
  std::jthread thread_;  // last: stops first
};

}  // namespace trelkit::testing
