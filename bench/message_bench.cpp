// Decode and encode of a typical meter report, in envelopes per second; decoding of one wide
// object (props and value of n members each), in bytes per second, which must stay flat as n
// grows.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <string>

#include "trelkit/message.h"

namespace {

const std::string kMeterReport =
    R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":1234.5,)"
    R"("tags":null,"props":{"unit":"W"},"ver":"1","corid":"","src":"zigbee",)"
    R"("ctime":"2024-03-05T14:07:09.25+01:00","uid":"4b6f3a52-8c1e-4f0a-9d2b-7e5c1a3f9b60"})";

void BM_DecodeMeterReport(benchmark::State& state) {
  for (auto _ : state) {
    auto m = trelkit::NewMessageFromBytes(kMeterReport);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeMeterReport);

void BM_DecodeWideObject(benchmark::State& state) {
  std::string object = "{";
  for (int i = 0; i < state.range(0); ++i) {
    object += fmt::format("{}\"k{}\":\"{}\"", i ? "," : "", i, i);
  }
  object += "}";
  const std::string body = fmt::format(
      R"({{"type":"evt.pd7.notify","serv":"vinculum","val_t":"object","val":{},"props":{}}})",
      object, object);
  for (auto _ : state) {
    auto m = trelkit::NewMessageFromBytes(body);
    std::map<std::string, std::string> record;
    if (m) benchmark::DoNotOptimize((*m)->GetObjectValue(record));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_DecodeWideObject)->RangeMultiplier(8)->Range(1 << 10, 1 << 17);

void BM_EncodeMeterReport(benchmark::State& state) {
  auto m = trelkit::NewMessage("evt.meter.report", "meter_elec", "float", 1234.5,
                               trelkit::Props{{"unit", "W"}});
  m->Source = "zigbee";
  for (auto _ : state) {
    auto text = m->SerializeToJson();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeMeterReport);

}  // namespace
