#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/config/xray.h"
#include "ipc/protocol.h"
#include "service/commands.h"
#include "service/ctl.h"
#include "service/sandbox_root.h"
#include "support/fake_control_server.h"
#include "support/unix_listener.h"

using namespace vesk;
using namespace std::chrono_literals;
using vesk::testing::FakeControlServer;
using vesk::testing::SandboxRoot;

namespace {

struct CtlOutcome {
  int status = -1;
  std::string out, err;
};

template <class F>
CtlOutcome ctlCapture(F&& run) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int st = run();
  std::fflush(stdout);
  std::fflush(stderr);
  CtlOutcome r;
  r.status = st;
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

std::vector<std::string> ctlLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Event lines lose their time of day ("14:05:09 state {...}" becomes "state {...}")
// once its form is checked; answer lines stay as they are.
std::vector<std::string> ctlWithoutClock(const std::string& text) {
  static const std::regex stamped("^([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] (state .*)$");
  std::vector<std::string> out;
  for (auto& l : ctlLines(text)) {
    std::smatch m;
    out.push_back(std::regex_match(l, m, stamped) ? m[2].str() : l);
  }
  return out;
}

const char* const kCtlEventIdle = R"({"ok":true,"event":"state","state":{"revision":1,"status":"idle","attempt":0}})";

class CtlClient : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sb_.paths.socketDir);
    env_.paths = sb_.paths;
    env_.limit = 3s;
    env_.connectLimit = 1s;
  }
  std::string socketPath() const { return sb_.paths.socketPath(::getuid()); }
  // A service that first pushes its current state, as the real one does, then
  // reads the request and answers with `answer` followed by `after`.
  std::unique_ptr<FakeControlServer> serve(std::string answer, std::vector<std::string> after = {}) {
    auto srv = std::make_unique<FakeControlServer>(socketPath(), [=](FakeControlServer::Session& s) {
      s.send(kCtlEventIdle);
      if (!s.request()) return;
      s.send(answer);
      for (const auto& l : after) s.send(l);
      s.holdUntilClosed();
    });
    EXPECT_TRUE(srv->listening());
    return srv;
  }
  CtlOutcome run(std::vector<std::string> args) {
    return ctlCapture([&] { return service::ctl(args, env_); });
  }
  std::string writeFile(const std::string& name, const std::string& body) {
    auto p = (sb_.root / name).string();
    std::ofstream(p, std::ios::binary) << body;
    return p;
  }

  SandboxRoot sb_;
  service::CtlEnv env_;
};

// Three servers: Germany, the Netherlands and a European one without a country.
const char* const kCtlSubscription = R"([
 {"remarks":"🇩🇪 Frankfurt","outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"de.example.com","port":443}]}}]},
 {"remarks":"🇳🇱 Amsterdam <fast>","outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"nl.example.com","port":443}]}}],"log":{"loglevel":"none"}},
 {"remarks":"🇪🇺 Europe","outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"eu.example.com","port":8443}]}}]}
])";

}  // namespace

TEST_F(CtlClient, UsageErrorsNeverReachTheService) {
  auto srv = serve(R"({"id":1,"ok":true})");
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"connect"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, service::usageText());
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(srv->accepted(), 0);
  srv.reset();
  // With the service stopped the answer is the same: it is about the arguments.
  auto r = run({"connect"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, service::usageText());
}

TEST_F(CtlClient, UnreachableServiceIsReportedOnce) {
  auto r = run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "служба недоступна: dial unix " + socketPath() + ": No such file or directory\n");
  EXPECT_EQ(r.out, "");
  // A socket file left behind by a stopped service refuses the connection.
  int fd = vesk::testing::listenUnix(socketPath(), 1);
  ASSERT_GE(fd, 0);
  ::close(fd);
  r = run({"connect", writeFile("sub.json", kCtlSubscription)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "служба недоступна: dial unix " + socketPath() + ": Connection refused\n");
}

