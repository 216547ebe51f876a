// Judging chosen programs in the kernel, as the real program's route rules by
// "process_path" / "process_path_regex" / "process_name" do: each new flow
// leaving the namespace (not loopback, not DNS, which the adapter hijacks
// before any program rule) is handed to the fake through an NFQUEUE, which
// finds the socket that sent it, the process that holds that socket and its
// executable, and follows the first program rule that names it. A "reject" rule
// marks the flow for the filter table, which rejects it (TCP with a reset, UDP
// with "port unreachable"). A rule to the "direct" outbound gives the flow the
// fake's own mark, kept on its connection: it is routed by the main table out
// of the physical interface, never redirected to the SOCKS outbound, and leaves
// from the interface's own address, as the real program's direct outbound
// would send it. The decision is taken per flow at its first packet, like the
// real program's, so a program started a moment ago is judged from its first
// connection. Rules are keyed by the adapter's name and removed with the
// redirects (redirect.h).
#pragma once

#include <memory>
#include <optional>
#include <regex>
#include <utility>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakesb {

// A rule's condition as a list: a string, or the strings of an array.
std::vector<std::string> texts(const nlohmann::json& rule, const char* key);

struct ProgramList {
  std::vector<std::string> paths, regexes, names;
  bool empty() const { return paths.empty() && regexes.empty() && names.empty(); }
  // Whether an executable's path is listed.
  bool matches(const std::string& exe) const;
  // Compiles the patterns once, for lists judged at every new flow.
  void compile();

 private:
  std::vector<std::regex> compiled_;
};

// What the first program rule naming an executable does with its flows.
enum class ProgramAction { None, Reject, Direct };

struct ProgramRules {
  std::vector<std::pair<ProgramList, ProgramAction>> rules;  // in the configuration's order
  bool empty() const { return rules.empty(); }
  bool rejects() const;
  ProgramAction decide(const std::string& exe) const;
};

// The programs the configuration's route rules reject in `mode`: rules whose
// "action" is "reject" and whose "clash_mode" is absent or `mode`.
ProgramList rejectedPrograms(const nlohmann::json& cfg, const std::string& mode);

// The program rules of `mode`, in order: "reject" rules, and rules that route
// to an outbound of type "direct" by program alone. The first such direct rule
// is the Xray core's (the service puts it ahead of every other program rule): the
// fake sends the core direct by its user instead (redirect.h), so it is left out.
ProgramRules programRules(const nlohmann::json& cfg, const std::string& mode);

// Where the flows that no rule claims go in `mode`: "carry" (the SOCKS5
// outbound), "direct" or "reject". A rule without conditions, or whose only
// condition is every address ("0.0.0.0/0"), ends the search; else "final".
std::string catchAll(const nlohmann::json& cfg, const std::string& mode);

// The executable of the process that owns the local socket that sent `packet`
// (an IPv4 or IPv6 packet with a TCP or UDP header); empty when none is found.
// A running program whose file was replaced or removed keeps the path it was
// started from, as the system reports it for the real program.
std::string packetOwner(const std::string& packet);

class ProgramBlock {
 public:
  // Binds the adapter's queue, installs the rules and starts deciding; an error
  // text, with nothing left installed, when the kernel cannot do it.
  static std::optional<std::string> start(const std::string& tun, unsigned ownMark, const ProgramRules& rules,
                                          std::unique_ptr<ProgramBlock>& out);
  // The program rules from now on (the kernel's rules do not depend on them).
  void setRules(const ProgramRules& rules);
  // Removes the rules, then stops deciding.
  ~ProgramBlock();
  ProgramBlock(const ProgramBlock&) = delete;
  ProgramBlock& operator=(const ProgramBlock&) = delete;

  struct Impl;

 private:
  explicit ProgramBlock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The queue number and the mark of rejected flows of an adapter.
unsigned queueOf(const std::string& tun);
unsigned rejectMarkOf(const std::string& tun);

// The nat chain that gives directly sent flows the physical interface's address.
std::string snatChainOf(const std::string& tun);

// Removes the rules of one adapter (removeAllRedirects removes every adapter's).
void removeProgramRules(const std::string& tun);

}  // namespace fakesb
