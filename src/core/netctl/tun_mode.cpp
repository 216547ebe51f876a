/*
 * Reads and switches the adapter's rule mode over loopback HTTP, and remembers whether the adapter
 * is being held in "lost". Exchanges go through request: current takes the mode out of the answer,
 * apply sends a change and reads it back, and ready polls current after a start. enterLost and
 * leaveLost call apply under mu_ and share lost_ and broken_; one failed change sets broken_ for
 * good, and both refuse from then on. holdTun decides whether a lost connection keeps its adapter,
 * and reaches enterLost only when the whole network is not being blocked.
 */
#include "core/netctl/tun_mode.h"

#include <nlohmann/json.hpp>

#include "common/format.h"
#include "common/random.h"
#include "core/proc/ports.h"
#include "platform/http.h"

namespace vesk::core {

namespace {

// One client for every record: a fresh connection per request, never a proxy,
// and the whole exchange bounded by the request limit.
const platform::HttpTransport& controlTransport() {
  static const platform::HttpTransport tr = [] {
    platform::HttpTransport t;
    t.connectTimeout = kModeRequestLimit;
    return t;
  }();
  return tr;
}

}  // namespace

Result<std::string> tunMode::request(const std::string& method, const std::string* body) const {
  platform::HttpRequest req;
  req.method = method;
  req.url = strf("http://127.0.0.1:%d/configs", port);
  req.headers.emplace_back("Authorization", "Bearer " + secret);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  req.timeout = kModeRequestLimit;
  req.maxBody = kModeAnswerCap;
  // Bound only by the request limit: a mode change must finish even while the
  // caller's own work is being cancelled.
  auto resp = platform::httpDo(Context(), controlTransport(), req);
  if (!resp) return fail(resp.error());
  if (resp->bodyErr) return fail(*resp->bodyErr);
  if (resp->status < 200 || resp->status > 299) return fail(Error(strf("управление адаптером: HTTP %d", resp->status)));
  return std::move(resp->body);
}

Result<std::string> tunMode::current() const {
  auto body = request("GET");
  if (!body) return fail(body.error());
  // Parsing with exceptions off yields a discarded value for malformed text, so a bad answer
  // becomes an error result instead of a throw.
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(Error("управление адаптером: ответ не является объектом JSON"));
  auto it = j.find("mode");
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(Error("управление адаптером: режим в ответе не текст"));
  return it->get<std::string>();
}

Status tunMode::apply(const std::string& mode) const {
  if (set) return set(mode);
  const std::string body = nlohmann::json{{"mode", mode}}.dump();
  if (auto r = request("PATCH", &body); !r) return fail(r.error());
  // A 2xx answer to the PATCH is not taken as proof; the mode is read back. That makes two
  // requests of up to 2 s each, during which enterLost and leaveLost keep mu_ locked.
  auto now = current();
  if (!now) return fail(now.error());
  if (*now != mode) return fail(Error(strf("управление адаптером: режим %q вместо %q", *now, mode)));
  return ok();
}

Status tunMode::ready(const Context& ctx, const std::function<bool()>& alive) const {
  const TimePoint deadline = now() + readyLimit;
  for (;;) {
    Error pending;
    auto mode = current();
    if (mode && *mode == kModeTunnel) return ok();
    pending = mode ? Error(strf("управление адаптером: начальный режим %q", *mode)) : mode.error();
    // Tested only after a query, so even a cancelled ctx gets one attempt, and a query begun just
    // before the deadline may still use its own 2 s. The caller receives the last query's error,
    // not a cancellation.
    if (ctx.done() || (alive && !alive()) || now() >= deadline) return fail(pending);
    if (!sleep(ctx, readyPoll)) return fail(pending);
  }
}

Result<std::shared_ptr<tunMode>> prepareTunMode() {
  auto port = freePort();
  if (!port) return fail(port.error());
  auto secret = randHex(16);
  if (!secret) return fail(secret.error());
  return std::make_shared<tunMode>(*port, *secret);
}

bool enterLost(const std::shared_ptr<tunMode>& m, const logx::LogFn& log) {
  if (!m) return false;
  std::lock_guard g(m->mu_);
  if (m->broken_) return false;
  if (m->lost_) return true;
  // After a failure the real mode is unknown, since the PATCH may have landed before the read-back
  // failed.
  if (auto st = m->apply(kModeLost); !st) {
    m->broken_ = true;
    logx::logf(log, "адаптер: режим защиты программ включить не удалось: %v", st.error());
    return false;
  }
  m->lost_ = true;
  logx::logf(log, "адаптер удержан: выбранные программы заблокированы, остальные идут напрямую");
  return true;
}

Status leaveLost(const std::shared_ptr<tunMode>& m, const logx::LogFn& log) {
  if (!m) return ok();
  std::lock_guard g(m->mu_);
  if (m->broken_) return fail(Error(kErrModeUnavailable));
  // Nothing was held, so this succeeds without a request.
  if (!m->lost_) return ok();
  if (auto st = m->apply(kModeTunnel); !st) {
    m->broken_ = true;
    return fail(st.error());
  }
  m->lost_ = false;
  logx::logf(log, "адаптер: трафик возвращён в туннель");
  return ok();
}

bool holdTun(TunSession& s, bool blockOnLoss, bool wholeNetwork,
             const std::function<bool(const std::string&)>& tunUp) {
  if (!blockOnLoss) return false;
  if (!tunUp || !tunUp(s.tunName)) return false;
  if (!s.singBox || !s.singBox->Alive()) return false;
  // Needs no mode change, so it works without a tunMode record.
  if (wholeNetwork) return true;
  return enterLost(s);
}

}  // namespace vesk::core
