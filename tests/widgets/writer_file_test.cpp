/*
 * Checks how a snapshot is put into its container directory: which containers and existing files
 * are accepted, and what remains on disk when a step fails. The fixture makes a new container
 * below a scratch root; write() sends a snapshot there with an optional fault hook, and kindOf()
 * reduces the returned status to an error kind. The tests then compare the target's bytes and the
 * directory listing, so a leftover temporary file shows up as well as a wrong result. The last
 * test covers finding the container from the bundle's dictionary, before the disk is involved.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/scratch_dir.h"
#include "widgets/widget_test_util.h"
#include "widgets/writer/bridge_error.h"
#include "widgets/writer/bridge_file.h"

namespace vesk::widgets {
namespace {

using testing::listDir;
using testing::readFile;
using vesk::testing::ScratchDir;
using testing::writeFile;

const Date kNow{1797404400};  // 2026-12-16T07:00:00Z
// Giving a file or directory to another uid takes root privileges on Linux, so the cases that use
// this value depend on running as root.
constexpr uid_t kOtherUid = 4242;

std::string fileText(const char* observed, const char* state = "connected") {
  return std::string("{\"observedAt\":\"") + observed + "\",\"state\":\"" + state + "\",\"version\":1}";
}

class WidgetBridgeFileWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    // The container is a child of the scratch root, so a link, a plain file or an outside file can
    // be placed next to it without appearing in its listing.
    container_ = root_ / "container";
    ASSERT_EQ(mkdir(container_.c_str(), 0700), 0);
  }
  std::string target() const { return container_ + "/vesk-widget-status-v1.json"; }
  Url url() const { return Url::file(container_); }
  // The hook is called with the name of a step, and returning true makes that step fail. The empty
  // default runs without injected failures.
  Status write(const VeskMacWidgetSnapshot& s, const WidgetBridgeFile::FaultHook& fault = {}) {
    return WidgetBridgeFile::write(s, url(), fault);
  }
  // Success maps to nullopt, so an unexpected success fails the comparison with an error kind
  // instead of reading an error that is not there.
  static std::optional<WidgetBridgeError> kindOf(const Status& st) {
    return st ? std::nullopt : bridgeErrorKind(st.error());
  }

  ScratchDir root_;
  std::string container_;
  VeskMacWidgetSnapshot snap_{State::Connected, kNow, std::string("NL"), 3.5};
};

TEST_F(WidgetBridgeFileWrite, CreatesTheFileWithMode0600AndNoLeftovers) {
  ASSERT_TRUE(write(snap_));
  struct stat st;
  // lstat does not follow links, so a symbolic link left at the target would fail the regular-file
  // check.
  ASSERT_EQ(lstat(target().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(target()), snap_.encodeText().value());
  EXPECT_EQ(listDir(container_), std::vector<std::string>{"vesk-widget-status-v1.json"});
}

TEST_F(WidgetBridgeFileWrite, ReplacesAnOlderOrEqualSnapshotButKeepsANewerOne) {
  // The snapshot is dated 07:00:00.000. A file from 06:59:59.999 is replaced, and so is one of
  // equal time even though its state differs. A file from 07:00:00.001 stays, and the attempt is
  // reported as a write error.
  writeFile(target(), fileText("2026-12-16T06:59:59.999Z"));
  ASSERT_TRUE(write(snap_));
  EXPECT_EQ(readFile(target()), snap_.encodeText().value());

  VeskMacWidgetSnapshot same(State::Disconnected, kNow);
  ASSERT_TRUE(write(same));
  EXPECT_EQ(readFile(target()), same.encodeText().value());

  const std::string newer = fileText("2026-12-16T07:00:00.001Z", "unavailable");
  writeFile(target(), newer);
  auto st = write(snap_);
  EXPECT_EQ(kindOf(st), WidgetBridgeError::write);
  EXPECT_EQ(readFile(target()), newer);
  EXPECT_EQ(listDir(container_).size(), 1u);
}

TEST_F(WidgetBridgeFileWrite, ForeignOrDamagedExistingFilesAreRefusedAndLeftUntouched) {
  const std::string outside = root_ / "outside.json";
  // This record is valid and older than the snapshot, so its content alone would allow
  // replacement. The mode and owner cases therefore fail because of the file's metadata.
  const std::string older = fileText("2026-12-16T06:00:00Z");
  struct Case {
    const char* name;
    std::function<void()> plant;
    WidgetBridgeError kind;
  };
  // Wrong kind, mode, owner or JSON content gives a write error, while an existing file of
  // unacceptable size, zero bytes or more than 4096, gives an input error.
  const Case cases[] = {
      {"mode 0644", [&] { writeFile(target(), older, 0644); }, WidgetBridgeError::write},
      {"mode 0400", [&] { writeFile(target(), older, 0400); }, WidgetBridgeError::write},
      {"owned by another user",
       [&] {
         writeFile(target(), older);
         ASSERT_EQ(chown(target().c_str(), kOtherUid, kOtherUid), 0);
       },
       WidgetBridgeError::write},
      {"symbolic link",
       [&] { ASSERT_EQ(symlink(outside.c_str(), target().c_str()), 0); },
       WidgetBridgeError::write},
      {"directory", [&] { ASSERT_EQ(mkdir(target().c_str(), 0700), 0); }, WidgetBridgeError::write},
      {"fifo", [&] { ASSERT_EQ(mkfifo(target().c_str(), 0600), 0); }, WidgetBridgeError::write},
      {"not JSON", [&] { writeFile(target(), "garbage"); }, WidgetBridgeError::write},
      {"extra key", [&] { writeFile(target(), R"({"observedAt":"2026-12-16T06:00:00Z","state":"unknown","version":1,"x":1})"); },
       WidgetBridgeError::write},
      {"empty", [&] { writeFile(target(), ""); }, WidgetBridgeError::input},
      {"over 4096 bytes", [&] { writeFile(target(), older + std::string(5000, ' ')); }, WidgetBridgeError::input},
  };
  writeFile(outside, older);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // remove_all deletes a link itself and not what it points to, so outside.json survives the
    // symbolic link case.
    std::filesystem::remove_all(target(), ec);
    c.plant();
    struct stat before;
    ASSERT_EQ(lstat(target().c_str(), &before), 0);
    // Content is read only for regular files and links, because opening a FIFO for reading would
    // block while it has no writer.
    const std::string content = S_ISREG(before.st_mode) || S_ISLNK(before.st_mode) ? readFile(target()) : "";

    auto st = write(snap_);
    EXPECT_EQ(kindOf(st), c.kind);

    struct stat after;
    ASSERT_EQ(lstat(target().c_str(), &after), 0);
    // An unchanged inode shows that the entry was not swapped for a new file, which equal content
    // alone would not reveal.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    if (S_ISREG(before.st_mode) || S_ISLNK(before.st_mode)) {
      EXPECT_EQ(readFile(target()), content);
    }
    EXPECT_EQ(listDir(container_), std::vector<std::string>{"vesk-widget-status-v1.json"});
  }
  EXPECT_EQ(readFile(outside), older);  // the link's target was never written
}

TEST_F(WidgetBridgeFileWrite, UntrustedContainersAreRefused) {
  struct Case {
    const char* name;
    std::function<Url()> make;
  };
  const Case cases[] = {
      {"writable by others",
       [&] {
         chmod(container_.c_str(), 0777);
         return url();
       }},
      {"writable by others, sticky",
       [&] {
         // The sticky bit limits who may delete or rename entries, but others can still create
         // them, so it does not make the container acceptable.
         chmod(container_.c_str(), 01777);
         return url();
       }},
      {"owned by another user",
       [&] {
         chown(container_.c_str(), kOtherUid, kOtherUid);
         return url();
       }},
      {"a symbolic link to a directory",
       [&] {
         std::string link = root_ / "link";
         ::unlink(link.c_str());
         // The link leads to a container that would be accepted under its own path, so the refusal
         // is due to the link.
         symlink(container_.c_str(), link.c_str());
         return Url::file(link);
       }},
      {"missing", [&] { return Url::file(root_ / "missing"); }},
      {"a regular file",
       [&] {
         writeFile(root_ / "plain", "x");
         return Url::file(root_ / "plain");
       }},
      {"not a file URL", [&] { return Url{"https://example.com/container"}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases change the mode and owner of one shared container. Without this reset the 0777 of
    // one case would carry over and cause the refusal in the next.
    chmod(container_.c_str(), 0700);
    chown(container_.c_str(), geteuid(), getegid());
    Url u = c.make();
    auto st = WidgetBridgeFile::write(snap_, u);
    EXPECT_EQ(kindOf(st), WidgetBridgeError::container);
    EXPECT_TRUE(listDir(container_).empty());
  }
}

TEST_F(WidgetBridgeFileWrite, FailuresAfterTheTemporaryFileExistsRemoveIt) {
  // Being older than the snapshot, this file passes the age comparison, so the write goes on to
  // the steps that are made to fail.
  const std::string old = fileText("2026-12-16T06:00:00Z");
  for (const char* step : {"chmod", "write", "fsync", "close", "rename"}) {
    SCOPED_TRACE(step);
    writeFile(target(), old);
    bool reached = false;
    auto st = write(snap_, [&](std::string_view s) {
      if (s != step) return false;
      reached = true;
      // The temporary file sits beside the target at this point.
      auto names = listDir(container_);
      EXPECT_EQ(names.size(), 2u);
      bool tmpNamed = false;
      for (const auto& n : names) {
        // The prefix has 13 characters and the suffix 4, which leaves 36 between them and a total
        // length of 53.
        tmpNamed = tmpNamed || (n.starts_with(".vesk-widget-") && n.ends_with(".tmp") && n.size() == 13 + 36 + 4);
      }
      EXPECT_TRUE(tmpNamed);
      return true;
    });
    EXPECT_TRUE(reached);
    EXPECT_EQ(kindOf(st), WidgetBridgeError::write);
    EXPECT_EQ(readFile(target()), old);
    EXPECT_EQ(listDir(container_), std::vector<std::string>{"vesk-widget-status-v1.json"});
  }
  // A failed directory flush is reported although the new file is in place.
  auto st = write(snap_, [](std::string_view s) { return s == "syncdir"; });
  // The rename is already done when the directory is flushed, so an error from write() does not
  // prove that the previous file is still there.
  EXPECT_EQ(kindOf(st), WidgetBridgeError::write);
  EXPECT_EQ(readFile(target()), snap_.encodeText().value());
  EXPECT_EQ(listDir(container_), std::vector<std::string>{"vesk-widget-status-v1.json"});
}

TEST(WidgetBridgeFileContainer, NeedsTheExpectedGroupAndAFileURL) {
  const InfoDictionary good = {{"VESKWidgetAppGroup", "XT4QM8ZR2D.app.vesk.macos.widgets"}};
  std::string asked;
  // The test does not create this path, yet container() is expected to succeed: the state of the
  // directory is judged later, in write().
  auto resolve = [&](const std::string& group) -> std::optional<Url> {
    asked = group;
    return Url::file("/home/u/Library/Group Containers/" + group);
  };
  auto u = WidgetBridgeFile::container(good, resolve);
  ASSERT_TRUE(u);
  EXPECT_EQ(asked, "XT4QM8ZR2D.app.vesk.macos.widgets");
  EXPECT_EQ(u->path(), "/home/u/Library/Group Containers/XT4QM8ZR2D.app.vesk.macos.widgets");

  // A dictionary without the expected group string is a configuration error, and one that is an
  // array must be refused in the same way. In the loop after this one the dictionary is good but
  // the lookup gives no file URL, which is a container error.
  for (const InfoDictionary& info :
       {InfoDictionary::object(), InfoDictionary{{"VESKWidgetAppGroup", "other.group"}},
        InfoDictionary{{"VESKWidgetAppGroup", true}}, InfoDictionary::array()}) {
    auto r = WidgetBridgeFile::container(info, resolve);
    ASSERT_FALSE(r) << info.dump();
    EXPECT_EQ(bridgeErrorKind(r.error()), WidgetBridgeError::configuration);
  }
  for (std::optional<Url> answer : {std::optional<Url>(), std::optional<Url>(Url{"http://x/y"})}) {
    auto r = WidgetBridgeFile::container(good, [&](const std::string&) { return answer; });
    ASSERT_FALSE(r);
    EXPECT_EQ(bridgeErrorKind(r.error()), WidgetBridgeError::container);
  }
}

}  // namespace
}  // namespace vesk::widgets
