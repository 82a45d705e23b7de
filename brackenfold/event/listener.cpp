/*
 * Gives each handler a bus subscription and a worker thread that feeds the queued events to its
 * processor. Start creates the pairs in list order and Stop takes them down: stop requests, then
 * unsubscribing, then joining. One mutex covers both calls from beginning to end, so a processor
 * must not call Start or Stop on its own listener: Stop would wait for that worker while holding
 * the lock.
 */
#include "brackenfold/event/listener.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/recover.h"

namespace brackenfold::event {
namespace {

namespace log = base::log;

// Runs until PopUntil returns nothing; with the latest possible time as deadline, it is the stop
// that ends the wait. The recovery sits inside the loop, so an exception costs one event and not
// the worker.
void Work(const Handler& handler, const Channel& channel, std::stop_token stop) {
  while (auto event = channel->PopUntil(base::SteadyTime::max(), stop)) {
    base::Recover(
        [&] { handler.processor(*event); },
        [&](const base::Crash& crash) {
          log::Error(
              fmt::format("event listener: panic occurred while processing the "
                          "event: {}",
                          crash.what),
              {{"stack", crash.stack}, {"domain", event->Domain()}, {"class", event->Class()}});
        });
  }
}

}  // namespace

Handler NewHandler(std::string sub_id, Processor processor, std::size_t buffer,
                   std::vector<Filter> filters) {
  return Handler{std::move(processor), std::move(sub_id), buffer, std::move(filters)};
}

Listener::Listener(base::Environment& env, std::shared_ptr<Manager> manager,
                   std::vector<Handler> handlers)
    : env_(env), manager_(std::move(manager)), handlers_(std::move(handlers)) {}

std::vector<std::string> Listener::SubscriptionIds() const {
  std::vector<std::string> ids;
  for (const auto& handler : handlers_) ids.push_back(handler.sub_id);
  return ids;
}

// Stop joins the workers while the handlers they refer to still exist. On a listener that is not
// running it only returns an error, which is ignored.
Listener::~Listener() { (void)Stop(); }

base::Result<void> Listener::Start() {
  std::lock_guard lock(mu_);
  if (started_) {
    return base::Fail(base::Error::Kind(base::ErrorKind::kWrongState, "listener: already started"));
  }
  started_ = true;
  workers_.reserve(handlers_.size());
  for (const auto& handler : handlers_) {
    // Subscribed before its thread starts, so events published in between wait in the channel.
    auto channel = manager_->Subscribe(handler.sub_id, handler.buffer, handler.filters);
    log::Info(fmt::format("event listener: started listening for events with subscriber ID {}",
                          handler.sub_id));
    // The handler is captured by reference: handlers_ is const, so its elements stay in place
    // until the workers have been joined. The channel is moved in and belongs to the worker.
    workers_.push_back(
        env_.StartThread([&handler, channel = std::move(channel)](std::stop_token stop) {
          Work(handler, channel, stop);
        }));
  }
  return {};
}

base::Result<void> Listener::Stop() {
  std::lock_guard lock(mu_);
  if (!started_) {
    return base::Fail(base::Error::Kind(base::ErrorKind::kWrongState, "listener: already stopped"));
  }
  // The stop first: once a subscription is gone, every worker has been told to end after the
  // event in hand.
  for (auto& worker : workers_) worker.request_stop();
  for (const auto& handler : handlers_) manager_->Unsubscribe(handler.sub_id);
  workers_.clear();  // joins; each worker first finishes the event in hand
  // Cleared only after the join, so a later Start never runs beside workers of the previous round.
  started_ = false;
  return {};
}

std::shared_ptr<Listener> NewListener(base::Environment& env, std::shared_ptr<Manager> manager,
                                      std::vector<Handler> handlers) {
  return std::make_shared<Listener>(env, std::move(manager), std::move(handlers));
}

}  // namespace brackenfold::event
