// Small profiles shared by the configuration tests.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace vesk::core::testing {

using nlohmann::json;

// The protocol is written exactly as given, so a test can pass "VLESS" to check letter case. Port,
// user and encryption are fixed.
inline json vlessOutbound(const std::string& address, const std::string& tag = "proxy",
                          const std::string& protocol = "vless") {
  // One-element lists use json::array because nlohmann::json may read bare nested braces as an
  // object or as the element itself.
  return {{"tag", tag},
          {"protocol", protocol},
          {"settings",
           {{"vnext", json::array({{{"address", address},
                                    {"port", 443},
                                    {"users", json::array({{{"id", "b831381d-6324-4d53-ad4f-8cda48b30811"},
                                                            {"encryption", "none"}}})}}})}}}};
}

// The smallest profile BuildXray accepts: one VLESS server.
inline json minimalProfile(const std::string& address = "vpn.example.com") {
  return {{"remarks", "test"}, {"outbounds", json::array({vlessOutbound(address)})}};
}

}  // namespace vesk::core::testing
