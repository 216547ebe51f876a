/*
 * Checks the macOS resolver lease, from its plain text helpers up to whole leases run against real
 * child processes. The script and parser tables fix what is written to scutil and how its answers
 * are read. The lease tests then drive startDarwinSystemDNS, which opens a session, writes the
 * script, confirms the entry and the selected resolver, and leaves a lease whose Close undoes it.
 * FakeScutil supplies real processes whose journal and flush record are read back afterwards,
 * while MemoryOwner stands in for the session so that failures and timing can be set exactly.
 * Where a test follows the cleanup stages, it must install the log after the start and before
 * Close.
 */
#include "core/netctl/system_dns.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/scratch_dir.h"

namespace vesk::core {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The adapter name and the 16-digit lease identifier are both part of the key, so two leases on
// one adapter with different identifiers never share an entry.
const std::string kKey200 = "State:/Network/Service/VESK-DNS-utun200-0123456789abcdef/DNS";

// ---- the script and its key ------------------------------------------------

TEST(DarwinDNSScript, WritesTheResolverEntryForTheAdapter) {
  auto s = darwinDNSScript("utun200", "0123456789abcdef");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->key, kKey200);
  // The text is compared whole because order matters to scutil: d.init empties the working
  // dictionary, the d.add lines fill it, and only the closing add stores it under the key.
  // "temporary" ties the entry to the session that added it, which is why the session must stay
  // open for as long as the lease is held.
  EXPECT_EQ(s->script,
            "d.init\n"
            "d.add ServerAddresses * 172.19.0.2\n"
            "d.add SupplementalMatchDomains * \"\"\n"
            "d.add SupplementalMatchOrders * # 0\n"
            "d.add SupplementalMatchDomainsNoSearch # 1\n"
            "d.add InterfaceName utun200\n"
            "add " + kKey200 + " temporary\n");
}

// One name and identifier pair with the expected outcome; a refusal is matched by its exact
// message, so a bad name and a bad identifier can't be mistaken for each other.
struct ScriptCase {
  std::string tun;
  std::string id;
  std::string err;  // empty: accepted
};

class DarwinDNSScriptRefusal : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(DarwinDNSScriptRefusal, ChecksNameAndIdentifier) {
  const auto& c = GetParam();
  auto s = darwinDNSScript(c.tun, c.id);
  if (c.err.empty()) {
    ASSERT_TRUE(s) << s.error().message();
    // Shows that the accepted name reaches the script unchanged and ends at the line feed, so
    // "utun0" can't pass on the strength of a longer name.
    EXPECT_THAT(s->script, HasSubstr("d.add InterfaceName " + c.tun + "\n"));
  } else {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.err);
  }
}

// The adapter number runs up to 65534 and is written without a sign or leading zero, so "utun07"
// and "utun+7" are refused. A line feed in the name would become a second scutil command, as
// "utun2\nadd X" shows. The identifier is exactly 16 lowercase hex digits: 15 or 17 characters, an
// uppercase letter, a "g" or a space each fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, DarwinDNSScriptRefusal,
    ::testing::Values(ScriptCase{"utun0", "0123456789abcdef", ""}, ScriptCase{"utun65534", "ffffffffffffffff", ""},
                      ScriptCase{"utun65535", "0123456789abcdef", kErrDNSBadInterface},
                      ScriptCase{"utun07", "0123456789abcdef", kErrDNSBadInterface},
                      ScriptCase{"utun+7", "0123456789abcdef", kErrDNSBadInterface},
                      ScriptCase{"utun", "0123456789abcdef", kErrDNSBadInterface},
                      ScriptCase{"en0", "0123456789abcdef", kErrDNSBadInterface},
                      ScriptCase{"utun2\nadd X", "0123456789abcdef", kErrDNSBadInterface},
                      ScriptCase{"utun200", "0123456789ABCDEF", kErrDNSBadLeaseID},
                      ScriptCase{"utun200", "0123456789abcde", kErrDNSBadLeaseID},
                      ScriptCase{"utun200", "0123456789abcdef0", kErrDNSBadLeaseID},
                      ScriptCase{"utun200", "0123456789abcdeg", kErrDNSBadLeaseID},
                      ScriptCase{"utun200", "01234567 9abcdef", kErrDNSBadLeaseID}));

// ---- the two parsers ---------------------------------------------------------

std::string showOutput(const std::string& iface, const std::vector<std::string>& addrs, bool withIface = true) {
  std::string s = "<dictionary> {\n";
  if (withIface) s += "  InterfaceName : " + iface + "\n";
  s += "  ServerAddresses : <array> {\n";
  for (size_t i = 0; i < addrs.size(); ++i) s += "    " + std::to_string(i) + " : " + addrs[i] + "\n";
  // The match domain list holds one empty element, printed as "0 : " with nothing after it; the
  // parser has to get past such a line without taking it for an address.
  s += "  }\n  SupplementalMatchDomains : <array> {\n    0 : \n  }\n  SupplementalMatchDomainsNoSearch : 1\n}\n";
  return s;
}

