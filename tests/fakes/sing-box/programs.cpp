/*
 * Decides what happens to a local program's network flows by the executable that opened them. A
 * JSON configuration is reduced, for one mode, to an ordered list of program rules, while iptables
 * rules hand packets of new TCP and UDP flows to an nfnetlink queue. A reader thread traces such a
 * packet through /proc to its socket and then to an executable, looks that up in the rules and
 * answers with an accept verdict that may carry a mark. The mark has the effect: the filter table
 * rejects one value, and the other is saved on the connection and masqueraded. The queue has to be
 * bound before the iptables rules go in, and at the end the rules go before the reader stops.
 */
#include "programs.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "redirect.h"

namespace fakesb {

using nlohmann::json;

// A field may hold one string or an array of them, and both come back as a list. A missing key or
// another type gives an empty list, and array elements that are not strings are dropped.
std::vector<std::string> texts(const json& rule, const char* key) {
  std::vector<std::string> out;
  if (!rule.contains(key)) return out;
  const json& v = rule[key];
  if (v.is_string()) out.push_back(v.get<std::string>());
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

namespace {

// For utun230 the chain is VESKSB_utun230. iptables allows 28 characters in a chain name, so with
// the _SNAT suffix 16 are left for the adapter's name.
constexpr const char* kChainPrefix = "VESKSB_";
// Headers are all a decision needs.
constexpr unsigned kCopyRange = 128;

// Hands out a reference into cfg, so cfg must outlive it. The static empty array lets a
// configuration without usable rules be looped over like one that has them.
const json& routeRules(const json& cfg) {
  static const json none = json::array();
  if (!cfg.contains("route") || !cfg["route"].is_object()) return none;
  const json& r = cfg["route"];
  return r.contains("rules") && r["rules"].is_array() ? r["rules"] : none;
}

// A rule without clash_mode holds in every mode. One whose clash_mode is not a string holds in
// none, and the comparison is case-sensitive.
bool inMode(const json& rule, const std::string& mode) {
  return !rule.contains("clash_mode") || (rule["clash_mode"].is_string() && rule["clash_mode"] == mode);
}

// The first outbound with the tag decides: type socks gives "carry", any other type "direct". A
// tag that no outbound has also counts as "direct".
std::string outboundKind(const json& cfg, const std::string& tag) {
  if (cfg.contains("outbounds") && cfg["outbounds"].is_array())
    for (const auto& ob : cfg["outbounds"])
      if (ob.is_object() && ob.value("tag", "") == tag) return ob.value("type", "") == "socks" ? "carry" : "direct";
  return "direct";
}

std::string chainOf(const std::string& tun) { return kChainPrefix + tun; }

// --- the socket behind a packet -------------------------------------------------

struct Flow {
  int family = 0;  // AF_INET or AF_INET6
  int proto = 0;   // IPPROTO_TCP or IPPROTO_UDP
  // In packet byte order. An IPv4 address takes the first 4 bytes and the rest stay zero.
  unsigned char src[16]{}, dst[16]{};
  // In host byte order, as parseEndpoint also returns them, so the two compare directly.
  unsigned sport = 0, dport = 0;
};

// Returns false for anything but TCP or UDP over IPv4 or IPv6, and for packets too short to hold
// both ports. The caller then knows no owner and the flow passes.
bool parseFlow(const std::string& p, Flow& f) {
  const auto* b = reinterpret_cast<const unsigned char*>(p.data());
  size_t l4 = 0;
  if (p.size() >= 20 && (b[0] >> 4) == 4) {
    f.family = AF_INET;
    f.proto = b[9];
    // The low half of the first byte counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and IP
    // options make it larger, so the ports have no fixed offset.
    l4 = size_t(b[0] & 0x0f) * 4;
    std::memcpy(f.src, b + 12, 4);
    std::memcpy(f.dst, b + 16, 4);
  } else if (p.size() >= 40 && (b[0] >> 4) == 6) {
    f.family = AF_INET6;
    f.proto = b[6];  // extension headers are not followed: such flows pass
    l4 = 40;
    std::memcpy(f.src, b + 8, 16);
    std::memcpy(f.dst, b + 24, 16);
  } else {
    return false;
  }
  // Both protocols begin with the source and destination port, so four bytes past the IP header
  // are enough.
  if ((f.proto != IPPROTO_TCP && f.proto != IPPROTO_UDP) || p.size() < l4 + 4) return false;
  f.sport = unsigned(b[l4] << 8 | b[l4 + 1]);
  f.dport = unsigned(b[l4 + 2] << 8 | b[l4 + 3]);
  return true;
}

// One address of /proc/net/{tcp,udp}[6] ("0100007F:1F90"): its bytes as they
// are in the packet (the kernel prints each 32-bit word as it lies in memory).
bool parseEndpoint(const std::string& text, unsigned char addr[16], size_t& len, unsigned& port) {
  // The colon's place tells the family: 8 hex digits make 4 address bytes, 32 make 16. Anything
  // else is refused before it is written to addr.
  size_t colon = text.find(':');
  if (colon == std::string::npos || (colon != 8 && colon != 32)) return false;
  len = colon / 2;
  // On a little-endian machine "0100007F" reads as 0x0100007F and is copied out as the bytes 7F 00
  // 00 01, which is 127.0.0.1. Swapping the value to network order here would break the comparison
  // with the packet.
  for (size_t w = 0; w < len / 4; ++w) {
    uint32_t v = uint32_t(std::strtoul(text.substr(w * 8, 8).c_str(), nullptr, 16));
    std::memcpy(addr + w * 4, &v, 4);
  }
  // The port is printed as a plain number, unlike the address: 1F90 is 8080.
  port = unsigned(std::strtoul(text.c_str() + colon + 1, nullptr, 16));
  return true;
}

// Whether a socket address (4 or 16 bytes) stands for the packet's address:
// equal, a v4-mapped form of it, or the wildcard.
bool sameAddress(const unsigned char* sock, size_t len, const unsigned char* pkt, int family) {
  static const unsigned char zero[16]{};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // A socket bound to no particular address is listed with zeros, so it matches whatever source
  // the packet carries; the port has to tell it apart.
  if (std::memcmp(sock, zero, len) == 0) return true;
  if (family == AF_INET && len == 4) return std::memcmp(sock, pkt, 4) == 0;
  // An IPv6 socket that talks IPv4 is listed as ::ffff:a.b.c.d: twelve fixed bytes, then the IPv4
  // address.
  if (family == AF_INET && len == 16) return std::memcmp(sock, mapped, 12) == 0 && std::memcmp(sock + 12, pkt, 4) == 0;
  return family == AF_INET6 && len == 16 && std::memcmp(sock, pkt, 16) == 0;
}

// The inode of the socket that sent the flow, or 0.
unsigned long socketInode(const Flow& f) {
  const char* base = f.proto == IPPROTO_TCP ? "/proc/net/tcp" : "/proc/net/udp";
  // An IPv4 flow may belong to an IPv6 socket, so the IPv6 table is read for both families. For
  // IPv4 its own table comes first.
  std::vector<std::string> tables = {std::string(base) + "6"};
  if (f.family == AF_INET) tables.insert(tables.begin(), base);
  for (const auto& t : tables) {
    std::ifstream in(t);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream w(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      // The inode is the tenth field when split at blanks, because the queue sizes and the timer
      // pair are each printed as one word joined by a colon.
      if (!(w >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      unsigned char la[16], ra[16];
      size_t ll = 0, rl = 0;
      unsigned lp = 0, rp = 0;
      if (!parseEndpoint(local, la, ll, lp) || !parseEndpoint(remote, ra, rl, rp)) continue;
      if (lp != f.sport || !sameAddress(la, ll, f.src, f.family)) continue;
      // A connected socket names its peer; an unconnected one (UDP) does not.
      if (rp != 0 && (rp != f.dport || !sameAddress(ra, rl, f.dst, f.family))) continue;
      // The kernel lists some sockets with inode 0, such as those in TIME_WAIT, which no process
      // holds any more. The search goes on past them.
      unsigned long n = std::strtoul(inode.c_str(), nullptr, 10);
      if (n != 0) return n;
    }
  }
  return 0;
}

// Empty when the link cannot be read. readlink adds no terminating zero, so the string is built
// from the returned length.
std::string readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// The kernel names the file of a program replaced or removed while it runs
// "PATH (deleted)"; the system the real program runs on reports the path the
// program was started from.
std::string executablePath(const std::string& proc) {
  static const std::string kDeleted = " (deleted)";
  std::string exe = readLink(proc + "/exe");
  if (exe.size() > kDeleted.size() && exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    exe.resize(exe.size() - kDeleted.size());
  return exe;
}

// The executable of a process holding the socket.
std::string inodeOwner(unsigned long inode) {
  // An open socket shows up under /proc/PID/fd as a link with exactly this text, for example
  // socket:[12345].
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return "";
  std::string exe;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string dir = std::string("/proc/") + e->d_name;
    DIR* fds = ::opendir((dir + "/fd").c_str());
    if (!fds) continue;  // gone, or not ours to read
    bool found = false;
    while (dirent* fd = ::readdir(fds))
      if (fd->d_name[0] != '.' && readLink(dir + "/fd/" + fd->d_name) == want) {
        found = true;
        break;
      }
    ::closedir(fds);
    // Several processes can share a socket. If this one's executable cannot be read, the walk goes
    // on to the next holder; otherwise the first one found in directory order wins.
    if (found && !(exe = executablePath(dir)).empty()) break;
  }
  ::closedir(proc);
  return exe;
}

// --- rules ----------------------------------------------------------------------

std::optional<std::string> restore(const char* tool, const std::string& body) {
  std::string out;
  // --noflush keeps the rules already in these tables; without it the restore would wipe them. The
  // body is added to the error text so that a refused rule can be found.
  if (runTool({tool, "--noflush"}, &out, body) != 0) return std::string(tool) + ": " + out + "\n" + body;
  return std::nullopt;
}

// The caller has removed whatever a killed fake of the same adapter left.
std::optional<std::string> installRules(const std::string& tun, unsigned ownMark) {
  // Anything left over has to go first: restoring would empty an old chain of the same name but
  // insert the jump to it a second time.
  const std::string chain = chainOf(tun), queue = std::to_string(queueOf(tun));
  const std::string reject = std::to_string(rejectMarkOf(tun)), own = std::to_string(ownMark);
  const std::string snat = snatChainOf(tun);
  for (const char* tool : {kIptables.restore, kIp6tables.restore}) {
    // mangle runs before nat: DNS is let by here, as the adapter's hijack comes
    // before any program rule; the fake's own sockets are never judged. A flow
    // judged direct carries the fake's own mark on its connection: every later
    // packet takes it again here, and with it the main table's route.
    std::string body = "*mangle\n:" + chain + " - [0:0]\n";
    // The order matters. The first rule gives a known direct flow its mark back, and since MARK
    // does not end the walk, the own-mark RETURN then lets it out. Loopback, local destinations
    // and DNS leave before the queue. With --queue-bypass, packets pass when nobody listens on the
    // queue instead of being dropped.
    for (const std::string& r : std::vector<std::string>{
             "-m connmark --mark " + own + " -j MARK --set-mark " + own,
             "-o lo -j RETURN", "-m mark --mark " + own + " -j RETURN", "-m addrtype --dst-type LOCAL -j RETURN",
          "-p udp --dport 53 -j RETURN", "-p tcp --dport 53 -j RETURN",
          "-p tcp -m conntrack --ctstate NEW -j NFQUEUE --queue-num " + queue + " --queue-bypass",
          "-p udp -m conntrack --ctstate NEW -j NFQUEUE --queue-num " + queue + " --queue-bypass"})
      body += "-A " + chain + " " + r + "\n";
    body += "-I OUTPUT 1 -j " + chain + "\nCOMMIT\n*filter\n:" + chain + " - [0:0]\n";
    // filter runs after mangle in OUTPUT, so the verdict's mark is already on the packet. TCP gets
    // a reset, which makes a connect fail at once instead of timing out; the next rule answers
    // other protocols with an ICMP error.
    body += "-A " + chain + " -m mark --mark " + reject + " -p tcp -j REJECT --reject-with tcp-reset\n";
    body += "-A " + chain + " -m mark --mark " + reject + " -j REJECT\n";
    // Copies the packet's mark to its connection while that is new. Later packets skip the queue,
    // so without this they would lose the mark and the route that comes with it.
    body += "-A " + chain + " -m mark --mark " + own + " -m conntrack --ctstate NEW -j CONNMARK --save-mark\n";
    body += "-I OUTPUT 1 -j " + chain + "\nCOMMIT\n";
    // The socket took its source address from the adapter's route before the
    // flow was judged: it leaves from the physical interface's own address.
    body += "*nat\n:" + snat + " - [0:0]\n";
    body += "-A " + snat + " -m mark --mark " + own + " ! -o lo -j MASQUERADE\n";
    body += "-I POSTROUTING 1 -j " + snat + "\nCOMMIT\n";
    // Each table is committed by itself, so a failure can leave earlier tables or the other family
    // in place. The removal takes back what did go in.
    if (auto err = restore(tool, body)) {
      removeProgramRules(tun);
      return err;
    }
  }
  return std::nullopt;
}

// --- the queue ------------------------------------------------------------------

size_t align4(size_t n) { return (n + 3) & ~size_t(3); }

// The length field counts header and data but not the padding. The 5 bytes of the queue parameters
// give a length of 9, and the message is then filled up to 12 so that the next attribute starts
// aligned.
void putAttr(std::string& msg, uint16_t type, const void* data, size_t len) {
  nlattr a{uint16_t(NLA_HDRLEN + len), type};
  msg.append(reinterpret_cast<const char*>(&a), sizeof a);
  msg.append(static_cast<const char*>(data), len);
  msg.resize(align4(msg.size()), '\0');
}

// Builds the netlink header and the nfnetlink header, which carries the queue number in network
// order. The total length stays zero until sendMessage, as attributes are still to be appended.
std::string message(uint16_t type, uint16_t flags, int family, unsigned queue) {
  std::string msg(NLMSG_HDRLEN, '\0');
  nfgenmsg g{uint8_t(family), NFNETLINK_V0, htons(uint16_t(queue))};
  msg.append(reinterpret_cast<const char*>(&g), sizeof g);
  msg.resize(align4(msg.size()), '\0');
  auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
  h->nlmsg_type = uint16_t((NFNL_SUBSYS_QUEUE << 8) | type);
  h->nlmsg_flags = uint16_t(NLM_F_REQUEST | flags);
  return msg;
}

// Takes a copy, so filling in the length leaves the caller's message alone. The zeroed port id in
// the address means the kernel.
bool sendMessage(int fd, std::string msg) {
  reinterpret_cast<nlmsghdr*>(msg.data())->nlmsg_len = uint32_t(msg.size());
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  return ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         ssize_t(msg.size());
}

// Sends a configuration request and waits for its acknowledgement; an error text.
std::optional<std::string> configure(int fd, unsigned queue, const std::string& attrs) {
  // NLM_F_ACK makes the kernel answer success too, as an NLMSG_ERROR message with error 0. Reading
  // a single answer is enough because start() calls this before its rules send packets to the
  // queue.
  std::string msg = message(NFQNL_MSG_CONFIG, NLM_F_ACK, AF_UNSPEC, queue) + attrs;
  if (!sendMessage(fd, msg)) return std::string("send: ") + std::strerror(errno);
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) <= 0) return std::string("no answer from nfnetlink");
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < ssize_t(NLMSG_HDRLEN + sizeof(nlmsgerr))) return std::string("short answer from nfnetlink");
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  if (h->nlmsg_type != NLMSG_ERROR) return std::string("unexpected answer from nfnetlink");
  int err = reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
  // The kernel reports a negative errno, so -EPERM becomes the text for EPERM.
  if (err != 0) return std::string(std::strerror(-err));
  return std::nullopt;
}

}  // namespace

void ProgramList::compile() {
  // Ends with one compiled entry per pattern, refused ones included, because matches() trusts the
  // compiled set only when the two counts agree.
  compiled_.clear();
  for (const auto& re : regexes) {
    try {
      compiled_.emplace_back(re);
    } catch (const std::regex_error&) {
      compiled_.emplace_back("$^");  // a pattern the real program would refuse matches nothing here
    }
  }
}

bool ProgramList::matches(const std::string& exe) const {
  for (const auto& p : paths)
    if (exe == p) return true;
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole string is the name.
  // "/usr/bin/xray" gives "xray".
  std::string base = exe.substr(exe.rfind('/') + 1);
  for (const auto& n : names)
    if (base == n) return true;
  // Only the counts are compared, so replacing a pattern after compile() calls for another
  // compile().
  if (compiled_.size() == regexes.size()) {
    for (const auto& re : compiled_)
      if (std::regex_search(exe, re)) return true;
    return false;
  }
  // Reached when compile() has not run, as for the list from rejectedPrograms(). Patterns are
  // built on each call, and a malformed one is skipped.
  for (const auto& re : regexes) {
    try {
      if (std::regex_search(exe, std::regex(re))) return true;
    } catch (const std::regex_error&) {
    }
  }
  return false;
}

// Merges the reject rules of the mode into one list, without their order or any further conditions
// they have. Use programRules() where the order between reject and direct counts.
ProgramList rejectedPrograms(const json& cfg, const std::string& mode) {
  ProgramList out;
  for (const auto& r : routeRules(cfg)) {
    if (!r.is_object() || r.value("action", "") != "reject" || !inMode(r, mode)) continue;
    for (auto& p : texts(r, "process_path")) out.paths.push_back(p);
    for (auto& p : texts(r, "process_path_regex")) out.regexes.push_back(p);
    for (auto& p : texts(r, "process_name")) out.names.push_back(p);
  }
  return out;
}

bool ProgramRules::rejects() const {
  for (const auto& [list, action] : rules)
    if (action == ProgramAction::Reject) return true;
  return false;
}

// The first matching rule wins, so the configuration's order is the priority. None means that no
// rule names the program.
ProgramAction ProgramRules::decide(const std::string& exe) const {
  for (const auto& [list, action] : rules)
    if (list.matches(exe)) return action;
  return ProgramAction::None;
}

// Keeps the order of the configuration. Reject rules are taken even with further conditions;
// direct ones only if they name programs and nothing else.
ProgramRules programRules(const json& cfg, const std::string& mode) {
  static const std::vector<std::string> kProgramKeys = {"process_path", "process_path_regex", "process_name"};
  ProgramRules out;
  bool coreSeen = false;
  for (const auto& r : routeRules(cfg)) {
    if (!r.is_object() || !inMode(r, mode)) continue;
    bool byProgram = false, other = false;
    for (const auto& [key, value] : r.items()) {
      if (std::find(kProgramKeys.begin(), kProgramKeys.end(), key) != kProgramKeys.end()) {
        byProgram = true;
      } else if (key != "action" && key != "outbound" && key != "clash_mode") {
        other = true;
      }
    }
    if (!byProgram) continue;
    std::string action = r.value("action", "route");
    ProgramAction what = ProgramAction::None;
    if (action == "reject") {
      what = ProgramAction::Reject;
    } else if (action == "route" && !other && outboundKind(cfg, r.value("outbound", "")) == "direct") {
      // The first direct program rule of the mode is left out, and only later ones become Direct.
      // With direct A, direct B and reject C in that order, the result is B Direct, C Reject, so
      // moving the first rule changes who is judged.
      if (!coreSeen) {
        coreSeen = true;
        continue;
      }
      what = ProgramAction::Direct;
    } else {
      continue;
    }
    ProgramList list;
    list.paths = texts(r, "process_path");
    list.regexes = texts(r, "process_path_regex");
    list.names = texts(r, "process_name");
    // Compiled once here, so that the reader does not build regular expressions for each packet it
    // judges.
    list.compile();
    out.rules.emplace_back(std::move(list), what);
  }
  return out;
}

// Returns "reject", "carry" or "direct" for traffic no narrower rule has claimed. The first rule
// without a narrowing condition decides, and after the loop route.final does.
std::string catchAll(const json& cfg, const std::string& mode) {
  for (const auto& r : routeRules(cfg)) {
    if (!r.is_object() || !inMode(r, mode)) continue;
    bool everything = true;
    for (const auto& [key, value] : r.items()) {
      if (key == "action" || key == "outbound" || key == "clash_mode") continue;
      if (key == "ip_cidr") {
        auto cidrs = texts(r, "ip_cidr");
        if (std::find(cidrs.begin(), cidrs.end(), "0.0.0.0/0") != cidrs.end()) continue;
      }
      everything = false;
    }
    if (!everything) continue;
    std::string action = r.value("action", "route");
    if (action == "reject") return "reject";
    // A rule for everything with some other action, such as sniff, settles nothing, so the search
    // goes on.
    if (action == "route") return outboundKind(cfg, r.value("outbound", ""));
  }
  std::string final;
  if (cfg.contains("route") && cfg["route"].is_object()) final = cfg["route"].value("final", "");
  return outboundKind(cfg, final);
}

// An empty result covers an unreadable packet, an unlisted socket and an unknown holder alike. The
// reader lets such flows through unmarked.
std::string packetOwner(const std::string& packet) {
  Flow f;
  if (!parseFlow(packet, f)) return "";
  unsigned long inode = socketInode(f);
  return inode ? inodeOwner(inode) : "";
}

// Queue numbers have 16 bits, so the table number is cut: 0x12345 would give 0x2345. Being derived
// from the name, it is the same in each process that serves this adapter.
unsigned queueOf(const std::string& tun) { return tableOf(tun) & 0xffff; }
// Sets bit 30 on the table number: 0x12345 would give 0x40012345. The filter rule and the verdict
// must use the same value.
unsigned rejectMarkOf(const std::string& tun) { return 0x40000000u | tableOf(tun); }

std::string snatChainOf(const std::string& tun) { return chainOf(tun) + "_SNAT"; }

void removeProgramRules(const std::string& tun) {
  const std::string chain = chainOf(tun), snat = snatChainOf(tun);
  removeChains({"mangle", "filter", "nat"},
               [&](const std::string& table, const std::string& c) { return c == (table == "nat" ? snat : chain); });
}

struct ProgramBlock::Impl {
  std::string tun;
  unsigned queue = 0, rejectMark = 0, directMark = 0;
  // Guards rules, which setRules() replaces while the reader looks programs up.
  std::mutex listMu;
  ProgramRules rules;
  // -1 means not opened, which lets the destructor clean up after a start() that failed halfway.
  int nl = -1, wake = -1;
  std::thread reader;

