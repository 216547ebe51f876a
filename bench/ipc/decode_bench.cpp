// Cost of decoding hostile request lines: time per key for objects of growing key
// count (a flat items/s figure means linear cost), and the peak resident memory a
// deeply nested line adds while it is decoded.
#include <benchmark/benchmark.h>

#include <cctype>
#include <fstream>
#include <string>

#include "ipc/protocol.h"

namespace {

// {"a":0,"b":0,...,"id":1,"cmd":"status"}: distinct keys as short as they can be
// (of the printable characters a key may hold unescaped), all unknown. 525,000 of
// them fill a line of 4 MiB.
std::string manyKeys(int64_t n) {
  std::string alphabet;
  for (char c = '!'; c <= '~'; ++c)
    if (c != '"' && c != '\\') alphabet += c;
  const int64_t base = static_cast<int64_t>(alphabet.size());
  std::string line = "{";
  for (int64_t i = 0, made = 0, width = 1, first = 0, span = base; made < n; ++i) {
    if (i - first == span) {
      first += span;
      span *= base;
      ++width;
    }
    std::string key;
    for (int64_t k = i - first, d = 0; d < width; ++d, k /= base) key += alphabet[static_cast<size_t>(k % base)];
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "id" || lower == "cmd") continue;  // known fields would refuse the 0
    line += '"' + key + "\":0,";
    ++made;
  }
  return line + R"("id":1,"cmd":"status"})";
}

// {"expect":[[[...]]]} or {"config":{"a":{"a":...}}}: the nesting the decoder must
// refuse or cut without building it.
std::string deepLine(const char* field, int64_t depth, bool objects) {
  std::string line = std::string(R"({"id":1,"cmd":"connect",")") + field + "\":";
  if (objects) {
    for (int64_t i = 0; i < depth; ++i) line += R"({"a":)";
    line += "1";
    line += std::string(static_cast<size_t>(depth), '}');
  } else {
    line += std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
  }
  return line + "}";
}

// {"config":{"a":[[],[],...]}}: a profile of `count` tiny values, which the
// decoder builds only up to one value past the profile's limit.
std::string wideLine(int64_t count) {
  std::string line = R"({"id":1,"cmd":"connect","config":{"a":[)";
  for (int64_t i = 0; i < count; ++i) line += i ? ",[]" : "[]";
  return line + "]}}";
}

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = -1;
  while (in >> key) {
    if (key == field) {
      in >> value;
      break;
    }
    in.ignore(4096, '\n');
  }
  return value;
}

// Peak resident memory is a high-water mark; writing 5 to clear_refs resets it.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_DecodeManyKeys(benchmark::State& state) {
  const std::string line = manyKeys(state.range(0));
  for (auto _ : state) {
    auto r = vesk::ipc::decodeRequest(line);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
  state.counters["line_bytes"] = static_cast<double>(line.size());
}

void peakCase(benchmark::State& state, const std::string& line) {
  long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    resetPeak();
    long before = statusKiB("VmRSS:");
    state.ResumeTiming();
    auto r = vesk::ipc::decodeRequest(line);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    peak = std::max(peak, statusKiB("VmHWM:") - before);
    state.ResumeTiming();
  }
  state.counters["line_bytes"] = static_cast<double>(line.size());
  state.counters["peak_rss_growth_kib"] = static_cast<double>(peak);
}

void BM_DecodeDeepExpect(benchmark::State& state) { peakCase(state, deepLine("expect", state.range(0), false)); }
void BM_DecodeDeepConfig(benchmark::State& state) { peakCase(state, deepLine("config", state.range(0), true)); }
void BM_DecodeWideConfig(benchmark::State& state) { peakCase(state, wideLine(state.range(0))); }

}  // namespace

BENCHMARK(BM_DecodeManyKeys)->Arg(1000)->Arg(10000)->Arg(40000)->Arg(100000)->Arg(525000)->Unit(benchmark::kMillisecond);
// About two million brackets: a line of 4 MiB.
BENCHMARK(BM_DecodeDeepExpect)->Arg(2'097'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeDeepConfig)->Arg(64)->Arg(100'000)->Arg(699'000)->Unit(benchmark::kMillisecond);
// The profile's limit of values, and about 1.4 million empty lists (a line of 4 MiB).
BENCHMARK(BM_DecodeWideConfig)->Arg(32'766)->Arg(1'398'000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
