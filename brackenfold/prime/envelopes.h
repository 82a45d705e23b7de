#pragma once
// The envelopes of the inventory API carried as "object" values of TREL messages: the request the
// service sends to the hub's central service, its response, and the change notification the
// central service broadcasts; and the decoding of each inventory component from them.
//
//   auto response = ResponseFromMessage(*reply);
//   if (!response) return response.error();
//   auto set = response->GetAll();        // every component the response carries
//
//   auto notify = NotifyFromMessage(*message.Payload);
//   if (auto device = notify->GetDevice(); device && *device) ...   // null: not a device notice
//
// Plain values; thread-compatible. A component is decoded anew on every call of its getter.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "brackenfold/prime/records.h"
#include "trelkit/message.h"

namespace brackenfold::prime {

// The valid component names, in the order a full response is decoded.
inline constexpr std::array<std::string_view, 11> kComponentNames = {
    "device",   "thing", "room",  "area",    "house", "hub",
    "shortcut", "mode",  "timer", "service", "state"};
bool IsComponent(std::string_view name);

// The result of one get request. A component that was not requested or not returned is empty
// (lists) or null (records).
struct ComponentSet {
  prime::Devices Devices;
  prime::Things Things;
  prime::Rooms Rooms;
  prime::Areas Areas;
  std::shared_ptr<const prime::House> House;
  std::shared_ptr<const prime::Hub> Hub;
  prime::Shortcuts Shortcuts;
  prime::Modes Modes;
  prime::Timers Timers;
  std::shared_ptr<const CorlundServices> Services;
  std::shared_ptr<const prime::State> State;
};

struct RequestParam {
  std::int64_t ID = 0;
  std::vector<std::string> Components;
};

struct Request {
  std::string Cmd;  // "get" or "set"
  Any Component;    // null when not set
  std::optional<RequestParam> Param;
  Any RequestID;
  Any ID;
};

struct Response {
  Any Errors;
  std::string Cmd;
  std::map<std::string, Any> ParamRaw;  // component name to its undecoded member
  Any RequestID;
  bool Success = false;
  Any ID;

  // A missing component gives an empty result; one that does not decode fails with
  // "response: failed to unmarshal component {}: {}".
  base::Result<prime::Devices> GetDevices() const;
  base::Result<prime::Things> GetThings() const;
  base::Result<prime::Rooms> GetRooms() const;
  base::Result<prime::Areas> GetAreas() const;
  base::Result<std::shared_ptr<const prime::House>> GetHouse() const;  // null also for JSON null
  base::Result<std::shared_ptr<const prime::Hub>> GetHub() const;      // null also for JSON null
  base::Result<prime::Shortcuts> GetShortcuts() const;
  base::Result<prime::Modes> GetModes() const;
  base::Result<prime::Timers> GetTimers() const;
  // An empty record for JSON null.
  base::Result<std::shared_ptr<const CorlundServices>> GetCorlundServices() const;
  base::Result<std::shared_ptr<const prime::State>> GetState() const;  // null also for JSON null
  // The eleven getters in component order; the first failure is returned.
  base::Result<ComponentSet> GetAll() const;
};

struct Notify {
  Any Errors;
  std::string Cmd;        // "add", "edit", "delete"; others are passed through
  std::string Component;  // a component name
  Any ParamRaw;           // the component record (add, edit)
  Any ChangesRaw;
  bool Success = false;
  Any ID;  // the component id, a number or a text

  // Each decodes ParamRaw when Component is its component, and gives null otherwise; a record that
  // does not decode fails with "notify: failed to unmarshal component {}: {}".
  base::Result<std::shared_ptr<const Device>> GetDevice() const;
  base::Result<std::shared_ptr<const Thing>> GetThing() const;
  base::Result<std::shared_ptr<const Room>> GetRoom() const;
  base::Result<std::shared_ptr<const Area>> GetArea() const;
  base::Result<std::shared_ptr<const House>> GetHouse() const;
  base::Result<std::shared_ptr<const Hub>> GetHub() const;
  // A hub notification whose id is the text "mode".
  base::Result<std::shared_ptr<const HubMode>> GetHubMode() const;
  base::Result<std::shared_ptr<const Shortcut>> GetShortcut() const;
  base::Result<std::shared_ptr<const Mode>> GetMode() const;
  base::Result<std::shared_ptr<const Timer>> GetTimer() const;
  base::Result<std::shared_ptr<const CorlundServices>> GetService() const;

  // An integer id as it is, a real one cut toward zero, a decimal text parsed.
  base::Result<std::int64_t> ParseIntegerID() const;
};

// Decode a received message's raw object value; the value type and the response's "success" and
// "errors" are not looked at.
base::Result<Response> ResponseFromMessage(const trelkit::TrelMessage& message);
base::Result<Notify> NotifyFromMessage(const trelkit::TrelMessage& message);

}  // namespace brackenfold::prime

namespace base::json {

template <>
struct Fields<brackenfold::prime::RequestParam> {
  using R = brackenfold::prime::RequestParam;
  static constexpr auto value =
      std::tuple{Field("id", &R::ID, kOmitEmpty), Field("components", &R::Components, kOmitEmpty)};
};
template <>
struct Fields<brackenfold::prime::Request> {
  using R = brackenfold::prime::Request;
  static constexpr auto value =
      std::tuple{Field("cmd", &R::Cmd), Field("component", &R::Component),
                 Field("param", &R::Param, kOmitEmpty),
                 Field("requestId", &R::RequestID, kOmitEmpty), Field("id", &R::ID, kOmitEmpty)};
};
template <>
struct Fields<brackenfold::prime::Response> {
  using R = brackenfold::prime::Response;
  static constexpr auto value =
      std::tuple{Field("errors", &R::Errors),   Field("cmd", &R::Cmd),
                 Field("param", &R::ParamRaw),  Field("requestId", &R::RequestID),
                 Field("success", &R::Success), Field("id", &R::ID, kOmitEmpty)};
};
template <>
struct Fields<brackenfold::prime::Notify> {
  using R = brackenfold::prime::Notify;
  static constexpr auto value =
      std::tuple{Field("errors", &R::Errors),       Field("cmd", &R::Cmd),
                 Field("component", &R::Component), Field("param", &R::ParamRaw),
                 Field("changes", &R::ChangesRaw),  Field("success", &R::Success),
                 Field("id", &R::ID, kOmitEmpty)};
};

}  // namespace base::json
