// The widget's colours and the one size the layouts share.
#pragma once

#include <cstdint>
#include <string>

namespace vesk::widgets {

enum class ColorScheme { Light, Dark };

// sRGB, opacity 1 unless said otherwise.
struct Color {
  double r = 0, g = 0, b = 0, a = 1;

  static Color rgb(uint32_t hex);  // 0xRRGGBB
  static Color white() { return rgb(0xFFFFFF); }
  // "#RRGGBB"
  std::string hex() const;
  bool operator==(const Color&) const = default;
};

// Light and dark values, resolved by the appearance the widget is drawn in.
struct AdaptiveColor {
  Color light, dark;
  Color resolve(ColorScheme scheme) const { return scheme == ColorScheme::Dark ? dark : light; }
};

// From `from` at the start point to `to` at the end point, in unit coordinates of
// the shape it fills.
struct LinearGradient {
  Color from, to;
  double startX = 0, startY = 0, endX = 1, endY = 1;
  bool operator==(const LinearGradient&) const = default;
};

struct VeskMacWidgetTheme {
  static const AdaptiveColor background;
  static const AdaptiveColor ink;
  static const AdaptiveColor connectedInk;
  static const AdaptiveColor secondary;
  static const AdaptiveColor blue;
  static const LinearGradient primary;
  static constexpr double buttonRadius = 13;
};

}  // namespace vesk::widgets