// A "show" answer and whether it counts as the entry of utun200, the one adapter the table asks
// about. The name becomes the test's suffix, so it may hold only letters, digits and underscores.
struct OwnedCase {
  std::string name;
  std::string output;
  bool owned;
};

class DarwinDNSValueOwnedTest : public ::testing::TestWithParam<OwnedCase> {};

TEST_P(DarwinDNSValueOwnedTest, Table) {
  EXPECT_EQ(darwinDNSValueOwned(GetParam().output, "utun200"), GetParam().owned) << GetParam().output;
}

// Ownership needs the adapter's name and its address as the sole server: a second address spoils
// it in either position. Names are compared whole, so "utun2000" isn't taken for "utun200"
// although it begins with it. Carriage returns and tabs around the values make no difference.
INSTANTIATE_TEST_SUITE_P(
    Cases, DarwinDNSValueOwnedTest,
    ::testing::Values(
        OwnedCase{"ours", showOutput("utun200", {"172.19.0.2"}), true},
        OwnedCase{"two_addresses", showOutput("utun200", {"172.19.0.2", "1.1.1.1"}), false},
        OwnedCase{"ours_second", showOutput("utun200", {"1.1.1.1", "172.19.0.2"}), false},
        OwnedCase{"another_address", showOutput("utun200", {"172.19.0.3"}), false},
        OwnedCase{"another_interface", showOutput("utun201", {"172.19.0.2"}), false},
        OwnedCase{"interface_prefix", showOutput("utun2000", {"172.19.0.2"}), false},
        OwnedCase{"no_interface", showOutput("utun200", {"172.19.0.2"}, false), false},
        OwnedCase{"no_key", "  No such key\n", false}, OwnedCase{"empty", "", false},
        OwnedCase{"crlf_and_tabs", "<dictionary> {\r\n\tInterfaceName : utun200\r\n\tServerAddresses : <array> {\r\n"
                                   "\t\t0 : 172.19.0.2\r\n\t}\r\n}\r\n",
                  true}),
    [](const auto& info) { return info.param.name; });

// Builds "scutil --dns" text with one block for each inner list. Blocks are numbered from 1, so
// the first list becomes "resolver #1", the block that decides whether the adapter's resolver is
// selected.
std::string resolverList(const std::vector<std::vector<std::string>>& resolvers) {
  std::string s = "DNS configuration\n\n";
  for (size_t i = 0; i < resolvers.size(); ++i) {
    s += "resolver #" + std::to_string(i + 1) + "\n";
    for (const auto& l : resolvers[i]) s += "  " + l + "\n";
    s += "  flags    : Request A records\n\n";
  }
  return s;
}

// A resolver listing and whether it shows the adapter's resolver in charge.
struct SelectedCase {
  std::string name;
  std::string output;
  bool selected;
};

class DarwinVPNDNSSelectedTest : public ::testing::TestWithParam<SelectedCase> {};

TEST_P(DarwinVPNDNSSelectedTest, Table) {
  EXPECT_EQ(darwinVPNDNSSelected(GetParam().output), GetParam().selected) << GetParam().output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DarwinVPNDNSSelectedTest,
    ::testing::Values(
        SelectedCase{"first_and_only", resolverList({{"nameserver[0] : 172.19.0.2", "if_index : 23 (utun200)"},
                                                     {"nameserver[0] : 192.168.1.1"}}),
                     true},
        SelectedCase{"twice", resolverList({{"nameserver[0] : 172.19.0.2", "nameserver[1] : 172.19.0.2"},
                                            {"nameserver[0] : 192.168.1.1"}}),
                     true},
        SelectedCase{"no_nameserver_line", resolverList({{"domain : local", "options : mdns"},
                                                         {"nameserver[0] : 172.19.0.2"}}),
                     false},
        SelectedCase{"only_in_second", resolverList({{"nameserver[0] : 192.168.1.1"}, {"nameserver[0] : 172.19.0.2"}}),
                     false},
        SelectedCase{"beside_another", resolverList({{"nameserver[0] : 172.19.0.2", "nameserver[1] : 8.8.8.8"},
                                                     {"nameserver[0] : 192.168.1.1"}}),
                     false},
        SelectedCase{"no_colon", resolverList({{"nameserver[0] 172.19.0.2"}, {"nameserver[0] : 1.1.1.1"}}), false},
        SelectedCase{"no_resolver", "DNS configuration\n\nNo DNS configuration available\n", false}),
    [](const auto& info) { return info.param.name; });

