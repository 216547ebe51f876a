#include "ipc/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/format.h"
#include "common/scope_exit.h"
#include "platform/line_reader.h"

namespace vesk::ipc {

using Clock = std::chrono::steady_clock;

struct Server::Conn {
  explicit Conn(int f) : fd(f), acceptedAt(Clock::now()) {}
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  // Wakes every blocked read and write on the connection; the descriptor itself is
  // closed only when the last user lets go of it.
  void shutdown() {
    if (!down.exchange(true)) ::shutdown(fd, SHUT_RDWR);
  }
  const int fd;
  const Clock::time_point acceptedAt;
  // Set once a line has decoded as a request.
  std::atomic<bool> requested{false};
  std::atomic<bool> down{false};
  std::mutex writeMu;
  uint64_t lastRevision = 0;
};

namespace {

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

Status writeAll(int fd, std::string_view data, Clock::time_point deadline) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::fromErrno(errno, "write"));
    int ms = remainingMs(deadline);
    if (ms == 0) return fail(Error::timeout("write: i/o timeout"));
    struct pollfd p {fd, POLLOUT, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno != EINTR) return fail(Error::fromErrno(errno, "poll"));
  }
  return ok();
}

Response refusal(const char* code, const char* text) {
  Response r;
  r.OK = false;
  r.Code = code;
  r.Error = text;
  return r;
}

}  // namespace

std::shared_ptr<Server> Server::New(Config cfg) { return std::shared_ptr<Server>(new Server(std::move(cfg))); }

void Server::log(const std::string& msg) {
  if (cfg_.Log) cfg_.Log->print(msg);
}

Status Server::Serve(std::shared_ptr<Listener> listener) {
  {
    std::lock_guard g(mu_);
    if (closed_) {
      listener->Close();
      return ok();
    }
    listener_ = listener;
    serving_ = true;
  }
  Status result = ok();
  for (;;) {
    int fd = ::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      int e = errno;
      std::lock_guard g(mu_);
      if (!closed_) result = fail(Error::fromErrno(e, "accept"));
      break;
    }
    std::unique_lock lk(mu_);
    if (!closed_ && clients_.size() >= kMaxClients) makeRoomLocked();
    if (closed_ || clients_.size() >= kMaxClients) {
      lk.unlock();
      ::close(fd);
      continue;
    }
    auto c = std::make_shared<Conn>(fd);
    clients_.insert(c);
    lk.unlock();
    // The handlers belong to the server, which joins them before it goes away.
    handlers_.go([this, c](const Context&) {
      handle(c);
      std::lock_guard g(mu_);
      clients_.erase(c);
    });
  }
  std::lock_guard g(mu_);
  serving_ = false;
  cv_.notify_all();
  return result;
}

// Full: the connection that has waited longest without asking for anything gives
// up its slot, so idle connections can never lock the owner's application out of
// its own service. Connections that have made a request keep theirs.
void Server::makeRoomLocked() {
  std::shared_ptr<Conn> idle;
  for (const auto& c : clients_)
    if (!c->requested && (!idle || c->acceptedAt < idle->acceptedAt)) idle = c;
  if (!idle) return;
  // Its handler sees the shutdown and ends; its own removal then finds it gone.
  clients_.erase(idle);
  idle->shutdown();
}

Server::~Server() { Close(); }

void Server::Close() {
  std::shared_ptr<Listener> l;
  {
    std::unique_lock lk(mu_);
    const bool first = !closed_;
    closed_ = true;
    l = first ? listener_ : nullptr;
    // Wakes the accept loop; it sees `closed_` and ends without an error. Only the
    // first Close touches the listener: later its descriptor may be another's.
    if (l) ::shutdown(l->fd(), SHUT_RDWR);
    for (const auto& c : clients_) c->shutdown();
    cv_.wait(lk, [&] { return !serving_; });
  }
  if (l) l->Close();
  handlers_.wait();
}

Status Server::send(Conn& c, Response r, bool isEvent) {
  std::lock_guard g(c.writeMu);
  if (r.State) {
    if (r.State->Revision < c.lastRevision) {
      if (isEvent) return ok();
      r.State = cfg_.Engine->state();
    }
    c.lastRevision = r.State->Revision;
  }
  return writeAll(c.fd, encodeResponse(r), Clock::now() + cfg_.writeDeadline);
}

void Server::handle(const std::shared_ptr<Conn>& c) {
  if (!cfg_.Auth && !cfg_.AllowUnauthenticated) return;
  if (cfg_.Auth) {
    if (auto st = cfg_.Auth(c->fd); !st) {
      log(strf("ipc: отказ клиенту: %v", st.error()));
      writeAll(c->fd, encodeResponse(refusal("forbidden", "клиент не прошёл проверку")),
               Clock::now() + cfg_.writeDeadline);
      return;
    }
  }
  auto sub = cfg_.Engine->Subscribe();
  // The subscription's first value is the state at this moment; writing it here,
  // before any answer, makes it the first line every client reads.
  if (auto first = sub.queue->tryPop()) {
    Response ev;
    ev.OK = true;
    ev.Event = "state";
    ev.State = *first;
    if (!send(*c, std::move(ev), true)) {
      sub.cancel();
      return;
    }
  }
  CancelScope stop{handlers_.ctx()};
  Context stopCtx = stop.ctx();
  std::jthread forwarder([this, c, sub, stopCtx] {
    for (;;) {
      auto st = sub.queue->pop(stopCtx);
      if (!st) return;
      Response ev;
      ev.OK = true;
      ev.Event = "state";
      ev.State = *st;
      if (!send(*c, std::move(ev), true)) {
        c->shutdown();
        return;
      }
    }
  });

  // A request line may be up to the limit long, a closing "\r" aside; a line that
  // the client's end of the stream cuts short still counts.
  platform::LineReader reader(c->fd, {.maxLine = cfg_.maxLine ? cfg_.maxLine : kDefaultMaxLine,
                                      .countCR = false,
                                      .keepUnterminated = true,
                                      .op = "read",
                                      .chunk = kReadBuffer});
  // Until the first request the whole wait, silence included, has one deadline;
  // lines that do not decode do not move it.
  const Clock::time_point firstDeadline = c->acceptedAt + cfg_.firstRequestDeadline;
  for (;;) {
    const bool first = !c->requested;
    if (!(first ? reader.waitReadable(firstDeadline) : reader.waitReadable())) break;
    auto deadline = Clock::now() + cfg_.lineDeadline;
    auto line = reader.readLine(first ? std::min(deadline, firstDeadline) : deadline);
    if (!line) break;
    // The turn is held only while decoding: never across a wait on the socket or
    // on the command lock.
    auto req = [&] {
      if (line->size() <= kLongLine) return decodeRequest(*line);
      longDecodes_.acquire();
      ScopeExit turn([this] { longDecodes_.release(); });
      return decodeRequest(*line);
    }();
    // The line (up to 4 MiB) is not kept while its request is answered.
    std::string().swap(*line);
    if (!req) {
      (void)send(*c, refusal("bad_request", "неверный формат"), false);
      continue;
    }
    c->requested = true;
    if (!send(*c, dispatch(std::move(*req)), false)) break;
  }
  stopCtx.cancel();
  forwarder.join();
  sub.cancel();
  c->shutdown();
}

}  // namespace vesk::ipc
