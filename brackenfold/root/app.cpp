#include "brackenfold/root/app.h"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/recover.h"
#include "brackenfold/task/manager.h"

namespace brackenfold::root {
namespace {

namespace log = base::log;
using base::Error;

// Kept byte for byte, "unsubscribe to" included, for the hub's peers that receive it in an error's
// causes.
constexpr char kUnsubscribeFailed[] = "application: failed to unsubscribe to a topic {}";

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void LogCrash(std::string_view where, const base::Crash& crash) {
  log::Error(fmt::format("application: panic occurred while {}: {}", where, crash.what),
             {{"stack", crash.stack}});
}

// Takes the first SIGINT or SIGTERM on a thread of its own and calls `on_signal`; ends without a
// call when destroyed first. The signals must be blocked in every thread (BlockStopSignals).
class SignalWaiter {
 public:
  SignalWaiter(base::Environment& env, std::function<void()> on_signal) {
    const sigset_t set = StopSignals();
    signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (signalFd_ < 0 || stopFd_ < 0) {
      log::Error("application: cannot wait for stop signals");
      return;
    }
    thread_ = env.StartThread([this, on_signal = std::move(on_signal)](std::stop_token) {
      pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents != 0) return;
        signalfd_siginfo info{};
        if (fds[0].revents != 0 && ::read(signalFd_, &info, sizeof info) == sizeof info) {
          base::Recover(on_signal,
                        [](const base::Crash& c) { LogCrash("stopping on a signal", c); });
          return;
        }
      }
    });
  }

  ~SignalWaiter() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)::write(stopFd_, &one, sizeof one);
      thread_.join();
    }
    if (signalFd_ >= 0) ::close(signalFd_);
    if (stopFd_ >= 0) ::close(stopFd_);
  }

 private:
  int signalFd_ = -1;
  int stopFd_ = -1;
  std::jthread thread_;  // last: joined before the descriptors close
};

// The process-wide taker of the stop signals (TakeStopSignals). Never destroyed: its thread lives
// as long as the process.
class ProcessStop {
 public:
  static ProcessStop& Instance() {
    static auto* const instance = new ProcessStop;
    return *instance;
  }

  void Take(base::Environment& env) {
    std::lock_guard lock(mu_);
    if (taken_) return;
    const sigset_t set = StopSignals();
    const int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (fd < 0) {
      log::Error("application: cannot wait for stop signals");
      return;
    }
    taken_ = true;
    env.StartThread([this, fd](std::stop_token) { Loop(fd); }).detach();
  }

  bool Taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }

  // While set, a stop signal calls `on_stop` instead of ending the process; Clear waits for a
  // call in progress.
  void Set(std::function<void()> on_stop) {
    std::lock_guard lock(mu_);
    onStop_ = std::move(on_stop);
  }
  void Clear() { Set(nullptr); }

 private:
  void Loop(int fd) {
    for (;;) {
      signalfd_siginfo info{};
      const ssize_t n = ::read(fd, &info, sizeof info);
      if (n < 0 && errno == EINTR) continue;
      if (n != static_cast<ssize_t>(sizeof info)) {
        log::Error("application: cannot wait for stop signals");
        return;
      }
      std::lock_guard lock(mu_);
      if (!onStop_) {
        // Nothing runs yet that a stop would wind down, and the start (the broker's connect
        // ladder alone can take minutes) cannot be cut short any other way.
        log::Info("application: stop signal during start-up, exiting");
        std::_Exit(0);
      }
      base::Recover(onStop_, [](const base::Crash& c) { LogCrash("stopping on a signal", c); });
    }
  }

  std::mutex mu_;  // held while onStop_ runs
  bool taken_ = false;
  std::function<void()> onStop_;
};

class app final : public App {
 public:
  app(std::shared_ptr<trelkit::MqttTransport> mqtt, std::shared_ptr<lifecycle::Lifecycle> lifecycle,
      base::Environment& env, std::unique_ptr<task::Manager> tasks,
      std::vector<std::shared_ptr<Service>> services,
      std::vector<std::shared_ptr<Resetter>> resetters)
      : mqtt_(std::move(mqtt)),
        lifecycle_(std::move(lifecycle)),
        env_(env),
        taskManager_(std::move(tasks)),
        services_(std::move(services)),
        resetters_(std::move(resetters)) {}

  ~app() override {
    {
      std::lock_guard lock(mu_);
      if (running_) (void)StopLocked();
    }
    // A failed start or stop can leave the router running: stopped here, no routing starts
    // another reset.
    if (router_) (void)router_->Stop();
    if (resetThread_.joinable()) resetThread_.join();
  }

