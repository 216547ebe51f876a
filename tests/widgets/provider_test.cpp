/*
 * Drives the timeline provider over a snapshot file in a scratch directory and a clock the test
 * sets, then checks the entry view and the widget's fixed configuration. The provider reads the
 * file through its store, compares the observation time with the clock and hands entries to a
 * callback. A fresh status yields two entries, the second dated at its expiry; a stale or missing
 * one yields a single unknown entry. In the timelines tested here, the reload is due 900 seconds
 * after the current time.
 */
#include "extension/provider.h"

#include <gtest/gtest.h>

#include "support/scratch_dir.h"
#include "widgets/widget_test_util.h"

namespace vesk::widgets {
namespace {

using vesk::testing::ScratchDir;
using testing::writeFile;

const Date kObserved{1797404400};  // 2026-12-16T07:00:00Z
const std::string kFile =
    R"({"version":1,"observedAt":"2026-12-16T07:00:00Z","state":"connected","serverName":"NL","trafficGB":1})";

// Holds the directory and clock that a provider reads. A test sets now_ and, if it wants a status,
// calls writeSnapshot before asking for a timeline.
class WidgetProvider : public ::testing::Test {
 protected:
  ScratchDir dir_;
  Date now_ = kObserved;
  VeskMacWidgetProvider provider() {
    std::string path = dir_.path();
    // The container lookup ignores the group name and answers with the scratch directory. The
    // clock lambda captures this, so it reads now_ when called and the provider must not outlive
    // the fixture.
    return VeskMacWidgetProvider(VeskMacWidgetSnapshotStore(
        {{"VESKWidgetAppGroup", "XT4QM8ZR2D.app.vesk.macos.widgets"}},
        [path](const std::string&) { return std::optional<Url>(Url::file(path)); }, [this] { return now_; }));
  }
  VeskMacWidgetTimeline timeline() {
    VeskMacWidgetTimeline out;
    int calls = 0;
    provider().timeline({}, [&](VeskMacWidgetTimeline t) {
      ++calls;
      out = std::move(t);
    });
    // The callback has to run once and before timeline() returns, since out is a local handed back
    // right after.
    EXPECT_EQ(calls, 1);
    return out;
  }
  void writeSnapshot() { writeFile(dir_ / "vesk-widget-status-v1.json", kFile); }
};

// The odd 42 seconds show that the entry and the reload follow the clock, not the observation
// time.
TEST_F(WidgetProvider, NoFileGivesOneUnknownEntryAndAReloadIn900Seconds) {
  now_ = kObserved + 42;
  auto t = timeline();
  ASSERT_EQ(t.entries.size(), 1u);
  EXPECT_EQ(t.entries[0].date, now_);
  EXPECT_EQ(t.entries[0].snapshot, VeskMacWidgetSnapshot::unknown);
  EXPECT_EQ(t.reloadAfter, now_ + 900);
}

TEST_F(WidgetProvider, AFreshSnapshotTurnsUnknownExactlyWhenItExpires) {
  writeSnapshot();
  now_ = kObserved + 300;
  auto t = timeline();
  ASSERT_EQ(t.entries.size(), 2u);
  EXPECT_EQ(t.entries[0].date, now_);
  EXPECT_EQ(t.entries[0].snapshot.state(), State::Connected);
  EXPECT_EQ(t.entries[0].snapshot.serverName(), "NL");
  // Expiry counts from the observation, so the second entry is 600 seconds after now_. The reload
  // counts from now_ and therefore falls 300 seconds later still.
  EXPECT_EQ(t.entries[1].date, kObserved + 900);
  EXPECT_EQ(t.entries[1].snapshot.state(), State::Unknown);
  EXPECT_EQ(t.entries[1].snapshot.observedAt(), kObserved);
  // Expiry drops the server name but keeps the observation time, so the view can still tell when
  // the last check was.
  EXPECT_FALSE(t.entries[1].snapshot.serverName());
  EXPECT_EQ(t.reloadAfter, now_ + 900);
}

TEST_F(WidgetProvider, AStaleSnapshotGivesOneUnknownEntryWithItsTime) {
  writeSnapshot();
  now_ = kObserved + 1200;
  auto t = timeline();
  ASSERT_EQ(t.entries.size(), 1u);
  EXPECT_EQ(t.entries[0].snapshot.state(), State::Unknown);
  EXPECT_EQ(t.entries[0].snapshot.observedAt(), kObserved);
  EXPECT_EQ(t.reloadAfter, now_ + 900);
}

// A connected status is on disk, so an unknown preview or placeholder shows that the file's
// content is not used for them; the live request proves it was readable.
TEST_F(WidgetProvider, GalleryPreviewAndPlaceholderAreAlwaysUnknown) {
  writeSnapshot();
  now_ = kObserved + 10;
  auto p = provider();
  std::optional<VeskMacWidgetEntry> preview, live;
  p.snapshot({true, WidgetFamily::SystemSmall}, [&](VeskMacWidgetEntry e) { preview = e; });
  p.snapshot({false, WidgetFamily::SystemSmall}, [&](VeskMacWidgetEntry e) { live = e; });
  ASSERT_TRUE(preview && live);
  EXPECT_EQ(preview->snapshot, VeskMacWidgetSnapshot::unknown);
  EXPECT_EQ(preview->date, now_);
  EXPECT_EQ(live->snapshot.state(), State::Connected);
  auto placeholder = p.placeholder({});
  EXPECT_EQ(placeholder.snapshot, VeskMacWidgetSnapshot::unknown);
  EXPECT_EQ(placeholder.date, now_);
}

// Families other than medium fall back to the small layout, including the two larger ones the
// widget does not list as supported.
TEST(WidgetEntryView, FamilyChoosesTheLayoutAndNewerSystemsGetTheContainerBackground) {
  VeskMacWidgetEntry entry{kObserved, VeskMacWidgetSnapshot(State::Connected, kObserved)};
  const std::pair<WidgetFamily, const char*> cases[] = {
      {WidgetFamily::SystemSmall, "small"},
      {WidgetFamily::SystemMedium, "medium"},
      {WidgetFamily::SystemLarge, "small"},
      {WidgetFamily::SystemExtraLarge, "small"},
  };
  for (auto [family, role] : cases) {
    EXPECT_EQ(VeskMacWidgetEntryView(entry, family).body(ColorScheme::Light).role, role);
  }
  // The third argument is the system's major version: 14 gets a container background, 13 gets
  // none.
  auto dark14 = VeskMacWidgetEntryView(entry, WidgetFamily::SystemSmall, 14).body(ColorScheme::Dark);
  ASSERT_TRUE(dark14.containerBackground);
  EXPECT_EQ(dark14.containerBackground->hex(), "#192335");
  EXPECT_FALSE(VeskMacWidgetEntryView(entry, WidgetFamily::SystemSmall, 13).body(ColorScheme::Dark).containerBackground);
  // The entry's date is the render date: a status stale by then is drawn unknown.
  VeskMacWidgetEntry late{kObserved + 900, entry.snapshot};
  // The entry still stores Connected, but its date is exactly 900 seconds after the observation,
  // so the view itself has to apply the expiry.
  auto body = VeskMacWidgetEntryView(late, WidgetFamily::SystemMedium).body(ColorScheme::Light);
  EXPECT_EQ(body.find("status")->text, "Статус неизвестен");
}

TEST(WidgetConfiguration, DescribesTheOneStatusWidget) {
  EXPECT_EQ(VeskMacStatusWidget::kind, "app.vesk.macos.status");
  EXPECT_EQ(VeskMacStatusWidget::kDisplayName, "VESK VPN");
  EXPECT_EQ(VeskMacStatusWidget::kDescription, "Последний проверенный статус VPN и переход в VESK");
  EXPECT_EQ(VeskMacStatusWidget::kSupportedFamilies,
            (std::vector<WidgetFamily>{WidgetFamily::SystemSmall, WidgetFamily::SystemMedium}));
  // Margins follow the same split as the container background, between versions 13 and 14.
  EXPECT_TRUE(VeskMacStatusWidget::contentMarginsDisabled(14));
  EXPECT_FALSE(VeskMacStatusWidget::contentMarginsDisabled(13));
  EXPECT_EQ(VeskMacWidgets::widgetKinds(), std::vector<std::string_view>{"app.vesk.macos.status"});
}

}  // namespace
}  // namespace vesk::widgets
