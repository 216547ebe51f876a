// An installed product under a temp directory, with the fake macOS tools
// (tests/fakes/mactools) behind the tool paths: a signed VESK.app of one version,
// its helper directory and launch definition, and a "service" really started by
// the fake launchctl. Releases of another version are built, signed and packed
// the way the release tooling would, and staged as a scheduled job.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "desktopupdate/crypto.h"
#include "desktopupdate/job_dir.h"
#include "desktopupdate/ops.h"
#include "desktopupdate/signing.h"
#include "desktopupdate/tarball.h"
#include "platform/linkmode.h"
#include "support/scratch_dir.h"

namespace vesk::desktopupdate::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A missing file gives an empty string, which installed() and appLog() rely on. Reading to the end
// also suits /proc files, which report a size of zero.
inline std::string readAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
// Creates missing parent directories and then sets the exact mode, whatever the umask.
inline void writeAll(const std::string& p, const std::string& data, mode_t mode = 0644) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  ::chmod(p.c_str(), mode);
}

// The uid of the app's owner, also used as the gid when files are handed over.
inline constexpr int kOwner = 501;

// The versions found in four separate places, so a half-finished update or rollback shows up as a
// mix. An empty field means nothing was found there.
struct Installed {
  std::string app, helper, plist, running;
  bool operator==(const Installed&) const = default;
};
// Lets GoogleTest print readable values when a comparison fails.
inline std::ostream& operator<<(std::ostream& o, const Installed& i) {
  return o << "{app " << i.app << ", helper " << i.helper << ", plist " << i.plist << ", running " << i.running << "}";
}

// Typical use is install() for the old version, stageJob() for the new one, then the code under
// test with env(), and finally installed() compared with all(). Everything is derived from base,
// so several roots can exist side by side.
class MacRoot {
 public:
  // Must stay ahead of base, which is initialised from its path. It is also destroyed after the
  // destructor body, which still reads the state directory.
  vesk::testing::ScratchDir tmp{vesk::testing::kMemoryScratch};
  platform::Paths paths;
  TestKey key;
  std::string base;

  MacRoot() : base(tmp.path()) {
    ::chmod(base.c_str(), 0755);  // the owner's app must reach its bundle
    paths.library = base + "/Library";
    paths.appSupport = paths.library + "/Application Support";
    paths.supportDir = paths.appSupport + "/VESK";
    paths.logDir = paths.supportDir + "/logs";
    paths.helperDir = paths.supportDir + "/helper";
    paths.coreDir = paths.helperDir + "/core";
    paths.updatesRoot = paths.supportDir + "/updates";
    paths.updaterDir = paths.supportDir + "/updater";
    paths.applications = base + "/Applications";
    paths.appBundle = paths.applications + "/VESK.app";
    paths.launchDaemons = paths.library + "/LaunchDaemons";
    paths.servicePlist = paths.launchDaemons + "/app.vesk.macos.service.plist";
    paths.recoveryPlist = paths.launchDaemons + "/app.vesk.macos.update-recovery.plist";
    paths.privateDir = base + "/private";
    // Keeps each tool's file name but moves it into this root's bin directory. The tools not
    // listed, such as bash, keep their default paths.
    for (auto* tool : {&paths.launchctl, &paths.codesign, &paths.plutil, &paths.open, &paths.chmod, &paths.ps}) {
      std::string name = fs::path(*tool).filename().string();
      *tool = base + "/bin/" + name;
    }
    for (auto& d : {paths.supportDir, paths.launchDaemons, paths.applications, paths.privateDir + "/tmp",
                    base + "/bin/mactools.d", base + "/home"}) {
      fs::create_directories(d);
    }
    // Sets the modes explicitly, because create_directories leaves them to the umask and the
    // update code refuses parents that others can write to.
    for (auto& d : {paths.library, paths.appSupport, paths.supportDir, paths.launchDaemons, paths.applications,
                    paths.privateDir, base + "/bin"}) {
      ::chmod(d.c_str(), 0755);
    }
    ::chmod((paths.privateDir + "/tmp").c_str(), 01777);
    ::chown((base + "/home").c_str(), kOwner, kOwner);
    for (auto* tool : {&paths.launchctl, &paths.codesign, &paths.plutil, &paths.open, &paths.chmod, &paths.ps}) {
      // All six names lead to one program, so the name it is called by is what sets the tools
      // apart.
      fs::create_symlink(VESK_FAKE_MACTOOLS, *tool);
    }
  }

