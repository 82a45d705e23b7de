#pragma once
// The hub's meter history, read from the database "historian" (retention policy "gen_raw") that
// another service of the hub fills: the power and energy readings of meters and their maximum
// powers, every value converted into the base unit of its quantity.
//
//   auto history = NewRepository(client);
//   auto ms = history->Measurements(now.Add(-24h), now, {5, 7});
//
// Holds nothing but the shared client, so any number of threads may call it at once.
#include <memory>

#include "ampwise/series/series.h"
#include "internal/timeseries/client.h"

namespace loadwarden::timeseries {

std::shared_ptr<ampwise::series::Repository> NewRepository(std::shared_ptr<Client> client);

}  // namespace loadwarden::timeseries
