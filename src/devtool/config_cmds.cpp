// Inspection commands for the core configurations: what a profile or a set of
// adapter parameters turns into, byte for byte as the service would hand it to
// the Xray core or sing-box.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "core/config/config.h"
#include "core/config/json_read.h"
#include "devtool/registry.h"

namespace {

using vesk::core::json;
using Args = vesk::devtool::Args;

// Reads to end of input through the stream buffer, so spaces, newlines and other bytes arrive
// unchanged; formatted extraction would drop the whitespace.
std::string readStdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// Returns the failure exit code so that a command can end with "return refuse(...)". The message
// goes to stderr, which keeps stdout free for the configuration itself.
int refuse(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

struct XrayArgs {
  // The placeholders of the service's trial build.
  int socksPort = 1;
  int dnsPort = 2;
  std::string user = "u";
  std::string pass = "p";
  vesk::core::DomainList domains;  // absent: the built-in list
};

// Succeeds only if the whole text is one decimal int: "1080" passes, while "1080x" fails because
// parsing stops before the end. Empty text, a leading plus sign and a value beyond int fail
// through ec. Only the form is checked here, not a port range.
bool parseInt(const std::string& s, int& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Accepts "--name value" and "--name=value".
bool parseXrayArgs(const Args& args, XrayArgs& out, std::string& err) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    // The split is at the first equals sign, so "--pass=a=b" gives the name "--pass" and the value
    // "a=b". The value has to be copied out before resize cuts the name. In this form the next
    // argument is not consumed.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < args.size()) {
      // The following argument is taken as it stands, even if it begins with dashes or contains an
      // equals sign. Advancing i here keeps the loop from reading the value as an option name.
      value = args[++i];
    } else {
      err = "не задано значение " + name;
      return false;
    }
    if (name == "--socks-port" || name == "--dns-port") {
      // The reference picks the field to fill, so both ports share one parse and one error
      // message.
      int& port = name == "--socks-port" ? out.socksPort : out.dnsPort;
      if (!parseInt(value, port)) {
        err = "неверное число в " + name;
        return false;
      }
    } else if (name == "--user") {
      out.user = value;
    } else if (name == "--pass") {
      out.pass = value;
    } else if (name == "--domains") {
      // With exceptions off, malformed text yields a discarded value, which fails the array test
      // below and gets the same message as a wrong type. A literal null goes back to the built-in
      // list, whereas [] is stored as a list with no entries.
      auto list = json::parse(value, nullptr, false);
      if (list.is_null() && !list.is_discarded()) {
        out.domains.reset();
        continue;
      }
      // The elements are checked first because converting a non-string element to std::string
      // would throw. An empty array passes.
      if (!list.is_array() || !std::all_of(list.begin(), list.end(), [](const json& v) { return v.is_string(); })) {
        err = "--domains ожидает JSON-список строк";
        return false;
      }
      out.domains = list.get<std::vector<std::string>>();
    } else {
      err = "неизвестный параметр " + name;
      return false;
    }
  }
  return true;
}

// Failures come in two kinds: usage is 2 when the arguments are wrong and 0 when the build itself
// refuses, which the callers turn into exit code 1. Arguments are parsed before stdin is read, so
// a mistyped option fails without waiting for input.
vesk::Result<vesk::core::XrayBuild> buildFromStdin(const Args& args, int& usage) {
  XrayArgs a;
  std::string err;
  usage = 0;
  if (!parseXrayArgs(args, a, err)) {
    usage = 2;
    return vesk::fail(err);
  }
  // Text that is not JSON at all is no profile, as for the service.
  json profile = vesk::core::readJSONCapped(readStdin(), vesk::core::kMaxProfileDepth + 2).value_or(json());
  return vesk::core::BuildXray(profile, a.socksPort, a.user, a.pass, a.dnsPort, a.domains);
}

int xrayConfig(const Args& args) {
  int usage = 0;
  auto r = buildFromStdin(args, usage);
  if (!r) {
    refuse(r.error().message());
    return usage ? usage : 1;
  }
  // Written by length and without a closing newline, so the output is exactly the bytes that were
  // built.
  std::fwrite(r->config.data(), 1, r->config.size(), stdout);
  return 0;
}

int xraySummary(const Args& args) {
  int usage = 0;
  auto r = buildFromStdin(args, usage);
  if (!r) {
    refuse(r.error().message());
    return usage ? usage : 1;
  }
  const vesk::core::XraySummary& s = r->summary;
  // The ordered type keeps the keys in the order written here; the plain json type would sort
  // them.
  nlohmann::ordered_json out = {
      {"Remarks", s.Remarks},           {"Outbounds", s.Outbounds},
      {"Servers", s.Servers},           {"Balancers", s.Balancers},
      {"Fallback", s.Fallback},         {"Rules", s.Rules},
      {"DNS", s.DNS},                   {"Observatory", s.Observatory},
      {"RemovedInbounds", s.RemovedInbounds}, {"RetaggedRules", s.RetaggedRules},
      {"ServerHosts", s.ServerHosts},   {"BootstrapServer", s.BootstrapServer},
  };
  // The replace handler substitutes invalid UTF-8 in a string; the default handler would throw in
  // the middle of the command.
  std::cout << out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  return 0;
}

