// What a failed attempt leaves for the diagnostics: the last output of the
// process that failed, and why the system path could not be proven.
#include "core/engine.h"
#include "core/session/session.h"

namespace vesk::core {

namespace {

// Limits only what goes to the log; the text handed to setDiag keeps every line the process output
// still holds.
constexpr size_t kLoggedRingLines = 8;

void logTail(const std::shared_ptr<logx::Logger>& log, const std::string& label,
             const std::vector<std::string>& lines) {
  if (!log) return;
  // The size is compared before subtracting because size_t would wrap below zero: 3 lines start at
  // 0, 20 lines start at 12 and log the last eight.
  size_t from = lines.size() > kLoggedRingLines ? lines.size() - kLoggedRingLines : 0;
  for (size_t i = from; i < lines.size(); ++i) log->Printf("%s: %s", label, lines[i]);
}

void appendProc(std::vector<std::string>& out, const std::shared_ptr<Proc>& p) {
  out.push_back("— " + p->Name + " —");
  auto lines = p->Out.Lines();
  out.insert(out.end(), lines.begin(), lines.end());
}

}  // namespace

// No error means the check got an answer that was still not accepted, hence a mismatch. The order
// matters: an error that carries the Resolve kind and is also a timeout is reported as "dns", not
// "timeout".
std::string darwinSystemVerificationCategory(const std::optional<vesk::Error>& err) {
  if (!err) return "exit_mismatch";
  if (err->has(ErrKind::Resolve)) return "dns";
  if (err->has(ErrKind::TLS)) return "tls";
  if (err->isCanceled()) return "canceled";
  if (err->isTimeout()) return "timeout";
  return "network";
}

// A null process returns before setDiag, so it does not replace diagnostics with an empty list.
void Engine::keepDiag(const std::shared_ptr<Proc>& p) {
  if (!p) return;
  std::vector<std::string> lines;
  appendProc(lines, p);
  setDiag(lines);
  logTail(opt_.Log, p->Name, p->Out.Lines());
}

// The category is recorded even when the session is null or has no processes. Output of both
// processes goes into one list, passed to setDiag in a single call.
void Engine::keepSystemVerificationDiag(const std::shared_ptr<session>& s, const std::optional<vesk::Error>& err) {
  const std::string category = darwinSystemVerificationCategory(err);
  std::vector<std::string> lines = {"— системная проверка —", "category=" + category};
  std::vector<std::shared_ptr<Proc>> procs;
  if (s && s->sb) procs.push_back(s->sb);
  if (s && s->xray) procs.push_back(s->xray);
  for (const auto& p : procs) appendProc(lines, p);
  setDiag(lines);
  for (const auto& p : procs) logTail(opt_.Log, p->Name, p->Out.Lines());
  if (opt_.Log) opt_.Log->Printf("системная проверка: %s", category);
}

}  // namespace vesk::core
