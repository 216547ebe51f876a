// Typed field reads for the update records: an absent or null field keeps its
// zero value, a field of the wrong type is a decoding failure.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace vesk::desktopupdate::jsonfield {

inline bool text(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Integers only: 1.0 or 1e3 are not integers, and nothing beyond int64 fits.
inline bool integer(const nlohmann::json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

}  // namespace vesk::desktopupdate::jsonfield
