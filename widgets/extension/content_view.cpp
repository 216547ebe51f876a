/*
 * Turns one snapshot into a tree of View values for the small or the medium family and formats its
 * texts in Russian. The constructor first reduces the snapshot to its presentation at the render
 * date, and the drawing methods read that copy, so state, server name, traffic and check time
 * belong together. body picks the layout, the layout assembles its rows from the helper methods,
 * and body then puts padding, background and URL on the finished root.
 */
#include "content_view.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "extension/artwork.h"

namespace vesk::widgets {

namespace {

struct StateTexts {
  std::string_view small, medium, symbol;
};

// The numeric value of the state is the row index, so the rows must stand in the order of the
// State enumerators, and a new state needs a row of its own.
const StateTexts& textsOf(State s) {
  static const StateTexts table[] = {
      {"Статус неизвестен", "Статус неизвестен", "questionmark.circle"},
      {"Отключён", "VPN отключён", "power"},
      {"Подключение", "Подключение VPN", "arrow.triangle.2.circlepath"},
      {"Подключён", "VPN подключён", "checkmark.shield.fill"},
      {"Отключение", "Отключение VPN", "arrow.triangle.2.circlepath"},
      {"Недоступен", "VPN недоступен", "exclamationmark.circle"},
  };
  return table[static_cast<size_t>(s)];
}

// Works on its own copy and replaces the whole font, so a caller that wants another font or no
// line limit must change that after this call, as brand does with the limit.
View styled(View v, double size, Color color, int lines = 1, double minScale = 1) {
  v.font = Font{size};
  v.color = color;
  v.lineLimit = lines;
  v.minimumScaleFactor = minScale;
  return v;
}

const std::string kTrafficPrefix = "Остаток по данным VESK: ";
const std::string kOpenHint = "Откроется приложение VESK VPN";

}  // namespace

std::string_view smallTitle(State s) { return textsOf(s).small; }
std::string_view mediumTitle(State s) { return textsOf(s).medium; }
std::string_view stateSymbol(State s) { return textsOf(s).symbol; }

// Rounds to one decimal and builds the text by hand: 1234.5 is split into "1234" and "5" and
// becomes "1 234,5 ГБ", while 3.0 drops its zero fraction and becomes "3 ГБ". NaN and infinity
// give an empty string.
std::string trafficLabel(double gb) {
  if (!std::isfinite(gb)) return "";
  // The largest double takes 309 digits, a point, one decimal and the terminator, 312 bytes in
  // all, so nothing is cut off.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.1f", std::fabs(gb));
  std::string digits = buf;
  std::string frac;
  auto dot = digits.find('.');
  if (dot != std::string::npos) {
    frac = digits.substr(dot + 1);
    digits.resize(dot);
  }
  // Russian grouping: a no-break space between groups of three.
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A separator goes in where the digits left are a multiple of three; in "1234" that is only at
    // i = 1.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += "\u00a0";
    grouped += digits[i];
  }
  // The sign is decided on the rounded digits, so -0.04, printed as 0.0, shows "0 ГБ" and not "-0
  // ГБ".
  bool negative = gb < 0 && (digits != "0" || (frac != "0" && !frac.empty()));
  std::string out = negative ? "-" + grouped : grouped;
  if (!frac.empty() && frac != "0") out += "," + frac;
  return out + " ГБ";
}

