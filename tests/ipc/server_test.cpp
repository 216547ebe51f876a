#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/random.h"
#include "ipc/server.h"
#include "support/unix_client.h"
#include "support/unix_listener.h"

using namespace vesk;
using namespace std::chrono_literals;
using vesk::testing::LineClient;
using Json = nlohmann::json;

namespace {

class PlainListener : public ipc::Listener {
 public:
  explicit PlainListener(std::string path) : path_(std::move(path)), fd_(vesk::testing::listenUnix(path_, 64)) {}
  int fd() const override { return fd_; }
  Status Close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
      fd_ = -1;
      ++closes;
    }
    return ok();
  }
  int closes = 0;

 private:
  std::string path_;
  int fd_;
};

class ServerTest : public ::testing::Test {
 protected:
  void start(ipc::Server::Config cfg = {}) {
    path_ = (std::filesystem::temp_directory_path() / ("vesk-ipc-" + *randHex(6) + ".sock")).string();
    engine_ = core::Engine::NewEngine({});
    cfg.Engine = engine_;
    cfg.AppVer = "0.4.39";
    if (!cfg.Auth) cfg.AllowUnauthenticated = true;
    log_ = logx::Logger::New("", 1 << 20);
    cfg.Log = log_;
    server_ = ipc::Server::New(cfg);
    listener_ = std::make_shared<PlainListener>(path_);
    serving_ = std::thread([this] { served_ = server_->Serve(listener_); });
  }
  void TearDown() override {
    if (server_) server_->Close();
    if (serving_.joinable()) serving_.join();
  }
  // Connects and reads the first state event.
  std::unique_ptr<LineClient> client() {
    auto c = std::make_unique<LineClient>(path_);
    EXPECT_TRUE(c->connected());
    auto first = c->line();
    EXPECT_TRUE(first) << "no first event";
    if (first) {
      EXPECT_EQ(Json::parse(*first)["event"], "state");
    }
    return c;
  }
  Json ask(LineClient& c, const std::string& line) {
    EXPECT_TRUE(c.send(line + "\n"));
    for (;;) {
      auto l = c.line();
      if (!l) return nullptr;
      auto j = Json::parse(*l);
      if (j.value("event", "") != "state") return j;
    }
  }

  std::string path_;
  std::shared_ptr<core::Engine> engine_;
  std::shared_ptr<logx::Logger> log_;
  std::shared_ptr<ipc::Server> server_;
  std::shared_ptr<PlainListener> listener_;
  std::thread serving_;
  Status served_ = ok();
};

}  // namespace

TEST_F(ServerTest, FirstLineIsTheCurrentStateThenHello) {
  start();
  LineClient c(path_);
  auto first = c.line();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, R"({"ok":true,"event":"state","state":{"revision":0,"status":"idle","attempt":0}})");
  auto hello = ask(c, R"({"id":1,"cmd":"hello"})");
  EXPECT_EQ(hello["id"], 1);
  EXPECT_EQ(hello["ok"], true);
  EXPECT_EQ(hello["result"].dump(),
            R"({"desktopFeatures":true,"desktopUpdate":false,"fastSwitch":true,"protocol":"1","service":"0.4.39"})");
  EXPECT_EQ(hello["state"]["status"], "idle");
}

TEST_F(ServerTest, BadLinesKeepTheConnectionUsable) {
  start();
  auto c = client();
  for (const char* bad : {"", "[1,2]", "42", "\"s\"", "{nope", "{\"id\":\"x\"}"}) {
    auto r = ask(*c, bad);
    EXPECT_EQ(r.dump(), R"({"code":"bad_request","error":"неверный формат","ok":false})") << bad;
  }
  auto nullReq = ask(*c, "null");
  EXPECT_EQ(nullReq.dump(), R"({"code":"unknown_command","error":"неизвестная команда","ok":false})");
  auto unknown = ask(*c, R"({"id":5,"cmd":"Status"})");
  EXPECT_EQ(unknown["code"], "unknown_command");
  EXPECT_EQ(unknown["id"], 5);
  auto status = ask(*c, "{\"id\":6,\"cmd\":\"status\"}\r");
  EXPECT_EQ(status["state"]["status"], "idle");
  auto noid = ask(*c, R"({"id":0,"cmd":"status"})");
  EXPECT_FALSE(noid.contains("id"));
  auto updates = ask(*c, R"({"id":8,"cmd":"update-check"})");
  EXPECT_EQ(updates["code"], "update_unavailable");
  EXPECT_EQ(updates["error"], "Обновление службы пока недоступно");
}

