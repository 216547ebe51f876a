#include "core/netctl/system_dns.h"

#include <algorithm>
#include <thread>

#include "common/format.h"
#include "common/random.h"

namespace vesk::core {

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Calls fn for every line of text, without its line feed.
template <class F>
void eachLine(std::string_view text, F fn) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    fn(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// "utun" and a decimal number below 65535, with no sign or leading zeros.
bool validTunName(std::string_view name) {
  if (!name.starts_with("utun")) return false;
  std::string_view num = name.substr(4);
  if (num.empty() || num.size() > 5) return false;
  if (num.size() > 1 && num[0] == '0') return false;
  long v = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v < 65535;
}

bool validLeaseID(std::string_view id) {
  return id.size() == 16 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes the entry through the owning session and waits for it to be gone,
// then flushes the caches. Each stage is bounded, so a stuck scutil costs at
// most a few seconds and never blocks the caller for good.
void cleanup(systemDNSLease& lease, const darwinDNSOwner& owner, const std::string& key, const darwinDNSControl& c) {
  cleanupStep(lease, "owner", [&] {
    // The write runs on a task of its own: a session that stops reading must not
    // hold the cleanup. Killing the session ends a stuck write (EPIPE).
    std::jthread writer([owner, key] {
      if (owner.write) (void)owner.write("remove " + key + "\nquit\n");
      if (owner.closeInput) owner.closeInput();
    });
    if (!owner.done->wait(Context().withTimeout(c.closeWait))) {
      if (owner.closeInput) owner.closeInput();
      if (owner.kill) owner.kill();
      // A killed session ends at once; the bound only keeps a session the kill
      // could not reach from holding the caller.
      owner.done->wait(Context().withTimeout(c.closeWait));
    }
    if (owner.closeInput) owner.closeInput();
  });
  cleanupStep(lease, "key-removal", [&] {
    if (!c.readKey) return;
    const Context bounded = Context().withTimeout(c.closeWait);
    for (;;) {
      auto out = c.readKey(key);
      if (out && out->find("<dictionary>") == std::string::npos) return;
      if (bounded.done()) return;
      if (c.sleep) c.sleep(bounded, c.pollEvery);
      else bounded.sleepFor(c.pollEvery);
    }
  });
  cleanupStep(lease, "flush", [&] {
    if (c.flush) c.flush();
  });
}

}  // namespace

systemDNSLease::systemDNSLease(std::string key, std::shared_ptr<Event> done, Stop stop)
    : key_(std::move(key)), done_(std::move(done)), stop_(std::move(stop)) {}

systemDNSLease::~systemDNSLease() { Close(); }

void systemDNSLease::Close() {
  std::call_once(once_, [this] {
    if (stop_) stop_(*this);
  });
}

void systemDNSLease::setCleanupLog(logx::LogFn log) {
  std::lock_guard g(mu_);
  cleanupLog_ = std::move(log);
}

logx::LogFn systemDNSLease::cleanupLog() const {
  std::lock_guard g(mu_);
  return cleanupLog_;
}

void cleanupStep(systemDNSLease& lease, std::string_view stage, const std::function<void()>& op) {
  TimePoint start = SteadyClock::now();
  op();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  logx::logf(lease.cleanupLog(), "DNS cleanup stage=%s elapsed_ms=%d", std::string(stage), int64_t(ms));
}

Result<DarwinDNSScriptText> darwinDNSScript(const std::string& tunName, const std::string& leaseID) {
  if (!validTunName(tunName)) return fail(Error(kErrDNSBadInterface));
  if (!validLeaseID(leaseID)) return fail(Error(kErrDNSBadLeaseID));
  DarwinDNSScriptText out;
  out.key = std::string(kDNSKeyPrefix) + tunName + "-" + leaseID + "/DNS";
  out.script = std::string("d.init\n") + "d.add ServerAddresses * " + kAdapterDNS + "\n" +
               "d.add SupplementalMatchDomains * \"\"\n" + "d.add SupplementalMatchOrders * # 0\n" +
               "d.add SupplementalMatchDomainsNoSearch # 1\n" + "d.add InterfaceName " + tunName + "\n" + "add " +
               out.key + " temporary\n";
  return out;
}

bool darwinDNSValueOwned(std::string_view output, std::string_view tunName) {
  bool ifaceMatch = false, inBlock = false, lastIsOurs = false;
  int entries = 0;
  eachLine(output, [&](std::string_view raw) {
    std::string_view line = trimSpace(raw);
    if (line == "ServerAddresses : <array> {") {
      inBlock = true;
      return;
    }
    if (line == "}") {
      inBlock = false;
      return;
    }
    size_t sep = line.find(" : ");
    if (sep == std::string_view::npos) return;
    std::string_view name = line.substr(0, sep), value = line.substr(sep + 3);
    if (name == "InterfaceName") ifaceMatch = value == tunName;
    if (inBlock) {
      ++entries;
      lastIsOurs = name == "0" && value == kAdapterDNS;
    }
  });
  return ifaceMatch && entries == 1 && lastIsOurs;
}

bool darwinVPNDNSSelected(std::string_view output) {
  size_t at = output.find("resolver #1");
  if (at == std::string_view::npos) return false;
  std::string_view part = output.substr(at + std::string_view("resolver #1").size());
  if (size_t next = part.find("resolver #2"); next != std::string_view::npos) part = part.substr(0, next);
  bool found = false, allOurs = true;
  eachLine(part, [&](std::string_view line) {
    if (line.find("nameserver[") == std::string_view::npos) return;
    found = true;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || trimSpace(line.substr(colon + 1)) != kAdapterDNS) allOurs = false;
  });
  return found && allOurs;
}

size_t scutilAnswerEnd(std::string_view output) {
  int depth = 0;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) return std::string_view::npos;  // a line still being written
    std::string_view line = trimSpace(output.substr(start, nl - start));
    start = nl + 1;
    if (line.ends_with("{")) {
      ++depth;
    } else if (line == "}" && depth > 0) {
      if (--depth == 0) return start;
    } else if (depth == 0 && line.find("No such key") != std::string_view::npos) {
      return start;
    }
  }
  return std::string_view::npos;
}