std::string timeOfDay(Date d) {
  if (!d.isFinite()) return "";
  // A plain cast would round towards zero; floor turns -0.5 into -1, the second that contains it.
  time_t t = static_cast<time_t>(std::floor(d.seconds));
  struct tm tm;
  if (!localtime_r(&t, &tm)) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

// A picture passed in takes the place of the shared one. The shared one may itself be null, and
// astronautImage then draws a symbol.
VeskMacWidgetContentView::VeskMacWidgetContentView(VeskMacWidgetSnapshot snapshot, VeskMacWidgetFamily family,
                                                   Date renderDate, std::shared_ptr<const Picture> astronaut)
    : presented_(snapshot.presentation(renderDate)),
      family_(family),
      renderDate_(renderDate),
      astronaut_(astronaut ? std::move(astronaut) : VeskMacWidgetArtwork::astronaut()) {}

View VeskMacWidgetContentView::brand(ColorScheme scheme) const {
  View v = styled(textView("VESK VPN"), 12, VeskMacWidgetTheme::ink.resolve(scheme));
  v.lineLimit.reset();
  v.letterSpacing = 0.3;
  v.role = "brand";
  return v;
}

// The connected colour appears only in the light scheme; in the dark one a connected status has
// the same ink as the other states.
Color VeskMacWidgetContentView::statusColor(ColorScheme scheme) const {
  if (presented_.state() == State::Connected && scheme == ColorScheme::Light) {
    return VeskMacWidgetTheme::connectedInk.resolve(scheme);
  }
  return VeskMacWidgetTheme::ink.resolve(scheme);
}

View VeskMacWidgetContentView::lastCheck(bool compact, ColorScheme scheme) const {
  std::vector<View> parts;
  if (presented_.hasObservation()) {
    parts.push_back(textView("Проверено"));
    View time = textView(timeOfDay(presented_.observedAt()));
    time.font = Font{compact ? 10.0 : 11.0, FontWeight::Regular, true};
    time.role = "lastCheckTime";
    parts.push_back(std::move(time));
  } else {
    parts.push_back(textView("Нет данных о VPN"));
  }
  View row = styled(hstack(VAlign::Center, 3, std::move(parts)), compact ? 10 : 11,
                    VeskMacWidgetTheme::secondary.resolve(scheme));
  row.accessibility.combineChildren = true;
  row.role = "lastCheck";
  return row;
}

View VeskMacWidgetContentView::astronautImage(ColorScheme scheme, double width, double height) const {
  View v;
  if (astronaut_) {
    v.kind = ViewKind::Image;
    v.picture = astronaut_;
    v.imageScale = 2;
    v.resizable = true;
    v.aspectFit = true;
    v.highQualityInterpolation = true;
  } else {
    v = symbolView("sparkles");
    v.font = Font{26, FontWeight::UltraLight};
    v.color = VeskMacWidgetTheme::blue.resolve(scheme);
  }
  // The picture is decoration and is hidden from assistive technology. Both branches get the same
  // frame, so a missing picture does not shift the layout.
  v.accessibility.hidden = true;
  v.frame.width = width;
  v.frame.height = height;
  v.role = "astronaut";
  return v;
}

View VeskMacWidgetContentView::openLabel() const {
  View v = styled(textView("Открыть VESK"), 13, Color::white(), 1, 0.85);
  v.role = "openLabel";
  return v;
}

// The small layout uses this face directly, without a Link around it, and relies on the widgetURL
// that body sets on the root. That is why the face carries the hint itself.
View VeskMacWidgetContentView::buttonFace(double minHeight) const {
  View face = openLabel();
  face.frame.maxWidthInfinity = true;
  face.frame.minHeight = minHeight;
  face.frame.alignment = HAlign::Center;
  face.background.kind = Background::Kind::RoundedGradient;
  face.background.gradient = VeskMacWidgetTheme::primary;
  face.background.cornerRadius = VeskMacWidgetTheme::buttonRadius;
  face.background.continuousCorners = true;
  face.accessibility.hint = kOpenHint;
  face.role = "button";
  return face;
}

View VeskMacWidgetContentView::openLink() const {
  View link;
  link.kind = ViewKind::Link;
  link.url = std::string(VeskMacWidgetSnapshot::openURL);
  View face = buttonFace(36);
  // The hint moves to the enclosing link, so that it is not present twice.
  face.accessibility.hint.reset();
  link.children.push_back(std::move(face));
  link.accessibility.hint = kOpenHint;
  link.role = "openLink";
  return link;
}

View VeskMacWidgetContentView::small(ColorScheme scheme) const {
  const Color secondary = VeskMacWidgetTheme::secondary.resolve(scheme);
  std::vector<View> column;
  View status = styled(labelView(std::string(smallTitle(presented_.state())),
                                 std::string(stateSymbol(presented_.state())), LabelStyle::TitleAndIcon),
                       13, statusColor(scheme), 2, 0.8);
  status.role = "status";
  column.push_back(std::move(status));
  if (presented_.serverName()) {
    View name = styled(textView(*presented_.serverName()), 10, secondary);
    name.privacySensitive = true;
    name.role = "serverName";
    column.push_back(std::move(name));
  }
  if (presented_.trafficGB()) {
    View traffic = styled(textView(trafficLabel(*presented_.trafficGB())), 10, secondary);
    traffic.privacySensitive = true;
    // The visible text is the bare amount, since its caption stands lower in the stack; the label
    // joins both for assistive technology.
    traffic.accessibility.label = kTrafficPrefix + traffic.text;
    traffic.role = "traffic";
    column.push_back(std::move(traffic));
  }
  View col = vstack(HAlign::Leading, 3, std::move(column));
  col.frame.maxWidthInfinity = true;
  col.frame.alignment = HAlign::Leading;
  col.role = "column";
  View row = hstack(VAlign::Center, 4, {std::move(col), astronautImage(scheme, 44, 54)});
  row.frame.maxHeightInfinity = true;
  row.role = "row";

  std::vector<View> stack;
  stack.push_back(brand(scheme));
  stack.push_back(std::move(row));
  // Same condition as for the amount above, because the caption explains it and must not appear
  // alone.
  if (presented_.trafficGB()) {
    View caption = styled(textView("Остаток по данным VESK"), 9, secondary);
    caption.role = "trafficCaption";
    stack.push_back(std::move(caption));
  }
  stack.push_back(lastCheck(true, scheme));
  stack.push_back(buttonFace(32));
  return vstack(HAlign::Leading, 4, std::move(stack));
}

View VeskMacWidgetContentView::medium(ColorScheme scheme) const {
  const Color secondary = VeskMacWidgetTheme::secondary.resolve(scheme);
  std::vector<View> column;
  column.push_back(brand(scheme));
  View status = styled(labelView(std::string(mediumTitle(presented_.state())),
                                 std::string(stateSymbol(presented_.state())), LabelStyle::Automatic),
                       15, statusColor(scheme), 1, 0.8);
  status.role = "status";
  column.push_back(std::move(status));
  if (presented_.serverName()) {
    View name = styled(textView(*presented_.serverName()), 11, secondary);
    name.privacySensitive = true;
    name.role = "serverName";
    column.push_back(std::move(name));
  }
  if (presented_.trafficGB()) {
    // Prefix and amount share one text here, so no caption or separate accessibility label is
    // needed. It may shrink to 85 % to stay on its single line.
    View traffic = styled(textView(kTrafficPrefix + trafficLabel(*presented_.trafficGB())), 10, secondary, 1, 0.85);
    traffic.privacySensitive = true;
    traffic.role = "traffic";
    column.push_back(std::move(traffic));
  }
  column.push_back(lastCheck(false, scheme));
  View col = vstack(HAlign::Leading, 4, std::move(column));
  col.frame.maxWidthInfinity = true;
  col.frame.alignment = HAlign::Leading;
  col.role = "column";
  View row = hstack(VAlign::Center, 12, {std::move(col), astronautImage(scheme, 69, 79)});
  row.frame.maxHeightInfinity = true;
  row.role = "row";
  return vstack(HAlign::Leading, 7, {std::move(row), openLink()});
}

View VeskMacWidgetContentView::body(ColorScheme scheme) const {
  const bool isSmall = family_ == VeskMacWidgetFamily::small;
  View root = isSmall ? small(scheme) : medium(scheme);
  // These settings go onto the outermost stack, for which neither layout sets a frame or
  // background, so nothing is overwritten.
  root.padding = isSmall ? 12 : 14;
  root.frame.maxWidthInfinity = true;
  root.frame.maxHeightInfinity = true;
  root.frame.alignment = HAlign::Center;
  root.background.kind = Background::Kind::Color;
  root.background.color = VeskMacWidgetTheme::background.resolve(scheme);
  root.background.ignoresSafeArea = true;
  root.widgetURL = std::string(VeskMacWidgetSnapshot::openURL);
  root.role = isSmall ? "small" : "medium";
  return root;
}

}  // namespace vesk::widgets
