/*
 * Runs Keychain lookups against a store and an approver held in memory, and checks the status, the
 * prompts shown and the bytes returned. A Keychain takes the items from the store, compares the
 * caller's path from its callback with an item's trusted apps, and turns to the approver when the
 * keychain is locked or the caller is not trusted, provided interaction is allowed. A table covers
 * single lookups; separate tests cover what changes between lookups on one Keychain. The rest
 * checks the app key's query and state texts and, when a module path is defined, the entry points
 * of the built add-on.
 */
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

// Both the caller's path in most tests and the one trusted path in a default appKey(), so a
// default item opens without a prompt.
const std::string kApp = "/Applications/VESK.app/Contents/MacOS/VESK";

// Copies contents out on each load, so a test can change them between two lookups on the same
// Keychain.
class FakeStore : public Store {
 public:
  OSStatus status = kErrSecSuccess;
  StoreContents contents;
  OSStatus load(StoreContents& out) override {
    out = contents;
    return status;
  }
};

// Records the kind of each prompt in the order asked. The default answer is Cancel, so a prompt a
// test did not plan for ends in an error rather than a success.
class FakeApprover : public Approver {
 public:
  Answer answer = Answer::Cancel;
  std::vector<Prompt::Kind> asked;
  Answer ask(const Prompt& p) override {
    asked.push_back(p.kind);
    return answer;
  }
};

// The trust argument has three meanings: a list admits the apps it names, std::nullopt admits any
// app, and an empty list admits none without a prompt.
StoredItem appKey(std::string data = "c2VjcmV0",  // "secret"
                  std::optional<std::vector<std::string>> trusted = std::vector<std::string>{kApp}) {
  return {ItemClass::GenericPassword, kAppKeyService, kAppKeyAccount, std::move(data), std::move(trusted)};
}

// One row of the table: the store, the interaction switch, the user's answer and the query first,
// then the expected results. wantSize counts decoded bytes, not base64 characters: "c2VjcmV0" has
// 8 characters but gives 6 bytes.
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

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

using K = Prompt::Kind;
const std::vector<std::string> kOtherApp{"/Applications/Other.app/Contents/MacOS/Other"};

