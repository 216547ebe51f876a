/*
 * Checks the random hex generator and the JSON file writer, the latter in a real temporary
 * directory. The fixture makes a fresh directory for each test, named with the generator, and
 * removes it afterwards. The writer tests look at the bytes, the mode and what remains beside the
 * target after success and failure.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/atomic_file.h"
#include "common/random.h"

using namespace vesk;
namespace fs = std::filesystem;

TEST(RandHex, LengthAlphabetAndVariety) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    // Each random byte becomes two digits, so 16 gives 32 characters. A repeat among the 50 draws
    // would leave the set smaller than 50.
    auto h = randHex(16);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->size(), 32u);
    EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*h);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(randHex(0)->size(), 0u);
}

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vesk-atomic-" + *randHex(6));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A file that cannot be opened reads as an empty string, so it shows up as a text mismatch.
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(AtomicFile, WritesCompactSortedJSONWithMode0600) {
  ::umask(022);
  auto path = (dir_ / "job.json").string();
  nlohmann::json v = {{"zeta", 1}, {"alpha", {{"b", true}, {"a", "x"}}}};
  ASSERT_TRUE(writeJSON(path, v));
  EXPECT_EQ(read(path), R"({"alpha":{"a":"x","b":true},"zeta":1})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Under umask 022 a plain 0666 creation would come out as 0644, so the writer itself has to
  // restrict the mode.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // Replacing keeps the path whole.
  ASSERT_TRUE(writeJSON(path, nlohmann::json{{"n", 2}}));
  EXPECT_EQ(read(path), R"({"n":2})");
}

TEST_F(AtomicFile, FailureLeavesNoTemporaryAndOldContent) {
  auto path = (dir_ / "state.json").string();
  ASSERT_TRUE(writeJSON(path, nlohmann::json{{"old", true}}));
  // A directory in the way of the rename: the write fails, the temp goes away.
  auto blocked = (dir_ / "sub").string();
  fs::create_directories(blocked);
  fs::create_directories(blocked + "/inner");
  auto r = writeJSON(blocked, nlohmann::json{{"x", 1}});
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(blocked + ".tmp"));

  // A missing directory fails at once with the errno kept.
  auto missing = writeJSON((dir_ / "nope" / "x.json").string(), nlohmann::json::object());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().hasErrno(ENOENT));
  // Neither failed write may touch the file written first.
  EXPECT_EQ(read(path), R"({"old":true})");
}
