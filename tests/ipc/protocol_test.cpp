#include <gtest/gtest.h>

#include <vector>

#include "core/config/xray.h"
#include "ipc/protocol.h"

using namespace vesk::ipc;
using nlohmann::json;

namespace {

// {"x":[[...]]}: the innermost list lies `levels` levels below this object, the way
// the profile's own limit counts.
std::string nestedValue(int levels) {
  return R"({"x":)" + std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']') + "}";
}

// Depth of a tree, counted without recursion (the root is 0).
size_t treeDepth(const json& root) {
  size_t deepest = 0;
  std::vector<std::pair<const json*, size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, d);
    if (v->is_structured())
      for (const auto& child : *v) todo.emplace_back(&child, d + 1);
  }
  return deepest;
}

// Values in a tree, the root included, counted as the profile's limit counts them.
size_t treeValues(const json& root) {
  size_t n = 0;
  std::vector<const json*> todo{&root};
  while (!todo.empty()) {
    const json* v = todo.back();
    todo.pop_back();
    ++n;
    if (v->is_structured())
      for (const auto& child : *v) todo.push_back(&child);
  }
  return n;
}

// {"a":[E,E,...]} with `count` elements: 2 + count values.
std::string wideProfile(size_t count, const std::string& element) {
  std::string p = R"({"a":[)";
  p.reserve(p.size() + count * (element.size() + 1) + 2);
  for (size_t i = 0; i < count; ++i) {
    if (i) p += ',';
    p += element;
  }
  return p + "]}";
}

}  // namespace

