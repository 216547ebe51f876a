// The item store behind the keychain layer on this platform: one JSON file per
// user, laid out where the user's login keychain lives on a Mac:
//   {"locked": false,
//    "items": [{"class": "genp", "service": "...", "account": "...",
//               "data": "<base64>", "trustedApps": ["/path/of/app"]}]}
// "class" is "genp" (generic password) or "inet" (internet password); without
// "trustedApps" any application may read the item's data.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "keychain.h"

namespace vesk::keychain {

// Relative to the user's home folder.
inline constexpr const char* kLoginKeychain = "Library/Keychains/login-keychain.json";

// The user's home: $HOME when it is an absolute path, else the password database.
std::string userHome();
// userHome() + "/" + kLoginKeychain; empty when no home is known.
std::string loginKeychainPath();
// The running program's executable, as the store's "trustedApps" name it.
std::string currentExecutable();

// The file's text to items; kErrSecInvalidKeychain when it is not of that form.
OSStatus parseStore(std::string_view text, StoreContents& out);

class FileStore : public Store {
 public:
  // The path is asked for on every load, so a change of home applies at once.
  explicit FileStore(std::function<std::string()> path) : path_(std::move(path)) {}
  OSStatus load(StoreContents& out) override;

 private:
  std::function<std::string()> path_;
};

}  // namespace vesk::keychain
