// The Xray core's program in the test world's core directory. The core itself is
// Debian's v2ray behind the wrapper script beside this program (PROGRAM.py), but
// a script, or the v2ray it execs, shows another executable in the process table,
// and the service knows its core's processes by their executable. So this program
// stays the core's process, as a real core's one process would: it runs the
// wrapper as its child with the same arguments and input, passes SIGTERM, SIGINT
// and SIGHUP on, ends the way the child ended, and takes the child with it when
// it is killed (PR_SET_PDEATHSIG).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string ownPath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  buf.resize(size_t(n));
  const std::string mark = " (deleted)";
  if (buf.size() > mark.size() && buf.compare(buf.size() - mark.size(), mark.size(), mark) == 0)
    buf.resize(buf.size() - mark.size());
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string script = ownPath() + ".py";
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  const pid_t parent = ::getpid();

  pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(1);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    // The wrapper takes this program's path as its own (its switches file, the
    // core's first argument).
    ::setenv("VESK_CORE_ARGV0", argc > 0 ? argv[0] : "", 1);
    std::vector<char*> args{const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str())};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::perror("exec /usr/bin/python3");
    _exit(127);
  }
  // Standard input belongs to the child from now on.
  ::close(0);

  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig != SIGCHLD) {
      ::kill(child, sig);
      continue;
    }
    int st = 0;
    pid_t r = ::waitpid(child, &st, WNOHANG);
    if (r != child) continue;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) {
      int s = WTERMSIG(st);
      ::signal(s, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, s);
      sigprocmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(s);
    }
    return 1;
  }
}
