// A temporary directory removed with everything in it, and small file helpers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vesk::testing {

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/vesk-proc-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    // Cores run as an unprivileged user must reach their programs here.
    ::chmod(path_.c_str(), 0755);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // A path in a subfolder that any user may write (cores run unprivileged).
  std::string writable(const std::string& name) const {
    std::string d = path_ + "/out";
    ::mkdir(d.c_str(), 0777);
    ::chmod(d.c_str(), 0777);
    return d + "/" + name;
  }
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    std::string p = file(name);
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string script(const std::string& name, const std::string& body) const {
    return write(name, "#!/bin/sh\n" + body + "\n", 0755);
  }

 private:
  std::string path_;
};

}  // namespace vesk::testing
