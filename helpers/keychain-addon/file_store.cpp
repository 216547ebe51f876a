/*
 * Finds the user's keychain file and turns its JSON into store contents. FileStore::load asks for
 * the path, reads the whole file and hands the text to parseStore, which accepts all of it or
 * nothing. Nothing is cached between loads, so an edit to the file shows in the next lookup.
 */
#include "file_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk::keychain {

std::string userHome() {
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to suggest; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* res = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir &&
      res->pw_dir[0] == '/')
    return res->pw_dir;
  return {};
}

std::string loginKeychainPath() {
  std::string home = userHome();
  if (home.empty()) return {};
  // "/home/a/" becomes "/home/a", so the join below doesn't double the slash. A lone "/" is left
  // as it is.
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + "/" + kLoginKeychain;
}

std::string currentExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink doesn't terminate the buffer, so the string is built from the returned length.
  return std::string(buf, static_cast<std::size_t>(n));
}

namespace {

bool readString(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

OSStatus FileStore::load(StoreContents& out) {
  out = {};
  const std::string path = path_ ? path_() : std::string();
  if (path.empty()) return kErrSecNoSuchKeychain;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No keychain file yet simply holds no items.
    return errno == ENOENT ? kErrSecSuccess : kErrSecNoSuchKeychain;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has failed without taking any data, so it is simply tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return kErrSecNoSuchKeychain;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parseStore(text, out);
}

OSStatus parseStore(std::string_view text, StoreContents& out) {
  out = {};
  // Items are gathered here and moved to `out` only on success, so a bad entry late in the list
  // leaves `out` empty, not half filled.
  StoreContents parsed;
  // With exceptions off, malformed text gives a discarded value. That is not an object, so the
  // next check rejects it too, as it does an empty file.
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return kErrSecInvalidKeychain;
  if (auto it = j.find("locked"); it != j.end()) {
    if (!it->is_boolean()) return kErrSecInvalidKeychain;
    parsed.locked = it->get<bool>();
  }
  auto items = j.find("items");
  if (items == j.end()) {
    out = std::move(parsed);
    return kErrSecSuccess;
  }
  if (!items->is_array()) return kErrSecInvalidKeychain;
  for (const auto& ji : *items) {
    if (!ji.is_object()) return kErrSecInvalidKeychain;
    StoredItem item;
    std::string cls;
    if (!readString(ji, "class", cls)) return kErrSecInvalidKeychain;
    if (cls == "genp") item.itemClass = ItemClass::GenericPassword;
    else if (cls == "inet") item.itemClass = ItemClass::InternetPassword;
    else return kErrSecInvalidKeychain;
    if (!readString(ji, "service", item.service) || !readString(ji, "account", item.account) ||
        !readString(ji, "data", item.data))
      return kErrSecInvalidKeychain;
    if (auto t = ji.find("trustedApps"); t != ji.end()) {
      if (!t->is_array()) return kErrSecInvalidKeychain;
      // An empty array still sets trustedApps, to a list that trusts nobody. Only leaving the key
      // out opens the item to any application.
      std::vector<std::string> apps;
      for (const auto& a : *t) {
        if (!a.is_string()) return kErrSecInvalidKeychain;
        apps.push_back(a.get<std::string>());
      }
      item.trustedApps = std::move(apps);
    }
    parsed.items.push_back(std::move(item));
  }
  out = std::move(parsed);
  return kErrSecSuccess;
}

}  // namespace vesk::keychain