// Where a session's answer ends: the whole dictionary, however deeply nested,
// or the "No such key" line; nothing while a line or a block is still open.
TEST(ScutilAnswerEnd, Table) {
  const std::string dict = showOutput("utun200", {"172.19.0.2"});
  struct Case {
    const char* name;
    std::string output;
    size_t end;
  };
  // The expected end is the offset just past the answer's last line feed, counted from the start
  // of the text. "  No such key\n" is 2 + 11 + 1 = 14 characters; a leading "> " adds 2 and the
  // error line "d.add: bad\n" adds 11. The stray "}\n" also adds 2, giving 16, and must not drive
  // the nesting depth below zero or end the answer early.
  const std::vector<Case> cases = {
      {"dictionary", dict, dict.size()},
      {"dictionary and the start of the next", dict + "<dictionary> {\n  A : 1\n", dict.size()},
      {"no such key", "  No such key\n", 14},
      {"a prompt before the answer", "> " + dict, dict.size() + 2},
      {"an error line before the answer", "d.add: bad\n" + dict, dict.size() + 11},
      {"nested block still open", "<dictionary> {\n  S : <array> {\n    0 : x\n  }\n", std::string::npos},
      {"last line still being written", dict.substr(0, dict.size() - 1), std::string::npos},
      {"a closing brace with nothing open", "}\n  No such key\n", 16},
      {"nothing yet", "", std::string::npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scutilAnswerEnd(c.output), c.end);
  }
}

// ---- leases over the fake scutil ------------------------------------------

