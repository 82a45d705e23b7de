// Inventory answers and notifications come from another service: whatever their value holds,
// decoding and every lookup over the result must neither crash nor read a missing record.
#include <cstddef>
#include <cstdint>

#include "brackenfold/prime/envelopes.h"

using namespace brackenfold::prime;

// The input becomes the raw object value of a message with only two fields set, skipping the
// envelope parser, so mutations go straight to the component decoders and the lookups on their
// results.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  trelkit::TrelMessage message;
  message.ValueType = "object";
  message.ValueObj.assign(reinterpret_cast<const char*>(data), size);

  if (auto response = ResponseFromMessage(message)) {
    // GetAll stops at the first component that does not decode, so the lookups below run only for
    // inputs whose returned components are all valid.
    if (auto set = response->GetAll()) {
      for (const auto& d : set->Devices) {
        (void)d->GetName();
        (void)d->GetAddresses();
        (void)d->SupportsSubType(d->GetType(), d->GetSubType());
        for (const auto& [name, service] : d->Services) {
          (void)d->HasInterfaces(name, service.Interfaces);
          for (const auto& [prop, value] : service.Props)
            (void)d->GetServicePropertyInteger(name, prop);
        }
        (void)base::json::Write(*d);
      }
      (void)FilterByThingID(set->Devices, 1);
      (void)FindByTopic(set->Devices, "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:1");
      // State is null when the input leaves it out or holds JSON null, and both reach this point
      // as a success.
      if (set->State) {
        for (const auto& sd : set->State->Devices) {
          for (const auto& s : sd->Services) {
            for (const auto& a : s.Attributes) {
              (void)sd->GetAttributeFloatValue(s.Name, a.Name);
              for (const auto& v : a.Values) {
                (void)v.GetTime();
                for (const auto& [prop, text] : v.Props) (void)v.GetPropertyInteger(prop);
              }
            }
          }
        }
      }
    }
  }

  // The same bytes are read again as a notification, whether or not they passed as a response.
  if (auto notify = NotifyFromMessage(message)) {
    (void)notify->GetDevice();
    (void)notify->GetThing();
    (void)notify->GetRoom();
    (void)notify->GetArea();
    (void)notify->GetHubMode();
    (void)notify->GetTimer();
    (void)notify->GetShortcut();
    (void)notify->ParseIntegerID();
  }
  return 0;
}
