// Server measurement: while no VPN is up, one server profile is checked in the
// background with a core of its own on fresh loopback ports, and the desktop
// application polls for the result. Nothing of it touches the system's routing,
// resolver or adapters. At most one job runs at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "core/proc/event.h"

namespace vesk::core {

using namespace std::chrono_literals;

// The result record the application sees.
struct MeasureState {
  std::string Status;        // "" before the first job, "checking", "available" or "error"
  int64_t Milliseconds = 0;  // "available": the probe through the server, whole milliseconds
  std::string Country;       // "available": the exit's country as the trace endpoint reported it
  int64_t CheckedAt = 0;     // Unix milliseconds at which the job finished
  std::string Code;          // "error": why
  bool operator==(const MeasureState&) const = default;
};

// "status" always, every other key only when set.
nlohmann::ordered_json toJSON(const MeasureState& m);

inline constexpr const char* kMeasureChecking = "checking";
inline constexpr const char* kMeasureAvailable = "available";
inline constexpr const char* kMeasureError = "error";

// Result codes of a finished job.
inline constexpr const char* kMeasureProbeStart = "probe_start";
inline constexpr const char* kMeasureConfigInvalid = "config_invalid";
inline constexpr const char* kMeasureCancelled = "cancelled";
inline constexpr const char* kMeasureServerUnreachable = "server_unreachable";
inline constexpr const char* kMeasureExitUnconfirmed = "exit_unconfirmed";
inline constexpr const char* kMeasureUnexpectedExit = "unexpected_exit";

// Refusals of StartMeasure (never shown to the user).
inline constexpr const char* kMeasureBusy = "vpn_busy";
inline constexpr const char* kMeasureBadProfile = "invalid_config";

// The job's fixed waits; tests shorten them.
struct MeasureWaits {
  Duration job = 25s;          // the whole job
  Duration directProbe = 8s;   // the user's own exit
  Duration coreReady = 8s;     // the measurement core's SOCKS port
  Duration socksProbe = 12s;   // the probe through the server
  Duration coreGrace = 2s;     // stopping the measurement core
};

// The engine's single measurement slot.
struct measureJob {
  mutable std::mutex mu;  // independent of the engine's other locks
  MeasureState state;
  // The current (or last) job's context and completion signal; absent before
  // the first job, kept after it ends (cancelling or waiting then does nothing).
  std::optional<Context> cancel;
  std::shared_ptr<Event> done;
  // The job's task; the next start or a stop joins it once it has ended.
  std::shared_ptr<std::jthread> task;
};

}  // namespace vesk::core
