#pragma once
// The process's one InfluxDB client and the two repositories built over it, each made on the
// first call and the same object for every later caller.
//
//   auto history = getSeriesRepository(url, user, password);   // for the device store
//   auto points = getLoadwardenRepository(url, user, password); // for the guards
//
// The first call of any of them decides the settings; later calls ignore theirs. A client that
// cannot be built ends the process with the fatal log "failed to create Influx DB client"; a
// failed set-up of the guards' database is logged and the uninitialised repository returned.
// Made for the start-up code on the main thread; the objects they return may be shared by any
// thread.
#include <memory>
#include <string>

#include "ampwise/series/series.h"
#include "internal/timeseries/client.h"
#include "internal/timeseries/loadwarden_repository.h"

namespace loadwarden::timeseries {

std::shared_ptr<Client> getInfluxClient(const std::string& url, const std::string& user,
                                        const std::string& password);
std::shared_ptr<ampwise::series::Repository> getSeriesRepository(const std::string& url,
                                                                 const std::string& user,
                                                                 const std::string& password);
std::shared_ptr<LoadwardenRepository> getLoadwardenRepository(const std::string& url,
                                                              const std::string& user,
                                                              const std::string& password);

}  // namespace loadwarden::timeseries
