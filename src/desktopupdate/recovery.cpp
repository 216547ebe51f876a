/*
 * Installs and removes a launchd daemon that runs a copy of the current executable with
 * "recover-desktop-updates", and opens the application in a user's graphical session from a root
 * process. The daemon's program and plist are built in a temporary directory, checked with
 * Protected and renamed into place, so a reader finds the old file or the new one. InstallRecovery
 * first repairs the modes of an installed bundle, then publishes the program, then the plist that
 * names it, and bootstraps last. RelaunchOwner loads a one-shot agent into the user's launchd
 * domain and polls a result file for the exit status.
 */
#include "desktopupdate/recovery.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/atomic_file.h"
#include "desktopupdate/copy_file.h"
#include "desktopupdate/json_fields.h"
#include "desktopupdate/protected.h"
#include "platform/linkmode.h"

namespace vesk::desktopupdate {

namespace {

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string parentOf(const std::string& p) {
  auto pos = p.rfind('/');
  if (pos == std::string::npos) return ".";
  return pos == 0 ? "/" : p.substr(0, pos);
}

// A directory made with mkdtemp, removed with everything in it on every way out.
struct TempDirGuard {
  std::string path;
  ~TempDirGuard() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

Result<std::string> makeTemp(const std::string& parent, const std::string& prefix) {
  // mkdtemp replaces the six X in place, so tmpl holds the real name afterwards; the directory is
  // created with mode 0700.
  std::string tmpl = parent + "/" + prefix + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) return fail(Error::fromErrno(errno, "mkdtemp " + tmpl));
  return tmpl;
}

// Refuses a name that already exists. A failed write leaves the partial file behind; the callers
// create it inside a TempDirGuard directory, which removes it.
Status writeNew(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(Error::fromErrno(errno, "create " + path));
  Status r = ok();
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      r = fail(Error::fromErrno(errno, "write " + path));
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // The umask reduces the mode given to open: under 077, a requested 0644 would become 0600.
  // fchmod sets it exactly.
  if (r && ::fchmod(fd, mode) != 0) r = fail(Error::fromErrno(errno, "chmod " + path));
  if (r && ::fsync(fd) != 0) r = fail(Error::fromErrno(errno, "sync " + path));
  if (::close(fd) != 0 && r) r = fail(Error::fromErrno(errno, "close " + path));
  return r;
}

std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  // For a string of blanks alone the search gives npos, and erasing that many characters empties
  // it; the second search then takes the npos branch.
  s.erase(0, s.find_first_not_of(ws));
  auto e = s.find_last_not_of(ws);
  s.erase(e == std::string::npos ? 0 : e + 1);
  return s;
}

const char* kPlistHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n";
const char* kPlistTail = "</dict>\n</plist>\n";

}  // namespace

std::string xmlEscape(std::string_view s) {
  std::string out;
  // One pass over the input, so the ampersands of inserted entities are not escaped again; bytes
  // of multi-byte UTF-8 characters pass through unchanged.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string recoveryPlist(const std::string& program) {
  std::string p = kPlistHead;
  p += "\t<key>Label</key>\n\t<string>" + std::string(kRecoveryLabel) + "</string>\n";
  p += "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>" + xmlEscape(program) +
       "</string>\n\t\t<string>recover-desktop-updates</string>\n\t</array>\n";
  p += "\t<key>UserName</key>\n\t<string>root</string>\n";
  // launchd starts the program as soon as the plist is loaded, at system start or by bootstrap;
  // with no KeepAlive it is not restarted after it ends.
  p += "\t<key>RunAtLoad</key>\n\t<true/>\n";
  p += "\t<key>AfterInitialDemand</key>\n\t<false/>\n";
  p += kPlistTail;
  return p;
}

