/*
 * Validates the sites kept out of the tunnel and finds which of them covers a given host.
 * NormalizeDirectDomains cleans each name before validSite judges it, so upper case and
 * surrounding space are accepted while the result holds lower-case names without repeats.
 * siteCovering compares text as it stands, so its inputs need to be in that same form.
 */
#include <algorithm>

#include "core/config/split_lists.h"
#include "core/config/text.h"

namespace vesk::core {

namespace {

bool validLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// A lower-case host name of two or more labels whose last label has a letter, so
// that no IP address can pass.
bool validSite(std::string_view s) {
  if (s.empty() || s.size() > kMaxSiteBytes) return false;
  size_t labels = 0;
  std::string_view last;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!validLabel(label)) return false;
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels < 2 || last.size() < 2) return false;
  return std::any_of(last.begin(), last.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

const std::vector<std::string>& builtInDirectDomains() {
  // One marketplace's storefronts, static content, image storage and cloud.
  static const std::vector<std::string> list = {
      "wildberries.ru", "wildberries.by", "wildberries.kz", "wb.ru",       "wbx.ru",     "wbstatic.net",
      "wbcontent.net",  "wbbasket.ru",    "wb-basket.ru",   "wbcloud.ru",  "wbcloud.net",
  };
  return list;
}

Result<std::vector<std::string>> NormalizeDirectDomains(
    const std::optional<std::vector<std::string>>& names) {
  // No list at all means the built-in sites; a list given empty stays empty.
  const std::vector<std::string>& in = names ? *names : builtInDirectDomains();
  if (in.size() > kMaxSites) return fail("не больше 50 сайтов в исключениях");
  std::vector<std::string> out;
  out.reserve(in.size());
  for (const std::string& raw : in) {
    std::string d = text::lowerASCII(text::trimSpace(raw));
    // One trailing dot at most is removed: wb.ru. becomes wb.ru, but wb.ru.. still ends in an
    // empty label and fails.
    if (!d.empty() && d.back() == '.') d.pop_back();
    if (!validSite(d)) return fail("неверный домен в исключениях");
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(std::move(d));
  }
  return out;
}

std::optional<std::string> siteCovering(const std::vector<std::string>& sites,
                                        const std::vector<std::string>& hosts) {
  // The character before the suffix must be a dot: site wb.ru covers img.wb.ru but not mywb.ru.
  // The first match in site order wins.
  for (const std::string& site : sites)
    for (const std::string& host : hosts)
      if (host == site || (host.size() > site.size() && host.compare(host.size() - site.size(), site.size(), site) == 0 &&
                           host[host.size() - site.size() - 1] == '.'))
        return site;
  return std::nullopt;
}

}  // namespace vesk::core
