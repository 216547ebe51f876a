// What one widget timeline request and one writer run cost: decoding the snapshot
// both ways, replacing the file with its two fsyncs, and drawing each family.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "extension/provider.h"
#include "extension/render.h"
#include "widgets/writer/bridge_file.h"
#include "widgets/writer/bridge_input.h"

namespace {

using namespace vesk::widgets;

// Fixed clock for the whole benchmark, so runs don't depend on the real time. Read as Unix seconds
// it falls just under a minute after the observedAt in kInput; move the two together.
const Date kNow{1797404400};
const std::string kInput =
    R"({"version":1,"observedAt":"2026-12-16T06:59:00.123Z","state":"connected","serverName":"Нидерланды — Амстердам","trafficGB":37.5})";

// DoNotOptimize keeps the compiler from dropping a decode whose result nobody reads.
void BM_ReaderDecode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(VeskMacWidgetSnapshot::decodeBytes(kInput));
}
BENCHMARK(BM_ReaderDecode);

void BM_WriterDecode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(WidgetBridgeInput::decode(kInput, kNow));
}
BENCHMARK(BM_WriterDecode);

void BM_WriterReplaceFile(benchmark::State& state) {
  // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/vesk-widget-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // Decoded before the loop, so that only the write is timed. The directory is kept between
  // passes, so later passes write where a file already exists.
  auto snap = WidgetBridgeInput::decode(kInput, kNow).value();
  for (auto _ : state) {
    if (!WidgetBridgeFile::write(snap, Url::file(dir))) state.SkipWithError("write failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriterReplaceFile)->Unit(benchmark::kMicrosecond);

void BM_Timeline(benchmark::State& state) {
  char tmpl[] = "/tmp/vesk-widget-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto snap = WidgetBridgeInput::decode(kInput, kNow).value();
  (void)WidgetBridgeFile::write(snap, Url::file(dir));
  // The store gets its folder and clock from lambdas: whatever group it asks for, it is sent to
  // the temporary directory, and the time stays at kNow.
  VeskMacWidgetProvider provider(VeskMacWidgetSnapshotStore(
      {{"VESKWidgetAppGroup", "XT4QM8ZR2D.app.vesk.macos.widgets"}},
      [dir](const std::string&) { return std::optional<Url>(Url::file(dir)); }, [] { return kNow; }));
  for (auto _ : state) {
    provider.timeline({}, [](VeskMacWidgetTimeline t) { benchmark::DoNotOptimize(t.entries.size()); });
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Timeline)->Unit(benchmark::kMicrosecond);

void BM_Render(benchmark::State& state) {
  // The argument picks the family: 0 is small, anything else medium.
  const auto family = state.range(0) == 0 ? VeskMacWidgetFamily::small : VeskMacWidgetFamily::medium;
  auto snap = WidgetBridgeInput::decode(kInput, kNow).value();
  for (auto _ : state) {
    // Building the view is inside the loop, so its cost is counted along with the drawing.
    auto view = VeskMacWidgetContentView(snap, family, kNow).body(ColorScheme::Dark);
    benchmark::DoNotOptimize(renderView(view, optionsFor(family)));
  }
  state.SetLabel(family == VeskMacWidgetFamily::small ? "small" : "medium");
}
BENCHMARK(BM_Render)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
