// What the control channel needs of the desktop updater. The service passes none
// until an updater exists; the update commands then answer "update_unavailable".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "common/error.h"

namespace vesk::ipc {

class Updater {
 public:
  virtual ~Updater() = default;
  // The update state as its JSON record ("status", "version", ...).
  virtual nlohmann::ordered_json Snapshot() = 0;
  virtual nlohmann::ordered_json Check() = 0;
  // The ApplyResult record ("job", "waiter"), or the failure.
  virtual Result<nlohmann::ordered_json> Apply(int64_t clientPID) = 0;
  virtual bool Ack(const std::string& appVersion) = 0;
};

}  // namespace vesk::ipc
