// Decodes arbitrary bodies as the cloud's schedule reports and runs what decodes through every
// calculation: nothing may crash or hang, and what the writer produces must decode again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ampwise/price/schedule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ampwise::price;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto received = ReadScheduleReport(body);
  if (!received) return 0;
  const ScheduleReport report = Normalize(std::move(*received));
  const base::Time from = From(&report);
  (void)PriceReport(&report, from);
  (void)NeedsUpdate(&report, from, ScheduleParameters{.DeliveryArea = report.DeliveryArea});
  (void)Combine(Split(&report));
  auto text = base::json::Write(report);
  if (text && !ReadScheduleReport(*text)) __builtin_trap();
  return 0;
}
