/*
 * Keeps an in-memory copy of inventory lists current through whole refreshes and through patches
 * made from change notifications. Update decodes a notification on the caller's thread into a
 * closure and queues it; the applier thread, or a read or refresh that comes first, takes the
 * queue and runs the closures on the cached set. lock_ guards the cache and is held through the
 * request to the client, while queueMu_ guards only the queue, so queuing need not wait for that
 * request. The functions at the end connect the observer to message routing, periodic tasks and
 * event filters.
 */
#include "brackenfold/prime/observer/observer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/duration/duration.h"
#include "base/log.h"
#include "base/peer_text.h"

namespace brackenfold::prime::observer {

namespace {

// How one component's notifications patch its list in the cache.
template <typename T>
struct Kind {
  std::vector<std::shared_ptr<const T>> ComponentSet::*list;
  base::Result<std::shared_ptr<const T>> (Notify::*decode)() const;
  std::string_view noun;     // "device"
  std::string_view article;  // "a"
};

// These live at namespace scope because the strategies and the queued patches keep references to
// them.
const Kind<Device> kDevice{&ComponentSet::Devices, &Notify::GetDevice, "device", "a"};
const Kind<Thing> kThing{&ComponentSet::Things, &Notify::GetThing, "thing", "a"};
const Kind<Room> kRoom{&ComponentSet::Rooms, &Notify::GetRoom, "room", "a"};
const Kind<Area> kArea{&ComponentSet::Areas, &Notify::GetArea, "area", "an"};

class observer final : public Observer {
 public:
  observer(std::shared_ptr<Client> client, std::shared_ptr<event::Manager> events,
           std::vector<std::string> components, base::Duration refresh_interval,
           base::Environment& env)
      : client_(std::move(client)),
        eventManager_(std::move(events)),
        components_(std::move(components)),
        refreshInterval_(refresh_interval),
        env_(env),
        queued_(env) {
    // The table is filled before the applier starts and not changed later, so Update may search it
    // without a lock. A component without an entry has its notifications ignored.
    for (const auto& c : components_) {
      if (c == "device") strategies_[c] = MakeStrategy(kDevice);
      if (c == "thing") strategies_[c] = MakeStrategy(kThing);
      if (c == "room") strategies_[c] = MakeStrategy(kRoom);
      if (c == "area") strategies_[c] = MakeStrategy(kArea);
    }
    applier_ = env_.StartThread([this](std::stop_token stop) { ApplyQueued(stop); });
  }

  base::Result<Areas> GetAreas() override { return Read(&ComponentSet::Areas); }
  base::Result<Devices> GetDevices() override { return Read(&ComponentSet::Devices); }
  base::Result<Rooms> GetRooms() override { return Read(&ComponentSet::Rooms); }
  base::Result<Things> GetThings() override { return Read(&ComponentSet::Things); }

  base::Result<void> Refresh(bool force) override {
    base::MutexLock lock(lock_);
    return RefreshLocked(force);
  }

  base::Result<void> Update(const Notify& notify) override {
    auto strategy = strategies_.find(notify.Component);
    if (strategy == strategies_.end()) return {};
    auto patch = strategy->second(notify);
    if (!patch) {
      base::MutexLock lock(lock_);
      // A change that cannot be decoded is lost to the cache, so clearing the flag makes the next
      // read or refresh fetch the whole set, whatever its age.
      refreshed_ = false;
      return base::Fail(base::Error::Wrap(
          patch.error(), "prime observer: failed to process update for component {}",
          base::QuotePeerText(notify.Component)));
    }
    {
      base::MutexLock lock(queueMu_);
      queue_.push_back(std::move(*patch));
    }
    // The applier sleeps in one of two waits, depending on whether the service has been stopped,
    // so both are signalled.
    queued_.NotifyAll();
    queueCv_.notify_one();
    return {};
  }

 private:
  // A decoded notification, applied to the cache under the lock.
  using Patch = std::function<void()>;
  using Strategy = std::function<base::Result<Patch>(const Notify&)>;

  // Returns a copy of the list made under lock_, so the caller can walk it while patches change
  // the cache. When a due refresh fails, the error is returned even if an older list is still
  // cached.
  template <typename T>
  base::Result<std::vector<std::shared_ptr<const T>>> Read(
      std::vector<std::shared_ptr<const T>> ComponentSet::*list) {
    base::MutexLock lock(lock_);
    if (auto r = RefreshLocked(false); !r) return base::Fail(r.error());
    return set_.*list;
  }

