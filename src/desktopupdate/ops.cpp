/*
 * Carries out the system side of an update: checking and copying trees, running system tools,
 * swapping the application, and backing up, stopping and restoring the helper service. SystemEnv
 * supplies the tools, clock and signals, and complete() must fill its gaps before they are used.
 * InstallCandidate stages a checked copy next to the application and then renames it into place.
 * RestoreHelper reads back the names BackupHelper wrote in the job directory, so the two must
 * change together. Tree checks and copies share walkTree, which visits a directory before its
 * contents.
 */
#include "desktopupdate/ops.h"

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <sstream>

#include "common/atomic_file.h"
#include "common/format.h"
#include "desktopupdate/copy_file.h"
#include "desktopupdate/protected.h"
#include "desktopupdate/recovery.h"
#include "desktopupdate/updater.h"
#include "platform/linkmode.h"

namespace vesk::desktopupdate {

namespace {

const std::string kHome = "HOME=/var/empty";

// Errors are dropped because this cleans up after another failure, and that first failure is the
// one to report.
void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".".
std::string parentOf(const std::string& p) {
  auto pos = p.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return p.substr(0, pos);
}

std::string baseOf(const std::string& p) {
  auto pos = p.rfind('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

Result<std::vector<std::string>> listSorted(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(Error::fromErrno(errno, "open " + dir));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, so errno is cleared first to tell them
  // apart, then saved before closedir can change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(Error::fromErrno(err, "read " + dir));
  // Directory order is up to the file system; sorting makes walks visit entries in a repeatable
  // order.
  std::sort(names.begin(), names.end());
  return names;
}

Status walkRec(const std::string& path, const std::string& rel,
               const std::function<Status(const std::string&, const std::string&)>& visit) {
  // The visitor runs before the entry is examined and listed, which lets copyTree create a
  // directory before its children arrive. A failing visit ends the whole walk.
  if (auto r = visit(path, rel); !r) return r;
  struct stat st;
  // lstat reports a link as a link, so the walk never descends through one and cannot leave the
  // tree or loop that way.
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "lstat " + path));
  if (!S_ISDIR(st.st_mode)) return ok();
  auto names = listSorted(path);
  if (!names) return fail(names.error());
  for (const auto& n : *names) {
    // Children of the root drop the "." prefix: "Contents" first, then "Contents/MacOS" one level
    // down.
    if (auto r = walkRec(path + "/" + n, rel == "." ? n : rel + "/" + n, visit); !r) return r;
  }
  return ok();
}

Result<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return fail(Error::fromErrno(errno, "resolve " + p));
  return std::string(buf);
}

}  // namespace

SystemEnv& SystemEnv::complete() {
  if (!run) run = platform::systemToolRunner();
  if (!sleep) sleep = [](Duration d) { (void)realSleep(Context::background(), d); };
  if (!euid) euid = [] { return ::geteuid(); };
  if (!kill) kill = [](pid_t p, int s) { return ::kill(p, s); };
  if (!lookupUser) lookupUser = platform::lookupUser;
  if (!selfExe) selfExe = executablePath;
  // Filled last, so the captured copy already holds the other defaults. Capturing by value keeps
  // the callback usable after this object is gone.
  if (!relaunch) relaunch = [e = *this](int64_t uid) { return RelaunchOwner(e, uid); };
  return *this;
}

Status runFixed(const SystemEnv& env, const std::string& path, const std::vector<std::string>& args) {
  platform::ToolRequest req;
  req.path = path;
  req.args = args;
  req.env = {env.paths.toolPATH, kHome};
  // There are two ways to fail: run's own error when the request could not be carried out, and
  // check's verdict on a tool that ran.
  auto r = env.run(Context::background(), req);
  if (!r) return fail(r.error());
  return r->check(path);
}

Result<std::string> outputFixed(const SystemEnv& env, const std::string& path, const std::vector<std::string>& args,
                                Duration limit) {
  platform::ToolRequest req;
  req.path = path;
  req.args = args;
  req.env = {env.paths.toolPATH, kHome};
  req.limit = limit;
  return platform::toolOutput(env.run, Context::background(), req);
}

Status walkTree(const std::string& root,
                const std::function<Status(const std::string& path, const std::string& rel)>& visit) {
  return walkRec(root, ".", visit);
}

