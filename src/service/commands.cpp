/*
 * Dispatches the service program's command line. run looks the first argument up in a table of
 * handlers, then tries the macOS roles, and falls back to the usage text. Handlers get the
 * arguments after the command name and return the process exit status: 0 for success, 1 for a
 * failed operation and, in the handlers written here, 2 for wrong use.
 */
#include "service/commands.h"

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>

#include <unistd.h>

#include "desktopupdate/apply.h"
#include "desktopupdate/recovery.h"
#include "service/ctl.h"
#include "service/startup.h"
#include "service/version.h"

namespace vesk::service {

namespace {

using Args = std::vector<std::string>;
using Handler = std::function<int(const Args&)>;

// Text goes out through fwrite rather than as a format string, so a percent sign in an error
// message is printed as it is.
void errLine(const std::string& s) {
  std::string line = s + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

int usage() {
  std::string u = usageText();
  std::fwrite(u.data(), 1, u.size(), stderr);
  return 2;
}

// "apply-desktop-update" and "wait-desktop-update": one job directory.
int jobCommand(const Args& rest, Status (*op)(const desktopupdate::SystemEnv&, const std::string&)) {
  // Exactly one directory is required; with any other count op is not called.
  if (rest.size() != 1) return 2;
  if (!op(desktopupdate::defaultSystemEnv(), rest[0])) {
    errLine("Не удалось завершить обновление VESK");
    return 1;
  }
  return 0;
}

// Built on the first call and shared afterwards, so the iterator that run gets from one call can
// be compared with end() from the next.
const std::map<std::string, Handler>& table() {
  static const std::map<std::string, Handler> t = {
      {"version",
       [](const Args&) {
         std::printf("%s\n", kVersion);
         return 0;
       }},
      {"ctl", [](const Args& rest) { return ctl(rest); }},
      {"apply-desktop-update", [](const Args& rest) { return jobCommand(rest, desktopupdate::ApplyJob); }},
      {"wait-desktop-update", [](const Args& rest) { return jobCommand(rest, desktopupdate::WaitAndLaunch); }},
      {"install-update-recovery",
       [](const Args&) { return desktopupdate::InstallRecovery(desktopupdate::defaultSystemEnv()) ? 0 : 1; }},
      {"remove-update-recovery",
       [](const Args&) { return desktopupdate::RemoveRecovery(desktopupdate::defaultSystemEnv()) ? 0 : 1; }},
      {"recover-desktop-updates",
       [](const Args&) {
         // Recovery works on the shared updates root, so without an effective uid of 0 it stops
         // before building the environment.
         if (::geteuid() != 0) return 1;
         const auto env = desktopupdate::defaultSystemEnv();
         return desktopupdate::RecoverRoot(env, env.paths.updatesRoot) ? 0 : 1;
       }},
      {"console",
       [](const Args&) {
         // The name stays in the table so that it gets this explanation instead of the general
         // usage text.
         errLine("На macOS используйте установленный macos-service; console и allow-any отключены");
         return 2;
       }},
  };
  return t;
}

int macosService(const Args& rest) {
  blockStopSignals();
  // A peer that goes away while the service writes to it (a relay stream closed
  // at a server switch, a probe's TLS connection) is an EPIPE error for that
  // one write, never the end of the service. Children start with default
  // dispositions again.
  ::signal(SIGPIPE, SIG_IGN);
  // An error gives status 1, with its message on standard error; a normal return gives 0.
  auto r = macOSService(rest);
  if (!r) {
    errLine("служба macOS: " + r.error().message());
    return 1;
  }
  return 0;
}

// The macOS-only roles; consulted after every other name failed to match.
bool platformCommand(const std::string& name, const Args& rest, int* status) {
  // The return value says only whether the name was recognised; the outcome goes to *status, which
  // is left alone when nothing matches.
  if (name == "macos-service") {
    *status = macosService(rest);
    return true;
  }
  if (name == "macos-launch-updated-app") {
    auto owner = parseOwnerUID(rest);
    // The owner id is tested first, so RelaunchOwner is not called when parsing failed. Both cases
    // print the same message and give status 1.
    if (!owner || !desktopupdate::RelaunchOwner(desktopupdate::defaultSystemEnv(), *owner)) {
      errLine("не удалось открыть VESK в пользовательской сессии");
      *status = 1;
    } else {
      *status = 0;
    }
    return true;
  }
  return false;
}

}  // namespace

std::string usageText() {
  std::string u = "vesk-service ";
  u += kVersion;
  u += "\n";
  u += "  install | uninstall | start | stop   (Windows, от администратора)\n";
  u += "  macos-service --owner-uid UID   (macOS, системный LaunchDaemon)\n";
  u += "  console [-core DIR] [-listen ADDR] [-allow-any-client]   разработка Windows/Linux\n";
  u += "  ctl status | watch | disconnect | diagnostics | connect FILE [N]   управление работающей службой\n";
  u += "  version\n";
  return u;
}

// For the arguments "ctl status", cmd is "ctl" and its handler receives just "status". With no
// arguments the usage text is printed and the status is 2, the same as for an unknown name.
int run(const Args& args) {
  if (args.empty()) return usage();
  const std::string& cmd = args[0];
  Args rest(args.begin() + 1, args.end());
  if (auto it = table().find(cmd); it != table().end()) return it->second(rest);
  int status = 0;
  if (platformCommand(cmd, rest, &status)) return status;
  return usage();
}

}  // namespace vesk::service
