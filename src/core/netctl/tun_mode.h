// The adapter's rule mode, switched over sing-box's loopback control interface:
// "tunnel" while the connection works, "lost" while it is down and chosen
// programs are to be blocked (everything else then leaves directly).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "core/proc/proc.h"
#include "logx/logger.h"

namespace vesk::core {

inline constexpr const char* kModeTunnel = "tunnel";
inline constexpr const char* kModeLost = "lost";
inline constexpr const char* kErrModeUnavailable = "управление адаптером недоступно";

inline constexpr auto kModeRequestLimit = std::chrono::seconds(2);
inline constexpr size_t kModeAnswerCap = 65536;
inline constexpr auto kModeReadyLimit = std::chrono::seconds(4);
inline constexpr auto kModeReadyPoll = std::chrono::milliseconds(100);

class tunMode {
 public:
  tunMode(int port, std::string secret) : port(port), secret(std::move(secret)) {}

  const int port;
  const std::string secret;
  // When set, apply calls it instead of the HTTP exchange.
  std::function<Status(const std::string& mode)> set;

  // Waits of ready, and the clock and sleep it uses; tests replace them.
  Duration readyLimit = kModeReadyLimit;
  Duration readyPoll = kModeReadyPoll;
  std::function<TimePoint()> now = [] { return SteadyClock::now(); };
  SleepFn sleep = realSleep;

  // One exchange with "/configs"; the answer body of a 2xx status.
  Result<std::string> request(const std::string& method, const std::string* body = nullptr) const;
  // The adapter's current mode ("" when the answer names none).
  Result<std::string> current() const;
  // Switches to `mode` and checks that the adapter reports it.
  Status apply(const std::string& mode) const;
  // Waits (4 s at most) until the freshly started adapter answers in mode "tunnel".
  Status ready(const Context& ctx, const std::function<bool()>& alive) const;

 private:
  friend bool enterLost(const std::shared_ptr<tunMode>&, const logx::LogFn&);
  friend Status leaveLost(const std::shared_ptr<tunMode>&, const logx::LogFn&);
  std::mutex mu_;
  bool lost_ = false;
  bool broken_ = false;
};

// A record for a new adapter: a loopback port that was free a moment ago and
// a secret of 16 random bytes in lowercase hexadecimal.
Result<std::shared_ptr<tunMode>> prepareTunMode();

// Holds the adapter in mode "lost"; true when it now is. Without a record, or
// once a mode change has failed, false.
bool enterLost(const std::shared_ptr<tunMode>& mode, const logx::LogFn& log);
// Returns the adapter to mode "tunnel" after a successful enterLost.
Status leaveLost(const std::shared_ptr<tunMode>& mode, const logx::LogFn& log);

// What the mode operations need of a connection's session; the session of the
// connection attempt carries the same fields.
struct TunSession {
  std::shared_ptr<tunMode> mode;     // absent unless programs are blocked on a loss
  std::shared_ptr<Proc> singBox;     // the adapter's program
  std::string tunName;
  logx::LogFn log;
};

inline bool enterLost(TunSession& s) { return enterLost(s.mode, s.log); }
inline Status leaveLost(TunSession& s) { return leaveLost(s.mode, s.log); }

// Whether a failed or lost connection keeps its adapter: only with blocking on
// a loss, only while the adapter is up and its program runs; whole-network
// blocking keeps it as it is, program blocking switches it to "lost".
bool holdTun(TunSession& s, bool blockOnLoss, bool wholeNetwork,
             const std::function<bool(const std::string&)>& tunUp);

}  // namespace vesk::core