  // Set once by Build, before the application is shared.
  void SetRouting(std::vector<std::string> topics, std::unique_ptr<router::Router> r) {
    std::set<std::string> distinct(topics.begin(), topics.end());
    topics_.assign(distinct.begin(), distinct.end());
    router_ = std::move(r);
  }

  base::Result<void> Start() override {
    std::lock_guard lock(mu_);
    if (running_) return {};
    result_.reset();
    env_.Stop().Renew();
    log::Info("application: starting the application");
    if (lifecycle_) lifecycle_->SetAppState("STARTING", {});
    if (auto r = mqtt_->Start(); !r) {
      return base::Fail(Error::Wrap(r.error(), "application: failed to start the MQTT broker"));
    }
    for (const auto& s : services_) {
      if (auto r = s->Start(); !r) {
        return base::Fail(Error::Wrap(r.error(), "application: failed to start a service"));
      }
    }
    if (auto r = router_->Start(); !r) {
      return base::Fail(Error::Wrap(r.error(), "application: failed to start the message router"));
    }
    for (const auto& topic : topics_) {
      if (auto r = mqtt_->Subscribe(topic); !r) {
        return base::Fail(
            Error::Wrap(r.error(), "application: failed to subscribe to a topic {}", topic));
      }
    }
    if (auto r = taskManager_->Start(); !r) {
      return base::Fail(Error::Wrap(r.error(), "application: failed to start the task manager"));
    }
    log::Info("application: the application is started");
    running_ = true;
    return {};
  }

  base::Result<void> Stop() override {
    std::lock_guard lock(mu_);
    auto r = StopLocked();
    Latch(r);
    return r;
  }

  base::Result<void> Reset() override {
    std::lock_guard lock(mu_);
    if (auto r = StopLocked(); !r) {
      log::Error(
          "application: failed to stop the application resetting, trying to reset the application "
          "regardless",
          {{"error", r.error().Text()}});
    }
    auto r = ResetLocked();
    Latch(r);
    return r;
  }

  base::Result<void> Wait() override {
    std::unique_lock lock(mu_);
    if (!result_ && !running_) return {};
    done_.wait(lock, [&] { return result_.has_value(); });
    return *result_;
  }

  base::Result<void> Run() override {
    BlockStopSignals();  // also in the threads that Start makes
    if (auto r = Start(); !r) return r;
    auto& process = ProcessStop::Instance();
    if (process.Taken()) {
      process.Set([this] { (void)Stop(); });
      auto r = Wait();
      process.Clear();
      return r;
    }
    SignalWaiter waiter(env_, [this] { (void)Stop(); });
    return Wait();
  }

  // The factory-reset routing's processor: the reset stops the router, which waits for its
  // workers, so it cannot run on one of them.
  void StartReset() {
    base::MutexLock lock(resetMu_);
    if (resetting_) return;
    if (resetThread_.joinable()) resetThread_.join();  // one that has finished
    resetting_ = true;
    resetThread_ = env_.StartThread([this](std::stop_token) {
      base::Recover([this] { (void)Reset(); },
                    [](const base::Crash& c) { LogCrash("resetting the application", c); });
      base::MutexLock done(resetMu_);
      resetting_ = false;
    });
  }

 private:
  void Latch(base::Result<void> r) {
    result_ = std::move(r);
    done_.notify_all();
  }

  // Every step runs even when one before it failed, so that a broker gone away cannot leave the
  // router, the services or the transport running; the first failure is returned at the end.
  base::Result<void> StopLocked() {
    if (!running_) return {};
    log::Info("application: stopping the application");
    // First: the task manager and the router wait for their handlers, which may be waiting for a
    // device or a peer.
    env_.Stop().Request();
    if (lifecycle_) lifecycle_->SetAppState("TERMINATING", {});
    std::optional<Error> first;
    auto failed = [&](Error e) {
      log::Error("application: a step of the stop failed, going on with the rest",
                 {{"error", e.Text()}});
      if (!first) first = std::move(e);
    };
    if (auto r = taskManager_->Stop(); !r) {
      failed(Error::Wrap(r.error(), "application: failed to stop the task manager"));
    }
    // A clean session drops its subscriptions with the connection; each unsubscription would only
    // wait for a broker that is not there, so one that fails as the connection goes is no failure.
    // Requested, the stop ends each wait for the broker's answer once the unsubscription has gone
    // out, so a broker that hangs cannot hold the stop either.
    if (mqtt_->IsConnected()) {
      for (const auto& topic : topics_) {
        if (auto r = mqtt_->Unsubscribe(topic, env_.Stop().Token());
            !r && !r.error().Is(base::ErrorKind::kCanceled) && mqtt_->IsConnected()) {
          failed(Error::Wrap(r.error(), kUnsubscribeFailed, topic));
        }
      }
    }
    if (auto r = router_->Stop(); !r) {
      failed(Error::Wrap(r.error(), "application: failed to stop the message router"));
    }
    for (const auto& s : services_) {
      if (auto r = s->Stop(); !r) {
        failed(Error::Wrap(r.error(), "application: failed to stop a service"));
      }
    }
    mqtt_->Stop();
    log::Info("application: the application is stopped");
    running_ = false;
    if (first) return base::Fail(std::move(*first));
    return {};
  }

