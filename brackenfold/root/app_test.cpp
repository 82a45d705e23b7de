/*
 * Drives the application against a real broker process and judges it mainly by its log: parts that
 * log their own steps share one captured log with the application and the transport, so a test can
 * compare whole sequences of lines. The fixture starts the broker, then blocks the stop signals,
 * then makes the transport and a second client that sees all traffic. Tests that call Run do so on
 * a second thread, wait for the started line, and end it by signal, reset or stop. The start-time
 * signal is tried in a forked child, because it ends the process.
 */
#include "brackenfold/root/app.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "trelkit/testing/broker.h"

namespace brackenfold::root {
namespace {

using namespace std::chrono_literals;
using base::log::CapturingSink;
using trelkit::testing::Broker;
using trelkit::testing::TestClient;

// The applications' tasks tick on the operating system's clock.
base::Environment& Env() {
  // One environment serves all tests in the process and is made on first use. It must outlive the
  // applications built on it, and its stop signal is shared: a test that stops its application
  // leaves it requested until the next start.
  static const auto env = base::NewSystemEnvironment();
  return *env;
}

// Takes the SIGTERMs a test sent but no Run took, then lets the thread take signals again.
void UnblockStopSignals() {
  // The order matters. A SIGTERM still pending when the mask is lifted would be delivered at once
  // and, with the default action, end the test process. The zero timeout makes sigtimedwait return
  // -1 as soon as nothing is pending, which ends the loop.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  const timespec none{};
  while (::sigtimedwait(&set, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Polls every 2 ms until `done` holds. The condition is tested before the deadline, so it is tried
// at least once even with a zero limit; false means it was still unmet after the limit.
template <typename P>
bool Eventually(P done, base::Duration limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A service and resetter that logs what is done to it, so that its steps interleave with the
// application's own log lines; any step can be made to fail.
class Part : public Service, public Resetter {
 public:
  explicit Part(std::string name) : name_(std::move(name)) {}
  // Plain flags without a lock: set them while no other thread can be running a step of this part.
  bool fail_start = false, fail_stop = false, fail_reset = false;

  base::Result<void> Start() override { return Step("started", fail_start); }
  base::Result<void> Stop() override { return Step("stopped", fail_stop); }
  base::Result<void> Reset() override { return Step("reset", fail_reset); }

 private:
  // A failing step returns before it logs, so the absence of "c started" or "a stopped" in the log
  // is evidence. The error carries the part's name: with name "b" it reads "b: broken", which the
  // tests expect behind the application's own prefix.
  base::Result<void> Step(std::string_view what, bool fail) {
    if (fail) return base::Fail("{}: broken", name_);
    base::log::Info(fmt::format("{} {}", name_, what));
    return {};
  }
  std::string name_;
};

// The name given here is what the discovery report must carry back as resource_name.
discovery::Resource Resource() {
  return discovery::Resource{
      .ResourceName = "loadwarden", .ResourceType = "app", .InstanceID = "1"};
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The broker is a child process, which would inherit a blocked SIGTERM and not end on it; the
    // threads made after it block the signals as the executable's threads do.
    ASSERT_TRUE(broker_.Start());
    BlockStopSignals();
    // Made after the signals are blocked, so that threads it starts inherit the mask. A single
    // thread without it could receive a test's SIGTERM and end the process.
    mqtt_ = trelkit::testing::NewTestTransport(broker_.Uri());
    auto peer = TestClient::Connect(broker_.Uri());
    ASSERT_TRUE(peer);
    peer_ = std::move(*peer);
    // The wildcard matches the peer's own publications as well, so a test that reads with Next
    // must expect to meet the message it sent itself.
    ASSERT_TRUE(peer_->Subscribe("#"));
  }
  void TearDown() override { UnblockStopSignals(); }

  // Gives each test a builder with the two parts Build demands of a core application. The With
  // calls return a reference to a temporary, so the result is moved into the returned value; a
  // reference would dangle.
  Builder Base() {
    return std::move(NewCoreAppBuilder(Env()).WithMQTT(mqtt_).WithServiceDiscovery(Resource()));
  }

  // The messages of the log from the first that starts with `from`, those of the parts and the
  // application and the transport's subscriptions only.
  std::vector<std::string> Lines(std::string_view from) const {
    std::vector<std::string> out;
    bool on = false;
    for (const auto& e : logs_.Entries()) {
      // Once set, `on` stays set: everything after the first match is kept, including later starts
      // or stops. Without a match the result is empty.
      on = on || e.message.starts_with(from);
      const bool ours =
          !e.message.starts_with("<MqttAd>") || e.message.find("ubscrib") != std::string::npos;
      if (on && ours) out.push_back(e.message);
    }
    return out;
  }

  // An assertion that fails here returns from this helper alone; the calling test goes on.
  void SendReset() {
    auto m = trelkit::NewNullMessage("evt.gateway.factory_reset", "gateway");
    ASSERT_TRUE(peer_->Publish(std::string(kGatewayTopic), *m->SerializeToJson()));
  }

  // Declared first, so it is constructed before the broker, the transport and the peer and
  // destroyed after them.
  CapturingSink logs_;
  Broker broker_;
  std::shared_ptr<trelkit::MqttTransport> mqtt_;
  std::unique_ptr<TestClient> peer_;
};

// Starts no broker: a missing or misplaced part has to be reported by Build itself, before any
// Start.
TEST(Build, RefusesMissingOrMisplacedParts) {
  auto mqtt = trelkit::testing::NewTestTransport("tcp://127.0.0.1:1", "lw");
  auto lifecycle = std::make_shared<lifecycle::Lifecycle>(Env());
  struct Case {
    // Held by value: the chained calls below yield a reference to a temporary, which is copied
    // into the case before the statement ends.
    Builder builder;
    std::string_view error;
  };
  std::vector<Case> cases;
  cases.push_back({NewCoreAppBuilder(Env()).WithServiceDiscovery(Resource()),
                   "builder: it is required to provide MQTT broker instance"});
  cases.push_back({NewCoreAppBuilder(Env()).WithMQTT(mqtt),
                   "builder: it is required to provide service discovery resource instance"});
  cases.push_back(
      {NewEdgeAppBuilder(Env()).WithMQTT(mqtt).WithServiceDiscovery(Resource()),
       "builder: it is required for an edge app to provide a lifecycle service instance"});
  cases.push_back(
      {NewCoreAppBuilder(Env())
           .WithMQTT(mqtt)
           .WithServiceDiscovery(Resource())
           .WithLifecycle(lifecycle),
       "builder: it is not allowed for a core app to provide a lifecycle service instance"});
  for (auto& [builder, error] : cases) {
    SCOPED_TRACE(error);
    auto app = builder.Build();
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().Text(), error);
  }
  // The counterpart to the refusals: the lifecycle that a core application may not have completes
  // an edge application.
  EXPECT_TRUE(NewEdgeAppBuilder(Env())
                  .WithMQTT(mqtt)
                  .WithServiceDiscovery(Resource())
                  .WithLifecycle(lifecycle)
                  .Build());
}

LW_BROKER_TESTS("AppTest.*");

TEST_F(AppTest, StartsAndStopsInOrderAndSubscribesEachTopicOnce) {
  auto a = std::make_shared<Part>("a");
  auto b = std::make_shared<Part>("b");
  const std::string own = "pt:j1/+/rt:app/rn:loadwarden/ad:1";
  // Four topics reach the application: `own` as a single item, `own` again and the corlund topic
  // from the list, and the discovery topic that Build adds. Three are distinct, so three
  // subscriptions are expected.
  auto app = Base()
                 .WithTopicSubscription(
                     own, std::vector<std::string>{own, "pt:j1/mt:evt/rt:app/rn:corlund/ad:1"})
                 .WithServices(a, b)
                 .WithTask(task::New([] { base::log::Info("task ran"); }, 0s))
                 .Build();
  ASSERT_TRUE(app);
  ASSERT_TRUE((*app)->Start());
  ASSERT_TRUE((*app)->Start());  // running: nothing happens
  // The task runs on a thread of its own, so its line may come after Start has returned.
  ASSERT_TRUE(Eventually([&] { return logs_.Has("task ran"); }));
  ASSERT_TRUE((*app)->Stop());
  ASSERT_TRUE((*app)->Stop());  // stopped: nothing happens

  auto start = Lines("application: starting the application");
  ASSERT_GE(start.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(start.begin() + 1, start.begin() + 3),
            (std::vector<std::string>{"a started", "b started"}));
  std::vector<std::string> subscribed;
  for (const auto& line : start) {
    // The prefix is 30 characters long, so what remains is the bare topic.
    if (line.starts_with("<MqttAd> Subscribing to topic:")) subscribed.push_back(line.substr(30));
  }
  // Sorted so that the test does not depend on the order in which the topics are subscribed; '+'
  // sorts before 'm'.
  std::sort(subscribed.begin(), subscribed.end());
  // No resetters: no gateway topic.
  EXPECT_EQ(subscribed, (std::vector<std::string>{"pt:j1/+/rt:app/rn:loadwarden/ad:1",
                                                  "pt:j1/mt:cmd/rt:discovery",
                                                  "pt:j1/mt:evt/rt:app/rn:corlund/ad:1"}));
  auto started_at =
      std::find(start.begin(), start.end(), "application: the application is started");
  ASSERT_NE(started_at, start.end());
  // Both checks split the log at the started line: the services must have started before it, and a
  // second Start that did real work would show "a started" after it.
  EXPECT_EQ(std::count(start.begin(), started_at, "b started"), 1);
  EXPECT_EQ(std::count(started_at, start.end(), "a started"), 0);  // the second Start did nothing

  auto stop = Lines("application: stopping the application");
  std::vector<std::string> parts;
  for (const auto& line : stop) {
    if (!line.starts_with("<MqttAd>")) parts.push_back(line);
  }
  EXPECT_EQ(parts,
            (std::vector<std::string>{"application: stopping the application", "a stopped",
                                      "b stopped", "application: the application is stopped"}));
  // One for each distinct topic, matching the three subscriptions, not the four topics given.
  EXPECT_EQ(std::count_if(stop.begin(), stop.end(),
                          [](const auto& l) { return l.starts_with("<MqttAd> Unsubscribing"); }),
            3);
}

// A task waiting on the service's stop, not on its own, as a command waits for its device: the
// stop requests it before it waits for the task, and the next start renews it.
TEST_F(AppTest, TheStopSignalIsRequestedBeforeTheTasksAreAwaitedAndRenewedByTheStart) {
  auto* stop = &Env().Stop();
  std::atomic<int> runs{0};
  auto app = Base()
                 .WithTask(task::New(
                     [&] {
                       // The mutex and condition variable are local and nobody notifies them, and
                       // the predicate is constantly false. Hence only the stop token can end this
                       // wait; if Stop awaited the task first, it would hang.
                       std::mutex mu;
                       std::condition_variable_any cv;
                       std::unique_lock lock(mu);
                       // Counted before the wait, so the test knows the task has begun. A stop
                       // that slips in between is not lost, since the wait checks the token before
                       // it blocks.
                       ++runs;
                       cv.wait(lock, stop->Token(), [] { return false; });
                     },
                     0s))
                 .Build();
  ASSERT_TRUE(app);
  // The second round proves the renewal: with the old request still standing, the check after
  // Start would fail and the task's wait would return at once.
  for (int run = 1; run <= 2; ++run) {
    ASSERT_TRUE((*app)->Start());
    EXPECT_FALSE(stop->Requested());
    ASSERT_TRUE(Eventually([&] { return runs == run; }));
    ASSERT_TRUE((*app)->Stop());
    EXPECT_TRUE(stop->Requested());
  }
}

TEST_F(AppTest, AFailingServiceEndsTheStartAndIsNamed) {
  auto a = std::make_shared<Part>("a");
  auto b = std::make_shared<Part>("b");
  auto c = std::make_shared<Part>("c");
  b->fail_start = true;
  auto app = Base().WithServices(a, b, c).Build();
  ASSERT_TRUE(app);
  auto started = (*app)->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "application: failed to start a service: b: broken");
  EXPECT_TRUE(logs_.Has("a started"));
  EXPECT_FALSE(logs_.Has("c started"));
  // Services start before the router and the subscriptions, so a failure at `b` must leave no
  // topic subscribed.
  EXPECT_EQ(logs_.Count("<MqttAd> Subscribing"), 0);
  EXPECT_FALSE(logs_.Has("application: the application is started"));
  // Not running, so a stop has nothing to do and a wait nothing to wait for.
  EXPECT_TRUE((*app)->Stop());
  // No Stop or Reset has produced a result since this failed Start, so Wait has to return success
  // at once instead of blocking.
  EXPECT_TRUE((*app)->Wait());
  EXPECT_FALSE(logs_.Has("application: stopping the application"));
}

TEST_F(AppTest, RunAnswersDiscoveryAndStopsInOrderOnSigterm) {
  auto a = std::make_shared<Part>("a");
  auto b = std::make_shared<Part>("b");
  auto app = Base().WithServices(a, b).Build();
  ASSERT_TRUE(app);
  // Empty until Run returns. The test reads it after join, which orders the write before the read,
  // so no lock is needed.
  std::optional<base::Result<void>> result;
  std::jthread run([&] { result = (*app)->Run(); });
  ASSERT_TRUE(Eventually([&] { return logs_.Has("application: the application is started"); }));

  auto request = trelkit::NewNullMessage("cmd.discovery.request", "system");
  ASSERT_TRUE(peer_->Publish("pt:j1/mt:cmd/rt:discovery", *request->SerializeToJson()));
  std::optional<trelkit::MqttReceived> answer;
  // Skips other traffic, including the request itself, which comes back through the wildcard
  // subscription. If no report arrives, Next yields nothing, the loop ends and the assertion below
  // fails.
  while ((answer = peer_->Next()) && answer->topic != "pt:j1/mt:evt/rt:discovery") {
  }
  ASSERT_TRUE(answer);
  auto body = nlohmann::json::parse(answer->payload);
  EXPECT_EQ(body["type"], "evt.discovery.report");
  // The report is tied to its request: its correlation field repeats the request's UID.
  EXPECT_EQ(body["corid"], request->UID);
  EXPECT_EQ(body["val"]["resource_name"], "loadwarden");

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  run.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error().Text();
  auto stop = Lines("application: stopping the application");
  stop.erase(std::remove_if(stop.begin(), stop.end(),
                            [](const auto& l) { return l.starts_with("<MqttAd>"); }),
             stop.end());
  EXPECT_EQ(stop,
            (std::vector<std::string>{"application: stopping the application", "a stopped",
                                      "b stopped", "application: the application is stopped"}));
}

TEST_F(AppTest, AStopWithoutTheBrokerSkipsTheUnsubscriptionsAndStopsEverything) {
  auto a = std::make_shared<Part>("a");
  auto b = std::make_shared<Part>("b");
  a->fail_stop = true;
  auto app = Base().WithServices(a, b).Build();
  ASSERT_TRUE(app);
  ASSERT_TRUE((*app)->Start());
  broker_.Stop();
  // The transport learns of the loss with a delay. Stopping sooner could still find it connected
  // and send the unsubscriptions this test expects to be skipped.
  ASSERT_TRUE(Eventually([&] { return !mqtt_->IsConnected(); }));

  auto stopped = (*app)->Stop();
  ASSERT_FALSE(stopped) << "the failing service's error is returned";
  EXPECT_EQ(stopped.error().Text(), "application: failed to stop a service: a: broken");
  EXPECT_EQ(logs_.Count("<MqttAd> Unsubscribing"), 0);
  EXPECT_TRUE(logs_.Has("b stopped")) << "the steps after a failing one still run";
  EXPECT_TRUE(logs_.Has("application: the application is stopped"));
  // The earlier failure does not leave the application running: this second Stop finds it stopped
  // and returns success without trying `a` again, which would fail once more.
  EXPECT_TRUE((*app)->Stop()) << "stopped for good";
}

// The broker hangs with the connection open: the stop sends its unsubscriptions without waiting
// for answers that would never come (20 s each), and is a clean stop.
TEST_F(AppTest, ABrokerThatDoesNotAnswerHoldsUpNeitherTheStopNorItsOutcome) {
  auto a = std::make_shared<Part>("a");
  auto app = Base().WithServices(a).Build();
  ASSERT_TRUE(app);
  ASSERT_TRUE((*app)->Start());
  broker_.Pause();  // still connected, never answering
  auto stopped = (*app)->Stop();
  // Resumed before the checks, so that the teardown meets a broker that answers again.
  broker_.Resume();
  EXPECT_TRUE(stopped) << stopped.error().Text();
  EXPECT_GT(logs_.Count("<MqttAd> Unsubscribing"), 0);
  EXPECT_TRUE(logs_.Has("a stopped"));
  EXPECT_TRUE(logs_.Has("application: the application is stopped"));
}

// In a child process, since the stop signals end it: taken from the first line, before the start
// that sits in the connect ladder of a broker that refuses.
TEST(StopSignals, DuringTheStartEndTheProcessAtOnceWithStatusZero) {
  const int port = trelkit::testing::FreePort();
  // The child writes one byte once its signal handling is in place and the application is built.
  // Without this handshake the SIGTERM could arrive earlier and kill the child by its default
  // action.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // Only the forking thread exists in the child, so this call still comes before any other
    // thread there.
    TakeStopSignals(Env());
    auto mqtt =
        trelkit::testing::NewTestTransport(fmt::format("tcp://127.0.0.1:{}", port), "lw-child");
    auto app = NewCoreAppBuilder(Env()).WithMQTT(mqtt).WithServiceDiscovery(Resource()).Build();
    // Distinct exit codes tell the outcomes apart: 3 for a failed build, 4 for a Run that
    // returned, 0 for the stop signal. _exit keeps the child from running the test program's own
    // exit handlers.
    if (!app) ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    (void)(*app)->Run();
    ::_exit(4);
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its write end, so a child that dies early gives end of file, a read of
  // 0, and fails here instead of blocking.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGTERM), 0);

  // A pidfd becomes readable when the process ends, which allows a wait with a limit; waitpid has
  // none.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(pidfd, 0);
  pollfd done{pidfd, POLLIN, 0};
  const bool ended = ::poll(&done, 1, 60'000) == 1;  // the ladder alone would take minutes
  ::close(pidfd);
  // Without the kill, waitpid below would block for as long as the child kept trying to connect.
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(ended) << "the stop signal did not end the start";
  // Death by the signal's default action would not count as an exit, so this and the zero status
  // together show that the signal was taken and handled.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(AppTest, FactoryResetStopsThenResetsInOrderPublishesNothingAndEndsRun) {
  auto a = std::make_shared<Part>("a");
  auto r1 = std::make_shared<Part>("r1");
  auto r2 = std::make_shared<Part>("r2");
  auto app = Base().WithServices(a).WithResetter(r1, r2).Build();
  ASSERT_TRUE(app);
  std::optional<base::Result<void>> result;
  std::jthread run([&] { result = (*app)->Run(); });
  ASSERT_TRUE(Eventually([&] { return logs_.Has("application: the application is started"); }));
  // The resetters bring in the gateway topic; the application given none subscribes three topics
  // without it.
  EXPECT_EQ(logs_.Count(std::string("<MqttAd> Subscribing to topic:") + std::string(kGatewayTopic)),
            1);
  SendReset();
  run.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error().Text();
  auto lines = Lines("application: stopping the application");
  lines.erase(std::remove_if(lines.begin(), lines.end(),
                             [](const auto& l) { return l.starts_with("<MqttAd>"); }),
              lines.end());
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "application: stopping the application", "a stopped",
                "application: the application is stopped",
                "application: performing factory reset of the application data", "r1 reset",
                "r2 reset", "application: factory reset of the application data is completed"}));
  // The peer sees its own event and nothing else.
  auto own = peer_->Next();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->topic, kGatewayTopic);
  // The peer hears all topics, so 200 ms of silence after Run has ended shows that the reset
  // published nothing.
  EXPECT_FALSE(peer_->Next(200ms));
}

