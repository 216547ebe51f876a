#include <gtest/gtest.h>

#include "ipc/protocol.h"

using namespace vesk::ipc;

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

  auto null = decodeRequest("null");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->Cmd, "");
  EXPECT_EQ(null->ID, 0);
}

TEST(Protocol, RefusesWrongShapes) {
  for (const char* bad : {"", "[]", "\"hello\"", "42", "{", "{\"id\":\"7\"}", "{\"id\":1.5}",
                          "{\"kill\":\"true\"}", "{\"expect\":\"RU\"}", "{\"expect\":[1]}",
                          "{\"config\":[1]}", "{\"id\":9223372036854775808}", "{} x"}) {
    EXPECT_FALSE(decodeRequest(bad)) << bad;
  }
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
  st.Status = "idle";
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
  s.Status = "connected";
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
