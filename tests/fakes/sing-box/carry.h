// The fake sing-box's listeners that carry what the redirects hand them, as the
// real program's outbounds do: TCP goes to the configuration's SOCKS5 outbound
// ("xray") with its user name and password, DNS queries to the DNS server the
// configuration's rules pick (the core's DNS port, or the bootstrap server for
// the servers' own names, straight out of the physical interface).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakesb {

struct DNSServer {
  std::string tag;
  std::string address;  // IPv4
  int port = 53;
};

// One rule of "dns"."rules": matches by exact "domain", "domain_suffix",
// "domain_regex" and "clash_mode"; "route" to a server or "reject".
struct DNSRule {
  std::vector<std::string> domains, suffixes, regexes;
  std::string mode;  // empty: any mode
  bool reject = false;
  std::string server;
};

struct CarryConfig {
  std::string socksHost = "127.0.0.1";
  int socksPort = 0;
  std::string user, pass;
  std::vector<DNSServer> servers;
  std::vector<DNSRule> rules;
  std::string finalServer;
  unsigned directMark = 0;  // the mark of sockets that must leave directly
  // The interface direct sockets are bound to ("route"."default_interface");
  // empty: the one the main table's default route goes through, as
  // "auto_detect_interface" finds it.
  std::string directInterface;
  bool inet6 = false;       // IPv6 is carried too: the listeners also take it on ::1
};

// Reads what the listeners need from a sing-box configuration; an error text
// when it lacks the SOCKS outbound or the DNS servers.
std::optional<std::string> readCarryConfig(const nlohmann::json& cfg, CarryConfig& out);

// The listeners on 127.0.0.1 (and ::1 with `inet6`), on ports of their own; serve in background threads
// until the process ends. `mode` tells the current clash mode.
struct Carrier {
  int tcpPort = 0;
  int dnsPort = 0;
};
std::optional<std::string> startCarrier(const CarryConfig& cfg, std::function<std::string()> mode,
                                        std::function<void(nlohmann::json)> journal, Carrier& out);

// The query's name in lower case without the final dot; empty when malformed.
std::string queryName(const std::string& msg);

}  // namespace fakesb