  ~Impl() {
    if (wake >= 0) {
      uint64_t one = 1;
      ssize_t w = ::write(wake, &one, sizeof one);
      (void)w;
    }
    // The reader has to be gone before the descriptors are closed, or it could poll a number that
    // has since been given to another file.
    if (reader.joinable()) reader.join();
    if (nl >= 0) ::close(nl);
    if (wake >= 0) ::close(wake);
  }

  // The kernel routes the flow again when its mark changed with the verdict.
  void verdict(uint32_t id, ProgramAction action) {
    std::string msg = message(NFQNL_MSG_VERDICT, 0, AF_UNSPEC, queue);
    // The verdict is accept even for a rejected program: the packet goes on with the reject mark
    // and the filter table refuses it, so the program gets a proper error.
    nfqnl_msg_verdict_hdr v{htonl(NF_ACCEPT), htonl(id)};
    putAttr(msg, NFQA_VERDICT_HDR, &v, sizeof v);
    if (action != ProgramAction::None) {
      // Netlink carries the mark in network order. For None the attribute is left out and the
      // packet keeps the mark it had.
      uint32_t mark = htonl(action == ProgramAction::Reject ? rejectMark : directMark);
      putAttr(msg, NFQA_MARK, &mark, sizeof mark);
    }
    sendMessage(nl, msg);
  }

