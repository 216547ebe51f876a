/*
 * Renders widget views to bitmaps and checks them by sampling pixels, and checks the layout
 * through the rectangles it reports. A snapshot, family and time make a content view; its body for
 * a colour scheme goes both to renderView for the picture and to layoutRoles for positions.
 * Positions are in points and pictures in pixels, two per point, so both must come from the same
 * view and options for a probe to hit the intended element. The last tests cover PNG output and
 * the loading of artwork thumbnails.
 */
#include "extension/render.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <map>

#include "extension/artwork.h"
#include "support/scratch_dir.h"
#include "widgets/widget_test_util.h"

namespace vesk::widgets {
namespace {

using vesk::testing::ScratchDir;

const Date kObserved{1797404400};

// Channels from 0 to 255, with the colours premultiplied by alpha as cairo stores them.
struct Pixel {
  int r, g, b, a;
};

// Reads the pixel under a position in points. There is no bounds check, so the position must lie
// inside the picture; (60, 3) at scale 2 reads column 120 of row 6.
Pixel at(const Picture& p, double xPt, double yPt, double scale = 2) {
  cairo_surface_t* s = p.surface();
  int x = static_cast<int>(xPt * scale), y = static_cast<int>(yPt * scale);
  // The stride is in bytes and may exceed four times the width, so the row is found with byte
  // arithmetic before the cast to 32-bit pixels.
  const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
  // Cairo's 32-bit format is a native-endian word with alpha in the top byte, then red, green and
  // blue, so shifts work on either byte order.
  uint32_t v = reinterpret_cast<const uint32_t*>(row)[x];
  return {static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF),
          static_cast<int>(v >> 24)};
}

// How many pixels are within `tolerance` of the colour.
int count(const Picture& p, Color c, int tolerance = 6) {
  cairo_surface_t* s = p.surface();
  int n = 0;
  for (int y = 0; y < p.height(); ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) +
                                                        y * cairo_image_surface_get_stride(s));
    for (int x = 0; x < p.width(); ++x) {
      uint32_t v = row[x];
      // Premultiplied channels equal the plain colour only at full alpha, so translucent edge
      // pixels are left out.
      if ((v >> 24) != 0xFF) continue;
      int r = (v >> 16) & 0xFF, g = (v >> 8) & 0xFF, b = v & 0xFF;
      if (std::abs(r - static_cast<int>(std::lround(c.r * 255))) <= tolerance &&
          std::abs(g - static_cast<int>(std::lround(c.g * 255))) <= tolerance &&
          std::abs(b - static_cast<int>(std::lround(c.b * 255))) <= tolerance) {
        ++n;
      }
    }
  }
  return n;
}

// The default time is 60 seconds after the observation, well inside the 900 seconds of validity,
// so the given state is drawn rather than unknown.
std::shared_ptr<const Picture> render(const VeskMacWidgetSnapshot& s, VeskMacWidgetFamily f, ColorScheme scheme,
                                      Date at = kObserved + 60) {
  auto view = VeskMacWidgetContentView(s, f, at).body(scheme);
  auto pic = renderView(view, optionsFor(f));
  EXPECT_TRUE(pic.has_value());
  return pic ? *pic : nullptr;
}

std::map<std::string, PlacedRect> places(const View& v, VeskMacWidgetFamily f) {
  std::map<std::string, PlacedRect> out;
  // emplace keeps the first rectangle when a role occurs more than once.
  for (auto& [role, rect] : layoutRoles(v, optionsFor(f))) out.emplace(role, rect);
  return out;
}

TEST(WidgetRender, PictureSizeBackgroundAndRoundedCorners) {
  const VeskMacWidgetSnapshot s(State::Connected, kObserved, std::string("NL"), 3.5);
  for (auto family : {VeskMacWidgetFamily::small, VeskMacWidgetFamily::medium}) {
    for (auto scheme : {ColorScheme::Light, ColorScheme::Dark}) {
      auto pic = render(s, family, scheme);
      ASSERT_TRUE(pic);
      EXPECT_EQ(pic->width(), family == VeskMacWidgetFamily::small ? 340 : 728);
      EXPECT_EQ(pic->height(), 340);
      EXPECT_EQ(at(*pic, 0.5, 0.5).a, 0);  // outside the widget's rounded shape
      // Three points from the top is above the content padding of 12 or 14 points, so only the
      // background is drawn here, and 60 points across is clear of the rounded corner.
      Pixel bg = at(*pic, 60, 3);
      if (scheme == ColorScheme::Light) {
        EXPECT_EQ(bg.r, 0xFF);
        EXPECT_EQ(bg.b, 0xFF);
      } else {
        EXPECT_EQ(bg.r, 0x19);
        EXPECT_EQ(bg.g, 0x23);
        EXPECT_EQ(bg.b, 0x35);
      }
    }
  }
}

