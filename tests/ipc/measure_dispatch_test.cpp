// "measure-start" and "measure-status" through dispatch: the answers as they go
// on the wire, the refusal while an update is being applied (with a stand-in
// updater) and while a connection is up.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "ipc/server.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace {

// `applying` is the switch the tests flip: Snapshot turns it into the status "applying" or
// "ready".
class StandInUpdater : public ipc::Updater {
 public:
  std::atomic<bool> applying{false};
  std::atomic<int> snapshots{0};
  nlohmann::ordered_json Snapshot() override {
    ++snapshots;
    return {{"status", applying ? "applying" : "ready"}, {"version", "0.5.0"}};
  }
  nlohmann::ordered_json Check() override { return Snapshot(); }
  Result<nlohmann::ordered_json> Apply(int64_t) override { return fail("not here"); }
  bool Ack(const std::string&) override { return false; }
};

nlohmann::json profile() {
  using J = nlohmann::json;
  J user = {{"id", "b831381d-6324-4d53-ad4f-8cda48b30811"}, {"encryption", "none"}};
  // J::array makes the one-element lists explicit, since bare braces around a single JSON value
  // can be taken as a copy of that value.
  J server = {{"address", "nl.example.com"}, {"port", 443}, {"users", J::array({user})}};
  J outbound = {{"protocol", "vless"}, {"settings", {{"vnext", J::array({server})}}}};
  return {{"remarks", "nl"}, {"outbounds", J::array({outbound})}};
}

class MeasureDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Options o;
    // No core program and no trace endpoint: a job ends at once with
    // "probe_start", and nothing it sends can leave loopback.
    o.CoreDir = "/nonexistent/vesk-measure-core";
    core::EngineSeams seams;
    // A connection attempt only waits until its context is done. The engine thus stays in the
    // connecting state for as long as a test needs, without starting a real tunnel.
    seams.runOverride = [](const core::AttemptRequest& r) {
      while (!r.ctx.done()) r.ctx.sleepFor(1s);
    };
    engine_ = core::Engine::NewEngine(o, std::move(seams));
    engine_->endpoints.defaultList = {"https://127.0.0.1:1/cdn-cgi/trace", "https://127.0.0.1:1/cdn-cgi/trace"};
    engine_->endpoints.systemList = engine_->endpoints.defaultList;
    // A short limit for the direct probe helps the job finish within the time the polling test
    // allows.
    engine_->measureTimes.directProbe = 1s;
    ipc::Server::Config cfg;
    cfg.Engine = engine_;
    cfg.Update = updater_;
    cfg.AppVer = "0.4.39";
    cfg.AllowUnauthenticated = true;
    server_ = ipc::Server::New(cfg);
  }
  void TearDown() override { engine_->Shutdown(); }

  // One request line in, one answer line out, as the wire carries them.
  nlohmann::ordered_json ask(const nlohmann::json& request) {
    auto req = ipc::decodeRequest(request.dump());
    EXPECT_TRUE(req) << request.dump();
    // EXPECT_TRUE records the failure but does not stop, so this return keeps an undecoded request
    // from being dereferenced.
    if (!req) return nullptr;
    // ordered_json keeps the members as they came on the wire, so comparing dump() also checks
    // their order and that empty ones are left out.
    return nlohmann::ordered_json::parse(ipc::encodeResponse(server_->dispatch(*req)));
  }

  // The server receives this same object in SetUp, so a change to `applying` in a test takes
  // effect on the next request.
  std::shared_ptr<StandInUpdater> updater_ = std::make_shared<StandInUpdater>();
  std::shared_ptr<core::Engine> engine_;
  std::shared_ptr<ipc::Server> server_;
};

}  // namespace

TEST_F(MeasureDispatch, StatusBeforeAnyJobIsAnEmptyStatus) {
  // With no job yet the status is an empty string, not a missing member or an error.
  auto r = ask({{"id", 3}, {"cmd", "measure-status"}});
  EXPECT_EQ(r.dump(), R"({"id":3,"ok":true,"result":{"status":""}})");
}

