/*
 * Checks how a FileStore turns a JSON file into StoreContents, and which OSStatus it gives for a
 * missing, unreadable or malformed file. The fixture writes text to one path in a scratch
 * directory and loads it through a store that gets the path from a callback. The last two tests
 * need no keychain file: they check the helpers that work out the login keychain's path and the
 * running program's own path.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "file_store.h"
#include "support/scratch_dir.h"

namespace vesk::keychain {
namespace {

namespace fs = std::filesystem;

class FileStoreTest : public ::testing::Test {
 protected:
  void write(const std::string& text) { std::ofstream(path_) << text; }
  // Builds a new store for each call, so nothing carries over from one load to the next within a
  // test.
  OSStatus load(StoreContents& out) {
    FileStore store([this] { return path_; });
    return store.load(out);
  }

  // Must stay above path_, whose initialiser calls dir_.file(): members are built in declaration
  // order.
  vesk::testing::ScratchDir dir_;
  std::string path_ = dir_.file("login-keychain.json");
};

TEST_F(FileStoreTest, ReadsItems) {
  write(R"({"locked": true, "items": [
      {"class": "genp", "service": "VESK Safe Storage", "account": "VESK Key", "data": "c2VjcmV0",
       "trustedApps": ["/a", "/b"]},
      {"class": "inet", "service": "s", "account": "a", "data": ""}]})");
  StoreContents c;
  ASSERT_EQ(load(c), kErrSecSuccess);
  EXPECT_TRUE(c.locked);
  ASSERT_EQ(c.items.size(), 2u);
  EXPECT_EQ(c.items[0].itemClass, ItemClass::GenericPassword);
  EXPECT_EQ(c.items[0].service, "VESK Safe Storage");
  EXPECT_EQ(c.items[0].account, "VESK Key");
  // The store passes the base64 text on undecoded; turning it into bytes is left to the keychain
  // lookup.
  EXPECT_EQ(c.items[0].data, "c2VjcmV0");
  EXPECT_EQ(c.items[0].trustedApps, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(c.items[1].itemClass, ItemClass::InternetPassword);
  // A missing "trustedApps" key leaves the optional unset, which differs from an empty list: in a
  // lookup the first admits any app, the second none.
  EXPECT_FALSE(c.items[1].trustedApps.has_value());
}

TEST_F(FileStoreTest, NoFileIsAnEmptyKeychain) {
  StoreContents c;
  // Set beforehand to show that load() overwrites an old value even when there is no file to read.
  c.locked = true;
  EXPECT_EQ(load(c), kErrSecSuccess);
  EXPECT_FALSE(c.locked);
  EXPECT_TRUE(c.items.empty());
}

TEST_F(FileStoreTest, UnreadableFileIsNoKeychain) {
  fs::create_directory(path_);  // reading a folder fails like an unreadable file
  StoreContents c;
  EXPECT_EQ(load(c), kErrSecNoSuchKeychain);
  // An empty path counts as no keychain, not as a missing file, which would load with success.
  FileStore noHome([] { return std::string(); });
  EXPECT_EQ(noHome.load(c), kErrSecNoSuchKeychain);
}

TEST_F(FileStoreTest, MalformedFilesAreRefused) {
  // The empty text is refused although a missing file is accepted.
  const char* cases[] = {
      "",
      "{",
      "[]",
      R"({"locked": "no"})",
      R"({"items": {}})",
      R"({"items": [1]})",
      R"({"items": [{"class": "cert", "service": "s", "account": "a", "data": ""}]})",
      R"({"items": [{"service": "s", "account": "a", "data": ""}]})",
      R"({"items": [{"class": "genp", "account": "a", "data": ""}]})",
      R"({"items": [{"class": "genp", "service": "s", "data": ""}]})",
      R"({"items": [{"class": "genp", "service": "s", "account": "a"}]})",
      R"({"items": [{"class": "genp", "service": "s", "account": "a", "data": 5}]})",
      R"({"items": [{"class": "genp", "service": "s", "account": "a", "data": "", "trustedApps": "/a"}]})",
      R"({"items": [{"class": "genp", "service": "s", "account": "a", "data": "", "trustedApps": [1]}]})",
      // A good item does not survive a bad one after it.
      R"({"items": [{"class": "genp", "service": "s", "account": "a", "data": ""}, {"class": 1}]})",
  };
  for (const char* text : cases) {
    write(text);
    StoreContents c;
    EXPECT_EQ(load(c), kErrSecInvalidKeychain) << text;
    EXPECT_TRUE(c.items.empty()) << text;
  }
}

TEST_F(FileStoreTest, LoginKeychainFollowsHome) {
  // getenv points into the environment, which setenv may change, so the value is copied first.
  // Later old only tells a set HOME from an unset one.
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  // The trailing slash must not be doubled: "/x/" has to give
  // "/x/Library/Keychains/login-keychain.json".
  setenv("HOME", (dir_.path() + "/").c_str(), 1);
  EXPECT_EQ(loginKeychainPath(), dir_.path() + "/Library/Keychains/login-keychain.json");
  // A relative HOME is not trusted; the password database answers instead.
  setenv("HOME", "relative/home", 1);
  EXPECT_EQ(userHome().front(), '/');
  if (old) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
}

TEST(CurrentExecutable, NamesThisTestProgram) {
  std::string exe = currentExecutable();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.front(), '/');
  EXPECT_TRUE(exe.ends_with("/helpers_keychain_test")) << exe;
}

}  // namespace
}  // namespace vesk::keychain