TEST(WidgetRender, StatusInkIsDrawnInTheThemeColour) {
  const VeskMacWidgetSnapshot connected(State::Connected, kObserved);
  auto light = render(connected, VeskMacWidgetFamily::medium, ColorScheme::Light);
  auto dark = render(connected, VeskMacWidgetFamily::medium, ColorScheme::Dark);
  // A tolerance of 2 counts the solid inside of the strokes and skips the blended edges. More than
  // 50 such pixels means text was really drawn; none means the colour is not used at all.
  EXPECT_GT(count(*light, Color::rgb(0x216B43), 2), 50);
  EXPECT_EQ(count(*dark, Color::rgb(0x216B43), 2), 0);
  EXPECT_GT(count(*dark, Color::rgb(0xF0F4FC), 2), 50);
  // The green belongs to the connected state, so a disconnected widget in the same scheme must
  // have none.
  auto off = render(VeskMacWidgetSnapshot(State::Disconnected, kObserved), VeskMacWidgetFamily::medium,
                    ColorScheme::Light);
  EXPECT_EQ(count(*off, Color::rgb(0x216B43), 2), 0);
}

TEST(WidgetRender, ButtonFaceCarriesTheGradient) {
  auto view = VeskMacWidgetContentView(VeskMacWidgetSnapshot::unknown, VeskMacWidgetFamily::small, kObserved).body(ColorScheme::Light);
  auto p = places(view, VeskMacWidgetFamily::small);
  auto pic = renderView(view, optionsFor(VeskMacWidgetFamily::small));
  ASSERT_TRUE(pic);
  const PlacedRect b = p.at("button");
  // The probes sit 4 points inside the left and right ends, near the start and the end of the
  // gradient.
  Pixel left = at(**pic, b.x + 4, b.y + b.h / 2);
  Pixel right = at(**pic, b.x + b.w - 4, b.y + b.h / 2);
  // Red should run from 23 to 93. The left probe expects 23 + 70 * 0.03, about 25, and the right
  // one 93; with a slack of 14 the two ranges stay apart, so a flat fill would fail.
  EXPECT_NEAR(left.r, 0x17 + (0x5D - 0x17) * 0.03, 14);
  EXPECT_NEAR(right.r, 0x5D, 14);
  EXPECT_GT(left.b, 0xC8);
}

// Uses the most crowded content: a long server name, a large traffic figure and a status one
// second old, because a stale one would lose its name and traffic rows.
TEST(WidgetRender, LayoutKeepsEverythingInsideThePaddedWidget) {
  const VeskMacWidgetSnapshot s(State::Unavailable, kObserved,
                                std::string("Очень длинное имя сервера, которое не помещается в одну строку"), 1234.5);
  for (auto family : {VeskMacWidgetFamily::small, VeskMacWidgetFamily::medium}) {
    SCOPED_TRACE(family == VeskMacWidgetFamily::small ? "small" : "medium");
    auto view = VeskMacWidgetContentView(s, family, kObserved + 1).body(ColorScheme::Light);
    const auto opts = optionsFor(family);
    const double pad = family == VeskMacWidgetFamily::small ? 12 : 14;
    auto p = places(view, family);
    for (const char* role : {"brand", "status", "serverName", "traffic", "lastCheck", "button", "astronaut"}) {
      // Stops before p.at, which throws for a role that is not there.
      ASSERT_TRUE(p.count(role)) << role;
      const PlacedRect r = p.at(role);
      // The hundredth of a point only absorbs floating-point rounding in the layout sums.
      EXPECT_GE(r.x, pad - 0.01) << role;
      EXPECT_GE(r.y, pad - 0.01) << role;
      EXPECT_LE(r.x + r.w, opts.width - pad + 0.01) << role;
      EXPECT_LE(r.y + r.h, opts.height - pad + 0.01) << role;
    }
    // Top to bottom in the stated order; the button spans the width at the bottom.
    EXPECT_LT(p.at("brand").y, p.at("status").y);
    EXPECT_LT(p.at("status").y, p.at("lastCheck").y);
    EXPECT_LT(p.at("lastCheck").y, p.at("button").y);
    EXPECT_NEAR(p.at("button").x + p.at("button").w, opts.width - pad, 0.01);
    // The bottom edge gets half a point, one pixel, of slack, while the right edge must match to a
    // hundredth.
    EXPECT_NEAR(p.at("button").y + p.at("button").h, opts.height - pad, 0.5);
    // The long name stays on one line.
    EXPECT_LT(p.at("serverName").h, 20);
    // The picture's width is fixed per family, so long text has to give way to it and not squeeze
    // it.
    EXPECT_EQ(p.at("astronaut").w, family == VeskMacWidgetFamily::small ? 44 : 69);
  }
}

