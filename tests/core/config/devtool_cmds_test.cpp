// The maintainer's inspection commands write exactly what the builders produce.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/config/golden_cases.h"
#include "core/config/profiles.h"
#include "support/scratch_dir.h"
#include "support/tun_options.h"

namespace vesk::core::testing {
namespace {

// The outcome of one run; status is -1 unless the shell exited normally.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Wraps an argument in single quotes so the shell passes it through untouched. A quote inside
// closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string quoteArg(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs the tool through the shell and collects both output streams from files in a scratch
// directory. system() blocks until the shell ends, so the files are complete when they are read.
ToolRun devtool(const std::vector<std::string>& args, const std::string& input) {
  vesk::testing::ScratchDir dir;
  const std::string& d = dir.path();
  dir.write("in", input);
  std::string cmd = quoteArg(VESK_DEVTOOL);
  for (const auto& a : args) cmd += " " + quoteArg(a);
  cmd += " <" + d + "/in >" + d + "/out 2>" + d + "/err";
  ToolRun r;
  int st = std::system(cmd.c_str());
  // system() returns a wait status, not an exit code, so it has to be unpacked before a test can
  // compare it with 0, 1 or 2.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = readFile(d + "/out");
  r.err = readFile(d + "/err");
  return r;
}

TEST(DevtoolConfig, XrayConfigIsTheBuilderOutput) {
  const std::string text = readFile(goldenDir() + "/vless_balancer.profile.json");
  const json profile = json::parse(text);

  // Without flags the tool must use ports 1 and 2, account u and p, and an absent site list, as
  // the direct call below does.
  ToolRun defaults = devtool({"xray-config"}, text);
  ASSERT_EQ(defaults.status, 0) << defaults.err;
  EXPECT_EQ(defaults.out, BuildXray(profile, 1, "u", "p", 2, std::nullopt)->config);

  // Both flag spellings are covered: a value as the next argument and one joined with an equals
  // sign. The JSON domain list has quotes and a space, so it stays one argument only through
  // quoteArg.
  ToolRun session = devtool({"xray-config", "--socks-port", "20001", "--dns-port=20002", "--user", "vesk", "--pass",
                         "secret", "--domains", R"(["Example.com", "b.example"])"},
                        text);
  ASSERT_EQ(session.status, 0) << session.err;
  EXPECT_EQ(session.out,
            BuildXray(profile, 20001, "vesk", "secret", 20002, std::vector<std::string>{"Example.com", "b.example"})->config);

  // An empty list is a different request from no list: it must act as an engaged but empty vector,
  // not as nullopt.
  ToolRun noSites = devtool({"xray-config", "--domains", "[]"}, text);
  EXPECT_EQ(noSites.out, BuildXray(profile, 1, "u", "p", 2, std::vector<std::string>{})->config);
}

// A refused build must exit with 1, print just the message and a newline on stderr, and leave
// stdout empty, so that a caller does not take partial output for a configuration.
TEST(DevtoolConfig, RefusalsAreTheBuilderMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string input, err;
  } cases[] = {
      {{"xray-config"}, R"({"outbounds":[{"protocol":"freedom"}]})",
       "в конфиге нет ни одного прокси-сервера (служебная заглушка подписки)\n"},
      {{"xray-summary"}, "not json", "конфиг не является JSON-объектом\n"},
      {{"xray-config", "--domains", R"(["bad domain"])"}, minimalProfile().dump(), "неверный домен в исключениях\n"},
      {{"xray-config", "--socks-port", "0"}, minimalProfile().dump(), "не заданы локальные порты или ключ SOCKS\n"},
      {{"singbox-config"}, R"({"TunName":"utun7"})", "неполные параметры TUN\n"},
      {{"blocker-config"}, R"({"TunName":"en0","XrayNames":["xray"],"XrayPaths":["/c/xray"]})",
       "macOS требует имя адаптера utunN\n"},
  };
  for (const auto& c : cases) {
    ToolRun r = devtool(c.args, c.input);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  // An unknown flag gives status 2, while a misspelt key in the JSON input gives 1, like a refused
  // build.
  EXPECT_EQ(devtool({"xray-config", "--bogus", "1"}, "{}").status, 2);
  EXPECT_EQ(devtool({"singbox-config"}, R"({"TunNme":"utun7"})").status, 1);
}

TEST(DevtoolConfig, SummaryAndAdapterConfigurations) {
  ToolRun s = devtool({"xray-summary", "--domains", "[]"}, readFile(goldenDir() + "/vless_balancer.profile.json"));
  ASSERT_EQ(s.status, 0) << s.err;
  // ordered_json keeps the keys as the tool wrote them; the plain json type would sort them and
  // hide a change of order.
  auto summary = nlohmann::ordered_json::parse(s.out);
  std::vector<std::string> keys;
  for (auto it = summary.begin(); it != summary.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Remarks", "Outbounds", "Servers", "Balancers", "Fallback", "Rules", "DNS",
                                            "Observatory", "RemovedInbounds", "RetaggedRules", "ServerHosts",
                                            "BootstrapServer"}));
  EXPECT_EQ(summary["ServerHosts"], json::array({"nl1.example.net", "nl2.example.net"}));
  EXPECT_EQ(summary["RemovedInbounds"], json::array({"api-in", "http-in"}));

  // These options mirror the JSON input below, so change both together. In that raw string the
  // doubled backslashes are JSON escapes, which give the same path as the C++ literal here.
  TunOptions o = vesk::testing::tunOptions("utun9", 1080, 1053, "vesk", "pw");
  o.XrayPaths = {"/core/xray"};
  o.KillApps = {"/Applications/T.app"};
  o.DirectApps = {"C:\\a\\b.exe"};
  o.ControlPort = 9090;
  o.ControlSecret = std::string(16, 's');
  o.IPv6 = true;
  o.BootstrapHosts = {"h.example"};
  o.BootstrapServer = "9.9.9.9";
  const std::string input = R"({"TunName":"utun9","SocksPort":1080,"DNSPort":1053,"User":"vesk","Pass":"pw",
    "XrayNames":["xray"],"XrayPaths":["/core/xray"],"KillApps":["/Applications/T.app"],"DirectApps":["C:\\a\\b.exe"],
    "ControlPort":9090,"ControlSecret":"ssssssssssssssss","IPv6":true,"StrictRoute":false,"ManualRoutes":false,
    "BootstrapHosts":["h.example"],"BootstrapServer":"9.9.9.9","RouteIface":""})";
  ToolRun sb = devtool({"singbox-config"}, input);
  ASSERT_EQ(sb.status, 0) << sb.err;
  EXPECT_EQ(sb.out, *BuildSingBox(o));
  ToolRun bl = devtool({"blocker-config"}, input);
  ASSERT_EQ(bl.status, 0) << bl.err;
  EXPECT_EQ(bl.out, *BuildBlocker(o));
}

}  // namespace
}  // namespace vesk::core::testing