TEST_F(CtlClient, FullAcceptQueueIsWaitedOutUpToTheConnectLimit) {
  int lfd = vesk::testing::listenUnix(socketPath(), 0);
  ASSERT_GE(lfd, 0);
  // This one fills the queue of a listener with backlog 0: the next connect gets EAGAIN.
  vesk::testing::LineClient queued(socketPath());
  ASSERT_TRUE(queued.connected());

  env_.connectLimit = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "служба недоступна: dial unix " + socketPath() + ": i/o timeout\n");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);

  // The service takes the queued client while ctl waits: ctl gets in and is answered.
  env_.connectLimit = 5s;
  std::jthread service([&] {
    std::this_thread::sleep_for(200ms);
    int first = ::accept(lfd, nullptr, nullptr);
    int second = ::accept(lfd, nullptr, nullptr);
    vesk::testing::LineClient conn(second);
    if (conn.line()) conn.send("{\"id\":1,\"ok\":true}\n");
    conn.closedByPeer();
    ::close(first);
  });
  r = run({"recheck"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"id\":1,\"ok\":true}\n");
  service.join();
  ::close(lfd);
}

TEST_F(CtlClient, EachCommandSendsOneRequestLine) {
  struct Case {
    std::vector<std::string> args;
    std::string request;
  };
  const std::vector<Case> cases = {
      {{"status"}, R"({"id":1,"cmd":"status","directDomains":null})"},
      {{"watch"}, R"({"id":1,"cmd":"status","directDomains":null})"},
      {{"diagnostics"}, R"({"id":1,"cmd":"diagnostics","directDomains":null})"},
      {{"disconnect", "ignored"}, R"({"id":1,"cmd":"disconnect","directDomains":null})"},
      {{"recheck"}, R"({"id":1,"cmd":"recheck","directDomains":null})"},
      {{"update-check"}, R"({"id":1,"cmd":"update-check","directDomains":null})"},
      {{"measure-status"}, R"({"id":1,"cmd":"measure-status","directDomains":null})"},
      {{"Status"}, R"({"id":1,"cmd":"Status","directDomains":null})"},
      {{"a<b>&c"}, R"({"id":1,"cmd":"a\u003cb\u003e\u0026c","directDomains":null})"},
  };
  env_.limit = 300ms;  // "watch" follows until the limit
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto srv = serve(R"({"id":1,"ok":true,"state":{"revision":1,"status":"idle","attempt":0}})");
    auto r = run(c.args);
    EXPECT_EQ(srv->requests(), std::vector<std::string>{c.request});
    EXPECT_EQ(srv->accepted(), 1);
    EXPECT_EQ(r.status, c.args[0] == "watch" ? 1 : 0) << r.err;
  }
}

