// The line reader and the unix-socket dialer the control channel's two ends share.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/random.h"
#include "common/unique_fd.h"
#include "platform/line_reader.h"
#include "platform/unix_dial.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace {

struct Pair {
  UniqueFd a, b;
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    a.reset(sv[0]);
    b.reset(sv[1]);
  }
  void send(const std::string& s) { ASSERT_EQ(::write(b.get(), s.data(), s.size()), ssize_t(s.size())); }
};

struct LineCase {
  std::string name;
  std::string input;  // everything the peer sends, then it closes
  platform::LineReaderOptions opt;
  std::vector<std::string> lines;  // read in order before the final error
  std::string finalError;
};

class LineReaderTable : public ::testing::TestWithParam<LineCase> {};

platform::LineReaderOptions limits(size_t max, bool countCR, bool keepUnterminated) {
  platform::LineReaderOptions o;
  o.maxLine = max;
  o.countCR = countCR;
  o.keepUnterminated = keepUnterminated;
  o.chunk = 3;  // lines arrive split over several reads
  return o;
}

TEST_P(LineReaderTable, Reads) {
  const auto& c = GetParam();
  Pair p;
  p.send(c.input);
  ::shutdown(p.b.get(), SHUT_WR);
  platform::LineReader r(p.a.get(), c.opt);
  std::vector<std::string> got;
  std::string err;
  for (;;) {
    auto l = r.readLine(SteadyClock::now() + 2s);
    if (!l) {
      err = l.error().message();
      break;
    }
    got.push_back(*l);
  }
  EXPECT_EQ(got, c.lines);
  EXPECT_EQ(err, c.finalError);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineReaderTable,
    ::testing::Values(
        LineCase{"several_lines_cr_dropped", "ab\ncd\r\n\nef\n", limits(10, true, false), {"ab", "cd", "", "ef"}, "EOF"},
        LineCase{"exactly_the_limit", "12345\n", limits(5, true, false), {"12345"}, "EOF"},
        LineCase{"one_over_the_limit", "123456\n", limits(5, true, false), {}, "bufio: buffer full"},
        LineCase{"over_the_limit_without_newline", "123456", limits(5, true, false), {}, "bufio: buffer full"},
        LineCase{"cr_counts", "1234\r\n12345\r\n", limits(5, true, false), {"1234"}, "bufio: buffer full"},
        LineCase{"cr_free", "12345\r\n", limits(5, false, false), {"12345"}, "EOF"},
        LineCase{"cr_free_but_not_other_bytes", "123456\r\n", limits(5, false, false), {}, "bufio: buffer full"},
        LineCase{"unterminated_last_line_kept", "ab\ncd", limits(10, true, true), {"ab", "cd"}, "EOF"},
        LineCase{"unterminated_last_line_dropped", "ab\ncd", limits(10, true, false), {"ab"}, "EOF"},
        // Lines longer than a read leave with the buffer; what came after them stays.
        LineCase{"long_lines_between_short_ones", "abcdefgh\nij\nklmnopq\r\nr\nstuvwxyz12\n3",
                 limits(10, true, true), {"abcdefgh", "ij", "klmnopq", "r", "stuvwxyz12", "3"}, "EOF"}),
    [](const auto& info) { return info.param.name; });

TEST(LineReader, DeadlineIsATimeoutNamedForTheOperation) {
  Pair p;
  p.send("half");
  auto o = limits(100, true, false);
  o.op = "read unix";
  platform::LineReader r(p.a.get(), o);
  TimePoint t0 = SteadyClock::now();
  auto l = r.readLine(t0 + 150ms);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().isTimeout());
  EXPECT_EQ(l.error().message(), "read unix: i/o timeout");
  EXPECT_GE(SteadyClock::now() - t0, 150ms);
  // The half line is kept: the rest completes it.
  p.send("way\n");
  auto again = r.readLine(SteadyClock::now() + 2s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "halfway");
}

TEST(LineReader, WaitReadableWithADeadline) {
  Pair p;
  auto o = limits(100, true, false);
  o.chunk = 64;  // both lines come with one read
  platform::LineReader r(p.a.get(), o);
  TimePoint t0 = SteadyClock::now();
  EXPECT_FALSE(r.waitReadable(t0 + 100ms));
  EXPECT_GE(SteadyClock::now() - t0, 100ms);
  p.send("ab\ncd\n");
  EXPECT_TRUE(r.waitReadable(SteadyClock::now() + 2s));
  EXPECT_EQ(*r.readLine(SteadyClock::now() + 2s), "ab");
  // Bytes already buffered answer at once, even past the deadline.
  EXPECT_TRUE(r.waitReadable(t0));
  EXPECT_EQ(*r.readLine(SteadyClock::now() + 2s), "cd");
  ::shutdown(p.b.get(), SHUT_WR);
  EXPECT_FALSE(r.waitReadable(SteadyClock::now() + 2s));
}