// Lines nested far beyond the profile's limit, well under the line limit: each is
// answered and the same connection goes on serving.
TEST_F(ServerTest, DeepLinesAreAnsweredAndServingGoesOn) {
  start();
  auto c = client();
  const auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  for (size_t levels : {64u, 65u, 100'000u, 2'000'000u}) {
    SCOPED_TRACE(levels);
    // A profile is not looked at by "status": the deep one costs nothing.
    auto st = ask(*c, R"({"id":1,"cmd":"status","config":{"x":)" + nested(levels) + "}}");
    EXPECT_EQ(st["id"], 1);
    EXPECT_EQ(st["state"]["status"], "idle");
    auto bad = ask(*c, R"({"id":2,"cmd":"connect","expect":)" + nested(levels) + "}");
    EXPECT_EQ(bad["code"], "bad_request");
    auto junk = ask(*c, R"({"id":3,"cmd":"status","junk":{"x":)" + nested(levels) + "}}");
    if (levels <= 64) {
      EXPECT_EQ(junk["id"], 3);
    } else {
      EXPECT_EQ(junk["code"], "bad_request");
    }
  }
  auto after = ask(*c, R"({"id":4,"cmd":"status"})");
  EXPECT_EQ(after["id"], 4);
}

TEST_F(ServerTest, LineLimitIsExact) {
  ipc::Server::Config cfg;
  cfg.maxLine = 4096;
  start(cfg);
  auto c = client();
  // Exactly the limit: decoded (as an unknown command, padded with spaces).
  std::string req = R"({"id":2,"cmd":"x"})";
  std::string atLimit = req + std::string(4096 - req.size(), ' ');
  auto r = ask(*c, atLimit);
  EXPECT_EQ(r["code"], "unknown_command");
  // A trailing carriage return does not count.
  r = ask(*c, atLimit + "\r");
  EXPECT_EQ(r["code"], "unknown_command");
  // One byte more: closed without a reply.
  ASSERT_TRUE(c->send(atLimit + " \n"));
  EXPECT_TRUE(c->closedByPeer());
}

TEST_F(ServerTest, DefaultLimitIsFourMiB) {
  start();
  auto c = client();
  std::string req = R"({"id":3,"cmd":"status"})";
  auto r = ask(*c, req + std::string(4194304 - req.size(), ' '));
  EXPECT_EQ(r["id"], 3);
  ASSERT_TRUE(c->send(std::string(4194305, 'x') + "\n"));
  EXPECT_TRUE(c->closedByPeer());
}

TEST_F(ServerTest, HalfLineTimesOutButSilenceDoesNot) {
  ipc::Server::Config cfg;
  cfg.lineDeadline = 300ms;
  start(cfg);
  auto silent = client();
  auto slow = client();
  ASSERT_TRUE(slow->send(R"({"id":1,)"));
  EXPECT_TRUE(slow->closedByPeer(3s));
  // The silent one is still served.
  auto r = ask(*silent, R"({"id":4,"cmd":"status"})");
  EXPECT_EQ(r["id"], 4);
}

TEST_F(ServerTest, NinthClientIsClosedAndASlotFreesUp) {
  start();
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(client());
    // Each has asked for something, so none of them gives way.
    EXPECT_EQ(ask(*clients.back(), R"({"id":1,"cmd":"status"})")["id"], 1);
  }
  LineClient ninth(path_);
  ASSERT_TRUE(ninth.connected());
  EXPECT_TRUE(ninth.closedByPeer());
  clients.pop_back();
  // The handler of the closed client ends asynchronously; retry briefly.
  bool accepted = false;
  for (int i = 0; i < 50 && !accepted; ++i) {
    LineClient again(path_);
    accepted = again.line(200ms).has_value();
    if (!accepted) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(accepted);
}

// Eight connections that never ask for anything cannot lock a real client out:
// each newcomer takes the slot of the one that has waited longest without a
// request, and a connection that has asked for something is never the one.
TEST_F(ServerTest, IdleClientsMakeRoomForANewOne) {
  start();
  std::vector<std::unique_ptr<LineClient>> idle;
  for (int i = 0; i < 7; ++i) idle.push_back(client());
  auto asked = client();  // the newest of the eight, but it has made a request
  EXPECT_EQ(ask(*asked, R"({"id":1,"cmd":"status"})")["id"], 1);
  auto early = std::make_unique<LineClient>(path_);  // connects, never even reads
  ASSERT_TRUE(early->connected());
  // Nine now: the oldest silent one has already given way.
  EXPECT_TRUE(idle[0]->closedByPeer());

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto fresh = client();
    auto hello = ask(*fresh, R"({"id":7,"cmd":"hello"})");
    EXPECT_EQ(hello["id"], 7);
    EXPECT_EQ(hello["ok"], true);
    // The next oldest silent one made the room; the one that asked stays.
    EXPECT_TRUE(idle[size_t(round) + 1]->closedByPeer());
    EXPECT_EQ(ask(*asked, R"({"id":2,"cmd":"status"})")["id"], 2);
    // A partly sent line is no request either.
    ASSERT_TRUE(idle[size_t(round) + 2]->send(R"({"id":3,)"));
    idle.push_back(std::move(fresh));
  }
  // The ones that have not been displaced are still served.
  for (size_t i = 5; i < 7; ++i) EXPECT_EQ(ask(*idle[i], R"({"id":4,"cmd":"status"})")["id"], 4) << i;
  EXPECT_EQ(ask(*early, R"({"id":5,"cmd":"status"})")["id"], 5);
}

