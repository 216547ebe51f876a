/*
 * Runs the service from checking its arguments to shutting the engine down. macOSService checks
 * the owner and the installed files, takes the owner's socket, opens the log, stops leftovers, and
 * only then builds the engine and the server. serveUntilStopped blocks until the server ends by
 * itself or the stop context is cancelled, which a second thread does once waitSignal returns.
 * That wait relies on SIGINT and SIGTERM having been blocked by blockStopSignals.
 */
#include "service/startup.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>

#include "common/format.h"
#include "common/queue.h"
#include "common/scope_exit.h"
#include "common/unique_fd.h"
#include "core/engine.h"
#include "desktopupdate/updater.h"
#include "logx/logger.h"
#include "platform/ifnames.h"
#include "platform/users.h"
#include "service/leftovers.h"
#include "service/owner_socket.h"
#include "service/protected_path.h"
#include "service/version.h"

namespace vesk::service {

namespace {

// The whole string must be the number: "12x" stops at the x and is refused, as are a sign, a
// space, an empty string and a value above 32 bits.
std::optional<uint32_t> parseUint32(const std::string& s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

Result<uint32_t> parseOwnerUID(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "--owner-uid") return fail("разрешён только фиксированный параметр --owner-uid UID");
  auto v = parseUint32(args[1]);
  // 4294967295 is uid -1, which chown reads as "leave unchanged". Comparing with the printed
  // number leaves one spelling per uid: "0501" parses as 501 but is refused.
  if (!v || *v == 0 || *v == 4294967295u || std::to_string(*v) != args[1])
    return fail("нужен один корректный --owner-uid непривилегированного пользователя");
  return *v;
}

Status verifyMacCore(const platform::Paths& paths) {
  // The directories are checked as well as the files, because whoever can write to a directory can
  // replace what lies in it.
  for (const std::string& dir : {paths.library, paths.appSupport, paths.supportDir, paths.helperDir, paths.coreDir})
    if (auto r = protectedPath(dir, true); !r) return r;
  for (const char* name : {"xray", "sing-box", "geoip.dat", "geosite.dat"}) {
    std::string path = paths.coreDir + "/" + name;
    if (auto r = protectedPath(path, false); !r) return r;
    // If lstat fails, st stays zeroed, and a mode of 0 lacks the read bit tested below, so the
    // file is refused.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    bool program = std::string_view(name) == "xray" || std::string_view(name) == "sing-box";
    // The owner reaches these root-owned files through the permissions for others. The data files
    // need read, so 0644 is enough; the programs also need execute, so 0755 passes and 0750 does
    // not.
    if ((st.st_mode & 004) == 0 || (program && (st.st_mode & 001) == 0))
      return fail(strf("ядро %s недоступно владельцу приложения", name));
  }
  return ok();
}

// Takes the lowest free number from 200 to 4095: with utun200 present and utun201 absent, the
// answer is utun201.
Result<std::string> availableTunName() {
  auto names = platform::interfaceNames();
  if (!names) return fail(names.error());
  for (int n = 200; n <= 4095; ++n) {
    std::string candidate = "utun" + std::to_string(n);
    if (std::find(names->begin(), names->end(), candidate) == names->end()) return candidate;
  }
  return fail("нет свободного имени utun");
}

// New threads inherit the mask, so this must run before any are started. A thread with the signals
// unblocked could receive SIGTERM and end the process by its default action, without the orderly
// stop.
void blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void waitSignal(const Context& ctx) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The signals are blocked (blockStopSignals), so they wait to be read here; the
  // context's end wakes the same poll.
  UniqueFd sig(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (sig && wake) {
    // Writing to the eventfd makes the end of the context visible to poll. `reg` is declared after
    // `wake`, so it is destroyed first, while the descriptor is still open.
    auto reg = ctx.onDone([fd = wake.get()] {
      uint64_t one = 1;
      ssize_t n = ::write(fd, &one, sizeof one);
      (void)n;
    });
    while (!ctx.done()) {
      struct pollfd p[2] = {{sig.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno != EINTR) break;
      // After a wake-up by the context, or an interrupted poll, the loop condition decides. The
      // eventfd is not read, since a done context ends the loop.
      if (r <= 0 || !p[0].revents) continue;
      signalfd_siginfo info{};
      ssize_t n = ::read(sig.get(), &info, sizeof info);
      if (n == ssize_t(sizeof info) && (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM)) return;
    }
  }
  // Without a working signal descriptor only the context ends the wait.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  ctx.wait(cv, lk, [] { return false; });
}

Status serveUntilStopped(const std::shared_ptr<ipc::Server>& server, std::shared_ptr<ipc::Listener> listener,
                         const Context& stop, const std::shared_ptr<core::Engine>& engine,
                         const std::shared_ptr<logx::Logger>& log) {
  // The serving thread pushes exactly one status, so one slot is enough and the push does not find
  // the queue full.
  auto results = std::make_shared<BoundedQueue<Status>>(1);
  std::jthread serving([server, listener, results] { results->tryPush(server->Serve(listener)); });
  auto first = results->pop(stop);
  Status result = ok();
  // An empty pop means stop came first. Closing the server makes Serve return, and its status is
  // then fetched with a fresh context, because `stop` is already cancelled and would end the wait
  // at once.
  if (!first) {
    log->Printf("служба останавливается");
    server->Close();
    if (auto r = results->pop(Context())) result = *r;
  } else {
    result = *first;
    server->Close();
  }
  // The engine is shut down only after the serving thread has ended, so Serve no longer runs while
  // it goes down.
  serving.join();
  engine->Shutdown();
  return result;
}

Status macOSService(const std::vector<std::string>& args, StartupEnv env) {
  const platform::Paths& paths = env.paths;
  auto owner = parseOwnerUID(args);
  if (!owner) return fail(owner.error());
  uid_t euid = env.euid ? env.euid() : ::geteuid();
  if (euid != 0) return fail("macos-service запускается только системным LaunchDaemon");
  auto user = platform::lookupUser(*owner);
  if (!user) return fail(errorf("владелец приложения: %w", user.error()));
  auto gid = parseUint32(user->gid);
  if (!gid || *gid == 4294967295u) return fail("не определена первичная группа владельца");
  if (auto r = verifyMacCore(paths); !r) return r;

  auto listenerRes = listenOwnerIPC(paths, *owner, *gid);
  if (!listenerRes) return fail(listenerRes.error());
  std::shared_ptr<ownerListener> listener = *listenerRes;
  // Covers the early returns below. On a normal end the server may have closed the listener
  // already, which is harmless because Close does its work once.
  ScopeExit closeListener([listener] { listener->Close(); });

  if (::mkdir(paths.logDir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(Error::fromErrno(errno, "mkdir " + paths.logDir));
  struct stat st {};
  if (::lstat(paths.logDir.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "lstat " + paths.logDir));
  // mkdir also accepts a directory that was there before, so its owner and mode are checked here:
  // 0700 passes, 0750 does not.
  if (st.st_uid != 0 || !S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || (st.st_mode & 077) != 0)
    return fail("небезопасный каталог журнала службы");
  const std::string logPath = paths.logFile();
  // A missing log file is fine. An existing one must pass the check before the logger opens it, as
  // this process writes as root.
  if (::lstat(logPath.c_str(), &st) == 0) {
    if (auto r = protectedPath(logPath, false); !r) return r;
  } else if (errno != ENOENT) {
    return fail(Error::fromErrno(errno, "lstat " + logPath));
  }

  auto log = logx::Logger::New(logPath, 1048576, logx::stderrWriter());
  ScopeExit closeLog([log] { log->Close(); });

  // Before anything can start a core or an adapter: what a killed service left
  // running goes first, and with its adapter gone the same adapter name is free again.
  stopLeftovers(leftoverPrograms(paths.coreDir, *owner), log, env.leftovers);
  auto tun = availableTunName();
  if (!tun) return fail(tun.error());

  core::Options opt;
  opt.CoreDir = paths.coreDir;
  opt.TunName = *tun;
  opt.StrictRoute = false;
  opt.IPv6 = true;
  opt.Log = log;
  // Must agree with leftoverPrograms, which looks for the Xray core under the owner's uid; under
  // another user a leftover core would not be found.
  opt.XrayIdentity = std::make_shared<core::ProcessIdentity>(core::ProcessIdentity{*owner, *gid});
  auto engine = core::Engine::NewEngine(opt);

  desktopupdate::UpdaterSeams seams;
  seams.paths = paths;
  auto updater = desktopupdate::Updater::New(
      desktopupdate::Options{.Root = paths.updatesRoot,
                             .App = paths.appBundle,
                             .Version = kVersion,
                             .Platform = "macos",
                             .OwnerUID = static_cast<int64_t>(*owner),
                             .Fetch = nullptr},
      seams);
  if (!updater) return fail(updater.error());

  ipc::Server::Config sc;
  sc.Engine = engine;
  sc.Log = log;
  sc.Auth = authorizeUID(*owner);
  sc.AppVer = kVersion;
  sc.Update = *updater;
  auto server = ipc::Server::New(sc);

  // Two contexts, because either side may finish first: `stop` tells the server to end,
  // `signalCtx` tells the waiting thread to give up.
  CancelScope stopScope{Context()};
  Context stop = stopScope.ctx();
  CancelScope signalScope{Context()};
  Context signalCtx = signalScope.ctx();
  std::jthread signals([&env, stop, signalCtx] {
    if (env.watchStop) env.watchStop(signalCtx, [stop] { stop.cancel(); });
    else {
      waitSignal(signalCtx);
      stop.cancel();
    }
  });

  log->Printf("служба macOS %s: owner UID %d, интерфейс %s", kVersion, *owner, *tun);
  auto result = serveUntilStopped(server, listener, stop, engine, log);
  // Needed when the server ended without a signal: `signals` is joined on return, before
  // signalScope is destroyed, and would otherwise wait on for a signal.
  signalCtx.cancel();
  return result;
}

}  // namespace vesk::service