  // Services are unloaded before the apps are killed, and both happen while the directory tree
  // still exists.
  ~MacRoot() {
    // Unload whatever the fake launchd runs, then end every stand-in app.
    std::error_code ec;
    // With the error code a missing directory gives an empty loop instead of an exception.
    for (auto& e : fs::directory_iterator(state() + "/loaded", ec)) {
      std::string name = e.path().filename().string();
      // Record names join domain and label with two underscores, and a slash in the domain is
      // stored as one. So "system__app.vesk.macos.service" becomes
      // "system/app.vesk.macos.service", and a domain "gui_501" becomes "gui/501".
      auto sep = name.find("__");
      std::string domain = name.substr(0, sep);
      std::replace(domain.begin(), domain.end(), '_', '/');
      launchctl({"bootout", domain + "/" + name.substr(sep + 2)});
    }
    for (pid_t p : appPids()) ::kill(p, SIGKILL);
  }

  static constexpr const char* kAppDirName = ".vesk-fake-app";
  std::string state() const { return base + "/bin/mactools.d"; }
  // Replaces the whole file, so words set earlier are gone. For example "installer-fails" in the
  // file "switches" makes the bundled installer exit with 3 before it changes anything.
  void setSwitch(const std::string& file, const std::string& words) { writeAll(state() + "/" + file, words); }
  // The stand-in app's own folder in the owner's home under the scratch root.
  std::string appDir() const { return base + "/home/" + kAppDirName; }
  // Empty until the app has written something.
  std::string appLog() const { return readAll(appDir() + "/log"); }
  // writeAll makes the folder as the test's own user, so it is handed to the owner afterwards.
  void appSwitches(const std::string& words) {
    writeAll(appDir() + "/switches", words);
    ::chown(appDir().c_str(), kOwner, kOwner);
  }

  // An environment bound to this root's paths and test key, with short waits so that timeouts can
  // be tested quickly. It holds copies, so changing paths or key later does not affect one already
  // made.
  SystemEnv env() const {
    SystemEnv e;
    e.paths = paths;
    e.key = key.pub();
    e.euid = [] { return uid_t(0); };
    std::string home = base + "/home";
    // Any uid resolves to the same user name and home, with the gid equal to the uid. The home is
    // captured by value, so the function does not depend on this object staying alive.
    e.lookupUser = [home](uid_t uid) -> Result<platform::UserInfo> {
      return platform::UserInfo{std::to_string(uid), std::to_string(uid), "vesk-owner", home};
    };
    e.stopEvery = 20ms;
    e.closeRoundWait = 100ms;
    e.appExitWait = 600ms;
    e.appExitEvery = 20ms;
    e.moveEvery = 10ms;
    // 1500 ms polled every 25 ms leaves room for about 60 looks at the acknowledgement.
    e.ackWait = 1500ms;
    e.ackEvery = 25ms;
    e.launchWait = 1s;
    e.launchEvery = 20ms;
    e.guiWait = 1500ms;
    e.guiEvery = 20ms;
    // Called last, when the paths, the key and the waits above are already in place.
    e.complete();
    return e;
  }

  int launchctl(const std::vector<std::string>& args) const { return tool(paths.launchctl, args); }
  // Returns the tool's exit code, or -1 when it could not be run at all.
  int tool(const std::string& path, const std::vector<std::string>& args) const {
    platform::ToolRequest r;
    r.path = path;
    r.args = args;
    auto res = platform::runTool(Context::background(), r);
    return res ? res->status.code : -1;
  }

