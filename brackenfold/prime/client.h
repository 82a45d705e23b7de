#pragma once
// The client of the hub's central service: asks for inventory components over a request/response
// exchange and decodes the answer into the inventory records.
//
//   auto client = NewClient("loadwarden", sync_client, 5s);
//   auto set = client->GetComponents({"device"});
//   if (!set) return set.error();          // no answer, an undecodable one, or a refusal
//   for (const auto& d : set->Devices) ...
//
// Requests go to pt:j1/mt:cmd/rt:app/rn:corlund/ad:1 and answers are awaited on
// pt:j1/mt:rsp/rt:app/rn:<client name>/ad:1. Every call is one exchange that blocks its caller for
// about the time-out at most (plus the exchange's subscription waits). The client holds no lock
// and no state: calls from any number of threads run as parallel exchanges, each matched by its
// own correlation id (the transport counts the holders of the shared answers' topic, so one
// call's end does not unsubscribe it under another).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "brackenfold/prime/envelopes.h"
#include "brackenfold/prime/records.h"
#include "trelkit/message.h"

namespace brackenfold::prime {

// The request/response exchange the client runs on; the message library's request/response
// client does it over the process's MQTT transport (through SyncClientFn).
class SyncClient {
 public:
  using Response = base::Result<std::shared_ptr<const trelkit::TrelMessage>>;
  virtual ~SyncClient() = default;
  // Publishes `request` to `request_topic` and returns the first message that answers it, or fails
  // after `timeout_seconds`. With `auto_subscribe` the response topic is subscribed for the call.
  virtual Response SendReqRespTrel(std::string_view request_topic, std::string_view response_topic,
                                   const trelkit::TrelMessage& request,
                                   std::int64_t timeout_seconds, bool auto_subscribe) = 0;
};

//   auto exchange = std::make_shared<SyncClientFn>(
//       [sync](auto&&... args) { return sync->SendReqRespTrel(args...); });
class SyncClientFn final : public SyncClient {
 public:
  using Fn = std::function<Response(std::string_view, std::string_view, const trelkit::TrelMessage&,
                                    std::int64_t, bool)>;
  explicit SyncClientFn(Fn fn) : fn_(std::move(fn)) {}
  Response SendReqRespTrel(std::string_view request_topic, std::string_view response_topic,
                           const trelkit::TrelMessage& request, std::int64_t timeout_seconds,
                           bool auto_subscribe) override {
    return fn_(request_topic, response_topic, request, timeout_seconds, auto_subscribe);
  }

 private:
  Fn fn_;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual base::Result<Response> ChangeMode(const std::string& mode) = 0;
  // Every component.
  virtual base::Result<ComponentSet> GetAll() = 0;
  virtual base::Result<Areas> GetAreas() = 0;
  // One request for the named components (each must be a component name; nothing is sent
  // otherwise). Every component the answer carries is decoded, requested or not.
  virtual base::Result<ComponentSet> GetComponents(const std::vector<std::string>& names) = 0;
  virtual base::Result<Devices> GetDevices() = 0;
  virtual base::Result<std::shared_ptr<const House>> GetHouse() = 0;
  virtual base::Result<std::shared_ptr<const Hub>> GetHub() = 0;
  virtual base::Result<Modes> GetModes() = 0;
  virtual base::Result<Rooms> GetRooms() = 0;
  virtual base::Result<Shortcuts> GetShortcuts() = 0;
  virtual base::Result<std::shared_ptr<const State>> GetState() = 0;
  virtual base::Result<Things> GetThings() = 0;
  virtual base::Result<Timers> GetTimers() = 0;
  virtual base::Result<std::shared_ptr<const CorlundServices>> GetCorlundServices() = 0;
  virtual base::Result<Response> RunShortcut(std::int64_t id) = 0;
};

// `client_name` is the service's own resource name: the answers' topic and the requests' "src".
// The time-out is kept in whole seconds.
std::shared_ptr<Client> NewClient(std::string client_name, std::shared_ptr<SyncClient> sync_client,
                                  base::Duration timeout);

}  // namespace brackenfold::prime