// A connection has a while to make its first request; after one it may stay
// silent for good.
TEST_F(ServerTest, SilenceBeforeTheFirstRequestTimesOut) {
  ipc::Server::Config cfg;
  cfg.firstRequestDeadline = 300ms;
  start(cfg);
  auto talker = client();
  EXPECT_EQ(ask(*talker, R"({"id":1,"cmd":"status"})")["id"], 1);
  auto silent = client();
  auto garbled = client();
  // A line that is no request does not count as one.
  EXPECT_EQ(ask(*garbled, "[]")["code"], "bad_request");
  auto half = client();
  ASSERT_TRUE(half->send(R"({"id":2,)"));
  EXPECT_TRUE(silent->closedByPeer(3s));
  EXPECT_TRUE(garbled->closedByPeer(3s));
  EXPECT_TRUE(half->closedByPeer(3s));
  // Longer than its own first wait: still served.
  EXPECT_EQ(ask(*talker, R"({"id":3,"cmd":"status"})")["id"], 3);
}

TEST_F(ServerTest, RefusedClientGetsOneLineAndTheLogNamesTheReason) {
  ipc::Server::Config cfg;
  cfg.Auth = [](int) -> Status { return fail("UID клиента не совпадает с владельцем VESK"); };
  start(cfg);
  LineClient c(path_);
  auto l = c.line();
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, R"({"ok":false,"error":"клиент не прошёл проверку","code":"forbidden"})");
  EXPECT_TRUE(c.closedByPeer());
  auto lines = log_->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("ipc: отказ клиенту: UID клиента не совпадает с владельцем VESK"), std::string::npos);
}

TEST_F(ServerTest, NoAuthorizerAndNotAllowedClosesSilently) {
  ipc::Server::Config cfg;
  cfg.Auth = nullptr;
  start(cfg);
  // start() allows unauthenticated clients when no hook is given; build one that does not.
  server_->Close();
  serving_.join();
  cfg.Engine = engine_;
  cfg.AllowUnauthenticated = false;
  server_ = ipc::Server::New(cfg);
  listener_ = std::make_shared<PlainListener>(path_);
  serving_ = std::thread([this] { served_ = server_->Serve(listener_); });
  LineClient c(path_);
  EXPECT_FALSE(c.line(1s).has_value());
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(ServerTest, StateNeverGoesBackInRevision) {
  start();
  auto c = client();
  // Publish a burst of changes while asking for status: every state line seen
  // must have a revision at least as high as the previous one.
  std::jthread publisher([&] {
    for (int i = 0; i < 300; ++i) engine_->set(0, [&](core::State& s) { s.Retry = i; });
  });
  std::string burst;
  for (int i = 1; i <= 100; ++i) burst += R"({"id":)" + std::to_string(i) + R"(,"cmd":"status"})" + "\n";
  ASSERT_TRUE(c->send(burst));
  uint64_t last = 0;
  int answers = 0;
  while (answers < 100) {
    auto l = c->line();
    ASSERT_TRUE(l);
    auto j = Json::parse(*l);
    uint64_t rev = j["state"]["revision"];
    EXPECT_GE(rev, last);
    last = rev;
    if (j.contains("id")) ++answers;
  }
}

TEST_F(ServerTest, CloseEndsIdleClientsAndServe) {
  start();
  auto c = client();
  server_->Close();
  EXPECT_TRUE(c->closedByPeer());
  serving_.join();
  EXPECT_TRUE(served_);
  EXPECT_EQ(listener_->closes, 1);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(ServerTest, SlowReaderDoesNotStallOthers) {
  start();
  LineClient lazy(path_);  // never reads
  auto busy = client();
  for (int i = 0; i < 2000; ++i) engine_->set(0, [&](core::State& s) { s.Retry = i; });
  auto r = ask(*busy, R"({"id":9,"cmd":"status"})");
  EXPECT_EQ(r["id"], 9);
}
