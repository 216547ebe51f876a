#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app_key.h"
#include "keychain.h"
#include "support/scratch_dir.h"

namespace vesk::keychain {
namespace {

const std::string kApp = "/Applications/VESK.app/Contents/MacOS/VESK";

class FakeStore : public Store {
 public:
  OSStatus status = errSecSuccess;
  StoreContents contents;
  OSStatus load(StoreContents& out) override {
    out = contents;
    return status;
  }
};

class FakeApprover : public Approver {
 public:
  Answer answer = Answer::Cancel;
  std::vector<Prompt::Kind> asked;
  Answer ask(const Prompt& p) override {
    asked.push_back(p.kind);
    return answer;
  }
};

StoredItem appKey(std::string data = "c2VjcmV0",  // "secret"
                  std::optional<std::vector<std::string>> trusted = std::vector<std::string>{kApp}) {
  return {ItemClass::GenericPassword, kAppKeyService, kAppKeyAccount, std::move(data), std::move(trusted)};
}

struct LookupCase {
  const char* name;
  OSStatus loadStatus;
  StoreContents contents;
  bool interaction;
  Answer answer;
  bool returnData;
  MatchLimit limit;
  OSStatus want;
  std::vector<Prompt::Kind> wantPrompts;
  std::size_t wantSize;
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

using K = Prompt::Kind;
const std::vector<std::string> kOtherApp{"/Applications/Other.app/Contents/MacOS/Other"};

const LookupCase kLookups[] = {
    {"empty store", errSecSuccess, {}, false, Answer::Allow, true, MatchLimit::One, errSecItemNotFound, {}, 0},
    {"store unreadable", errSecInvalidKeychain, {}, true, Answer::Allow, true, MatchLimit::One, errSecInvalidKeychain, {}, 0},
    {"trusted item", errSecSuccess, {false, {appKey()}}, false, Answer::Deny, true, MatchLimit::One, errSecSuccess, {}, 6},
    {"item open to any app", errSecSuccess, {false, {appKey("YWI=", std::nullopt)}}, false, Answer::Deny, true, MatchLimit::One, errSecSuccess, {}, 2},
    {"untrusted, prompts off", errSecSuccess, {false, {appKey("c2VjcmV0", kOtherApp)}}, false, Answer::Allow, true, MatchLimit::One, errSecInteractionNotAllowed, {}, 0},
    {"untrusted, user allows", errSecSuccess, {false, {appKey("c2VjcmV0", kOtherApp)}}, true, Answer::Allow, true, MatchLimit::One, errSecSuccess, {K::AllowAccess}, 6},
    {"untrusted, user denies", errSecSuccess, {false, {appKey("c2VjcmV0", kOtherApp)}}, true, Answer::Deny, true, MatchLimit::One, errSecAuthFailed, {K::AllowAccess}, 0},
    {"untrusted, user cancels", errSecSuccess, {false, {appKey("c2VjcmV0", kOtherApp)}}, true, Answer::Cancel, true, MatchLimit::One, errSecUserCanceled, {K::AllowAccess}, 0},
    {"untrusted, no agent", errSecSuccess, {false, {appKey("c2VjcmV0", kOtherApp)}}, true, Answer::Unavailable, true, MatchLimit::One, errSecInteractionNotAllowed, {K::AllowAccess}, 0},
    {"untrusted, empty trust list", errSecSuccess, {false, {appKey("c2VjcmV0", std::vector<std::string>{})}}, false, Answer::Allow, true, MatchLimit::One, errSecInteractionNotAllowed, {}, 0},
    {"locked, prompts off", errSecSuccess, {true, {appKey()}}, false, Answer::Allow, true, MatchLimit::One, errSecInteractionNotAllowed, {}, 0},
    {"locked, user unlocks", errSecSuccess, {true, {appKey()}}, true, Answer::Allow, true, MatchLimit::One, errSecSuccess, {K::UnlockKeychain}, 6},
    {"locked and untrusted", errSecSuccess, {true, {appKey("c2VjcmV0", kOtherApp)}}, true, Answer::Allow, true, MatchLimit::One, errSecSuccess, {K::UnlockKeychain, K::AllowAccess}, 6},
    {"locked, unlock refused", errSecSuccess, {true, {appKey("c2VjcmV0", kOtherApp)}}, true, Answer::Deny, true, MatchLimit::One, errSecAuthFailed, {K::UnlockKeychain}, 0},
    {"attributes only need no approval", errSecSuccess, {true, {appKey("c2VjcmV0", kOtherApp)}}, false, Answer::Deny, false, MatchLimit::One, errSecSuccess, {}, 0},
    {"other account only", errSecSuccess, {false, {{ItemClass::GenericPassword, kAppKeyService, "Other Key", "c2VjcmV0", std::nullopt}}}, false, Answer::Allow, true, MatchLimit::One, errSecItemNotFound, {}, 0},
    {"other service only", errSecSuccess, {false, {{ItemClass::GenericPassword, "Other Storage", kAppKeyAccount, "c2VjcmV0", std::nullopt}}}, false, Answer::Allow, true, MatchLimit::One, errSecItemNotFound, {}, 0},
    {"internet password is another class", errSecSuccess, {false, {{ItemClass::InternetPassword, kAppKeyService, kAppKeyAccount, "c2VjcmV0", std::nullopt}}}, false, Answer::Allow, true, MatchLimit::One, errSecItemNotFound, {}, 0},
    {"second item matches", errSecSuccess, {false, {{ItemClass::GenericPassword, kAppKeyService, "x", "eA==", std::nullopt}, appKey("YQ==")}}, false, Answer::Allow, true, MatchLimit::One, errSecSuccess, {}, 1},
    {"data of all matches", errSecSuccess, {false, {appKey()}}, false, Answer::Allow, true, MatchLimit::All, errSecParam, {}, 0},
    {"stored data not base64", errSecSuccess, {false, {appKey("c2V*cmV0")}}, false, Answer::Allow, true, MatchLimit::One, errSecDecode, {}, 0},
    {"stored data truncated", errSecSuccess, {false, {appKey("c2VjcmV")}}, false, Answer::Allow, true, MatchLimit::One, errSecDecode, {}, 0},
    {"padding in front", errSecSuccess, {false, {appKey("=AAA")}}, false, Answer::Allow, true, MatchLimit::One, errSecDecode, {}, 0},
    {"padding inside", errSecSuccess, {false, {appKey("AB=C")}}, false, Answer::Allow, true, MatchLimit::One, errSecDecode, {}, 0},
    {"two padded blocks", errSecSuccess, {false, {appKey("YQ==YQ==")}}, false, Answer::Allow, true, MatchLimit::One, errSecDecode, {}, 0},
    {"blank in the data", errSecSuccess, {false, {appKey(" YQ=")}}, false, Answer::Allow, true, MatchLimit::One, errSecDecode, {}, 0},
    {"only padding", errSecSuccess, {false, {appKey("====")}}, false, Answer::Allow, true, MatchLimit::One, errSecDecode, {}, 0},
    {"one padding byte", errSecSuccess, {false, {appKey("AAA=")}}, false, Answer::Allow, true, MatchLimit::One, errSecSuccess, {}, 2},
    {"empty data", errSecSuccess, {false, {appKey("")}}, false, Answer::Allow, true, MatchLimit::One, errSecSuccess, {}, 0},
};

class Lookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, StatusPromptsAndData) {
  const auto& c = GetParam();
  FakeStore store;
  store.status = c.loadStatus;
  store.contents = c.contents;
  FakeApprover approver;
  approver.answer = c.answer;
  Keychain kc(store, approver, [] { return kApp; });
  ASSERT_EQ(kc.setUserInteractionAllowed(c.interaction), errSecSuccess);

