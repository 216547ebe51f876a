/*
 * Answers lookups over a replaceable store and gives secrets out only in a buffer that wipes
 * itself. Keychain::copyMatching loads the store afresh, takes the first matching item, gets
 * approval through approve where the lock or the item's trust list calls for it, and only then
 * decodes the data. The interaction switch is the state shared between threads; it is atomic and
 * is read just before each request for approval.
 */
#include "keychain.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <utility>

namespace vesk::keychain {

SecretData::SecretData(SecretData&& other) noexcept : bytes_(std::move(other.bytes_)) {
  // A moved-from object must read as empty, so this doesn't rely on what the vector's move leaves
  // behind.
  other.bytes_.clear();
}

SecretData& SecretData::operator=(SecretData&& other) noexcept {
  if (this != &other) {
    // The old secret is wiped first; assigning over the vector would free its memory with the
    // bytes still in it.
    release();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretData::~SecretData() { release(); }

void SecretData::release() {
  // Wiping has to come before clear(), which sets the size to zero. OPENSSL_cleanse is used
  // because a plain memset before a free may be optimized away.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
  bytes_.shrink_to_fit();
}

namespace {

// Follows symbolic links, so two paths to the same program compare equal. A path that can't be
// resolved is compared as written.
std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  return path;
}

bool trusts(const StoredItem& item, const std::string& caller) {
  if (!item.trustedApps) return true;
  // An unknown caller is refused here, before it could be compared with the listed paths.
  if (caller.empty()) return false;
  const std::string me = resolved(caller);
  for (const auto& app : *item.trustedApps) {
    if (resolved(app) == me) return true;
  }
  return false;
}

bool matches(const StoredItem& item, const Query& q) {
  return item.itemClass == q.itemClass && (!q.service || item.service == *q.service) &&
         (!q.account || item.account == *q.account);
}

// Standard base64 with padding only at the end; OpenSSL's block decoder alone
// would also take blanks and padding in the middle.
bool strictBase64(std::string_view s) {
  if (s.size() % 4 != 0) return false;
  // At most two '=' at the end count as padding. In "QQ==" pad is 2 and only "QQ" is checked; in
  // "====" the first two are checked as data and rejected.
  std::size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  for (std::size_t i = 0; i < s.size() - pad; ++i) {
    const char c = s[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// Decodes straight into the destination so that no other copy of the raw bytes
// is ever made.
OSStatus decodeInto(const std::string& b64, std::vector<unsigned char>& out) {
  std::string_view s = b64;
  if (!strictBase64(s) || s.size() > INT_MAX) return kErrSecDecode;
  // Sized for the full blocks, padding included: "QQ==" takes 3 bytes, of which len keeps 1 after
  // the two padding bytes are dropped.
  out.assign(s.size() / 4 * 3, 0);
  if (out.empty()) return kErrSecSuccess;
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  // EVP_DecodeBlock counts padding as zero bytes; drop them.
  const std::size_t pad = s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0;
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) {
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    return kErrSecDecode;
  }
  const std::size_t len = out.size() - pad;
  OPENSSL_cleanse(out.data() + len, out.size() - len);
  out.resize(len);
  return kErrSecSuccess;
}

OSStatus statusOf(Answer a) {
  switch (a) {
    case Answer::Allow: return kErrSecSuccess;
    case Answer::Deny: return kErrSecAuthFailed;
    case Answer::Cancel: return kErrSecUserCanceled;
    case Answer::Unavailable: return kErrSecInteractionNotAllowed;
  }
  // Reached only by a value outside the enum, which is treated as a refusal.
  return kErrSecInteractionNotAllowed;
}

}  // namespace

Keychain::Keychain(Store& store, Approver& approver, CallerFn caller)
    : store_(store), approver_(approver), caller_(std::move(caller)) {}

OSStatus Keychain::setUserInteractionAllowed(bool allowed) {
  interaction_.store(allowed);
  return kErrSecSuccess;
}

OSStatus Keychain::approve(Prompt prompt) {
  // Checked here, right before a dialog would appear, so a switch made while a
  // lookup was loading the store still applies to it.
  if (!interaction_.load()) return kErrSecInteractionNotAllowed;
  return statusOf(approver_.ask(prompt));
}

OSStatus Keychain::copyMatching(const Query& query, SecretData* result) {
  if (result) result->release();
  // Only one item's data can come back through a single SecretData.
  if (query.returnData && query.matchLimit != MatchLimit::One) return kErrSecParam;

  StoreContents contents;
  if (OSStatus st = store_.load(contents); st != kErrSecSuccess) return st;

  const StoredItem* found = nullptr;
  // The first match in store order decides; later duplicates are not tried, even if approval for
  // this one is refused.
  for (const auto& item : contents.items) {
    if (matches(item, query)) {
      found = &item;
      break;
    }
  }
  if (!found) return kErrSecItemNotFound;
  // Finding out that an item exists needs no approval, even in a locked keychain, and its data is
  // not decoded.
  if (!query.returnData) return kErrSecSuccess;

  const std::string caller = caller_ ? caller_() : std::string();
  // The lock and the trust list are separate questions: an untrusted caller on a locked keychain
  // is asked about twice, unlock first, and the first refusal ends the lookup.
  if (contents.locked) {
    if (OSStatus st = approve({Prompt::Kind::UnlockKeychain, found->service, found->account, caller});
        st != kErrSecSuccess)
      return st;
  }
  if (!trusts(*found, caller)) {
    if (OSStatus st = approve({Prompt::Kind::AllowAccess, found->service, found->account, caller});
        st != kErrSecSuccess)
      return st;
  }

  // Decoded into a local, so on failure `result` stays empty as it was left at the start. With a
  // null `result` the destructor wipes the bytes.
  SecretData data;
  if (OSStatus st = decodeInto(found->data, data.bytes_); st != kErrSecSuccess) return st;
  if (result) *result = std::move(data);
  return kErrSecSuccess;
}

}  // namespace vesk::keychain