Result<std::shared_ptr<systemDNSLease>> startDarwinSystemDNS(const std::string& tunName, const darwinDNSControl& control,
                                                             const Context& ctx) {
  auto id = randHex(8);
  if (!id) return fail(id.error());
  auto script = darwinDNSScript(tunName, *id);
  if (!script) return fail(script.error());
  if (!control.open) return fail(Error("DNS lease: no scutil session"));
  auto opened = control.open();
  if (!opened) return fail(opened.error());
  darwinDNSOwner owner = std::move(*opened);
  const std::string key = script->key;
  auto lease = std::make_shared<systemDNSLease>(
      key, owner.done, [owner, key, control](systemDNSLease& l) { cleanup(l, owner, key, control); });

  // The session is asked for the entry right after adding it: its answer comes
  // the moment the entry exists, which no poll can learn sooner, and saves a
  // separate read for the first check.
  bool askSession = bool(owner.answer);
  if (auto st = owner.write(script->script + (askSession ? "show " + key + "\n" : "")); !st) {
    lease->Close();
    return fail(st.error());
  }
  TimePoint until = SteadyClock::now() + control.readyWait;
  while (SteadyClock::now() < until) {
    if (owner.done->fired()) break;
    if (ctx.done()) {
      lease->Close();
      return fail(ctx.errOrCanceled());
    }
    std::optional<Result<std::string>> value;
    if (askSession) {
      // At most one pause for the answer; without it the separate read decides.
      askSession = false;
      if (auto said = owner.answer(ctx, std::min(SteadyClock::now() + control.pollEvery, until));
          said && darwinDNSValueOwned(*said, tunName))
        value = std::move(*said);
      if (ctx.done()) continue;
    }
    if (!value && control.readKey) value = control.readKey(key);
    if (value && control.snapshot) {
      if (*value && darwinDNSValueOwned(**value, tunName)) {
        auto resolvers = control.snapshot();
        if (resolvers && darwinVPNDNSSelected(*resolvers)) {
          if (control.flush) control.flush();
          return lease;
        }
      }
    }
    // The pause ends early when the session ends, so a dead session is noticed
    // at the next check rather than after the whole wait.
    owner.done->wait(ctx, std::min(SteadyClock::now() + control.pollEvery, until));
  }
  lease->Close();
  return fail(Error(kErrDNSNotSwitched));
}

Result<std::shared_ptr<systemDNSLease>> startSystemDNS(const std::string& tunName, const Context& ctx) {
  return startDarwinSystemDNS(tunName, darwinDNSControlFor(DarwinDNSTools::from(platform::Paths::production())), ctx);
}

darwinDNSControl darwinDNSControlFor(const DarwinDNSTools& tools) {
  darwinDNSControl c;
  c.open = [tools] { return openDarwinDNSOwner(tools); };
  c.readKey = [tools](const std::string& key) { return readDarwinDNSKey(tools, key); };
  c.snapshot = [tools] { return readDarwinDNS(tools); };
  c.flush = [tools] { flushSystemDNS(tools); };
  return c;
}

}  // namespace vesk::core
