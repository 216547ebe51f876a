// The updater's records: its reportable state, the answer to "update-apply" and
// the job record kept in each job directory as "job.json".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktopupdate/manifest.h"

namespace vesk::desktopupdate {

// Update state: "idle", "checking", "downloading", "current", "ready",
// "applying", "error". Every member has an initialiser: a state is built naming
// only the members it sets (State{.Status = "idle"}).
struct State {
  std::string Status{};
  std::string Version{};
  int64_t Received = 0;
  int64_t Bytes = 0;
  std::string Code{};

  bool operator==(const State&) const = default;
};

struct ApplyResult {
  std::string Job{};
  std::string Waiter{};
};

// Job phases in their normal order, then the failure phase.
namespace phase {
inline constexpr const char* kDownload = "download";
inline constexpr const char* kReady = "ready";
inline constexpr const char* kScheduled = "scheduled";
inline constexpr const char* kSwitching = "switching";
inline constexpr const char* kHelper = "helper";
inline constexpr const char* kInstalled = "installed";
inline constexpr const char* kDone = "done";
inline constexpr const char* kFailed = "failed";
}  // namespace phase

struct Job {
  int64_t Schema = 1;
  std::string Current;
  std::string Platform;
  std::string App;
  int64_t OwnerUID = 0;
  int64_t ClientPID = 0;
  std::string Phase;
  Release Target;

  bool operator==(const Job&) const = default;
};

// Empty fields of State and ApplyResult are left out, as their readers expect.
nlohmann::ordered_json toJSON(const State& s);
nlohmann::ordered_json toJSON(const ApplyResult& r);
nlohmann::ordered_json toJSON(const Job& j);

// Decodes the fields by type only; the content rules belong to readJob.
std::optional<Job> jobFromJSON(std::string_view text);

}  // namespace vesk::desktopupdate
