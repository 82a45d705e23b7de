#pragma once
// The route that brings the central service's change notifications to the inventory observer.
//
//   auto routes = router::Combine({{observer::RouteEvtPD7Notify(obs)}, RouteStore(store)});
//
// It takes "evt.pd7.notify" of service "corlund" on pt:j1/mt:evt/rt:app/rn:corlund/ad:1 and
// patches the observer's cache with it. It never answers: the central service broadcasts its
// notifications to every hub service and expects nothing back, so a notification that does not
// decode or apply is only logged by the router, and the observer refreshes in full at its next
// read.
//
// The route holds the observer, which serialises its own operations; the router may run it on
// several workers at once.
#include <memory>

#include "brackenfold/prime/observer/observer.h"
#include "brackenfold/router/routing.h"

namespace brackenfold::prime::observer {

router::Routing RouteEvtPD7Notify(std::shared_ptr<Observer> observer);

}  // namespace brackenfold::prime::observer
