/*
 * Turns each call into one request message, sends it through the SyncClient and decodes the
 * answer. Reads go through Get, which treats an incomplete refusal as an error; the typed getters
 * reach it through One, the multi-component calls through GetComponents. Writes go through Set,
 * which hands the decoded answer back without judging it. Both paths meet in Exchange, which fills
 * in the reply topic and the source. The members are const after construction, so parallel calls
 * share nothing that this class changes.
 */
#include "brackenfold/prime/client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <utility>

#include "base/peer_text.h"
#include "trelkit/address.h"

namespace brackenfold::prime {

namespace {

class client final : public Client {
 public:
  // The answer topic is built from clientName_, not from the parameter, which has already been
  // moved from at that point.
  client(std::string client_name, std::shared_ptr<SyncClient> sync_client, base::Duration timeout)
      : clientName_(std::move(client_name)),
        requestTopic_(trelkit::Address{.PayloadType = "j1",
                                       .MsgType = "cmd",
                                       .ResourceType = "app",
                                       .ResourceName = "corlund",
                                       .ResourceAddress = "1"}
                          .Serialize()),
        responseTopic_(trelkit::Address{.PayloadType = "j1",
                                        .MsgType = "rsp",
                                        .ResourceType = "app",
                                        .ResourceName = clientName_,
                                        .ResourceAddress = "1"}
                           .Serialize()),
        syncClient_(std::move(sync_client)),
        defaultTimeout_(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) {}

  base::Result<Response> ChangeMode(const std::string& mode) override {
    // The id of a set request is a JSON value of either kind: a mode goes out as a string such as
    // "away", a shortcut as a number such as 4.
    return Set("mode", Any(mode));
  }
  base::Result<Response> RunShortcut(std::int64_t id) override { return Set("shortcut", Any(id)); }

  base::Result<ComponentSet> GetAll() override {
    return GetComponents(std::vector<std::string>(kComponentNames.begin(), kComponentNames.end()));
  }

  base::Result<ComponentSet> GetComponents(const std::vector<std::string>& names) override {
    // All names are checked before the request is built, so one unknown name stops the whole call.
    for (const auto& name : names)
      if (!IsComponent(name)) return base::Fail("prime client: invalid component {}", name);
    auto response = Get(names);
    if (!response) return base::Fail(response.error());
    // One component that does not decode fails the whole set, even if it was not asked for.
    return response->GetAll();
  }

  // The name here must be the one the Response getter looks up. With a mismatch, the getter would
  // find nothing and report an empty result instead of an error.
  base::Result<Areas> GetAreas() override { return One("area", &Response::GetAreas); }
  base::Result<Devices> GetDevices() override { return One("device", &Response::GetDevices); }
  base::Result<std::shared_ptr<const House>> GetHouse() override {
    return One("house", &Response::GetHouse);
  }
  base::Result<std::shared_ptr<const Hub>> GetHub() override {
    return One("hub", &Response::GetHub);
  }
  base::Result<Modes> GetModes() override { return One("mode", &Response::GetModes); }
  base::Result<Rooms> GetRooms() override { return One("room", &Response::GetRooms); }
  base::Result<Shortcuts> GetShortcuts() override {
    return One("shortcut", &Response::GetShortcuts);
  }
  base::Result<std::shared_ptr<const State>> GetState() override {
    return One("state", &Response::GetState);
  }
  base::Result<Things> GetThings() override { return One("thing", &Response::GetThings); }
  base::Result<Timers> GetTimers() override { return One("timer", &Response::GetTimers); }
  base::Result<std::shared_ptr<const CorlundServices>> GetCorlundServices() override {
    return One("service", &Response::GetCorlundServices);
  }

 private:
  // Runs a request for one component and applies the matching Response getter. The return type is
  // the getter's own, so its value or decoding error passes through unchanged.
  template <typename Getter>
  auto One(const char* name, Getter getter) -> decltype((std::declval<Response>().*getter)()) {
    auto response = Get({name});
    if (!response) return base::Fail(response.error());
    return ((*response).*getter)();
  }

  base::Result<Response> Get(const std::vector<std::string>& names) {
    Request body;
    body.Cmd = "get";
    body.Param = RequestParam{.ID = 0, .Components = names};
    // Used only in the error texts: "device" and "room" give "device, room".
    std::string joined = fmt::format("{}", fmt::join(names, ", "));
    auto reply = Exchange(body);
    if (!reply)
      return base::Fail(base::Error::Wrap(
          reply.error(), "prime client: error while sending get request for components {}",
          joined));
    // The first * opens the result, the second follows the shared pointer to the message.
    auto response = ResponseFromMessage(**reply);
    if (!response)
      return base::Fail(base::Error::Wrap(
          response.error(), "prime client: error while parsing get response for components {}",
          joined));
    // A refusal leaves components out; reading it as "nothing there" would empty the caller's
    // view of the inventory, so it counts as a failure unless every requested component came.
    if (!response->Success) {
      // Asked for device and room, a refusal carrying only room fails, while one carrying both is
      // accepted. Only the key's presence counts here, so a component sent as null passes this
      // check.
      for (const auto& name : names) {
        if (!response->ParamRaw.contains(name))
          return base::Fail("prime client: get request for components {} was refused: {}", joined,
                            base::QuotePeerText(base::json::Write(response->Errors).value_or("")));
      }
    }
    return response;
  }

  // A refusal is not an error here: the Response is returned with its Success and Errors, and the
  // caller has to look at them. An error means that the exchange or the decoding failed.
  base::Result<Response> Set(const std::string& component, Any id) {
    Request body;
    body.Cmd = "set";
    body.Component = component;
    body.ID = std::move(id);
    auto reply = Exchange(body);
    if (!reply)
      return base::Fail(base::Error::Wrap(
          reply.error(), "prime client: error while sending set request for component {}",
          component));
    auto response = ResponseFromMessage(**reply);
    if (!response)
      return base::Fail(base::Error::Wrap(
          response.error(), "prime client: error while parsing set response for component {}",
          component));
    return response;
  }

  base::Result<std::shared_ptr<const trelkit::TrelMessage>> Exchange(const Request& body) {
    auto request = trelkit::NewObjectMessage("cmd.pd7.request", "corlund", body);
    // The same topic is awaited in the call below; if the two differed, the answer would go where
    // nobody waits for it.
    request->ResponseToTopic = responseTopic_;
    request->Source = clientName_;
    return syncClient_->SendReqRespTrel(requestTopic_, responseTopic_, *request, defaultTimeout_,
                                        /*auto_subscribe=*/true);
  }

  // Declared before responseTopic_, which is built from it: members are initialized in the order
  // of their declaration.
  const std::string clientName_;
  const std::string requestTopic_;
  const std::string responseTopic_;
  const std::shared_ptr<SyncClient> syncClient_;
  // The conversion cuts off fractions: 1500 ms is kept as 1, and anything under a second as 0.
  const std::int64_t defaultTimeout_;  // whole seconds
};

}  // namespace

std::shared_ptr<Client> NewClient(std::string client_name, std::shared_ptr<SyncClient> sync_client,
                                  base::Duration timeout) {
  return std::make_shared<client>(std::move(client_name), std::move(sync_client), timeout);
}

}  // namespace brackenfold::prime
