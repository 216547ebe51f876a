// The service log: one file with a single rotation, an in-memory tail for the
// diagnostics, and an optional echo. Every message is redacted before it is kept.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/format.h"

namespace vesk::logx {

// Where echoed lines go (the service passes standard error).
using Writer = std::function<void(std::string_view)>;
Writer stderrWriter();

// A plain logging callback for code that must log without knowing the Logger:
// it receives the already formatted message.
using LogFn = std::function<void(const std::string&)>;

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  static constexpr size_t kRecent = 128;
  static constexpr int64_t kTailBytes = 65536;

  // A logger whose file cannot be opened still keeps lines in memory and echoes them.
  static std::shared_ptr<Logger> New(std::string path, int64_t max, Writer echo = nullptr);

  template <class... A>
  void Printf(std::string_view fmt, const A&... a) {
    print(strf(fmt, a...));
  }
  // Logs an already formatted message.
  void print(std::string_view message);
  std::vector<std::string> Lines() const;
  void Close();

  // This logger as a plain callback (holds a reference to it).
  LogFn fn();

  // The rotated file's name: a final ".log" removed and ".1.log" appended.
  static std::string rotatedName(const std::string& path);

 private:
  Logger() = default;
  void openFile();
  void loadRecent();

  mutable std::mutex mu_;
  std::string path_;
  int fd_ = -1;
  int64_t size_ = 0;
  int64_t max_ = 0;
  Writer echo_;
  std::deque<std::string> recent_;
};

// Formats through a callback, tolerating an absent one.
template <class... A>
void logf(const LogFn& log, std::string_view fmt, const A&... a) {
  if (log) log(strf(fmt, a...));
}

// The last lines of a child process's output (both streams), trimmed and redacted.
class Ring {
 public:
  explicit Ring(size_t n) : n_(n) {}
  // Never fails: reports every byte as written.
  size_t Write(std::string_view data);
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  size_t n_;
};

// Local time as "2025-03-01 14:05:09.127".
std::string logTimestamp();

}  // namespace vesk::logx
