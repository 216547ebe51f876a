// Inspection commands for the process and egress layer.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "core/probe/egress.h"
#include "core/probe/netclass.h"
#include "core/probe/probe.h"
#include "devtool/registry.h"
#include "platform/netif.h"

namespace {

using namespace vesk;

const char* flagText(bool b) { return b ? "yes" : "no"; }

// The routing table as egress detection sees it, and the interface it picks.
int routes(const devtool::Args&) {
  // One environment serves the dump, the interface names and both selection steps below.
  core::EgressEnv env = core::EgressEnv::system();
  auto dump = env.routeDump();
  if (!dump) {
    std::cerr << dump.error().message() << "\n";
    return 1;
  }
  auto msgs = core::alignedDarwinRoutes(*dump);
  if (!msgs) {
    std::cerr << msgs.error().message() << "\n";
    return 1;
  }
  for (const auto& m : *msgs) {
    // A failed lookup does not end the listing; the record is printed with "?" for its name.
    auto ifc = env.interfaceByIndex(m.index);
    // std::hex stays in force on the stream, so std::dec must follow the flags or the interface
    // index would also print in hexadecimal.
    std::cout << "flags=0x" << std::hex << m.flags << std::dec << " if=" << m.index << "("
              << (ifc ? ifc->name : "?") << ")";
    const char* roles[] = {"dst", "gw", "mask"};
    // The label comes from the slot position and empty slots are skipped, so a record without a
    // gateway still shows its mask as "mask".
    for (int i = 0; i < 3; ++i)
      if (m.addrs[size_t(i)]) std::cout << " " << roles[i] << "=" << m.addrs[size_t(i)]->str();
    std::cout << "\n";
  }
  for (const auto& c : core::physicalDefaults(*msgs, env))
    std::cout << "candidate " << c.name << " scoped=" << flagText(c.scoped) << "\n";
  // The selection receives env and not the records parsed above. The exit code follows this result
  // alone: an empty candidate list does not by itself make the command fail.
  auto pick = core::physicalEgress(Context::background(), env);
  std::cout << "egress " << (pick ? *pick : "error: " + pick.error().message()) << "\n";
  return pick ? 0 : 1;
}

// With a name given, only an exact match is printed. A name that matches nothing gives empty
// output and still exit code 0.
int ifaces(const devtool::Args& args) {
  for (const auto& i : platform::interfaces()) {
    if (!args.empty() && args[0] != i.name) continue;
    std::cout << i.index << " " << i.name << " up=" << flagText(i.up) << " loopback=" << flagText(i.loopback)
              << " p2p=" << flagText(i.pointToPoint) << "\n";
  }
  return 0;
}

// Binds the outbounds of an Xray configuration read on stdin to an interface.
int bindEgress(const devtool::Args& args) {
  if (args.empty()) {
    std::cerr << "usage: bind-egress IFACE < config.json\n";
    return 2;
  }
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function instead of reading stdin.
  std::string config((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto out = core::bindXrayEgress(config, args[0]);
  if (!out) {
    std::cerr << out.error().message() << "\n";
    return 1;
  }
  std::cout << *out << "\n";
  return 0;
}

// Parses a trace reply on stdin the way the probes do.
int traceParse(const devtool::Args&) {
  std::string body((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  // Input past the limit is cut off before parsing, so a longer reply is judged by its first
  // kTraceBodyLimit bytes and not refused for its size.
  if (body.size() > core::kTraceBodyLimit) body.resize(core::kTraceBodyLimit);
  auto t = core::parseTrace(body, "stdin");
  if (!t) {
    std::cerr << t.error().message() << "\n";
    return 1;
  }
  std::cout << "ip " << t->MaskedIP() << " loc " << t->Loc << "\n";
  return 0;
}

// Races the given trace URLs like the service's probes and prints the masked
// exit, or the failure with its diagnostic category.
int probe(const devtool::Args& args) {
  std::string ca;
  std::optional<platform::SocksProxy> socks;
  std::vector<std::string> urls;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--ca" && i + 1 < args.size()) {
      ca = args[++i];
    } else if (args[i] == "--socks" && i + 3 < args.size()) {
      socks = platform::SocksProxy{
          .host = "127.0.0.1", .port = std::atoi(args[i + 1].c_str()), .user = args[i + 2], .password = args[i + 3]};
      i += 3;
    } else {
      urls.push_back(args[i]);
    }
  }
  if (urls.empty()) {
    std::cerr << "usage: probe [--ca FILE] [--socks PORT USER PASS] URL...\n";
    return 2;
  }
  // The transport, the via label and the time limit below all depend on whether socks is set. They
  // must change together, or the result would name a path that was not probed.
  platform::HttpTransport tr = socks ? core::socksTransport(socks->port, socks->user, socks->password)
                                     : core::directTransport();
  // Set after the choice so that the CA file applies to both the direct and the SOCKS transport.
  tr.caFile = ca;
  const char* via = socks ? core::kViaSocks : core::kViaDirect;
  auto t = core::probeURLs(Context::background(), tr, via, socks ? core::kProbeSocksLimit : core::kProbeDirectLimit,
                           urls);
  // A failed probe is a result of this command, so it goes to stdout like a success; exit code 1
  // tells the two apart.
  if (!t) {
    std::cout << "failed category=" << core::systemHealthCategory(t.error()) << " error=" << t.error().message()
              << "\n";
    return 1;
  }
  std::cout << "exit ip=" << t->MaskedIP() << " loc=" << t->Loc << " via=" << t->Via << "\n";
  return 0;
}

// These constants register the commands as a side effect of static initialization, before main
// searches the table. The first string is the name typed by the user, the second its line in the
// usage text.
const bool kRegisteredRoutes = devtool::add({"routes", "routes            routing table records, egress candidates and the chosen interface", routes});
const bool kRegisteredIfaces = devtool::add({"ifaces", "ifaces [NAME]     network interfaces with their flags", ifaces});
const bool kRegisteredBindEgress = devtool::add({"bind-egress", "bind-egress IFACE bind the outbounds of an Xray config on stdin to IFACE", bindEgress});
const bool kRegisteredProbe = devtool::add({"probe", "probe [--ca FILE] [--socks PORT USER PASS] URL...  race trace URLs like the egress probes", probe});
const bool kRegisteredTraceParse = devtool::add({"trace-parse", "trace-parse       parse a trace reply on stdin (masked address, country)", traceParse});

}  // namespace