std::string slurp(const std::string& path) {
  // A file that is missing or can't be opened reads as an empty string, so a record that no tool
  // ever wrote compares equal to "".
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A scratch folder with the fake scutil linked in as "scutil" (its store lives
// beside it in "scutil.d") and two flush tools that note each run.
class FakeScutil {
 public:
  // Lays out the whole folder before any session can start, since the fake finds its store and its
  // switches beside the path it is run from. Each switch is one line naming a misbehaviour, such
  // as "ignore-quit"; with none, the switches file is empty.
  explicit FakeScutil(const std::vector<std::string>& switches = {}) {
    ::symlink(VESK_FAKE_SCUTIL, dir_.file("scutil").c_str());
    ::mkdir(dir_.file("scutil.d").c_str(), 0755);
    std::string words;
    for (const auto& s : switches) words += s + "\n";
    dir_.write("scutil.d/switches", words);
    // Both tools append to the same file, so the record keeps the number of flushes and the order
    // of the two commands, and the tests can compare it whole.
    dir_.script("dscacheutil", "echo dscacheutil \"$@\" >>" + dir_.file("flushes"));
    dir_.script("killall", "echo killall \"$@\" >>" + dir_.file("flushes"));
  }
  // Pairs the scratch paths with the real tool runner, so leases built from it start actual
  // processes.
  DarwinDNSTools tools() const {
    return {.scutil = dir_.file("scutil"),
            .dscacheutil = dir_.file("dscacheutil"),
            .killall = dir_.file("killall"),
            .run = platform::systemToolRunner()};
  }
  // Returns a fresh control on each call, so a test can change the waits in its own copy without
  // touching another's.
  darwinDNSControl control() const { return darwinDNSControlFor(tools()); }
  std::string journal() const { return slurp(dir_.file("scutil.d/journal")); }
  std::string flushes() const { return slurp(dir_.file("flushes")); }
  // Every key in the store, through a session of its own.
  std::string keys() const {
    // Runs "list" in a separate session, which sees the shared store but not what an owning
    // session holds privately.
    platform::ToolRequest req;
    req.path = dir_.file("scutil");
    req.input = "list\n";
    auto out = platform::toolOutput(platform::systemToolRunner(), Context(), req);
    return out ? *out : "list failed: " + out.error().message();
  }
  // The pid of the session that ran d.init (the lease's owner).
  pid_t ownerPid() const {
    // Journal lines begin with the pid of the session that ran the command, and stol stops at the
    // space after it: "4321 d.init" gives 4321. The first match wins, and -1 means that no session
    // has run d.init, so callers check for a positive pid before they signal it.
    std::istringstream in(journal());
    std::string line;
    while (std::getline(in, line))
      if (line.find(" d.init") != std::string::npos) return pid_t(std::stol(line));
    return -1;
  }

 private:
  testing::ScratchDir dir_{vesk::testing::kSharedScratch};
};

// Appends a cleanup line under the lock, because the log may be called from whichever thread
// closes the lease. The returned copy is of no interest to the log callbacks.
std::vector<std::string> captureInto(std::vector<std::string>& lines, std::mutex& mu, const std::string& msg) {
  std::lock_guard g(mu);
  lines.push_back(msg);
  return lines;
}

TEST(SystemDNSLease, StartsConfirmedAndCloseRemovesTheEntryInThreeStages) {
  FakeScutil scutil;
  // The owning session's answer may take longer than one poll interval on a
  // loaded machine or in a sanitized build; the whole wait for it keeps the
  // count of separate reads below a matter of behaviour, not of speed.
  auto control = scutil.control();
  // With the pause as long as the whole wait, a slow answer from the session can't push the start
  // into a separate read of the key.
  control.pollEvery = control.readyWait;
  auto lease = startDarwinSystemDNS("utun200", control);
  ASSERT_TRUE(lease) << lease.error().message();
  const std::string key = (*lease)->key();
  EXPECT_TRUE(std::regex_match(key, std::regex("State:/Network/Service/VESK-DNS-utun200-[0-9a-f]{16}/DNS"))) << key;
  EXPECT_TRUE((*lease)->Alive());

  // This read goes through a second session, so it shows that the entry is in the shared store and
  // not just in the owner's working dictionary.
  auto shown = readDarwinDNSKey(scutil.tools(), key);
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_TRUE(darwinDNSValueOwned(*shown, "utun200")) << *shown;
  auto resolvers = readDarwinDNS(scutil.tools());
  ASSERT_TRUE(resolvers) << resolvers.error().message();
  EXPECT_TRUE(darwinVPNDNSSelected(*resolvers)) << *resolvers;
  // A confirmed start flushes the caches once.
  EXPECT_EQ(scutil.flushes(), "dscacheutil -flushcache\nkillall -HUP mDNSResponder\n");
  // The owning session answered for its entry itself: before the two reads
  // above, no other session was asked for it.
  {
    std::istringstream journal(scutil.journal());
    std::string line;
    std::vector<std::string> askers;
    while (std::getline(journal, line))
      if (line.ends_with(" show " + key)) askers.push_back(line.substr(0, line.find(' ')));
    // The two are the owner's own "show" during the start and the readDarwinDNSKey call above; a
    // third would mean that the start had fallen back to a separate read.
    ASSERT_EQ(askers.size(), 2u);
    EXPECT_EQ(askers[0], std::to_string(scutil.ownerPid()));
    EXPECT_NE(askers[1], askers[0]);
  }

  std::mutex mu;
  std::vector<std::string> lines;
  (*lease)->setCleanupLog([&](const std::string& m) { captureInto(lines, mu, m); });
  (*lease)->Close();
  ASSERT_EQ(lines.size(), 3u);
  // The order is part of the contract: the session ends first, then the key is seen to be gone,
  // and only then are the caches flushed, so that they can't refill from the entry being removed.
  const char* stages[] = {"owner", "key-removal", "flush"};
  for (size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(std::string("DNS cleanup stage=") + stages[i] +
                                                       " elapsed_ms=[0-9]+")))
        << lines[i];
  EXPECT_FALSE((*lease)->Alive());
  EXPECT_THAT(scutil.journal(), HasSubstr(" remove " + key + "\n"));
  EXPECT_THAT(scutil.journal(), HasSubstr(" quit\n"));
  EXPECT_THAT(scutil.keys(), Not(HasSubstr("VESK-DNS")));
  // A missing key is still a successful read, since scutil reports it as text; it is the absence
  // of a dictionary that shows the entry is gone.
  auto after = readDarwinDNSKey(scutil.tools(), key);
  ASSERT_TRUE(after);
  EXPECT_THAT(*after, Not(HasSubstr("<dictionary>")));
  // The first pair of lines comes from the start and the second from Close.
  EXPECT_EQ(scutil.flushes(), "dscacheutil -flushcache\nkillall -HUP mDNSResponder\n"
                              "dscacheutil -flushcache\nkillall -HUP mDNSResponder\n");

  // Close is final: nothing more runs or is logged.
  (*lease)->Close();
  EXPECT_EQ(lines.size(), 3u);
}

TEST(SystemDNSLease, ConcurrentClosesRunTheCleanupOnceAndAllWaitForIt) {
  FakeScutil scutil;
  // The closers race on one lease. One of them runs the three stages and the others must block
  // until those are done, so a returned Close means cleaned up for every caller.
  auto lease = startDarwinSystemDNS("utun201", scutil.control());
  ASSERT_TRUE(lease) << lease.error().message();
  std::mutex mu;
  std::vector<std::string> lines;
  (*lease)->setCleanupLog([&](const std::string& m) { captureInto(lines, mu, m); });
  std::vector<std::thread> closers;
  std::atomic<int> returnedEarly = 0;
  for (int i = 0; i < 4; ++i)
    closers.emplace_back([&] {
      (*lease)->Close();
      std::lock_guard g(mu);
      // Checked by each thread straight after its own Close: fewer than 3 lines means it didn't
      // wait for the cleanup, more means that the cleanup ran twice. The lock is the one the log
      // takes.
      if (lines.size() != 3) ++returnedEarly;
    });
  for (auto& t : closers) t.join();
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_EQ(returnedEarly.load(), 0);
}

TEST(SystemDNSLease, SessionEndingRightAfterTheScriptFailsAtTheNextCheck) {
  FakeScutil scutil({"exit-early"});
  TimePoint start = SteadyClock::now();
  auto lease = startDarwinSystemDNS("utun200", scutil.control());
  auto took = SteadyClock::now() - start;
  ASSERT_FALSE(lease);
  // A session that dies gives the same error as a resolver that never switches; only the time
  // taken tells them apart.
  EXPECT_EQ(lease.error().message(), kErrDNSNotSwitched);
  // Far from the 8 s a live session would be given.
  EXPECT_LT(took, 4s);
  EXPECT_THAT(scutil.keys(), Not(HasSubstr("VESK-DNS")));
}

TEST(SystemDNSLease, ResolverNotSwitchedFailsAfterTheWaitAndLeavesNothing) {
  FakeScutil scutil({"refuse-resolver"});
  auto control = scutil.control();
  // The refused resolver never gets selected, so the start runs to its full wait; 600 ms leaves
  // room for the entry to be added and confirmed first.
  control.readyWait = 600ms;
  std::mutex mu;
  std::vector<std::string> lines;
  auto lease = startDarwinSystemDNS("utun200", control);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().message(), kErrDNSNotSwitched);
  // The entry was added and confirmed as ours, but never selected; the failed
  // start removed it again.
  EXPECT_THAT(scutil.journal(), HasSubstr(" add State:/Network/Service/VESK-DNS-utun200-"));
  EXPECT_THAT(scutil.journal(), HasSubstr(" remove State:/Network/Service/VESK-DNS-utun200-"));
  EXPECT_THAT(scutil.keys(), Not(HasSubstr("VESK-DNS")));
}

