// Round trips of "status" over the control socket from N concurrent clients:
// throughput and latency percentiles. Usage: ipc_load SOCKET CLIENTS REQUESTS_PER_CLIENT
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/unix_client.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: ipc_load SOCKET CLIENTS REQUESTS_PER_CLIENT\n");
    return 2;
  }
  const std::string path = argv[1];
  const int clients = std::atoi(argv[2]);
  const int perClient = std::atoi(argv[3]);
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::vector<int> errors(static_cast<size_t>(clients));
  auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&, c] {
        vesk::testing::LineClient cl(path);
        if (!cl.connected() || !cl.line()) {
          errors[static_cast<size_t>(c)] = perClient;
          return;
        }
        auto& mine = lat[static_cast<size_t>(c)];
        mine.reserve(static_cast<size_t>(perClient));
        for (int i = 1; i <= perClient; ++i) {
          std::string req = "{\"id\":" + std::to_string(i) + ",\"cmd\":\"status\"}\n";
          auto t0 = std::chrono::steady_clock::now();
          if (!cl.send(req)) {
            ++errors[static_cast<size_t>(c)];
            return;
          }
          for (;;) {
            auto l = cl.line();
            if (!l) {
              ++errors[static_cast<size_t>(c)];
              return;
            }
            if (l->rfind("{\"id\":", 0) == 0) break;
          }
          mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
      });
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  int errs = 0;
  for (int e : errors) errs += e;
  if (all.empty()) {
    std::printf("clients=%d no successful round trips (errors=%d)\n", clients, errs);
    return 1;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))]; };
  std::printf("clients=%d round_trips=%zu errors=%d throughput=%.0f/s p50=%.1fus p99=%.1fus max=%.1fus\n", clients,
              all.size(), errs, all.size() / secs, pct(0.50), pct(0.99), all.back());
  return errs ? 1 : 0;
}
