// A private directory for one test, removed with everything in it (links are not
// followed) when the object goes, and small helpers for the files in it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vesk::testing {

class ScratchDir {
 public:
  struct Options {
    std::string prefix = "vesk-test";  // the directory is PREFIX-XXXXXX
    // 0755 where programs run as another user must reach files inside.
    mode_t mode = 0700;
    // Memory-backed (/dev/shm) when the machine has it: for tests that make and
    // remove tens of thousands of entries, which a loaded disk turns into minutes.
    bool inMemory = false;
  };

  ScratchDir() : ScratchDir(Options{}) {}
  explicit ScratchDir(const Options& o) {
    std::error_code ec;
    std::filesystem::path base = o.inMemory && std::filesystem::is_directory("/dev/shm", ec) &&
                                         ::access("/dev/shm", W_OK) == 0
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::string tmpl = (base / (o.prefix + "-XXXXXX")).string();
    // A test must not go on writing into a directory it does not have.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
    path_ = tmpl;
    if (o.mode != 0700) ::chmod(path_.c_str(), o.mode);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return file(name); }

  // A path in a subfolder that any user may write (cores run unprivileged).
  std::string writable(const std::string& name) const {
    std::string d = path_ + "/out";
    ::mkdir(d.c_str(), 0777);
    ::chmod(d.c_str(), 0777);
    return d + "/" + name;
  }
  // Writes `text` to NAME inside and gives it `mode`; returns its path.
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    std::string p = file(name);
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string script(const std::string& name, const std::string& body) const {
    return write(name, "#!/bin/sh\n" + body + "\n", 0755);
  }

 private:
  std::string path_;
};

// For directories whose programs and files cores run as an unprivileged user reach.
inline const ScratchDir::Options kSharedScratch{.prefix = "vesk-proc", .mode = 0755};
// For the update's tests, which make and remove many entries.
inline const ScratchDir::Options kMemoryScratch{.prefix = "vesk-du", .inMemory = true};

}  // namespace vesk::testing
