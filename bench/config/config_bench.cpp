// BuildXray on a typical profile and on one at the limits (32,768 values, 256
// outbounds); ParseSubscription on typical and on 32 MiB bodies, with the peak
// heap use of each parse as a multiple of the body size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "core/config/config.h"
#include "support/tun_options.h"

// The counting operator new and delete below pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Heap accounting for the memory figures: current and peak bytes in use.
namespace {
std::atomic<long long> gHeapNow{0}, gHeapPeak{0};
void* counted(void* p) {
  if (!p) throw std::bad_alloc();
  long long now = gHeapNow += static_cast<long long>(malloc_usable_size(p));
  long long peak = gHeapPeak.load();
  while (now > peak && !gHeapPeak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void uncounted(void* p) {
  if (!p) return;
  gHeapNow -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted(std::malloc(n ? n : 1)); }
void* operator new[](std::size_t n) { return counted(std::malloc(n ? n : 1)); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

using vesk::core::json;

json server(int i) {
  return {{"tag", "s" + std::to_string(i)},
          {"protocol", "vless"},
          {"settings",
           {{"vnext", json::array({{{"address", "srv" + std::to_string(i) + ".example.net"},
                                    {"port", 443},
                                    {"users", json::array({{{"id", "8f7b7d2e-6b1c-4d47-9a3e-4f1b2c3d4e5f"},
                                                            {"encryption", "none"}}})}}})}}},
          {"streamSettings",
           {{"network", "ws"},
            {"security", "tls"},
            {"tlsSettings", {{"serverName", "srv.example.net"}}},
            {"wsSettings", {{"path", "/ws"}}}}}};
}

json typicalProfile() {
  json p = {{"remarks", "\U0001F1F3\U0001F1F1 Amsterdam"},
            {"inbounds", json::array({{{"tag", "socks-in"}, {"protocol", "socks"}, {"port", 10808}},
                                      {{"tag", "http-in"}, {"protocol", "http"}, {"port", 10809}}})},
            {"outbounds", json::array({server(1), server(2), {{"tag", "direct"}, {"protocol", "freedom"}}})},
            {"routing",
             {{"domainStrategy", "IPIfNonMatch"},
              {"balancers", json::array({{{"tag", "auto"}, {"selector", json::array({"s"})}, {"fallbackTag", "direct"}}})},
              {"rules", json::array({{{"type", "field"}, {"ip", json::array({"10.0.0.0/8"})}, {"outboundTag", "direct"}},
                                     {{"type", "field"}, {"inboundTag", json::array({"http-in", "socks-in"})}, {"balancerTag", "auto"}}})}}},
            {"dns", {{"servers", json::array({"https://dns.example/dns-query", "8.8.8.8"})}}},
            {"observatory", {{"subjectSelector", json::array({"s"})}}}};
  return p;
}

// 256 outbounds, padded to exactly the value limit.
json limitProfile() {
  json p = {{"outbounds", json::array()}};
  for (int i = 0; i < 256; ++i) p["outbounds"].push_back(server(i));
  int used = 0;
  (void)vesk::core::walkConfig(p, "$", 0, used);
  p["stats"] = json::array();
  for (int i = used + 1; i < vesk::core::kMaxProfileValues; ++i) p["stats"].push_back(i);
  return p;
}

void BM_BuildXray(benchmark::State& state, json profile) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = vesk::core::BuildXray(profile, 20001, "vesk", "0123456789abcdef0123456789abcdef", 20002, std::nullopt);
    if (!r) state.SkipWithError(r.error().message().c_str());
    bytes = r ? r->config.size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["config_bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BM_BuildXray, typical, typicalProfile())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BuildXray, at_limits, limitProfile())->Unit(benchmark::kMillisecond);

void BM_BuildSingBox(benchmark::State& state) {
  vesk::core::TunOptions o =
      vesk::testing::tunOptions("utun200", 20001, 20002, "vesk", "0123456789abcdef0123456789abcdef");
  o.BootstrapHosts = {"a.example.net", "b.example.net"};
  o.DirectApps = {"/Applications/zoom.us.app"};
  o.KillApps = {"/Applications/qBittorrent.app"};
  o.ControlPort = 20003;
  o.ControlSecret = std::string(32, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(vesk::core::BuildSingBox(o));
}
BENCHMARK(BM_BuildSingBox)->Unit(benchmark::kMicrosecond);

void BM_ParseSubscription(benchmark::State& state, std::string body) {
  long long peakOver = 0;
  for (auto _ : state) {
    long long base = gHeapNow.load();
    gHeapPeak = base;
    auto r = vesk::core::ParseSubscription(body);
    benchmark::DoNotOptimize(r);
    peakOver = gHeapPeak.load() - base;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  state.counters["peak_heap_x_body"] = static_cast<double>(peakOver) / static_cast<double>(body.size());
}

std::string typicalSubscription() {
  json list = json::array();
  for (int i = 0; i < 100; ++i) list.push_back(typicalProfile());
  return list.dump();
}

std::string fill(const std::string& open, const std::string& item, const std::string& sep, const std::string& close) {
  std::string body = open;
  while (body.size() + item.size() + sep.size() + close.size() <= vesk::core::kMaxSubscriptionBytes) {
    body += item;
    body += sep;
  }
  body.resize(body.size() - sep.size());
  return body + close;
}

std::string deepBody() {
  size_t half = vesk::core::kMaxSubscriptionBytes / 2;
  return std::string(half, '[') + std::string(half, ']');
}

BENCHMARK_CAPTURE(BM_ParseSubscription, typical_100_profiles, typicalSubscription())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseSubscription, max_empty_profiles, fill("[", "{}", ",", "]"))->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_ParseSubscription, max_one_flat_profile, fill("{\"x\":[", "0", ",", "]}"))->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_ParseSubscription, max_deep_nesting, deepBody())->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
