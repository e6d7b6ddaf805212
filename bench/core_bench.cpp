// SPDX-License-Identifier: MIT
// The conversion core in memory, without the files: where its time goes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "memory_io.h"
#include "run/convert.h"

namespace {

// A scene like the one the benchmark script makes: actors with chained
// entries, entries at frame 1 and position lines.
// With `entries` false, the same lines without their entries.
std::string scene(std::size_t size, bool entries = true) {
  std::string text = "STAGE\r\nMAXFRAMES 600\r\n";
  for (int actor = 1; text.size() < size; ++actor) {
    text += "ACTOR \"actor" + std::to_string(actor) + "\"\r\n";
    int start = 1;
    for (int end : {120, 250, 470, 600}) {
      if (entries) text += "  FRAMES " + std::to_string(start) + " " + std::to_string(end) + "\r\n";
      text += "  POSITION -51.391 215.720 88.645\r\n  ALIGN 0.0 0.0 263.5\r\n";
      start = end + 1;
    }
  }
  return text;
}

// The conversion of a scene of range(0) bytes, with entries or without
// (range(1) 0).
void ConvertScene(benchmark::State &state) {
  const std::string input = scene(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    travolen::MemorySource memory{input};
    const auto status =
        travolen::convert(travolen::memory_source(memory), travolen::discarding_sink(), 2400);
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// A copy of the same bytes, the yardstick: run interleaved with the
// conversion (--benchmark_enable_random_interleaving), the two see the
// same machine.
void CopyScene(benchmark::State &state) {
  const std::string input = scene(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  std::string copy(input.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), input.data(), input.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// The same, in parts of the tool's size, by four workers.
void ConvertSceneInParts(benchmark::State &state) {
  const std::string input = scene(static_cast<std::size_t>(state.range(0)));
  travolen::PartPlan plan;
  plan.input_size = input.size();
  plan.workers = 4;
  travolen::MemoryFile file{input};
  for (auto _ : state) {
    const auto status = travolen::convert_in_parts(travolen::memory_file(file),
                                                   travolen::discarding_output(), 2400, plan);
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// Both in real (wall) time, so that the rows compare: the CPU time of the
// benchmark's own thread would leave out the workers of the conversion in
// parts.
BENCHMARK(ConvertScene)
    ->Args({1 << 20, 1})
    ->Args({16 << 20, 1})
    ->Args({16 << 20, 0})
    ->UseRealTime();
BENCHMARK(CopyScene)->Args({16 << 20, 1})->Args({16 << 20, 0})->UseRealTime();
BENCHMARK(ConvertSceneInParts)->Arg(16 << 20)->UseRealTime();

}  // namespace
