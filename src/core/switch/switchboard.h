// The fast switcher's bookkeeping, a component with its own lock: which live
// session accepts switches, the one pending switch, the request queue handed to
// the supervising loop, and what the diagnostics show of switches (the last
// failed switch's reason and the statistics lines). Nothing here waits, and
// nothing here takes another lock: the engine may call it while holding its
// state lock, never the other way round.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/queue.h"
#include "core/attempt.h"

namespace vesk::core {

struct session;
struct switchRequest;

// A connect request offered to the live switchable connection.
struct SwitchOffer {
  nlohmann::json config;
  std::string profile;
  std::vector<std::string> expect;
  std::vector<std::string> domains;
  // The request's fast-switch policy, and every server host it reaches.
  std::string policy;
  std::vector<std::string> hosts;
};

class Switchboard {
 public:
  static constexpr size_t kStats = 32;

  // The supervising loop of a session with a relay accepts switches from open
  // until close; `wake` is notified when a request is queued.
  void open(const std::shared_ptr<session>& s, const Context& ctx, std::shared_ptr<Signal> wake);
  // Closes `s`'s registration (nothing for another session): a pending switch
  // is cancelled after its target is written into the session, so the recovery
  // that follows reconnects to what the user switched to.
  void close(const std::shared_ptr<session>& s);
  // A live session is registered.
  bool accepting() const;

  // Queues `offer` as switch number `attempt` when the registered session is
  // live, has the same policy and already reaches every host; a newer request
  // replaces an older one. The request and the loop's wake, or nothing.
  struct Queued {
    std::shared_ptr<switchRequest> request;
    std::shared_ptr<Signal> wake;
  };
  std::optional<Queued> offer(const SwitchOffer& offer, int64_t attempt);
  // The queued request, if any (taken by the supervising loop).
  std::shared_ptr<switchRequest> take();
  // Cancels the pending switch and drops a queued request.
  void cancel();
  // `req` is the pending switch.
  bool pending(const std::shared_ptr<switchRequest>& req) const;

  // A statistics line while `req` is pending and its context live.
  void record(const std::shared_ptr<switchRequest>& req, const std::string& text, Duration took);
  // While `req` is pending: `reason` becomes the failed switch's reason and a
  // statistics line; false otherwise.
  bool failed(const std::shared_ptr<switchRequest>& req, const std::string& reason, Duration took);
  // While `req` is pending: a statistics line, and the switch is cancelled
  // (abandoned) or ends as done (confirmed); false otherwise.
  bool abandon(const std::shared_ptr<switchRequest>& req, const std::string& text, Duration took);
  bool confirm(const std::shared_ptr<switchRequest>& req, const std::string& text, Duration took);

  // A statistics line from outside a switch.
  void addStat(std::string line);
  // A new set of failure diagnostics has no failed switch's reason behind it.
  void forgetReason();
  // The failed switch's reason (when one is kept), then the statistics lines.
  std::vector<std::string> diagnostics() const;

 private:
  void statLocked(const switchRequest& req, const std::string& text, Duration took);
  void cancelPendingLocked();
  void dropQueuedLocked();

  // Guards every field below. Written by connect (offer, under the engine's
  // operation and state locks), by the supervising task (open, close, failed,
  // abandon, confirm, take) and by the stop of an attempt (cancel).
  mutable std::mutex mu_;
  std::shared_ptr<BoundedQueue<std::shared_ptr<switchRequest>>> queue_ =
      std::make_shared<BoundedQueue<std::shared_ptr<switchRequest>>>(1);
  std::shared_ptr<session> owner_;
  std::optional<Context> ctx_;
  std::string policy_;
  std::set<std::string> hosts_;
  std::shared_ptr<switchRequest> pending_;
  std::shared_ptr<Signal> wake_;
  // A failed switch's reason takes the place of the one before it, so a client
  // that keeps retrying never grows the diagnostics.
  std::optional<std::string> reason_;
  std::vector<std::string> stats_;
};

}  // namespace vesk::core
