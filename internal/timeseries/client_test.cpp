#include "internal/timeseries/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "internal/timeseries/testing/influxd.h"

namespace loadwarden::timeseries {
namespace {

using testing::Influxd;
using testing::InfluxdEnvironment;

// One server for every test of this binary.
const auto* const kInfluxd = ::testing::AddGlobalTestEnvironment(new InfluxdEnvironment);

std::shared_ptr<Client> ClientFor(const Influxd& db) {
  auto c = NewHTTPClient({.address = db.Url(), .username = db.User(), .password = db.Password()});
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : nullptr;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = InfluxdEnvironment::Server();
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(db_->Reset());
    client_ = ClientFor(*db_);
    ASSERT_NE(client_, nullptr);
  }
  Influxd* db_ = nullptr;
  std::shared_ptr<Client> client_;
};

TEST_F(ClientTest, QueryReadsEveryKindOfCell) {
  ASSERT_TRUE(db_->Write("historian", "gen_raw", "m,t=a f=1.5,i=3i,b=true,s=\"x\" 100"));
  auto answer = client_->Query({.command = "SELECT * FROM m",
                                .database = "historian",
                                .retention_policy = "gen_raw",
                                .precision = "s"});
  ASSERT_TRUE(answer) << answer.error().Text();
  ASSERT_EQ(answer->Error(), "");
  ASSERT_EQ(answer->results.size(), 1u);
  ASSERT_EQ(answer->results[0].series.size(), 1u);
  const ResultSeries& s = answer->results[0].series[0];
  EXPECT_EQ(s.name, "m");
  EXPECT_EQ(s.columns, (std::vector<std::string>{"time", "b", "f", "i", "s", "t"}));
  ASSERT_EQ(s.values.size(), 1u);
  const std::vector<std::pair<Cell::Kind, std::string>> want = {
      {Cell::Kind::kNumber, "100"}, {Cell::Kind::kBool, "true"}, {Cell::Kind::kNumber, "1.5"},
      {Cell::Kind::kNumber, "3"},   {Cell::Kind::kText, "x"},    {Cell::Kind::kText, "a"}};
  ASSERT_EQ(s.values[0].size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(s.values[0][i].kind, want[i].first) << s.columns[i];
    EXPECT_EQ(s.values[0][i].text, want[i].second) << s.columns[i];
  }
}

TEST_F(ClientTest, StatementErrorsComeBackInTheAnswer) {
  // The second statement fails inside a 200 answer; a query that does not parse is refused whole.
  auto mixed =
      client_->Query({.command = "SHOW DATABASES; SELECT x FROM m WHERE time > now() - foo",
                      .database = "historian"});
  ASSERT_TRUE(mixed) << mixed.error().Text();
  ASSERT_EQ(mixed->results.size(), 2u);
  EXPECT_EQ(mixed->results[0].error, "");
  EXPECT_NE(mixed->results[1].error, "");
  EXPECT_EQ(mixed->Error(), mixed->results[1].error);

  auto unparsed = client_->Query({.command = "SELEC x"});
  ASSERT_TRUE(unparsed) << unparsed.error().Text();
  EXPECT_EQ(unparsed->Error().rfind("error parsing query", 0), 0u) << unparsed->Error();
}

TEST_F(ClientTest, CredentialsGoByBasicAuthenticationOnly) {
  base::log::CapturingSink logs;
  struct Case {
    std::string user, password, error;
  };
  for (const auto& c : {Case{db_->User(), db_->Password(), ""},
                        Case{db_->User(), "wrong-secret", "authorization failed"},
                        Case{"", "", "unable to parse authentication credentials"}}) {
    SCOPED_TRACE(c.user + "/" + c.password);
    auto client =
        NewHTTPClient({.address = db_->Url(), .username = c.user, .password = c.password});
    ASSERT_TRUE(client);
    auto answer = (*client)->Query({.command = "SHOW DATABASES"});
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->Error(), c.error);
  }
  // Neither a failing exchange nor anything logged carries the password.
  auto down = NewHTTPClient(
      {.address = testing::UnusedAddress(), .username = "admin", .password = "very-secret"});
  ASSERT_TRUE(down);
  auto failed = (*down)->Query({.command = "SHOW DATABASES"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text().find("very-secret"), std::string::npos);
  for (const auto& e : logs.Entries()) {
    EXPECT_EQ(e.message.find(db_->Password()), std::string::npos) << e.message;
    for (const auto& f : e.fields) EXPECT_EQ(f.value.find(db_->Password()), std::string::npos);
  }
}

TEST(Client, RefusesAnAddressItCannotUseWithoutEchoingIt) {
  for (std::string address :
       {"ftp://127.0.0.1:8086", "127.0.0.1 8086", "", "http://admin:hunter2@127.0.0.1:8086"}) {
    SCOPED_TRACE(address);
    auto c = NewHTTPClient({.address = address});
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(base::ErrorKind::kInvalid));
    EXPECT_EQ(c.error().Text().find("hunter2"), std::string::npos) << c.error().Text();
  }
  EXPECT_TRUE(NewHTTPClient({.address = "https://influx.local:8086/"}));
}

