/*
 * Builds the handler that answers a discovery request with a fixed record, and the routing that
 * leads such requests to it.
 */
#include "brackenfold/discovery/discovery.h"

namespace brackenfold::discovery {

std::shared_ptr<router::MessageHandler> Handle(Resource resource) {
  // The lambda owns the record and cannot change it, so every request gets the same answer.
  return router::NewMessageHandler(
      [resource = std::move(resource)](const trelkit::Message& m) -> router::ProcessResult {
        return trelkit::NewObjectMessage("evt.discovery.report", "system", resource, {},
                                         std::nullopt, m.Payload.get());
      });
}

router::Routing Route(Resource resource) {
  return router::NewRouting(Handle(std::move(resource)),
                            router::ForTopic(std::string(kDiscoveryTopic)),
                            router::ForType("cmd.discovery.request"));
}

}  // namespace brackenfold::discovery
