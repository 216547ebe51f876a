// Start-up of the service for one owner, serving, and the fixed shutdown order.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "ipc/server.h"
#include "platform/paths.h"
#include "service/leftovers.h"

namespace vesk::service {

Result<uint32_t> parseOwnerUID(const std::vector<std::string>& args);
Status verifyMacCore(const platform::Paths& paths);
Result<std::string> availableTunName();

// The facilities start-up consults; production values by default, replaceable in tests.
struct StartupEnv {
  platform::Paths paths = platform::Paths::production();
  std::function<uid_t()> euid;
  // Ends when the service must stop; by default SIGINT or SIGTERM.
  std::function<void(const Context& stop, std::function<void()> stopNow)> watchStop;
  // Stopping the outside programs a killed service left running.
  LeftoverSeams leftovers;
};

// Runs the service until a stop; the error of a failed start or serve.
Status macOSService(const std::vector<std::string>& args, StartupEnv env = {});

// Serves until the listener fails or `stop` ends; closes the server and shuts the
// engine down in that order.
Status serveUntilStopped(const std::shared_ptr<ipc::Server>& server, std::shared_ptr<ipc::Listener> listener,
                         const Context& stop, const std::shared_ptr<core::Engine>& engine,
                         const std::shared_ptr<logx::Logger>& log);

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it starts
// later); waitSignal then receives them.
void blockStopSignals();
// Returns when SIGINT or SIGTERM arrives, or when `ctx` ends.
void waitSignal(const Context& ctx);

}  // namespace vesk::service
