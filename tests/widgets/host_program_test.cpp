// The vesk-widget host with the extension's bundle, reading what the real writer
// wrote: both programs run in a private mount namespace with a scratch home.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "snapshot/date.h"
#include "snapshot/platform.h"
#include "support/scratch_dir.h"
#include "widgets/widget_test_util.h"

namespace vesk::widgets {
namespace {

using testing::run;

// Runs the two built programs as separate processes that meet in the group container on disk:
// writeStatus feeds the writer, then widgetJSON questions the host. A test must write before it
// reads.
class HostProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp here, and the test body is then not run either.
    if (testing::privateHome().empty()) GTEST_SKIP() << "needs root for a private mount namespace";
    std::error_code ec;
    // Removes what an earlier test left, such as its snapshot or a reload request not yet taken.
    std::filesystem::remove_all(testing::privateHome() + "/Library", ec);
    container_ = appGroupContainerURL("XT4QM8ZR2D.app.vesk.macos.widgets")->path().value();
    std::filesystem::create_directories(container_);
    chmod(container_.c_str(), 0700);
  }
  nlohmann::json widgetJSON(const std::vector<std::string>& args) {
    auto r = run(host_, args, "");
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
  }
  void writeStatus(const std::string& observed, const std::string& state) {
    // The JSON is joined from raw strings, so both arguments must need no escaping.
    auto r = run(writer_, {}, R"({"version":1,"observedAt":")" + observed + R"(","state":")" + state + R"("})");
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::string container_;
  const std::string host_ = VESK_WIDGET_BIN;
  const std::string writer_ = VESK_WRITER_BIN;
};

TEST_F(HostProgram, TimelineOfWhatTheWriterWrote) {
  // No time is passed to the writer, so the observation has to lie near the real clock, here 300
  // seconds back. The first 19 characters end at the seconds, which drops the fraction.
  const std::string observed = formatInternetDateTime(Date::now() + -300).value().substr(0, 19) + "Z";
  writeStatus(observed, "connected");
  // The write leaves a reload request; the first reading takes it, so the second gets null.
  auto reload = widgetJSON({"reloads"});
  EXPECT_TRUE(reload["requestedAt"].is_string());
  EXPECT_TRUE(widgetJSON({"reloads"})["requestedAt"].is_null());  // taken

  // Pinning the host's clock 300 seconds after the observation fixes the expected dates: expiry,
  // 900 seconds after the observation, falls at + 600, while the reload is due at + 900.
  const Date at = parseInternetDateTime(observed).value() + 300;
  const std::string now = formatInternetDateTime(at).value();
  auto t = widgetJSON({"--now", now, "timeline", "--family", "medium"});
  ASSERT_EQ(t["entries"].size(), 2u);
  EXPECT_EQ(t["family"], "systemMedium");
  EXPECT_EQ(t["entries"][0]["date"], now);
  EXPECT_EQ(t["entries"][0]["snapshot"]["state"], "connected");
  EXPECT_EQ(t["entries"][1]["date"], formatInternetDateTime(at + 600).value());
  EXPECT_EQ(t["entries"][1]["snapshot"]["state"], "unknown");
  EXPECT_EQ(t["entries"][1]["snapshot"]["observedAt"], formatInternetDateTime(at + -300).value());
  EXPECT_EQ(t["policy"]["after"], formatInternetDateTime(at + 900).value());

  EXPECT_EQ(widgetJSON({"--now", now, "snapshot", "--preview"})["snapshot"]["state"], "unknown");
  EXPECT_EQ(widgetJSON({"--now", now, "snapshot"})["snapshot"]["state"], "connected");
  EXPECT_EQ(widgetJSON({"describe"})["container"], container_);
}

TEST_F(HostProgram, RendersEntriesToPNG) {
  // At 60 seconds old the status has yet to expire, which is what gives the timeline the second
  // entry rendered below.
  writeStatus(formatInternetDateTime(Date::now() + -60).value().substr(0, 19) + "Z", "unavailable");
  vesk::testing::ScratchDir out;
  const std::pair<const char*, int> families[] = {{"small", 340}, {"medium", 728}};
  for (auto [family, width] : families) {
    const std::string png = out / (std::string(family) + ".png");
    auto r = run(host_, {"render", "--family", family, "--appearance", "dark", "--out", png}, "");
    ASSERT_EQ(r.status, 0) << r.err;
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(s), width);
    EXPECT_EQ(cairo_image_surface_get_height(s), 340);
    cairo_surface_destroy(s);
  }
  // The second entry exists; a third does not.
  EXPECT_EQ(run(host_, {"render", "--entry", "1", "--out", out / "e1.png"}, "").status, 0);
  // Status 1 is for a valid command that could not be carried out, 2 for arguments the host does
  // not accept.
  EXPECT_EQ(run(host_, {"render", "--entry", "2", "--out", out / "e2.png"}, "").status, 1);
  EXPECT_EQ(run(host_, {"render", "--appearance", "sepia", "--out", out / "x.png"}, "").status, 2);
  EXPECT_EQ(run(host_, {"bogus"}, "").status, 2);
  // An empty object lacks required fields, so this is a data failure with status 1, not a usage
  // error.
  testing::writeFile(out / "bad.json", "{}");
  EXPECT_EQ(run(host_, {"render", "--snapshot", out / "bad.json", "--out", out / "x.png"}, "").status, 1);
}

}  // namespace
}  // namespace vesk::widgets
