// The system DNS lease: a temporary resolver entry in the system configuration's
// dynamic store that points every query at the adapter's DNS address. The entry
// is added through a scutil session that stays open for the life of the lease;
// scutil drops a "temporary" entry when the session that added it ends, so the
// entry vanishes by itself if the service stops or dies.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "core/proc/event.h"
#include "logx/logger.h"
#include "platform/paths.h"
#include "platform/tool.h"

namespace vesk::core {

inline constexpr const char* kAdapterDNS = "172.19.0.2";
inline constexpr const char* kDNSKeyPrefix = "State:/Network/Service/VESK-DNS-";
inline constexpr const char* kErrDNSNotSwitched = "macOS не переключила DNS на VPN";
inline constexpr const char* kErrDNSBadInterface = "invalid DNS tunnel interface";
inline constexpr const char* kErrDNSBadLeaseID = "invalid DNS lease id";

inline constexpr auto kDNSReadyWait = std::chrono::seconds(8);
inline constexpr auto kDNSCloseWait = std::chrono::seconds(2);
inline constexpr auto kDNSPollEvery = std::chrono::milliseconds(100);
inline constexpr auto kDNSReadLimit = std::chrono::seconds(1);
inline constexpr auto kDNSFlushLimit = std::chrono::seconds(2);
inline constexpr auto kDNSOutputDrain = std::chrono::milliseconds(250);

// The owning scutil session.
struct darwinDNSOwner {
  // Writes to the session's standard input.
  std::function<Status(std::string_view)> write;
  // Closes the session's standard input; harmless when repeated.
  std::function<void()> closeInput;
  // Fires when the scutil process has ended.
  std::shared_ptr<Event> done;
  // Sends SIGKILL to the process.
  std::function<void()> kill;
  // The session's next answer to a "show" (the dictionary it printed, or its
  // "No such key"), or nothing when none is complete by `until`, the context or
  // the session ended first, or its output cannot be read. May be empty: the
  // lease then learns of its entry from separate reads only.
  std::function<std::optional<std::string>(const Context&, TimePoint until)> answer;
};

// The operations and waits of a lease; tests replace any of them.
struct darwinDNSControl {
  std::function<Result<darwinDNSOwner>()> open;
  std::function<Result<std::string>(const std::string& key)> readKey;
  std::function<Result<std::string>()> snapshot;
  std::function<void()> flush;
  Duration readyWait = kDNSReadyWait;
  Duration closeWait = kDNSCloseWait;
  Duration pollEvery = kDNSPollEvery;
  // The pause between two checks of the entry's removal.
  SleepFn sleep = realSleep;
};

// Where the three tools live and how bounded runs are made.
struct DarwinDNSTools {
  std::string scutil;
  std::string dscacheutil;
  std::string killall;
  platform::ToolRunner run;

  static DarwinDNSTools from(const platform::Paths& paths);
};

// The service's values: the tools of `tools` and the waits above.
darwinDNSControl darwinDNSControlFor(const DarwinDNSTools& tools);

class systemDNSLease {
 public:
  using Stop = std::function<void(systemDNSLease&)>;
  systemDNSLease(std::string key, std::shared_ptr<Event> done, Stop stop);
  // A lease that was never closed is closed here, so no session outlives it.
  ~systemDNSLease();
  systemDNSLease(const systemDNSLease&) = delete;
  systemDNSLease& operator=(const systemDNSLease&) = delete;

  // Runs the cleanup once; concurrent and later calls wait for that one run.
  void Close();
  static void Close(const std::shared_ptr<systemDNSLease>& l) {
    if (l) l->Close();
  }
  // True until the owning scutil session has ended.
  bool Alive() const { return !done_->fired(); }
  Event& Done() { return *done_; }

  // Where each cleanup stage reports its duration; may be left empty.
  void setCleanupLog(logx::LogFn log);
  logx::LogFn cleanupLog() const;

  // The dynamic-store key of this lease.
  const std::string& key() const { return key_; }

 private:
  std::string key_;
  std::shared_ptr<Event> done_;
  Stop stop_;
  std::once_flag once_;
  mutable std::mutex mu_;
  logx::LogFn cleanupLog_;
};

// The service's lease for the adapter: startDarwinSystemDNS with the production tools.
Result<std::shared_ptr<systemDNSLease>> startSystemDNS(const std::string& tunName, const Context& ctx = Context());
// Starts a lease and waits until macOS has made the adapter's resolver its first
// one. A cancelled `ctx` ends the wait early (the lease is then closed).
Result<std::shared_ptr<systemDNSLease>> startDarwinSystemDNS(const std::string& tunName, const darwinDNSControl& control,
                                                             const Context& ctx = Context());

struct DarwinDNSScriptText {
  std::string script;
  std::string key;
};
Result<DarwinDNSScriptText> darwinDNSScript(const std::string& tunName, const std::string& leaseID);
// The output of "show KEY" describes our entry: the adapter's interface and
// exactly one server address, the adapter's DNS address.
bool darwinDNSValueOwned(std::string_view output, std::string_view tunName);
// The output of "scutil --dns" has the adapter's DNS address as the only name
// server of resolver #1.
bool darwinVPNDNSSelected(std::string_view output);
// Where the first complete answer to a "show" ends in a session's output: after
// the line that closes its outermost dictionary, or after a "No such key" line;
// npos while it is still incomplete. Lines before it that belong to neither
// (a prompt, an error) are part of the answer.
size_t scutilAnswerEnd(std::string_view output);

// Times one cleanup stage and reports it to the lease's cleanup log.
void cleanupStep(systemDNSLease& lease, std::string_view stage, const std::function<void()>& op);

// Starts the owning scutil session (no arguments, input from a pipe, output read
// for its answers).
Result<darwinDNSOwner> openDarwinDNSOwner(const DarwinDNSTools& tools);
// "show KEY" through a bounded scutil run.
Result<std::string> readDarwinDNSKey(const DarwinDNSTools& tools, const std::string& key);
// "scutil --dns" through a bounded run.
Result<std::string> readDarwinDNS(const DarwinDNSTools& tools);
// Runs the command under `limit` on a helper task; returns its standard output,
// or the limit's error as soon as the limit passes, without waiting for the helper.
Result<std::string> boundedDarwinDNSCommand(Duration limit, platform::ToolRequest cmd, const platform::ToolRunner& run);
// Flushes the resolver caches; failures and hangs are ignored after 2 s per tool.
void flushSystemDNS(const DarwinDNSTools& tools);

}  // namespace vesk::core
