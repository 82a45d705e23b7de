// Feeds arbitrary bytes to the decoder of query answers and reads every row as meter history.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/timeseries/client.h"
#include "internal/timeseries/rows.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace unit = ampwise::unit;
  using namespace loadwarden::timeseries;
  auto response = DecodeResponse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!response) return 0;
  (void)response->Error();
  static const unit::Units power = unit::GetUnits<unit::Power>();
  for (const Row& row : ExtractRows(*response)) {
    (void)ParseMeasurement(row, power);
    (void)ParseValue(row, power);
  }
  return 0;
}
