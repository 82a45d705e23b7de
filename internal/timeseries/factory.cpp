/*
 * Hands out one client and two repositories through function-local statics. Each initialiser runs
 * during the first call that gets there, and concurrent callers wait for it to finish. Both
 * repository functions obtain their client from getInfluxClient, so whichever runs first also
 * fixes the address and login for the other.
 */
#include "internal/timeseries/factory.h"

#include "base/log.h"
#include "internal/timeseries/repository.h"

namespace loadwarden::timeseries {

std::shared_ptr<Client> getInfluxClient(const std::string& url, const std::string& user,
                                        const std::string& password) {
  static const std::shared_ptr<Client> client = [&] {
    auto c = NewHTTPClient({.address = url, .username = user, .password = password});
    // Fatal ends the process, so the dereference below only sees a result that holds a client.
    if (!c) base::log::Fatal("failed to create Influx DB client", {{"error", c.error().Text()}});
    return *std::move(c);
  }();
  return client;
}

std::shared_ptr<ampwise::series::Repository> getSeriesRepository(const std::string& url,
                                                                 const std::string& user,
                                                                 const std::string& password) {
  static const auto repository = NewRepository(getInfluxClient(url, user, password));
  return repository;
}

std::shared_ptr<LoadwardenRepository> getLoadwardenRepository(const std::string& url,
                                                              const std::string& user,
                                                              const std::string& password) {
  static const auto repository = [&] {
    auto r = NewLoadwardenRepository(getInfluxClient(url, user, password));
    // A failure here can be survived because WriteDataPoints calls Init again while it has not
    // succeeded.
    if (auto ok = r->Init(); !ok)
      base::log::Error("failed to initialize loadwarden repository, continuing without it",
                       {{"error", ok.error().Text()}});
    return r;
  }();
  return repository;
}

}  // namespace loadwarden::timeseries