TEST(LineReader, DeadlineFollowsTheReadersClock) {
  Pair p;
  auto o = limits(100, true, false);
  std::atomic<int> skew{0};
  o.now = [&] { return SteadyClock::now() + std::chrono::minutes(skew.load()); };
  platform::LineReader r(p.a.get(), o);
  // The reader's clock jumps past the deadline; the next bytes to arrive (no
  // whole line yet) wake the reader, which then sees the deadline gone.
  std::jthread later([&] {
    std::this_thread::sleep_for(100ms);
    skew = 60;
    p.send("par");
  });
  TimePoint t0 = SteadyClock::now();
  auto l = r.readLine(t0 + 30s);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().isTimeout());
  EXPECT_LT(SteadyClock::now() - t0, 5s);
}

// Short lines that straddle reads make the buffer grow to a long line's room;
// once they are read the room goes back, so an idle connection keeps no more
// than a read's worth.
TEST(LineReader, RoomForALongLineIsGivenBackOnceRead) {
  Pair p;
  auto o = limits(100000, true, false);
  o.chunk = 64;
  platform::LineReader r(p.a.get(), o);
  const std::string b(64, 'b');
  p.send("a\n" + b + "\nc\n");
  for (const std::string& want : {std::string("a"), b, std::string("c")}) {
    auto l = r.readLine(SteadyClock::now() + 2s);
    ASSERT_TRUE(l);
    EXPECT_EQ(*l, want);
  }
  ASSERT_GT(r.capacity(), o.maxLine);  // the case this test is about
  p.send("d\n");
  ASSERT_TRUE(r.waitReadable(SteadyClock::now() + 2s));
  EXPECT_LE(r.capacity(), o.chunk);
  EXPECT_EQ(*r.readLine(SteadyClock::now() + 2s), "d");
  EXPECT_LE(r.capacity(), o.chunk);
}

TEST(LineReader, WaitReadableEndsWhenTheSocketIsShutDown) {
  Pair p;
  platform::LineReader r(p.a.get(), limits(100, true, false));
  std::jthread closer([&] {
    std::this_thread::sleep_for(50ms);
    ::shutdown(p.a.get(), SHUT_RDWR);
  });
  EXPECT_FALSE(r.waitReadable());
}

// A listening socket whose accept queue is full and never drained.
struct BusySocket {
  std::string path;
  UniqueFd listener;
  std::vector<UniqueFd> queued;
  explicit BusySocket(bool fill = true) {
    path = (std::filesystem::temp_directory_path() / ("vesk-dial-" + *randHex(6) + ".sock")).string();
    listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener.get(), fill ? 0 : 16), 0);
    for (int i = 0; fill && i < 8; ++i) {
      UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
      queued.push_back(std::move(c));
    }
  }
  ~BusySocket() { ::unlink(path.c_str()); }
};

TEST(DialUnix, BusySocketIsRetriedUntilTheLimit) {
  BusySocket busy;
  TimePoint t0 = SteadyClock::now();
  auto fd = platform::dialUnix(Context(), busy.path, 200ms);
  ASSERT_FALSE(fd);
  EXPECT_TRUE(fd.error().isTimeout());
  EXPECT_EQ(fd.error().message(), "dial unix " + busy.path + ": i/o timeout");
  EXPECT_GE(SteadyClock::now() - t0, 200ms);
}

TEST(DialUnix, CancellingTheCallerEndsTheRetriesAtOnce) {
  BusySocket busy;
  CancelScope scope{Context()};
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    scope.ctx().cancel();
  });
  TimePoint t0 = SteadyClock::now();
  auto fd = platform::dialUnix(scope.ctx(), busy.path, 30s);
  ASSERT_FALSE(fd);
  EXPECT_TRUE(fd.error().isCanceled()) << fd.error().message();
  EXPECT_LT(SteadyClock::now() - t0, 5s);
}

TEST(DialUnix, NobodyServingIsConnectionRefusedAndALiveServerConnects) {
  {
    BusySocket gone;
    gone.listener.reset();
    gone.queued.clear();
    // The socket file stays behind its closed listener.
    auto fd = platform::dialUnix(Context(), gone.path, 1s);
    ASSERT_FALSE(fd);
    EXPECT_TRUE(fd.error().hasErrno(ECONNREFUSED)) << fd.error().message();
  }
  BusySocket live(false);
  auto fd = platform::dialUnix(Context(), live.path, 5s);
  ASSERT_TRUE(fd) << fd.error().message();
  // Back in blocking mode for its user.
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace
