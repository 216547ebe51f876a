// Supervision of a live connection: returns the reason the connection was lost.
#include "core/engine.h"
#include "core/session/session.h"

namespace vesk::core {

std::string Engine::watch(const Context& ctx, int64_t, const std::shared_ptr<session>& s) {
  // Every event that can end the connection wakes the same one-slot signal.
  auto wake = std::make_shared<Signal>();
  auto notify = [wake] { wake->notify(); };
  if (s->sb) s->sb->Done().subscribe(notify);
  if (s->xray) s->xray->Done().subscribe(notify);
  if (s->dnsLease) s->dnsLease->Done().subscribe(notify);
  auto reg = ctx.onDone(notify);
  for (;;) {
    if (ctx.done()) return "остановлено";
    if (s->sb && !s->sb->Alive()) {
      keepDiag(s->sb);
      return "адаптер sing-box завершился";
    }
    if (!s->dnsAlive()) return "системный DNS VPN отключён";
    if (s->xray && !s->xray->Alive()) {
      keepDiag(s->xray);
      return "ядро Xray завершилось";
    }
    wake->wait(Context());
  }
}

}  // namespace vesk::core
