// vault-probe: the Node-API add-on through which the desktop application asks
// about its storage key without ever causing a keychain prompt.
#define NAPI_VERSION 8
#include <node_api.h>

#include <memory>
#include <string_view>

#include "app_key.h"
#include "file_store.h"
#include "keychain.h"

namespace {

using namespace vesk::keychain;

Keychain& processKeychain() {
  static FileStore store(loginKeychainPath);
  static std::unique_ptr<Approver> approver = makeSystemApprover();
  static Keychain keychain(store, *approver, currentExecutable);
  return keychain;
}

// Nothing may escape into the runtime as a C++ exception; any failure of ours
// reads as "not accepted".
OSStatus setInteraction(bool allowed) {
  try {
    return processKeychain().setUserInteractionAllowed(allowed);
  } catch (...) {
    return kErrSecParam;
  }
}

napi_value jsSetPromptAllowed(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1] = {nullptr};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  bool allowed = false;
  if (argc == 1 && napi_get_value_bool(env, argv[0], &allowed) != napi_ok) allowed = false;
  napi_value result;
  napi_get_boolean(env, setInteraction(allowed) == kErrSecSuccess, &result);
  return result;
}

napi_value jsAppKeyState(napi_env env, napi_callback_info) {
  std::string_view text = "blocked";
  try {
    text = appKeyState(processKeychain());
  } catch (...) {
    text = "blocked";
  }
  napi_value result;
  napi_create_string_utf8(env, text.data(), text.size(), &result);
  return result;
}

}  // namespace

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 8; }

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  napi_value nonInteractive;
  napi_get_boolean(env, setInteraction(false) == kErrSecSuccess, &nonInteractive);
  napi_set_named_property(env, exports, "nonInteractive", nonInteractive);

  napi_value fn;
  napi_create_function(env, "setPromptAllowed", NAPI_AUTO_LENGTH, jsSetPromptAllowed, nullptr, &fn);
  napi_set_named_property(env, exports, "setPromptAllowed", fn);
  napi_create_function(env, "appKeyState", NAPI_AUTO_LENGTH, jsAppKeyState, nullptr, &fn);
  napi_set_named_property(env, exports, "appKeyState", fn);
  return exports;
}

}  // extern "C"