TEST(SystemDNSLease, SessionIgnoringQuitIsKilledAfterTheCloseWait) {
  FakeScutil scutil({"ignore-quit"});
  auto lease = startDarwinSystemDNS("utun200", scutil.control());
  ASSERT_TRUE(lease) << lease.error().message();
  pid_t owner = scutil.ownerPid();
  ASSERT_GT(owner, 0);
  std::mutex mu;
  std::vector<std::string> lines;
  (*lease)->setCleanupLog([&](const std::string& m) { captureInto(lines, mu, m); });
  TimePoint start = SteadyClock::now();
  (*lease)->Close();
  auto took = SteadyClock::now() - start;
  // The session is given the whole close wait to leave by itself before it is killed.
  EXPECT_GE(took, kDNSCloseWait);
  ASSERT_EQ(lines.size(), 3u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, std::regex("DNS cleanup stage=owner elapsed_ms=([0-9]+)")));
  // The wait falls on the owner stage alone, so at least 2000 ms must show up in its line and not
  // in the stages after it.
  EXPECT_GE(std::stol(m[1]), 2000);
  EXPECT_THAT(scutil.journal(), HasSubstr("ignoring quit"));
  // The session is gone (killed and reaped), and with it any entry it held.
  EXPECT_NE(::kill(owner, 0), 0);
  EXPECT_FALSE((*lease)->Alive());
  EXPECT_THAT(scutil.keys(), Not(HasSubstr("VESK-DNS")));
}

TEST(SystemDNSLease, KilledSessionFiresDoneAndItsEntryVanishes) {
  FakeScutil scutil;
  auto lease = startDarwinSystemDNS("utun202", scutil.control());
  ASSERT_TRUE(lease) << lease.error().message();
  const std::string key = (*lease)->key();
  pid_t owner = scutil.ownerPid();
  // Without this check a missing owner would be -1, and kill(-1, SIGKILL) signals every process
  // the test is allowed to signal.
  ASSERT_GT(owner, 0);
  ASSERT_EQ(::kill(owner, SIGKILL), 0);
  // Nobody has called Close yet: Done has to fire from the session's own end, which is how a
  // holder learns that the lease was lost.
  EXPECT_TRUE((*lease)->Done().wait(Context().withTimeout(5s)));
  EXPECT_FALSE((*lease)->Alive());
  auto shown = readDarwinDNSKey(scutil.tools(), key);
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_THAT(*shown, HasSubstr("No such key"));
  // The holder still closes it; with the session gone that is quick.
  TimePoint start = SteadyClock::now();
  (*lease)->Close();
  // Close has no live session to wait for, so it must return before the close wait is used up.
  EXPECT_LT(SteadyClock::now() - start, kDNSCloseWait);
}

TEST(SystemDNSLease, MissingScutilFailsWithNothingToClean) {
  FakeScutil scutil;
  auto tools = scutil.tools();
  // Only scutil is missing; the flush tools still exist and would leave a record if the failed
  // start ran them.
  tools.scutil = "/nonexistent/scutil";
  auto lease = startDarwinSystemDNS("utun200", darwinDNSControlFor(tools));
  ASSERT_FALSE(lease);
  EXPECT_TRUE(lease.error().hasErrno(ENOENT)) << lease.error().message();
  // With no session opened there is no entry and no cached answer to undo, so the caches are left
  // alone.
  EXPECT_EQ(scutil.flushes(), "");
}

TEST(SystemDNSLease, RefusedNameStartsNothing) {
  int opened = 0;
  darwinDNSControl c;
  // Only counts and fails. The name has to be checked before a session is opened, or the count
  // would be 1 and the error would be this one.
  c.open = [&]() -> Result<darwinDNSOwner> {
    ++opened;
    return fail(Error("unexpected"));
  };
  auto lease = startDarwinSystemDNS("en0", c);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().message(), kErrDNSBadInterface);
  EXPECT_EQ(opened, 0);
}

// An in-memory session: records what is written, ends when told.
struct MemoryOwner {
  // Guards written and failWrites, and is also taken by tests that read written from inside a
  // callback.
  std::mutex mu;
  std::string written;
  bool failWrites = false;
  // Shared with the lease, which waits on the same event that the callbacks fire.
  std::shared_ptr<Event> done = std::make_shared<Event>();

