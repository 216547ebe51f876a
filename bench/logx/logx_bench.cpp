// Redaction and logging cost on lines shaped like the service's own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "logx/logger.h"
#include "logx/redact.h"

namespace {

const std::vector<std::string>& sampleLines() {
  static const std::vector<std::string> lines = {
      "попытка 12: ядро xray запущено, socks 127.0.0.1:50123, сервер vpn-fr-1.example.net (203.0.113.9:443)",
      "попытка 12: прокси-проверка: ip 198.51.x.x loc FR через socks за 412 мс",
      "GET https://user:secret@update.example.org/win/updates/manifest.json -> HTTP 200",
      "control api: Authorization: Bearer 3f9a1c0d7e5b4a2f9c8d7e6f5a4b3c2d secret=abcd1234",
      "profile uuid 1b671a64-40d5-491e-99b0-da01ff1f3341 flow xtls-rprx-vision dns 2001:db8::53",
      "health sample ok=true rtt_ms=35 fails=0 since=1734300000000 at 14:05:09.127",
      "sing-box: inbound/tun[tun-in]: started at utun200 mtu 1500 stack system",
      "health process=xray cpu_pct=1.5 rss_kib=48212",
      "cleanup step=dns took_ms=12 ok=true",
      "состояние: connected, выход FR, ревизия 42",
  };
  return lines;
}

void BM_Redact(benchmark::State& state) {
  const auto& lines = sampleLines();
  size_t bytes = 0;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& l = lines[i++ % lines.size()];
    benchmark::DoNotOptimize(vesk::logx::Redact(l));
    bytes += l.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Redact);

void BM_RedactClean(benchmark::State& state) {
  const std::string line = "health sample ok=true rtt_ms=35 fails=0 stage=verify";
  for (auto _ : state) benchmark::DoNotOptimize(vesk::logx::Redact(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RedactClean);

// Printf end to end: format, redact, keep in memory, write to a file that rotates
// every 1 MiB (as the service configures it).
void BM_PrintfWithRotation(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("vesk-logbench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto log = vesk::logx::Logger::New((dir / "service.log").string(), 1048576);
  const auto& lines = sampleLines();
  size_t i = 0;
  for (auto _ : state) log->Printf("попытка %d: %s", static_cast<int>(i), lines[i % lines.size()]), ++i;
  log->Close();
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PrintfWithRotation);

}  // namespace
