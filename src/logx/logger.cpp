/*
 * Turns each message into one stamped, redacted line and hands it, under a single mutex, to a
 * bounded memory tail, an optional echo and a size-limited file. New opens the file and then seeds
 * the tail from its end before anyone else holds the logger, so a restart keeps recent history. A
 * file that cannot be opened, or is closed later, leaves the descriptor at -1, which print treats
 * as memory and echo only. Ring has its own lock and applies the same redaction to raw process
 * output, split into lines.
 */
#include "logx/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "logx/redact.h"

namespace vesk::logx {

namespace {

// Advances the counter only by bytes really written, so the tracked size stays right even when an
// error drops the rest of the line.
void writeAll(int fd, std::string_view s, int64_t* counted) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
    if (counted) *counted += n;
  }
}

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

Writer stderrWriter() {
  return [](std::string_view s) { writeAll(2, s, nullptr); };
}

std::string logTimestamp() {
  // Seconds and milliseconds both come from this one reading; two readings could straddle a second
  // and disagree.
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

std::string Logger::rotatedName(const std::string& path) {
  std::string base = path;
  // "service.log" becomes "service.1.log", while "service" becomes "service.1.log" too.
  if (base.size() >= 4 && base.compare(base.size() - 4, 4, ".log") == 0) base.resize(base.size() - 4);
  return base + ".1.log";
}

std::shared_ptr<Logger> Logger::New(std::string path, int64_t max, Writer echo) {
  std::shared_ptr<Logger> l(new Logger());
  l->path_ = std::move(path);
  l->max_ = max;
  l->echo_ = std::move(echo);
  if (!l->path_.empty()) {
    std::error_code ec;
    auto dir = std::filesystem::path(l->path_).parent_path();
    if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
      // Created one level at a time so that every new directory gets 0700.
      std::vector<std::filesystem::path> missing;
      // Climbs from the deepest directory to the first existing one. The root is its own parent,
      // hence the extra stop.
      for (auto d = dir; !d.empty() && !std::filesystem::exists(d, ec); d = d.parent_path()) {
        missing.push_back(d);
        if (d == d.parent_path()) break;
      }
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0700);
    }
    l->openFile();
    l->loadRecent();
  }
  return l;
}

void Logger::openFile() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  fd_ = fd;
  struct stat st {};
  // Appending to an existing file starts from its real size, so the limit counts earlier runs as
  // well.
  size_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
}

void Logger::loadRecent() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  // A file of 100000 bytes is read from offset 34464; a shorter one is read from its start.
  off_t offset = st.st_size - kTailBytes;
  if (offset < 0) offset = 0;
  std::string buf(static_cast<size_t>(kTailBytes), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  buf.resize(got);

  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < buf.size()) {
    size_t nl = buf.find('\n', start);
    size_t end = nl == std::string::npos ? buf.size() : nl;
    std::string_view line(buf.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // A read that began inside the file probably cut its first line, so that piece is dropped. With
  // 300 lines the next check moves the start to 172.
  size_t first = offset != 0 ? 1 : 0;
  // Only the last 128 can survive; skip redacting the rest.
  if (lines.size() > first + kRecent) first = lines.size() - kRecent;
  std::lock_guard g(mu_);
  for (size_t i = first; i < lines.size(); ++i) {
    recent_.push_back(Redact(lines[i]));
    if (recent_.size() > kRecent) recent_.pop_front();
  }
}

void Logger::print(std::string_view message) {
  // Stamping and redacting happen before the lock is taken, so slow pattern matching does not hold
  // up other threads.
  std::string line = logTimestamp();
  line += ' ';
  line += Redact(message);
  line += '\n';
  std::lock_guard g(mu_);
  recent_.emplace_back(line, 0, line.size() - 1);
  if (recent_.size() > kRecent) recent_.pop_front();
  // Runs with the mutex held, so the echo must not log through this same logger: it would
  // deadlock.
  if (echo_) echo_(line);
  if (fd_ < 0) return;
  // With a limit of 1000 and 950 bytes written, a 60-byte line rotates first; a 50-byte line still
  // fits.
  if (size_ + static_cast<int64_t>(line.size()) > max_) {
    ::close(fd_);
    fd_ = -1;
    ::rename(path_.c_str(), rotatedName(path_).c_str());
    // openFile counts what the file really holds: after a failed rename that is
    // the full old file, so the next line tries to rotate again.
    size_ = 0;
    openFile();
    if (fd_ < 0) return;
  }
  writeAll(fd_, line, &size_);
}

std::vector<std::string> Logger::Lines() const {
  std::lock_guard g(mu_);
  return {recent_.begin(), recent_.end()};
}

void Logger::Close() {
  std::lock_guard g(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

LogFn Logger::fn() {
  // The callback keeps the logger alive, which requires that a shared_ptr already owns it, as New
  // ensures.
  auto self = shared_from_this();
  return [self](const std::string& m) { self->print(m); };
}

size_t Ring::Write(std::string_view data) {
  size_t given = data.size();
  while (!data.empty() && (data.back() == '\r' || data.back() == '\n')) data.remove_suffix(1);
  size_t start = 0;
  // Nothing is carried between calls. "a\r\n\n b \n" yields "a" and "b"; blank pieces are skipped.
  while (start <= data.size()) {
    size_t nl = data.find('\n', start);
    size_t end = nl == std::string_view::npos ? data.size() : nl;
    std::string piece = trimSpace(data.substr(start, end - start));
    if (!piece.empty()) {
      std::string red = Redact(piece);
      std::lock_guard g(mu_);
      lines_.push_back(std::move(red));
      while (lines_.size() > n_) lines_.pop_front();
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return given;
}

std::vector<std::string> Ring::Lines() const {
  std::lock_guard g(mu_);
  return {lines_.begin(), lines_.end()};
}

}  // namespace vesk::logx