TEST_F(CtlClient, StatusPrintsTheAnswerAloneAsTheResponseRecordHasIt) {
  // Unknown keys are dropped, a null result is absent, keys come in the record's
  // order and markup characters are escaped; the event before the answer is not shown.
  auto srv = serve(
      R"({"state":{"status":"error","attempt":2,"revision":5,"error":{"message":"a<b>&c","code":"probe"}},"extra":1,"result":null,"ok":true,"id":1})");
  auto r = run({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      r.out,
      "{\"id\":1,\"ok\":true,\"state\":{\"revision\":5,\"status\":\"error\",\"attempt\":2,"
      "\"error\":{\"code\":\"probe\",\"message\":\"a\\u003cb\\u003e\\u0026c\"}}}\n");
}

TEST_F(CtlClient, ResultObjectsArePrintedWithSortedKeys) {
  auto srv = serve(
      R"({"id":1,"ok":true,"result":{"status":"ok","milliseconds":120,"country":"NL","checkedAt":1700000000000,"nested":[{"z":1,"a":null}]}})");
  auto r = run({"measure-status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\"id\":1,\"ok\":true,\"result\":{\"checkedAt\":1700000000000,\"country\":\"NL\",\"milliseconds\":120,"
            "\"nested\":[{\"a\":null,\"z\":1}],\"status\":\"ok\"}}\n");
}

TEST_F(CtlClient, ConnectSendsTheChosenProfile) {
  auto file = writeFile("sub.json", kCtlSubscription);
  auto profiles = core::ParseSubscription(kCtlSubscription);
  ASSERT_TRUE(profiles.has_value());
  struct Case {
    std::vector<std::string> args;
    size_t index;
    std::vector<std::string> expect;
  };
  const std::vector<Case> cases = {
      {{"connect", file}, 0, {"DE"}},
      {{"connect", file, "1"}, 1, {"NL"}},
      {{"connect", file, "+1"}, 1, {"NL"}},
      {{"connect", file, "2"}, 2, {"DE", "NL"}},
      {{"connect", file, "two"}, 0, {"DE"}},
      {{"connect", file, "1x"}, 0, {"DE"}},
      {{"connect", file, "99999999999999999999999"}, 0, {"DE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 2 ? c.args[2] : "(no index)");
    auto srv = serve(R"({"id":1,"ok":true,"result":{"attempt":4}})",
                     {R"({"ok":true,"event":"state","state":{"revision":3,"status":"connected","attempt":4}})"});
    auto r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    auto sent = srv->requests();
    ASSERT_EQ(sent.size(), 1u);
    auto req = ipc::decodeRequest(sent[0]);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->ID, 1);
    EXPECT_EQ(req->Cmd, "connect");
    EXPECT_EQ(req->Config, (*profiles)[c.index]);
    EXPECT_EQ(req->Profile, (*profiles)[c.index]["remarks"].get<std::string>());
    EXPECT_EQ(req->Expect, c.expect);
    EXPECT_EQ(req->Expect, core::ExpectedLocs(*profiles, c.index));
  }
  // The wire form: fields in the record's order, the profile's keys sorted, no
  // empty optional field, directDomains null.
  auto srv = serve(R"({"id":1,"ok":false,"code":"update_busy","error":"VESK устанавливает обновление"})");
  auto r = run({"connect", file, "1"});
  ASSERT_EQ(srv->requests().size(), 1u);
  EXPECT_EQ(srv->requests()[0],
            R"({"id":1,"cmd":"connect","config":{"log":{"loglevel":"none"},"outbounds":[{"protocol":"vless",)"
            R"("settings":{"vnext":[{"address":"nl.example.com","port":443}]}}],"remarks":"🇳🇱 Amsterdam \u003cfast\u003e"},)"
            R"("profile":"🇳🇱 Amsterdam \u003cfast\u003e","expect":["NL"],"directDomains":null})");
  // An update being installed: the refusal is printed and ends the client.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ctlWithoutClock(r.out),
            (std::vector<std::string>{R"(state {"revision":1,"status":"idle","attempt":0})",
                                      R"({"id":1,"ok":false,"error":"VESK устанавливает обновление","code":"update_busy"})"}));
}

TEST_F(CtlClient, ProfileWithoutTextRemarksIsSentWithoutAName) {
  auto file = writeFile("sub.json", R"({"remarks":7,"outbounds":[]})");
  auto srv = serve(R"({"id":1,"ok":false,"code":"config_invalid","error":"config_invalid: нет серверов"})");
  auto r = run({"connect", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(srv->requests(),
            std::vector<std::string>{R"({"id":1,"cmd":"connect","config":{"outbounds":[],"remarks":7},"directDomains":null})"});
}

TEST_F(CtlClient, UnusableFileOrProfileSendsNothing) {
  auto three = writeFile("three.json", kCtlSubscription);
  auto empty = writeFile("empty.json", "");
  auto notJSON = writeFile("text.json", "vless://example");
  auto nullList = writeFile("null.json", "null");
  auto missing = (sb_.root / "missing.json").string();
  auto dir = sb_.root.string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"connect", three, "5"}, "нет профиля 5\n"},
      {{"connect", three, "3"}, "нет профиля 3\n"},
      {{"connect", three, "-1"}, "нет профиля -1\n"},
      {{"connect", nullList}, "нет профиля 0\n"},
      {{"connect", missing}, "open " + missing + ": No such file or directory\n"},
      {{"connect", dir}, "read " + dir + ": Is a directory\n"},
      {{"connect", empty}, "пустой или слишком большой ответ подписки (0 байт)\n"},
      {{"connect", notJSON}, "ответ подписки не является Xray JSON\n"},
      // An endless device is read no further than one byte past the largest subscription.
      {{"connect", "/dev/zero"}, "пустой или слишком большой ответ подписки (33554433 байт)\n"},
  };
  auto srv = serve(R"({"id":1,"ok":true})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(srv->requests().empty());
}

TEST_F(CtlClient, WatchPrintsEveryStateUntilTheDeadline) {
  env_.limit = 400ms;
  auto srv = serve(R"({"id":1,"ok":true,"state":{"revision":1,"status":"idle","attempt":0}})",
                   {R"({"ok":true,"event":"state","state":{"revision":2,"status":"connecting","attempt":1,"stage":"core"}})",
                    R"({"ok":true,"event":"state"})"});
  auto r = run({"watch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "канал закрыт: read unix: i/o timeout\n");
  EXPECT_EQ(ctlWithoutClock(r.out),
            (std::vector<std::string>{
                R"(state {"revision":1,"status":"idle","attempt":0})",
                R"({"id":1,"ok":true,"state":{"revision":1,"status":"idle","attempt":0}})",
                R"(state {"revision":2,"status":"connecting","attempt":1,"stage":"core"})",
                "state null",
            }));
  for (const auto& l : ctlLines(r.out)) {
    if (l.find(" state ") != std::string::npos) {
      EXPECT_TRUE(std::regex_search(l, std::regex("^\\d\\d:\\d\\d:\\d\\d state "))) << l;
    }
  }
}

namespace {

// Follows a reply stream written in advance; the stream ends after the lines when
// `close` is set and stays open (until the limit) otherwise.
CtlOutcome ctlFollow(const std::string& cmd, const std::vector<std::string>& lines, bool close,
                     std::chrono::milliseconds limit = 300ms, bool lastNewline = true) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  if (!lastNewline && !all.empty()) all.pop_back();
  std::jthread writer([&] {
    vesk::testing::LineClient peer(sv[1]);
    peer.send(all);
    if (close) ::shutdown(sv[1], SHUT_WR);
    peer.closedByPeer(10s);
  });
  service::CtlEnv env;
  auto r = ctlCapture([&] { return service::waitControlReply(sv[0], cmd, env.now() + limit, env); });
  ::close(sv[0]);
  return r;
}

std::string ctlState(int rev, const std::string& status, int attempt) {
  return R"({"revision":)" + std::to_string(rev) + R"(,"status":")" + status + R"(","attempt":)" +
         std::to_string(attempt) + "}";
}
std::string ctlEventLine(int rev, const std::string& status, int attempt) {
  return R"({"ok":true,"event":"state","state":)" + ctlState(rev, status, attempt) + "}";
}

}  // namespace

TEST(CtlFollow, OutcomeTable) {
  const std::string connectAnswer = R"({"id":1,"ok":true,"result":{"attempt":3}})";
  struct Case {
    std::string name, cmd;
    std::vector<std::string> lines;
    bool close;
    int status;
    std::vector<std::string> out;  // event lines without their clock
    std::string err;
  };
  const std::vector<Case> cases = {
      {"connected before the answer counts once the answer names it",
       "connect",
       {ctlEventLine(1, "idle", 2), ctlEventLine(2, "connected", 3), connectAnswer},
       false,
       0,
       {"state " + ctlState(1, "idle", 2), "state " + ctlState(2, "connected", 3), connectAnswer},
       ""},
      {"connected after the answer",
       "connect",
       {connectAnswer, ctlEventLine(2, "connecting", 3), ctlEventLine(3, "connected", 3), ctlEventLine(4, "idle", 3)},
       false,
       0,
       {connectAnswer, "state " + ctlState(2, "connecting", 3), "state " + ctlState(3, "connected", 3)},
       ""},
      {"the attempt failed",
       "connect",
       {connectAnswer, ctlEventLine(2, "error", 3)},
       false,
       3,
       {connectAnswer, "state " + ctlState(2, "error", 3)},
       ""},
      {"no internet",
       "connect",
       {connectAnswer, ctlEventLine(2, "offline", 3)},
       false,
       3,
       {connectAnswer, "state " + ctlState(2, "offline", 3)},
       ""},
      {"another attempt's states decide nothing",
       "connect",
       {ctlEventLine(1, "error", 3), ctlEventLine(2, "connected", 2), R"({"id":1,"ok":true,"result":{"attempt":4}})",
        ctlEventLine(3, "connected", 2), ctlEventLine(4, "error", 4)},
       false,
       3,
       {"state " + ctlState(1, "error", 3), "state " + ctlState(2, "connected", 2),
        R"({"id":1,"ok":true,"result":{"attempt":4}})", "state " + ctlState(3, "connected", 2),
        "state " + ctlState(4, "error", 4)},
       ""},
      {"the answer's own state decides",
       "connect",
       {R"({"id":1,"ok":true,"result":{"attempt":3},"state":)" + ctlState(5, "connected", 3) + "}"},
       false,
       0,
       {R"({"id":1,"ok":true,"result":{"attempt":3},"state":)" + ctlState(5, "connected", 3) + "}"},
       ""},
      {"the latest remembered state of the attempt counts",
       "connect",
       {ctlEventLine(1, "connected", 3), ctlEventLine(2, "error", 3), connectAnswer},
       false,
       3,
       {"state " + ctlState(1, "connected", 3), "state " + ctlState(2, "error", 3), connectAnswer},
       ""},
      {"an answer without an attempt leaves the client waiting",
       "connect",
       {R"({"id":1,"ok":true})", ctlEventLine(1, "connected", 0), ctlEventLine(2, "connected", -1)},
       true,
       1,
       {R"({"id":1,"ok":true})", "state " + ctlState(1, "connected", 0), "state " + ctlState(2, "connected", -1)},
       "канал закрыт: EOF\n"},
      {"refused",
       "connect",
       {R"({"id":1,"ok":false,"error":"VESK устанавливает обновление","code":"update_busy"})"},
       false,
       1,
       {R"({"id":1,"ok":false,"error":"VESK устанавливает обновление","code":"update_busy"})"},
       ""},
      {"connection closed before the answer",
       "connect",
       {ctlEventLine(1, "idle", 0)},
       true,
       1,
       {"state " + ctlState(1, "idle", 0)},
       "канал закрыт: EOF\n"},
      {"disconnect when already idle",
       "disconnect",
       {R"({"id":1,"ok":true,"state":)" + ctlState(1, "idle", 3) + "}", ctlEventLine(2, "connecting", 4)},
       false,
       0,
       {R"({"id":1,"ok":true,"state":)" + ctlState(1, "idle", 3) + "}"},
       ""},
      {"disconnect waits for idle after the answer",
       "disconnect",
       {ctlEventLine(1, "idle", 3), R"({"id":1,"ok":true,"state":)" + ctlState(2, "connected", 3) + "}",
        ctlEventLine(3, "connected", 3), ctlEventLine(4, "idle", 3)},
       false,
       0,
       {"state " + ctlState(1, "idle", 3), R"({"id":1,"ok":true,"state":)" + ctlState(2, "connected", 3) + "}",
        "state " + ctlState(3, "connected", 3), "state " + ctlState(4, "idle", 3)},
       ""},
      {"an idle state before the answer does not end a disconnect",
       "disconnect",
       {ctlEventLine(1, "idle", 3), R"({"id":1,"ok":true,"state":)" + ctlState(2, "connected", 3) + "}"},
       true,
       1,
       {"state " + ctlState(1, "idle", 3), R"({"id":1,"ok":true,"state":)" + ctlState(2, "connected", 3) + "}"},
       "канал закрыт: EOF\n"},
      {"status ignores events, other ids and undecodable lines",
       "status",
       {ctlEventLine(1, "idle", 0), "not json", R"({"id":1,"ok":"yes"})", "[1]", R"({"id":2,"ok":false})",
        R"({"id":1,"ok":true,"state":)" + ctlState(1, "idle", 0) + "}", ctlEventLine(2, "idle", 0)},
       false,
       0,
       {R"({"id":1,"ok":true,"state":)" + ctlState(1, "idle", 0) + "}"},
       ""},
      {"diagnostics", "diagnostics", {R"({"id":1,"ok":true,"result":["a","b"]})"}, false, 0,
       {R"({"id":1,"ok":true,"result":["a","b"]})"}, ""},
      {"a refused command", "recheck", {R"({"id":1,"ok":false,"code":"unknown_command","error":"неизвестная команда"})"},
       false, 1, {R"({"id":1,"ok":false,"error":"неизвестная команда","code":"unknown_command"})"}, ""},
      {"a carriage return before the newline", "recheck", {"{\"id\":1,\"ok\":true}\r"}, false, 0,
       {R"({"id":1,"ok":true})"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ctlFollow(c.cmd, c.lines, c.close, c.status == 1 && !c.close ? 300ms : 5s);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ctlWithoutClock(r.out), c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CtlFollow, ConnectThatNeverEndsTimesOutAtTheLimit) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = ctlFollow("connect", {R"({"id":1,"ok":true,"result":{"attempt":3}})", ctlEventLine(2, "connecting", 3)},
                     false, 300ms);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "канал закрыт: read unix: i/o timeout\n");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
}

TEST(CtlFollow, LimitPassingBetweenTwoLinesEndsWithFour) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::atomic<int64_t> skewMinutes{0};
  service::CtlEnv env;
  env.now = [&] { return std::chrono::steady_clock::now() + std::chrono::minutes(skewMinutes.load()); };
  std::jthread service([&] {
    vesk::testing::LineClient peer(sv[1]);
    peer.send(std::string(R"({"id":1,"ok":true,"state":)") + ctlState(1, "idle", 0) + "}\n");
    std::this_thread::sleep_for(100ms);
    // The client's clock passes its limit while it waits; this line then is its last.
    skewMinutes = 60;
    peer.send(ctlEventLine(2, "connecting", 1) + "\n");
    peer.closedByPeer(10s);
  });
  auto r = ctlCapture([&] { return service::waitControlReply(sv[0], "watch", env.now() + 30s, env); });
  ::close(sv[0]);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ctlWithoutClock(r.out), (std::vector<std::string>{R"({"id":1,"ok":true,"state":)" + ctlState(1, "idle", 0) + "}",
                                                             "state " + ctlState(2, "connecting", 1)}));
}

TEST(CtlFollow, RepliesUpToOneMebibyteALine) {
  constexpr size_t kMiB = 1 << 20;
  auto padded = [](size_t length) {
    std::string head = R"({"id":1,"ok":true)";
    return head + std::string(length - head.size() - 1, ' ') + "}";
  };
  // The longest line that fits, sent together with more lines behind it.
  auto r = ctlFollow("watch", {padded(kMiB - 1), ctlEventLine(1, "idle", 0)}, true, 5s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "канал закрыт: EOF\n");
  EXPECT_EQ(ctlWithoutClock(r.out), (std::vector<std::string>{R"({"id":1,"ok":true})", "state " + ctlState(1, "idle", 0)}));
  // One byte more ends the client, whether or not the newline has arrived.
  for (bool withNewline : {true, false}) {
    auto r2 = ctlFollow("status", {padded(kMiB)}, true, 5s, withNewline);
    EXPECT_EQ(r2.status, 1);
    EXPECT_EQ(r2.err, "канал закрыт: bufio: buffer full\n");
    EXPECT_EQ(r2.out, "");
  }
}
