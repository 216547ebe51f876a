/*
 * Renders widget snapshots into view trees and checks the texts, colours, fonts, sizes and links
 * found in them. The fixture's `body` helper builds the content view for one snapshot, family,
 * colour scheme and render date, and the tests then look up nodes by role. Nothing is drawn: the
 * expectations read the tree's fields. The render date matters as much as the snapshot, because
 * the same status counts as fresh, stale or not yet observed depending on the gap between the two.
 */
#include "extension/content_view.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "extension/artwork.h"

namespace vesk::widgets {
namespace {

const Date kObserved{1797404400};  // 2026-12-16T07:00:00Z

class WidgetContent : public ::testing::Test {
 protected:
  // The check time is printed as a local clock time, so the zone is pinned to make texts such as
  // "10:07" hold on every machine. tzset makes the C library take up the changed variable.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // A blank image is enough: the tests look only at whether there is a picture and at the frame it
  // gets.
  static std::shared_ptr<const Picture> picture() {
    return Picture::adopt(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 80, 92));
  }
  // By default the render date is 60 seconds after `kObserved`, so a snapshot observed then is
  // still fresh, and a picture is supplied, so the artwork fallback stays out of the way.
  static View body(const VeskMacWidgetSnapshot& s, VeskMacWidgetFamily f, ColorScheme scheme = ColorScheme::Light,
                   Date at = kObserved + 60, std::shared_ptr<const Picture> pic = picture()) {
    return VeskMacWidgetContentView(s, f, at, std::move(pic)).body(scheme);
  }
  // Lists direct children only, in order, while `find` also reaches nested nodes. That is why
  // "status" can be found in the small widget without appearing in its list of roles.
  static std::vector<std::string> roles(const View& v) {
    std::vector<std::string> out;
    for (const auto& c : v.children) out.push_back(c.role);
    return out;
  }
};

TEST_F(WidgetContent, TitlesAndSymbolsPerState) {
  struct Case {
    State state;
    const char *small, *medium, *symbol;
  };
  // Small titles leave out "VPN" where medium ones carry it; the unknown state reads the same in
  // both.
  const Case cases[] = {
      {State::Unknown, "Статус неизвестен", "Статус неизвестен", "questionmark.circle"},
      {State::Disconnected, "Отключён", "VPN отключён", "power"},
      {State::Connecting, "Подключение", "Подключение VPN", "arrow.triangle.2.circlepath"},
      {State::Connected, "Подключён", "VPN подключён", "checkmark.shield.fill"},
      {State::Disconnecting, "Отключение", "Отключение VPN", "arrow.triangle.2.circlepath"},
      {State::Unavailable, "Недоступен", "VPN недоступен", "exclamationmark.circle"},
  };
  for (const auto& c : cases) {
    VeskMacWidgetSnapshot s(c.state, kObserved);
    // Both trees are kept in variables because `find` returns a pointer into the tree, which would
    // dangle if the tree were a temporary.
    const View smallBody = body(s, VeskMacWidgetFamily::small);
    const View mediumBody = body(s, VeskMacWidgetFamily::medium);
    const View* small = smallBody.find("status");
    const View* medium = mediumBody.find("status");
    ASSERT_TRUE(small && medium);
    EXPECT_EQ(small->text, c.small);
    EXPECT_EQ(small->symbol, c.symbol);
    EXPECT_EQ(small->labelStyle, LabelStyle::TitleAndIcon);
    EXPECT_EQ(small->font, (Font{13}));
    // The small title may wrap to a second line and shrink to 80 percent; the medium one has to
    // fit on a single line.
    EXPECT_EQ(small->lineLimit, 2);
    EXPECT_DOUBLE_EQ(small->minimumScaleFactor, 0.8);
    EXPECT_EQ(medium->text, c.medium);
    EXPECT_EQ(medium->symbol, c.symbol);
    EXPECT_EQ(medium->font, (Font{15}));
    EXPECT_EQ(medium->lineLimit, 1);
  }
}

TEST_F(WidgetContent, StatusColourDependsOnStateAndAppearance) {
  struct Case {
    State state;
    ColorScheme scheme;
    const char* hex;
  };
  // Connected has its own green in the light scheme but takes the common light ink in the dark
  // one, where it matches Unavailable and the brand text.
  const Case cases[] = {
      {State::Connected, ColorScheme::Light, "#216B43"},
      {State::Connected, ColorScheme::Dark, "#F0F4FC"},
      {State::Disconnected, ColorScheme::Light, "#1D1D1F"},
      {State::Unavailable, ColorScheme::Dark, "#F0F4FC"},
  };
  for (const auto& c : cases) {
    for (auto family : {VeskMacWidgetFamily::small, VeskMacWidgetFamily::medium}) {
      auto v = body(VeskMacWidgetSnapshot(c.state, kObserved), family, c.scheme);
      EXPECT_EQ(v.find("status")->color->hex(), c.hex);
      EXPECT_EQ(v.background.color.hex(), c.scheme == ColorScheme::Light ? "#FFFFFF" : "#192335");
      EXPECT_EQ(v.find("brand")->color->hex(), c.scheme == ColorScheme::Light ? "#1D1D1F" : "#F0F4FC");
    }
  }
}

TEST_F(WidgetContent, TrafficLabelInTheRussianLocale) {
  // Labels keep at most one decimal, with a decimal comma and no-break spaces between thousands.
  // 2.25 is an exact tie and goes to the even digit, 2,2; 9.96 rounds to 10,0 and loses its zero;
  // 0.04 rounds down to 0. Negative zero must not show a minus sign.
  const std::pair<double, const char*> cases[] = {
      {3.5, "3,5 ГБ"},     {0, "0 ГБ"},          {12, "12 ГБ"},
      {0.04, "0 ГБ"},      {2.25, "2,2 ГБ"},     {9.96, "10 ГБ"},
      {1234.56, "1\u00a0234,6 ГБ"}, {1000000, "1\u00a0000\u00a0000 ГБ"}, {-0.0, "0 ГБ"},
  };
  for (auto [gb, text] : cases) EXPECT_EQ(trafficLabel(gb), text) << gb;
}

TEST_F(WidgetContent, SmallLayoutWithEverything) {
  VeskMacWidgetSnapshot s(State::Connected, kObserved, std::string("Амстердам"), 3.5);
  auto v = body(s, VeskMacWidgetFamily::small);
  // The status, server name, amount and picture sit inside "row", so they are looked up with
  // `find` below instead of being listed here.
  EXPECT_EQ(roles(v), (std::vector<std::string>{"brand", "row", "trafficCaption", "lastCheck", "button"}));
  EXPECT_EQ(v.padding, 12);
  EXPECT_EQ(v.spacing, 4);
  EXPECT_EQ(v.hAlign, HAlign::Leading);
  EXPECT_EQ(v.widgetURL, "vesk://widget/open");
  EXPECT_TRUE(v.frame.maxWidthInfinity && v.frame.maxHeightInfinity);

  EXPECT_EQ(v.find("brand")->text, "VESK VPN");
  EXPECT_DOUBLE_EQ(v.find("brand")->letterSpacing, 0.3);
  const View* name = v.find("serverName");
  EXPECT_EQ(name->text, "Амстердам");
  EXPECT_TRUE(name->privacySensitive);
  EXPECT_EQ(name->lineLimit, 1);
  EXPECT_EQ(name->color->hex(), "#6E6E73");
  const View* traffic = v.find("traffic");
  EXPECT_EQ(traffic->text, "3,5 ГБ");
  // The small widget shows the amount and its caption as separate nodes, so the spoken label joins
  // them again; otherwise the number would be read without its meaning.
  EXPECT_EQ(traffic->accessibility.label, "Остаток по данным VESK: 3,5 ГБ");
  EXPECT_EQ(v.find("trafficCaption")->text, "Остаток по данным VESK");
  EXPECT_EQ(v.find("trafficCaption")->font, (Font{9}));

  const View* button = v.find("button");
  EXPECT_EQ(button->text, "Открыть VESK");
  EXPECT_EQ(button->color->hex(), "#FFFFFF");
  EXPECT_TRUE(button->frame.maxWidthInfinity);
  EXPECT_EQ(button->frame.minHeight, 32);
  EXPECT_EQ(button->background.kind, Background::Kind::RoundedGradient);
  EXPECT_EQ(button->background.cornerRadius, 13);
  EXPECT_EQ(button->background.gradient, VeskMacWidgetTheme::primary);
  EXPECT_EQ(button->accessibility.hint, "Откроется приложение VESK VPN");
  EXPECT_EQ(v.find("openLink"), nullptr);  // the whole small widget is the link

  const View* art = v.find("astronaut");
  EXPECT_EQ(art->kind, ViewKind::Image);
  EXPECT_EQ(art->frame.width, 44);
  EXPECT_EQ(art->frame.height, 54);
  EXPECT_EQ(art->imageScale, 2);
  EXPECT_TRUE(art->accessibility.hidden);
}

TEST_F(WidgetContent, MediumLayoutWithEverything) {
  VeskMacWidgetSnapshot s(State::Connected, kObserved, std::string("Амстердам"), 12);
  auto v = body(s, VeskMacWidgetFamily::medium);
  // Unlike the small widget, the medium one carries its link as a node of its own, wrapped around
  // the button.
  EXPECT_EQ(roles(v), (std::vector<std::string>{"row", "openLink"}));
  EXPECT_EQ(v.padding, 14);
  EXPECT_EQ(v.spacing, 7);
  EXPECT_EQ(roles(*v.find("column")),
            (std::vector<std::string>{"brand", "status", "serverName", "traffic", "lastCheck"}));
  EXPECT_EQ(v.find("traffic")->text, "Остаток по данным VESK: 12 ГБ");
  EXPECT_DOUBLE_EQ(v.find("traffic")->minimumScaleFactor, 0.85);
  EXPECT_EQ(v.find("serverName")->font, (Font{11}));
  // The caption text is already part of the traffic line here, so a separate caption would say it
  // twice.
  EXPECT_EQ(v.find("trafficCaption"), nullptr);
  const View* link = v.find("openLink");
  EXPECT_EQ(link->kind, ViewKind::Link);
  EXPECT_EQ(link->url, "vesk://widget/open");
  EXPECT_EQ(link->accessibility.hint, "Откроется приложение VESK VPN");
  EXPECT_EQ(link->find("button")->frame.minHeight, 36);
  EXPECT_EQ(v.find("astronaut")->frame.width, 69);
  EXPECT_EQ(v.find("astronaut")->frame.height, 79);
}

// The snapshot is built without a name or an amount. Both lines then disappear, caption included,
// whereas a known amount of zero has a label of its own, "0 ГБ".
TEST_F(WidgetContent, WithoutTrafficOrNameNeitherIsShown) {
  for (auto family : {VeskMacWidgetFamily::small, VeskMacWidgetFamily::medium}) {
    auto v = body(VeskMacWidgetSnapshot(State::Disconnected, kObserved), family);
    EXPECT_EQ(v.find("traffic"), nullptr);
    EXPECT_EQ(v.find("trafficCaption"), nullptr);
    EXPECT_EQ(v.find("serverName"), nullptr);
  }
}

TEST_F(WidgetContent, LastCheckLine) {
  // Observed 3 hours 7 minutes after 07:00, which is 10:07, and rendered at 10:08. The expected
  // text proves that the line shows the time of the observation and not of the rendering.
  auto fresh = body(VeskMacWidgetSnapshot(State::Connected, kObserved + 3600 * 3 + 7 * 60), VeskMacWidgetFamily::small,
                    ColorScheme::Light, kObserved + 3600 * 3 + 8 * 60);
  const View* row = fresh.find("lastCheck");
  EXPECT_EQ(row->texts(), (std::vector<std::string>{"Проверено", "10:07"}));
  EXPECT_EQ(row->font, (Font{10}));
  EXPECT_EQ(row->spacing, 3);
  EXPECT_TRUE(row->accessibility.combineChildren);
  EXPECT_EQ(row->color->hex(), "#6E6E73");
  // Only the time node is checked for digits of equal width; they keep the text from shifting as
  // the time changes.
  EXPECT_TRUE(row->find("lastCheckTime")->font->monospacedDigits);

  auto medium = body(VeskMacWidgetSnapshot(State::Connected, kObserved), VeskMacWidgetFamily::medium, ColorScheme::Dark);
  EXPECT_EQ(medium.find("lastCheck")->font, (Font{11}));
  EXPECT_EQ(medium.find("lastCheck")->color->hex(), "#A4B0C5");

  // The unknown snapshot has no observation to date, so a single sentence replaces the usual
  // caption and time pair.
  auto unknown = body(VeskMacWidgetSnapshot::unknown, VeskMacWidgetFamily::medium);
  EXPECT_EQ(unknown.find("lastCheck")->texts(), std::vector<std::string>{"Нет данных о VPN"});
  EXPECT_EQ(unknown.find("status")->text, "Статус неизвестен");
}

TEST_F(WidgetContent, AStatusStaleAtTheRenderDateIsDrawnUnknownWithItsTime) {
  VeskMacWidgetSnapshot s(State::Connected, kObserved, std::string("NL"), 1.0);
  // 900 seconds, or 15 minutes, after the observation the status no longer counts. The name and
  // amount go with it although the snapshot still holds them; only the time of the last check,
  // 07:00, survives.
  auto v = body(s, VeskMacWidgetFamily::small, ColorScheme::Light, kObserved + 900);
  EXPECT_EQ(v.find("status")->text, "Статус неизвестен");
  EXPECT_EQ(v.find("status")->symbol, "questionmark.circle");
  EXPECT_EQ(v.find("serverName"), nullptr);
  EXPECT_EQ(v.find("traffic"), nullptr);
  EXPECT_EQ(v.find("lastCheck")->texts(), (std::vector<std::string>{"Проверено", "07:00"}));
  // A future observation is no observation at all.
  auto future = body(s, VeskMacWidgetFamily::small, ColorScheme::Light, kObserved + -1);
  // The render date is one second before the observation, so even the time is dropped, unlike in
  // the stale case above.
  EXPECT_EQ(future.find("lastCheck")->texts(), std::vector<std::string>{"Нет данных о VPN"});
}

TEST_F(WidgetContent, MissingArtworkFallsBackToSparkles) {
  // The test program has no bundle resources, so the shared astronaut is missing.
  ASSERT_EQ(VeskMacWidgetArtwork::astronaut(), nullptr);
  // Passing a null picture brings out the fallback, which the helper's default picture would
  // otherwise hide. Both schemes are tried because the symbol's colour differs between them.
  for (auto scheme : {ColorScheme::Light, ColorScheme::Dark}) {
    auto v = body(VeskMacWidgetSnapshot(State::Connected, kObserved), VeskMacWidgetFamily::small, scheme,
                  kObserved + 1, nullptr);
    const View* art = v.find("astronaut");
    EXPECT_EQ(art->kind, ViewKind::Symbol);
    EXPECT_EQ(art->symbol, "sparkles");
    EXPECT_EQ(art->font, (Font{26, FontWeight::UltraLight}));
    EXPECT_EQ(art->color->hex(), scheme == ColorScheme::Light ? "#386BD6" : "#A5BDF4");
    EXPECT_TRUE(art->accessibility.hidden);
    // The symbol keeps the picture's width of 44, so the rest of the row does not move when the
    // artwork is missing.
    EXPECT_EQ(art->frame.width, 44);
  }
}

// Pins the palette itself, so a changed constant is reported here by name. `secondary` in its dark
// form is the colour the last-check line shows above, and `primary` is the gradient behind the
// button.
TEST_F(WidgetContent, ThemeValues) {
  EXPECT_EQ(VeskMacWidgetTheme::connectedInk.dark.hex(), "#195A35");
  EXPECT_EQ(VeskMacWidgetTheme::secondary.dark.hex(), "#A4B0C5");
  EXPECT_EQ(VeskMacWidgetTheme::primary.from.hex(), "#1767E3");
  EXPECT_EQ(VeskMacWidgetTheme::primary.to.hex(), "#5D5AD6");
  EXPECT_EQ(VeskMacWidgetTheme::primary.startY, 0.3);
  EXPECT_EQ(VeskMacWidgetTheme::primary.endY, 0.7);
}

}  // namespace
}  // namespace vesk::widgets
