/*
 * Prepares inputs of a connect request. Server names are normalised and de-duplicated, one bad
 * name failing the whole list, while country codes that don't fit are just dropped. The routing
 * inputs are reduced to a digest that ignores the order of the domain and program lists, so it can
 * be compared for equality.
 */
#include "core/config/policy.h"

#include <openssl/evp.h>

#include <algorithm>
#include <unordered_set>

#include "core/config/split_lists.h"
#include "core/config/text.h"

namespace vesk::core {

Result<std::vector<std::string>> normalizeBootstrapHosts(const std::vector<std::string>& hosts) {
  if (hosts.size() > kMaxBootstrapHosts) return fail("слишком много адресов серверов");
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& h : hosts) {
    // A list of one is passed, never nullopt, which would select the built-in sites.
    auto norm = NormalizeDirectDomains(std::vector<std::string>{h});
    if (!norm || norm->size() != 1) return fail("неверный адрес сервера");
    std::string& name = norm->front();
    // insert copies the name before it is moved out; the first occurrence keeps its place.
    if (seen.insert(name).second) out.push_back(std::move(name));
  }
  return out;
}

std::string fastPolicy(const nlohmann::json& config, bool kill, const std::vector<std::string>& domains,
                       const std::vector<std::string>& programs) {
  std::vector<std::string> d = domains, p = programs;
  std::sort(d.begin(), d.end());
  std::sort(p.begin(), p.end());
  // A missing "dns" member and an explicit null give the same digest.
  nlohmann::json dns = nullptr;
  if (config.is_object())
    if (auto it = config.find("dns"); it != config.end()) dns = *it;
  // nlohmann::json keeps object keys in byte order at every level, and dump(-1)
  // writes no insignificant white space: the bytes are canonical.
  nlohmann::json doc = {{"apps", p}, {"dns", std::move(dns)}, {"domains", d}, {"kill", kill}};
  std::string bytes = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High half first: 0xAF gives 10 and 15, so "af"; 32 bytes make 64 characters.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

std::vector<std::string> cleanLocs(const std::vector<std::string>& locs) {
  std::vector<std::string> out;
  for (const std::string& l : locs) {
    // The cap counts accepted codes, not inputs: " de " becomes "DE" and counts, while "DEU" and
    // "D1" are dropped.
    if (out.size() == kMaxExpectedLocs) break;
    std::string c = text::upperASCII(text::trimSpace(l));
    if (c.size() == 2 && c[0] >= 'A' && c[0] <= 'Z' && c[1] >= 'A' && c[1] <= 'Z') out.push_back(std::move(c));
  }
  return out;
}

}  // namespace vesk::core
