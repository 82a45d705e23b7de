/*
 * Builds the bool, float, duration and log-level routes, whose value types are fixed and so need
 * no template parameter. Each configuration route picks a wire type and hands its getter or setter
 * to the shared get or set code, which makes a processor. The processor is wrapped in a message
 * handler and paired with a service filter and a message-type filter. The log-level routes build
 * their handler first and add the filters afterwards.
 */
#include "brackenfold/config/routes.h"

namespace brackenfold::config {
namespace detail {
namespace {

std::shared_ptr<router::MessageHandler> NewHandler(Processor processor) {
  // The router's handler calls processors only with an envelope.
  return router::NewMessageHandler(
      [processor = std::move(processor)](const trelkit::Message& m) -> router::ProcessResult {
        // An empty Payload would make this dereference undefined behaviour, so a handler built
        // here must not be given a bare message.
        return processor(*m.Payload);
      });
}

}  // namespace

router::Routing MakeRouting(std::string service, std::string type, Processor processor) {
  return router::NewRouting(NewHandler(std::move(processor)),
                            router::ForService(std::move(service)),
                            router::ForType(std::move(type)));
}

}  // namespace detail

router::Routing RouteCmdConfigSetBool(std::string service, std::string setting, Setter<bool> setter,
                                      RoutingOptions options) {
  return detail::routeCmdConfigSet<bool, bool>(std::move(service), std::move(setting),
                                               std::move(setter), std::move(options));
}

router::Routing RouteCmdConfigSetFloat(std::string service, std::string setting,
                                       Setter<double> setter, RoutingOptions options) {
  return detail::routeCmdConfigSet<double, double>(std::move(service), std::move(setting),
                                                   std::move(setter), std::move(options));
}

router::Routing RouteCmdConfigGetDuration(std::string service, std::string setting,
                                          std::function<base::Duration()> getter,
                                          const RoutingOptions&) {
  return detail::routeCmdConfigGet<std::string>(std::move(service), std::move(setting),
                                                detail::DurationTextGetter(std::move(getter)));
}

router::Routing RouteCmdConfigSetDuration(std::string service, std::string setting,
                                          Setter<base::Duration> setter, RoutingOptions options) {
  // Wire and setting type are both std::string here, so the shared set code only sees text and the
  // adapter around the setter does the parsing. That is why a set of "90m" is answered with "90m"
  // while a later get writes "1h30m0s".
  return detail::routeCmdConfigSet<std::string, std::string>(
      std::move(service), std::move(setting), detail::DurationTextSetter(std::move(setter)),
      std::move(options));
}

std::shared_ptr<router::MessageHandler> HandleCmdLogGetLevel(std::string service,
                                                             std::function<std::string()> getter,
                                                             const RoutingOptions&) {
  return detail::NewHandler(detail::handleCmdLogGetLevel(std::move(service), std::move(getter)));
}

std::shared_ptr<router::MessageHandler> HandleCmdLogSetLevel(std::string service,
                                                             Setter<std::string> setter,
                                                             const RoutingOptions&) {
  return detail::NewHandler(detail::handleCmdLogSetLevel(std::move(service), std::move(setter)));
}

router::Routing RouteCmdLogGetLevel(std::string service, std::function<std::string()> getter,
                                    const RoutingOptions& options) {
  // The service is copied here, not moved, because the filter on the next line still needs it.
  auto handler = HandleCmdLogGetLevel(service, std::move(getter), options);
  return router::NewRouting(std::move(handler), router::ForService(std::move(service)),
                            router::ForType("cmd.log.get_level"));
}

router::Routing RouteCmdLogSetLevel(std::string service, Setter<std::string> setter,
                                    const RoutingOptions& options) {
  // As in the get route, service must stay intact until ForService takes it.
  auto handler = HandleCmdLogSetLevel(service, std::move(setter), options);
  return router::NewRouting(std::move(handler), router::ForService(std::move(service)),
                            router::ForType("cmd.log.set_level"));
}

}  // namespace brackenfold::config
