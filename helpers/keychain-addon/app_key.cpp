/*
 * Looks up one fixed item and reduces the outcome to a word. appKeyState runs appKeyQuery's lookup
 * and passes only the status to appKeyStateText.
 */
#include "app_key.h"

namespace vesk::keychain {

Query appKeyQuery() {
  Query q;
  q.itemClass = ItemClass::GenericPassword;
  q.service = kAppKeyService;
  q.account = kAppKeyAccount;
  // Asking for the data makes copyMatching go through the lock and trust checks; without it, an
  // item that merely exists would read as "ready".
  q.returnData = true;
  q.matchLimit = MatchLimit::One;
  return q;
}

std::string_view appKeyStateText(OSStatus status) {
  if (status == kErrSecSuccess) return "ready";
  if (status == kErrSecItemNotFound) return "missing";
  return "blocked";
}

std::string_view appKeyState(Keychain& keychain) {
  OSStatus status;
  {
    SecretData data;
    status = keychain.copyMatching(appKeyQuery(), &data);
    data.release();
  }
  return appKeyStateText(status);
}

}  // namespace vesk::keychain
