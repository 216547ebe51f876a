// Every fixed absolute path and outside tool of the service, with its production
// value. Code takes the values it needs from a Paths passed in; tests and the
// sandboxed demo build their own Paths (or lay these paths out in a private mount
// namespace) instead of touching the real ones.
#pragma once

#include <string>

namespace vesk::platform {

struct Paths {
  // Product locations.
  std::string library = "/Library";
  std::string appSupport = "/Library/Application Support";
  std::string supportDir = "/Library/Application Support/VESK";
  std::string logDir = "/Library/Application Support/VESK/logs";
  std::string logName = "service.log";
  std::string helperDir = "/Library/Application Support/VESK/helper";
  std::string coreDir = "/Library/Application Support/VESK/helper/core";
  std::string updatesRoot = "/Library/Application Support/VESK/updates";
  std::string updaterDir = "/Library/Application Support/VESK/updater";
  std::string applications = "/Applications";
  std::string appBundle = "/Applications/VESK.app";
  std::string launchDaemons = "/Library/LaunchDaemons";
  std::string servicePlist = "/Library/LaunchDaemons/app.vesk.macos.service.plist";
  std::string recoveryPlist = "/Library/LaunchDaemons/app.vesk.macos.update-recovery.plist";

  // Control socket: socketDir + "/" + uid + ".sock". /var/run is a link to
  // /private/var/run on macOS; both names are checked.
  std::string privateDir = "/private";
  std::string privateVar = "/private/var";
  std::string varRun = "/var/run";
  std::string privateVarRun = "/private/var/run";
  std::string socketDir = "/var/run/vesk";
  std::string privateSocketDir = "/private/var/run/vesk";

  // Outside tools, always started by absolute path.
  std::string scutil = "/usr/sbin/scutil";
  std::string dscacheutil = "/usr/bin/dscacheutil";
  std::string killall = "/usr/bin/killall";
  std::string ps = "/bin/ps";
  std::string netstat = "/usr/sbin/netstat";
  std::string launchctl = "/bin/launchctl";
  std::string codesign = "/usr/bin/codesign";
  std::string plutil = "/usr/bin/plutil";
  std::string chmod = "/bin/chmod";
  std::string open = "/usr/bin/open";
  std::string bash = "/bin/bash";
  std::string sh = "/bin/sh";

  // The fixed environment of every outside tool.
  std::string toolPATH = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

  std::string logFile() const { return logDir + "/" + logName; }
  std::string socketPath(unsigned uid) const {
    return socketDir + "/" + std::to_string(uid) + ".sock";
  }

  static const Paths& production() {
    static const Paths p;
    return p;
  }
};

}  // namespace vesk::platform