  // The callbacks keep a pointer to this object, so it must outlive the lease; the tests declare
  // it first for that reason. No answer callback is set, which leaves the key check to readKey
  // unless a test adds one.
  darwinDNSOwner owner() {
    darwinDNSOwner o;
    // "quit" is looked for in everything written so far, so it is found even when it arrives split
    // over two writes. A failing write returns before anything is stored, so it can't end the
    // session.
    o.write = [this](std::string_view d) -> Status {
      std::lock_guard g(mu);
      if (failWrites) return fail(Error::fromErrno(EPIPE, "write scutil input"));
      written += d;
      if (written.find("quit\n") != std::string::npos) done->fire();
      return ok();
    };
    o.closeInput = [] {};
    o.kill = [this] { done->fire(); };
    o.done = done;
    return o;
  }
};

// The owning session's own answer to "show" is the first check: an answer that
// shows the entry as ours needs no separate read, while one that does not, or
// none at all within a pause, leaves the check to the separate reads.
TEST(SystemDNSLease, TheSessionsOwnAnswerIsTheFirstCheck) {
  // wantReads is the number of separate readKey calls the start should need after the session's
  // own answer.
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // none: the session never answers
    int wantReads;
  };
  const std::vector<Case> cases = {
      {"answer shows the entry", showOutput("utun9", {"172.19.0.2"}), 0},
      {"answer shows no entry yet", std::string("  No such key\n"), 1},
      {"answer for another adapter", showOutput("utun8", {"172.19.0.2"}), 1},
      {"no answer", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryOwner mem;
    std::string asked;
    darwinDNSControl ctl;
    ctl.open = [&] {
      darwinDNSOwner o = mem.owner();
      o.answer = [&](const Context&, TimePoint) -> std::optional<std::string> {
        std::lock_guard g(mem.mu);
        // Copies what had been written at the moment of asking, which proves that the "show" line
        // was sent before its answer was awaited.
        asked = mem.written;
        return c.answer;
      };
      return Result<darwinDNSOwner>(o);
    };
    int reads = 0, snapshots = 0;
    ctl.readKey = [&](const std::string&) -> Result<std::string> {
      ++reads;
      // Always shows the entry as ours, so one separate read settles the check and wantReads can
      // be no more than 1. It goes on showing it during Close as well, hence the short closeWait
      // below.
      return showOutput("utun9", {"172.19.0.2"});
    };
    ctl.snapshot = [&]() -> Result<std::string> {
      ++snapshots;
      return resolverList({{"nameserver[0] : 172.19.0.2"}});
    };
    ctl.flush = [] {};
    ctl.closeWait = 50ms;
    auto lease = startDarwinSystemDNS("utun9", ctl);
    ASSERT_TRUE(lease) << lease.error().message();
    // The question followed the entry, in the same session.
    EXPECT_THAT(asked, HasSubstr("add " + (*lease)->key() + " temporary\nshow " + (*lease)->key() + "\n"));
    EXPECT_EQ(reads, c.wantReads);
    // The resolver is looked at once however the key was confirmed: a good answer from the session
    // replaces the key read, not this check.
    EXPECT_EQ(snapshots, 1);
    (*lease)->Close();
  }
}

TEST(SystemDNSLease, UnwritableScriptClosesTheLeaseAndReturnsTheWriteError) {
  MemoryOwner mem;
  // With writes failing, "quit" is never recorded, so only the kill callback can fire done.
  mem.failWrites = true;
  darwinDNSControl c;
  c.open = [&] { return Result<darwinDNSOwner>(mem.owner()); };
  int reads = 0, flushes = 0;
  c.readKey = [&](const std::string&) -> Result<std::string> {
    ++reads;
    return std::string("  No such key\n");
  };
  c.snapshot = [] { return Result<std::string>(std::string()); };
  c.flush = [&] { ++flushes; };
  c.closeWait = 50ms;
  c.pollEvery = 5ms;
  auto lease = startDarwinSystemDNS("utun200", c);
  ASSERT_FALSE(lease);
  EXPECT_TRUE(lease.error().hasErrno(EPIPE)) << lease.error().message();
  // The cleanup ran: the session was ended, the key checked, the caches flushed.
  EXPECT_TRUE(mem.done->fired());
  // The failed write ends the start before any confirmation, so this read belongs to the cleanup.
  // It finds "No such key" straight away and needs no second look.
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(flushes, 1);
}

TEST(SystemDNSLease, FailedReadsCountAsNotYetConfirmed) {
  MemoryOwner mem;
  darwinDNSControl c;
  c.open = [&] { return Result<darwinDNSOwner>(mem.owner()); };
  std::atomic<int> reads = 0, snapshots = 0;
  c.readKey = [&](const std::string&) -> Result<std::string> {
    // The first two key reads fail as a timed-out tool would; the start must retry and not give up
    // with this error.
    if (++reads <= 2) return fail(Error::timeout("context deadline exceeded"));
    return showOutput("utun9", {"172.19.0.2"});
  };
  c.snapshot = [&]() -> Result<std::string> {
    if (++snapshots == 1) return fail(Error("exit status 1"));
    return resolverList({{"nameserver[0] : 172.19.0.2"}, {"nameserver[0] : 10.0.0.1"}});
  };
  c.flush = [] {};
  c.pollEvery = 1ms;
  c.closeWait = 50ms;
  auto lease = startDarwinSystemDNS("utun9", c);
  ASSERT_TRUE(lease) << lease.error().message();
  // Each round reads the key first and takes a snapshot only if the key is ours. Rounds 1 and 2
  // fail at the key, round 3 passes it but loses the snapshot, and round 4 passes both: 4 reads
  // and 2 snapshots. A key confirmed once is therefore read again in the next round.
  EXPECT_EQ(reads.load(), 4);
  EXPECT_EQ(snapshots.load(), 2);
  EXPECT_THAT(mem.written, HasSubstr("d.add InterfaceName utun9\n"));
  (*lease)->Close();
  // The entry is removed before "quit", while the session can still take commands.
  EXPECT_THAT(mem.written, HasSubstr("remove " + (*lease)->key() + "\nquit\n"));
}

