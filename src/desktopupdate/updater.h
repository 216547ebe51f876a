// The updater inside the running service: checks the signed manifest in the
// background, downloads and verifies a newer release into a fresh job directory,
// reports progress, hands a ready job to the apply step (a separate root process
// started from the job's own copy of the program) and records the new
// application's acknowledgement.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/task_group.h"
#include "desktopupdate/crypto.h"
#include "desktopupdate/http.h"
#include "desktopupdate/manifest.h"
#include "desktopupdate/records.h"
#include "ipc/updater.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace vesk::desktopupdate {

struct Options {
  std::string Root;
  std::string App;
  std::string Version;
  std::string Platform;
  int64_t OwnerUID = 0;
  // None: the updater makes its own (20-minute limit, redirects refused).
  std::shared_ptr<Client> Fetch;
};

// The waits and the outside effects of the updater, production values by default;
// in-process tests shorten the waits and swap the effects.
struct UpdaterSeams {
  platform::Paths paths = platform::Paths::production();
  Duration checkGap = std::chrono::seconds(60);
  Duration overall = std::chrono::minutes(20);
  Duration manifestMirror = std::chrono::seconds(12);
  Duration archiveMirror = std::chrono::minutes(8);
  Duration idle = std::chrono::seconds(30);
  // The release signing key; empty means the built-in one.
  Bytes key;
  std::function<TimePoint()> now;
  // The running program's absolute path.
  std::function<Result<std::string>()> selfExe;
  std::function<Status(const std::string&)> prepare;
  std::function<Status(const std::string&)> protect;
  std::function<Status(const std::string&)> recover;
  // Starts the apply step (program, arguments) detached; it must outlive us.
  // Default: startDetached with the updater's own reaper.
  std::function<Status(const std::string&, const std::vector<std::string>&)> startBroker;
};

// Reaps the children it is handed as they exit, so that none lingers as a zombie
// while this process runs. Destruction stops the watch at once: a child still
// running then is left to outlive us.
class ChildReaper {
 public:
  ChildReaper() = default;
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;
  void adopt(platform::Child child);

 private:
  static void watch(platform::Child& c, const Context& ctx);
  // One watch per child; the group's end (with the reaper) ends them all.
  TaskGroup watches_;
};

inline constexpr int64_t kDownloadChunk = 262144;
inline constexpr const char* kBrokerCommand = "apply-desktop-update";

class Updater : public ipc::Updater {
 public:
  static Result<std::shared_ptr<Updater>> New(Options o, UpdaterSeams s = {});
  ~Updater() override;

  State snapshot();
  State check();
  Result<ApplyResult> apply(int64_t clientPID);

  nlohmann::ordered_json Snapshot() override { return toJSON(snapshot()); }
  nlohmann::ordered_json Check() override { return toJSON(check()); }
  Result<nlohmann::ordered_json> Apply(int64_t clientPID) override;
  bool Ack(const std::string& appVersion) override;

  // Waits until no download task runs (tests and shutdown).
  void waitIdle();
  // The directory of the job the last download staged ("" if none).
  std::string jobDir();

 private:
  Updater(Options o, UpdaterSeams s, Bytes key);
  Status download(const Context& ctx);
  Status fetchArchive(const Context& ctx, const Release& r, const std::string& dest);
  void setState(State s);

  Options o_;
  UpdaterSeams s_;
  Bytes key_;
  std::mutex mu_;
  State state_{"idle", "", 0, 0, ""};
  std::string job_;
  bool busy_ = false;
  std::optional<TimePoint> lastCheck_;
  std::condition_variable_any idleCv_;
  CancelScope life_{Context()};
  std::jthread task_;
  ChildReaper reaper_;
};

// Writes JSON compactly and atomically (see common/atomic_file.h).
Status writeUpdateJSON(const std::string& path, const nlohmann::json& value);

// /proc/self/exe on Linux; the program's own path elsewhere.
Result<std::string> executablePath();

// Starts a program in a new session with the fixed tool environment, no input or
// output, and does not wait for it; `reaper` reaps it should it end while we run.
Status startDetached(const std::string& path, const std::vector<std::string>& args, ChildReaper& reaper);

}  // namespace vesk::desktopupdate
