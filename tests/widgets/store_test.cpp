/*
 * Exercises the reading side of the widget status file, together with the URL and bundle helpers
 * that locate it. The fixture builds a store from an information dictionary, a lookup that maps
 * the expected group to a scratch directory, and a clock that returns now_. Tests plant a file in
 * that directory, move now_ and compare what read() gives back. The planted problems have to come
 * back as the unknown snapshot rather than as an error.
 */
#include "snapshot/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/scratch_dir.h"
#include "widgets/widget_test_util.h"

namespace vesk::widgets {
namespace {

using vesk::testing::ScratchDir;
using testing::writeFile;

const Date kObserved{1797404400};  // 2026-12-16T07:00:00Z
const std::string kFresh =
    R"({"version":1,"observedAt":"2026-12-16T07:00:00Z","state":"connected","serverName":"NL","trafficGB":1.5})";

InfoDictionary goodInfo() { return {{"VESKWidgetAppGroup", "XT4QM8ZR2D.app.vesk.macos.widgets"}}; }

class WidgetStore : public ::testing::Test {
 protected:
  ScratchDir dir_;
  // One minute after the observation, well under the 900 seconds pinned down by the age test, so
  // kFresh reads as connected until a test moves the clock.
  Date now_ = kObserved + 60;
  std::string file() const { return dir_ / "vesk-widget-status-v1.json"; }
  // The lookup holds its own copy of the path, but the clock captures the fixture and reads now_
  // at the time of the call, so a store must not outlive the test that made it.
  VeskMacWidgetSnapshotStore store(const InfoDictionary& info = goodInfo()) {
    std::string path = dir_.path();
    return VeskMacWidgetSnapshotStore(
        info, [path](const std::string& group) -> std::optional<Url> {
          if (group != "XT4QM8ZR2D.app.vesk.macos.widgets") return std::nullopt;
          return Url::file(path);
        },
        [this] { return now_; });
  }
};

TEST_F(WidgetStore, ReadsAFreshSnapshot) {
  writeFile(file(), kFresh);
  auto s = store().read();
  EXPECT_EQ(s.state(), State::Connected);
  EXPECT_EQ(s.serverName(), "NL");
  EXPECT_EQ(s.trafficGB(), 1.5);
  EXPECT_EQ(s.observedAt(), kObserved);
}

TEST_F(WidgetStore, EveryProblemReadsAsUnknown) {
  struct Case {
    const char* name;
    std::string content;  // empty: no file
  };
  // Trailing spaces keep the JSON valid, so only the size, one byte over the accepted 4096, can
  // cause the refusal.
  std::string padded4097 = kFresh + std::string(4097 - kFresh.size(), ' ');
  // The clock stands at 07:01:00 here, so the last case, observed at 07:01:01, lies one second in
  // the future.
  const Case cases[] = {
      {"no file", ""},
      {"empty file", std::string("\0", 0)},
      {"4097-byte valid JSON", padded4097},
      {"malformed", "{\"version\":1,"},
      {"extra key", R"({"version":1,"observedAt":"2026-12-16T07:00:00Z","state":"connected","x":1})"},
      {"version 2", R"({"version":2,"observedAt":"2026-12-16T07:00:00Z","state":"connected"})"},
      {"future observation", R"({"version":1,"observedAt":"2026-12-16T07:01:01Z","state":"connected"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(file().c_str());
    // The name decides because the first two cases both have empty content: one must leave no
    // file, the other must create a file of zero bytes.
    if (std::string(c.name) != "no file") writeFile(file(), c.content);
    EXPECT_EQ(store().read(), VeskMacWidgetSnapshot::unknown);
  }
}

TEST_F(WidgetStore, AFileOfExactlyTheLimitIsRead) {
  writeFile(file(), kFresh + std::string(4096 - kFresh.size(), ' '));
  EXPECT_EQ(store().read().state(), State::Connected);
}

TEST_F(WidgetStore, AgeDecidesBetweenShownAndStale) {
  writeFile(file(), kFresh);
  // The limit is exclusive. At 899 seconds the record is shown; at 900, which is 07:15:00, the
  // state turns unknown and the server name is dropped, while the observation time is kept.
  now_ = kObserved + 899;
  EXPECT_EQ(store().read().state(), State::Connected);
  now_ = kObserved + 900;
  auto stale = store().read();
  EXPECT_EQ(stale.state(), State::Unknown);
  EXPECT_EQ(stale.observedAt(), kObserved);
  EXPECT_FALSE(stale.serverName());
}

TEST_F(WidgetStore, UnavailableUnlessTheBundleNamesTheGroupAndTheContainerIsADirectory) {
  // With a readable file in place, an unknown result in the loop below comes from the refused
  // dictionary and not from missing data.
  writeFile(file(), kFresh);
  EXPECT_TRUE(store().directory());
  const InfoDictionary bad[] = {
      InfoDictionary::object(),
      {{"VESKWidgetAppGroup", "XT4QM8ZR2D.app.vesk.macos.other"}},
      {{"VESKWidgetAppGroup", 1}},
      {{"VESKWidgetAppGroup", " XT4QM8ZR2D.app.vesk.macos.widgets"}},
  };
  for (const auto& info : bad) {
    auto s = store(info);
    EXPECT_FALSE(s.directory()) << info.dump();
    EXPECT_EQ(s.read(), VeskMacWidgetSnapshotStore(info, {}).read());
    EXPECT_EQ(s.read(), VeskMacWidgetSnapshot::unknown);
  }
  // These lookups ignore the group and give a fixed answer, so with a good dictionary the URL
  // alone decides whether there is a directory.
  auto lookupOf = [](std::optional<Url> url) {
    return [url](const std::string&) { return url; };
  };
  EXPECT_FALSE(VeskMacWidgetSnapshotStore(goodInfo(), lookupOf(std::nullopt)).directory());
  EXPECT_FALSE(VeskMacWidgetSnapshotStore(goodInfo(), lookupOf(Url{"https://example.com/x"})).directory());
  EXPECT_FALSE(VeskMacWidgetSnapshotStore(goodInfo(), lookupOf(Url::file(file()))).directory());
  EXPECT_FALSE(VeskMacWidgetSnapshotStore(goodInfo(), lookupOf(Url::file(dir_ / "missing"))).directory());
}

TEST(WidgetUrl, FileURLsRoundTripAndOthersNameNoPath) {
  const std::string path = "/root/Library/Group Containers/XT4QM8ZR2D.app.vesk.macos.widgets";
  Url u = Url::file(path);
  EXPECT_EQ(u.text, "file:///root/Library/Group%20Containers/XT4QM8ZR2D.app.vesk.macos.widgets");
  EXPECT_EQ(u.path(), path);
  // In the second URL "relative" stands where the host belongs, leaving no absolute path. %00
  // would decode to a NUL byte, which ends a C path early, and %2 is an incomplete escape.
  EXPECT_FALSE(Url{"http://x/y"}.isFileURL());
  EXPECT_FALSE(Url{"file://relative"}.isFileURL());
  EXPECT_FALSE(Url{"file:///a%00b"}.isFileURL());
  EXPECT_FALSE(Url{"file:///a%2"}.isFileURL());
}

TEST(WidgetBundle, ReadsTheInformationDictionaryFromInfoPlist) {
  ScratchDir dir;
  std::filesystem::create_directories(dir / "X.app/Contents/Resources");
  writeFile(dir / "X.app/Contents/Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>VESKWidgetAppGroup</key><string>XT4QM8ZR2D.app.vesk.macos.widgets</string>
<key>Flag</key><true/>
<key>List</key><array/>
</dict></plist>)");
  writeFile(dir / "X.app/Contents/Resources/VeskWidgetAstronaut.png", "png");
  Bundle b{dir / "X.app/Contents"};
  auto info = b.infoDictionary();
  EXPECT_EQ(info.value("VESKWidgetAppGroup", ""), "XT4QM8ZR2D.app.vesk.macos.widgets");
  EXPECT_EQ(info["Flag"], true);
  EXPECT_FALSE(info["List"].is_string());
  EXPECT_EQ(b.urlForResource("VeskWidgetAstronaut", "png")->path(),
            dir / "X.app/Contents/Resources/VeskWidgetAstronaut.png");
  EXPECT_FALSE(b.urlForResource("Missing", "png"));
  // No dictionary, or one that is not a dictionary: empty.
  EXPECT_TRUE(Bundle{dir / "none/Contents"}.infoDictionary().empty());
  // The same Bundle object is asked again after the rewrite, so the dictionary has to come from
  // the file as it is now, not from the first answer.
  writeFile(dir / "X.app/Contents/Info.plist", "<plist><array/></plist>");
  EXPECT_TRUE(b.infoDictionary().empty());
}

TEST(WidgetBundle, ContainerLivesUnderTheUsersHome) {
  auto url = appGroupContainerURL("XT4QM8ZR2D.app.vesk.macos.widgets");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->path()->ends_with("/Library/Group Containers/XT4QM8ZR2D.app.vesk.macos.widgets"));
  // The group becomes a path component below the home, so a name that climbs out with ".." or is
  // empty must give no URL.
  EXPECT_FALSE(appGroupContainerURL("../etc"));
  EXPECT_FALSE(appGroupContainerURL(""));
}

}  // namespace
}  // namespace vesk::widgets