Result<std::string> guiLaunchPlist(int64_t uid, const std::string& home, const std::string& result,
                                   const std::string& openTool, const std::string& app) {
  if (uid < 500 || home.empty() || home[0] != '/' || home == "/var/empty" || result.empty() || result[0] != '/')
    return fail("invalid GUI owner", ErrKind::Refused);
  // The tool and the application are part of the shell text, whereas the result path travels as $1
  // ("vesk-update-open" fills $0) and so needs XML escaping but no shell quoting. printf writes
  // the status without a newline, which RelaunchOwner's comparison with "0" depends on.
  const std::string script = openTool + " -a " + app +
                             " --args --hidden; vesk_result=$?; /usr/bin/printf '%s' \"$vesk_result\" > \"$1\"; "
                             "exit \"$vesk_result\"";
  std::string p = kPlistHead;
  p += "\t<key>Label</key>\n\t<string>" + std::string(kOpenLabelPrefix) + std::to_string(uid) + "</string>\n";
  p += "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>/bin/sh</string>\n\t\t<string>-c</string>\n\t\t<string>" +
       xmlEscape(script) + "</string>\n\t\t<string>vesk-update-open</string>\n\t\t<string>" + xmlEscape(result) +
       "</string>\n\t</array>\n";
  p += "\t<key>RunAtLoad</key>\n\t<true/>\n";
  p += "\t<key>KeepAlive</key>\n\t<false/>\n";
  p += "\t<key>LimitLoadToSessionType</key>\n\t<string>Aqua</string>\n";
  // Without this key launchd would kill what is left of the job's process group once the shell
  // exits.
  p += "\t<key>AbandonProcessGroup</key>\n\t<true/>\n";
  p += "\t<key>EnvironmentVariables</key>\n\t<dict>\n\t\t<key>HOME</key>\n\t\t<string>" + xmlEscape(home) +
       "</string>\n\t\t<key>PATH</key>\n\t\t<string>/usr/bin:/bin:/usr/sbin:/sbin</string>\n\t</dict>\n";
  p += kPlistTail;
  return p;
}

Status publishProtectedFile(const SystemEnv& env, const std::string& src, const std::string& dst, mode_t perm) {
  const std::string dir = parentOf(dst);
  if (auto r = Protected(dir, true); !r) return r;
  struct stat st;
  // A destination that already exists must itself pass the check before it is replaced; a missing
  // one is a first publication.
  if (::lstat(dst.c_str(), &st) == 0) {
    if (auto r = Protected(dst, false); !r) return r;
  } else if (errno != ENOENT) {
    return fail(Error::fromErrno(errno, "lstat " + dst));
  }
  // The temporary directory lies beside dst, so the rename stays within one file system and
  // replaces the file in one step.
  auto tmp = makeTemp(dir, ".vesk-publish-");
  if (!tmp) return fail(tmp.error());
  TempDirGuard guard{*tmp};
  const std::string file = *tmp + "/file";
  if (auto r = copyFile(src, file, perm); !r) return r;
  // -N removes access control lists, such as entries inherited from the directory. The check
  // follows it and so sees the file as it will be published.
  if (auto r = runFixed(env, env.paths.chmod, {"-N", file}); !r) return r;
  if (auto r = Protected(file, false); !r) return r;
  if (::rename(file.c_str(), dst.c_str()) != 0) return fail(Error::fromErrno(errno, "rename " + dst));
  return syncDir(dir);
}

Result<bool> legacyPublishedAppNeedsRepair(const std::string& app, const struct stat& st,
                                           const std::string& appVersion, const std::string& helperVersion) {
  if (st.st_uid != 0) return false;
  if (auto r = Protected(app, true); !r) return fail(r.error());
  if (!validVersion(helperVersion)) return fail("invalid helper version", ErrKind::Refused);
  return appVersion == helperVersion;
}

Status normalizePublishedModes(const std::string& root) {
  // Directories are collected during the walk and changed afterwards in reverse order, children
  // before parents: root/a/b, root/a, root. None is opened to others before its contents have
  // their final modes.
  std::vector<std::string> dirs;
  auto r = walkTree(root, [&](const std::string& path, const std::string&) -> Status {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "lstat " + path));
    if (S_ISLNK(st.st_mode)) return publishLinkMode(path);
    if (S_ISDIR(st.st_mode)) {
      dirs.push_back(path);
      return ok();
    }
    if (S_ISREG(st.st_mode)) {
      // One execute bit of the three is enough to count as a program: 0700 becomes 0755, 0640
      // becomes 0644. Set-user-ID and similar bits are dropped too.
      if (::chmod(path.c_str(), (st.st_mode & 0111) != 0 ? 0755 : 0644) != 0)
        return fail(Error::fromErrno(errno, "chmod " + path));
      return ok();
    }
    return fail("unexpected published node", ErrKind::Refused);
  });
  if (!r) return r;
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (::chmod(it->c_str(), 0755) != 0) return fail(Error::fromErrno(errno, "chmod " + *it));
  }
  return ok();
}

