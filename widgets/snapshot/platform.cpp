/*
 * Turns absolute paths into percent-encoded file URLs and back, loads a property list into JSON,
 * and finds the directories the widget programs depend on. The bundle is located from the running
 * executable's path; its dictionary and resource lookups then build on that directory, and an
 * empty directory string means there is no bundle. Failures come back as an empty dictionary, an
 * empty bundle or nullopt, so callers must test for those.
 */
#include "platform.h"

#include <plist/plist.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace vesk::widgets {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

Url Url::file(const std::string& absolutePath) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolutePath) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return Url{out};
}

bool Url::isFileURL() const { return path().has_value(); }

std::optional<std::string> Url::path() const {
  constexpr std::string_view prefix = "file://";
  if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  std::string out;
  for (size_t i = prefix.size(); i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '?' || c == '#') {
      return std::nullopt;  // a file URL with a query or fragment names no plain path
    }
    // Checked after decoding, so that "%00" is caught too; a NUL would cut the path short in the C
    // calls that later take it.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  if (out.empty() || out[0] != '/') return std::nullopt;
  return out;
}

InfoDictionary readInfoPlist(const std::string& path) {
  InfoDictionary dict = InfoDictionary::object();
  std::ifstream in(path, std::ios::binary);
  if (!in) return dict;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The size limit is 1 MiB, 1048576 bytes, which also keeps the cast to a 32-bit length lossless.
  if (data.empty() || data.size() > (1u << 20)) return dict;
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root) return dict;
  std::unique_ptr<void, void (*)(plist_t)> guard(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return dict;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root, &it);
  if (!it) return dict;
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    // The key is a fresh allocation to free on each round, while the value still belongs to the
    // tree that the guard frees.
    plist_dict_next_item(root, it, &key, &value);
    if (!key) break;
    std::string k(key);
    free(key);
    switch (plist_get_node_type(value)) {
      case PLIST_STRING: {
        char* s = nullptr;
        plist_get_string_val(value, &s);
        dict[k] = s ? std::string(s) : std::string();
        free(s);
        break;
      }
      case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(value, &b);
        dict[k] = b != 0;
        break;
      }
      case PLIST_UINT: {
        uint64_t u = 0;
        plist_get_uint_val(value, &u);
        dict[k] = u;
        break;
      }
      default:
        dict[k] = InfoDictionary::object();  // present, but not a text
    }
  }
  free(it);
  return dict;
}

Bundle Bundle::main() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return Bundle{};
  // readlink writes no terminating NUL, so the length must come from its result.
  std::string exe(buf.data(), static_cast<size_t>(n));
  // <bundle>/Contents/MacOS/<program>
  auto macos = exe.rfind('/');
  if (macos == std::string::npos) return Bundle{};
  // Drops two components: "/A/Contents/MacOS/p" gives "/A/Contents". For a program directly under
  // the root, "/p", both searches stop at index 0 and the directory comes out empty, meaning no
  // bundle.
  auto contents = exe.rfind('/', macos == 0 ? 0 : macos - 1);
  if (contents == std::string::npos) return Bundle{};
  return Bundle{exe.substr(0, contents)};
}

InfoDictionary Bundle::infoDictionary() const {
  if (contentsDir.empty()) return InfoDictionary::object();
  return readInfoPlist(contentsDir + "/Info.plist");
}

std::optional<Url> Bundle::urlForResource(const std::string& name, const std::string& ext) const {
  if (contentsDir.empty()) return std::nullopt;
  std::string path = contentsDir + "/Resources/" + name + "." + ext;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Url::file(path);
}

std::optional<Url> appGroupContainerURL(const std::string& group) {
  // The group becomes one path component, so a slash, "." or ".." that would lead elsewhere is
  // refused.
  if (group.empty() || group.find('/') != std::string::npos || group == "." || group == "..") {
    return std::nullopt;
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  std::string home = found->pw_dir;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return Url::file(home + "/Library/Group Containers/" + group);
}

}  // namespace vesk::widgets
