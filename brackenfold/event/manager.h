#pragma once
// The in-process event bus, shared by every publisher and subscriber of the service.
//
//   auto bus = event::NewManager(env, 10);
//   auto ch = bus->Subscribe("max_guard_config_handler", 10, {event::WaitForDomain("config")});
//   bus->Publish(event::New("schedule", "schedule_update"));
//
//   auto confirmed = bus->WaitFor(30s, {event::WaitForClass("state")});  // before commanding
//   Send(command);
//   if (auto e = confirmed.Get()) ...   // else: timed out
//
// Publish never waits: the event goes into the queue of every subscription whose filters all
// accept it, and a subscriber whose queue is full loses it with a warning. A subscription's queue
// belongs to the bus and is never closed; Unsubscribe leaves what it holds. WaitFor needs no
// thread: its subscription holds the deadline, takes the first accepted event and no other, and
// is removed once the waiter has read its answer or is destroyed. Its deadline is on the
// environment's steady clock, and its wait ends at once when the service stops.
//
// Every operation is safe from any thread, publishing also from inside a handler or while the
// publisher holds locks of its own.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/queue.h"
#include "base/time.h"
#include "brackenfold/event/event.h"

namespace brackenfold::event {

using Channel = std::shared_ptr<base::BoundedQueue<Event>>;

// The one answer of a WaitFor. Move-only; removes its subscription when it has answered or is
// destroyed. Used by one thread at a time.
class Waiter {
 public:
  using Release = std::function<void()>;
  Waiter(Channel channel, base::SteadyTime deadline, Release release);
  Waiter(Waiter&& other) noexcept;
  Waiter& operator=(Waiter&& other) noexcept;
  ~Waiter();

  // The first accepted event published before the deadline, waiting for it until the deadline,
  // until `stop` is requested or until the service stops; nullopt when none came by then. A
  // time-out too long for the clock waits for the event or the stop alone. Later calls give nullopt
  // at once.
  std::optional<Event> Get(std::stop_token stop = {});

 private:
  void Done();

  Channel channel_;
  base::SteadyTime deadline_;
  Release release_;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual void Publish(const Event& event) = 0;
  // The subscriber's queue of `buffer` places (at least one). An id already subscribed gets its
  // existing queue; the buffer and filters given then are ignored.
  virtual Channel Subscribe(const std::string& id, std::size_t buffer,
                            std::vector<Filter> filters = {}) = 0;
  // Ends a subscription; an unknown id is ignored.
  virtual void Unsubscribe(const std::string& id) = 0;
  // Subscribes at once, under a fresh random id, so every event published after the call is seen.
  virtual Waiter WaitFor(base::Duration timeout, std::vector<Filter> filters = {}) = 0;
};

// `wait_buffer` is the queue size of the subscriptions WaitFor makes; the service uses 10. `env`
// times the waits and outlives the bus and every channel and waiter it hands out.
std::shared_ptr<Manager> NewManager(base::Environment& env, std::size_t wait_buffer);

}  // namespace brackenfold::event
