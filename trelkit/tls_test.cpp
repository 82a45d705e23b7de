// TLS of the transport against a real mosquitto with a TLS listener, and a certificate authority
// made here with openssl.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/file/testing/temp_dir.h"
#include "base/log.h"
#include "base/random.h"
#include "base/testing/environment.h"
#include "trelkit/testing/broker.h"
#include "trelkit/transport.h"

namespace trelkit {
namespace {

using namespace std::chrono_literals;
using base::log::CapturingSink;
using base::log::Level;
using testing::Broker;
namespace fs = std::filesystem;

constexpr const char* kTopic = "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1";

// A certificate authority with a broker certificate for 127.0.0.1 and a client certificate,
// plus a second authority that signed nothing here. Files in a directory of its own.
class Pki {
 public:
  // The order matters: Signed needs the ca.pem and ca.key that Authority("ca") writes. The chain
  // ends at the first failure, and without a directory no command runs at all.
  Pki() {
    ok_ = !dir_.empty() && Authority("ca") && Authority("other") && Signed("server", true) &&
          Signed("client", false);
  }
  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // A certificate directory whose root-ca-1.pem is `root`.
  std::string CertDir(const std::string& name, const std::string& root) const {
    // An existing directory is accepted here, but copy_file throws when its target exists, so each
    // test gives every directory a name of its own.
    fs::create_directories(Path(name));
    fs::copy_file(Path(root + ".pem"), Path(name + "/root-ca-1.pem"));
    fs::copy_file(Path("client.pem"), Path(name + "/client.pem"));
    fs::copy_file(Path("client.key"), Path(name + "/client.key"));
    return Path(name);
  }

 private:
  bool Run(const std::string& command) const {
    // The redirection appends, so the log keeps the output of every command up to the one that
    // failed.
    return std::system(("cd " + dir_ + " && " + command + " >>openssl.log 2>&1").c_str()) == 0;
  }
  bool Authority(const std::string& name) const {
    return Run(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
        name + ".key -out " + name + ".pem -days 2 -subj /CN=" + name);
  }
  bool Signed(const std::string& name, bool server) const {
    std::ofstream(Path(name + ".ext"))
        << (server ? "subjectAltName=IP:127.0.0.1\n" : "extendedKeyUsage=clientAuth\n");
    // Two steps: a new key with a signing request, then the certificate that "ca" issues for it.
    // Nothing is ever signed by "other".
    return Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
               name + ".key -out " + name + ".csr -subj /CN=" + name) &&
           Run("openssl x509 -req -in " + name +
               ".csr -CA ca.pem -CAkey ca.key -CAcreateserial "
               "-days 2 -out " +
               name + ".pem -extfile " + name + ".ext");
  }

  // Declared before dir_, whose initialiser reads its path.
  base::file::testing::TempDir tmp_{"lw-pki"};
  std::string dir_ = tmp_.path();
  bool ok_ = false;
};

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test's body, so the tests can rely on the certificates
    // and on a running broker.
    ASSERT_TRUE(pki_.ok()) << "openssl failed; see " << pki_.Path("openssl.log");
    broker_ =
        std::make_unique<Broker>(Broker::Options{.tls = {.ca_file = pki_.Path("ca.pem"),
                                                         .cert_file = pki_.Path("server.pem"),
                                                         .key_file = pki_.Path("server.key")}});
    ASSERT_TRUE(broker_->Start());
  }
  MqttConnectionConfigs Configs(const std::string& cert_dir) const {
    MqttConnectionConfigs c;
    // The port is known only once the broker has started, so this is called after SetUp.
    c.ServerURI = "ssl://127.0.0.1:" + std::to_string(broker_->Port());
    c.ClientID = "lw-" + base::NewUUID();
    c.CleanSession = true;
    c.SubQos = 1;
    c.PubQos = 1;
    // Start counts from 1 up to but not including this number, so 2 allows a single attempt.
    c.StartFailRetryCount = 2;
    c.CertDir = cert_dir;
    c.CertFileName = "client.pem";
    c.PrivateKeyFileName = "client.key";
    return c;
  }

  Pki pki_;
  // Declared after pki_ and so destroyed before it: the broker is gone when its certificate files
  // are removed.
  std::unique_ptr<Broker> broker_;
};