  // A failed request returns before anything is changed: the old set, its time and the queued
  // patches stay, so a refresh that was due is still due at the next call.
  base::Result<void> RefreshLocked(bool force) LW_REQUIRES(lock_) {
    const auto now = env_.SteadyNow();
    // The comparison is strict: with an interval of 24 h, a set exactly 24 h old is not yet due.
    bool due = force || !refreshed_ || !lastRefresh_ || now - *lastRefresh_ > refreshInterval_;
    if (due) {
      auto set = client_->GetComponents(components_);
      if (!set)
        return base::Fail(
            base::Error::Wrap(set.error(), "observer: error while refreshing components"));
      set_ = std::move(*set);
      refreshed_ = true;
      // The clock is read again, so the age counts from the answer's arrival and not from the
      // request.
      lastRefresh_ = env_.SteadyNow();
      Publish(RefreshEvent{components_});
    }
    // What came in while the central service answered follows the answer, in its own order.
    ApplyQueuedLocked();
    return {};
  }

  // The swap holds queueMu_ only briefly, so Update can go on queuing while the patches run. lock_
  // covers both the swap and the run; without it a second caller could apply later patches before
  // earlier ones.
  void ApplyQueuedLocked() LW_REQUIRES(lock_) {
    std::deque<Patch> patches;
    {
      base::MutexLock lock(queueMu_);
      patches.swap(queue_);
    }
    for (auto& patch : patches) patch();
  }

  void ApplyQueued(std::stop_token stop) {
    for (;;) {
      {
        base::UniqueLock lock(queueMu_);
        const auto pending = [&] {
          queueMu_.AssertHeld();
          return !queue_.empty();
        };
        // Through the environment, so that a simulated one waits for the patch to be applied;
        // once the service's stop ends that wait, the applier waits on its own until the observer
        // goes, as it outlives a run of the service.
        if (!queued_.Wait(lock, stop, pending)) queueCv_.wait(lock.native(), stop, pending);
        if (stop.stop_requested()) return;
      }
      // queueMu_ is released before lock_ is taken, which keeps the lock order. In between, a read
      // may empty the queue, and the call below then does nothing.
      base::MutexLock lock(lock_);
      ApplyQueuedLocked();
    }
  }

  template <typename T>
  Strategy MakeStrategy(const Kind<T>& kind) {
    return [this, &kind](const Notify& n) { return Decode(kind, n); };
  }

  // Turns a notification into a patch without touching the cache, so it needs no lock. Add and
  // edit take the id from the record; delete takes it from the notification's own id.
  template <typename T>
  base::Result<Patch> Decode(const Kind<T>& kind, const Notify& n) {
    if (n.Cmd == "add" || n.Cmd == "edit") {
      const bool add = n.Cmd == "add";
      // A record that is absent or null reads as a default one, with id 0, which is no device.
      auto record = n.ParamRaw.is_null()
                        ? base::Result<std::shared_ptr<const T>>(base::Fail(base::Error::Kind(
                              base::ErrorKind::kInvalid,
                              "notify: failed to unmarshal component {}: no record",
                              base::QuotePeerText(n.Component))))
                        : (n.*kind.decode)();
      if (!record)
        return base::Fail(base::Error::Wrap(record.error(), "prime observer: failed to {} {}",
                                            add ? "add" : "update", kind.noun));
      return Patch(
          [this, &kind, add, cmd = n.Cmd, component = n.Component, record = std::move(*record)] {
            lock_.AssertHeld();  // patches run under it (ApplyQueuedLocked)
            auto& list = set_.*kind.list;
            // An edit of an unknown id appends the record, and an add of a known id leaves the
            // cached one in place. The event is published in both cases.
            auto cached = WithID(list, record->ID);
            if (cached == list.end()) {
              list.push_back(record);
            } else if (!add) {
              *cached = record;
            }
            Publish(ComponentEvent{component, cmd, record->ID});
          });
    }
    if (n.Cmd == "delete") {
      auto id = n.ParseIntegerID();
      if (!id)
        return base::Fail(base::Error::Wrap(
            id.error(), "prime observer: failed to parse ID of {} {}", kind.article, kind.noun));
      return Patch([this, &kind, component = n.Component, id = *id] {
        lock_.AssertHeld();
        auto& list = set_.*kind.list;
        // The last record fills the gap, which avoids shifting the rest but changes the order:
        // deleting id 1 from 1, 2, 3 leaves 3, 2. An unknown id removes nothing and is still
        // announced.
        if (auto cached = WithID(list, id); cached != list.end()) {
          *cached = std::move(list.back());
          list.pop_back();
        }
        Publish(ComponentEvent{component, "delete", id});
      });
    }
    // Other commands give a patch that does nothing and publishes nothing, not an error, so they
    // cause no refresh.
    return Patch([] {});
  }

  template <typename L>
  static auto WithID(L& list, std::int64_t id) {
    return std::find_if(list.begin(), list.end(), [id](const auto& r) { return r->ID == id; });
  }

