/*
 * Checks two helpers behind the routes: the filter that picks out one setting's change event, and
 * the removal of user names and passwords from a settings record written as JSON.
 */
#include "brackenfold/config/handlers.h"

#include <gtest/gtest.h>

namespace brackenfold::config {
namespace {

TEST(WaitForConfigurationUpdate, AcceptsOnlyItsServicesSetting) {
  const event::Filter filter = WaitForConfigurationUpdate("max_guard", "hourly_energy_limit");
  EXPECT_TRUE(filter(NewConfigurationChangeEvent("max_guard", "hourly_energy_limit")));
  EXPECT_FALSE(filter(NewConfigurationChangeEvent("max_guard", "safety_buffer")));
  EXPECT_FALSE(filter(NewConfigurationChangeEvent("balance_guard", "hourly_energy_limit")));
  EXPECT_FALSE(filter(event::New("config", "configuration_change")));
  EXPECT_FALSE(filter(event::NewWithPayload(
      "prime", "configuration_change", configurationChange{"max_guard", "hourly_energy_limit"})));
}

TEST(WithoutCredentials, DropsThePeersCredentialsAtEveryDepth) {
  auto out = detail::WithoutCredentials(
      R"({"mqtt_server_uri":"tcp://b:1","mqtt_server_username":"u","mqtt_server_password":"p",)"
      R"("nested":{"influx_db_user":"i","influx_db_password":"q","n":1e-7,)"
      R"("big":18446744073709551615},)"
      R"("list":[{"MQTT_SERVER_PASSWORD":"p","keep":"<&>"},null,true]})");
  ASSERT_TRUE(out);
  // The exact text is compared, so rewriting must also keep key order and number spelling (1e-7,
  // 18446744073709551615) and escape <, & and >. The upper-case password key is gone too.
  EXPECT_EQ(*out,
            R"({"mqtt_server_uri":"tcp://b:1","nested":{"n":1e-7,"big":18446744073709551615},)"
            R"("list":[{"keep":"\u003c\u0026\u003e"},null,true]})");
}

}  // namespace
}  // namespace brackenfold::config
