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

bool applying(const std::shared_ptr<Updater>& u) {
  if (!u) return false;
  auto snap = u->Snapshot();
  return snap.is_object() && snap.value("status", "") == "applying";
}

}  // namespace

Response Server::dispatch(Request req) {
  const int64_t id = req.ID;
  // Reading commands never wait behind a slow command.
  if (req.Cmd == "hello") {
    nlohmann::json hello = {{"protocol", "1"},
                            {"service", cfg_.AppVer},
                            {"desktopUpdate", cfg_.Update != nullptr},
                            {"desktopFeatures", true},
                            {"fastSwitch", true}};
    Response r = answer(id);
    r.Result = nlohmann::ordered_json::parse(hello.dump());
    r.State = cfg_.Engine->state();
    return r;
  }
  if (req.Cmd == "status") {
    Response r = answer(id);
    r.State = cfg_.Engine->state();
    return r;
  }
  if (req.Cmd == "diagnostics") {
    Response r = answer(id);
    r.Result = nlohmann::ordered_json(cfg_.Engine->Diagnostics());
    return r;
  }

  std::lock_guard g(commandMu_);
  const auto& up = cfg_.Update;
  if (req.Cmd == "connect") {
    if (applying(up)) return refuse(id, "update_busy", "VESK устанавливает обновление");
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
    auto n = cfg_.Engine->connect(c);
    if (!n) {
      std::optional<vesk::Error> err = n.error();
      return refuse(id, core::ErrorCode(err), logx::Redact(n.error().message()));
    }
    Response r = answer(id);
    r.Result = nlohmann::ordered_json{{"attempt", *n}};
    return r;
  }
  if (req.Cmd == "disconnect") {
    cfg_.Engine->Disconnect();
    Response r = answer(id);
    r.State = cfg_.Engine->state();
    return r;
  }
  if (req.Cmd == "recheck") {
    cfg_.Engine->Recheck();
    return answer(id);
  }
  if (req.Cmd == "update-check" || req.Cmd == "update-status" || req.Cmd == "update-apply" ||
      req.Cmd == "update-ack") {
    if (!up) return refuse(id, "update_unavailable", "Обновление службы пока недоступно");
    Response r = answer(id);
    if (req.Cmd == "update-apply") {
      core::State st = cfg_.Engine->state();
      if (st.Status != core::EngineStatus::Idle || st.Blocked)
        return refuse(id, "vpn_busy", "Обновление дождётся отключения VPN");
      auto res = up->Apply(req.ClientPID);
      if (!res) return refuse(id, "update_failed", "Не удалось подготовить обновление");
      r.Result = *res;
    } else if (req.Cmd == "update-check") {
      r.Result = up->Check();
    } else if (req.Cmd == "update-status") {
      r.Result = up->Snapshot();
    } else {
      r.Result = nlohmann::ordered_json{{"acknowledged", up->Ack(req.AppVersion)}};
    }
    return r;
  }
  if (req.Cmd == "measure-start" || req.Cmd == "measure-status") {
    if (applying(up)) return refuse(id, "update_busy");
    Response r = answer(id);
    if (req.Cmd == "measure-status") {
      r.Result = core::toJSON(cfg_.Engine->MeasureStatus());
      return r;
    }
    auto started = cfg_.Engine->StartMeasure(req.Config, req.Expect);
    if (!started) return refuse(id, "measure_unavailable", "Отключите VPN для проверки сервера");
    r.Result = core::toJSON(*started);
    return r;
  }
  return refuse(id, "unknown_command", "неизвестная команда");
}

}  // namespace vesk::ipc
