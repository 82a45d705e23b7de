/*
 * Plays the app's side of an exchange over a TestClient: a command goes out under a fresh "uid",
 * and received messages are read until one carries that "uid" as its "corid". The last function
 * builds a received command without a broker.
 */
#include "trelkit/testing/app_client.h"

#include <fmt/format.h>

#include <utility>

#include "base/random.h"

namespace trelkit::testing {

base::Result<std::unique_ptr<AppClient>> AppClient::Connect(const std::string& uri,
                                                            std::string commandTopic,
                                                            const std::string& eventTopic) {
  auto client = TestClient::Connect(uri, "app-" + base::NewUUID());
  if (!client) return base::Fail(client.error());
  // Subscribed before the caller can ask anything, so an early answer is not missed.
  if (auto r = (*client)->Subscribe(eventTopic); !r) return base::Fail(r.error());
  std::unique_ptr<AppClient> app(new AppClient());
  app->client_ = std::move(*client);
  app->commandTopic_ = std::move(commandTopic);
  return app;
}

std::optional<nlohmann::json> AppClient::Ask(std::string_view service, std::string_view type,
                                             std::string_view val_t, std::string_view val,
                                             base::Duration timeout) {
  const std::string uid = base::NewUUID();
  // The arguments are inserted unescaped: `val` must be valid JSON already, so a string needs its
  // own quotes.
  const std::string body =
      fmt::format(R"({{"type":"{}","serv":"{}","val_t":"{}","val":{},"props":null,"tags":null,)"
                  R"("src":"test","ver":"1","uid":"{}"}})",
                  type, service, val_t, val, uid);
  if (!client_->Publish(commandTopic_, body)) return std::nullopt;
  while (auto m = client_->Next(timeout)) {
    // Parsing without exceptions turns a malformed payload into a discarded value, which is no
    // object and is skipped.
    auto answer = nlohmann::json::parse(m->payload, nullptr, false);
    if (answer.is_object() && answer.value("corid", "") == uid) return answer;
  }
  return std::nullopt;
}

Message ReceivedCommand(const std::string& topic, std::string service, std::string type) {
  Message m;
  m.Topic = topic;
  // `topic` must parse as an address; the result is dereferenced unchecked.
  m.Addr = std::make_shared<const Address>(*NewAddressFromString(topic));
  auto payload = std::make_shared<TrelMessage>();
  payload->Type = std::move(type);
  payload->Service = std::move(service);
  m.Payload = std::move(payload);
  return m;
}

}  // namespace trelkit::testing
