// Representative profiles and the parameters the engine builds them with, shared
// by the golden tests and the check against a real core.
#pragma once

#include <string>
#include <vector>

#include "core/config/config.h"

namespace vesk::core::testing {

struct GoldenCase {
  std::string name;  // golden files: NAME.xray.json, NAME.singbox.json, NAME.blocker.json
  json profile;
  int socksPort = 0, dnsPort = 0;
  std::string user, pass;
  DomainList domains;
  TunOptions tun;      // ports, account and bootstrap fields are filled from the build
  bool blocker = false;
};

std::string goldenDir();
std::string readFile(const std::string& path);
std::vector<GoldenCase> goldenCases();

// The adapter options the connection attempt derives from a build.
TunOptions tunFor(const GoldenCase& c, const XraySummary& s);

}  // namespace vesk::core::testing