TEST_F(MeasureDispatch, StartAnswersCheckingAndStatusLaterTheResult) {
  auto r = ask({{"id", 4}, {"cmd", "measure-start"}, {"config", profile()}, {"expect", nlohmann::json::array({"NL"})}});
  EXPECT_EQ(r.dump(), R"({"id":4,"ok":true,"result":{"status":"checking"}})");
  nlohmann::ordered_json st;
  // The job runs in the background, so its result is polled: 500 rounds of 10 ms, about five
  // seconds of waiting. If it never ends, `st` still says "checking" and the expectations below
  // fail.
  for (int i = 0; i < 500; ++i) {
    st = ask({{"id", 5}, {"cmd", "measure-status"}});
    if (st["result"]["status"] != "checking") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(st["ok"], true);
  EXPECT_EQ(st["result"]["status"], "error");
  EXPECT_EQ(st["result"]["code"], "probe_start");
  EXPECT_GT(st["result"]["checkedAt"].get<int64_t>(), 0);
  // A failed job carries the time of the check but no measured duration.
  EXPECT_FALSE(st["result"].contains("milliseconds"));
}

TEST_F(MeasureDispatch, UpdateBeingAppliedRefusesBothWithoutText) {
  updater_->applying = true;
  // Even reading the status is refused during an update. The answer has a code and no "error"
  // member, unlike the refusal of "connect".
  for (const char* cmd : {"measure-start", "measure-status"}) {
    SCOPED_TRACE(cmd);
    auto r = ask({{"id", 6}, {"cmd", cmd}, {"config", profile()}});
    EXPECT_EQ(r.dump(), R"({"id":6,"ok":false,"code":"update_busy"})");
  }
  // Asked of the engine directly, since dispatch would refuse the question at this point; a
  // default state means that no job was recorded.
  EXPECT_EQ(engine_->MeasureStatus(), core::MeasureState{}) << "no job may start during an update";
  // Once the update is over, the commands work again.
  updater_->applying = false;
  EXPECT_EQ(ask({{"id", 7}, {"cmd", "measure-status"}})["ok"], true);
}

TEST_F(MeasureDispatch, RefusedWhileAConnectionIsUp) {
  // An accepted "connect" is enough for the refusal below: the attempt is still waiting in
  // runOverride and never becomes a working tunnel.
  auto c = ask({{"id", 8}, {"cmd", "connect"}, {"config", profile()}, {"profile", "NL"}});
  ASSERT_EQ(c["ok"], true) << c.dump();
  auto r = ask({{"id", 9}, {"cmd", "measure-start"}, {"config", profile()}});
  EXPECT_EQ(r.dump(),
            R"({"id":9,"ok":false,"error":"Отключите VPN для проверки сервера","code":"measure_unavailable"})");
  EXPECT_EQ(engine_->MeasureStatus(), core::MeasureState{});
  // Reading the last result stays possible while connected.
  EXPECT_EQ(ask({{"id", 10}, {"cmd", "measure-status"}})["ok"], true);
}

TEST_F(MeasureDispatch, AnInvalidProfileIsRefused) {
  // The request decodes, as `ask` expects, so the refusal of the empty outbound list comes from a
  // later check. It shares its code with the refusal during a connection, and it leaves no job
  // behind.
  auto r = ask({{"id", 11}, {"cmd", "measure-start"}, {"config", {{"outbounds", nlohmann::json::array()}}}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["code"], "measure_unavailable");
  EXPECT_EQ(engine_->MeasureStatus(), core::MeasureState{});
}

// cfg.Update stays null here, so dispatch has to cope without an updater to ask. The new server
// replaces the one from SetUp but uses the same engine.
TEST_F(MeasureDispatch, WithoutAnUpdaterTheCommandsStillWork) {
  ipc::Server::Config cfg;
  cfg.Engine = engine_;
  cfg.AppVer = "0.4.39";
  server_ = ipc::Server::New(cfg);
  EXPECT_EQ(ask({{"id", 12}, {"cmd", "measure-status"}}).dump(), R"({"id":12,"ok":true,"result":{"status":""}})");
}

// "connect" through the same dispatch: refused while an update is applied, with
// the engine untouched; an engine refusal keeps its code and text.
TEST_F(MeasureDispatch, ConnectRefusedDuringAnUpdateAndByTheEngine) {
  updater_->applying = true;
  auto r = ask({{"id", 8}, {"cmd", "connect"}, {"config", profile()}, {"profile", "nl"}});
  EXPECT_EQ(r.dump(), R"({"id":8,"ok":false,"error":"VESK устанавливает обновление","code":"update_busy"})");
  // The refusal came before the engine was involved: it is still idle and has counted no attempt.
  EXPECT_EQ(engine_->state().Status, core::EngineStatus::Idle);
  EXPECT_EQ(engine_->state().Attempt, 0);

  updater_->applying = false;
  std::string longName;
  // The letter takes two bytes in UTF-8, so the name is 257 characters but 514 bytes long.
  for (int i = 0; i < 257; ++i) longName += "ж";
  r = ask({{"id", 9}, {"cmd", "connect"}, {"config", profile()}, {"profile", longName}});
  // The engine's error text begins with its code, and the code is also sent as a member of its
  // own.
  EXPECT_EQ(r.dump(),
            R"({"id":9,"ok":false,"error":"config_invalid: слишком длинное имя профиля","code":"config_invalid"})");
  r = ask({{"id", 10}, {"cmd", "connect"}, {"config", profile()}, {"profile", "nl"}});
  // Attempt 1 shows that neither refusal above used up a number.
  EXPECT_EQ(r.dump(), R"({"id":10,"ok":true,"result":{"attempt":1}})");
  // The attempt waits in runOverride, so this state does not depend on timing.
  EXPECT_EQ(engine_->state().Status, core::EngineStatus::Connecting);
}
