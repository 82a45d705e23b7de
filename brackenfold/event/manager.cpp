/*
 * Delivers each published event into the bounded queues of the matching subscriptions, and turns a
 * one-off wait into a temporary subscription with a deadline. Publish walks the shared
 * subscription table under a read lock, while adding and removing take the write lock, so no push
 * can follow a finished removal. A Waiter holds its queue and a callback that removes its table
 * entry. Get waits on the queue, removes the entry and then looks once more.
 */
#include "brackenfold/event/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <shared_mutex>
#include <unordered_map>

#include "base/log.h"
#include "base/random.h"

namespace brackenfold::event {

Waiter::Waiter(Channel channel, base::SteadyTime deadline, Release release)
    : channel_(std::move(channel)), deadline_(deadline), release_(std::move(release)) {}

Waiter::Waiter(Waiter&& other) noexcept
    : channel_(std::move(other.channel_)),
      deadline_(other.deadline_),
      release_(std::exchange(other.release_, nullptr)) {}

Waiter& Waiter::operator=(Waiter&& other) noexcept {
  if (this != &other) {
    // The subscription held so far must be removed before its callback is overwritten, or its
    // entry would stay in the table for good.
    Done();
    channel_ = std::move(other.channel_);
    deadline_ = other.deadline_;
    release_ = std::exchange(other.release_, nullptr);
  }
  return *this;
}

Waiter::~Waiter() { Done(); }

void Waiter::Done() {
  // The callback is emptied before it runs, so a second Done, such as the destructor's after Get,
  // does nothing.
  if (release_) std::exchange(release_, nullptr)();
  channel_.reset();
}

std::optional<Event> Waiter::Get(std::stop_token stop) {
  if (!channel_) return std::nullopt;
  // Done resets channel_, so this copy keeps the queue alive for the last look.
  auto channel = channel_;
  auto event = channel->PopUntil(deadline_, std::move(stop));
  Done();
  // An event accepted just before the deadline may have landed after the wait gave up; once the
  // subscription is gone nothing more can arrive, so one more look is final.
  if (!event) event = channel->TryPop();
  return event;
}

namespace {

struct Subscription {
  Channel channel;
  std::vector<Filter> filters;
  // Set for the subscriptions of WaitFor: they see events up to the deadline, and only the first.
  std::optional<base::SteadyTime> deadline;
  std::atomic<bool> answered{false};
};

struct Subscriptions {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Subscription>> by_id;

  Channel Add(base::Environment& env, const std::string& id, std::size_t buffer,
              std::vector<Filter> filters, std::optional<base::SteadyTime> deadline) {
    std::unique_lock lock(mu);
    auto& sub = by_id[id];
    // A new id gets a null entry from operator[], which is how it is told from an existing one.
    if (!sub) {
      sub = std::make_shared<Subscription>();
      sub->channel =
          std::make_shared<base::BoundedQueue<Event>>(env, std::max<std::size_t>(buffer, 1));
      sub->filters = std::move(filters);
      sub->deadline = deadline;
    }
    return sub->channel;
  }

  void Remove(const std::string& id) {
    std::unique_lock lock(mu);
    by_id.erase(id);
  }
};

class EventManager final : public Manager {
 public:
  EventManager(base::Environment& env, std::size_t wait_buffer)
      : env_(env), waitBuffer_(wait_buffer) {}

  void Publish(const Event& event) override {
    std::optional<base::SteadyTime> now;
    std::shared_lock lock(subs_->mu);
    for (const auto& [id, sub] : subs_->by_id) {
      if (sub->deadline) {
        // The clock is read at most once per event, and only when a subscription with a deadline
        // is met.
        if (!now) now = env_.SteadyNow();
        if (*now > *sub->deadline || sub->answered.load()) continue;
      }
      if (!Accepts(sub->filters, event)) continue;
      // Publishers share the lock, so two may get here together; the exchange lets one through. It
      // follows the filters because a rejected event must not use up the answer.
      if (sub->deadline && sub->answered.exchange(true)) continue;
      if (!sub->channel->TryPush(event)) {
        base::log::Warning(fmt::format(
            "event manager: event subscriber ID {} is busy, an event for domain {} and class {} "
            "was dropped",
            id, event.Domain(), event.Class()));
      }
    }
  }

  Channel Subscribe(const std::string& id, std::size_t buffer,
                    std::vector<Filter> filters) override {
    return subs_->Add(env_, id, buffer, std::move(filters), std::nullopt);
  }

  void Unsubscribe(const std::string& id) override { subs_->Remove(id); }

  Waiter WaitFor(base::Duration timeout, std::vector<Filter> filters) override {
    // A negative time-out counts as zero.
    const auto deadline =
        base::DeadlineAfter(env_.SteadyNow(), std::max(timeout, base::Duration::zero()));
    auto id = base::NewUUID();
    auto channel = subs_->Add(env_, id, waitBuffer_, std::move(filters), deadline);
    // The waiter may outlive the bus; then there is nothing left to unsubscribe from.
    return Waiter(std::move(channel), deadline, [weak = std::weak_ptr(subs_), id = std::move(id)] {
      if (auto subs = weak.lock()) subs->Remove(id);
    });
  }

 private:
  base::Environment& env_;
  // Shared so that waiters can hold weak references to the table.
  const std::shared_ptr<Subscriptions> subs_ = std::make_shared<Subscriptions>();
  const std::size_t waitBuffer_;
};

}  // namespace

std::shared_ptr<Manager> NewManager(base::Environment& env, std::size_t wait_buffer) {
  return std::make_shared<EventManager>(env, wait_buffer);
}

}  // namespace brackenfold::event
