#include "brackenfold/prime/observer/observer.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "base/log.h"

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

const Kind<Device> kDevice{&ComponentSet::Devices, &Notify::GetDevice, "device", "a"};
const Kind<Thing> kThing{&ComponentSet::Things, &Notify::GetThing, "thing", "a"};
const Kind<Room> kRoom{&ComponentSet::Rooms, &Notify::GetRoom, "room", "a"};
const Kind<Area> kArea{&ComponentSet::Areas, &Notify::GetArea, "area", "an"};

class observer final : public Observer {
 public:
  observer(std::shared_ptr<Client> client, std::shared_ptr<event::Manager> events,
           std::vector<std::string> components, base::Duration refresh_interval,
           const base::Clock& clock)
      : client_(std::move(client)),
        event_manager_(std::move(events)),
        components_(std::move(components)),
        refresh_interval_(refresh_interval),
        clock_(clock) {
    for (const auto& c : components_) {
      if (c == "device") strategies_[c] = MakeStrategy(kDevice);
      if (c == "thing") strategies_[c] = MakeStrategy(kThing);
      if (c == "room") strategies_[c] = MakeStrategy(kRoom);
      if (c == "area") strategies_[c] = MakeStrategy(kArea);
    }
  }

  base::Result<Areas> GetAreas() override { return Read(&ComponentSet::Areas); }
  base::Result<Devices> GetDevices() override { return Read(&ComponentSet::Devices); }
  base::Result<Rooms> GetRooms() override { return Read(&ComponentSet::Rooms); }
  base::Result<Things> GetThings() override { return Read(&ComponentSet::Things); }

  base::Result<void> Refresh(bool force) override {
    std::lock_guard lock(lock_);
    return RefreshLocked(force);
  }

  base::Result<void> Update(const Notify& notify) override {
    auto strategy = strategies_.find(notify.Component);
    if (strategy == strategies_.end()) return {};
    std::lock_guard lock(lock_);
    if (auto r = strategy->second(notify); !r) {
      refreshed_ = false;
      return base::Fail(
          base::Error::Wrap(r.error(), "prime observer: failed to process update for component {}",
                            notify.Component));
    }
    return {};
  }

 private:
  using Strategy = std::function<base::Result<void>(const Notify&)>;

  template <typename T>
  base::Result<std::vector<std::shared_ptr<const T>>> Read(
      std::vector<std::shared_ptr<const T>> ComponentSet::*list) {
    std::lock_guard lock(lock_);
    if (auto r = RefreshLocked(false); !r) return std::unexpected(r.error());
    return set_.*list;
  }

  base::Result<void> RefreshLocked(bool force) {
    bool due = force || !refreshed_ || last_refresh_.IsZero() ||
               clock_.Now().Sub(last_refresh_) > refresh_interval_;
    if (!due) return {};
    auto set = client_->GetComponents(components_);
    if (!set)
      return base::Fail(
          base::Error::Wrap(set.error(), "observer: error while refreshing components"));
    set_ = std::move(*set);
    refreshed_ = true;
    last_refresh_ = clock_.Now();
    Publish(RefreshEvent{components_});
    return {};
  }

  template <typename T>
  Strategy MakeStrategy(const Kind<T>& kind) {
    return [this, &kind](const Notify& n) { return Patch(kind, n); };
  }

  // Runs under the lock.
  template <typename T>
  base::Result<void> Patch(const Kind<T>& kind, const Notify& n) {
    auto& list = set_.*kind.list;
    auto with_id = [&](std::int64_t id) {
      return std::find_if(list.begin(), list.end(), [id](const auto& r) { return r->ID == id; });
    };
    if (n.Cmd == "add" || n.Cmd == "edit") {
      bool add = n.Cmd == "add";
      auto record = (n.*kind.decode)();
      if (!record)
        return base::Fail(base::Error::Wrap(record.error(), "prime observer: failed to {} {}",
                                            add ? "add" : "update", kind.noun));
      auto cached = with_id((*record)->ID);
      if (cached == list.end()) {
        list.push_back(*record);
      } else if (!add) {
        *cached = *record;
      }
      Publish(ComponentEvent{n.Component, n.Cmd, (*record)->ID});
    } else if (n.Cmd == "delete") {
      auto id = n.ParseIntegerID();
      if (!id)
        return base::Fail(base::Error::Wrap(
            id.error(), "prime observer: failed to parse ID of {} {}", kind.article, kind.noun));
      if (auto cached = with_id(*id); cached != list.end()) {
        *cached = std::move(list.back());
        list.pop_back();
      }
      Publish(ComponentEvent{n.Component, n.Cmd, *id});
    }
    return {};
  }

  template <typename P>
  void Publish(P payload) {
    event_manager_->Publish(
        event::NewWithPayload(std::string(kDomain), std::string(kClass), std::move(payload)));
  }

  const std::shared_ptr<Client> client_;
  const std::shared_ptr<event::Manager> event_manager_;
  const std::vector<std::string> components_;
  std::map<std::string, Strategy, std::less<>> strategies_;  // fixed at construction
  std::mutex lock_;
  const base::Duration refresh_interval_;
  const base::Clock& clock_;
  bool refreshed_ = false;  // guarded by lock_, as are the two below
  base::Time last_refresh_;
  ComponentSet set_;
};

bool Observable(std::string_view component) {
  return component == "device" || component == "thing" || component == "room" ||
         component == "area";
}

}  // namespace

base::Result<std::shared_ptr<Observer>> New(std::shared_ptr<Client> client,
                                            std::shared_ptr<event::Manager> events,
                                            const ConfigService& config,
                                            std::vector<std::string> components,
                                            const base::Clock& clock) {
  for (const auto& c : components)
    if (!Observable(c)) return base::Fail("prime observer: unsupported component {}", c);
  return std::make_shared<observer>(std::move(client), std::move(events), std::move(components),
                                    config.GetDeviceManagerPrimeIntegrityCheckInterval(), clock);
}

base::Result<void> HandleNotification(Observer& observer, const trelkit::Message& message) {
  if (!message.Payload)
    return base::Fail(
        base::Error::Wrap(base::Error("message without envelope", base::ErrorKind::kInvalid),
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

event::Filter WaitForComponent(std::string component, std::vector<std::string> commands) {
  return [component = std::move(component), commands = std::move(commands)](const event::Event& e) {
    auto change = e.PayloadAs<ComponentEvent>();
    return change && change->Component == component &&
           (commands.empty() ||
            std::find(commands.begin(), commands.end(), change->Command) != commands.end());
  };
}

event::Filter WaitForDeviceChange() {
  return event::And({event::WaitForDomain(std::string(kDomain)),
                     event::Or({WaitForRefresh("device"),
                                WaitForComponent("device", {"add", "delete", "edit"})})});
}

}  // namespace brackenfold::prime::observer
