// Turning a subscription body into profiles, and the countries a profile's flag
// promises. Used by the control client to build a connect request.
#include <utf8proc.h>

#include <algorithm>

#include "common/format.h"
#include "core/config/json_read.h"
#include "core/config/xray.h"

namespace vesk::core {

namespace {

// One level more than the profile-depth limit (and one for the list around the
// profiles): the depth check still sees every profile that is too deep.
constexpr std::size_t kSubscriptionKeepDepth = kMaxProfileDepth + 2;

constexpr utf8proc_int32_t kRegionalA = 0x1F1E6;
constexpr utf8proc_int32_t kRegionalZ = 0x1F1FF;

bool isRegional(utf8proc_int32_t c) { return c >= kRegionalA && c <= kRegionalZ; }

// The two letters of a flag emoji at the first regional-indicator symbol of the
// remark, or empty.
std::string flagCode(const json& profile) {
  if (!profile.is_object()) return {};
  auto it = profile.find("remarks");
  if (it == profile.end() || !it->is_string()) return {};
  const std::string& s = it->get_ref<const std::string&>();
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  auto next = [&](utf8proc_int32_t& c) -> bool {
    if (left <= 0) return false;
    auto n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {
      c = -1;
      n = 1;
    }
    p += n;
    left -= n;
    return true;
  };
  utf8proc_int32_t c = 0;
  while (next(c)) {
    if (!isRegional(c)) continue;
    utf8proc_int32_t second = 0;
    if (!next(second) || !isRegional(second)) return {};
    std::string code;
    code.push_back(static_cast<char>(c - 0x1F1A5));
    code.push_back(static_cast<char>(second - 0x1F1A5));
    return code;
  }
  return {};
}

}  // namespace

Result<std::vector<json>> ParseSubscription(std::string_view body) {
  if (body.empty() || body.size() > kMaxSubscriptionBytes)
    return fail(strf("пустой или слишком большой ответ подписки (%d байт)", body.size()));
  auto tree = readJSONCapped(body, kSubscriptionKeepDepth);
  if (tree) {
    if (tree->is_null()) return std::vector<json>{};
    if (tree->is_array()) {
      auto& items = tree->get_ref<json::array_t&>();
      bool profiles = std::all_of(items.begin(), items.end(),
                                  [](const json& v) { return v.is_object() || v.is_null(); });
      if (profiles) return std::move(items);
    } else if (tree->is_object()) {
      std::vector<json> one;
      one.push_back(std::move(*tree));
      return one;
    }
  }
  return fail("ответ подписки не является Xray JSON");
}

std::vector<std::string> ExpectedLocs(const std::vector<json>& profiles, std::size_t index) {
  if (index >= profiles.size()) return {};
  std::string own = flagCode(profiles[index]);
  if (!own.empty() && own != "EU" && own != "UN") return {own};
  // No single country: the other servers' countries are what this one may show.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    if (i == index) continue;
    std::string code = flagCode(profiles[i]);
    if (code.empty() || code == "EU") continue;
    if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(std::move(code));
  }
  return out;
}

}  // namespace vesk::core