// TunOptions from a JSON object whose keys are the field names.
bool tunOptionsFromJSON(const json& in, vesk::core::TunOptions& o, std::string& err) {
  if (!in.is_object()) {
    err = "ожидается JSON-объект с полями TunOptions";
    return false;
  }
  // Null is accepted for a list and leaves the destination as it was. The other converters below
  // refuse null.
  auto texts = [&](const json& v, std::vector<std::string>& dst) {
    if (v.is_null()) return true;
    if (!v.is_array() || !std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); })) return false;
    dst = v.get<std::vector<std::string>>();
    return true;
  };
  auto text = [](const json& v, std::string& dst) {
    if (!v.is_string()) return false;
    dst = v.get<std::string>();
    return true;
  };
  // The range is tested in the wider type before narrowing, so 3000000000 is refused instead of
  // becoming some other int. A number written as 1.0 is a float and is refused too.
  auto integer = [](const json& v, int& dst) {
    if (!v.is_number_integer() || v.get<long long>() < INT32_MIN || v.get<long long>() > INT32_MAX) return false;
    dst = v.get<int>();
    return true;
  };
  auto flag = [](const json& v, bool& dst) {
    if (!v.is_boolean()) return false;
    dst = v.get<bool>();
    return true;
  };
  // Fields missing from the input keep their TunOptions defaults. The first unknown key or wrong
  // type ends the loop with earlier fields already stored, so the options are usable only when the
  // result is true.
  for (const auto& [key, v] : in.items()) {
    // Left unset on purpose: each branch below either assigns it or returns.
    bool good;
    if (key == "DirectApps") good = texts(v, o.DirectApps);
    else if (key == "KillApps") good = texts(v, o.KillApps);
    else if (key == "ControlPort") good = integer(v, o.ControlPort);
    else if (key == "ControlSecret") good = text(v, o.ControlSecret);
    else if (key == "TunName") good = text(v, o.TunName);
    else if (key == "SocksPort") good = integer(v, o.SocksPort);
    else if (key == "User") good = text(v, o.User);
    else if (key == "Pass") good = text(v, o.Pass);
    else if (key == "DNSPort") good = integer(v, o.DNSPort);
    else if (key == "BootstrapHosts") good = texts(v, o.BootstrapHosts);
    else if (key == "BootstrapServer") good = text(v, o.BootstrapServer);
    else if (key == "XrayNames") good = texts(v, o.XrayNames);
    else if (key == "XrayPaths") good = texts(v, o.XrayPaths);
    else if (key == "StrictRoute") good = flag(v, o.StrictRoute);
    else if (key == "IPv6") good = flag(v, o.IPv6);
    else if (key == "ManualRoutes") good = flag(v, o.ManualRoutes);
    else if (key == "RouteIface") good = text(v, o.RouteIface);
    else {
      err = "неизвестное поле TunOptions \"" + key + "\"";
      return false;
    }
    if (!good) {
      err = "неверный тип поля TunOptions \"" + key + "\"";
      return false;
    }
  }
  return true;
}

// Both sing-box commands share this path and differ only in the builder passed in. Nothing reaches
// stdout until the builder has succeeded.
int tunConfig(vesk::Result<std::string> (*builder)(const vesk::core::TunOptions&)) {
  auto in = vesk::core::readJSONCapped(readStdin(), 8);
  vesk::core::TunOptions o;
  std::string err;
  if (!in) return refuse("ожидается JSON-объект с полями TunOptions");
  if (!tunOptionsFromJSON(*in, o, err)) return refuse(err);
  auto r = builder(o);
  if (!r) return refuse(r.error().message());
  std::fwrite(r->data(), 1, r->size(), stdout);
  return 0;
}

// The constant exists for its initializer: add runs during static initialization, so the command
// is in the table when main looks it up.
const bool kRegisteredXrayConfig = vesk::devtool::add(
    {"xray-config",
     "xray-config [--socks-port N] [--dns-port N] [--user U] [--pass P] [--domains JSON]   profile on stdin -> "
     "the Xray configuration the service would run",
     xrayConfig});
const bool kRegisteredXraySummary = vesk::devtool::add(
    {"xray-summary", "xray-summary [same options]   profile on stdin -> what the service learns from it (XraySummary)",
     xraySummary});
// The captureless lambda adapts the shared function to the command signature and ignores any
// arguments.
const bool kRegisteredSingBox = vesk::devtool::add(
    {"singbox-config", "singbox-config   TunOptions JSON on stdin -> the sing-box adapter configuration",
     [](const Args&) { return tunConfig(&vesk::core::BuildSingBox); }});
const bool kRegisteredBlocker = vesk::devtool::add(
    {"blocker-config", "blocker-config   TunOptions JSON on stdin -> the sing-box network blocker configuration",
     [](const Args&) { return tunConfig(&vesk::core::BuildBlocker); }});

}  // namespace
