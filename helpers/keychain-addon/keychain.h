// The keychain services the add-on relies on: a process-wide user-interaction
// switch and a generic-password lookup. The platform's own keychain is not on this
// machine, so this layer keeps the same contract (status codes included) over a
// replaceable item store and a replaceable approval agent (the dialog that asks the
// user). A secret read from the store stays inside SecretData and never leaves it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::keychain {

using OSStatus = std::int32_t;

inline constexpr OSStatus kErrSecSuccess = 0;
inline constexpr OSStatus kErrSecParam = -50;
inline constexpr OSStatus kErrSecUserCanceled = -128;
inline constexpr OSStatus kErrSecAuthFailed = -25293;
inline constexpr OSStatus kErrSecNoSuchKeychain = -25294;
inline constexpr OSStatus kErrSecInvalidKeychain = -25295;
inline constexpr OSStatus kErrSecItemNotFound = -25300;
inline constexpr OSStatus kErrSecInteractionNotAllowed = -25308;
inline constexpr OSStatus kErrSecDecode = -26275;

enum class ItemClass { GenericPassword, InternetPassword };
enum class MatchLimit { One, All };

// A lookup, attribute by attribute; unset service or account match any item.
struct Query {
  ItemClass itemClass = ItemClass::GenericPassword;
  std::optional<std::string> service;
  std::optional<std::string> account;
  bool returnData = false;
  MatchLimit matchLimit = MatchLimit::One;
};

// The data a lookup returned. Its bytes cannot be read from outside the layer;
// they are wiped when released or destroyed.
class SecretData {
 public:
  SecretData() = default;
  SecretData(const SecretData&) = delete;
  SecretData& operator=(const SecretData&) = delete;
  SecretData(SecretData&& other) noexcept;
  SecretData& operator=(SecretData&& other) noexcept;
  ~SecretData();

  bool empty() const { return bytes_.empty(); }
  std::size_t size() const { return bytes_.size(); }
  void release();

 private:
  friend class Keychain;
  std::vector<unsigned char> bytes_;
};

// One item as the store holds it. `data` is the stored (base64) form; the raw
// secret exists only inside a SecretData.
struct StoredItem {
  ItemClass itemClass = ItemClass::GenericPassword;
  std::string service;
  std::string account;
  std::string data;
  // Applications that may read the data without asking; none listed means any.
  std::optional<std::vector<std::string>> trustedApps;
};

struct StoreContents {
  bool locked = false;
  std::vector<StoredItem> items;
};

class Store {
 public:
  virtual ~Store() = default;
  // Fills `out` with the current items; a store that does not exist yet is empty.
  virtual OSStatus load(StoreContents& out) = 0;
};

// The dialog that asks the user. Asking may take as long as the user does; an
// agent that can show only one dialog at a time queues the requests itself.
struct Prompt {
  enum class Kind { UnlockKeychain, AllowAccess };
  Kind kind = Kind::AllowAccess;
  std::string service;
  std::string account;
  std::string app;
};

enum class Answer { Allow, Deny, Cancel, Unavailable };

class Approver {
 public:
  virtual ~Approver() = default;
  virtual Answer ask(const Prompt& prompt) = 0;
};

// The platform's approval agent; each build of the add-on links exactly one.
std::unique_ptr<Approver> makeSystemApprover();

class Keychain {
 public:
  using CallerFn = std::function<std::string()>;
  Keychain(Store& store, Approver& approver, CallerFn caller);

  // Process-wide, like the platform's switch: it governs every lookup made
  // through this keychain from any thread.
  OSStatus setUserInteractionAllowed(bool allowed);
  bool userInteractionAllowed() const { return interaction_.load(); }

  // Runs a lookup. With returnData the item's data is placed in `*result`
  // (dropped when `result` is null). Reading data of a locked keychain or of an
  // item that does not trust the caller needs the user's approval: refused with
  // kErrSecInteractionNotAllowed while interaction is off, asked for otherwise.
  OSStatus copyMatching(const Query& query, SecretData* result);

 private:
  OSStatus approve(Prompt prompt);

  Store& store_;
  Approver& approver_;
  CallerFn caller_;
  std::atomic<bool> interaction_{true};
};

}  // namespace vesk::keychain