TEST(SystemDNSLease, CancelledStartClosesTheLease) {
  MemoryOwner mem;
  darwinDNSControl c;
  c.open = [&] { return Result<darwinDNSOwner>(mem.owner()); };
  // The entry never appears, so the start keeps polling until the cancellation reaches it.
  c.readKey = [](const std::string&) { return Result<std::string>(std::string("  No such key\n")); };
  c.snapshot = [] { return Result<std::string>(std::string()); };
  c.closeWait = 50ms;
  Context ctx = Context().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    ctx.cancel();
  });
  auto lease = startDarwinSystemDNS("utun200", c, ctx);
  // Joined before the assertions, because an early return with the thread still joinable would end
  // the whole process.
  canceller.join();
  ASSERT_FALSE(lease);
  // The caller's cancellation has to come through as itself, not as the error for a resolver that
  // didn't switch.
  EXPECT_TRUE(lease.error().isCanceled()) << lease.error().message();
  EXPECT_THAT(mem.written, HasSubstr("quit\n"));
}

TEST(SystemDNSLease, SessionThatOutlivesItsKillCostsTheCallerOnlyBoundedWaits) {
  // Ignores "quit" and the kill alike, as a session stuck in the kernel would.
  auto done = std::make_shared<Event>();
  // Counts kills without firing done, so that the wait after the kill also runs to its limit.
  std::atomic<int> kills = 0;
  darwinDNSControl c;
  c.open = [&]() -> Result<darwinDNSOwner> {
    darwinDNSOwner o;
    o.write = [](std::string_view) { return ok(); };
    o.closeInput = [] {};
    o.kill = [&] { ++kills; };
    o.done = done;
    return o;
  };
  // Still shows the entry after Close has begun, so the key check too can end only by its time
  // limit.
  c.readKey = [](const std::string&) { return Result<std::string>(showOutput("utun7", {"172.19.0.2"})); };
  c.snapshot = [] { return resolverList({{"nameserver[0] : 172.19.0.2"}}); };
  c.flush = [] {};
  c.closeWait = 100ms;
  c.pollEvery = 10ms;
  auto lease = startDarwinSystemDNS("utun7", c);
  ASSERT_TRUE(lease) << lease.error().message();
  std::vector<std::string> lines;
  std::mutex mu;
  (*lease)->setCleanupLog([&](const std::string& m) { captureInto(lines, mu, m); });
  TimePoint start = SteadyClock::now();
  (*lease)->Close();
  auto took = SteadyClock::now() - start;
  EXPECT_EQ(kills.load(), 1);
  // Two close waits for the session, one for the key that never goes.
  EXPECT_GE(took, 300ms);
  // The three waits of 100 ms make 300 ms; the rest is slack for a loaded machine, far from
  // waiting on a session that never ends.
  EXPECT_LT(took, 3s);
  EXPECT_EQ(lines.size(), 3u);
  // Ends the session at last, so that nothing is left waiting for it when the test returns.
  done->fire();
}

TEST(SystemDNSLease, KeyRemovalChecksPauseThroughTheSleepSeam) {
  MemoryOwner mem;
  darwinDNSControl c;
  c.open = [&] { return Result<darwinDNSOwner>(mem.owner()); };
  std::atomic<bool> closing = false;
  std::atomic<int> reads = 0;
  c.readKey = [&](const std::string&) -> Result<std::string> {
    // Reads during the start aren't counted, so reads covers only the checks made by Close.
    if (!closing) return showOutput("utun8", {"172.19.0.2"});
    // The entry lingers for two checks after the session ended.
    return ++reads <= 2 ? showOutput("utun8", {"172.19.0.2"}) : std::string("  No such key\n");
  };
  c.snapshot = [] { return resolverList({{"nameserver[0] : 172.19.0.2"}}); };
  c.flush = [] {};
  c.closeWait = 10s;
  c.pollEvery = 7s;
  std::vector<Duration> pauses;
  // Records the pause and returns at once, so intervals of seconds cost no real time. If the key
  // check slept by any other means, the time limit below would be exceeded.
  c.sleep = [&](const Context&, Duration d) {
    pauses.push_back(d);
    return true;
  };
  auto lease = startDarwinSystemDNS("utun8", c);
  ASSERT_TRUE(lease) << lease.error().message();
  closing = true;
  TimePoint start = SteadyClock::now();
  (*lease)->Close();
  EXPECT_LT(SteadyClock::now() - start, 2s);
  EXPECT_EQ(reads.load(), 3);
  // Three checks have two pauses between them. Both are the full 7 s although 14 s is more than
  // the 10 s closeWait, because the limit follows the real clock, which has hardly moved.
  EXPECT_EQ(pauses, (std::vector<Duration>{7s, 7s}));
}

