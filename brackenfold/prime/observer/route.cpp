/*
 * Builds the route that passes a message to the observer when its topic, service and type all
 * match.
 */
#include "brackenfold/prime/observer/route.h"

#include <string>
#include <utility>

namespace brackenfold::prime::observer {

namespace {

const std::string kCorlundEventTopic = "pt:j1/mt:evt/rt:app/rn:corlund/ad:1";

}  // namespace

router::Routing RouteEvtPD7Notify(std::shared_ptr<Observer> observer) {
  auto handler = router::NewMessageHandler(
      [observer = std::move(observer)](const trelkit::Message& m) -> router::ProcessResult {
        // The error goes back to the router, which logs it without answering. A null result means
        // there is nothing to reply.
        if (auto r = HandleNotification(*observer, m); !r) return base::Fail(r.error());
        return nullptr;
      },
      router::WithSilentErrors());
  return router::NewRouting(std::move(handler), router::ForTopic(kCorlundEventTopic),
                            router::ForService("corlund"), router::ForType("evt.pd7.notify"));
}

}  // namespace brackenfold::prime::observer
