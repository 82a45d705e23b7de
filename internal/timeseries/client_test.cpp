#include "internal/timeseries/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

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

// A listening socket on a free loopback port and its http address; -1 when none could be made.
int ListenOnLoopback(std::string& url) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  url = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));
  return fd;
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

// An address with user:password@ used to end the start-up; the credentials are taken out of it.
TEST_F(ClientTest, CredentialsInTheAddressGoByBasicAuthenticationUnlessSettingsAreGiven) {
  auto withCredentials = [&](std::string_view user, std::string_view password) {
    return fmt::format("http://{}:{}@{}", user, password, db_->Url().substr(7));
  };
  struct Case {
    std::string name, address, user, password, error;
  };
  for (const auto& c : {
           Case{"from the address", withCredentials(db_->User(), db_->Password()), "", "", ""},
           Case{"the settings win", withCredentials(db_->User(), "wrong-secret"), db_->User(),
                db_->Password(), ""},
           Case{"the settings win when wrong", withCredentials(db_->User(), db_->Password()),
                db_->User(), "wrong-secret", "authorization failed"},
       }) {
    SCOPED_TRACE(c.name);
    auto client = NewHTTPClient({.address = c.address, .username = c.user, .password = c.password});
    ASSERT_TRUE(client) << client.error().Text();
    auto answer = (*client)->Query({.command = "SHOW DATABASES"});
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->Error(), c.error);
  }
  // A failing exchange names the server without the credentials.
  auto down = NewHTTPClient(
      {.address = fmt::format("http://admin:hunter2@{}", testing::UnusedAddress().substr(7))});
  ASSERT_TRUE(down);
  auto failed = (*down)->Query({.command = "SHOW DATABASES"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text().find("hunter2"), std::string::npos) << failed.error().Text();
  EXPECT_EQ(failed.error().Text().find("admin"), std::string::npos) << failed.error().Text();
}

TEST(Client, RefusesAnAddressItCannotUseWithoutEchoingIt) {
  for (std::string address :
       {"ftp://127.0.0.1:8086", "127.0.0.1 8086", "", "ftp://admin:hunter2@127.0.0.1:8086"}) {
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
  std::string url;
  const int fd = ListenOnLoopback(url);
  ASSERT_GE(fd, 0);
  auto silent = NewHTTPClient({.address = url, .timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(silent);
  auto start = std::chrono::steady_clock::now();
  auto t = (*silent)->Query({.command = "SHOW DATABASES"});
  close(fd);
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::IsTimeout(t.error())) << t.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A server that takes the request and never answers, as influxd under SIGSTOP does.
class FrozenServer {
 public:
  FrozenServer() {
    fd_ = ListenOnLoopback(url_);
    EXPECT_GE(fd_, 0);
    thread_ = std::jthread([this] {
      conn_ = accept(fd_, nullptr, nullptr);
      char request[4096];
      if (conn_ >= 0) (void)read(conn_, request, sizeof request);
      received_.set_value();
    });
  }
  ~FrozenServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    if (conn_ >= 0) close(conn_);
    close(fd_);
  }
  const std::string& Url() const { return url_; }
  // Waits until the request has arrived.
  bool WaitForRequest() {
    return received_.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
  std::string url_;
  std::promise<void> received_;
  std::jthread thread_;
};

TEST(Client, StopEndsARequestInFlightAtOnceAndRefusesNewOnesUntilStart) {
  FrozenServer frozen;
  auto client = NewHTTPClient({.address = frozen.Url()});  // the 30 s request time-out
  ASSERT_TRUE(client);
  std::promise<base::Result<Response>> answer;
  std::jthread request([&] { answer.set_value((*client)->Query({.command = "SHOW DATABASES"})); });
  ASSERT_TRUE(frozen.WaitForRequest());

  ASSERT_TRUE((*client)->Stop());
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto stopped = future.get();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::ErrorKind::kCanceled)) << stopped.error().Text();

  auto refused = (*client)->Query({.command = "SHOW DATABASES"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(base::ErrorKind::kCanceled)) << refused.error().Text();
  EXPECT_TRUE((*client)->Stop());  // again: nothing to do
}

TEST_F(ClientTest, StartLetsRequestsThroughAgain) {
  auto client =
      NewHTTPClient({.address = db_->Url(), .username = db_->User(), .password = db_->Password()});
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Stop());
  ASSERT_TRUE((*client)->Start());
  auto answer = (*client)->Query({.command = "SHOW DATABASES"});
  ASSERT_TRUE(answer) << answer.error().Text();
}

TEST_F(ClientTest, AStreamedAnswerComesInPiecesOfRows) {
  std::string lines;
  for (int t = 1; t <= 2500; ++t)
    lines += fmt::format("electricity_meter_power,dev_id=5,unit=W,dir=import value={} {}\n", t, t);
  ASSERT_TRUE(db_->Write("historian", "gen_raw", lines));
  const Query query{.command = "SELECT time, value FROM electricity_meter_power ORDER BY time ASC",
                    .database = "historian",
                    .precision = "s"};
  std::vector<std::size_t> pieces;
  std::vector<std::string> times;
  auto r = client_->QueryChunks(query, 1000, [&](const Response& chunk) -> base::Result<void> {
    EXPECT_EQ(chunk.Error(), "");
    std::size_t rows = 0;
    for (const auto& result : chunk.results)
      for (const auto& series : result.series) {
        rows += series.values.size();
        for (const auto& row : series.values) times.push_back(row.at(0).text);
      }
    pieces.push_back(rows);
    return {};
  });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(pieces, (std::vector<std::size_t>{1000, 1000, 500}));
  ASSERT_EQ(times.size(), 2500u);
  EXPECT_EQ(times.front(), "1");
  EXPECT_EQ(times.back(), "2500");

  // The handler's failure ends the stream and is the call's.
  int calls = 0;
  auto stopped = client_->QueryChunks(query, 1000, [&](const Response&) -> base::Result<void> {
    ++calls;
    return base::Fail("enough");
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "enough");
  EXPECT_EQ(calls, 1);

  // A statement the server refuses arrives as a piece with the error.
  std::string refused;
  auto bad = client_->QueryChunks({.command = "SELECT FROM", .database = "historian"}, 1000,
                                  [&](const Response& chunk) -> base::Result<void> {
                                    refused = chunk.Error();
                                    return {};
                                  });
  ASSERT_TRUE(bad) << bad.error().Text();
  EXPECT_NE(refused.find("error parsing query"), std::string::npos) << refused;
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
  std::string url;
  const int fd = ListenOnLoopback(url);
  ASSERT_GE(fd, 0);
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
  auto c = NewHTTPClient({.address = url});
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