TEST(Protocol, DecodesLeniently) {
  auto r = decodeRequest(
      R"({"ID":7,"CMD":"connect","config":{"outbounds":[]},"kill":true,"directDomains":[],"unknown":{"x":1},"Expect":["RU",null]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, 7);
  EXPECT_EQ(r->Cmd, "connect");
  EXPECT_TRUE(r->Config.is_object());
  EXPECT_TRUE(r->Kill);
  ASSERT_TRUE(r->DirectDomains.has_value());
  EXPECT_TRUE(r->DirectDomains->empty());
  EXPECT_EQ(r->Expect, (std::vector<std::string>{"RU", ""}));

  auto absent = decodeRequest(R"({"cmd":"connect","directDomains":null})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->DirectDomains.has_value());

  // Each key sets its field in line order, matched exactly or ignoring case.
  auto both = decodeRequest(R"({"cmd":"a","Cmd":"b"})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->Cmd, "b");

  // Folding is Unicode's: the Kelvin sign folds to "k", a long s to "s".
  auto folded = decodeRequest("{\"\u212Aill\":true,\"\xC5\xBFwitchable\":true,\"KILLAPPS\":[\"a\"]}");
  ASSERT_TRUE(folded) << folded.error().message();
  EXPECT_TRUE(folded->Kill);
  EXPECT_TRUE(folded->Switchable);
  EXPECT_EQ(folded->KillApps, std::vector<std::string>{"a"});

  auto null = decodeRequest("null");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->Cmd, "");
  EXPECT_EQ(null->ID, 0);
}

TEST(Protocol, RefusesWrongShapes) {
  for (const char* bad : {"", "[]", "\"hello\"", "42", "true", "{", "{\"id\":\"7\"}", "{\"id\":1.5}",
                          "{\"id\":1e3}", "{\"kill\":\"true\"}", "{\"expect\":\"RU\"}", "{\"expect\":[1]}",
                          "{\"expect\":[[\"RU\"]]}", "{\"expect\":[{}]}", "{\"directDomains\":{}}",
                          "{\"config\":[1]}", "{\"config\":\"x\"}", "{\"config\":true}",
                          "{\"id\":9223372036854775808}", "{} x", "null x", "{\"junk\":[1,]}",
                          "{\"cmd\":\"status\",\"junk\":{\"a\":tru}}", "{\"cmd\":\"\xff\"}"}) {
    EXPECT_FALSE(decodeRequest(bad)) << bad;
  }
}

// Members apply in line order; null empties a list or the profile and leaves a
// scalar as it was; unknown members of any shape are skipped.
TEST(Protocol, LaterMembersWinAndNullEmptiesLists) {
  auto r = decodeRequest(
      R"({"expect":["DE"],"Expect":null,"directDomains":["a.example"],"directdomains":null,)"
      R"("id":4,"ID":null,"config":{"a":1},"Config":null,"killApps":["x"],"KillApps":["y","z"],)"
      R"("unknown":[{"deep":[1,2,{"k":null}]},"s",1.5],"id":9223372036854775807})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Expect.empty());
  EXPECT_FALSE(r->DirectDomains.has_value());
  EXPECT_EQ(r->ID, INT64_MAX);
  EXPECT_TRUE(r->Config.is_null());
  EXPECT_EQ(r->KillApps, (std::vector<std::string>{"y", "z"}));

  auto kept = decodeRequest(R"({"config":{"b":[1,"x",null,{"c":2.5}],"b2":true},"cmd":"connect"})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Config, json::parse(R"({"b":[1,"x",null,{"c":2.5}],"b2":true})"));
}

// A profile nested far beyond its limit never reaches anything recursive: the
// decoder keeps it only down to one level past the limit, so the profile's own
// check refuses it exactly as it refuses a profile one level too deep.
TEST(Protocol, DeepProfileIsCutAndStillRefusedByItsOwnLimit) {
  const int limit = vesk::core::kMaxProfileDepth;
  for (int levels : {limit, limit + 1, 100'000, 2'000'000}) {
    for (bool objects : {false, true}) {
      std::string profile;
      if (objects) {
        for (int i = 0; i < levels; ++i) profile += R"({"a":)";
        profile += "1" + std::string(static_cast<size_t>(levels), '}');
      } else {
        profile = nestedValue(levels);
      }
      auto r = decodeRequest(R"({"id":3,"cmd":"connect","config":)" + profile + R"(,"kill":true})");
      ASSERT_TRUE(r) << levels << ": " << r.error().message();
      EXPECT_EQ(r->ID, 3);
      EXPECT_TRUE(r->Kill) << "members after the deep one are read";
      ASSERT_TRUE(r->Config.is_object());
      EXPECT_LE(treeDepth(r->Config), static_cast<size_t>(limit + 1)) << levels;
      int counter = 0;
      auto st = vesk::core::walkConfig(r->Config, "$", 0, counter);
      if (levels <= limit) {
        EXPECT_TRUE(st) << levels;
        EXPECT_EQ(r->Config, json::parse(profile));
      } else {
        ASSERT_FALSE(st) << levels;
        EXPECT_EQ(st.error().message(),
                  "в конфиге есть поля, которые клиенту запрещено исполнять: слишком сложная структура");
      }
      // What the control client writes of it is the same, shallow profile.
      EXPECT_NE(encodeRequest(*r).find("\"config\":"), std::string::npos);
    }
  }
}

// A profile of more values than the profile's limit is built only up to one value
// past it: the profile's own check refuses it in its own words, and a line of
// millions of tiny values never becomes millions of values in memory.
TEST(Protocol, WideProfileIsCutAndStillRefusedByItsOwnLimit) {
  const size_t limit = vesk::core::kMaxProfileValues;
  const std::string refusal = "в конфиге есть поля, которые клиенту запрещено исполнять: слишком сложная структура";
  struct Case {
    const char* name;
    std::string profile;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", wideProfile(limit - 2, "[]"), true},
      {"one value more", wideProfile(limit - 1, "[]"), false},
      {"objects and scalars", wideProfile(limit - 1, R"({"k":null})"), false},
      // 4 MiB of empty lists: about 1.4 million values.
      {"a 4 MiB line of lists", wideProfile(4 * 1024 * 1024 / 3, "[]"), false},
      // A later member of the same key takes the earlier one's place and values.
      {"a replaced member gives its values back",
       R"({"a":)" + wideProfile(limit - 100, "0") + R"(,"a":1,"b":)" + wideProfile(limit - 100, "0") + "}", true},
      {"nothing replaces once full",
       R"({"a":)" + wideProfile(limit, "0") + R"(,"a":1,"b":)" + wideProfile(10, "0") + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeRequest(R"({"id":4,"cmd":"connect","config":)" + c.profile + R"(,"kill":true})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->Kill) << "members after the wide one are read";
    ASSERT_TRUE(r->Config.is_object());
    EXPECT_LE(treeValues(r->Config), limit + 1);
    int counter = 0;
    auto st = vesk::core::walkConfig(r->Config, "$", 0, counter);
    if (c.accepted) {
      EXPECT_TRUE(st);
      EXPECT_EQ(r->Config, json::parse(c.profile));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), refusal);
      EXPECT_EQ(treeValues(r->Config), limit + 1);
    }
  }
  // The rest of the line is still parsed: malformed text after a cut profile is
  // a malformed line, not a profile to refuse.
  EXPECT_FALSE(decodeRequest(R"({"cmd":"connect","config":)" + wideProfile(limit * 2, "[]") + ",}"));
}

// Anywhere but the profile, nesting past the same limit makes the line malformed
// as soon as it is seen, nothing of it built; a list field refuses any nesting.
TEST(Protocol, DeepValuesElsewhereAreRefusedWhileParsing) {
  const int limit = vesk::core::kMaxProfileDepth;
  for (int levels : {limit, limit + 1, 100'000, 2'000'000}) {
    auto r = decodeRequest(R"({"cmd":"status","unknown":)" + nestedValue(levels) + "}");
    EXPECT_EQ(static_cast<bool>(r), levels <= limit) << levels;
    if (r) {
      EXPECT_EQ(r->Cmd, "status");
    }
    // About two million brackets inside "expect": refused at the second one.
    std::string brackets(static_cast<size_t>(levels), '[');
    EXPECT_FALSE(decodeRequest(R"({"cmd":"connect","expect":)" + brackets + std::string(static_cast<size_t>(levels), ']') + "}"))
        << levels;
  }
}

// Many distinct keys, none of them known: read once each (the benchmark in
// bench/ipc shows the cost per key stays flat), the known ones still found.
TEST(Protocol, ManyUnknownKeysAreSkipped) {
  std::string line = "{";
  for (int i = 0; i < 200'000; ++i) line += "\"k" + std::to_string(i) + "\":[" + std::to_string(i) + "],";
  line += R"("ID":5,"CMD":"status","k7":null})";
  auto r = decodeRequest(line);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ID, 5);
  EXPECT_EQ(r->Cmd, "status");
}

// The control client's side: an answer nested without end is refused, not walked.
TEST(Protocol, DeepResponseIsRefused) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  auto r = decodeResponse(R"({"id":1,"ok":true,"result":)" + deep + "}");
  ASSERT_FALSE(r);
  auto fine = decodeResponse(R"({"id":1,"ok":true,"result":)" + nestedValue(20) + "}");
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_EQ(fine->ID, 1);
}

TEST(Protocol, EncodesResponsesInWireOrderWithHTMLEscapes) {
  Response r;
  r.ID = 3;
  r.OK = false;
  r.Error = "a<b>&c";
  r.Code = "bad";
  EXPECT_EQ(encodeResponse(r), "{\"id\":3,\"ok\":false,\"error\":\"a\\u003cb\\u003e\\u0026c\",\"code\":\"bad\"}\n");

  Response ev;
  ev.OK = true;
  ev.Event = "state";
  vesk::core::State st;
  st.Status = vesk::core::EngineStatus::Idle;
  ev.State = st;
  EXPECT_EQ(encodeResponse(ev), "{\"ok\":true,\"event\":\"state\",\"state\":{\"revision\":0,\"status\":\"idle\",\"attempt\":0}}\n");

  Request q;
  q.ID = 1;
  q.Cmd = "status";
  EXPECT_EQ(encodeRequest(q), "{\"id\":1,\"cmd\":\"status\",\"directDomains\":null}\n");
}

TEST(Protocol, StateJSONKeepsDeclaredOrderAndOmitsEmpty) {
  vesk::core::State s;
  s.Revision = 9;
  s.Status = vesk::core::EngineStatus::Connected;
  s.Attempt = 2;
  s.Profile = "Франция";
  s.Since = 1734300000000;
  s.Exit = vesk::core::ExitInfo{"FR", "198.51.x.x", ""};
  s.Expect = {"FR"};
  s.SwitchError = vesk::core::StateError{"server_unreachable", "x"};
  EXPECT_EQ(vesk::core::toJSON(s).dump(),
            R"({"revision":9,"status":"connected","attempt":2,"switchError":{"code":"server_unreachable","message":"x"},)"
            R"("profile":"Франция","since":1734300000000,"exit":{"loc":"FR","ip":"198.51.x.x"},"expect":["FR"]})");
  auto back = vesk::core::stateFromJSON(nlohmann::json::parse(vesk::core::toJSON(s).dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}
