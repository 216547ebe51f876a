// Fast server switching: a live switchable connection keeps its adapter, routes,
// system resolver and loopback relay; only the Xray core behind the relay is
// replaced. The new core is proven beside the old one, the relay is pointed at
// it, the whole system path is proven again, and only then is the old core
// retired. Anything that fails points the relay back and keeps the old server.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/queue.h"
#include "common/task_group.h"
#include "core/attempt.h"
#include "core/proc/ports.h"
#include "core/probe/probe.h"
#include "core/proc/proc.h"
#include "core/relay/local_relay.h"

namespace vesk::core {

class Engine;
struct session;

inline constexpr const char* kSwitchErrorCode = "server_unreachable";
inline constexpr const char* kSwitchErrorMessage = "Не удалось переключить сервер. Прежнее подключение сохранено";

struct switchRequest {
  int64_t attempt = 0;
  TimePoint started;
  nlohmann::json config;
  std::string profile;
  std::vector<std::string> expect;
  std::vector<std::string> domains;
  Context ctx;
  std::function<void()> cancel;
};

struct switchSnapshot {
  std::string user;
  std::string pass;
  Trace direct;
  Trace directOther;  // the direct exit of the other address family, if learnt
};

struct preparedSwitch {
  std::shared_ptr<Proc> process;
  relayBackend backend;
  Trace proxy;
};

struct switchResult {
  std::shared_ptr<switchRequest> request;
  std::shared_ptr<preparedSwitch> prepared;
  std::optional<Error> err;
};

// Retries a probe up to three times while its failures look transient.
Result<Trace> switchProbe(const Context& ctx, const std::function<Result<Trace>(const Context&)>& probe,
                          const SwitchWaits& waits = {});
// Cancellation: no; end of stream, ECONNRESET, EPIPE or a time-out: yes.
bool transientSwitchProbe(const Error& err);
// Waits for the new core's port under the port limit; "процесс завершился" when
// `alive` turns false first.
Status waitSwitchPort(const Context& ctx, const std::string& address, const std::function<bool()>& alive,
                      const SwitchWaits& waits = {});

// The switch side of one supervision loop: registers the session, takes switch
// requests, runs a preparation task per request and finishes each switch when
// its result arrives. Everything runs on the supervising task except the
// preparation tasks. Does nothing for a session without a relay.
class FastSwitcher {
 public:
  FastSwitcher(Engine& e, const Context& ctx, const std::shared_ptr<session>& s, std::shared_ptr<Signal> wake);
  // Unregisters, waits for the preparation tasks and stops every prepared core
  // still queued.
  ~FastSwitcher();
  FastSwitcher(const FastSwitcher&) = delete;
  FastSwitcher& operator=(const FastSwitcher&) = delete;

  // Takes the pending requests and results; true when a switch was finished
  // (confirmed or abandoned) in this call.
  bool poll();

 private:
  void startPreparation(std::shared_ptr<switchRequest> req);

  Engine& e_;
  Context ctx_;
  std::shared_ptr<session> s_;
  std::shared_ptr<Signal> wake_;
  bool active_ = false;
  std::shared_ptr<BoundedQueue<switchResult>> results_;
  // The preparation tasks; they watch their request's context, not the group's.
  TaskGroup tasks_;
};

}  // namespace vesk::core
