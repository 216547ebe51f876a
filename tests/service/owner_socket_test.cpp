/*
 * Tests how one user's control socket is set up and who may talk through it, using real files,
 * sockets and child processes. Each test builds a SandboxRoot, arranges the files under its paths,
 * then calls listenOwnerIPC and compares the error text or the resulting modes and owners. The
 * last test skips the listener and feeds accepted connections straight to peerUID and
 * authorizeUID. Files are given to other users and children change their ids, so the process needs
 * root's privileges.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "service/owner_socket.h"
#include "service/sandbox_root.h"
#include "support/unix_listener.h"

using namespace vesk;
using namespace vesk::service;
using vesk::testing::SandboxRoot;

namespace {

// Plain numbers are enough, since chown and setresuid need no account. The two differ so that a
// swapped uid and gid would show.
constexpr uint32_t kOwner = 4242;
constexpr uint32_t kGroup = 4343;

// Lets one comparison check both that a call failed and why: a success becomes "<ok>", which
// equals none of the expected messages.
std::string errText(const auto& r) { return r ? std::string("<ok>") : r.error().message(); }

}  // namespace

TEST(OwnerSocket, CreatesOwnedSocketUnderALock) {
  SandboxRoot sb;
  auto l = listenOwnerIPC(sb.paths, kOwner, kGroup);
  ASSERT_TRUE(l) << errText(l);
  std::string sock = sb.paths.socketPath(kOwner);
  EXPECT_EQ(sock, sb.paths.socketDir + "/4242.sock");
  struct stat st {};
  // lstat does not follow a symlink, so a link to a socket would fail the type check below.
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, kOwner);
  EXPECT_EQ(st.st_gid, kGroup);
  // The mask drops the file type but keeps setuid, setgid and sticky, so a stray special bit fails
  // too: 0140600 becomes 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(sb.paths.privateSocketDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((sock + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second service for the same owner is refused before the socket is looked at.
  auto second = listenOwnerIPC(sb.paths, kOwner, kGroup);
  EXPECT_EQ(errText(second), "служба этого пользователя уже запущена");

  auto first = (*l)->Close();
  EXPECT_TRUE(first);
  EXPECT_TRUE((*l)->Close());
  EXPECT_FALSE(std::filesystem::exists(sock));
  // Close removes the socket but leaves the lock file, so the third start must take its lock on a
  // file that already exists.
  EXPECT_TRUE(std::filesystem::exists(sock + ".lock"));
  // The lock is free again.
  auto third = listenOwnerIPC(sb.paths, kOwner, kGroup);
  EXPECT_TRUE(third) << errText(third);
}

TEST(OwnerSocket, StaleSocketIsReplacedLiveOneIsNot) {
  SandboxRoot sb;
  ASSERT_EQ(::mkdir(sb.paths.privateSocketDir.c_str(), 0755), 0);
  std::string sock = sb.paths.socketPath(kOwner);
  ::close(vesk::testing::listenUnix(sock, 4));  // a dead service's socket file
  ::chown(sock.c_str(), kOwner, kGroup);
  auto l = listenOwnerIPC(sb.paths, kOwner, kGroup);
  ASSERT_TRUE(l) << errText(l);
  (*l)->Close();

  // The service above was closed first; its lock would otherwise refuse this start before the live
  // socket mattered. Nobody accepts here, yet a connection still completes while the backlog has
  // room.
  int live = vesk::testing::listenUnix(sock, 4);
  ::chown(sock.c_str(), kOwner, kGroup);
  EXPECT_EQ(errText(listenOwnerIPC(sb.paths, kOwner, kGroup)), "сокет уже обслуживается");
  ::close(live);
  ::unlink(sock.c_str());

  std::ofstream(sock) << "not a socket";
  EXPECT_EQ(errText(listenOwnerIPC(sb.paths, kOwner, kGroup)), "неожиданный файл вместо сокета");
  ::unlink(sock.c_str());
  ::close(vesk::testing::listenUnix(sock, 4));  // a socket of another user
  ::chown(sock.c_str(), kOwner + 1, kGroup);
  // Differs from the stale socket replaced at the top only in its owner, 4243 instead of 4242, and
  // that alone gets it refused.
  EXPECT_EQ(errText(listenOwnerIPC(sb.paths, kOwner, kGroup)), "неожиданный файл вместо сокета");
}

TEST(OwnerSocket, SurroundingsAreChecked) {
  struct Case {
    const char* name;
    std::function<void(SandboxRoot&)> arrange;
    std::string err;  // empty: start succeeds
  };
  // Where a case needs exact bits it calls chmod after mkdir, because the umask trims mkdir's
  // mode: under 022, 0775 would become 0755 and the case would test nothing.
  const Case cases[] = {
      {"socket dir 0700 repaired",
       [](SandboxRoot& s) { ::mkdir(s.paths.privateSocketDir.c_str(), 0700); }, ""},
      {"socket dir group writable",
       [](SandboxRoot& s) {
         ::mkdir(s.paths.privateSocketDir.c_str(), 0755);
         ::chmod(s.paths.privateSocketDir.c_str(), 0775);
       },
       "небезопасный каталог IPC службы"},
      {"socket dir foreign",
       [](SandboxRoot& s) {
         ::mkdir(s.paths.privateSocketDir.c_str(), 0755);
         ::chown(s.paths.privateSocketDir.c_str(), 1000, 0);
       },
       "небезопасный каталог IPC службы"},
      {"lock file 0644",
       [](SandboxRoot& s) {
         ::mkdir(s.paths.privateSocketDir.c_str(), 0755);
         std::string lock = s.paths.socketPath(kOwner) + ".lock";
         std::ofstream(lock) << "";
         ::chmod(lock.c_str(), 0644);
       },
       "неверные права lock-файла"},
      {"run dir group", [](SandboxRoot& s) { ::chown(s.paths.privateVarRun.c_str(), 0, 0); },
       "неожиданные права системного runtime-каталога"},
      {"run dir other writable", [](SandboxRoot& s) { ::chmod(s.paths.privateVarRun.c_str(), 0757); },
       "неожиданные права системного runtime-каталога"},
      {"var run elsewhere",
       [](SandboxRoot& s) {
         std::filesystem::remove(s.paths.varRun);
         std::filesystem::create_directory(s.paths.varRun);
       },
       "неожиданный системный runtime-каталог"},
      {"private writable", [](SandboxRoot& s) { ::chmod(s.paths.privateDir.c_str(), 0777); },
       "/private: путь должен принадлежать root и быть недоступным для записи другим"},
  };
  for (const auto& c : cases) {
    // A fresh sandbox for each case keeps one arrangement from spoiling the next. The listener is
    // declared later, so it is destroyed before the sandbox.
    SandboxRoot sb;
    c.arrange(sb);
    auto l = listenOwnerIPC(sb.paths, kOwner, kGroup);
    if (c.err.empty()) {
      ASSERT_TRUE(l) << c.name << ": " << errText(l);
      struct stat st {};
      ::stat(sb.paths.privateSocketDir.c_str(), &st);
      EXPECT_EQ(st.st_mode & 07777, 0755u) << c.name;
    } else if (c.err[0] == '/') {
      // The message starts with a path that depends on the sandbox, so only its ending is
      // compared. The length check comes first because the unsigned subtraction would wrap on a
      // shorter message.
      std::string got = errText(l);
      EXPECT_TRUE(got.size() >= c.err.size() && got.compare(got.size() - c.err.size(), c.err.size(), c.err) == 0)
          << c.name << ": " << got;
    } else {
      EXPECT_EQ(errText(l), c.err) << c.name;
    }
  }
  SandboxRoot sb;
  EXPECT_EQ(errText(listenOwnerIPC(sb.paths, 0, 0)), "root не может быть владельцем клиентского сокета");
}

// Connects to `path` as `uid` from a child process and keeps the connection open
// until the parent is done with it.
static pid_t connectAs(const std::string& path, uid_t uid) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Groups and gid go before the uid, since giving up root first would take away the right to
    // change them. For uid 0 the child keeps its identity.
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
      _exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(4);
    // Blocks until the parent closes its accepted end, so the parent must close before it waits
    // for the child, or both hang.
    char b;
    (void)!::read(fd, &b, 1);
    _exit(0);
  }
  return pid;
}

TEST(OwnerSocket, OnlyTheOwnerIsAdmitted) {
  SandboxRoot sb;
  std::string path = (sb.root / "auth.sock").string();
  int lfd = vesk::testing::listenUnix(path, 4);
  ::chmod(path.c_str(), 0777);
  auto auth = authorizeUID(kOwner);
  // Root is refused like the neighbouring uid 4243: only an exact match with the owner passes.
  for (uid_t uid : {kOwner, uid_t{0}, kOwner + 1}) {
    pid_t child = connectAs(path, uid);
    int fd = ::accept(lfd, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    auto uidSeen = peerUID(fd);
    ASSERT_TRUE(uidSeen);
    EXPECT_EQ(*uidSeen, uid);
    auto verdict = auth(fd);
    if (uid == kOwner) {
      EXPECT_TRUE(verdict);
    } else {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error().message(), "UID клиента не совпадает с владельцем VESK");
    }
    ::close(fd);
    int status;
    ::waitpid(child, &status, 0);
  }
  ::close(lfd);
  // Root as owner admits nobody, not even root.
  EXPECT_FALSE(authorizeUID(0)(-1));

  int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(errText(peerUID(tcp)), "разрешён только локальный Unix-сокет");
  ::close(tcp);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  EXPECT_EQ(errText(peerUID(pipefd[0])), "разрешён только локальный Unix-сокет");
  ::close(pipefd[0]);
  ::close(pipefd[1]);
  // A bad descriptor is reported through errno, unlike the TCP socket and the pipe, which get the
  // message about local sockets.
  EXPECT_TRUE(peerUID(-1).error().hasErrno(EINVAL));
}