  template <typename P>
  void Publish(P payload) {
    eventManager_->Publish(
        event::NewWithPayload(std::string(kDomain), std::string(kClass), std::move(payload)));
  }

  const std::shared_ptr<Client> client_;
  const std::shared_ptr<event::Manager> eventManager_;
  const std::vector<std::string> components_;
  std::map<std::string, Strategy, std::less<>> strategies_;  // fixed at construction
  base::Mutex lock_;
  const base::Duration refreshInterval_;
  base::Environment& env_;
  bool refreshed_ LW_GUARDED_BY(lock_) = false;
  std::optional<base::SteadyTime> lastRefresh_ LW_GUARDED_BY(lock_);
  ComponentSet set_ LW_GUARDED_BY(lock_);

  base::Mutex queueMu_;                  // taken after lock_, never before it
  base::Condition queued_;               // the waits the environment sees
  std::condition_variable_any queueCv_;  // after the service's stop
  std::deque<Patch> queue_ LW_GUARDED_BY(queueMu_);
  std::jthread applier_;  // last: stopped before the rest goes
};

// Must name the same components as the constructor's table: one accepted here but missing there
// would be requested, yet its notifications would be ignored.
bool Observable(std::string_view component) {
  return component == "device" || component == "thing" || component == "room" ||
         component == "area";
}

}  // namespace

base::Result<std::shared_ptr<Observer>> New(std::shared_ptr<Client> client,
                                            std::shared_ptr<event::Manager> events,
                                            const ConfigService& config,
                                            std::vector<std::string> components,
                                            base::Environment& env) {
  for (const auto& c : components)
    if (!Observable(c)) return base::Fail("prime observer: unsupported component {}", c);
  base::Duration interval = config.GetDeviceManagerPrimeIntegrityCheckInterval();
  if (interval <= base::Duration::zero()) {
    // Every read would refresh, and the refresh events of the device store ask for more reads.
    base::log::Warning(fmt::format(
        "prime observer: integrity check interval {} is not positive, using {} instead",
        base::FormatDuration(interval), base::FormatDuration(kFallbackIntegrityInterval)));
    interval = kFallbackIntegrityInterval;
  }
  return std::make_shared<observer>(std::move(client), std::move(events), std::move(components),
                                    interval, env);
}

base::Result<void> HandleNotification(Observer& observer, const trelkit::Message& message) {
  if (!message.Payload)
    return base::Fail(
        base::Error::Wrap(base::Error::Kind(base::ErrorKind::kInvalid, "message without envelope"),
                          "observer: failed to read a prime notification"));
  auto notify = NotifyFromMessage(*message.Payload);
  if (!notify)
    return base::Fail(
        base::Error::Wrap(notify.error(), "observer: failed to read a prime notification"));
  if (auto r = observer.Update(*notify); !r)
    return base::Fail(
        base::Error::Wrap(r.error(), "observer: failed to process a prime notification"));
  return {};
}

void HandleRefreshing(Observer& observer) {
  if (auto r = observer.Refresh(false); !r)
    base::log::Error("observer: failed to refresh", {{"error", r.error().Text()}});
}

// The task shares ownership, so the observer lives at least as long as the task's function. Five
// minutes is how often the age is checked, not how often data is fetched: with a fresh cache and a
// 24 h interval, a run only applies queued patches.
task::Task TaskRefreshing(std::shared_ptr<Observer> observer) {
  return task::New([observer = std::move(observer)] { HandleRefreshing(*observer); },
                   std::chrono::minutes(5));
}

std::vector<task::Task> TaskObserver(std::shared_ptr<Observer> observer) {
  return {TaskRefreshing(std::move(observer))};
}

event::Filter WaitForRefresh(std::string component) {
  return [component = std::move(component)](const event::Event& e) {
    auto refresh = e.PayloadAs<RefreshEvent>();
    return refresh && std::find(refresh->Components.begin(), refresh->Components.end(),
                                component) != refresh->Components.end();
  };
}

// An empty command list accepts every command of the component.
event::Filter WaitForComponent(std::string component, std::vector<std::string> commands) {
  return [component = std::move(component), commands = std::move(commands)](const event::Event& e) {
    auto change = e.PayloadAs<ComponentEvent>();
    return change && change->Component == component &&
           (commands.empty() ||
            std::find(commands.begin(), commands.end(), change->Command) != commands.end());
  };
}

// A RefreshEvent does not say what changed, so a whole refresh has to count as a possible change
// of the devices.
event::Filter WaitForDeviceChange() {
  return event::And({event::WaitForDomain(std::string(kDomain)),
                     event::Or({WaitForRefresh("device"),
                                WaitForComponent("device", {"add", "delete", "edit"})})});
}

}  // namespace brackenfold::prime::observer
