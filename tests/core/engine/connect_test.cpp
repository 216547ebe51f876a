// connect validates a request completely before anything runs; a refusal leaves
// the state as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/config/policy.h"
#include "core/config/profiles.h"
#include "core/config/split_lists.h"
#include "core/engine.h"

using namespace vesk;
using namespace vesk::core;
using namespace std::chrono_literals;

namespace {

// The letter takes two bytes in UTF-8, so 256 of them make 512 bytes. The tests below thus show
// that the limit on a profile name counts letters, not bytes.
std::string cyrillic(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "ж";
  return s;
}

// The baseline that connect accepts; each test alters a copy. In exclusions, slot 0 holds the
// direct domains, where nullopt means the list is absent, and slot 1 holds program paths, here an
// explicit empty list.
ConnectRequest valid() {
  ConnectRequest r;
  r.config = vesk::core::testing::minimalProfile();
  r.profile = "Германия";
  r.exclusions = {std::nullopt, std::vector<std::string>{}};
  return r;
}

// An engine whose attempt task records its request and holds until stopped.
struct RecordingEngine {
  // Guards seen, which the attempt task appends to while the test reads it. Both are declared
  // before e, so they exist before the engine is built and outlive it.
  std::mutex mu;
  std::vector<AttemptRequest> seen;
  std::shared_ptr<Engine> e = Engine::NewEngine({}, seams());
  EngineSeams seams() {
    EngineSeams s;
    // The lambda keeps a pointer to this object, so a RecordingEngine must stay where it was built
    // for as long as its engine lives.
    s.runOverride = [this](const AttemptRequest& req) {
      {
        std::lock_guard g(mu);
        seen.push_back(req);
      }
      while (!req.ctx.done()) req.ctx.sleepFor(1s);
    };
    return s;
  }
  // Returns a copy, so the caller can inspect it without the lock. At least one request must be
  // recorded first, since back() on an empty vector is undefined; the tests poll count() before
  // calling this.
  AttemptRequest last() {
    std::lock_guard g(mu);
    return seen.back();
  }
  size_t count() {
    std::lock_guard g(mu);
    return seen.size();
  }
};

}  // namespace

TEST(Connect, RefusalsLeaveTheStateUntouched) {
  struct Refusal {
    const char* name;
    std::function<void(ConnectRequest&)> change;
    std::string code;
    std::string text;  // the whole refusal, or a prefix when it ends in "*"
  };
  // Each entry spoils one thing in an otherwise valid request. The program to block is refused
  // even though kill is off, so the check does not depend on whether the list would be in force.
  const std::vector<Refusal> cases = {
      {"profile name of 257 letters", [](ConnectRequest& r) { r.profile = cyrillic(257); }, "config_invalid",
       "config_invalid: слишком длинное имя профиля"},
      {"no proxy server", [](ConnectRequest& r) { r.config = {{"outbounds", nlohmann::json::array()}}; },
       "config_stub", "config_stub: *"},
      {"three exclusion lists", [](ConnectRequest& r) { r.exclusions.push_back(std::vector<std::string>{}); },
       "config_invalid", "config_invalid: неверные исключения"},
      {"relative program path", [](ConnectRequest& r) { r.exclusions[1] = std::vector<std::string>{"bin/app"}; },
       "config_invalid", "config_invalid: *"},
      {"bad program to block with the kill switch off",
       [](ConnectRequest& r) { r.killApps = {"not a path"}; }, "config_invalid", "config_invalid: *"},
      {"bad direct domain", [](ConnectRequest& r) { r.exclusions[0] = std::vector<std::string>{"bad domain!"}; },
       "config_invalid", "config_invalid: *"},
      {"bad server host", [](ConnectRequest& r) { r.serverHosts = {"bad host/x"}; }, "config_invalid",
       "config_invalid: *"},
      {"profile that is not an object", [](ConnectRequest& r) { r.config = nlohmann::json::array(); },
       "config_*", "config_*"},
  };
  RecordingEngine re;
  auto running = re.e->connect(valid());
  ASSERT_TRUE(running);
  const State before = re.e->state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh request for each case keeps one case's damage out of the next, so the refusal can
    // only come from this change.
    ConnectRequest r = valid();
    c.change(r);
    auto got = re.e->connect(r);
    ASSERT_FALSE(got);
    const std::string text = got.error().message();
    // A trailing "*" turns the comparison into a prefix test: "config_*" accepts both config_stub
    // and config_invalid, while a string without it must match whole.
    auto matches = [](const std::string& want, const std::string& have) {
      if (!want.empty() && want.back() == '*') return have.rfind(want.substr(0, want.size() - 1), 0) == 0;
      return have == want;
    };
    EXPECT_TRUE(matches(c.text, text)) << text;
    EXPECT_TRUE(matches(c.code, ErrorCode(got.error()))) << ErrorCode(got.error());
    EXPECT_EQ(re.e->state(), before);
  }
  // The task records its request some time after connect returns, so this polls for up to 200 × 5
  // ms, one second, before the count is judged.
  for (int i = 0; i < 200 && re.count() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(re.count(), 1u);  // the running attempt was never replaced
  EXPECT_FALSE(re.last().ctx.done());
  re.e->Disconnect();
}

