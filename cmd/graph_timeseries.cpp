// The container's time-series slots: the one InfluxDB client and the two repositories over it.
#include <utility>

#include "base/log.h"
#include "cmd/graph.h"
#include "internal/timeseries/loadwarden_repository.h"
#include "internal/timeseries/point_queue.h"
#include "internal/timeseries/repository.h"

namespace loadwarden::cmd {

std::shared_ptr<timeseries::HTTPClient> Graph::getInfluxClient() {
  return Lazy(influxClient_, "influx client", [&] {
    const config::Config& c = config_->Model();
    auto client = timeseries::NewHTTPClient(
        {.address = c.InfluxDBURL, .username = c.InfluxDBUsername, .password = c.InfluxDBPassword});
    if (!client)
      base::log::Fatal("failed to create Influx DB client", {{"error", client.error().Text()}});
    return *std::move(client);
  });
}

std::shared_ptr<ampwise::series::Repository> Graph::getSeriesRepository() {
  return Lazy(seriesRepository_, "series repository",
              [&] { return timeseries::NewRepository(getInfluxClient()); });
}

std::shared_ptr<timeseries::QueuedLoadwardenRepository> Graph::getLoadwardenRepository() {
  return Lazy(loadwardenRepository_, "loadwarden repository", [&] {
    auto repository = timeseries::NewLoadwardenRepository(getInfluxClient());
    // The guards run without their data points rather than not at all; the next start retries.
    if (auto ok = repository->Init(); !ok)
      base::log::Error("failed to initialize loadwarden repository, continuing without it",
                       {{"error", ok.error().Text()}});
    return timeseries::NewQueuedLoadwardenRepository(env_, std::move(repository));
  });
}

}  // namespace loadwarden::cmd