  // The bundle of a version: the app stand-in, a framework link, the helper it
  // installs and an installer that installs it as the product's installer does.
  void makeBundle(const std::string& dir, const std::string& version, const std::string& plistVersion = "") {
    const std::string c = dir + "/Contents";
    // plistVersion lets the Info.plist claim a version that differs from the helper and the
    // service definition in the same bundle.
    writeAll(c + "/Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
             "\t<key>CFBundleExecutable</key>\n\t<string>VESK</string>\n"
             "\t<key>CFBundleShortVersionString</key>\n\t<string>" +
                 (plistVersion.empty() ? version : plistVersion) + "</string>\n</dict>\n</plist>\n");
    fs::create_directories(c + "/MacOS");
    // copy_file throws if the target exists, so the bundle directory must be new; both callers
    // clear it first.
    fs::copy_file(VESK_FAKE_APP, c + "/MacOS/VESK");
    ::chmod((c + "/MacOS/VESK").c_str(), 0755);
    writeAll(c + "/Frameworks/A.framework/Versions/A/A", "framework " + version + "\n");
    // A relative link, so it still points inside the bundle after packing and unpacking elsewhere.
    fs::create_symlink("A", c + "/Frameworks/A.framework/Versions/Current");
    // The script turns itself into sleep under the name vesk-service-<version>. installed() reads
    // the version from this text and again from the live process.
    writeAll(c + "/Resources/helper/vesk-service",
             "#!/bin/bash\nexec -a vesk-service-" + version + " /bin/sleep 100000\n", 0755);
    writeAll(c + "/Resources/helper/core/xray", "xray\n", 0755);
    // The version is the second program argument, which is where installed() looks for it.
    writeAll(c + "/Resources/service.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
             "\t<key>Label</key>\n\t<string>app.vesk.macos.service</string>\n"
             "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>" +
                 paths.helperDir + "/vesk-service</string>\n\t\t<string>" + version +
                 "</string>\n\t</array>\n</dict>\n</plist>\n");
    // The paths of this root are written into the script, so a bundle works only with the MacRoot
    // that made it. The unload may fail on a first install and is therefore ignored under "set
    // -e". The definition is written beside the old one and renamed into place, and the service is
    // loaded from it last.
    writeAll(c + "/Resources/macos/install-helper.sh",
             "#!/bin/bash\nset -e\n[ \"$1\" = install ] || exit 64\nbundle=$2 owner=$3\n"
             "helper='" + paths.helperDir + "' plist='" + paths.servicePlist + "' lc='" + paths.launchctl + "'\n"
             "if grep -qw installer-fails '" + state() + "/switches' 2>/dev/null; then exit 3; fi\n"
             "\"$lc\" bootout system/app.vesk.macos.service || true\n"
             "rm -rf \"$helper\"\nmkdir -p \"$helper\"\ncp -R \"$bundle/Contents/Resources/helper/.\" \"$helper/\"\n"
             "printf '{\"ownerUid\":%s}' \"$owner\" > \"$helper/installed.json\"\n"
             "find \"$helper\" -type d -exec chmod 0755 {} +\nchmod 0644 \"$helper/installed.json\"\n"
             "cp \"$bundle/Contents/Resources/service.plist\" \"$plist.new\"\nchmod 0644 \"$plist.new\"\n"
             "mv \"$plist.new\" \"$plist\"\n\"$lc\" bootstrap system \"$plist\"\n",
             0755);
    // Links are tested first because is_directory() follows them and would treat a framework link
    // as a directory.
    for (auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_symlink()) (void)platform::setLinkPermBits(e.path().string(), 0755);
      else if (e.is_directory()) ::chmod(e.path().c_str(), 0755);
    }
    ::chmod(dir.c_str(), 0755);
    // Signing comes after all content and modes are final. The tool creates _CodeSignature, so its
    // modes can only be set afterwards.
    EXPECT_EQ(tool(paths.codesign, {"-s", "-", dir}), 0);
    ::chmod((c + "/_CodeSignature").c_str(), 0755);
    ::chmod((c + "/_CodeSignature/CodeResources").c_str(), 0644);
  }

  // Version `v` installed: bundle, helper, launch definition, service running.
  void install(const std::string& v) {
    // Removes just the old bundle; the installer itself replaces the helper and the service
    // definition.
    fs::remove_all(paths.appBundle);
    makeBundle(paths.appBundle, v);
    EXPECT_EQ(tool(paths.bash, {paths.appBundle + "/" + kInstallerPath, "install", paths.appBundle,
                                std::to_string(kOwner)}),
              0);
  }

  // A signed release of version v packed into a scheduled job for the app `clientPid`.
  std::string stageJob(const std::string& v, int64_t clientPid = 0, const std::string& current = "1.0.0",
                       const std::function<void(const std::string& bundle)>& tamper = {},
                       const std::string& plistVersion = "") {
    // Returns the job directory with release.tar.gz, manifest.json and job.json in it. The default
    // current version 1.0.0 has to be older than v for the job to be valid.
    const std::string stage = base + "/stage-" + v;
    fs::remove_all(stage);
    makeBundle(stage + "/VESK.app", v, plistVersion);
    // Runs after the bundle is signed but before it is packed. The archive hash and the manifest
    // therefore match the altered bundle, and only checks on the unpacked bundle can notice.
    if (tamper) tamper(stage + "/VESK.app");
    std::vector<TarEntry> entries;
    std::vector<fs::path> all;
    for (auto& e : fs::recursive_directory_iterator(stage)) all.push_back(e.path());
    // Directory iteration has no fixed order; sorting puts each directory ahead of its contents
    // and makes the entry order repeatable.
    std::sort(all.begin(), all.end());
    for (auto& p : all) {
      // Names are relative to the stage directory, so they begin with "VESK.app".
      std::string rel = p.lexically_relative(stage).string();
      if (fs::is_symlink(p)) entries.push_back(TarEntry::symlink(rel, fs::read_symlink(p).string()));
      else if (fs::is_directory(p)) entries.push_back(TarEntry::dir(rel + "/"));
      else {
        struct stat st;
        ::stat(p.c_str(), &st);
        // Only the permission bits are packed, without the file type or special bits.
        entries.push_back(TarEntry::file(rel, readAll(p.string()), st.st_mode & 0777));
      }
    }
    (void)PrepareRoot(paths.updatesRoot, paths);
    // The counter gives job-1, job-2 and so on, so repeated calls do not collide.
    const std::string dir = paths.updatesRoot + "/job-" + std::to_string(++jobs_);
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    writeTarGz(dir + "/release.tar.gz", entries);
    // Read back after packing, because the size and hash in the release must describe the finished
    // archive.
    std::string archive = readAll(dir + "/release.tar.gz");
    ::chmod((dir + "/release.tar.gz").c_str(), 0600);
    Release rel{v, expectedArchiveURL(v, "macOS-arm64"), static_cast<int64_t>(archive.size()), sha256Hex(archive)};
    nlohmann::ordered_json m;
    m["schema"] = 1;
    m["releases"]["macos"] = toJSON(rel);
    m["releases"]["windows"] = toJSON(releaseFor(v, "windows"));
    EXPECT_TRUE(writeJSON(dir + "/manifest.json", nlohmann::json::parse(key.envelope(m.dump()))));
    // The same release object goes into the manifest and the job, since verification demands that
    // the two agree.
    Job job{1, current, "macos", paths.appBundle, kOwner, clientPid, "scheduled", rel};
    EXPECT_TRUE(writeJSON(dir + "/job.json", toJSON(job)));
    return dir;
  }

  // What is installed and running, by version.
  Installed installed() const {
    // Reads what is on disk and in /proc, not what the test asked for, so it also shows the result
    // of a failed update.
    Installed i;
    std::string info = readAll(paths.appBundle + "/Contents/Info.plist");
    auto s = info.find("CFBundleShortVersionString");
    if (s != std::string::npos) {
      // The 8 skips "<string>", so "<string>1.3.0</string>" after the key yields "1.3.0".
      auto a = info.find("<string>", s) + 8;
      i.app = info.substr(a, info.find("</string>", a) - a);
    }
    std::string svc = readAll(paths.helperDir + "/vesk-service");
    // "vesk-service-" has 13 characters, and the version runs from there to the next space. The
    // script's "vesk-service-1.3.0 /bin/sleep" gives "1.3.0".
    if (auto p = svc.find("vesk-service-"); p != std::string::npos) i.helper = svc.substr(p + 13, svc.find(' ', p) - p - 13);
    std::string plist = readAll(paths.servicePlist);
    if (auto p = plist.find("vesk-service</string>"); p != std::string::npos) {
      // The search starts at the program path, so the next string element is the version argument.
      auto a = plist.find("<string>", p) + 8;
      i.plist = plist.substr(a, plist.find("</string>", a) - a);
    }
    // A freshly started service is a shell for a moment before it becomes itself.
    for (int tries = 0; tries < 200 && i.running.empty(); ++tries) {
      // At 10 ms a turn the 200 tries wait about two seconds at most.
      if (tries > 0) std::this_thread::sleep_for(10ms);
      std::string rec = readAll(state() + "/loaded/system__app.vesk.macos.service");
      int sup = 0, prog = 0;
      std::istringstream(rec) >> sup >> prog;
      // No record, or one without a program pid, means that no service is running, so there is
      // nothing to wait for and the field stays empty.
      if (prog <= 0) break;
      std::string cmd = readAll("/proc/" + std::to_string(prog) + "/cmdline");
      // The arguments in cmdline are separated by NUL bytes, so this keeps the first, the name
      // given by "exec -a".
      cmd = cmd.substr(0, cmd.find('\0'));
      if (cmd.starts_with("vesk-service-")) i.running = cmd.substr(13);
    }
    return i;
  }
  // The state expected after a clean install or update to v, for comparison with installed().
  static Installed all(const std::string& v) {
    return Installed{.app = v, .helper = v, .plist = v, .running = v};
  }

  // Processes running the stand-in app from anywhere under this root.
  std::vector<pid_t> appPids() const {
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc", ec)) {
      // Names that are not numbers, such as "self", convert to 0 and are skipped.
      pid_t p = std::atoi(e.path().filename().c_str());
      if (p <= 0) continue;
      // A process may end between the listing and this read; its own error code lets the scan go
      // on without it.
      std::error_code ec2;
      auto exe = fs::read_symlink(e.path() / "exe", ec2).string();
      // The slash after base keeps out a root whose path merely starts the same, as /x/ab does for
      // /x/a.
      if (!ec2 && exe.starts_with(base + "/") && exe.find("/Contents/MacOS/") != std::string::npos) out.push_back(p);
    }
    return out;
  }

  // The names come in no particular order, and a missing root gives an empty list.
  std::vector<std::string> jobs() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(paths.updatesRoot, ec)) out.push_back(e.path().filename().string());
    return out;
  }

 private:
  int jobs_ = 0;
};

}  // namespace vesk::desktopupdate::testing