TEST_F(AppTest, AFailingResetterEndsTheResetAndTheRunWithItsError) {
  auto r1 = std::make_shared<Part>("r1");
  auto r2 = std::make_shared<Part>("r2");
  auto r3 = std::make_shared<Part>("r3");
  // The middle one fails, so the log shows both sides: `r1` has run and `r3` is not reached. A
  // stop differs, since it carries on past a failing service.
  r2->fail_reset = true;
  auto app = Base().WithResetter(r1, r2, r3).Build();
  ASSERT_TRUE(app);
  std::optional<base::Result<void>> result;
  std::jthread run([&] { result = (*app)->Run(); });
  ASSERT_TRUE(Eventually([&] { return logs_.Has("application: the application is started"); }));
  SendReset();
  run.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().Text(),
            "application: failed to factory reset application data: r2: broken");
  EXPECT_TRUE(logs_.Has("r1 reset"));
  EXPECT_FALSE(logs_.Has("r3 reset"));
  EXPECT_FALSE(logs_.Has("application: factory reset of the application data is completed"));
}

TEST_F(AppTest, AResultThatComesBeforeTheWaitIsStillSeen) {
  auto a = std::make_shared<Part>("a");
  auto app = Base().WithServices(a).Build();
  ASSERT_TRUE(app);
  ASSERT_TRUE((*app)->Start());
  // Set after the start and before the stop, so that the error exists before anyone waits for it.
  a->fail_stop = true;
  auto stopped = (*app)->Stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "application: failed to stop a service: a: broken");
  // Still running, and the failure waits for Wait instead of being dropped.
  auto waited = (*app)->Wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Text(), stopped.error().Text());
}

