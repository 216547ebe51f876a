// The switchboard alone: which offers it takes, what a newer offer does to an
// older one, what closing leaves in the session, and what the diagnostics show.
#include "core/switch/switchboard.h"

#include <gtest/gtest.h>

#include "core/session/session.h"
#include "core/switch/switch.h"

using namespace vesk;
using namespace vesk::core;
using namespace std::chrono_literals;

namespace {

// Each call builds a separate session with the same starting values. Tests can therefore check
// that a handover changed profile "old" and attempt 1, and can pass a look-alike that is not the
// registered object.
std::shared_ptr<session> liveSession() {
  auto s = std::make_shared<session>();
  s->fastKey = "policy-a";
  s->bootstrapHosts = {"de.example.test", "nl.example.test"};
  s->profile = "old";
  s->expect = {"DE"};
  s->attempt = 1;
  return s;
}

// The defaults make an offer that liveSession() can take: the same policy and one of its two
// hosts. The profile name also goes into the config's "remarks", so a test can tell from either
// field which offer won.
SwitchOffer offerTo(std::string profile, std::vector<std::string> hosts = {"nl.example.test"},
                    std::string policy = "policy-a") {
  return SwitchOffer{.config = nlohmann::json{{"remarks", profile}},
                     .profile = profile,
                     .expect = {"NL"},
                     .domains = {},
                     .policy = std::move(policy),
                     .hosts = std::move(hosts)};
}

TEST(Switchboard, TakesOnlyWhatTheLiveSessionCanSwitchTo) {
  struct Row {
    const char* name;
    bool open;
    bool ended;  // the registered session's context has ended
    SwitchOffer offer;
    bool taken;
  };
  // Each refused row breaks one condition and keeps the rest acceptable. The host row mixes a
  // known host with an unknown one, so a single unreachable host is enough to refuse, while an
  // empty list passes.
  const std::vector<Row> rows = {
      {"nobody registered", false, false, offerTo("b"), false},
      {"registered session gone", true, true, offerTo("b"), false},
      {"another policy", true, false, offerTo("b", {"nl.example.test"}, "policy-b"), false},
      {"a host the session does not reach", true, false, offerTo("b", {"nl.example.test", "fr.example.test"}), false},
      {"same policy, known hosts", true, false, offerTo("b"), true},
      {"no hosts at all", true, false, offerTo("b", {}), true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Switchboard b;
    CancelScope life{Context()};
    auto s = liveSession();
    auto wake = std::make_shared<Signal>();
    if (r.open) b.open(s, life.ctx(), wake);
    // The context ends only after open(), so the refusal comes from the ended context and not from
    // a missing registration.
    if (r.ended) life.ctx().cancel();
    EXPECT_EQ(b.accepting(), r.open && !r.ended);
    auto q = b.offer(r.offer, 7);
    // Has to be an ASSERT: the checks below dereference q, which is empty if an expected offer was
    // refused.
    ASSERT_EQ(q.has_value(), r.taken);
    if (!r.taken) {
      EXPECT_EQ(b.take(), nullptr);
      continue;
    }
    EXPECT_EQ(q->wake, wake);
    EXPECT_EQ(q->request->attempt, 7);
    EXPECT_EQ(q->request->profile, "b");
    EXPECT_TRUE(b.pending(q->request));
    EXPECT_EQ(b.take(), q->request);
    EXPECT_EQ(b.take(), nullptr);  // one request is handed over once
  }
}

TEST(Switchboard, ANewerOfferReplacesTheOlderAndClosingHandsItsTargetToTheSession) {
  Switchboard b;
  CancelScope life{Context()};
  auto s = liveSession();
  b.open(s, life.ctx(), nullptr);
  auto first = b.offer(offerTo("b"), 2);
  auto second = b.offer(offerTo("c"), 3);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->request->ctx.done());  // the older switch is cancelled
  EXPECT_FALSE(b.pending(first->request));
  EXPECT_TRUE(b.pending(second->request));
  // Taking the request empties the queue but does not finish the switch, so close() below still
  // finds it pending and copies its target.
  EXPECT_EQ(b.take(), second->request);  // only the newest waits in the queue

  // A session that is not the registered one changes nothing.
  b.close(liveSession());
  EXPECT_TRUE(b.accepting());

  b.close(s);
  EXPECT_FALSE(b.accepting());
  EXPECT_TRUE(second->request->ctx.done());
  // The session moves from "old", DE and attempt 1 to the values of the second offer, "c", NL and
  // attempt 3.
  EXPECT_EQ(s->profile, "c");
  EXPECT_EQ(s->expect, std::vector<std::string>{"NL"});
  EXPECT_EQ(s->attempt, 3);
  EXPECT_EQ(s->config, (nlohmann::json{{"remarks", "c"}}));
  EXPECT_FALSE(b.offer(offerTo("d"), 4).has_value());
}

TEST(Switchboard, OnlyThePendingSwitchEndsAndIsRecorded) {
  Switchboard b;
  CancelScope life{Context()};
  auto s = liveSession();
  b.open(s, life.ctx(), nullptr);
  auto old = b.offer(offerTo("b"), 2)->request;
  auto req = b.offer(offerTo("c"), 3)->request;
  // The second offer displaced this request, so every outcome reported for it returns false, and
  // record(), which returns nothing, must leave no line.
  EXPECT_FALSE(b.failed(old, "stale", 1ms));
  EXPECT_FALSE(b.abandon(old, "stale", 1ms));
  EXPECT_FALSE(b.confirm(old, "stale", 1ms));
  b.record(old, "stale", 1ms);
  EXPECT_TRUE(b.diagnostics().empty());

  // A failure does not end the switch: the request stays pending, so a second failure and a later
  // confirm() are still accepted.
  EXPECT_TRUE(b.failed(req, "first reason", 5ms));
  EXPECT_TRUE(b.failed(req, "second reason", 6ms));
  b.record(req, "ядро готово", 7ms);
  EXPECT_TRUE(b.confirm(req, "переключение подтверждено", 8ms));
  EXPECT_FALSE(b.pending(req));
  EXPECT_TRUE(req->ctx.done());
  EXPECT_FALSE(b.abandon(req, "after", 9ms));  // a confirmed switch is over

  const auto d = b.diagnostics();
  // One reason line comes first, then four statistics: two failures, one record and one
  // confirmation. The stale calls and the late abandon() add nothing.
  ASSERT_EQ(d.size(), 5u);
  EXPECT_EQ(d[0], "second reason");  // a reason replaces the one before it
  // Only the tail of each line is compared, which leaves whatever precedes it free.
  const char* tails[] = {"попытка 3 · причина: first reason · 5 мс", "попытка 3 · причина: second reason · 6 мс",
                         "попытка 3 · ядро готово · 7 мс", "попытка 3 · переключение подтверждено · 8 мс"};
  for (size_t i = 0; i < 4; ++i) EXPECT_NE(d[i + 1].find(tails[i]), std::string::npos) << d[i + 1];
  // Only the reason line goes; the four statistics stay.
  b.forgetReason();
  EXPECT_EQ(b.diagnostics().size(), 4u);
}

TEST(Switchboard, StatisticsKeepTheNewestLines) {
  Switchboard b;
  for (size_t i = 0; i < Switchboard::kStats + 5; ++i) b.addStat("line " + std::to_string(i));
  const auto d = b.diagnostics();
  ASSERT_EQ(d.size(), Switchboard::kStats);
  EXPECT_EQ(d.front(), "line 5");
  EXPECT_EQ(d.back(), "line " + std::to_string(Switchboard::kStats + 4));
}

}  // namespace
