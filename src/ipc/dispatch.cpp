/*
 * Answers one request with one response: dispatch looks the command up in a fixed table, applies
 * that row's rules and calls its handler. The row decides whether the call holds the command lock
 * and whether it is turned away while an update is being applied, so the handlers check neither.
 * They keep no state of their own, working on the engine and the optional updater from the
 * server's configuration, and build replies that carry the request's id. Dispatch owns the request
 * by value, which lets a handler move fields out of it.
 */
#include <array>
#include <string_view>

#include "common/format.h"
#include "ipc/server.h"
#include "logx/redact.h"

namespace vesk::ipc {

namespace {

Response answer(int64_t id) {
  Response r;
  r.ID = id;
  r.OK = true;
  return r;
}

Response refuse(int64_t id, std::string code, std::string text = {}) {
  Response r;
  r.ID = id;
  r.OK = false;
  r.Code = std::move(code);
  r.Error = std::move(text);
  return r;
}

// With no updater nothing can be applying. A snapshot that is not an object counts as not
// applying, and testing that first keeps value() from throwing on it.
bool applying(const std::shared_ptr<Updater>& u) {
  if (!u) return false;
  auto snap = u->Snapshot();
  return snap.is_object() && snap.value("status", "") == "applying";
}

using Handler = Response (*)(const Server::Config& cfg, Request& req);

Response hello(const Server::Config& cfg, Request& req) {
  nlohmann::json info = {{"protocol", "1"},
                          {"service", cfg.AppVer},
                          {"desktopUpdate", cfg.Update != nullptr},
                          {"desktopFeatures", true},
                          {"fastSwitch", true}};
  Response r = answer(req.ID);
  // The sorted json is dumped and parsed again, so the ordered result lists its keys
  // alphabetically, "desktopFeatures" first, not in the order written above.
  r.Result = nlohmann::ordered_json::parse(info.dump());
  r.State = cfg.Engine->state();
  return r;
}

Response status(const Server::Config& cfg, Request& req) {
  Response r = answer(req.ID);
  r.State = cfg.Engine->state();
  return r;
}

Response diagnostics(const Server::Config& cfg, Request& req) {
  Response r = answer(req.ID);
  r.Result = nlohmann::ordered_json(cfg.Engine->Diagnostics());
  return r;
}

Response startConnect(const Server::Config& cfg, Request& req) {
  core::ConnectRequest c;
  c.config = std::move(req.Config);
  c.profile = std::move(req.Profile);
  c.expect = std::move(req.Expect);
  c.kill = req.Kill;
  c.switchable = req.Switchable;
  c.fastSwitch = req.FastSwitch;
  c.serverHosts = std::move(req.ServerHosts);
  c.killApps = std::move(req.KillApps);
  c.exclusions = {std::move(req.DirectDomains), std::move(req.DirectApps)};
  auto n = cfg.Engine->connect(c);
  if (!n) {
    std::optional<vesk::Error> err = n.error();
    // The engine's message goes through Redact before it reaches the client, while the code is
    // derived from the error itself.
    return refuse(req.ID, core::ErrorCode(err), logx::Redact(n.error().message()));
  }
  Response r = answer(req.ID);
  r.Result = nlohmann::ordered_json{{"attempt", *n}};
  return r;
}

Response disconnect(const Server::Config& cfg, Request& req) {
  cfg.Engine->Disconnect();
  Response r = answer(req.ID);
  r.State = cfg.Engine->state();
  return r;
}

Response recheck(const Server::Config& cfg, Request& req) {
  cfg.Engine->Recheck();
  return answer(req.ID);
}

// The update commands answer only where the service can update itself.
Response noUpdater(int64_t id) { return refuse(id, "update_unavailable", "Обновление службы пока недоступно"); }

Response updateCheck(const Server::Config& cfg, Request& req) {
  if (!cfg.Update) return noUpdater(req.ID);
  Response r = answer(req.ID);
  r.Result = cfg.Update->Check();
  return r;
}

Response updateStatus(const Server::Config& cfg, Request& req) {
  if (!cfg.Update) return noUpdater(req.ID);
  Response r = answer(req.ID);
  r.Result = cfg.Update->Snapshot();
  return r;
}

Response updateApply(const Server::Config& cfg, Request& req) {
  if (!cfg.Update) return noUpdater(req.ID);
  core::State st = cfg.Engine->state();
  // Being idle is not enough, since a blocked state refuses too. Dispatch runs this handler and
  // "connect" under the same lock, so no connect request can slip in between this check and Apply.
  if (st.Status != core::EngineStatus::Idle || st.Blocked)
    return refuse(req.ID, "vpn_busy", "Обновление дождётся отключения VPN");
  auto res = cfg.Update->Apply(req.ClientPID);
  if (!res) return refuse(req.ID, "update_failed", "Не удалось подготовить обновление");
  Response r = answer(req.ID);
  r.Result = *res;
  return r;
}

Response updateAck(const Server::Config& cfg, Request& req) {
  if (!cfg.Update) return noUpdater(req.ID);
  Response r = answer(req.ID);
  r.Result = nlohmann::ordered_json{{"acknowledged", cfg.Update->Ack(req.AppVersion)}};
  return r;
}

Response measureStart(const Server::Config& cfg, Request& req) {
  auto started = cfg.Engine->StartMeasure(req.Config, req.Expect);
  // Any failure to start gets this one reply; the engine's own error is not passed on.
  if (!started) return refuse(req.ID, "measure_unavailable", "Отключите VPN для проверки сервера");
  Response r = answer(req.ID);
  r.Result = core::toJSON(*started);
  return r;
}

Response measureStatus(const Server::Config& cfg, Request& req) {
  Response r = answer(req.ID);
  r.Result = core::toJSON(cfg.Engine->MeasureStatus());
  return r;
}

// What a command may do, beside what it does: whether it waits for the command
// lock (the reading commands never wait behind a slow command), and whether it
// is refused while an update is being applied, with which text.
struct Command {
  std::string_view name;
  bool locked;
  bool refusedWhileApplying;
  // May be empty: the refusal then carries only its code, because encodeResponse leaves out an
  // empty error.
  std::string_view busyText;
  Handler handle;
};

constexpr std::string_view kUpdateBusy = "VESK устанавливает обновление";

// The size must equal the number of rows. A spare entry would have an empty name and a null
// handler, and a request with an empty command would match it.
constexpr std::array<Command, 12> kCommands = {{
    {"hello", false, false, {}, hello},
    {"status", false, false, {}, status},
    {"diagnostics", false, false, {}, diagnostics},
    {"connect", true, true, kUpdateBusy, startConnect},
    {"disconnect", true, false, {}, disconnect},
    {"recheck", true, false, {}, recheck},
    {"update-check", true, false, {}, updateCheck},
    {"update-status", true, false, {}, updateStatus},
    {"update-apply", true, false, {}, updateApply},
    {"update-ack", true, false, {}, updateAck},
    {"measure-start", true, true, {}, measureStart},
    {"measure-status", true, true, {}, measureStatus},
}};

}  // namespace

Response Server::dispatch(Request req) {
  const Command* cmd = nullptr;
  for (const auto& c : kCommands)
    if (c.name == req.Cmd) cmd = &c;
  std::unique_lock g(commandMu_, std::defer_lock);
  // An unknown command waits its turn as a known one would.
  if (!cmd || cmd->locked) g.lock();
  if (!cmd) return refuse(req.ID, "unknown_command", "неизвестная команда");
  // Checked after the lock is taken: a "connect" that waited behind "update-apply" sees the state
  // that command left. The lock is held until the handler returns.
  if (cmd->refusedWhileApplying && applying(cfg_.Update))
    return refuse(req.ID, "update_busy", std::string(cmd->busyText));
  return cmd->handle(cfg_, req);
}

}  // namespace vesk::ipc
