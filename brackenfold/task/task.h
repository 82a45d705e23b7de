#pragma once
// The periodic work of the service: a function, how often to run it, and who must agree first.
//
//   auto refresh = task::New([&] { if (auto r = store.Refresh(); !r) log::Error(...); },
//                            5min, [&] { return settings.GuardingEnabled(); });
//
// A task is a plain value; the task manager (manager.h) gives each one a thread of its own.
#include <chrono>
#include <functional>
#include <initializer_list>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"

namespace brackenfold::task {

// True when the task may run now. Asked on the task's own thread before every run.
using Voter = std::function<bool()>;

// A handler that sees the task manager's stop request, so a long run (a pass over every device, a
// random pause) can end early when the service stops.
using StoppableHandler = std::function<void(std::stop_token)>;

// One of `handler` and `stoppable` is set.
struct Task {
  std::function<void()> handler;
  StoppableHandler stoppable;
  // Time between runs; zero (or less) runs the task once, at start.
  base::Duration duration{};
  std::vector<Voter> voters;
};

template <typename... V>
Task New(std::function<void()> handler, base::Duration interval, V&&... voters) {
  return Task{
      std::move(handler), {}, interval, std::vector<Voter>{Voter(std::forward<V>(voters))...}};
}

template <typename... V>
Task NewStoppable(StoppableHandler handler, base::Duration interval, V&&... voters) {
  return Task{
      {}, std::move(handler), interval, std::vector<Voter>{Voter(std::forward<V>(voters))...}};
}

// The given lists laid end to end, in order.
std::vector<Task> Combine(std::initializer_list<std::vector<Task>> lists);

// A task interval read from a setting. A negative one cannot drive a periodic task (it would run
// once and never again), so it gives way to `fallback` with a warning naming the setting; 0 keeps
// its meaning of a single run.
//
//   auto every = task::IntervalSetting("max_guard", "guard_interval", cfg.Get...(), 30s);
base::Duration IntervalSetting(std::string_view service, std::string_view setting,
                               base::Duration interval, base::Duration fallback);

}  // namespace brackenfold::task
