// The fake sing-box in a scratch core directory of its own: linked in as
// "sing-box", with its switches beside it and a journal of what it saw.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/random.h"
#include "core/config/singbox.h"
#include "core/proc/cores.h"
#include "core/proc/ports.h"
#include "support/scratch_dir.h"
#include "support/tun_options.h"

namespace vesk::testing {

class FakeSingBox {
 public:
  explicit FakeSingBox(nlohmann::json switches = nlohmann::json::object()) {
    ::symlink(VESK_FAKE_SING_BOX, dir_.file("sing-box").c_str());
    switches["journal"] = dir_.file("journal");
    dir_.write("sing-box.fake.json", switches.dump());
  }
  const std::string& coreDir() const { return dir_.path(); }

  Result<std::shared_ptr<core::Proc>> start(const std::string& config) const {
    return core::startSingBox(coreDir(), config);
  }

  std::vector<nlohmann::json> events() const {
    std::ifstream f(dir_.file("journal"));
    std::vector<nlohmann::json> out;
    std::string line;
    while (std::getline(f, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(j);
    }
    return out;
  }
  // Requests seen with this method ("" for any).
  int requests(const std::string& method = "") const {
    int n = 0;
    for (const auto& e : events())
      if (e.value("event", "") == "request" && (method.empty() || e.value("method", "") == method)) ++n;
    return n;
  }
  bool saw(const std::string& event) const {
    for (const auto& e : events())
      if (e.value("event", "") == event) return true;
    return false;
  }

 private:
  ScratchDir dir_{vesk::testing::kSharedScratch};
};

// Adapter options with the lost mode and its control interface.
inline core::TunOptions lostModeOptions(const std::string& tun, int port, const std::string& secret) {
  core::TunOptions o = tunOptions(tun, 10808, 10853, "u", "p");
  o.KillApps = {"/Applications/Torrent.app"};
  o.ControlPort = port;
  o.ControlSecret = secret;
  return o;
}

// Waits until the interface is up (or `up` is false: until it is gone).
inline bool waitTun(const std::string& name, bool up, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (core::TunUp(name) == up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return core::TunUp(name) == up;
}

}  // namespace vesk::testing