  void packet(const nlmsghdr* h) {
    size_t off = NLMSG_HDRLEN + align4(sizeof(nfgenmsg));
    const char* base = reinterpret_cast<const char*>(h);
    std::optional<uint32_t> id;
    std::string payload;
    while (off + NLA_HDRLEN <= h->nlmsg_len) {
      const auto* a = reinterpret_cast<const nlattr*>(base + off);
      // A length shorter than the header would keep the loop from advancing, and one past the
      // message would read beyond it.
      if (a->nla_len < NLA_HDRLEN || off + a->nla_len > h->nlmsg_len) break;
      const char* data = base + off + NLA_HDRLEN;
      size_t len = a->nla_len - NLA_HDRLEN;
      uint16_t type = a->nla_type & NLA_TYPE_MASK;
      if (type == NFQA_PACKET_HDR && len >= sizeof(nfqnl_msg_packet_hdr))
        id = ntohl(reinterpret_cast<const nfqnl_msg_packet_hdr*>(data)->packet_id);
      if (type == NFQA_PAYLOAD) payload.assign(data, len);
      off += align4(a->nla_len);
    }
    // A verdict is addressed by packet id, so without one there is nothing to answer.
    if (!id) return;
    // The search through /proc is slow and runs before the lock is taken, so setRules() waits only
    // for the rule lookup.
    std::string exe = packetOwner(payload);
    ProgramAction action = ProgramAction::None;
    if (!exe.empty()) {
      std::lock_guard g(listMu);
      action = rules.decide(exe);
    }
    verdict(*id, action);
  }