// Accepts a tree whose files and directories pass Protected and whose links are root-owned,
// relative and resolve inside the root. With published set, modes must also let the application's
// owner read it. The first offending entry ends the check.
Status validateProtectedTree(const std::string& root, bool published) {
  if (auto r = Protected(root, true); !r) return r;
  // Links are judged against the root as the kernel sees it, so a root reached
  // through a link of its own (/var on macOS) does not make every link escape.
  auto realRoot = realPath(root);
  if (!realRoot) return fail(realRoot.error());
  return walkTree(root, [&](const std::string& path, const std::string&) -> Status {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "lstat " + path));
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0) return fail("unprotected bundle link", ErrKind::Refused);
      if (published) {
        // Links carry permission bits of their own on macOS, so they are checked apart from the
        // target's mode.
        auto bits = platform::linkPermBits(path);
        if (!bits || *bits != 0755) return fail("bundle link inaccessible to the app owner", ErrKind::Refused);
      }
      char buf[PATH_MAX];
      ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
      // A result that fills the buffer may have been cut short, so it is refused like an empty or
      // absolute target.
      if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] == '/')
        return fail("unsafe bundle link", ErrKind::Refused);
      // Resolving follows the whole chain of links and fails when the target does not exist, so a
      // dangling link is refused too.
      auto resolved = realPath(path);
      if (!resolved) return fail(resolved.error());
      // With a root of /a/b, a link resolving to /a/b/c gives "c" and passes, while /a/c gives
      // "../c" and is refused.
      std::string rel = std::filesystem::path(*resolved).lexically_relative(*realRoot).string();
      if (rel.empty() || rel == ".." || rel.starts_with("../")) return fail("escaping bundle link", ErrKind::Refused);
      return ok();
    }
    const bool dir = S_ISDIR(st.st_mode);
    if (auto r = Protected(path, dir); !r) return r;
    if (published) {
      // The mask keeps the setuid, setgid and sticky bits, so 04755 does not pass as 0755.
      mode_t bits = st.st_mode & 07777;
      bool good = dir ? bits == 0755 : (bits == 0644 || bits == 0755);
      if (!good) return fail("bundle inaccessible to the app owner", ErrKind::Refused);
    }
    return ok();
  });
}

Status preparePublishedTree(const SystemEnv& env, const std::string& root) {
  if (auto r = validateProtectedTree(root, true); !r) return r;
  // On macOS, -N strips access control lists, which the mode checks above do not look at, and -R
  // covers the whole tree.
  return runFixed(env, env.paths.chmod, {"-RN", root});
}

Status publishLinkMode(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
    return fail("published link replaced by a non-link", ErrKind::Refused);
  // A new link's bits depend on the umask on macOS, so they are set explicitly. They are then read
  // back together with the file type, in case the call had no effect or the path changed.
  if (auto r = platform::setLinkPermBits(path, 0755); !r) return r;
  auto bits = platform::linkPermBits(path);
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || !bits || *bits != 0755)
    return fail("published link mode was not restored");
  return ok();
}

// Copies directories, regular files and links into a destination that must not exist yet.
// Ownership is not carried over, and modes are normalised instead of copied. On failure the
// destination is removed, but only if this call created it.
Status copyTree(const std::string& src, const std::string& dst) {
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("copy source is not a directory", ErrKind::Refused);
  std::vector<std::string> dirs;
  bool createdRoot = false;
  Status result = walkTree(src, [&](const std::string& path, const std::string& rel) -> Status {
    const std::string to = rel == "." ? dst : dst + "/" + rel;
    struct stat es;
    if (::lstat(path.c_str(), &es) != 0) return fail(Error::fromErrno(errno, "lstat " + path));
    if (S_ISLNK(es.st_mode)) {
      char buf[PATH_MAX];
      ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
      if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return fail(Error::fromErrno(errno, "readlink " + path));
      // readlink adds no terminator, so the length it returned delimits the target, which is
      // copied as text without being resolved.
      std::string target(buf, static_cast<size_t>(n));
      int rc;
      do rc = ::symlink(target.c_str(), to.c_str());
      while (rc != 0 && errno == EINTR);
      if (rc != 0) return fail(Error::fromErrno(errno, "symlink " + to));
      return publishLinkMode(to);
    }
    if (S_ISDIR(es.st_mode)) {
      // Directories stay closed to others while they are being filled and are opened only after
      // the walk. An existing path makes mkdir fail, so trees are never merged.
      if (::mkdir(to.c_str(), 0700) != 0) return fail(Error::fromErrno(errno, "mkdir " + to));
      if (rel == ".") createdRoot = true;
      dirs.push_back(to);
      return ok();
    }
    // Any execute bit selects 0755: 0700 becomes 0755 and 0600 becomes 0644, the two file modes a
    // published tree may have.
    if (S_ISREG(es.st_mode)) return copyFile(path, to, (es.st_mode & 0111) != 0 ? 0755 : 0644);
    return fail("unexpected file type", ErrKind::Refused);
  });
  // Reverse creation order opens children before their parents, so the root becomes reachable
  // last. A chmod failure is recorded only if nothing failed earlier.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (::chmod(it->c_str(), 0755) != 0 && result) result = fail(Error::fromErrno(errno, "chmod " + *it));
  }
  if (!result && createdRoot) removeAll(dst);
  return result;
}

