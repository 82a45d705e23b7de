// Request/response round trip through SyncClient over a loopback broker, beside a bare
// libmosquitto ping-pong between two clients on the same broker. Both report p50 and p99 over
// 10,000 round trips; the ratio of the two is printed at the end. The answering side is the same
// raw libmosquitto echo in both, so the difference is what the transport and SyncClient add.
#include <benchmark/benchmark.h>
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/environment.h"
#include "trelkit/message.h"
#include "trelkit/sync_client.h"
#include "trelkit/testing/broker.h"
#include "trelkit/testing/raw_client.h"
#include "trelkit/transport.h"

namespace {

using Clock = std::chrono::steady_clock;
using trelkit::testing::RawClient;
constexpr int kRoundTrips = 10000;
constexpr const char* kRequestTopic = "pt:j1/mt:cmd/rt:app/rn:echo/ad:1";
constexpr const char* kResponseTopic = "pt:j1/mt:rsp/rt:app/rn:bench/ad:1";

trelkit::testing::Broker& SharedBroker() {
  static trelkit::testing::Broker broker;
  static bool started = [] {
    if (auto r = broker.Start(); !r) {
      std::fprintf(stderr, "%s\n", r.error().Text().c_str());
      std::exit(1);
    }
    return true;
  }();
  (void)started;
  return broker;
}

// A raw client on the shared broker; the benchmark cannot go on without it.
std::unique_ptr<RawClient> Raw(const std::string& id, const std::string& filter,
                               RawClient::OnMessage on_message) {
  auto c = RawClient::Connect(SharedBroker().Port(), id, filter, std::move(on_message));
  if (!c) {
    std::fprintf(stderr, "raw client %s cannot connect\n", id.c_str());
    std::exit(1);
  }
  return c;
}

// The answer to a TREL request: a fixed envelope with the request's "uid" as "corid".
std::string AnswerTo(std::string_view request) {
  constexpr std::string_view kKey = "\"uid\":\"";
  auto at = request.find(kKey);
  std::string uid =
      at == std::string_view::npos ? "" : std::string(request.substr(at + kKey.size(), 36));
  return R"({"type":"evt.echo.report","serv":"echo","val_t":"null","val":null,"tags":null,)"
         R"("props":null,"ver":"1","corid":")" +
         uid + R"(","ctime":"2024-01-01T00:00:00Z","uid":"00000000-0000-4000-8000-000000000000"})";
}

struct Percentiles {
  double p50 = 0, p99 = 0;
};
Percentiles g_bare, g_sync;

Percentiles Report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  Percentiles p{us[us.size() / 2], us[us.size() * 99 / 100]};
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
  return p;
}

void BM_BareLibmosquittoPingPong(benchmark::State& state) {
  auto echo = Raw("bench-echo", "bench/ping", [](RawClient& c, const mosquitto_message& m) {
    c.Publish("bench/pong", m.payload, m.payloadlen);
  });
  std::mutex mu;
  std::condition_variable cv;
  int pongs = 0;
  auto pinger = Raw("bench-pinger", "bench/pong", [&](RawClient&, const mosquitto_message&) {
    std::lock_guard lock(mu);
    ++pongs;
    cv.notify_all();
  });
  // A body of the size of the TREL request the other run sends.
  const std::string body(230, 'x');
  std::vector<double> us;
  us.reserve(kRoundTrips);
  for (auto _ : state) {
    auto start = Clock::now();
    std::unique_lock lock(mu);
    int want = pongs + 1;
    pinger->Publish("bench/ping", body.data(), static_cast<int>(body.size()));
    cv.wait(lock, [&] { return pongs >= want; });
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  g_bare = Report(state, us);
}

void BM_SyncClientRoundTrip(benchmark::State& state) {
  auto echo = Raw("bench-trel-echo", kRequestTopic, [](RawClient& c, const mosquitto_message& m) {
    std::string answer =
        AnswerTo({static_cast<const char*>(m.payload), static_cast<std::size_t>(m.payloadlen)});
    c.Publish(kResponseTopic, answer.data(), static_cast<int>(answer.size()));
  });
  const auto env = base::NewSystemEnvironment();  // its stop is never requested
  auto mqtt =
      trelkit::NewMqttTransport(*env, SharedBroker().Uri(), "bench-transport", "", "", true, 1, 1);
  mqtt->SetDefaultSource("loadwarden");
  if (!mqtt->Start() || !mqtt->Subscribe(kResponseTopic)) {
    state.SkipWithError("transport cannot connect");
    return;
  }
  trelkit::SyncClient client(mqtt, *env);
  std::vector<double> us;
  us.reserve(kRoundTrips);
  for (auto _ : state) {
    auto request = trelkit::NewStringMessage("cmd.echo.get", "echo", "ping");
    auto start = Clock::now();
    auto answer = client.SendTrel(kRequestTopic, *request, 5);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!answer) {
      state.SkipWithError(answer.error().Text().c_str());
      return;
    }
  }
  g_sync = Report(state, us);
  mqtt->Stop();
}

BENCHMARK(BM_BareLibmosquittoPingPong)->Iterations(kRoundTrips)->UseRealTime();
BENCHMARK(BM_SyncClientRoundTrip)->Iterations(kRoundTrips)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_bare.p50 > 0 && g_sync.p50 > 0) {
    std::printf(
        "SyncClient / bare libmosquitto: p50 %.2f (%.1f us / %.1f us), p99 %.2f (%.1f us / %.1f "
        "us)\n",
        g_sync.p50 / g_bare.p50, g_sync.p50, g_bare.p50, g_sync.p99 / g_bare.p99, g_sync.p99,
        g_bare.p99);
  }
  return 0;
}
