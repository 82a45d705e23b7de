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
#include <utility>
#include <vector>

#include "base/time.h"

namespace brackenfold::task {

// True when the task may run now. Asked on the task's own thread before every run.
using Voter = std::function<bool()>;

struct Task {
  std::function<void()> handler;
  // Time between runs; zero (or less) runs the task once, at start.
  base::Duration duration{};
  std::vector<Voter> voters;
};

template <typename... V>
Task New(std::function<void()> handler, base::Duration interval, V&&... voters) {
  return Task{std::move(handler), interval, std::vector<Voter>{Voter(std::forward<V>(voters))...}};
}

// The given lists laid end to end, in order.
std::vector<Task> Combine(std::initializer_list<std::vector<Task>> lists);

}  // namespace brackenfold::task