// Ink pixels (close to the colour) inside a rectangle given in points.
int inkIn(const Picture& p, const PlacedRect& r, Color c, int tolerance) {
  int n = 0;
  // Half a point is one pixel at scale 2, so the loops visit each pixel of the rectangle once.
  for (double y = r.y; y < r.y + r.h; y += 0.5) {
    for (double x = r.x; x < r.x + r.w; x += 0.5) {
      Pixel px = at(p, x, y);
      // Alpha is not looked at, so a transparent pixel counts as black; the rectangle should lie
      // on the opaque background. Casting truncates where count() rounds, a difference of one that
      // hardly matters with a wide tolerance.
      if (std::abs(px.r - static_cast<int>(c.r * 255)) <= tolerance &&
          std::abs(px.g - static_cast<int>(c.g * 255)) <= tolerance &&
          std::abs(px.b - static_cast<int>(c.b * 255)) <= tolerance) {
        ++n;
      }
    }
  }
  return n;
}

TEST(WidgetRender, LongStatusTitlesShrinkInsteadOfRunningIntoThePicture) {
  // These states are tried in the small widget, where the title has the least room beside the
  // picture. One second of age keeps them from being drawn as unknown.
  for (State state : {State::Connecting, State::Disconnecting, State::Unknown, State::Unavailable}) {
    SCOPED_TRACE(std::string(stateText(state)));
    auto view = VeskMacWidgetContentView(VeskMacWidgetSnapshot(state, kObserved), VeskMacWidgetFamily::small,
                                         kObserved + 1)
                    .body(ColorScheme::Light);
    auto pic = renderView(view, optionsFor(VeskMacWidgetFamily::small));
    ASSERT_TRUE(pic);
    auto p = places(view, VeskMacWidgetFamily::small);
    // Text ink is #1D1D1F; the picture here is the blue fallback symbol.
    EXPECT_EQ(inkIn(**pic, p.at("astronaut"), Color::rgb(0x1D1D1F), 60), 0);
    // With a tolerance of 60 the dark ink matches channels up to about 90, which takes in softened
    // edges. This check also keeps the one above from passing merely because no title was drawn.
    EXPECT_GT(inkIn(**pic, p.at("status"), Color::rgb(0x1D1D1F), 60), 20);
  }
}

TEST(WidgetRender, WritesAPNGAndReportsAnUnwritablePath) {
  ScratchDir dir;
  auto view = VeskMacWidgetContentView(VeskMacWidgetSnapshot::unknown, VeskMacWidgetFamily::medium, kObserved)
                  .body(ColorScheme::Dark);
  ASSERT_TRUE(renderPNG(view, optionsFor(VeskMacWidgetFamily::medium), dir / "w.png"));
  cairo_surface_t* back = cairo_image_surface_create_from_png((dir / "w.png").c_str());
  // Cairo returns an error surface rather than null when loading fails, so the status has to be
  // tested before the size.
  ASSERT_EQ(cairo_surface_status(back), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(back), 728);
  cairo_surface_destroy(back);
  // The parent directory does not exist and is not created, so the write has to report failure.
  EXPECT_FALSE(renderPNG(view, optionsFor(VeskMacWidgetFamily::medium), dir / "missing/w.png"));
}

TEST(WidgetArtwork, ThumbnailsAreAtMost400PixelsAndOnlyFromPNGFiles) {
  ScratchDir dir;
  // Writes a blank picture of the given size; the tests look at dimensions, not content.
  auto makePNG = [&](const std::string& name, int w, int h) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_surface_write_to_png(s, (dir / name).c_str());
    cairo_surface_destroy(s);
    return Url::file(dir / name);
  };
  auto wide = VeskMacWidgetArtwork::thumbnail(makePNG("wide.png", 1000, 500));
  ASSERT_TRUE(wide);
  // The longer side sets the scale: 1000 by 500 is multiplied by 0.4 to give 400 by 200.
  EXPECT_EQ(wide->width(), 400);
  EXPECT_EQ(wide->height(), 200);
  auto tall = VeskMacWidgetArtwork::thumbnail(makePNG("tall.png", 300, 900));
  ASSERT_TRUE(tall);
  EXPECT_EQ(tall->height(), 400);
  // 300 * 400 / 900 is 133.3, which becomes 133.
  EXPECT_EQ(tall->width(), 133);
  auto small = VeskMacWidgetArtwork::thumbnail(makePNG("small.png", 80, 92));
  ASSERT_TRUE(small);
  // A picture already within the limit keeps its size and is not enlarged.
  EXPECT_EQ(small->width(), 80);

  testing::writeFile(dir / "bad.png", "not a png");
  // Opening a FIFO for reading normally blocks until a writer appears, so the loader must refuse
  // it without waiting or this test would hang. Its name ends in .png, so the suffix cannot be
  // what decides.
  ASSERT_EQ(mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  EXPECT_FALSE(VeskMacWidgetArtwork::thumbnail(Url::file(dir / "bad.png")));
  EXPECT_FALSE(VeskMacWidgetArtwork::thumbnail(Url::file(dir / "fifo.png")));
  EXPECT_FALSE(VeskMacWidgetArtwork::thumbnail(Url::file(dir / "missing.png")));
  EXPECT_FALSE(VeskMacWidgetArtwork::thumbnail(Url{"https://example.com/a.png"}));
}

}  // namespace
}  // namespace vesk::widgets