// Filled in declaration order at start-up, so kApp and kOtherApp must stay above it. A locked
// keychain asks to unlock first, and a refusal there ends the lookup without the access prompt.
// Asking for attributes only needs neither prompt. In the base64 rows, "c2VjcmV" fails with 7
// characters, not a multiple of four; " YQ=" and "====" have the right length, so they must be
// refused for their characters. "AAA=" carries 18 bits, which gives 2 whole bytes.
const LookupCase kLookups[] = {
    {"empty store", kErrSecSuccess, {}, false, Answer::Allow, true, MatchLimit::One, kErrSecItemNotFound, {}, 0},
    {"store unreadable", kErrSecInvalidKeychain, {}, true, Answer::Allow, true, MatchLimit::One, kErrSecInvalidKeychain, {}, 0},
    {"trusted item", kErrSecSuccess, {false, {appKey()}}, false, Answer::Deny, true, MatchLimit::One, kErrSecSuccess, {}, 6},
    {"item open to any app", kErrSecSuccess, {false, {appKey("YWI=", std::nullopt)}}, false, Answer::Deny, true, MatchLimit::One, kErrSecSuccess, {}, 2},
    {"untrusted, prompts off", kErrSecSuccess, {false, {appKey("c2VjcmV0", kOtherApp)}}, false, Answer::Allow, true, MatchLimit::One, kErrSecInteractionNotAllowed, {}, 0},
    {"untrusted, user allows", kErrSecSuccess, {false, {appKey("c2VjcmV0", kOtherApp)}}, true, Answer::Allow, true, MatchLimit::One, kErrSecSuccess, {K::AllowAccess}, 6},
    {"untrusted, user denies", kErrSecSuccess, {false, {appKey("c2VjcmV0", kOtherApp)}}, true, Answer::Deny, true, MatchLimit::One, kErrSecAuthFailed, {K::AllowAccess}, 0},
    {"untrusted, user cancels", kErrSecSuccess, {false, {appKey("c2VjcmV0", kOtherApp)}}, true, Answer::Cancel, true, MatchLimit::One, kErrSecUserCanceled, {K::AllowAccess}, 0},
    {"untrusted, no agent", kErrSecSuccess, {false, {appKey("c2VjcmV0", kOtherApp)}}, true, Answer::Unavailable, true, MatchLimit::One, kErrSecInteractionNotAllowed, {K::AllowAccess}, 0},
    {"untrusted, empty trust list", kErrSecSuccess, {false, {appKey("c2VjcmV0", std::vector<std::string>{})}}, false, Answer::Allow, true, MatchLimit::One, kErrSecInteractionNotAllowed, {}, 0},
    {"locked, prompts off", kErrSecSuccess, {true, {appKey()}}, false, Answer::Allow, true, MatchLimit::One, kErrSecInteractionNotAllowed, {}, 0},
    {"locked, user unlocks", kErrSecSuccess, {true, {appKey()}}, true, Answer::Allow, true, MatchLimit::One, kErrSecSuccess, {K::UnlockKeychain}, 6},
    {"locked and untrusted", kErrSecSuccess, {true, {appKey("c2VjcmV0", kOtherApp)}}, true, Answer::Allow, true, MatchLimit::One, kErrSecSuccess, {K::UnlockKeychain, K::AllowAccess}, 6},
    {"locked, unlock refused", kErrSecSuccess, {true, {appKey("c2VjcmV0", kOtherApp)}}, true, Answer::Deny, true, MatchLimit::One, kErrSecAuthFailed, {K::UnlockKeychain}, 0},
    {"attributes only need no approval", kErrSecSuccess, {true, {appKey("c2VjcmV0", kOtherApp)}}, false, Answer::Deny, false, MatchLimit::One, kErrSecSuccess, {}, 0},
    {"other account only", kErrSecSuccess, {false, {{ItemClass::GenericPassword, kAppKeyService, "Other Key", "c2VjcmV0", std::nullopt}}}, false, Answer::Allow, true, MatchLimit::One, kErrSecItemNotFound, {}, 0},
    {"other service only", kErrSecSuccess, {false, {{ItemClass::GenericPassword, "Other Storage", kAppKeyAccount, "c2VjcmV0", std::nullopt}}}, false, Answer::Allow, true, MatchLimit::One, kErrSecItemNotFound, {}, 0},
    {"internet password is another class", kErrSecSuccess, {false, {{ItemClass::InternetPassword, kAppKeyService, kAppKeyAccount, "c2VjcmV0", std::nullopt}}}, false, Answer::Allow, true, MatchLimit::One, kErrSecItemNotFound, {}, 0},
    {"second item matches", kErrSecSuccess, {false, {{ItemClass::GenericPassword, kAppKeyService, "x", "eA==", std::nullopt}, appKey("YQ==")}}, false, Answer::Allow, true, MatchLimit::One, kErrSecSuccess, {}, 1},
    {"data of all matches", kErrSecSuccess, {false, {appKey()}}, false, Answer::Allow, true, MatchLimit::All, kErrSecParam, {}, 0},
    {"stored data not base64", kErrSecSuccess, {false, {appKey("c2V*cmV0")}}, false, Answer::Allow, true, MatchLimit::One, kErrSecDecode, {}, 0},
    {"stored data truncated", kErrSecSuccess, {false, {appKey("c2VjcmV")}}, false, Answer::Allow, true, MatchLimit::One, kErrSecDecode, {}, 0},
    {"padding in front", kErrSecSuccess, {false, {appKey("=AAA")}}, false, Answer::Allow, true, MatchLimit::One, kErrSecDecode, {}, 0},
    {"padding inside", kErrSecSuccess, {false, {appKey("AB=C")}}, false, Answer::Allow, true, MatchLimit::One, kErrSecDecode, {}, 0},
    {"two padded blocks", kErrSecSuccess, {false, {appKey("YQ==YQ==")}}, false, Answer::Allow, true, MatchLimit::One, kErrSecDecode, {}, 0},
    {"blank in the data", kErrSecSuccess, {false, {appKey(" YQ=")}}, false, Answer::Allow, true, MatchLimit::One, kErrSecDecode, {}, 0},
    {"only padding", kErrSecSuccess, {false, {appKey("====")}}, false, Answer::Allow, true, MatchLimit::One, kErrSecDecode, {}, 0},
    {"one padding byte", kErrSecSuccess, {false, {appKey("AAA=")}}, false, Answer::Allow, true, MatchLimit::One, kErrSecSuccess, {}, 2},
    {"empty data", kErrSecSuccess, {false, {appKey("")}}, false, Answer::Allow, true, MatchLimit::One, kErrSecSuccess, {}, 0},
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
  ASSERT_EQ(kc.setUserInteractionAllowed(c.interaction), kErrSecSuccess);

  // Starts from the real app key query and changes just the two fields that vary by row, so
  // service, account and class stay those the program asks for.
  Query q = appKeyQuery();
  q.returnData = c.returnData;
  q.matchLimit = c.limit;
  SecretData data;
  // data is passed even when the row asks for attributes only; it must then stay empty although
  // the lookup succeeds.
  EXPECT_EQ(kc.copyMatching(q, &data), c.want);
  EXPECT_EQ(approver.asked, c.wantPrompts);
  EXPECT_EQ(data.size(), c.wantSize);
  if (c.want != kErrSecSuccess) {
    EXPECT_TRUE(data.empty());
  }
}