  base::Result<void> ResetLocked() {
    log::Info("application: performing factory reset of the application data");
    for (const auto& r : resetters_) {
      if (auto done = r->Reset(); !done) {
        return base::Fail(
            Error::Wrap(done.error(), "application: failed to factory reset application data"));
      }
    }
    log::Info("application: factory reset of the application data is completed");
    return {};
  }

  std::mutex mu_;  // serialises Start, Stop and Reset; guards the fields below it
  std::condition_variable done_;
  bool running_ = false;
  std::optional<base::Result<void>> result_;  // of the last Stop or Reset since Start

  const std::shared_ptr<trelkit::MqttTransport> mqtt_;
  const std::shared_ptr<lifecycle::Lifecycle> lifecycle_;
  base::Environment& env_;  // its stop is the service's
  const std::unique_ptr<task::Manager> taskManager_;
  const std::vector<std::shared_ptr<Service>> services_;
  const std::vector<std::shared_ptr<Resetter>> resetters_;
  std::vector<std::string> topics_;  // distinct
  std::unique_ptr<router::Router> router_;

  base::Mutex resetMu_;
  bool resetting_ LW_GUARDED_BY(resetMu_) = false;
  std::jthread resetThread_ LW_GUARDED_BY(resetMu_);  // last, so it ends before the rest goes
};

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void TakeStopSignals(base::Environment& env) {
  BlockStopSignals();
  ProcessStop::Instance().Take(env);
}

Builder& Builder::WithMQTT(std::shared_ptr<trelkit::MqttTransport> mqtt) {
  mqtt_ = std::move(mqtt);
  return *this;
}

Builder& Builder::WithServiceDiscovery(discovery::Resource resource) {
  resource_ = std::move(resource);
  return *this;
}

Builder& Builder::WithLifecycle(std::shared_ptr<lifecycle::Lifecycle> lifecycle) {
  lifecycle_ = std::move(lifecycle);
  return *this;
}

base::Result<std::unique_ptr<App>> Builder::Build() {
  if (!mqtt_) return base::Fail("builder: it is required to provide MQTT broker instance");
  if (!resource_) {
    return base::Fail("builder: it is required to provide service discovery resource instance");
  }
  if (kind_ == Kind::kEdge && !lifecycle_) {
    return base::Fail(
        "builder: it is required for an edge app to provide a lifecycle service instance");
  }
  if (kind_ == Kind::kCore && lifecycle_) {
    return base::Fail(
        "builder: it is not allowed for a core app to provide a lifecycle service instance");
  }
  auto a = std::make_unique<app>(mqtt_, lifecycle_, *env_, task::NewManager(tasks_, *env_),
                                 services_, resetters_);

  std::vector<std::string> topics = topics_;
  topics.emplace_back(discovery::kDiscoveryTopic);
  std::vector<router::Routing> routings = routings_;
  routings.push_back(discovery::Route(*resource_));
  if (!resetters_.empty()) {
    topics.emplace_back(kGatewayTopic);
    app* self = a.get();  // the application owns the router, so it outlives the routing
    routings.push_back(
        router::NewRouting(router::NewMessageHandler(
                               [self](const trelkit::Message&) -> router::ProcessResult {
                                 self->StartReset();
                                 return nullptr;
                               },
                               router::WithSilentErrors()),
                           router::ForTopic(std::string(kGatewayTopic)),
                           router::ForType("evt.gateway.factory_reset")));
  }
  auto r = router::NewRouter(*env_, mqtt_, "main_router", std::move(routings));
  r->WithOptions(routerOptions_);
  a->SetRouting(std::move(topics), std::move(r));
  return std::unique_ptr<App>(std::move(a));
}

Builder NewCoreAppBuilder(base::Environment& env) { return Builder(Builder::Kind::kCore, env); }
Builder NewEdgeAppBuilder(base::Environment& env) { return Builder(Builder::Kind::kEdge, env); }

}  // namespace brackenfold::root
