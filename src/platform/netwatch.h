// Changes of the machine's physical network: a default route or an interface
// address that appears, disappears or moves. On Linux a netlink subscription
// (the same source as the route dump) in the calling thread's network
// namespace; the callback runs on the watcher's own thread once a burst of
// changes has settled, so one move of the default route is one call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace vesk::platform {

struct NetWatchOptions {
  // Interfaces whose changes are not the physical network's (the tunnel's own
  // adapter above all: bringing it up must not look like a network change).
  std::vector<std::string> ignore;
  // Quiet time that ends a burst, and the longest a burst may delay the call.
  Duration settle = std::chrono::milliseconds(200);
  Duration maxDelay = std::chrono::seconds(1);
};

// What one netlink message says, for the filter (exposed for tests and fuzzing).
struct NetChange {
  enum class Kind { None, DefaultRoute, Address, Link };
  Kind kind = Kind::None;
  unsigned ifindex = 0;  // 0 when the message names none
  std::string ifname;    // link messages: the interface's name
};
// Reads the rtnetlink messages of one datagram. Messages that are cut short end
// the reading; messages of no interest come back as Kind::None and are left out.
std::vector<NetChange> parseNetChanges(std::string_view datagram);

// Decides, from the changes of one datagram, whether the physical network
// changed; keeps the interface names it learns so that a change on an adapter
// that has already gone is still recognised as the adapter's.
class NetChangeFilter {
 public:
  explicit NetChangeFilter(std::vector<std::string> ignore) : ignore_(std::move(ignore)) {}
  bool relevant(const std::vector<NetChange>& changes);
  // Resolves an interface index to a name (the live system by default).
  std::function<std::optional<std::string>(unsigned)> nameOf;

 private:
  std::optional<std::string> name(unsigned index);
  std::vector<std::string> ignore_;
  std::map<unsigned, std::string> names_;
};

class NetWatch {
 public:
  ~NetWatch();
  NetWatch(const NetWatch&) = delete;
  NetWatch& operator=(const NetWatch&) = delete;
  // How many settled changes have been reported.
  uint64_t reported() const;

 private:
  friend Result<std::unique_ptr<NetWatch>> watchNetwork(std::function<void()> onChange, NetWatchOptions opt);
  NetWatch() = default;
  void loop(std::function<void()> onChange, NetWatchOptions opt);
  int sock_ = -1;
  int wake_ = -1;
  std::atomic<uint64_t> reported_{0};
  std::thread thread_;
};

// Starts watching. Errors: the subscription could not be opened.
Result<std::unique_ptr<NetWatch>> watchNetwork(std::function<void()> onChange, NetWatchOptions opt = {});

// The system's announcements of network interfaces appearing, changing or going
// (on Linux a netlink link subscription in the calling thread's network
// namespace; on macOS the route socket announces interfaces the same way), so
// that a wait for an interface ends when the system says so rather than at its
// next poll. One waiter at a time; no thread of its own.
class LinkWatch {
 public:
  ~LinkWatch();
  LinkWatch(const LinkWatch&) = delete;
  LinkWatch& operator=(const LinkWatch&) = delete;
  // Waits until an announcement arrives that the previous wait has not taken,
  // the context ends or `until` passes; true on an announcement (or when some
  // were lost, since any of them may have been the one waited for).
  bool wait(const Context& ctx, TimePoint until);

 private:
  friend Result<std::unique_ptr<LinkWatch>> watchLinks();
  LinkWatch() = default;
  // Takes every queued message; true when one of them was an announcement.
  bool drain();
  int sock_ = -1;
  int wake_ = -1;
  std::vector<char> buf_;
};

// Starts listening. Errors: the subscription could not be opened.
Result<std::unique_ptr<LinkWatch>> watchLinks();

}  // namespace vesk::platform
