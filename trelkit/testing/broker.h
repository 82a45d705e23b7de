#pragma once
// A real mosquitto broker on 127.0.0.1 for tests, and a raw client to talk to it.
//
//   trelkit::testing::Broker broker;
//   ASSERT_TRUE(broker.Start());                      // a free port, a fresh temp dir
//   auto peer = trelkit::testing::TestClient::Connect(broker.Uri());
//   (*peer)->Subscribe("pt:j1/mt:evt/#");
//   auto m = (*peer)->Next();                          // next received message, or nullopt
//   broker.Restart();                                  // same port, every connection dropped
//
// The broker runs as a child process (killed with the test process) with its own configuration
// in a temporary directory that the Broker owns and removes; it keeps no state across a restart.
// Every test that needs a broker uses this one fixture; hub peers that speak TREL are played by
// TrelPeer (peer.h) over it. Broker is not thread-safe: one test thread drives it. TestClient
// may be used from any thread.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "base/testing/environment.h"
#include "base/testing/labels.h"
#include "trelkit/mosquitto_client.h"
#include "trelkit/transport.h"

// Declares, at namespace scope beside the tests, that the tests matching `patterns` (gtest filter
// patterns, "Suite.*:Other.Test*") start a broker: they run as their binary's "broker" group.
// A broker started by a test that no declaration covers, or in the "unit" group, fails that test.
//
//   LW_BROKER_TESTS("StoreTest.*");
//
// Write it in the package's own *_test.cpp or *_test.h: the build looks there for it to know
// that the binary has a broker group.
#define LW_BROKER_TESTS(patterns) LW_BROKER_TESTS_AT(patterns, __COUNTER__)
#define LW_BROKER_TESTS_AT(patterns, n) LW_BROKER_TESTS_NAMED(patterns, n)
#define LW_BROKER_TESTS_NAMED(patterns, n)               \
  [[maybe_unused]] static const bool lwBrokerTests_##n = \
      ::base::testing::DeclareLabel("broker", patterns)

namespace trelkit::testing {

class Broker {
 public:
  struct Options {
    // When not empty, the broker refuses (with a failure code in its SUBACK) every subscription
    // outside these filter patterns, e.g. {"allowed/#"}.
    std::vector<std::string> subscribable{};
    // User names and passwords the broker accepts; empty lets anyone in without one.
    std::map<std::string, std::string> users{};
    // Keeps sessions of clients without clean session, with their queued messages, across a
    // restart.
    bool persistent = false;
    // When `cert_file` is set, the listener speaks TLS only, with this certificate and key,
    // and requires clients to show a certificate signed by `ca_file`.
    struct Tls {
      std::string ca_file{};
      std::string cert_file{};
      std::string key_file{};
    } tls{};
  };

  Broker();
  explicit Broker(Options options);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts the broker and waits until it accepts connections. The first start picks a free
  // port; later ones reuse it.
  base::Result<void> Start();
  // Terminates the broker; clients see their connections drop. Nothing when not running.
  void Stop();
  // Kills the broker at once, also a paused one, as a crash would: what it had not read yet is
  // lost with it. Nothing when not running.
  void Kill();
  base::Result<void> Restart();
  // Freezes the running broker (SIGSTOP): connections stay open but nothing is answered, so
  // acknowledgements never come. Resume thaws it.
  void Pause();
  void Resume();

  bool Running() const { return pid_ > 0; }
  int Port() const { return port_; }
  // "tcp://127.0.0.1:<port>"
  std::string Uri() const;
  // Reserves the port for a later Start without starting: for tests of a broker that is absent
  // at first.
  int ReservePort();

 private:
  base::Result<void> StartOnce();
  void End(int signal);

  Options options_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool paused_ = false;
};

// The transport a test speaks through to `uri`: clean session, subscriptions and publications at
// QoS 1, and the user and password given (none by default); a client id of its own unless one
// is given. Its waits are real pauses, on an environment whose stop no test requests.
std::shared_ptr<MqttTransport> NewTestTransport(const std::string& uri, std::string client_id = "",
                                                std::string username = "",
                                                std::string password = "");

// A port on 127.0.0.1 that nothing listened on a moment ago.
int FreePort();

// Polls `done` until it holds or `limit` has passed; whether it held.
template <typename P>
bool Eventually(P done, base::Duration limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A plain MQTT client for tests: publishes raw bytes and records everything it receives.
class TestClient {
 public:
  // Without clean session the broker keeps the client's subscriptions and QoS 1 messages while
  // it is away (and, with a persistent broker, across a restart).
  static base::Result<std::unique_ptr<TestClient>> Connect(const std::string& uri,
                                                           std::string client_id = "",
                                                           bool clean_session = true);
  // A client subscribed to `filter` whose session the broker keeps, so that it misses nothing
  // while a persistent broker restarts.
  static base::Result<std::unique_ptr<TestClient>> ConnectKeeping(const std::string& uri,
                                                                  const std::string& filter);
  // Waits for the SUBACK.
  base::Result<void> Subscribe(const std::string& filter, int qos = 1);
  // Waits for the broker's acknowledgement.
  base::Result<void> Publish(const std::string& topic, std::string_view payload, int qos = 1,
                             bool retain = false);
  // Hands the publication over without waiting, so that several go out back to back.
  base::Result<void> Send(const std::string& topic, std::string_view payload, int qos = 1);
  // The next received message, or nullopt when none comes within `timeout`.
  std::optional<MqttReceived> Next(base::Duration timeout = std::chrono::seconds(5));

 private:
  TestClient() = default;

  base::BoundedQueue<MqttReceived> received_{base::testing::SystemEnvironment(), 100000};
  std::unique_ptr<MosquittoClient> client_;
};

}  // namespace trelkit::testing