  void serve() {
    std::vector<char> buf(65536);
    pollfd p[2] = {{nl, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      // Checked before the packets, so a steady flow of them cannot delay the shutdown. The event
      // is not read, as the thread ends here.
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      ssize_t got = ::recv(nl, buf.data(), buf.size(), 0);
      if (got < 0) continue;  // ENOBUFS: the kernel dropped some; those flows pass
      // NLMSG_NEXT may take the count below zero after an unaligned last
      // message: it must stay signed.
      int n = int(got);
      // One receive may hold several netlink messages, and each queued packet among them needs its
      // own verdict.
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n))
        if ((h->nlmsg_type & 0xff) == NFQNL_MSG_PACKET) packet(h);
    }
  }
};

ProgramBlock::ProgramBlock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Applies to flows judged from now on; established connections are not queued again and keep their
// earlier verdict.
void ProgramBlock::setRules(const ProgramRules& rules) {
  std::lock_guard g(impl_->listMu);
  impl_->rules = rules;
}

// impl_ is destroyed after this body, so the reader still answers packets already queued while the
// rules are being removed.
ProgramBlock::~ProgramBlock() {
  // Rules first: from here on new flows pass the queue by.
  removeProgramRules(impl_->tun);
}

// Returns an error text, or nothing on success, and sets out only on success. On an early return
// the local Impl closes what was opened.
std::optional<std::string> ProgramBlock::start(const std::string& tun, unsigned ownMark, const ProgramRules& rules,
                                               std::unique_ptr<ProgramBlock>& out) {
  auto impl = std::make_unique<Impl>();
  impl->tun = tun;
  impl->queue = queueOf(tun);
  impl->rejectMark = rejectMarkOf(tun);
  impl->directMark = ownMark;
  impl->rules = rules;
  impl->nl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (impl->nl < 0) return std::string("nfnetlink: ") + std::strerror(errno);
  impl->wake = ::eventfd(0, EFD_CLOEXEC);
  if (impl->wake < 0) return std::string("eventfd: ") + std::strerror(errno);
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  if (::bind(impl->nl, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0)
    return std::string("nfnetlink bind: ") + std::strerror(errno);
  // 1 MiB of receive buffer, so that a burst of new flows can wait while the reader searches
  // /proc.
  int size = 1 << 20;
  ::setsockopt(impl->nl, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

  std::string bind;
  nfqnl_msg_config_cmd cmd{NFQNL_CFG_CMD_BIND, 0, 0};
  putAttr(bind, NFQA_CFG_CMD, &cmd, sizeof cmd);
  if (auto err = configure(impl->nl, impl->queue, bind)) return "queue " + std::to_string(impl->queue) + ": " + *err;
  std::string params;
  // Asks for the first 128 bytes of each packet, enough for the longest IPv4 header, 60 bytes,
  // plus the ports.
  nfqnl_msg_config_params prm{htonl(kCopyRange), NFQNL_COPY_PACKET};
  putAttr(params, NFQA_CFG_PARAMS, &prm, sizeof prm);
  if (auto err = configure(impl->nl, impl->queue, params)) return "queue parameters: " + *err;

  // The queue is already bound, so no flow slips by for want of a listener. Packets that arrive
  // before the thread runs wait in the socket's buffer.
  if (auto err = installRules(tun, ownMark)) return err;
  // The pointer stays valid when the unique_ptr is moved, because the Impl itself stays where it
  // is, and its destructor joins the thread.
  Impl* raw = impl.get();
  impl->reader = std::thread([raw] { raw->serve(); });
  out.reset(new ProgramBlock(std::move(impl)));
  return std::nullopt;
}

}  // namespace fakesb