TEST(Connect, AcceptsTheLongestNameAndCleansCountries) {
  RecordingEngine re;
  ConnectRequest r = valid();
  r.profile = cyrillic(256);
  // Codes are trimmed and upper-cased, and whatever is not two letters is dropped: " ru" becomes
  // RU, while RUS and r1 vanish. Duplicates stay, in order, so the result is RU, DE, RU.
  r.expect = {" ru", "de ", "RUS", "r1", "ru"};
  auto n = re.e->connect(r);
  ASSERT_TRUE(n) << n.error().message();
  State s = re.e->state();
  EXPECT_EQ(s.Status, EngineStatus::Connecting);
  EXPECT_EQ(s.Stage, EngineStage::Prepare);
  EXPECT_EQ(s.Profile, r.profile);
  EXPECT_EQ(s.Expect, (std::vector<std::string>{"RU", "DE", "RU"}));
  for (int i = 0; i < 200 && re.count() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(re.last().expect, (std::vector<std::string>{"RU", "DE", "RU"}));
  re.e->Disconnect();
}

TEST(Connect, AttemptContextCarriesTheNormalisedLists) {
  RecordingEngine re;
  ConnectRequest r = valid();
  r.switchable = true;
  r.serverHosts = {"VPN.Example.com"};
  r.killApps = {"/Applications/Telegram.app"};

  // Kill switch off: the programs to block are checked but not in force, and an
  // absent list of direct domains is the built-in one.
  ASSERT_TRUE(re.e->connect(r));
  for (int i = 0; i < 200 && re.count() == 0; ++i) std::this_thread::sleep_for(5ms);
  AttemptRequest a = re.last();
  EXPECT_TRUE(a.vals().killApps.empty());
  EXPECT_EQ(a.vals().directDomains, builtInDirectDomains());
  EXPECT_TRUE(a.vals().fast.enabled);
  EXPECT_EQ(a.vals().fast.hosts, (std::vector<std::string>{"vpn.example.com"}));
  // The expected policy is built by the same function from the normalised values, so the list of
  // programs to block is passed empty although the request names one.
  EXPECT_EQ(a.vals().fast.policy, fastPolicy(r.config, false, builtInDirectDomains(), {}));

  // Kill switch on, with an explicit empty list of direct domains.
  r.kill = true;
  r.exclusions[0] = std::vector<std::string>{};
  ASSERT_TRUE(re.e->connect(r));
  // Waits for the second record; stopping at the first would let last() return the old attempt.
  for (int i = 0; i < 200 && re.count() < 2; ++i) std::this_thread::sleep_for(5ms);
  a = re.last();
  EXPECT_EQ(a.attempt, 2);
  EXPECT_TRUE(a.kill);
  EXPECT_EQ(a.vals().killApps, (std::vector<std::string>{"/Applications/Telegram.app"}));
  EXPECT_TRUE(a.vals().directDomains.empty());
  // In the policy's list a program carries the prefix "kill:", whereas the attempt's own killApps
  // holds the bare path.
  EXPECT_EQ(a.vals().fast.policy, fastPolicy(r.config, true, {}, {"kill:/Applications/Telegram.app"}));
  EXPECT_TRUE(re.seen.front().ctx.done());  // the first attempt was stopped first
  re.e->Disconnect();
}