Status ValidateCandidate(const SystemEnv& env, const std::string& bundle, const std::string& version) {
  if (auto r = runFixed(env, env.paths.codesign, {"--verify", "--deep", "--strict", bundle}); !r) return r;
  auto out = outputFixed(env, env.paths.plutil,
                         {"-extract", "CFBundleShortVersionString", "raw", "-o", "-", bundle + "/Contents/Info.plist"});
  // plutil ends its raw output with a newline, so version 1.2.3 must appear as exactly that text
  // plus "\n".
  if (!out || *out != version + "\n") return fail("wrong app version", ErrKind::Refused);
  return ok();
}

std::string readCandidateVersion(const SystemEnv& env, const std::string& bundle) {
  platform::ToolRequest req;
  req.path = env.paths.plutil;
  req.args = {"-extract", "CFBundleShortVersionString", "raw", "-o", "-", bundle + "/Contents/Info.plist"};
  req.env = {env.paths.toolPATH, kHome};
  auto r = env.run(Context::background(), req);
  if (!r || r->out.empty()) return "";
  // Drops the trailing newline, which ValidateCandidate adds back when it compares.
  return r->out.substr(0, r->out.size() - 1);
}

// Returns the path of a checked copy that the caller then owns and must place or remove. The
// signature and version are checked on the copy, since that is what gets installed.
Result<std::string> stageCandidate(const SystemEnv& env, const std::string& candidate, const std::string& app,
                                   const std::string& jobDir) {
  if (auto r = validateProtectedTree(candidate, false); !r) return fail(r.error());
  // Sharing the application's parent directory lets the later rename swap names without copying
  // data.
  const std::string staging = parentOf(app) + "/" + kStagingPrefix + baseOf(jobDir);
  struct stat st;
  // Only a definite "does not exist" continues; a leftover entry or any other lstat error is
  // refused, so nothing existing is overwritten.
  if (::lstat(staging.c_str(), &st) == 0 || errno != ENOENT) return fail("occupied app staging path", ErrKind::Refused);
  if (auto r = copyTree(candidate, staging); !r) return fail(r.error());
  if (auto r = preparePublishedTree(env, staging); !r) {
    removeAll(staging);
    return fail(r.error());
  }
  if (auto r = ValidateCandidate(env, staging, readCandidateVersion(env, candidate)); !r) {
    removeAll(staging);
    return fail(r.error());
  }
  return staging;
}

// Consumes the staging tree either way: it becomes the application or is deleted. rename cannot
// replace a non-empty directory, so an earlier bundle must be moved away first.
Status placeCandidate(const std::string& staging, const std::string& app) {
  if (::rename(staging.c_str(), app.c_str()) != 0) {
    // errno is saved because the cleanup below may overwrite it.
    int e = errno;
    removeAll(staging);
    return fail(Error::fromErrno(e, "rename " + staging));
  }
  return ok();
}

Status InstallCandidate(const SystemEnv& env, const std::string& candidate, const std::string& app,
                        const std::string& jobDir, int64_t) {
  auto staging = stageCandidate(env, candidate, app, jobDir);
  if (!staging) return fail(staging.error());
  return placeCandidate(*staging, app);
}

Status ActivateCandidate(const SystemEnv& env, const std::string& candidate, const std::string&,
                         const std::string&, int64_t ownerUID) {
  // macOS keeps user ids below 500 for system accounts, so 499 is refused and 501, the usual first
  // user, passes.
  if (ownerUID < 500) return fail("invalid owner", ErrKind::Refused);
  return runFixed(env, env.paths.bash,
                  {candidate + "/" + kInstallerPath, "install", candidate, std::to_string(ownerUID)});
}

