// A throw-away root laid out like the Mac paths the service checks, under /tmp.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/random.h"
#include "platform/paths.h"

namespace vesk::testing {

// Builds a directory tree on disk with fixed modes and fills `paths` with the matching names, so a
// test can spoil one entry and watch a check react. Folders come first, then the /var/run link,
// which needs /var, then the core files, which need `coreDir`. The destructor deletes the whole
// tree.
struct SandboxRoot {
  SandboxRoot() {
    root = std::filesystem::temp_directory_path() / ("vesk-root-" + *vesk::randHex(6));
    auto r = root.string();
    paths.library = r + "/Library";
    paths.appSupport = r + "/Library/Application Support";
    paths.supportDir = r + "/Library/Application Support/VESK";
    paths.helperDir = paths.supportDir + "/helper";
    paths.coreDir = paths.helperDir + "/core";
    paths.logDir = paths.supportDir + "/logs";
    paths.privateDir = r + "/private";
    paths.privateVar = r + "/private/var";
    paths.privateVarRun = r + "/private/var/run";
    paths.privateSocketDir = r + "/private/var/run/vesk";
    paths.varRun = r + "/var/run";
    paths.socketDir = r + "/var/run/vesk";
    // The chmod gives each folder exactly 0755, whatever the umask. `logDir` and the socket
    // folders are left out, so a test finds them absent at first.
    for (const auto& d : {r, paths.library, paths.appSupport, paths.supportDir, paths.helperDir, paths.coreDir,
                          paths.privateDir, paths.privateVar, paths.privateVarRun, r + "/var"}) {
      std::filesystem::create_directories(d);
      ::chmod(d.c_str(), 0755);
    }
    ::chown(paths.privateVarRun.c_str(), 0, 1);
    // Both spellings lead to one place: a file under `socketDir` also shows under
    // `privateSocketDir`.
    std::filesystem::create_symlink(paths.privateVarRun, paths.varRun);
    for (const char* f : {"xray", "sing-box", "geoip.dat", "geosite.dat"}) {
      std::string p = paths.coreDir + "/" + f;
      std::ofstream(p) << "core";
      bool program = std::string(f) == "xray" || std::string(f) == "sing-box";
      ::chmod(p.c_str(), program ? 0755 : 0644);
    }
  }
  ~SandboxRoot() { std::filesystem::remove_all(root); }
  std::filesystem::path root;
  vesk::platform::Paths paths;
};

}  // namespace vesk::testing