  Query q = appKeyQuery();
  q.returnData = c.returnData;
  q.matchLimit = c.limit;
  SecretData data;
  EXPECT_EQ(kc.copyMatching(q, &data), c.want);
  EXPECT_EQ(approver.asked, c.wantPrompts);
  EXPECT_EQ(data.size(), c.wantSize);
  if (c.want != errSecSuccess) {
    EXPECT_TRUE(data.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Keychain, Lookup, ::testing::ValuesIn(kLookups), [](const auto& info) {
  std::string n = info.param.name;
  for (auto& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST(Keychain, InteractionSwitchGovernsLaterLookups) {
  FakeStore store;
  store.contents = {false, {appKey("c2VjcmV0", kOtherApp)}};
  FakeApprover approver;
  approver.answer = Answer::Allow;
  Keychain kc(store, approver, [] { return kApp; });
  EXPECT_TRUE(kc.userInteractionAllowed());  // the platform's default

  ASSERT_EQ(kc.setUserInteractionAllowed(false), errSecSuccess);
  EXPECT_EQ(kc.copyMatching(appKeyQuery(), nullptr), errSecInteractionNotAllowed);
  ASSERT_EQ(kc.setUserInteractionAllowed(true), errSecSuccess);
  EXPECT_EQ(kc.copyMatching(appKeyQuery(), nullptr), errSecSuccess);
  ASSERT_EQ(kc.setUserInteractionAllowed(false), errSecSuccess);
  EXPECT_EQ(kc.copyMatching(appKeyQuery(), nullptr), errSecInteractionNotAllowed);
  EXPECT_EQ(approver.asked.size(), 1u);
}

TEST(Keychain, TrustedAppsNamedThroughALinkMatch) {
  vesk::testing::ScratchDir dir;
  const std::string real = dir.file("app"), link = dir.file("link");
  ASSERT_EQ(symlink("/proc/self/exe", real.c_str()), 0);  // any existing target will do
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  char resolved[4096];
  ASSERT_NE(realpath(link.c_str(), resolved), nullptr);
  const std::string target = resolved;

  FakeStore store;
  store.contents = {false, {appKey("c2VjcmV0", std::vector<std::string>{link})}};
  FakeApprover approver;
  Keychain kc(store, approver, [&] { return target; });
  kc.setUserInteractionAllowed(false);
  EXPECT_EQ(kc.copyMatching(appKeyQuery(), nullptr), errSecSuccess);
}

TEST(Keychain, UnknownCallerIsNotTrusted) {
  FakeStore store;
  store.contents = {false, {appKey()}};
  FakeApprover approver;
  Keychain kc(store, approver, [] { return std::string(); });
  kc.setUserInteractionAllowed(false);
  EXPECT_EQ(kc.copyMatching(appKeyQuery(), nullptr), errSecInteractionNotAllowed);
}

TEST(Keychain, ReleasedDataIsGoneAndAResultIsReplaced) {
  FakeStore store;
  store.contents = {false, {appKey()}};
  FakeApprover approver;
  Keychain kc(store, approver, [] { return kApp; });
  SecretData data;
  ASSERT_EQ(kc.copyMatching(appKeyQuery(), &data), errSecSuccess);
  EXPECT_EQ(data.size(), 6u);
  SecretData moved = std::move(data);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(moved.size(), 6u);
  moved.release();
  EXPECT_TRUE(moved.empty());

  // A failed lookup leaves nothing from an earlier one behind in the result.
  ASSERT_EQ(kc.copyMatching(appKeyQuery(), &moved), errSecSuccess);
  store.contents.items.clear();
  EXPECT_EQ(kc.copyMatching(appKeyQuery(), &moved), errSecItemNotFound);
  EXPECT_TRUE(moved.empty());
}

TEST(AppKey, QueryHasTheFiveAttributes) {
  Query q = appKeyQuery();
  EXPECT_EQ(q.itemClass, ItemClass::GenericPassword);
  EXPECT_EQ(q.service, std::optional<std::string>("VESK Safe Storage"));
  EXPECT_EQ(q.account, std::optional<std::string>("VESK Key"));
  EXPECT_TRUE(q.returnData);
  EXPECT_EQ(q.matchLimit, MatchLimit::One);
}

TEST(AppKey, StatusText) {
  const std::pair<OSStatus, const char*> cases[] = {
      {errSecSuccess, "ready"},
      {errSecItemNotFound, "missing"},
      {errSecInteractionNotAllowed, "blocked"},
      {errSecAuthFailed, "blocked"},
      {errSecUserCanceled, "blocked"},
      {errSecNoSuchKeychain, "blocked"},
      {errSecInvalidKeychain, "blocked"},
      {errSecDecode, "blocked"},
      {errSecParam, "blocked"},
      {1, "blocked"},
  };
  for (auto [status, want] : cases) EXPECT_EQ(appKeyStateText(status), want) << status;
}

TEST(AppKey, StateOfTheThreeArrangements) {
  FakeStore store;
  FakeApprover approver;
  approver.answer = Answer::Allow;  // would be "ready" if a dialog were shown
  Keychain kc(store, approver, [] { return kApp; });
  kc.setUserInteractionAllowed(false);

  EXPECT_EQ(appKeyState(kc), "missing");
  store.contents = {false, {appKey()}};
  EXPECT_EQ(appKeyState(kc), "ready");
  store.contents = {false, {appKey("c2VjcmV0", kOtherApp)}};
  EXPECT_EQ(appKeyState(kc), "blocked");
  EXPECT_TRUE(approver.asked.empty());
}

#ifdef VAULT_PROBE_MODULE
TEST(AddOn, ExportsTheApiVersionEntryPoint) {
  // Lazy binding: the napi_* functions it calls exist only inside the runtime.
  void* h = dlopen(VAULT_PROBE_MODULE, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  auto version = reinterpret_cast<int32_t (*)()>(dlsym(h, "node_api_module_get_api_version_v1"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), 8);
  EXPECT_NE(dlsym(h, "napi_register_module_v1"), nullptr);
  dlclose(h);
}
#endif

}  // namespace
}  // namespace vesk::keychain