Status BackupHelper(const SystemEnv& env, const std::string& jobDir) {
  // The source is checked first, so an altered helper is not preserved as something to restore.
  // copyTree also refuses an existing previous-helper, so an earlier backup is not overwritten.
  if (auto r = validateProtectedTree(env.paths.helperDir, false); !r) return r;
  if (auto r = Protected(env.paths.servicePlist, false); !r) return r;
  if (auto r = copyTree(env.paths.helperDir, jobDir + "/previous-helper"); !r) return r;
  return copyFile(env.paths.servicePlist, jobDir + "/previous-service.plist", 0644);
}

Status RestoreHelper(const SystemEnv& env, const std::string& jobDir) {
  if (auto r = Protected(env.paths.supportDir, true); !r) return r;
  const std::string prevHelper = jobDir + "/previous-helper";
  const std::string prevPlist = jobDir + "/previous-service.plist";
  // The backup is checked in full before the installed helper is deleted, so a missing or altered
  // backup leaves the current one in place.
  if (auto r = validateProtectedTree(prevHelper, false); !r) return r;
  if (auto r = Protected(prevPlist, false); !r) return r;
  std::error_code ec;
  std::filesystem::remove_all(env.paths.helperDir, ec);
  if (ec) return fail(Error::fromErrno(ec.value(), "remove " + env.paths.helperDir));
  if (auto r = copyTree(prevHelper, env.paths.helperDir); !r) return r;
  if (auto r = preparePublishedTree(env, env.paths.helperDir); !r) return r;
  ::unlink(env.paths.servicePlist.c_str());
  // copyFile refuses an existing destination, which is why the old plist is unlinked first. If
  // that unlink fails with the file still there, the copy reports it.
  return copyFile(prevPlist, env.paths.servicePlist, 0644);
}

Status StopService(const SystemEnv& env) {
  (void)runFixed(env, env.paths.launchctl, {"bootout", kServiceTarget});
  // bootout may return before the service is gone, and its result is ignored because the service
  // may not be loaded. A failing print is taken as the sign that it has gone; otherwise the wait
  // is repeated up to stopTries times.
  for (int i = 0; i < env.stopTries; ++i) {
    if (!runFixed(env, env.paths.launchctl, {"print", kServiceTarget})) return ok();
    env.sleep(env.stopEvery);
  }
  return fail("service still running");
}

Status StartService(const SystemEnv& env) {
  return runFixed(env, env.paths.launchctl, {"bootstrap", "system", env.paths.servicePlist});
}

Status CloseApp(const SystemEnv& env, const Job& job) {
  const std::string prefix = job.App + "/Contents/";
  const std::string uid = std::to_string(job.OwnerUID);
  // Processes get SIGTERM first and a pause to exit. The list is then read afresh, so SIGKILL goes
  // only to those still shown.
  for (int sig : {SIGTERM, SIGKILL}) {
    auto out = outputFixed(env, env.paths.ps, {"-axo", "pid=,uid=,comm="});
    if (!out) return fail(out.error());
    std::istringstream lines(*out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      if (f.size() < 3) continue;
      // The command path may contain spaces, so the words from the third on are joined again
      // before the prefix is compared.
      std::string comm = f[2];
      for (size_t i = 3; i < f.size(); ++i) comm += " " + f[i];
      // Both the bundle path and the owner must match, so another user's copy of the application
      // keeps running.
      if (!comm.starts_with(prefix) || f[1] != uid) continue;
      int64_t pid = 0;
      auto [p, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), pid);
      // The whole field must be a number above 1: kill treats 0 and negative values as groups of
      // processes, and 1 is launchd.
      if (ec != std::errc() || p != f[0].data() + f[0].size() || pid <= 1 || pid > INT32_MAX) continue;
      (void)env.kill(static_cast<pid_t>(pid), sig);
    }
    env.sleep(env.closeRoundWait);
  }
  return ok();
}

Status LaunchUserApp(const SystemEnv& env, const std::string& app) {
  // open passes what follows --args to the application itself, so --hidden is the application's
  // argument.
  return runFixed(env, env.paths.open, {"-a", app, "--args", "--hidden"});
}

SystemEnv defaultSystemEnv(const platform::Paths& paths) {
  SystemEnv env;
  env.paths = paths;
  env.complete();
  return env;
}

}  // namespace vesk::desktopupdate
