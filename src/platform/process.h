// Child processes with an exact environment, a working directory, input from
// memory, captured output and an optional unprivileged identity. The Linux form
// tracks each child through a pidfd, so signals never reach a recycled pid and
// the exit can be waited for with poll() beside the output pipes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace vesk::platform {

// A user and group to run as; the child gets no supplementary groups.
struct SpawnIdentity {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

enum class OutputMode {
  Discard,   // both streams to /dev/null
  Combined,  // standard output and standard error into one pipe (Child::out)
  Separate,  // standard output in Child::out, standard error in Child::err
};

struct SpawnOptions {
  std::string path;                  // absolute program path; also argv[0]
  std::vector<std::string> args;     // argv[1..]
  std::vector<std::string> env;      // the child's whole environment
  std::string dir;                   // working directory; empty keeps ours
  std::optional<std::string> input;  // standard input bytes; none → /dev/null
  bool inputPipe = false;            // standard input from a pipe written through Child::in()
  std::optional<SpawnIdentity> identity;
  bool newSession = false;           // setsid(): own session and process group
  OutputMode output = OutputMode::Combined;
};

// How a child ended: code >= 0 for a normal exit, otherwise the signal.
struct ExitStatus {
  int code = -1;
  int signal = 0;
  bool success() const { return code == 0; }
  // Text in the usual shell form: "exit status 2", "signal: killed".
  std::string text() const;
  // No error for exit status 0; otherwise an error with text().
  std::optional<Error> err() const;
};

// A started child. Owns its descriptors; move-only. A child still running when
// its handle goes is killed (SIGKILL) and reaped.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Readable (poll) once the child has exited.
  int exitFd() const { return pidfd_; }
  int out() const { return out_; }
  int err() const { return err_; }
  // The writing end of the input pipe (SpawnOptions::inputPipe).
  int in() const { return in_; }
  // Closes this side of a pipe.
  void closeIn();
  void closeOut();
  void closeErr();

  // Sends a signal unless the child has already been reaped. Errors are ignored
  // by callers that only want the child gone, so the result is informational.
  bool signal(int sig) const;
  // Signals the child's whole process group (children started with newSession).
  bool signalGroup(int sig) const;
  // Non-blocking reap once exitFd() is readable; nullopt while still running.
  std::optional<ExitStatus> tryReap();
  // Blocking reap.
  ExitStatus reap();
  bool reaped() const { return reaped_; }
  // Lets a child that must outlive this handle go without stopping it: the
  // descriptors close and the pid is forgotten; whoever inherits it reaps it.
  void release() noexcept;

 private:
  friend Result<Child> spawn(const SpawnOptions&);
  void reset() noexcept;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
  ExitStatus status_;
};

// Starts the program. Start failures (missing program, bad identity, exec error)
// come back as errno errors of the form "fork/exec PATH: reason".
Result<Child> spawn(const SpawnOptions& opt);

}  // namespace vesk::platform