TEST_F(AppTest, ConcurrencyStopsAndResetsRaceWithRunAndStopOnce) {
  auto a = std::make_shared<Part>("a");
  auto r1 = std::make_shared<Part>("r1");
  auto app = Base().WithServices(a).WithResetter(r1).Build();
  ASSERT_TRUE(app);
  std::optional<base::Result<void>> result;
  std::jthread run([&] { result = (*app)->Run(); });
  ASSERT_TRUE(Eventually([&] { return logs_.Has("application: the application is started"); }));
  {
    // The inner block joins all five threads at its end, before the test waits for Run.
    std::vector<std::jthread> stoppers;
    for (int i = 0; i < 3; ++i) stoppers.emplace_back([&] { EXPECT_TRUE((*app)->Stop()); });
    stoppers.emplace_back([&] { EXPECT_TRUE((*app)->Reset()); });
    // May come when the stop is already done. A signal that no Run takes stays pending, and the
    // teardown consumes it.
    stoppers.emplace_back([&] { ::kill(::getpid(), SIGTERM); });
  }
  run.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  // Whichever thread wins, the others must find the application stopped and succeed without
  // effect: three stops, one reset and one signal give a single "a stopped".
  EXPECT_EQ(logs_.Count("a stopped"), 1);
  EXPECT_EQ(logs_.Count("r1 reset"), 1);
}

}  // namespace
}  // namespace brackenfold::root
