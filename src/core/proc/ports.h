// Local-network helpers every core start needs: free loopback ports, waiting for
// a core's port to accept connections, and whether the tunnel adapter is up.
#pragma once

#include <functional>
#include <string>

#include "common/context.h"
#include "common/error.h"

namespace vesk::core {

// Tags of the three ways waitTCP can fail besides the context ending.
inline constexpr const char* kTagProcessExited = "core.process-exited";
inline constexpr const char* kTagPortTimeout = "core.port-timeout";
inline constexpr const char* kErrProcessExited = "процесс завершился";
inline constexpr const char* kErrPortTimeout = "порт не открылся вовремя";
inline constexpr const char* kErrNoFreePort = "нет свободного локального порта";

// The time-out error of waitTCP, recognised by identity with isPortTimeout.
Error errPortTimeout();
bool isPortTimeout(const Error& e);
bool isProcessExited(const Error& e);

struct WaitTCPOptions {
  Duration dialLimit = std::chrono::milliseconds(500);
  Duration pollEvery = std::chrono::milliseconds(150);
  // A core usually opens its port within tens of milliseconds of its start, so
  // the pauses begin this short and double, but only up to fastStep until the
  // pauses add up to fastFor: a port that opens at 31 ms is then seen by 38 ms,
  // not at the 62 ms of a doubling left alone. After that they double up to
  // pollEvery, which stays the step of a slow start. Zero pauses pollEvery from
  // the first.
  Duration firstStep = std::chrono::milliseconds(2);
  Duration fastStep = std::chrono::milliseconds(8);
  Duration fastFor = std::chrono::milliseconds(500);
  // The pause between dials (the context's sleep when empty).
  SleepFn sleep;
};

// Waits until `address` ("127.0.0.1:PORT") accepts a TCP connection. Ends with
// "процесс завершился" as soon as alive() is false, with the context's error
// when it ends, and with "порт не открылся вовремя" after `limit`.
Status waitTCP(const Context& ctx, const std::string& address, Duration limit, const std::function<bool()>& alive,
               WaitTCPOptions opt = {});

// A TCP port on 127.0.0.1 that was free a moment ago.
Result<int> freePort();
// A port on 127.0.0.1 that was free for both TCP and UDP a moment ago.
Result<int> freeUDPTCP();

// The interface exists and is up.
bool TunUp(const std::string& name);

}  // namespace vesk::core
