#pragma once
// A throw-away InfluxDB 1.x server for tests: the system's influxd, started on free 127.0.0.1
// ports in a temporary directory, with authentication on, an admin user of a random password and
// the hub's history database "historian" (retention policy "gen_raw", kept for ever).
//
//   // once per test binary, at namespace scope in one test file:
//   const auto* const kInfluxd = ::testing::AddGlobalTestEnvironment(new InfluxdEnvironment);
//   // in a test:
//   Influxd* db = InfluxdEnvironment::Server();
//   ASSERT_NE(db, nullptr);
//   db->Write("historian", "gen_raw", "electricity_meter_power,dev_id=5,unit=W value=1 100");
//   auto client = NewHTTPClient(
//       {.address = db->Url(), .username = db->User(), .password = db->Password()});
//
// The exchanges here (Query, Write, Stats) speak plain HTTP themselves, so the test of a client
// does not lean on that client. The server stops and its directory goes when the object does.
// Calls of one object are not meant to overlap; Url, User and Password may be read from any thread.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace loadwarden::timeseries::testing {

class Influxd {
 public:
  // Starts the server and waits until it answers /ping; a few attempts on fresh ports, in case
  // another process took a port between choosing and binding it.
  static base::Result<std::unique_ptr<Influxd>> Start();
  ~Influxd();
  Influxd(const Influxd&) = delete;
  Influxd& operator=(const Influxd&) = delete;

  const std::string& Url() const { return url_; }  // "http://127.0.0.1:<port>"
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }

  // The server's JSON answer to a query as admin; an answer with an error is an error.
  base::Result<nlohmann::json> Query(std::string_view command, std::string_view database = "");
  // Writes line-protocol lines as admin, times in seconds.
  base::Result<void> Write(std::string_view database, std::string_view retention_policy,
                           std::string_view lines);
  // The counters of the HTTP service ("writeReq", "queryReq", "pointsWrittenOK", ...).
  base::Result<std::map<std::string, std::int64_t>> Stats();
  // Drops every database and creates "historian" with "gen_raw" afresh.
  base::Result<void> Reset();
  // Freezes the server (SIGSTOP), as a hung one: connections are taken by the kernel and never
  // answered. Thaw (SIGCONT) lets it go on; the destructor thaws it before it stops it.
  void Freeze();
  void Thaw();

 private:
  Influxd() = default;
  base::Result<void> Launch();
  void Stop();

  std::string dir_;
  std::string url_;
  std::string user_ = "admin";
  std::string password_;
  pid_t pid_ = -1;
};

// An http address on 127.0.0.1 where nothing listens: InfluxDB down.
std::string UnusedAddress();

// One server for the whole test binary: started when a test first asks for it (so tests that
// need none, and death-test children, start none) and stopped after the last test.
class InfluxdEnvironment : public ::testing::Environment {
 public:
  void TearDown() override;
  // The running server; nullptr, with a failure added to the current test, when it could not be
  // started. Main test thread only.
  static Influxd* Server();
};

}  // namespace loadwarden::timeseries::testing