// GoogleTest accepts only letters, digits and underscores in these names and requires them to be
// unique. "locked, prompts off" becomes "locked__prompts_off", so two row names that differ only
// in punctuation would clash.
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

  ASSERT_EQ(kc.setUserInteractionAllowed(false), kErrSecSuccess);
  // A null result does not skip the access check: the query still asks for data, so an untrusted
  // caller is refused.
  EXPECT_EQ(kc.copyMatching(appKeyQuery(), nullptr), kErrSecInteractionNotAllowed);
  ASSERT_EQ(kc.setUserInteractionAllowed(true), kErrSecSuccess);
  EXPECT_EQ(kc.copyMatching(appKeyQuery(), nullptr), kErrSecSuccess);
  ASSERT_EQ(kc.setUserInteractionAllowed(false), kErrSecSuccess);
  // The approval given a moment ago is not remembered; with prompts off again the same lookup
  // fails. That is why three lookups leave just one prompt on record.
  EXPECT_EQ(kc.copyMatching(appKeyQuery(), nullptr), kErrSecInteractionNotAllowed);
  EXPECT_EQ(approver.asked.size(), 1u);
}

TEST(Keychain, TrustedAppsNamedThroughALinkMatch) {
  vesk::testing::ScratchDir dir;
  const std::string real = dir.file("app"), link = dir.file("link");
  // Builds the chain link, app, /proc/self/exe, test program. The item trusts the first name while
  // the caller reports the last, so they match only if the trusted path is resolved through every
  // link.
  ASSERT_EQ(symlink("/proc/self/exe", real.c_str()), 0);  // any existing target will do
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  // realpath may write up to PATH_MAX bytes into the buffer, which is 4096 on Linux.
  char resolved[4096];
  ASSERT_NE(realpath(link.c_str(), resolved), nullptr);
  const std::string target = resolved;

  FakeStore store;
  store.contents = {false, {appKey("c2VjcmV0", std::vector<std::string>{link})}};
  FakeApprover approver;
  Keychain kc(store, approver, [&] { return target; });
  // With prompts off a failed match shows up as kErrSecInteractionNotAllowed instead of being
  // hidden behind a dialog.
  kc.setUserInteractionAllowed(false);
  EXPECT_EQ(kc.copyMatching(appKeyQuery(), nullptr), kErrSecSuccess);
}