LW_BROKER_TESTS("TlsTest.*");

TEST_F(TlsTest, ConnectsWithTheTrustedRootAndTheClientCertificate) {
  // Installed before the transport is built, since the certificate lines checked below are logged
  // during construction.
  CapturingSink logs;
  auto mqtt = NewMqttTransportFromConfigs(base::testing::SystemEnvironment(),
                                          Configs(pki_.CertDir("good", "ca")));
  EXPECT_TRUE(logs.Has("CA certificates are loaded.", Level::kInfo));
  EXPECT_TRUE(logs.Has("Certificate is loaded.", Level::kInfo));
  mqtt->SetStartRetryPause([](std::chrono::seconds) {});
  ASSERT_TRUE(mqtt->Start());
  // The queue is registered before the subscription, so no message can arrive while there is
  // nobody to take it.
  auto ch = std::make_shared<MessageQueue>(base::testing::SystemEnvironment(), 10);
  mqtt->RegisterChannel("c", ch);
  ASSERT_TRUE(mqtt->Subscribe(kTopic));
  auto sent = NewStringMessage("evt.x.report", "x", "over tls");
  // The transport is subscribed to the topic it publishes on, so the message crosses the TLS
  // connection twice: out to the broker and back.
  ASSERT_TRUE(mqtt->PublishToTopic(kTopic, *sent, trelkit::Delivery::kKept));
  auto got = ch->PopFor(10s);
  ASSERT_TRUE(got);
  ASSERT_TRUE((*got)->Payload);
  EXPECT_EQ((*got)->Payload->UID, sent->UID);
  mqtt->Stop();
}

TEST_F(TlsTest, RefusesABrokerSignedByAnotherRoot) {
  CapturingSink logs;
  // A failed handshake only ends with the attempt's time-out: a short one.
  auto mqtt = std::make_shared<MqttTransport>(base::testing::SystemEnvironment(),
                                              MqttOptions{.server_uri = Configs("").ServerURI,
                                                          .client_id = "lw-" + base::NewUUID(),
                                                          .connect_timeout = 3s},
                                              1, 1);
  // The client certificate is still the one signed by "ca", which the broker accepts; only the
  // root that the client trusts is the wrong one.
  ASSERT_TRUE(
      mqtt->ConfigureTls("client.key", "client.pem", pki_.CertDir("other", "other"), false));
  // One attempt, so the test takes about one connect time-out.
  mqtt->SetStartAutoRetryCount(2);
  mqtt->SetStartRetryPause([](std::chrono::seconds) {});
  EXPECT_FALSE(mqtt->Start());
}

TEST_F(TlsTest, ConfigurationFailures) {
  CapturingSink logs;
  const std::string good = pki_.CertDir("files", "ca");
  struct Case {
    std::string key, cert, dir;
    std::string error;  // a prefix
  };
  // The cases fail at successive steps of ConfigureTls: the first root, a key without a
  // certificate, reading the certificate, and the check that the key is readable.
  for (const auto& c : {
           Case{"client.key", "client.pem", pki_.Path("nowhere"), "open "},
           Case{"client.key", "", good, "key specified but cert is not specified"},
           Case{"client.key", "missing.pem", good, "open "},
           Case{"missing.key", "client.pem", good, "open "},
       }) {
    SCOPED_TRACE(c.key + " " + c.cert + " " + c.dir);
    // Nothing connects in this loop, so the port needs no listener.
    auto mqtt = testing::NewTestTransport("ssl://127.0.0.1:1", "lw");
    auto r = mqtt->ConfigureTls(c.key, c.cert, c.dir, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
  }
  // Built from a record, the failure is logged and the transport cannot connect.
  auto configs = Configs(pki_.Path("nowhere"));
  // The factory returns a transport even when its TLS set-up fails; the caller learns of it from
  // the log and from Start.
  auto mqtt = NewMqttTransportFromConfigs(base::testing::SystemEnvironment(), configs);
  EXPECT_EQ(logs.Count("Certificate loading error :open "), 1);
  mqtt->SetStartRetryPause([](std::chrono::seconds) {});
  EXPECT_FALSE(mqtt->Start());
}

}  // namespace
}  // namespace trelkit
