// Core processes: the Xray core and sing-box run as children of the service
// with a fixed environment, a fixed identity, their configuration on standard
// input and their output kept in a small ring for diagnostics.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "core/proc/event.h"
#include "logx/logger.h"
#include "platform/process.h"

namespace vesk::core {

// The user and group a core runs as; it gets no supplementary groups.
struct ProcessIdentity {
  uint32_t UID = 0;
  uint32_t GID = 0;
};

inline constexpr const char* kLabelXray = "xray";
inline constexpr const char* kLabelXrayCheck = "xray-check";
inline constexpr const char* kLabelSingBox = "sing-box";

// Lines of output kept per process.
inline constexpr size_t kProcRingLines = 60;
// How long output may still be collected after the process has exited.
inline constexpr auto kProcDrainLimit = std::chrono::seconds(2);

// How long Stop waits after SIGKILL: the exit, then the drain.
inline constexpr auto kProcKillWait = kProcDrainLimit + std::chrono::seconds(3);

// Error texts of this layer.
inline constexpr const char* kErrCoreMissingPrefix = "не найден файл ядра ";
inline constexpr const char* kErrBadCoreEnv = "недопустимая переменная окружения ядра";
inline constexpr const char* kErrXrayIdentity = "Xray на macOS требует непривилегированного владельца";

// The fixed environment every core starts with, before the caller's extras.
const std::vector<std::string>& fixedCoreEnvironment();

class Proc {
 public:
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  const std::string Name;  // the label given at start
  logx::Ring Out{kProcRingLines};

  pid_t pid() const { return pid_; }
  // True until the process has exited and its output has been collected.
  bool Alive() const { return !done_->fired(); }
  // Fires once, when the process has exited and its output has been collected.
  Event& Done() { return *done_; }
  // The exit error ("exit status 1", "signal: killed"); none for status 0 or
  // while running.
  std::optional<Error> err() const;
  // The exit code; -1 when a signal ended it; nullopt while running.
  std::optional<int> exitCode() const;

  // SIGTERM, then SIGKILL when the grace period passes; waits for the exit (after
  // SIGKILL at most kProcKillWait).
  // Acts only once: a concurrent second call returns when the first has
  // finished, later calls return at once. Safe on an absent process.
  void Stop(Duration grace);
  static void Stop(const std::shared_ptr<Proc>& p, Duration grace) {
    if (p) p->Stop(grace);
  }

 private:
  friend Result<std::shared_ptr<Proc>> startProcAs(const std::string&, const std::string&,
                                                   const std::vector<std::string>&,
                                                   const std::vector<std::string>&, const std::string&,
                                                   const std::optional<ProcessIdentity>&);
  Proc(std::string name, platform::Child child);
  void waitLoop();

  platform::Child child_;
  pid_t pid_ = -1;
  // Shared with the waiter so that firing stays safe even when a subscriber
  // lets go of the last reference to this Proc.
  std::shared_ptr<Event> done_ = std::make_shared<Event>();
  mutable std::mutex mu_;
  std::optional<platform::ExitStatus> status_;
  std::once_flag once_;
  std::jthread waiter_;
};

// Starts a core. Checks, in order: the program exists ("не найден файл ядра " +
// label), the extra environment entries are allowed for the label, and the
// identity fits the label (an Xray core only as a non-root user, sing-box only
// as the service itself). Nothing is started when a check fails. The working
// directory is the program's directory; `input` is the standard input. Returns
// as soon as the process runs.
Result<std::shared_ptr<Proc>> startProcAs(const std::string& label, const std::string& path,
                                          const std::vector<std::string>& args,
                                          const std::vector<std::string>& extraEnv, const std::string& input,
                                          const std::optional<ProcessIdentity>& identity);

}  // namespace vesk::core
