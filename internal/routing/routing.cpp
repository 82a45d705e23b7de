#include "internal/routing/routing.h"

#include "brackenfold/prime/observer/route.h"
#include "internal/devicemanager/routes.h"

namespace loadwarden::routing {

std::vector<brackenfold::router::Routing> New(const Inputs& in) {
  return brackenfold::router::Combine(
      {{brackenfold::prime::observer::RouteEvtPD7Notify(in.observer)},
       devicemanager::RouteStore(in.deviceStore)});
}

}  // namespace loadwarden::routing