// A missing bundle, one that root does not own and one of another version than the helper all
// count as success with nothing changed.
Status repairLegacyPublishedApp(const SystemEnv& env, const std::string& app, const std::string& self) {
  struct stat st;
  if (::lstat(app.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok();
    return fail(Error::fromErrno(errno, "lstat " + app));
  }
  if (st.st_uid != 0) return ok();
  if (auto r = validateProtectedTree(app, false); !r) return r;
  if (auto r = Protected(self, false); !r) return r;
  // The helper's version is learnt by running it as the present user, which is why self had to
  // pass Protected first.
  auto out = outputFixed(env, self, {"version"}, env.versionLimit);
  if (!out) return fail(out.error());
  const std::string helper = trim(*out);
  auto needs = legacyPublishedAppNeedsRepair(app, st, readCandidateVersion(env, app), helper);
  if (!needs) return fail(needs.error());
  if (!*needs) return ok();
  // Validated before the modes are widened, so that a bundle failing the check stays untouched,
  // and again at the end because both steps in between alter the tree.
  if (auto r = ValidateCandidate(env, app, helper); !r) return r;
  if (auto r = normalizePublishedModes(app); !r) return r;
  if (auto r = preparePublishedTree(env, app); !r) return r;
  return ValidateCandidate(env, app, helper);
}

Status InstallRecovery(const SystemEnv& env) {
  const auto& paths = env.paths;
  if (env.euid() != 0) return fail("administrator required", ErrKind::Refused);
  if (auto r = Protected(paths.supportDir, true); !r) return r;
  // EEXIST lets the installation be repeated, but it is also reported for a file or a link, so the
  // check below judges whatever is there. A new directory starts at 0700 and is opened to 0755
  // only after the check and the removal of access lists.
  if (::mkdir(paths.updaterDir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(Error::fromErrno(errno, "mkdir " + paths.updaterDir));
  if (auto r = Protected(paths.updaterDir, true); !r) return r;
  if (auto r = runFixed(env, paths.chmod, {"-N", paths.updaterDir}); !r) return r;
  if (::chmod(paths.updaterDir.c_str(), 0755) != 0) return fail(Error::fromErrno(errno, "chmod " + paths.updaterDir));
  const std::string recovery = paths.updaterDir + "/recovery";
  struct stat st;
  if (::lstat(recovery.c_str(), &st) == 0) {
    if (auto r = Protected(recovery, false); !r) return r;
  } else if (errno != ENOENT) {
    return fail(Error::fromErrno(errno, "lstat " + recovery));
  }
  auto self = env.selfExe();
  if (!self) return fail("cannot find executable path");
  if (auto r = repairLegacyPublishedApp(env, paths.appBundle, *self); !r) return r;

  auto tmp = makeTemp(paths.updaterDir, ".recovery-");
  if (!tmp) return fail(tmp.error());
  TempDirGuard guard{*tmp};
  const std::string staged = *tmp + "/recovery";
  if (auto r = copyFile(*self, staged, 0755); !r) return r;
  if (auto r = Protected(staged, false); !r) return r;
  if (auto r = runFixed(env, paths.chmod, {"-N", staged}); !r) return r;
  // Replacing by rename leaves a recovery process that is still running with its old file.
  if (::rename(staged.c_str(), recovery.c_str()) != 0) return fail(Error::fromErrno(errno, "rename " + recovery));
  if (auto r = syncDir(paths.updaterDir); !r) return r;

  const std::string plist = *tmp + "/recovery.plist";
  if (auto r = writeNew(plist, recoveryPlist(recovery), 0600); !r) return r;
  // Published after the program, so that the plist does not name a file that is not there yet.
  if (auto r = publishProtectedFile(env, plist, paths.recoveryPlist, 0644); !r) return r;

  auto boot = runFixed(env, paths.launchctl, {"bootstrap", "system", paths.recoveryPlist});
  // bootstrap also fails when the daemon is already loaded. If print finds it, that counts as
  // success; otherwise the caller gets bootstrap's own error, not that of print.
  if (boot) return ok();
  if (runFixed(env, paths.launchctl, {"print", kRecoveryTarget})) return ok();
  return boot;
}

Status RemoveRecovery(const SystemEnv& env) {
  // The results of bootout and unlink are dropped, since daemon or plist may already be gone.
  // remove_all does not treat a missing directory as an error either, so the removal can be
  // repeated.
  const auto& paths = env.paths;
  (void)runFixed(env, paths.launchctl, {"bootout", kRecoveryTarget});
  ::unlink(paths.recoveryPlist.c_str());
  std::error_code ec;
  std::filesystem::remove_all(paths.updaterDir, ec);
  if (ec) return fail(Error::fromErrno(ec.value(), "remove " + paths.updaterDir));
  std::filesystem::remove_all(paths.updatesRoot, ec);
  if (ec) return fail(Error::fromErrno(ec.value(), "remove " + paths.updatesRoot));
  return ok();
}

Status RelaunchOwner(const SystemEnv& env, int64_t uid) {
  const auto& paths = env.paths;
  if (env.euid() != 0 || uid < 500) return fail("GUI relaunch requires the installed helper", ErrKind::Refused);
  auto user = env.lookupUser(static_cast<uid_t>(uid));
  if (!user) return fail(user.error());
  if (auto r = validateProtectedTree(paths.appBundle, true); !r) return r;

  const std::string installed = paths.helperDir + "/installed.json";
  {
    // Every failure in this block, from a missing file to a wrong owner, gives the same refusal.
    if (auto r = Protected(installed, false); !r) return fail("installed owner mismatch", ErrKind::Refused);
    int fd = ::open(installed.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail("installed owner mismatch", ErrKind::Refused);
    // One byte more than allowed: a record of 65536 bytes is accepted, while 65537 bytes show that
    // it is too long.
    std::string data(kMaxInstalledRecord + 1, '\0');
    size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    data.resize(got);
    nlohmann::json doc = nlohmann::json::parse(data, nullptr, false);
    int64_t owner = -1;
    if (got > kMaxInstalledRecord || doc.is_discarded() || !doc.is_object() || !doc.contains("ownerUid") ||
        !jsonfield::integer(doc, "ownerUid", owner) || owner != uid)
      return fail("installed owner mismatch", ErrKind::Refused);
  }

  auto tmp = makeTemp(paths.privateDir + "/tmp", "vesk-update-gui-");
  if (!tmp) return fail(tmp.error());
  TempDirGuard guard{*tmp};
  // mkdtemp's 0700 would keep the owner's agent from reaching the result file; 0755 lets it pass
  // but not add or replace entries.
  if (::chmod(tmp->c_str(), 0755) != 0) return fail(Error::fromErrno(errno, "chmod " + *tmp));
  const std::string result = *tmp + "/result";
  {
    // Root creates the file empty and then gives it to the user, because the agent's shell runs as
    // that user and must write its status here.
    int fd = ::open(result.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error::fromErrno(errno, "create " + result));
    int rc = ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(-1));
    // Saved at once, as close may overwrite errno.
    int e = errno;
    ::close(fd);
    if (rc != 0) return fail(Error::fromErrno(e, "chown " + result));
  }
  auto plist = guiLaunchPlist(uid, user->home, result, paths.open, paths.appBundle);
  if (!plist) return fail(plist.error());
  const std::string plistPath = *tmp + "/launch.plist";
  if (auto r = writeNew(plistPath, *plist, 0644); !r) return r;

  const std::string domain = "gui/" + std::to_string(uid);
  // An agent left loaded under the same label would make bootstrap fail, so it is booted out
  // first; the error when there is none is ignored.
  const std::string target = domain + "/" + kOpenLabelPrefix + std::to_string(uid);
  (void)runFixed(env, paths.launchctl, {"bootout", target});
  if (auto r = runFixed(env, paths.launchctl, {"bootstrap", domain, plistPath}); !r) return r;
  // Declared after the directory guard and therefore destroyed before it: the agent is unloaded
  // while its files still exist.
  struct Bootout {
    const SystemEnv& env;
    const std::string& target;
    ~Bootout() { (void)runFixed(env, env.paths.launchctl, {"bootout", target}); }
  } bootout{env, target};

  // With the defaults, 12 s in steps of 100 ms, this makes 120 rounds. Only the sleeps are
  // counted, not the time spent reading.
  for (Duration waited{0}; waited < env.guiWait; waited += env.guiEvery) {
    int fd = ::open(result.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(Error::fromErrno(errno, "open " + result));
    char buf[8];
    ssize_t n;
    do n = ::read(fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    int e = errno;
    ::close(fd);
    if (n < 0) return fail(Error::fromErrno(e, "read " + result));
    // An empty file means that the shell has not yet reported. An exit status has at most three
    // digits, so the eight-byte buffer holds it.
    if (n > 0) {
      if (std::string_view(buf, static_cast<size_t>(n)) == "0") return ok();
      return fail("GUI launch failed");
    }
    env.sleep(env.guiEvery);
  }
  return fail("GUI launch timed out", ErrKind::Timeout);
}

}  // namespace vesk::desktopupdate
