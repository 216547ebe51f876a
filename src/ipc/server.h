// The control channel server: one JSON object per line each way over the owner's
// socket; answers requests and pushes a state event whenever the engine publishes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <string>

#include "common/error.h"
#include "common/task_group.h"
#include "core/engine.h"
#include "ipc/protocol.h"
#include "ipc/updater.h"
#include "logx/logger.h"

namespace vesk::ipc {

// A listening socket owned by its creator: Close releases whatever it holds
// (the socket file, a lock) and is safe to call more than once.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual int fd() const = 0;
  virtual Status Close() = 0;
};

// Decides per accepted connection whether the client may be served.
using Authorizer = std::function<Status(int fd)>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  static constexpr size_t kMaxClients = 8;
  static constexpr size_t kDefaultMaxLine = 4194304;
  static constexpr size_t kReadBuffer = 65536;
  // A line longer than this waits for one of kLongDecodes turns to be decoded.
  static constexpr size_t kLongLine = 262144;
  static constexpr std::ptrdiff_t kLongDecodes = 1;

  struct Config {
    std::shared_ptr<Updater> Update;
    std::shared_ptr<core::Engine> Engine;
    std::shared_ptr<logx::Logger> Log;
    Authorizer Auth;
    std::string AppVer;
    size_t maxLine = 0;
    bool AllowUnauthenticated = false;
    // Deadlines; tests shorten them.
    std::chrono::milliseconds lineDeadline{10000};
    std::chrono::milliseconds writeDeadline{5000};
    // From accept to a first complete request: a connection that has asked for
    // nothing by then is closed, so silent ones cannot keep the slots. Once a
    // client has made a request it may stay silent as long as it likes.
    std::chrono::milliseconds firstRequestDeadline{10000};
  };

  static std::shared_ptr<Server> New(Config cfg);
  // Closes the server (see Close).
  ~Server();

  // Serves until the listener is closed (no error) or accepting fails.
  Status Serve(std::shared_ptr<Listener> listener);
  // Stops accepting, closes every client and returns after every handler ended.
  // Safe to repeat. Never call it from a request handler (dispatch).
  void Close();

  // Takes the request over: a profile's tree is moved on to the engine, never copied.
  Response dispatch(Request req);

 private:
  struct Conn;
  explicit Server(Config cfg) : cfg_(std::move(cfg)) {}
  void handle(const std::shared_ptr<Conn>& c);
  void makeRoomLocked();
  Status send(Conn& c, Response r, bool isEvent);
  void log(const std::string& msg);

  Config cfg_;
  std::mutex commandMu_;
  // Turns for decoding long lines: a decoding holds its line and the profile it
  // builds, and eight hostile connections decoding at once would hold eight of both.
  std::counting_semaphore<kLongDecodes> longDecodes_{kLongDecodes};

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Listener> listener_;
  bool serving_ = false;
  std::set<std::shared_ptr<Conn>> clients_;
  bool closed_ = false;
  // Declared last: destroyed first, so a handler never sees the members above gone.
  TaskGroup handlers_;
};

}  // namespace vesk::ipc