// Installed for the service (by absolute path, with only PATH and LANG in its
// environment and no store beside it), the fake keeps its store under /var/run,
// which the sandbox makes private; here a private /run stands in for it.
int leaseWithPrivateRun() {
  // The order matters: the process first gets its own mount namespace, then mounts are made
  // private so that nothing spreads back to the parent namespace, and only then is /run covered. A
  // step that fails stops the ones after it.
  bool ready = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0;
  // Each failure has its own code, from 10 for the setup to 13 for an entry left behind, because
  // the exit status is all that the parent test sees.
  if (!ready) return 10;
  // Runs the fake by its own path and not through a scratch link, so it finds no store folder
  // beside it.
  DarwinDNSTools tools{
      .scutil = VESK_FAKE_SCUTIL, .dscacheutil = "/bin/true", .killall = "/bin/true", .run = platform::systemToolRunner()};
  auto lease = startDarwinSystemDNS("utun205", darwinDNSControlFor(tools));
  if (!lease) return 11;
  if (slurp("/var/run/vesk-fake-scutil/store.json").find((*lease)->key()) == std::string::npos) return 12;
  (*lease)->Close();
  if (slurp("/var/run/vesk-fake-scutil/store.json").find("VESK-DNS") != std::string::npos) return 13;
  return 0;
}

TEST(FakeScutilProgram, WithTheServiceEnvironmentKeepsItsStoreUnderVarRun) {
  // The body runs in a child process, which keeps the new mount namespace away from the other
  // tests. _Exit leaves without running exit handlers that belong to the parent's state.
  EXPECT_EXIT(std::_Exit(leaseWithPrivateRun()), ::testing::ExitedWithCode(0), "");
}

// ---- bounded tool runs -------------------------------------------------------

TEST(BoundedDarwinDNSCommand, ReturnsAtTheLimitWithoutWaitingForAStuckHelper) {
  // Shared with the runner because the abandoned call may still be looping after
  // boundedDarwinDNSCommand has returned, and even after this test has ended.
  auto release = std::make_shared<std::atomic<bool>>(false);
  platform::ToolRunner stuck = [release](const Context&, const platform::ToolRequest&) -> Result<platform::ToolResult> {
    // Ignores its context, as a helper wedged in the kernel would.
    while (!release->load()) std::this_thread::sleep_for(10ms);
    return platform::ToolResult{};
  };
  platform::ToolRequest req;
  req.path = "/usr/sbin/scutil";
  TimePoint start = SteadyClock::now();
  auto r = boundedDarwinDNSCommand(100ms, req, stuck);
  auto took = SteadyClock::now() - start;
  // Set before the assertions, so the stuck runner is let go even if one of them returns early.
  release->store(true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isTimeout()) << r.error().message();
  EXPECT_LT(took, 1s);
}

TEST(BoundedDarwinDNSCommand, HangingScutilReadIsATimeout) {
  // The fake never answers "show". No limit is passed in, so the timeout has to come from
  // readDarwinDNSKey itself.
  FakeScutil scutil({"hang-show"});
  auto r = readDarwinDNSKey(scutil.tools(), kKey200);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isTimeout()) << r.error().message();
}

TEST(BoundedDarwinDNSCommand, OutputIsReturnedShortlyAfterExitEvenWhenAChildHoldsThePipe) {
  testing::ScratchDir dir{vesk::testing::kSharedScratch};
  // The tool exits at once but leaves a child holding its standard output.
  std::string tool = dir.script("tool", "echo answer; sleep 3 & echo $! >" + dir.file("child"));
  platform::ToolRequest req;
  req.path = tool;
  // The sleeping child keeps the pipe open for 3 s, so a reader that waited for end of file would
  // be held up by it long after the tool had exited.
  auto r = boundedDarwinDNSCommand(kDNSReadLimit, req, platform::systemToolRunner());
  std::string child = slurp(dir.file("child"));
  // Done before the assertions, so a failure doesn't leave the sleeper running. An empty file
  // means that its pid was never written.
  if (!child.empty()) ::kill(pid_t(std::stol(child)), SIGKILL);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "answer\n");
}

TEST(BoundedDarwinDNSCommand, FailingToolIsAnError) {
  testing::ScratchDir dir{vesk::testing::kSharedScratch};
  platform::ToolRequest req;
  // Prints something before it fails: output doesn't make up for a non-zero exit status, and
  // "partial" must not be returned as an answer.
  req.path = dir.script("tool", "echo partial; exit 3");
  auto r = boundedDarwinDNSCommand(kDNSReadLimit, req, platform::systemToolRunner());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("exit status 3"));
}

}  // namespace
}  // namespace vesk::core
