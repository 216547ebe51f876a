// The real VeskWidgetSnapshotWriter program, run in a private mount namespace whose
// home directory is a fresh tmpfs, so that its app-group container and the reload
// requests land in a scratch place the test controls.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "snapshot/date.h"
#include "snapshot/platform.h"
#include "snapshot/widget_center.h"
#include "support/scratch_dir.h"
#include "widgets/widget_test_util.h"

namespace vesk::widgets {
namespace {

using testing::listDir;
using testing::readFile;
using testing::run;
using testing::writeFile;

// Compared with the whole of stderr, so a failing run may print no detail about its cause or its
// input.
const std::string kMessage = "widget_snapshot_unavailable\n";

class WriterProgram : public ::testing::Test {
 protected:
  // Programs started later inherit this process's mount namespace, so they see the same scratch
  // home as the test.
  static void SetUpTestSuite() { home = testing::privateHome(); }
  void SetUp() override {
    // The skip returns from SetUp() at once. This also keeps the removal below from running with
    // an empty home, where the path would be "/Library" on the real system.
    if (home.empty()) GTEST_SKIP() << "needs root for a private mount namespace";
    std::error_code ec;
    std::filesystem::remove_all(home + "/Library", ec);
    container_ = appGroupContainerURL("XT4QM8ZR2D.app.vesk.macos.widgets")->path().value();
    std::filesystem::create_directories(container_);
    // The mode of a newly created directory depends on the umask, and a container writable by
    // others is refused, so the mode is set explicitly.
    chmod(container_.c_str(), 0700);
  }
  std::string target() const { return container_ + "/vesk-widget-status-v1.json"; }
  // The first 19 characters reach to the seconds, as in 2026-12-16T07:00:00. Dropping the fraction
  // lets the tests predict the .000Z that the program writes.
  static std::string now(double offset = 0) {
    return formatInternetDateTime(Date::now() + offset).value().substr(0, 19) + "Z";
  }
  static void expectFailure(const testing::RunResult& r) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kMessage);
    EXPECT_EQ(r.out, "");
  }

  static inline std::string home;
  std::string container_;
  const std::string bin_ = VESK_WRITER_BIN;
};

TEST_F(WriterProgram, WritesTheSnapshotAndAsksForAReload) {
  const std::string at = now(-1);
  auto r = run(bin_, {}, R"({"version":1,"observedAt":")" + at +
                            R"(","state":"connected","serverName":"Нидерланды","trafficGB":12})");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  // The output differs from the input in form: the keys are sorted, the time gains .000 and the
  // traffic of 12 is written as 12.0.
  EXPECT_EQ(readFile(target()), R"({"observedAt":")" + at.substr(0, 19) +
                                    R"(.000Z","serverName":"Нидерланды","state":"connected","trafficGB":12.0,"version":1})");
  struct stat st;
  ASSERT_EQ(stat(target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(listDir(container_).size(), 1u);
  EXPECT_TRUE(WidgetCenter::shared().takeReload("app.vesk.macos.status"));
}

TEST_F(WriterProgram, AStaleInputIsWrittenAsUnknownWithItsTime) {
  // 1200 seconds is past the 15 minutes for which a state is shown, so the run succeeds but keeps
  // only the time.
  const std::string at = now(-1200);
  auto r = run(bin_, {}, R"({"version":1,"observedAt":")" + at + R"(","state":"connected","serverName":"NL"})");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(target()),
            R"({"observedAt":")" + at.substr(0, 19) + R"(.000Z","state":"unknown","version":1})");
}

TEST_F(WriterProgram, EveryFailureEndsWithTheFixedMessage) {
  // This record is valid, so the case with an argument fails because of the argument alone.
  const std::string good = R"({"version":1,"observedAt":")" + now(-1) + R"(","state":"disconnected"})";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  };
  // The last input is larger than the usual 64 KiB pipe buffer on Linux, so the program can exit
  // while run() is still sending. The run must nevertheless end with the normal failure.
  const Case cases[] = {
      {"an argument", {"--help"}, good},
      {"empty input", {}, ""},
      {"not JSON", {}, "hello"},
      {"server name while disconnected", {},
       R"({"version":1,"observedAt":")" + now(-1) + R"(","state":"disconnected","serverName":"NL"})"},
      {"future", {}, R"({"version":1,"observedAt":")" + now(120) + R"(","state":"connected"})"},
      {"far too much input", {}, good + std::string(200000, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectFailure(run(bin_, c.args, c.input));
    // A failed run must leave neither a file nor a reload request behind.
    EXPECT_TRUE(listDir(container_).empty());
    EXPECT_FALSE(WidgetCenter::shared().takeReload("app.vesk.macos.status"));
  }
}

TEST_F(WriterProgram, RefusesAnUntrustedContainerOrFile) {
  const std::string good = R"({"version":1,"observedAt":")" + now(-1) + R"(","state":"connected"})";
  chmod(container_.c_str(), 0777);
  expectFailure(run(bin_, {}, good));
  EXPECT_TRUE(listDir(container_).empty());
  chmod(container_.c_str(), 0700);

  // The record is valid and old enough to be replaced, so mode 0644 is the reason for the refusal.
  // The single entry afterwards shows that no temporary file was left.
  writeFile(target(), R"({"observedAt":"2020-01-01T00:00:00.000Z","state":"unknown","version":1})", 0644);
  expectFailure(run(bin_, {}, good));
  EXPECT_EQ(listDir(container_).size(), 1u);

  // The file goes first because std::filesystem::remove deletes a directory only when it is empty.
  // The program must then fail rather than create the container itself.
  std::filesystem::remove(target());
  std::filesystem::remove(container_);
  expectFailure(run(bin_, {}, good));
}

TEST_F(WriterProgram, NeedsItsBundleToNameTheAppGroup) {
  const std::string good = R"({"version":1,"observedAt":")" + now(-1) + R"(","state":"connected"})";
  vesk::testing::ScratchDir dir;
  // The copy gets a bundle layout of its own, so its group comes from the Info.plist in this
  // Contents directory and not from the one that belongs to the original binary.
  const std::string macos = dir / "Copy.app/Contents/MacOS";
  std::filesystem::create_directories(macos);
  std::filesystem::copy_file(bin_, macos + "/VeskWidgetSnapshotWriter");
  const std::string copy = macos + "/VeskWidgetSnapshotWriter";
  expectFailure(run(copy, {}, good));  // no Info.plist at all

  writeFile(dir / "Copy.app/Contents/Info.plist",
            "<plist version=\"1.0\"><dict><key>VESKWidgetAppGroup</key><string>XT4QM8ZR2D.app.other</string></dict></plist>");
  expectFailure(run(copy, {}, good));
  EXPECT_TRUE(listDir(container_).empty());

  writeFile(dir / "Copy.app/Contents/Info.plist",
            "<plist version=\"1.0\"><dict><key>VESKWidgetAppGroup</key><string>XT4QM8ZR2D.app.vesk.macos.widgets</string></dict></plist>");
  // The program, input and container are the same as in the failed runs. Only the group in
  // Info.plist has changed, which ties those failures to the bundle.
  EXPECT_EQ(run(copy, {}, good).status, 0);
}

}  // namespace
}  // namespace vesk::widgets
