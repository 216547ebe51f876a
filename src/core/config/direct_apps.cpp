/*
 * Checks the list of programs that go around the tunnel and turns it into routing rules.
 * appendDirectApps runs the list through NormalizeDirectApps, then hands the result to appRules
 * with a template that sends matches to the direct outbound. A rejected path ends the work before
 * the configuration is touched.
 */
#include <algorithm>

#include "core/config/split_lists.h"

namespace vesk::core {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool isMacBundle(std::string_view p) { return p.starts_with('/') && endsWith(p, ".app"); }

// Needs a drive letter, a colon, a backslash and an ending of .exe; OR with 0x20 folds ASCII
// letter case, so .EXE passes too.
bool isWindowsProgram(std::string_view p) {
  if (p.size() < 3) return false;
  char d = p[0];
  bool letter = (d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z');
  if (!letter || p[1] != ':' || p[2] != '\\' || p.size() < 4) return false;
  std::string_view tail = p.substr(p.size() - 4);
  return tail[0] == '.' && (tail[1] | 0x20) == 'e' && (tail[2] | 0x20) == 'x' &&
         (tail[3] | 0x20) == 'e';
}

}  // namespace

Result<std::vector<std::string>> NormalizeDirectApps(const std::vector<std::string>& paths) {
  if (paths.size() > kMaxPrograms) return fail("не больше 30 программ");
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    if (p.size() > kMaxProgramPathBytes || p.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
      return fail("неверный путь программы");
    // Refuses two dots in a row anywhere, even inside a name, so /Apps/a..b.app fails as well.
    if (p.find("..") != std::string::npos) return fail("неверный путь программы");
    if (!isMacBundle(p) && !isWindowsProgram(p)) return fail("выберите exe или приложение macOS");
    // Duplicates are dropped by exact text, keeping first-seen order.
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

std::string quoteRegexMeta(std::string_view s) {
  static constexpr std::string_view kMeta = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    // Escaped so that a dot in the path matches only a dot: /A.app becomes /A\.app in the pattern.
    if (kMeta.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::vector<nlohmann::json> appRules(const std::vector<std::string>& paths,
                                     const nlohmann::json& ruleTemplate) {
  std::vector<nlohmann::json> rules;
  rules.reserve(paths.size());
  for (const std::string& p : paths) {
    nlohmann::json rule = ruleTemplate.is_object() ? ruleTemplate : nlohmann::json::object();
    if (endsWith(p, ".app")) {
      // Every executable of a bundle lives below Contents/, helpers included.
      rule["process_path_regex"] = nlohmann::json::array({"^" + quoteRegexMeta(p) + "/Contents/.*$"});
    } else {
      rule["process_path"] = nlohmann::json::array({p});
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

Status appendDirectApps(nlohmann::json& config, const std::vector<std::string>& paths) {
  auto norm = NormalizeDirectApps(paths);
  if (!norm) return fail(norm.error());
  // An empty list returns before the lookup below, which would create route and rules where they
  // are absent.
  if (norm->empty()) return ok();
  nlohmann::json& rules = config["route"]["rules"];
  if (!rules.is_array()) rules = nlohmann::json::array();
  for (auto& r : appRules(*norm, {{"action", "route"}, {"outbound", "direct"}})) rules.push_back(std::move(r));
  return ok();
}

}  // namespace vesk::core
