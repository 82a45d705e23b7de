#pragma once
// A bare libmosquitto client, beside which the benchmarks measure the service's own client and
// transport: subscribed at QoS 1 to one filter on a loopback broker, with the library's loop on a
// network thread of its own. The loop runs as the library's own thread would (the library told it
// is threaded), so each acknowledgement goes out the same way; owning the thread lets its CPU
// time be read.
//
//   auto echo = RawClient::Connect(port, "echo", "bench/ping", [](RawClient& c, auto& m) {
//     c.Publish("bench/pong", m.payload, m.payloadlen);
//   });
//
// Threads: `on_message` runs on the network thread; Publish and NetworkCpuSeconds from any.
#include <mosquitto.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace trelkit::testing {

// The CPU time `t` has used so far; 0 when it cannot be read.
inline double ThreadCpuSeconds(std::thread& t) {
  clockid_t clock;
  timespec used{};
  if (::pthread_getcpuclockid(t.native_handle(), &clock) != 0 || ::clock_gettime(clock, &used) != 0)
    return 0;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

class RawClient {
 public:
  using OnMessage = std::function<void(RawClient&, const mosquitto_message&)>;

  // Connected and subscribed; null when the broker did not take either within 20 s. An empty
  // `id` lets the library make one.
  static std::unique_ptr<RawClient> Connect(int port, const std::string& id,
                                            const std::string& filter, OnMessage on_message) {
    std::unique_ptr<RawClient> c(new RawClient(id, std::move(on_message)));
    if (c->mosq_ == nullptr ||
        mosquitto_connect(c->mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_subscribe(c->mosq_, nullptr, filter.c_str(), 1) != MOSQ_ERR_SUCCESS)
      return nullptr;
    c->network_ = std::thread([mosq = c->mosq_] { mosquitto_loop_forever(mosq, 1000, 1); });
    std::unique_lock lock(c->mu_);
    if (!c->cv_.wait_for(lock, std::chrono::seconds(20), [&] { return c->subscribed_; }))
      return nullptr;
    return c;
  }
  ~RawClient() {
    if (mosq_ == nullptr) return;
    mosquitto_disconnect(mosq_);
    if (network_.joinable()) network_.join();
    mosquitto_destroy(mosq_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Publish(const char* topic, const void* payload, int len) {
    mosquitto_publish(mosq_, nullptr, topic, len, payload, 1, false);
  }
  double NetworkCpuSeconds() { return ThreadCpuSeconds(network_); }

 private:
  RawClient(const std::string& id, OnMessage on_message) : onMessage_(std::move(on_message)) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(id.empty() ? nullptr : id.c_str(), true, this);
    if (mosq_ == nullptr) return;
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);  // as the service's client does
    mosquitto_threaded_set(mosq_, true);
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* c = static_cast<RawClient*>(self);
      c->onMessage_(*c, *m);
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      auto* c = static_cast<RawClient*>(self);
      {
        std::lock_guard lock(c->mu_);
        c->subscribed_ = true;
      }
      c->cv_.notify_all();
    });
  }

  mosquitto* mosq_ = nullptr;
  OnMessage onMessage_;
  std::thread network_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool subscribed_ = false;
};

}  // namespace trelkit::testing