TEST(Keychain, UnknownCallerIsNotTrusted) {
  FakeStore store;
  store.contents = {false, {appKey()}};
  FakeApprover approver;
  // An empty caller path must match no trusted entry. The lookup then needs a prompt, and with
  // prompts off it is refused.
  Keychain kc(store, approver, [] { return std::string(); });
  kc.setUserInteractionAllowed(false);
  EXPECT_EQ(kc.copyMatching(appKeyQuery(), nullptr), kErrSecInteractionNotAllowed);
}

TEST(Keychain, ReleasedDataIsGoneAndAResultIsReplaced) {
  FakeStore store;
  store.contents = {false, {appKey()}};
  FakeApprover approver;
  Keychain kc(store, approver, [] { return kApp; });
  SecretData data;
  ASSERT_EQ(kc.copyMatching(appKeyQuery(), &data), kErrSecSuccess);
  EXPECT_EQ(data.size(), 6u);
  SecretData moved = std::move(data);
  // Reading data after the move is deliberate: SecretData has to leave its source empty, so that
  // the secret has a single holder.
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(moved.size(), 6u);
  moved.release();
  EXPECT_TRUE(moved.empty());

  // A failed lookup leaves nothing from an earlier one behind in the result.
  ASSERT_EQ(kc.copyMatching(appKeyQuery(), &moved), kErrSecSuccess);
  // kc works on this same store object, so the next lookup sees the item gone.
  store.contents.items.clear();
  EXPECT_EQ(kc.copyMatching(appKeyQuery(), &moved), kErrSecItemNotFound);
  EXPECT_TRUE(moved.empty());
}

TEST(AppKey, QueryHasTheFiveAttributes) {
  Query q = appKeyQuery();
  EXPECT_EQ(q.itemClass, ItemClass::GenericPassword);
  // Spelled out rather than taken from kAppKeyService and kAppKeyAccount, so that a change to
  // those constants fails here. Items already stored under the old names would no longer be found.
  EXPECT_EQ(q.service, std::optional<std::string>("VESK Safe Storage"));
  EXPECT_EQ(q.account, std::optional<std::string>("VESK Key"));
  EXPECT_TRUE(q.returnData);
  EXPECT_EQ(q.matchLimit, MatchLimit::One);
}

TEST(AppKey, StatusText) {
  // Success and a missing item have texts of their own; the other statuses here, even the unlisted
  // value 1, read as "blocked".
  const std::pair<OSStatus, const char*> cases[] = {
      {kErrSecSuccess, "ready"},
      {kErrSecItemNotFound, "missing"},
      {kErrSecInteractionNotAllowed, "blocked"},
      {kErrSecAuthFailed, "blocked"},
      {kErrSecUserCanceled, "blocked"},
      {kErrSecNoSuchKeychain, "blocked"},
      {kErrSecInvalidKeychain, "blocked"},
      {kErrSecDecode, "blocked"},
      {kErrSecParam, "blocked"},
      {1, "blocked"},
  };
  for (auto [status, want] : cases) EXPECT_EQ(appKeyStateText(status), want) << status;
}

// Takes one Keychain through no item, a trusted item and an untrusted one by changing the store's
// contents between calls.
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
  // Shows that "blocked" came from the interaction switch and not from a user's refusal, since no
  // dialog was asked for.
  EXPECT_TRUE(approver.asked.empty());
}

#ifdef VAULT_PROBE_MODULE
TEST(AddOn, ExportsTheApiVersionEntryPoint) {
  // Lazy binding: the napi_* functions it calls exist only inside the runtime.
  void* h = dlopen(VAULT_PROBE_MODULE, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  // dlsym looks for exactly this name, so the add-on must export the function with C linkage. It
  // can be called here because it needs nothing from the runtime.
  auto version = reinterpret_cast<int32_t (*)()>(dlsym(h, "node_api_module_get_api_version_v1"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), 8);
  // The registration function is only looked up, not called: it takes an environment that the
  // runtime supplies.
  EXPECT_NE(dlsym(h, "napi_register_module_v1"), nullptr);
  dlclose(h);
}
#endif

}  // namespace
}  // namespace vesk::keychain
