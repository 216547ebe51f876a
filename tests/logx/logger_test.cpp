/*
 * Exercises the logger against real files in a temporary directory, and the in-memory ring of
 * recent lines by itself. A printed line is followed to three places: the file, the echo callback
 * and the list returned by Lines(), which holds entries without their final newline. The rotation
 * tests seed the file to a chosen size before constructing a logger, because the outcome depends
 * on the bytes already there. Sizes are worked out from a fixed 24-byte time stamp plus message
 * plus newline.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <thread>

#include "common/random.h"
#include "logx/logger.h"

using namespace vesk::logx;
namespace fs = std::filesystem;

namespace {

// Gives each test a randomly named directory. SetUp only computes the paths, so a test that seeds
// the log file itself must create "logs" first, while the others leave that to the logger.
class LogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vesk-log-" + *vesk::randHex(6));
    path_ = (dir_ / "logs" / "service.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Reads in binary so that sizes and line endings compare byte for byte. A file that cannot be
  // opened reads as an empty string.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  std::string path_;
};

// Everything after the time stamp ("2025-03-01 14:05:09.127 ").
std::string body(const std::string& line) { return line.substr(24); }

}  // namespace

TEST_F(LogDir, LineFormatRedactionEchoAndModes) {
  std::string echoed;
  auto log = Logger::New(path_, 1 << 20, [&](std::string_view s) { echoed += s; });
  log->Printf("попытка %d: сервер %s", 2, "203.0.113.9");
  auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(body(lines[0]), "попытка 2: сервер 203.x.x.x");
  EXPECT_TRUE(std::regex_match(lines[0].substr(0, 24),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )")));
  EXPECT_EQ(echoed, lines[0] + "\n");
  EXPECT_EQ(read(path_), lines[0] + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A multi-line message stays one entry.
  log->print("a\nb");
  EXPECT_EQ(body(log->Lines().back()), "a\nb");
}

TEST_F(LogDir, RotatesOnlyWhenTheLineWouldPassMax) {
  const int64_t max = 1048576;
  fs::create_directories(dir_ / "logs");
  // A line is 24 bytes of time stamp, the message and a newline: 30 bytes here.
  auto fill = [&](int64_t size) {
    // The temporary stream closes at the end of the statement, so the full size is on disk before
    // a logger opens the file. Truncation discards what the previous case left.
    std::ofstream(path_, std::ios::trunc) << std::string(static_cast<size_t>(size), 'x');
  };
  // Exactly on the threshold: no rotation.
  fill(max - 30);
  {
    auto log = Logger::New(path_, max);
    log->print("12345");
  }
  EXPECT_EQ(fs::file_size(path_), static_cast<uintmax_t>(max));
  EXPECT_FALSE(fs::exists(dir_ / "logs" / "service.1.log"));

  // One byte more: rotate first, then write into the new file.
  fill(max - 29);
  {
    // The file holds 1048547 bytes and the line adds 30, giving 1048577, one past max. The old
    // content therefore moves away whole and the new file holds just this line.
    auto log = Logger::New(path_, max);
    log->print("12345");
  }
  EXPECT_EQ(fs::file_size(dir_ / "logs" / "service.1.log"), static_cast<uintmax_t>(max - 29));
  EXPECT_EQ(fs::file_size(path_), 30u);
  EXPECT_EQ(Logger::rotatedName("/x/service.log"), "/x/service.1.log");
  EXPECT_EQ(Logger::rotatedName("/x/trace"), "/x/trace.1.log");
}

// A rotation whose rename fails keeps writing to the full file, counted at its real
// size, so the very next line tries again (and succeeds once renaming works).
TEST_F(LogDir, FailedRenameIsRetriedAtTheNextLine) {
  const int64_t max = 4096;
  const fs::path rotated = dir_ / "logs" / "service.1.log";
  // This also creates "logs", which the seeding of the log file below relies on.
  fs::create_directories(rotated);  // a non-empty directory: renaming onto it fails
  std::ofstream(rotated / "keep") << "x";
  std::ofstream(path_) << std::string(static_cast<size_t>(max - 10), 'x');
  auto log = Logger::New(path_, max);
  log->print("first line");  // 35 bytes: over the limit, rename fails
  EXPECT_EQ(fs::file_size(path_), static_cast<uintmax_t>(max - 10 + 35));
  ASSERT_TRUE(fs::is_directory(rotated));

  fs::remove_all(rotated);
  // The size now stands at 4086 + 35 = 4121, above 4096 even before this line is added.
  log->print("second one");  // the file is still over the limit: rotate now
  ASSERT_TRUE(fs::is_regular_file(rotated));
  EXPECT_EQ(fs::file_size(rotated), static_cast<uintmax_t>(max - 10 + 35));
  EXPECT_EQ(fs::file_size(path_), 35u);
}

TEST_F(LogDir, LoadsOnlyTheTailOfALargeFile) {
  fs::create_directories(dir_ / "logs");
  {
    std::ofstream out(path_);
    std::string words;
    for (int w = 0; w < 10; ++w) words += "yyyyyyyyy ";
    for (int i = 0; i < 100000; ++i) out << i << " " << words << "10.1.2.3\n";  // ~11 MB
  }
  ASSERT_GT(fs::file_size(path_), 10u * 1000 * 1000);
  auto log = Logger::New(path_, 64 << 20);
  auto lines = log->Lines();
  // A line is at most 115 bytes, so 64 KiB of tail holds over 500 of them. The count is therefore
  // set by the 128-line history, which leaves numbers 99872 to 99999.
  ASSERT_EQ(lines.size(), 128u);
  EXPECT_EQ(lines.back().substr(0, 16), "99999 yyyyyyyyy ");
  EXPECT_EQ(lines.back().substr(lines.back().size() - 9), " 10.x.x.x");
  EXPECT_EQ(lines.front().substr(0, 6), "99872 ");
}

TEST_F(LogDir, PartialFirstLineOfTheTailIsDropped) {
  fs::create_directories(dir_ / "logs");
  {
    std::ofstream out(path_);
    // The file is 70016 bytes, so a 64 KiB tail begins at offset 4480, inside the run of 'p'.
    out << std::string(70000, 'p') << "\r\n";  // crosses the 64 KiB window start
    out << "second\r\nthird\n";
  }
  auto log = Logger::New(path_, 1 << 20);
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{"second", "third"}));
}

TEST_F(LogDir, ConcurrentLinesNeverInterleave) {
  auto log = Logger::New(path_, 64 << 20);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log->Printf("thread %d line %d %s", t, i, std::string(20, 'a' + t));
    });
  // Destroying the jthreads joins them, so all 1600 lines are written before the file is read.
  threads.clear();
  std::istringstream in(read(path_));
  std::string line;
  int count = 0;
  std::regex shape(R"(\S+ \S+ thread (\d) line \d+ ([a-h])\2{19})");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
    // Thread 0 writes 'a', thread 1 'b' and so on; a mismatch would mean two threads' text got
    // mixed in one line.
    EXPECT_EQ(m[2].str()[0], 'a' + (m[1].str()[0] - '0'));
    ++count;
  }
  EXPECT_EQ(count, 1600);
}

TEST_F(LogDir, AfterCloseAndWithoutAFileLinesStillFlow) {
  std::string echoed;
  auto log = Logger::New(path_, 1 << 20, [&](std::string_view s) { echoed += s; });
  log->Close();
  log->print("after close");
  EXPECT_EQ(body(log->Lines().back()), "after close");
  EXPECT_NE(echoed.find("after close"), std::string::npos);
  EXPECT_EQ(read(path_), "");

  // A path that cannot be opened (a directory): a memory-only logger.
  fs::create_directories(dir_ / "isdir");
  auto mem = Logger::New((dir_ / "isdir").string(), 1 << 20);
  mem->print("kept");
  EXPECT_EQ(body(mem->Lines().back()), "kept");

  auto none = Logger::New("", 1 << 20);
  none->print("x");
  EXPECT_EQ(none->Lines().size(), 1u);
}

TEST(Ring, KeepsTheLastNTrimmedRedactedLines) {
  Ring r(60);
  for (int i = 1; i <= 100; ++i) r.Write("  line " + std::to_string(i) + " 192.168.1.1\r\n");
  auto lines = r.Lines();
  ASSERT_EQ(lines.size(), 60u);
  EXPECT_EQ(lines.front(), "line 41 192.x.x.x");
  EXPECT_EQ(lines.back(), "line 100 192.x.x.x");

  Ring s(5);
  // The return value counts the bytes consumed, even though a blank line adds no entry.
  EXPECT_EQ(s.Write("\r\n"), 2u);
  EXPECT_TRUE(s.Lines().empty());
  s.Write("a\n\n  \nb\r\n");
  // Text without a newline is stored at once as its own entry, so the next write does not complete
  // it.
  s.Write("par");
  s.Write("tial\n");
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"a", "b", "par", "tial"}));
}
