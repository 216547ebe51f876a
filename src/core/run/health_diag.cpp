// Diagnostics of a failed health check: why the system path failed, whether the
// core and the relay still carry traffic on their own, what the service and its
// programs use, and whether the adapter moves packets at all. Written once per
// degraded episode, bounded in time, and never containing addresses.
#include <malloc.h>
#include <sys/resource.h>

#include <cctype>
#include <charconv>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/clock.h"
#include "common/format.h"
#include "core/engine.h"
#include "core/relay/local_relay.h"
#include "core/run/health.h"
#include "core/session/session.h"
#include "platform/neterr.h"

namespace vesk::core {

namespace {

// Signs, points and the empty string all fail, so a placeholder such as "-" never passes for a
// counter.
bool unsignedDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A decimal number as ps prints the CPU share: digits with at most one point.
std::optional<double> decimalNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int points = 0, digits = 0;
  for (char c : s) {
    if (c == '.') {
      ++points;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      ++digits;
    } else {
      // This also turns away forms from_chars would accept, such as "inf", "-1" or "1e5".
      return std::nullopt;
    }
  }
  if (points > 1 || digits == 0) return std::nullopt;
  double v = 0;
  // from_chars ignores the locale, so the point is the decimal separator whatever the system's
  // language.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits on runs of whitespace. The results are views into the line's own buffer and must not
// outlive it.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    // After trailing whitespace i is already at the end and j equals it, so no empty field is
    // added.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

bool healthVerdict(const Result<Trace>& r, const session& s) {
  // The result is tested first because a failed one holds no trace to dereference.
  return r && systemViaTunnel(*r, s.directs(), s.proxy, s.expect);
}

std::vector<std::string> safeTunCounterLines(std::string_view output, const std::string& name) {
  std::vector<std::string> out;
  size_t start = 0;
  // When the output ends in a newline, one last empty line is read and dropped by the field count;
  // start then passes the size and the loop ends.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    auto f = fields(output.substr(start, end - start));
    start = end + 1;
    if (f.size() < 10 || f[0] != name) continue;
    // Counted from the end, because the number of columns before the counters can vary: a row of
    // 11 fields has them from index 3, a row of 10 from index 2.
    const size_t base = f.size() - 8;
    bool numeric = true;
    for (size_t i = base; i < f.size(); ++i) numeric = numeric && unsignedDecimal(f[i]);
    if (!numeric) continue;
    out.push_back(strf("in_packets=%s in_errors=%s in_bytes=%s out_packets=%s out_errors=%s out_bytes=%s "
                       "collisions=%s drops=%s",
                       f[base], f[base + 1], f[base + 2], f[base + 3], f[base + 4], f[base + 5], f[base + 6],
                       f[base + 7]));
  }
  return out;
}

// The first match wins, so the order is part of the result: a dial that timed out is logged as
// "connect", and "timeout" is left for errors that match none of the operations above it.
std::string systemHealthCategory(const std::optional<vesk::Error>& err) {
  if (!err) return "exit_mismatch";
  if (err->has(ErrKind::Resolve)) return "dns";
  if (err->is(neterr::kTLSUnknownAuthority) || err->is(neterr::kTLSHostname) || err->is(neterr::kTLSCertificate) ||
      err->is(neterr::kTLSRecordHeader))
    return "tls";
  if (err->isCanceled()) return "canceled";
  if (err->is(neterr::kOpDial)) return "connect";
  if (err->is(neterr::kOpRead)) return "read";
  if (err->is(neterr::kOpWrite)) return "write";
  if (err->isTimeout()) return "timeout";
  return "network";
}

int liveThreads() {
  std::error_code ec;
  int n = 0;
  // The error_code forms do not throw. If the directory cannot be opened the loop never runs, and
  // the count falls back to 1.
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n > 0 ? n : 1;
}

uint64_t liveHeapBytes() {
  struct mallinfo2 mi = ::mallinfo2();
  // Blocks that malloc maps separately are not part of uordblks, so hblkhd is added to it.
  return uint64_t(mi.uordblks) + uint64_t(mi.hblkhd);
}

// Runs the path probes and the resource report at the same time and returns only when all of them
// have ended, so the caller is held for the whole diagnosis.
void Engine::recordHealthFailure(const Context& ctx, const std::shared_ptr<session>& s,
                                 const std::optional<vesk::Error>& err) {
  const auto& log = opt_.Log;
  if (!log || !s) return;
  keepSystemVerificationDiag(s, err);
  // One deadline covers every task below, and it also ends when the caller's context does.
  const Context dctx = ctx.withTimeout(health.waits.diagnostics);

  HealthPathProbe probe = health.pathProbe;
  if (!probe) {
    const TraceEndpoints ep = endpoints;
    probe = [ep](const Context& c, int port, const std::string& user, const std::string& pass) {
      return probeURLs(c, ep.apply(socksTransport(port, user, pass)), kViaSocks, kHealthPathProbeLimit,
                       ep.defaultList);
    };
  }
  struct path {
    const char* name;
    int port;
  };
  // The same probe goes to the core directly and through the relay, so comparing the two log lines
  // shows which of them fails. Without a relay both lines test the core's port.
  const path paths[] = {{"xray", s->socksPort}, {"relay", s->relay ? int(s->relay->ports().first) : s->socksPort}};
  {
    // The threads are joined when this block closes. What they capture by reference is declared
    // outside it, or before this vector, and so outlives them.
    std::vector<std::jthread> tasks;
    for (const auto& p : paths) {
      if (p.port == 0) continue;
      tasks.emplace_back([&, p] {
        const TimePoint started = SteadyClock::now();
        Result<Trace> r = probe(dctx, p.port, s->user, s->pass);
        const bool valid = healthVerdict(r, *s);
        // Stays empty when the probe got an answer but the verdict refused it, which logs the
        // category as "exit_mismatch".
        std::optional<vesk::Error> e;
        if (!r) e = r.error();
        log->Printf("health path=%s valid=%t category=%s elapsed_ms=%d country=%s", p.name, valid,
                    valid ? std::string("ok") : systemHealthCategory(e), millisSince(started),
                    r ? r->Loc : std::string());
      });
    }
    if (s->relay) {
      const RelayHealth h = s->relay->health();
      // With the relay's mutex busy, only the two slot counts are logged.
      if (h.locked)
        log->Printf("health relay closed=%t generation=%d connections=%d slots=%d dns_slots=%d accept_errors=%d",
                    h.closed, h.generation, h.connections, h.slots, h.dnsSlots, h.acceptErrors);
      else
        log->Printf("health relay mutex_busy=true slots=%d dns_slots=%d", h.slots, h.dnsSlots);
    }
    tasks.emplace_back([&] { logHealthResources(dctx, s); });
  }  // every task has ended here
  dctx.cancel();
}

void Engine::logHealthResources(const Context& ctx, const std::shared_ptr<session>& s) {
  const auto& log = opt_.Log;
  if (!log) return;
  // Logged first, since these figures need no outside tool and do not depend on the time left.
  log->Printf("health helper threads=%d heap_bytes=%d", liveThreads(), liveHeapBytes());

  std::error_code ec;
  int64_t open = 0;
  // The count includes the descriptor that this listing itself holds open.
  for (std::filesystem::directory_iterator it("/dev/fd", ec), end; !ec && it != end; it.increment(ec)) ++open;
  rlimit lim{};
  // A listing that broke off would give too low a count, so nothing is logged then.
  if (!ec && ::getrlimit(RLIMIT_NOFILE, &lim) == 0)
    log->Printf("health helper open_files=%d file_limit=%d", open, uint64_t(lim.rlim_cur));

  auto tool = [&](const std::string& path, std::vector<std::string> args) -> std::optional<std::string> {
    // The per-run limit alone is not enough: two ps and two netstat runs at the default 1 second
    // each could take 4 seconds, over the 3 allowed for everything. Once the context is done, no
    // further tool starts.
    if (!health.run || ctx.done()) return std::nullopt;
    platform::ToolRequest req;
    req.path = path;
    req.args = std::move(args);
    req.env = {health.toolPATH};
    req.limit = health.waits.tool;
    auto out = platform::toolOutput(health.run, ctx, req);
    if (!out) return std::nullopt;
    return *out;
  };

  if (s) {
    const std::pair<const char*, std::shared_ptr<Proc>> procs[] = {{kLabelXray, s->xray}, {kLabelSingBox, s->sb}};
    for (const auto& [label, p] : procs) {
      if (!p || p->pid() <= 0 || !p->Alive()) continue;
      auto out = tool(health.ps, {"-p", std::to_string(p->pid()), "-o", "pcpu=,rss=,state="});
      if (!out) continue;
      auto f = fields(*out);
      // Anything but three fields is skipped. An output of "0.3 20480 S" logs cpu_pct=0.3 and
      // rss_kib=20480; the state is required but not logged.
      if (f.size() != 3 || !unsignedDecimal(f[1])) continue;
      auto cpu = decimalNumber(f[0]);
      if (!cpu) continue;
      uint64_t rss = 0;
      auto [ptr, rc] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), rss);
      // The field is all digits by now, so what can still fail is a number too large for 64 bits.
      if (rc != std::errc()) continue;
      log->Printf("health process=%s cpu_pct=%.1f rss_kib=%d", label, *cpu, rss);
    }
  }

  const std::string& name = opt_.TunName;
  // The counters are running totals, so a single sample cannot show whether packets move; the
  // difference between two can.
  for (int sample = 0; sample < 2; ++sample) {
    // The pause is cut short when the context ends, and the second sample is then given up.
    if (sample == 1 && !ctx.sleepFor(health.waits.sampleGap)) break;
    auto out = tool(health.netstat, {"-I", name, "-b", "-n", "-d"});
    if (!out) continue;
    for (const auto& line : safeTunCounterLines(*out, name)) log->Printf("health tun sample=%d %s", sample, line);
  }
}

}  // namespace vesk::core
