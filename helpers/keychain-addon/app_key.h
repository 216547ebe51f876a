// The desktop application's storage key and how its state is told.
#pragma once

#include <string_view>

#include "keychain.h"

namespace vesk::keychain {

inline constexpr const char* kAppKeyService = "VESK Safe Storage";
inline constexpr const char* kAppKeyAccount = "VESK Key";

// Generic password, that service and account, data returned, one match.
Query appKeyQuery();

// 0 → "ready", kErrSecItemNotFound → "missing", anything else → "blocked".
std::string_view appKeyStateText(OSStatus status);

// Runs the query and drops whatever data came back, unread.
std::string_view appKeyState(Keychain& keychain);

}  // namespace vesk::keychain
