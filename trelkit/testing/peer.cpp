/*
 * Plays a scripted hub peer: Start connects and subscribes a TestClient on the caller's thread,
 * then a thread of the peer's own decodes each received body, passes it to the test's function and
 * sends the returned replies.
 */
#include "trelkit/testing/peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace trelkit::testing {

using namespace std::chrono_literals;

base::Result<std::unique_ptr<TrelPeer>> TrelPeer::Start(const std::string& uri,
                                                        const std::vector<std::string>& filters,
                                                        Serve serve) {
  std::unique_ptr<TrelPeer> peer(new TrelPeer());
  auto client = TestClient::Connect(uri);
  if (!client) return base::Fail(client.error());
  peer->client_ = std::move(*client);
  for (const auto& f : filters) {
    if (auto r = peer->client_->Subscribe(f); !r) return base::Fail(r.error());
  }
  peer->serve_ = std::move(serve);
  // Started last, because Run reads client_ and serve_ without a lock.
  peer->thread_ = std::jthread([p = peer.get()](std::stop_token st) { p->Run(st); });
  return peer;
}

TrelPeer::~TrelPeer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::string TrelPeer::Json(const TrelMessage& m) {
  auto json = m.SerializeToJson();
  if (!json) throw std::runtime_error(json.error().Text());
  return *json;
}

void TrelPeer::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // The short wait bounds how long the destructor's join takes: a stop request is noticed within
    // about 50 ms when idle.
    auto in = client_->Next(50ms);
    if (!in) continue;
    auto request = NewMessageFromBytes(in->payload);
    if (!request) continue;
    ++received_;
    // An exception that left the thread's function would end the whole test process, so it becomes
    // a test failure and the loop goes on.
    try {
      for (const auto& reply : serve_(in->topic, **request)) {
        if (auto r = client_->Send(reply.topic, reply.body); !r) ADD_FAILURE() << r.error().Text();
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "peer crashed: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "peer crashed";
    }
  }
}

}  // namespace trelkit::testing