TEST(Client, ServerDownOrSilentFailsTheExchange) {
  auto down = NewHTTPClient({.address = testing::UnusedAddress()});
  ASSERT_TRUE(down);
  auto q = (*down)->Query({.command = "SHOW DATABASES"});
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().Is(base::ErrorKind::kUnavailable)) << q.error().Text();
  EXPECT_EQ(q.error().Text().rfind("influxdb: POST http://127.0.0.1:", 0), 0u) << q.error().Text();

  // A server that takes the connection and never answers: the request times out.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto silent = NewHTTPClient({.address = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port)),
                               .timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(silent);
  auto start = std::chrono::steady_clock::now();
  auto t = (*silent)->Query({.command = "SHOW DATABASES"});
  close(fd);
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::IsTimeout(t.error())) << t.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Client, DecodingRefusesHostileAnswersCleanly) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string cases[] = {
      R"({"results":[{"series":[{"columns":["c"],"values":[[)" + deep + "]]}]}]}",
      R"({"results":[{"statement_id":4294967296}]})",
      R"({"results":[{"statement_id":-4294967296}]})",
      R"({"results":[{"statement_id":18446744073709551615}]})",
  };
  for (const auto& body : cases) {
    auto r = DecodeResponse(body);
    EXPECT_FALSE(r) << body.substr(0, 60);
  }
  auto ok = DecodeResponse(R"({"results":[{"statement_id":2147483647}]})");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->results.at(0).statement_id, 2147483647);
}

TEST(Client, AnAnswerTooLargeToKeepFailsTheExchange) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::jthread server([fd] {
    int conn = accept(fd, nullptr, nullptr);
    if (conn < 0) return;
    char request[4096];
    (void)read(conn, request, sizeof request);
    const std::size_t size = 17 << 20;
    std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", size);
    (void)send(conn, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string chunk(1 << 16, ' ');
    for (std::size_t sent = 0; sent < size; sent += chunk.size())
      if (send(conn, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    close(conn);
  });
  auto c = NewHTTPClient({.address = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port))});
  ASSERT_TRUE(c);
  auto q = (*c)->Query({.command = "SHOW DATABASES"});
  ASSERT_FALSE(q);
  EXPECT_NE(q.error().Text().find("the answer is larger than 16777216 bytes"), std::string::npos)
      << q.error().Text();
  server.join();
  close(fd);
}

TEST_F(ClientTest, WriteRoundTripsAwkwardNames) {
  auto batch =
      NewBatchPoints({.precision = "s", .database = "historian", .retention_policy = "gen_raw"});
  ASSERT_TRUE(batch);
  auto p = NewPoint("stue måler, 1=2", {{"rom navn,=x", "Stue \"sør\", 2=3 \\ ok"}, {"tom", ""}},
                    {{"tekst ,=", std::string("sier \"hei\" \\ og, = slutt\\")},
                     {"watt", 1234.5},
                     {"antall", std::int64_t{-7}},
                     {"på", true}},
                    base::Time::Unix(1'700'000'000, 900'000'000));
  ASSERT_TRUE(p) << p.error().Text();
  batch->AddPoint(*p);
  ASSERT_TRUE(client_->Write(*batch));

  auto got = db_->Query("SELECT * FROM \"stue måler, 1=2\"", "historian");
  ASSERT_TRUE(got) << got.error().Text();
  const auto& s = (*got)["results"][0]["series"][0];
  EXPECT_EQ(s["columns"],
            nlohmann::json({"time", "antall", "på", "rom navn,=x", "tekst ,=", "watt"}));
  EXPECT_EQ(s["values"][0],
            nlohmann::json::parse(R"([1700000000, -7, true, "Stue \"sør\", 2=3 \\ ok",
                                                       "sier \"hei\" \\ og, = slutt\\", 1234.5])"));
}

TEST_F(ClientTest, RefusedWriteIsAnErrorWithTheServersReason) {
  auto batch = NewBatchPoints({.precision = "s", .database = "nowhere"});
  ASSERT_TRUE(batch);
  batch->AddPoint(*NewPoint("m", {}, {{"f", 1.0}}));
  auto r = client_->Write(*batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "influxdb: write failed with status code 404: database not found: \"nowhere\"");
}

TEST_F(ClientTest, ConcurrencyOfQueriesAndWritesFromManyThreads) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 5;
  std::vector<std::string> failures[kThreads];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          auto batch = NewBatchPoints({.precision = "s", .database = "historian"});
          batch->AddPoint(*NewPoint("c", {{"thread", std::to_string(t)}}, {{"i", std::int64_t{i}}},
                                    base::Time::Unix(1000 + i)));
          if (auto w = client_->Write(*batch); !w) failures[t].push_back(w.error().Text());
          auto q = client_->Query({.command = "SELECT count(i) FROM c", .database = "historian"});
          if (!q)
            failures[t].push_back(q.error().Text());
          else if (!q->Error().empty())
            failures[t].push_back(q->Error());
        }
      });
    }
  }
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
  auto count = db_->Query("SELECT count(i) FROM c", "historian");
  ASSERT_TRUE(count);
  EXPECT_EQ((*count)["results"][0]["series"][0]["values"][0][1], kThreads * kRounds);
}

}  // namespace
}  // namespace loadwarden::timeseries
